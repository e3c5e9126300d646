// The stand-in's interface to the system (kernel.h) in POSIX.1-2008 alone:
// fstatat and fstat, descriptors opened without following a link, fchmod
// through them, fstatvfs and sysconf. What these cannot do as safely as
// Linux's own calls is refused, never risked:
// - an entry is held only by opening it: a directory or a regular file the
//   process may read; the mode of anything else (a FIFO, a socket, a
//   device, a file it may not read) is not changed (ENOTSUP);
// - a mount point is told by its device alone: the root of a mount of the
//   same file system (a bind mount within it) is not seen as one;
// - no file is held for the look-ahead (the kind of file system is never
//   known), so every listing is read the plain way.
#include "posix/files/files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

int posix_real_fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    return ::fstatat(dirfd, path, st, flags);
}

int posix_real_fstatvfs(int fd, struct statvfs *fs)
{
    return ::fstatvfs(fd, fs);
}

// ---- The status of an entry ------------------------------------------------------

static void status_from_stat(const struct stat &sb, posix_status *st)
{
    st->mode = sb.st_mode;
    st->dev = sb.st_dev;
    st->ino = sb.st_ino;
    st->size = static_cast<uint64_t>(sb.st_size);
    st->nlink = static_cast<uint32_t>(sb.st_nlink);
#if defined(__APPLE__)
    st->atime = sb.st_atimespec;
    st->mtime = sb.st_mtimespec;
    st->ctime = sb.st_ctimespec;
#else
    st->atime = sb.st_atim;
    st->mtime = sb.st_mtim;
    st->ctime = sb.st_ctim;
#endif
    st->mount_known = false;
    st->mount_root = false;
#if defined(UF_IMMUTABLE) && defined(SF_IMMUTABLE) && defined(UF_APPEND) && defined(SF_APPEND)
    // The BSDs and macOS keep the flags in the status.
    st->unchangeable = (sb.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND)) != 0;
#else
    st->unchangeable = false;
#endif
}

int posix_status_at(int dirfd, const char *name, int flags, posix_status *st)
{
    struct stat sb;
    if (posix_calls.fstatat(dirfd, name, &sb, flags) != 0)
        return errno;
    status_from_stat(sb, st);
    return 0;
}

int posix_status_of(int fd, posix_status *st)
{
    // AT_FDCWD holds the current directory, as the *at calls take it.
    if (fd == AT_FDCWD)
        return posix_status_at(AT_FDCWD, ".", 0, st);
    struct stat sb;
    if (posix_calls.fstat(fd, &sb) != 0)
        return errno;
    status_from_stat(sb, st);
    return 0;
}

int posix_status_of_held_file(int fd, posix_status *st)
{
    return posix_status_of(fd, st);
}

void posix_check_named_inode(int dirfd, const char *name, posix_status *st)
{
    if (S_ISLNK(st->mode))
        return;
    int fd = posix_open_at(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = posix_calls.fdopendir(fd);
    if (!dir) {
        posix_calls.close(fd);
        return;
    }
    while (struct dirent *entry = posix_calls.readdir(dir))
        if (strcmp(entry->d_name, name) == 0) {
            posix_check_listed_inode(entry->d_ino, st);
            break;
        }
    posix_calls.closedir(dir);
}

// ---- An entry held without following a link ----------------------------------------

int posix_hold_entry(int dirfd, const char *name, const posix_status &seen)
{
    // Opening a device, a FIFO or a socket can do something of its own.
    if (!S_ISREG(seen.mode) && !S_ISDIR(seen.mode)) {
        errno = ENOTSUP;
        return -1;
    }
    int fd = posix_open_at(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        errno = ENOTSUP;  // only its own mode keeps it closed: not held without opening
    return fd;
}

int posix_hold_listed_file(int, const char *)
{
    errno = ENOTSUP;
    return -1;
}

int posix_change_held_mode(int fd, const posix_status &held, mode_t mode)
{
    // What opened as something other than what the lookup saw is left alone.
    if (!S_ISREG(held.mode) && !S_ISDIR(held.mode))
        return ENOTSUP;
    return posix_calls.fchmod(fd, mode) == 0 ? 0 : errno;
}

// ---- The file system --------------------------------------------------------------

bool posix_fs_of(int fd, unsigned long *type, bool *read_only)
{
    struct statvfs fs;
    bool known = posix_calls.fstatvfs(fd, &fs) == 0;
    *type = 0;
    *read_only = known && (fs.f_flag & ST_RDONLY) != 0;
    return known;
}

bool posix_fs_frees_held_files_privately(unsigned long)
{
    return false;
}

// ---- The process --------------------------------------------------------------------

int posix_processors_usable(void)
{
    errno = 0;
    long count = posix_calls.sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 1) {
        if (errno == 0)
            errno = ENOSYS;
        return 0;
    }
    return count > INT32_MAX ? INT32_MAX : static_cast<int>(count);
}

int posix_descriptors_listed(void)
{
    return -1;
}

void posix_set_memory_use(void)
{
}

int posix_last_signal(void)
{
#if defined(SIGRTMAX)
    return SIGRTMAX;
#elif defined(NSIG)
    return NSIG - 1;
#else
    return 31;
#endif
}

// Runs in a signal handler: the real calls, never a stub.
void posix_no_core_file(void)
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

const char *posix_own_executable_link(void)
{
    return nullptr;
}

const char *posix_exec_file_name(void)
{
    return nullptr;
}

bool posix_is_null_device(const struct stat &)
{
    return false;
}
