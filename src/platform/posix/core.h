// The core of the POSIX stand-in, shared by its console half and its file
// half: the call table, the last error, the process and its threads. The
// program itself never includes this header: it sees only win32_api.h.
#pragma once

#include "win32_api.h"
#include "kernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

// Every POSIX call the stand-in makes goes through this table, so that a test
// can point one entry at a failing stub and put the real call back afterwards.
// Made directly are only those that cannot fail (getpid, sched_yield, _exit,
// pthread_sigmask, the signal-set helpers, the monotonic clock, which only
// times waits) and those made inside a signal handler, each marked where it
// is: a stub need not be async-signal-safe. The wall clock is in the table:
// the index of a directory's names goes by it (names.cpp). So is the untimed
// wait of SleepConditionVariableCS, which cannot fail either: a test sees a
// thread go to sleep through it, and orders its events by that.
//
// One row per entry: its name, the function it starts as (calls.cpp), and
// the call's result and parameters. An entry is named after its call; a
// call the look-ahead makes in a form of its own has an entry of its own,
// named after the call and that form, so that a test can fail it alone.
// The rows only Linux or only the portable way has are in kernel.h.
// openat and fcntl are variadic in the C library; their entries take the
// mode and the int argument every time.
#define POSIX_CALLS(CALL) \
    POSIX_KERNEL_CALLS(CALL) \
    CALL(openat,            real_openat,          int,             (int dirfd, const char *path, int flags, mode_t mode)) \
    CALL(close,             ::close,              int,             (int fd)) \
    CALL(unlinkat,          ::unlinkat,           int,             (int dirfd, const char *path, int flags)) \
    CALL(fdopendir,         ::fdopendir,          DIR *,           (int fd)) \
    CALL(readdir,           ::readdir,            struct dirent *, (DIR *dir)) \
    CALL(closedir,          ::closedir,           int,             (DIR *dir)) \
    CALL(getcwd,            ::getcwd,             char *,          (char *buf, size_t size)) \
    CALL(getrlimit,         ::getrlimit,          int,             (int resource, struct rlimit *limit)) \
    CALL(pthread_create,    ::pthread_create,     int,             (pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg)) \
    CALL(pthread_cond_wait, ::pthread_cond_wait,  int,             (pthread_cond_t *cond, pthread_mutex_t *mutex)) \
    CALL(read,              real_read,            ssize_t,         (int fd, void *buf, size_t size)) \
    CALL(write,             real_write,           ssize_t,         (int fd, const void *buf, size_t size)) \
    CALL(tcgetattr,         ::tcgetattr,          int,             (int fd, struct termios *mode)) \
    CALL(tcsetattr,         ::tcsetattr,          int,             (int fd, int when, const struct termios *mode)) \
    CALL(fstat,             ::fstat,              int,             (int fd, struct stat *st)) \
    CALL(fcntl,             real_fcntl,           int,             (int fd, int command, int arg)) \
    CALL(dup2,              ::dup2,               int,             (int fd, int to)) \
    CALL(pipe,              ::pipe,               int,             (int fds[2])) \
    CALL(poll,              ::poll,               int,             (struct pollfd *fds, nfds_t count, int timeout_ms)) \
    CALL(sigaction,         ::sigaction,          int,             (int number, const struct sigaction *action, struct sigaction *old)) \
    CALL(readlink,          ::readlink,           ssize_t,         (const char *path, char *buf, size_t size)) \
    CALL(nanosleep,         ::nanosleep,          int,             (const struct timespec *wait, struct timespec *left)) \
    CALL(clock_gettime,     ::clock_gettime,      int,             (clockid_t clock, struct timespec *now))

#define POSIX_CALL_MEMBER(name, real, result, params) result (*name) params;
struct posix_call_table {
    POSIX_CALLS(POSIX_CALL_MEMBER)
};
#undef POSIX_CALL_MEMBER
// The table as the stand-in calls through it. It is set before any code
// runs (constant initialisation), so a constructor may use it.
extern posix_call_table posix_calls;

// A stub that fails with errno set to POSIX_WIN32_ERRNO_BASE + code makes the
// stand-in report exactly that Win32 code (0, codes above 298, above 65535).
#define POSIX_WIN32_ERRNO_BASE 0x20000000

// errno to the Win32 code Windows gives for the same failure; one table.
// `missing_is_path` picks ERROR_PATH_NOT_FOUND over ERROR_FILE_NOT_FOUND for
// ENOENT/ENOTDIR met on a directory component rather than the last name.
DWORD win32_error_from_errno(int err, bool missing_is_path);
// SetLastError(win32_error_from_errno(err, missing_is_path)).
void set_last_error_from_errno(int err, bool missing_is_path);
// Sets the last error to `code` and returns FALSE (last_error.cpp).
BOOL posix_fail(DWORD code);

// ---- Process ------------------------------------------------------------------

// The parts of platform_start (process.cpp), in the order it calls them:
// descriptors 0-2 filled where closed (handles.cpp), SIGPIPE ignored
// (handle_io.cpp) and the process's arguments kept for GetCommandLineA and
// GetModuleFileNameA (command_line.cpp).
void posix_fill_standard_fds(void);
void posix_ignore_broken_pipe(void);
void posix_keep_arguments(int argc, char **argv);

// Whether the calling thread was started by CreateThread: a thread of the
// program's own, not the one it began on (threads.cpp).
bool posix_on_started_thread(void);

// ---- Between the halves -------------------------------------------------------

// The one way the console half reaches the file half: before the process
// waits for input (ReadFile, ReadConsoleInputA) it calls the hook, which the
// file half sets once its look-ahead runs, so that the files the walk
// deleted are freed while the user reads, not later (process.cpp). Setting
// it returns the hook set before.
typedef void (*posix_hook)(void);
posix_hook posix_set_before_input_wait(posix_hook hook);
void posix_before_input_wait(void);

// What ExitProcess runs before the process ends, in this order: the terminal
// put back (the console half sets it as it first changes a terminal's mode),
// then the files in hand freed (the file half sets it once its look-ahead
// runs). Each is set before the work it undoes or finishes begins. An ending
// signal puts the terminal back in its own handler, not through these.
enum { POSIX_AT_EXIT_CONSOLE, POSIX_AT_EXIT_FILES, POSIX_AT_EXIT_HOOKS };
void posix_set_at_exit(int which, posix_hook hook);
