// The POSIX calls of the stand-in, reached through one table so that a test
// can make any of them fail.
#include "stand_in.h"

#include <fcntl.h>
#include <unistd.h>

// openat is variadic; the table wants a plain signature.
static int real_openat(int dirfd, const char *path, int flags, mode_t mode)
{
    return ::openat(dirfd, path, flags, mode);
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
    ::fchmodat,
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
