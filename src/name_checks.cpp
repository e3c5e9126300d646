#include "name_checks.h"

#include "platform.h"
#include "answers.h"
#include "ascii.h"
#include "file_ops.h"
#include "keys.h"
#include "walk.h"

#include <cstdlib>
#include <cstring>

static bool only_dots_and_blanks(const char *name)
{
    for (; *name; name++)
        if (*name != '.' && *name != ' ')
            return false;
    return true;
}

// Whether the full path of `path` ends in a separator and `name`.
static bool reads_as_itself(const char *path, const char *name)
{
    const char *full = full_path(path);
    if (full == nullptr)
        return false;
    size_t full_length = strlen(full);
    size_t name_length = strlen(name);
    return full_length > name_length && full[full_length - name_length - 1] == '\\' &&
           strcmp(full + full_length - name_length, name) == 0;
}

bool is_path_syntax(const char *path, size_t name_at)
{
    const char *name = path + name_at;
    if (strchr(name, '\\') || strchr(name, '/'))
        return true;
    // A drive letter and colon name a drive only where the path starts: in
    // T\a:b the name a:b is one name.
    if (name_at == 0 && is_ascii_letter(name[0]) && name[1] == ':')
        return true;
    // Win32 path parsing drops trailing dots and blanks, so "...", ".. " or
    // "   " may read as "..", "." or the directory itself; the system says
    // how it reads this one.
    return only_dots_and_blanks(name) && !reads_as_itself(path, name);
}

// ---------------------------------------------------------------------------
// Case twins

bool check_typed_twins = !SYSTEM_REFUSES_CASE_TWINS;

// `name` upper-cased into `out` (MAX_PATH bytes) as the system compares
// names: ASCII by hand, other bytes by the system's table for the code page.
static void fold(const char *name, char *out)
{
    size_t length = 0;
    bool ascii = true;
    for (; name[length] != '\0' && length < MAX_PATH - 1; length++) {
        char c = name[length];
        out[length] = static_cast<char>(upper_ascii(c));
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    out[length] = '\0';
    if (!ascii)
        CharUpperBuffA(out, static_cast<DWORD>(length));
}

// Folded names, one block of them, each followed by a NUL, and the names
// sorted (with the index each had) once the block is complete.
struct folded_names {
    text_buffer block;
    size_t used;
    struct sorted_name {
        const char *name;
        int index;
    } *sorted;
    int count;
};

static void forget_names(folded_names *names)
{
    free(names->block.text);
    free(names->sorted);
    *names = folded_names{};
}

static bool add_name(folded_names *names, const char *name)
{
    char folded[MAX_PATH];
    fold(name, folded);
    size_t length = strlen(folded) + 1;
    if (!reserve(&names->block, names->used + length))
        return false;
    memcpy(names->block.text + names->used, folded, length);
    names->used += length;
    names->count++;
    return true;
}

static int by_name_then_index(const void *a, const void *b)
{
    const auto *x = static_cast<const folded_names::sorted_name *>(a);
    const auto *y = static_cast<const folded_names::sorted_name *>(b);
    int order = strcmp(x->name, y->name);
    return order != 0 ? order : x->index - y->index;
}

static bool sort_names(folded_names *names)
{
    names->sorted = static_cast<folded_names::sorted_name *>(malloc((names->count + 1) * sizeof *names->sorted));
    if (!names->sorted)
        return false;
    const char *name = names->block.text;
    for (int i = 0; i < names->count; i++, name += strlen(name) + 1)
        names->sorted[i] = {name, i};
    qsort(names->sorted, static_cast<size_t>(names->count), sizeof *names->sorted, by_name_then_index);
    return true;
}

// The directory listed last for a typed name, by the full path of its
// pattern. A shell's wildcard hands over every name of one directory as a
// typed path of its own; they share one listing. The program itself only
// ever deletes there, which makes no new twins.
static char *listed_pattern;
static folded_names listed;

// 1: listed; 0: the directory cannot be listed; -1: no memory for it.
static int list_folded(const char *typed_pattern)
{
    const char *pattern = full_path(typed_pattern);
    if (pattern == nullptr)
        return 0;
    if (listed.sorted && strcmp(listed_pattern, pattern) == 0)
        return 1;
    forget_names(&listed);
    free(listed_pattern);
    listed_pattern = strdup(pattern);
    if (listed_pattern == nullptr)
        return -1;
    pattern = listed_pattern;
    WIN32_FIND_DATAA entry;
    HANDLE listing = FindFirstFileA(pattern, &entry);
    if (listing == INVALID_HANDLE_VALUE)
        return 0;
    bool stored = true;
    do
        stored = add_name(&listed, entry.cFileName);
    while (stored && FindNextFileA(listing, &entry));
    FindClose(listing);
    if (!stored || !sort_names(&listed)) {
        forget_names(&listed);
        return -1;
    }
    return 1;
}

static int answers_to(const folded_names *names, const char *folded)
{
    folded_names::sorted_name key = {folded, -1};
    // The first of the equal names: the key's index sorts before them all.
    size_t low = 0, high = static_cast<size_t>(names->count);
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (by_name_then_index(&names->sorted[middle], &key) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    int answers = 0;
    for (size_t i = low; i < static_cast<size_t>(names->count) && strcmp(names->sorted[i].name, folded) == 0; i++)
        answers++;
    return answers;
}

bool typed_name_has_twin(const char *path, size_t length)
{
    if (!check_typed_twins)
        return false;
    size_t end = length;
    while (end > 0 && (path[end - 1] == '\\' || path[end - 1] == '/'))
        end--;
    size_t name_at = end;
    while (name_at > 0 && path[name_at - 1] != '\\' && path[name_at - 1] != '/' && path[name_at - 1] != ':')
        name_at--;
    // No listed name is as long as MAX_PATH.
    size_t name_length = end - name_at;
    if (name_length == 0 || name_length >= MAX_PATH)
        return false;
    char name[MAX_PATH];
    memcpy(name, path + name_at, name_length);
    name[name_length] = '\0';
    if (is_dot_name(name))
        return false;
    char *pattern = static_cast<char *>(malloc(name_at + 2));
    if (pattern == nullptr)
        return true;
    memcpy(pattern, path, name_at);
    memcpy(pattern + name_at, "*", 2);
    int listed_now = list_folded(pattern);
    free(pattern);
    // A directory that cannot be listed is reported by the walk on its own
    // terms; one too big to hold in memory is not taken on trust.
    if (listed_now <= 0)
        return listed_now < 0;
    char folded[MAX_PATH];
    fold(name, folded);
    return answers_to(&listed, folded) > 1;
}

bool names_have_twins(char *const *paths, int count, size_t name_at, int *first)
{
    *first = count;
    if (count < 2)
        return false;
    folded_names names = {};
    bool stored = true;
    for (int i = 0; stored && i < count; i++)
        stored = add_name(&names, paths[i] + name_at);
    if (!stored || !sort_names(&names)) {
        forget_names(&names);
        *first = 0;
        return true;
    }
    for (int i = 1; i < count; i++)
        if (strcmp(names.sorted[i].name, names.sorted[i - 1].name) == 0 && names.sorted[i - 1].index < *first)
            *first = names.sorted[i - 1].index;
    forget_names(&names);
    return *first < count;
}
