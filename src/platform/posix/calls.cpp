// The POSIX calls of the stand-in, reached through one table so that a test
// can make any of them fail.
#include "stand_in.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

// openat is variadic; the table wants a plain signature.
static int real_openat(int dirfd, const char *path, int flags, mode_t mode)
{
    return ::openat(dirfd, path, flags, mode);
}

// Linux 6.6 and later change a mode without following a link, and through a
// descriptor opened with O_PATH, in one call. The C library would emulate it
// through /proc where it is missing; the stand-in takes that path itself,
// with its own checks (file_calls.cpp), so this is the kernel's call alone.
static int real_fchmodat(int dirfd, const char *path, mode_t mode, int flags)
{
#if defined(__linux__)
    const long fchmodat2_call = 452;  // the same number on every Linux architecture
    return static_cast<int>(syscall(fchmodat2_call, dirfd, path, mode, flags));
#else
    (void)dirfd, (void)path, (void)mode, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

static int real_chmodat(int dirfd, const char *path, mode_t mode)
{
    return ::fchmodat(dirfd, path, mode, 0);
}

static int real_hold(int dirfd, const char *name)
{
    return ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

static int real_held_status(int fd, struct statx *st)
{
    return ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, POSIX_STATX_MASK, st);
}

static ssize_t real_read(int fd, void *buf, size_t size)
{
    return ::read(fd, buf, size);
}

static ssize_t real_write(int fd, const void *buf, size_t size)
{
    return ::write(fd, buf, size);
}

// fcntl is variadic too; every command the stand-in gives takes an int.
static int real_fcntl(int fd, int command, int arg)
{
    return ::fcntl(fd, command, arg);
}

// constexpr, so that posix_calls below is set before any constructor runs.
constexpr posix_call_table posix_real_calls = {
    real_openat,
    ::close,
    ::statx,
    ::unlinkat,
    real_fchmodat,
    real_chmodat,
    ::fdopendir,
    ::readdir,
    ::closedir,
    ::getcwd,
    real_read,
    real_write,
    ::tcgetattr,
    ::tcsetattr,
    real_hold,
    real_held_status,
    ::close,
    ::pthread_create,
    ::fstatfs,
    ::sched_getaffinity,
    ::fstat,
    real_fcntl,
    ::dup2,
    ::pipe,
    ::poll,
    ::sigaction,
    ::pthread_create,
    ::readlink,
    ::nanosleep,
    ::isatty,
};

posix_call_table posix_calls = posix_real_calls;
