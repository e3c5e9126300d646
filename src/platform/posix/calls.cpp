// The POSIX calls of the stand-in, reached through one table so that a test
// can make any of them fail.
#include "stand_in.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

// openat is variadic; the table wants a plain signature.
static int real_openat(int dirfd, const char *path, int flags, mode_t mode)
{
    return ::openat(dirfd, path, flags, mode);
}

// The C library may emulate AT_SYMLINK_NOFOLLOW through /proc (an open, a
// stat, a chmod and a close); Linux 6.6 and later do it in one call.
static int real_fchmodat(int dirfd, const char *path, mode_t mode, int flags)
{
#if defined(__linux__)
    if (flags & AT_SYMLINK_NOFOLLOW) {
        const long fchmodat2_call = 452;  // the same number on every Linux architecture
        if (syscall(fchmodat2_call, dirfd, path, mode, flags) == 0)
            return 0;
        // An older kernel, or a filter that forbids the call: ask the C library.
        if (errno != ENOSYS && errno != EPERM)
            return -1;
    }
#endif
    return ::fchmodat(dirfd, path, mode, flags);
}

static ssize_t real_read(int fd, void *buf, size_t size)
{
    return ::read(fd, buf, size);
}

static ssize_t real_write(int fd, const void *buf, size_t size)
{
    return ::write(fd, buf, size);
}

const posix_call_table posix_real_calls = {
    real_openat,
    ::close,
    ::fstatat,
    ::unlinkat,
    real_fchmodat,
    ::fdopendir,
    ::readdir,
    ::closedir,
    ::getcwd,
    real_read,
    real_write,
    ::tcgetattr,
    ::tcsetattr,
};

posix_call_table posix_calls = posix_real_calls;
