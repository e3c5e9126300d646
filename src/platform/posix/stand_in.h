// Internals shared by the files of the POSIX stand-in and by its tests.
// The program itself never includes this header: it sees only win32_api.h.
#pragma once

#include "win32_api.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <string>

// Every POSIX call the stand-in makes goes through this table, so that a test
// can point one entry at a failing stub and put the real call back afterwards.
struct posix_call_table {
    int (*openat)(int dirfd, const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    int (*fstatat)(int dirfd, const char *path, struct stat *st, int flags);
    int (*unlinkat)(int dirfd, const char *path, int flags);
    int (*fchmodat)(int dirfd, const char *path, mode_t mode, int flags);
    DIR *(*fdopendir)(int fd);
    struct dirent *(*readdir)(DIR *dir);
    int (*closedir)(DIR *dir);
    char *(*getcwd)(char *buf, size_t size);
    ssize_t (*read)(int fd, void *buf, size_t size);
    ssize_t (*write)(int fd, const void *buf, size_t size);
    int (*tcgetattr)(int fd, struct termios *mode);
    int (*tcsetattr)(int fd, int when, const struct termios *mode);
};
extern posix_call_table posix_calls;
extern const posix_call_table posix_real_calls;

// A stub that fails with errno set to POSIX_WIN32_ERRNO_BASE + code makes the
// stand-in report exactly that Win32 code (0, codes above 298, above 65535).
#define POSIX_WIN32_ERRNO_BASE 0x20000000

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

// Puts the terminal mode back as it was before the first SetConsoleMode.
// Safe to call from a signal handler and more than once.
void posix_restore_console(void);

// Test seam: the text GetCommandLineA returns; null goes back to the one
// rebuilt from the process's own arguments.
void posix_set_command_line(const char *line);

// The command line GetCommandLineA rebuilds from argv: the program name in
// quotes, then each argument quoted so that the program's own splitting gives
// it back unchanged, with * and ? left outside quotes. The result is malloc'd.
char *posix_build_command_line(int argc, const char *const *argv);

// Shared by the path half (paths.cpp) and the file half (files.cpp).
// A path made absolute and normalised lexically, as Win32 does before it
// touches the file system. `text` is relative to the drive root: "/" or "/A/B".
struct posix_path {
    char drive;         // the drive letter as written, 'C' when none was
    bool dir_only;      // written with a trailing separator
    std::string text;
};
// False after setting the last error (the empty path, an unreadable cwd).
bool posix_normalise(const char *path, posix_path *out);
// The folder that the drive root names: "/" unless the test seam moved it.
const std::string &posix_drive_root(void);
// While a listing is open the current directory is read once and kept, so
// that a relative path costs no getcwd per call; false forgets it.
void posix_keep_cwd(bool keep);
