// The file half of the POSIX stand-in: paths, their lookup, names handed
// out and typed, listings and their look-ahead, and the calls on one entry.
#pragma once

#include "posix/core.h"

#include <string>
#include <vector>

// A name typed by the user that several entries answer to when case is
// ignored: it names none of them for sure.
#define POSIX_AMBIGUOUS_NAME (POSIX_WIN32_ERRNO_BASE + ERROR_INVALID_NAME)

// Directory listing pattern, matched as Windows does: `*` and `?`, ASCII case
// ignored, "*.*" matches every name, a trailing ".*" also matches no dot.
bool posix_name_matches(const char *pattern, const char *name);

// The identity of a directory.
struct posix_dir_id {
    dev_t dev;
    ino_t ino;
};

// ---- Names, as the file half reads them -----------------------------------------

inline bool posix_is_ascii_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline char posix_ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char posix_ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool posix_is_dot_name(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A drive letter and colon at the start of `text`: a drive to Win32 path
// syntax ("C:"), at the start of a path or of a POSIX name alike.
inline bool posix_has_drive_prefix(const char *text)
{
    return posix_is_ascii_letter(text[0]) && text[1] == ':';
}

// An entry of readdir that no listing hands out as it is: "." and ".." (a
// listing gives its own, as Windows does) and a name too long for Windows.
inline bool posix_passed_over(const char *name, size_t length)
{
    return posix_is_dot_name(name) || length >= MAX_PATH;
}

// ---- Paths (paths.cpp) -------------------------------------------------------

// A path made absolute and normalised lexically, as Win32 does before it
// touches the file system. `text` is relative to the drive root: "/" or "/A/B".
struct posix_path {
    char drive;         // the drive letter as written, 'C' when none was
    bool dir_only;      // written with a trailing separator
    bool relative;      // written relative to the current directory
    std::string text;
    // For a relative path: the length of the current directory's text, and
    // how much of it is left at the start of `text` once ".." took its part.
    size_t cwd_size;
    size_t cwd_length;
};
// False after setting the last error (the empty path, an unreadable cwd, a
// typed path that posix_reading_differs refuses).
bool posix_normalise(const char *path, posix_path *out);
// The same, lexically only: no entry is looked at.
bool posix_normalise_text(const char *path, posix_path *out);
// The length of the leading part of `path.text` that is the current
// directory, or an ancestor of it, spelt exactly as the system gives it;
// those names are never looked up ignoring case. For an absolute path it is
// the part that coincides with the current directory's own path.
// `*whole_cwd`: that part is the whole current directory, so the rest of the
// path can be looked up from it.
size_t posix_exact_prefix(const posix_path &path, bool *whole_cwd);
// The folder that the drive root names: "/" unless the test seam moved it.
const std::string &posix_drive_root(void);
// Whether the directory (dev, ino) is the current directory.
bool posix_is_current_dir(dev_t dev, ino_t ino);

// ---- Names handed out and looked up (names.cpp) -------------------------------

// A listing hands a name out under an alias when Win32 path syntax would
// read it as something other than one name (a backslash, a leading drive
// letter and colon) and, when standard output is a terminal, when it holds
// control characters. The alias has '?' in place of each such character, so
// it is as long as the name and is itself one name.
bool posix_needs_alias(const char *name, bool on_terminal);
void posix_make_alias(const char *name, bool on_terminal, char *alias);
// Whether standard output is a terminal, as the output told the listings
// (platform_names_on_console).
bool posix_output_is_terminal(void);

// Finds the entry of the directory `dirfd` that a name typed by the user
// names: the one entry whose name, or alias, equals it when ASCII case is
// ignored. Returns 0 with `*real` set to its name on disk, ENOENT when none
// does, POSIX_AMBIGUOUS_NAME when several do, or the errno of a failed read.
// A name without a letter answers only to itself: 0, and the caller's own
// status read tells whether it is there. `*dir` receives the directory's
// identity when `*checked`: its index was read or found right.
int posix_find_typed_name(int dirfd, const std::string &typed, std::string *real, posix_dir_id *dir,
                          bool *checked);
// Whether the directory `dirfd` may hold a name that Win32 path syntax
// reads as more than one name: one did when it was read (or it cannot be).
bool posix_may_hold_syntax_names(int dirfd);
// The entry `real` of the directory `dirfd` is gone (deleted by the
// stand-in): the index of that directory, if one is kept, forgets it when
// `checked` (this call's own lookup found the index right), else is dropped.
// `dir` is the directory's identity when known, else null.
void posix_forget_name(int dirfd, const char *real, const posix_dir_id *dir, bool checked);

// ---- Status and lookup (lookup.cpp) ---------------------------------------------

// The status of an entry: posix_status_at and posix_status_of (kernel.h).
// A mount point met inside a tree is treated as a link: the root of a mount,
// told by the kernel, or by a device other than its directory's.
bool posix_is_mount_root(const posix_status &st, dev_t parent_dev);
// The attributes Windows would report for the entry `name` of status `st`;
// `directory_link`: a symbolic link that counts as a link to a directory.
DWORD posix_attributes_of(const char *name, const posix_status &st, dev_t parent_dev, bool directory_link);

struct posix_listing;
struct posix_ahead;

// Where a path leads: the directory holding its last component, that
// component's name as spelt on disk, and its own status (never a target's).
struct posix_place {
    int dirfd;
    bool own_fd;
    bool is_root;
    bool dir_only;
    std::string name;
    posix_status st;
    bool dir_known;
    posix_dir_id dir;           // the directory holding it, when known
    bool dir_checked;           // its index was found right by this lookup
    posix_listing *last_of;     // the listing whose last entry this is, if any
    bool listed;                // reached through an open listing
    posix_listing *above;       // that listing, when `listed`
};
// A symbolic link has no kind of its own on POSIX: what it leads to can
// change at any moment, and is outside the tree. So a link met in a listing,
// or on a path below an open listing, is a link to a file and its target is
// never looked at, not even its status: it goes by its name, as rm takes it.
// A named path that is itself a link (the user's own words) is a link to a
// directory when its target is one, so that it is removed as a link and
// never listed through: this reads the target's status, once, triggering
// no automount. Whether the link `at` counts as a link to a directory.
bool posix_link_to_directory(const posix_place &at);
// Whether a call may take the status of a listing's last entry instead of
// asking again (see lookup.cpp), or needs no status of the last name at all.
enum { STAT_FRESH, STAT_LISTED_FILE, STAT_NONE };
// Looks up a normalised path. Returns 0, or an errno with `*at_last` telling
// whether it was the last component that failed.
int posix_locate(const posix_path &path, posix_place *at, bool *at_last, int stat_use);
// Normalises and looks up a path for the calls that act on one name; false
// after setting the last error.
bool posix_find_place(LPCSTR path, posix_place *at, int stat_use);
// Whether the typed path `path` (normalised as `full`) is two things at
// once: read as a POSIX path, up to one of its separators, it names an
// existing entry that its Win32 reading up to there does not, because a
// backslash, or a leading drive letter and colon, is part of a name on disk.
// A path below an open listing is the walk's own and is not looked at.
bool posix_reading_differs(const char *path, const posix_path &full);
// openat for the walk's own descriptors: when none is free (EMFILE, ENFILE)
// while the look-ahead holds some, they all go first and the open is tried
// again. Returns the descriptor, or -1 with errno set.
int posix_open_at(int dirfd, const char *name, int flags);
// Opens the directory `name` below `dirfd`, following a link only when
// `follow`. Returns 0 or an errno.
int posix_open_dir_at(int dirfd, const char *name, bool follow, int *fd);
// Closes the place's directory when the lookup opened it.
void posix_close_place(posix_place *at);

// ---- Open listings (find_calls.cpp and the files listings.h names) ----------------

struct listing_chain;

// An entry of a listing kept in memory once the listing let its descriptor go.
struct posix_buffered_entry {
    std::string name;
    unsigned char type;
    ino_t ino;  // readdir's
};

// The directory listed. `stream` is null for an anchor and once the listing
// let its descriptor go; `fd` is owned by `stream` while there is one, and
// -1 while the listing holds no descriptor (descriptor_budget.cpp).
struct listing_directory {
    DIR *stream;
    int fd;
    posix_dir_id id;
    posix_status st;  // as it was opened
};

// The listing's place among its thread's listings (listing_chains.cpp):
// the chain that holds it (null while none does), the listing of the
// directory it lies right inside if that is open (the one that gets its
// descriptor back through this one's ".."), and whether FindNextFileA or
// FindClose was called on it (a listing not yet resumed is as it was opened,
// one that a thread may have opened to hand over). `unclaimed`: opened by
// FindFirstFileA and since neither resumed nor taken by another thread, so
// that the walk it will be, here or in another thread, is not yet counted
// among the chains that hold descriptors (descriptor_budget.cpp).
struct listing_in_chain {
    listing_chain *chain;
    posix_listing *parent;
    bool resumed;
    bool unclaimed;
};

// The directory as the caller names it, normalised (listing_paths.cpp): the
// first `length` bytes of its chain's `nested_text` when `nested`, else `own`.
struct listing_path {
    bool nested;
    size_t length;
    std::string own;
};

// What is handed out, and how far the listing has got.
struct listing_reading {
    std::string pattern;
    bool every_name;           // the pattern matches every name: a walk's listing
    bool names_on_console;     // control characters in names get an alias
    int dots_done;             // of "." and "..", given or passed over; 2 at the root, which has none
    bool stream_ended;         // readdir has nothing more to give
    unsigned readdir_handed_out;  // entries handed out straight from readdir
};

// The rest of the listing, read into memory before its descriptor went
// (descriptor_budget.cpp), or nothing, for an anchor, when `buffered`;
// `read_error` is the errno of readdir if it failed while the rest was read.
struct listing_rest {
    bool buffered;
    std::vector<posix_buffered_entry> entries;
    size_t next;
    int read_error;
};

// How the directory was reached through another listing, when it was
// (`through_listing`): its name there, on disk and as shown, and the
// directory that holds it. A thread that is handed this listing finds that
// directory again by "..", so that it can remove this one once it is empty.
struct listing_reached {
    bool through_listing;
    std::string name_on_disk;
    std::string name_shown;
    posix_dir_id holder;
};

// The directory's file system (listing_entries.cpp): its type (0: unknown)
// and whether it is mounted read-only, once `known`.
struct listing_fs {
    bool known;
    unsigned long type;
    bool read_only;
};

// The entry handed out last, while `known`: its name on disk, the name
// handed out for it, and its status when it was listed.
struct listing_last_entry {
    bool known;
    std::string name_on_disk;
    char name_shown[MAX_PATH];
    posix_status st;
};

// One open listing, or an anchor: no listing, but the directory that a
// listing handed to this thread lies in, standing for that one entry.
// Entries are streamed from readdir, never collected, but for a listing
// that let its descriptor go.
//   Guarded by: `in_chain` and `path` by the lock of the chain that holds
//     the listing. The rest is the listing's user's: a listing is used by
//     one thread at a time, the one whose chain holds it, and passes to
//     another only through the two chains' locks (listing_chains.cpp).
//     Another thread reads `is_anchor` and `reading.dots_done` of a listing
//     not resumed, under that lock, to tell whether it may take it: its
//     user changes neither before it resumes it.
struct posix_listing {
    listing_directory dir;
    listing_in_chain in_chain;
    listing_path path;
    listing_reading reading;
    posix_ahead *ahead;        // the look-ahead (lookahead.cpp); null: none
    listing_rest rest;
    listing_reached reached;
    listing_fs fs;
    listing_last_entry last;
    bool is_anchor;
};
// The open listing whose directory holds `path` most closely, or null: the
// caller's own, or one another thread opened, which becomes the caller's.
posix_listing *posix_listing_above(const std::string &path);
// The listing's last entry is gone; an anchor, which stands for that entry
// alone, goes with it.
void posix_listing_entry_gone(posix_listing *open);
// Reads what is left of the listing into its buffered rest.
void posix_listing_read_rest(posix_listing *open);
// The path-text cache (its rules are at listing_chain, listings.h): the
// open listing whose last entry `path` names, or null; the first `length`
// bytes of `path` named the last entry of `open`; and the current
// directory or drive root changed, so no text is known to lead anywhere.
posix_listing *posix_listing_by_text(const char *path);
void posix_note_listing_text(posix_listing *open, const char *path, size_t length);
void posix_forget_listing_texts(void);
// Open listings that hold a descriptor at most: past it, the outermost ones
// of a walk let theirs go.
enum { POSIX_LISTING_DESCRIPTORS = 32 };
// Past what every thread's listings may hold together, the descriptors
// kept free for opens under way; the room a walk goes on in alone, and
// what each thread that walks keeps at least, kept free before a listing
// is handed to another thread.
enum { LISTINGS_SPARE = 8, SPREAD_ROOM = POSIX_LISTING_DESCRIPTORS + 8, LISTINGS_PER_THREAD = 10 };
// What a walk opens at most beside its listings, at any one moment.
enum { WALK_OWN_DESCRIPTORS = 3 };

// ---- The look-ahead of a walk's listings (lookahead.cpp and its parts) -------------

// One entry as the look-ahead hands it over: its name, readdir's type, and
// its status (or the errno of reading it).
struct posix_ahead_entry {
    char name[NAME_MAX + 1];
    unsigned char type;
    int err;
    posix_status st;
};
// The look-ahead of a listing of every entry of the directory open as
// `dirfd` and `dir`, on a file system of type `fs_type` (posix_fs_of),
// or null: the plain path then reads the listing.
posix_ahead *posix_ahead_start(int dirfd, DIR *dir, unsigned long fs_type);
// The next entry: 1 with `*entry` set (valid until the next call), 0 at the
// end, -1 with errno set when readdir failed there.
int posix_ahead_next(posix_ahead *ahead, posix_ahead_entry **entry);
// The listing closes: every descriptor it still holds is let go.
void posix_ahead_stop(posix_ahead *ahead);
// Whether the calling thread's listings may read ahead: the look-ahead
// serves the walk of one thread, the first that asks, never a thread that
// the program started.
bool posix_ahead_may_start(void);
// An open of the walk found no descriptor free: every descriptor the
// look-ahead holds is let go, and it holds no more from then on. Returns
// whether it held any, so that the open is worth trying again.
bool posix_ahead_give_back(void);
// The descriptors free now: the limit less those open (inherited ones
// included); -1 when they cannot be counted.
int posix_descriptors_free(void);
// How many of `free` descriptors the look-ahead holds at most.
int posix_ahead_share(int free);
// The walk waits for the user: whatever waits to be closed goes now.
void posix_ahead_flush(void);
// The process ends: returns once the closers have let every queued
// descriptor go, so that what is left to free is freed by them side by
// side rather than one by one as the process's descriptors close.
void posix_ahead_drain(void);
