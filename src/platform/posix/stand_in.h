// Internals shared by the files of the POSIX stand-in and by its tests.
// The program itself never includes this header: it sees only win32_api.h.
#pragma once

#include "win32_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <string>
#include <typeinfo>
#include <vector>

// Every POSIX call the stand-in makes goes through this table, so that a test
// can point one entry at a failing stub and put the real call back afterwards.
// Made directly are only those that cannot fail (getpid, sched_yield, _exit,
// pthread_sigmask, the signal-set helpers) and those made inside a signal
// handler, each marked where it is: a stub need not be async-signal-safe.
//
// One row per entry: its name, the function it starts as (calls.cpp), and
// the call's result and parameters. An entry is named after its call; a
// call the look-ahead makes in a form of its own has an entry of its own,
// named after the call and that form, so that a test can fail it alone:
//   openat_held   openat of a listed name with O_PATH, not following a link,
//                 for a descriptor the look-ahead holds
//   statx_held    statx through such a descriptor
//   fchmodat2     Linux 6.6's call, which takes AT_SYMLINK_NOFOLLOW and,
//                 with AT_EMPTY_PATH and "", changes the file that dirfd
//                 holds (an O_PATH descriptor included); ENOSYS on an
//                 older kernel
//   fchmodat      the older call, which always follows a link: made only on
//                 the entry of a checked procfs that leads to a
//                 descriptor's own file
// openat and fcntl are variadic in the C library; their entries take the
// mode and the int argument every time.
#define POSIX_CALLS(CALL) \
    CALL(openat,            real_openat,          int,             (int dirfd, const char *path, int flags, mode_t mode)) \
    CALL(openat_held,       real_openat_held,     int,             (int dirfd, const char *name)) \
    CALL(close,             ::close,              int,             (int fd)) \
    CALL(statx,             ::statx,              int,             (int dirfd, const char *path, int flags, unsigned int mask, struct statx *st)) \
    CALL(statx_held,        real_statx_held,      int,             (int fd, struct statx *st)) \
    CALL(unlinkat,          ::unlinkat,           int,             (int dirfd, const char *path, int flags)) \
    CALL(fchmodat2,         real_fchmodat2,       int,             (int dirfd, const char *path, mode_t mode, int flags)) \
    CALL(fchmodat,          real_fchmodat,        int,             (int dirfd, const char *path, mode_t mode)) \
    CALL(fdopendir,         ::fdopendir,          DIR *,           (int fd)) \
    CALL(readdir,           ::readdir,            struct dirent *, (DIR *dir)) \
    CALL(closedir,          ::closedir,           int,             (DIR *dir)) \
    CALL(getcwd,            ::getcwd,             char *,          (char *buf, size_t size)) \
    CALL(fstatfs,           ::fstatfs,            int,             (int fd, struct statfs *fs)) \
    CALL(getrlimit,         ::getrlimit,          int,             (int resource, struct rlimit *limit)) \
    CALL(sched_getaffinity, ::sched_getaffinity,  int,             (pid_t pid, size_t size, cpu_set_t *set)) \
    CALL(pthread_create,    ::pthread_create,     int,             (pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg)) \
    CALL(read,              real_read,            ssize_t,         (int fd, void *buf, size_t size)) \
    CALL(write,             real_write,           ssize_t,         (int fd, const void *buf, size_t size)) \
    CALL(tcgetattr,         ::tcgetattr,          int,             (int fd, struct termios *mode)) \
    CALL(tcsetattr,         ::tcsetattr,          int,             (int fd, int when, const struct termios *mode)) \
    CALL(isatty,            ::isatty,             int,             (int fd)) \
    CALL(fstat,             ::fstat,              int,             (int fd, struct stat *st)) \
    CALL(fcntl,             real_fcntl,           int,             (int fd, int command, int arg)) \
    CALL(dup2,              ::dup2,               int,             (int fd, int to)) \
    CALL(pipe,              ::pipe,               int,             (int fds[2])) \
    CALL(poll,              ::poll,               int,             (struct pollfd *fds, nfds_t count, int timeout_ms)) \
    CALL(sigaction,         ::sigaction,          int,             (int number, const struct sigaction *action, struct sigaction *old)) \
    CALL(readlink,          ::readlink,           ssize_t,         (const char *path, char *buf, size_t size)) \
    CALL(nanosleep,         ::nanosleep,          int,             (const struct timespec *wait, struct timespec *left))

#define POSIX_CALL_MEMBER(name, real, result, params) result (*name) params;
struct posix_call_table {
    POSIX_CALLS(POSIX_CALL_MEMBER)
};
#undef POSIX_CALL_MEMBER
// The table as the stand-in calls through it, and the real calls. The table
// is set before any code runs (constant initialisation), so a constructor
// may use it.
extern posix_call_table posix_calls;
extern const posix_call_table posix_real_calls;

// The entries by name, for tests and the fault program. posix_set_call
// points one at `call`, which must have the entry's own type: false, with
// nothing changed, for an unknown name or another type. posix_reset_call
// puts the real call back in one entry (false for an unknown name),
// posix_reset_calls in all. An entry already real is not written again:
// the stand-in's own threads may be reading it.
typedef void (*posix_any_call)(void);
bool posix_set_call_typed(const char *name, posix_any_call call, const std::type_info &type);
template <typename F> bool posix_set_call(const char *name, F *call)
{
    return posix_set_call_typed(name, reinterpret_cast<posix_any_call>(call), typeid(F *));
}
bool posix_reset_call(const char *name);
void posix_reset_calls(void);
// The name of entry `index` in table order, or null past the last.
const char *posix_call_name(size_t index);

// A stub that fails with errno set to POSIX_WIN32_ERRNO_BASE + code makes the
// stand-in report exactly that Win32 code (0, codes above 298, above 65535).
#define POSIX_WIN32_ERRNO_BASE 0x20000000

// A name typed by the user that several entries answer to when case is
// ignored: it names none of them for sure.
#define POSIX_AMBIGUOUS_NAME (POSIX_WIN32_ERRNO_BASE + ERROR_INVALID_NAME)

// errno to the Win32 code Windows gives for the same failure; one table.
// `missing_is_path` picks ERROR_PATH_NOT_FOUND over ERROR_FILE_NOT_FOUND for
// ENOENT/ENOTDIR met on a directory component rather than the last name.
DWORD win32_error_from_errno(int err, bool missing_is_path);
// SetLastError(win32_error_from_errno(err, missing_is_path)).
void set_last_error_from_errno(int err, bool missing_is_path);

// Test seam: the folder that a drive letter (and a path starting with a
// backslash) names; null puts back the real root "/".
void posix_set_drive_root(const char *folder);

// Directory listing pattern, matched as Windows does: `*` and `?`, ASCII case
// ignored, "*.*" matches every name, a trailing ".*" also matches no dot.
bool posix_name_matches(const char *pattern, const char *name);

// Decodes the first key of a terminal's byte stream into one KEY_EVENT record.
// Returns the bytes consumed, 0 when more bytes are needed to decide (only
// while `more_may_follow`). A consumed sequence that is no key leaves
// record->EventType at 0.
size_t posix_decode_key(const unsigned char *bytes, size_t length, bool more_may_follow, INPUT_RECORD *record);

// Test seam: the text GetCommandLineA returns; null goes back to the one
// rebuilt from the process's own arguments.
void posix_set_command_line(const char *line);

// The command line GetCommandLineA rebuilds from argv: the program name in
// quotes, then each argument quoted so that the program's own splitting gives
// it back unchanged, with * and ? left outside quotes. The result is malloc'd.
char *posix_build_command_line(int argc, const char *const *argv);

// ---- Console and process ------------------------------------------------------

// The parts of platform_start (process.cpp), in the order it calls them:
// descriptors 0-2 filled where closed (handles.cpp), SIGPIPE ignored
// (handle_io.cpp) and the process's arguments kept for GetCommandLineA and
// GetModuleFileNameA (command_line.cpp).
void posix_fill_standard_fds(void);
void posix_ignore_broken_pipe(void);
void posix_keep_arguments(int argc, char **argv);

// Sets the last error to `code` and returns FALSE (last_error.cpp).
BOOL posix_fail(DWORD code);

// The descriptor behind a standard handle (0, 1 or 2), or -1 (handles.cpp).
int posix_fd_of_handle(HANDLE handle);

// A terminal call on `fd` failed with `err`: FALSE with the code Windows gives,
// "invalid handle" when the descriptor is no terminal (console_modes.cpp).
BOOL posix_fail_console(int err);
// Puts the terminal mode back as it was before the first SetConsoleMode.
// Safe to call from a signal handler and more than once.
void posix_restore_console(void);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); false when
// `timeout_ms` (-1: no limit) passed first. A failed wait counts as ready,
// so that the read or write after it reports the failure (handle_io.cpp).
bool posix_wait_ready(int fd, short events, int timeout_ms);

// Takes every signal the console handles, once per process (control_events.cpp).
void posix_install_signal_handlers(void);
// Sets `handler` for `number` if the signal is still at its default action.
void posix_take_signal(int number, void (*handler)(int), const sigset_t *mask);
// Takes the signal's default action now: handler reset, signal unblocked,
// raised. Returns only when that action lets the process go on (a stop and
// then a continue). Async-signal-safe.
void posix_raise_default(int number);

// Stop and continue while the key reader waits (job_control.cpp): the
// signals taken, what standard output wrote since its last newline (the
// prompt), and the terminal the reader waits on with its mode.
void posix_take_job_signals(void);
void posix_note_output(const char *bytes, size_t size);
void posix_key_wait_begin(int fd, const struct termios *mode);
void posix_key_wait_end(void);

// Whether the calling thread was started by CreateThread: a thread of the
// program's own, not the one it began on (threads.cpp).
bool posix_on_started_thread(void);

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

inline bool posix_is_dot_name(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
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
// The current directory is read once and kept; a test that changes it makes
// the stand-in read it again.
void posix_forget_cwd(void);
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
// Whether standard output is a terminal, as the listings see it.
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

// What the stand-in needs of an entry's status.
struct posix_status {
    mode_t mode;
    dev_t dev;
    ino_t ino;
    uint64_t size;
    uint32_t nlink;
    struct timespec atime, mtime, ctime;
    bool mount_root;    // the root of a mounted file system, as far as known
    bool mount_known;   // the kernel said whether it is one
    bool unchangeable;  // immutable or append-only: nothing in it can be deleted
};
// The status statx gave, as the stand-in keeps it.
void posix_status_from_statx(const struct statx &sx, posix_status *st);
// The mask of what the stand-in asks statx for.
#define POSIX_STATX_MASK (STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME)
// The status of `name` below `dirfd` ("" with AT_EMPTY_PATH: dirfd itself),
// never through a link nor triggering an automount (with AT_SYMLINK_NOFOLLOW
// in `flags`). Returns 0 or an errno.
int posix_status_at(int dirfd, const char *name, int flags, posix_status *st);
// A mount point met inside a tree is treated as a link: the root of a mount,
// told by the kernel, or by a device other than its directory's.
bool posix_is_mount_root(const posix_status &st, dev_t parent_dev);
// Whether the link `name` below `dirfd` leads to a directory.
bool posix_link_to_directory(int dirfd, const char *name);
// The attributes Windows would report for the entry.
DWORD posix_attributes_of(int dirfd, const char *name, const posix_status &st, dev_t parent_dev);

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

// ---- Open listings (listings.cpp) -----------------------------------------------

// An entry a listing read ahead of the walk when it let its descriptor go.
struct posix_pending_entry {
    std::string name;
    unsigned char type;
};

// One open listing. Entries are streamed from readdir, never collected,
// but for a listing that let its descriptor go (see listings.cpp).
struct posix_listing {
    DIR *dir;                // null once the listing let its descriptor go
    int fd;                  // the directory, owned by `dir` while there is one; -1: none
    posix_dir_id id;
    // The directory as the caller names it, normalised: the first
    // `path_length` bytes of the nested listings' one text when `nested`,
    // else `own_path`.
    bool nested;
    size_t path_length;
    std::string own_path;
    // The listing of the directory this one lies right inside, if open: the
    // one that gets its descriptor back through this one's "..".
    posix_listing *parent;
    std::string pattern;
    posix_status st;         // the directory's own, as it was opened
    int dots;                // "." and ".." handed out so far; 2 at the root
    bool ended;
    bool on_terminal;        // control characters in names get an alias
    bool every_entry;        // the pattern matches every name: a walk's listing
    unsigned handed_out;     // entries handed out by the plain path
    bool large_met;          // the plain path handed out a large file
    posix_ahead *ahead;      // null: the plain path
    bool read_ahead;         // what was left is in `pending`, read while the descriptor stays
    // How the directory was reached through another listing, when it was:
    // its name there, on disk and as shown, and that directory. A thread
    // that is handed this listing finds the directory holding it again by
    // "..", so that it can remove the directory once it is empty.
    bool up_known;
    std::string up_real;
    std::string up_shown;
    posix_dir_id up_id;
    bool anchor;             // no listing: the directory a handed listing lies in
    int read_only_fs;        // the directory is on a read-only mount (-1: not asked yet)
    struct listing_chain *chain;  // the thread's whose listing it is (listings.cpp)
    // What was left to hand out when the descriptor went, and the errno of
    // readdir if it failed while that was read.
    std::vector<posix_pending_entry> pending;
    size_t pending_next;
    int pending_err;
    // The entry handed out last: its name on disk, the name handed out for
    // it, and its status when it was listed.
    bool last_known;
    std::string last_real;
    char last_shown[MAX_PATH];
    posix_status last_st;
};
// The open listing whose directory holds `path` most closely, or null: the
// caller's own, or one another thread opened, which becomes the caller's.
posix_listing *posix_listing_above(const std::string &path);
// The listing's last entry is gone; an anchor, which stands for that entry
// alone, goes with it.
void posix_listing_entry_gone(posix_listing *open);
// Reads what is left of the listing into its pending entries.
void posix_listing_read_rest(posix_listing *open);
// The open listing whose last entry `path` names as text that led to that
// listing before (posix_note_listing_text), or null.
posix_listing *posix_listing_by_text(const char *path);
// The first `length` bytes of `path` named the last entry of `open`: the
// same text names its next one. Kept for one listing at a time.
void posix_note_listing_text(posix_listing *open, const char *path, size_t length);
// The current directory changed (tests): no text is known to lead anywhere.
void posix_forget_listing_texts(void);
// Open listings that hold a descriptor at most: past it, the outermost ones
// of a walk let theirs go.
enum { POSIX_LISTING_DESCRIPTORS = 32 };

// ---- The look-ahead of a walk's listings (lookahead.cpp) ----------------------------

// One entry as the look-ahead hands it over: its name, readdir's type, and
// its status (or the errno of reading it).
struct posix_ahead_entry {
    char name[NAME_MAX + 1];
    unsigned char type;
    int err;
    posix_status st;
};
struct posix_ahead;
// The look-ahead of a listing of every entry of the directory open as
// `dirfd` and `dir`, or null: the plain path then reads the listing.
posix_ahead *posix_ahead_start(int dirfd, DIR *dir);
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
// The walk waits for the user: whatever waits to be closed goes now.
void posix_ahead_flush(void);
// The process ends: returns once the closers have let every queued
// descriptor go, so that what is left to free is freed by them side by
// side rather than one by one as the process's descriptors close.
void posix_ahead_drain(void);
// Test seam: waits until the helpers have nothing left to do, so that a
// test may put other calls into the table.
void posix_ahead_settle(void);
