// Names checked before the engine acts on them: a name a listing handed out
// must be one name to Win32 path syntax, and a name the user typed must be
// one that a single entry answers to when case is ignored.
#pragma once

#include <cstddef>

// "." or "..": the names a listing gives of the directory itself and its parent.
inline bool is_dot_name(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether the listed name at path + name_at, joined there after its
// directory's text, is path syntax rather than one name: it holds a
// backslash or a slash, starts the path with a drive letter and colon, or is
// read by the system as "." or ".." (a name of dots and blanks only).
bool is_path_syntax(const char *path, size_t name_at);

// Whether more than one entry of its directory answers to the last name of
// the typed path held by the first `length` bytes of `path`, ignoring case
// as the system does. The directory is
// listed once; the next typed path in the same directory uses that listing.
// Only where check_typed_twins is set: where the system itself does not
// refuse such a name (a test may set it anywhere).
bool typed_name_has_twin(const char *path, size_t length);
extern bool check_typed_twins;

// Whether two of the `count` paths, whose names start at name_at, have names
// that are the same when case is ignored; sets *first to the index of the
// first path whose name has a twin.
bool names_have_twins(char *const *paths, int count, size_t name_at, int *first);
