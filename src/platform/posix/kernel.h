// What the stand-in needs of the system beyond POSIX.1-2008, in one place:
// Linux's own calls (kernel_linux.cpp), or ways that use only POSIX.1-2008
// (kernel_portable.cpp), which keep the same rules and refuse a step they
// cannot take as safely. No other file of the stand-in names a call, flag
// or constant of Linux's own. The build picks the file (CMakeLists.txt):
// POSIX_KERNEL_LINUX says which one it was.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#if defined(__linux__) && !defined(PLIM_PORTABLE)
#define POSIX_KERNEL_LINUX 1
#include <sched.h>
#include <sys/vfs.h>
#else
#define POSIX_KERNEL_LINUX 0
#endif

// ---- The status of an entry ------------------------------------------------------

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
// The status of `name` below `dirfd` (on Linux never triggering an
// automount); with AT_SYMLINK_NOFOLLOW in `flags` never through a link. Returns 0 or an errno.
int posix_status_at(int dirfd, const char *name, int flags, posix_status *st);
// The status of what the descriptor `fd` holds (a directory, or an entry
// held by posix_hold_entry; AT_FDCWD: the current directory), never
// through a link. Returns 0 or an errno.
int posix_status_of(int fd, posix_status *st);

// Linux tells the root of a mount by its status alone. The portable way has
// no call that does, and a mount of the same file system (a bind mount)
// has the device of its directory; but readdir gives the inode of the entry
// the directory holds, the one the mount covers, so an entry whose status
// has another inode is taken for a mount root:
//   posix_check_listed_inode  a listed entry of status `st`, whose inode
//                             readdir gave as `listed`
//   posix_check_named_inode   a name the user typed, of status `st` below
//                             `dirfd`: the directory is read for its entry
//                             (one it cannot read is not looked at); asked
//                             for a typed directory as it is looked up, for
//                             a typed file before its mode changes
#if POSIX_KERNEL_LINUX
inline void posix_check_listed_inode(ino_t, posix_status *)
{
}
inline void posix_check_named_inode(int, const char *, posix_status *)
{
}
#else
void posix_check_named_inode(int dirfd, const char *name, posix_status *st);
inline void posix_check_listed_inode(ino_t listed, posix_status *st)
{
    if (!S_ISLNK(st->mode) && listed != st->ino)
        st->mount_known = st->mount_root = true;
}
#endif

// ---- An entry held without following a link ----------------------------------------

// A descriptor that holds the entry `name` below `dirfd`, following no link,
// or -1 with errno set; `seen` is the status its lookup read. On Linux the
// entry is held without being opened (O_PATH), whatever it is, a link as
// itself. The portable way must open it: a directory or a regular file is
// opened for reading without blocking, and anything else is refused
// (ENOTSUP) rather than opened, as is a file it may not read; a link that
// the name has become meanwhile is refused (ELOOP).
int posix_hold_entry(int dirfd, const char *name, const posix_status &seen);
// The look-ahead's hold of a listed regular file: a descriptor through
// which the file is freed off the walk's thread once its name is gone.
// Only Linux holds a file without opening it; elsewhere -1 (ENOTSUP), and
// the look-ahead never starts (posix_fs_type).
int posix_hold_listed_file(int dirfd, const char *name);
// The status of the file posix_hold_listed_file holds as `fd`.
int posix_status_of_held_file(int fd, posix_status *st);
// Changes the mode of what `fd` holds (one of posix_hold_entry) to `mode`, the same file as `held` says. Returns 0 or an errno;
// ENOTSUP where the change cannot be made without reaching through a name.
int posix_change_held_mode(int fd, const posix_status &held, mode_t mode);

// ---- The file system --------------------------------------------------------------

// The kind of file system `fd` lies on (0: unknown, as the portable way
// always says), and whether it is mounted read-only. False when it cannot
// be asked.
bool posix_fs_of(int fd, unsigned long *type, bool *read_only);
// Whether a deleted file held open on a file system of `type` changes
// nothing that others see but when its space comes back (tmpfs, ext2/3/4,
// xfs, btrfs; not NFS, which renames it, nor FUSE).
bool posix_fs_frees_held_files_privately(unsigned long type);

// ---- The process --------------------------------------------------------------------

// How many processors the process may run on: 0 with errno set when that
// cannot be asked. The portable way counts those online.
int posix_processors_usable(void);
// How many descriptors the process has open, read from the kernel's own
// list of them (a real procfs alone), or -1 where it cannot be read: the
// caller counts them another way. The portable way has no such list.
int posix_descriptors_listed(void);
// Each listing's directory stream takes a buffer and gives it back at its
// end: the C library is asked to keep it for the next (where it can be). And
// the threads of a walk share one pool of memory: a pool for each thread
// would cost more memory than the walk's threads need.
void posix_set_memory_use(void);
// The highest signal number; every one from 1 up to it is a signal.
int posix_last_signal(void);
// No core file from here on (a signal handler calls it: async-signal-safe).
void posix_no_core_file(void);
// The link that leads to the process's own executable, or null where the
// system has none: the path the process was started by is taken then.
const char *posix_own_executable_link(void);
// The file name the process was started from, as the kernel got it, or null
// where the system does not keep it.
const char *posix_exec_file_name(void);

// Whether `st`, the status of an open descriptor, is the null device's:
// Linux gives it a fixed number. The portable way cannot tell it from
// another character device, and says no: a closed standard descriptor is
// then filled with a dead pipe end instead (handles.cpp).
bool posix_is_null_device(const struct stat &st);

// ---- Bytes ------------------------------------------------------------------------

// The last `byte` among `size` bytes, or null.
#if POSIX_KERNEL_LINUX
#include <string.h>
inline const char *posix_last_byte(const char *bytes, size_t size, char byte)
{
    return static_cast<const char *>(memrchr(bytes, byte, size));
}
#else
inline const char *posix_last_byte(const char *bytes, size_t size, char byte)
{
    while (size > 0)
        if (bytes[--size] == byte)
            return bytes + size;
    return nullptr;
}
#endif

// ---- The call table's own rows ------------------------------------------------------

// The rows of the call table (core.h) that only one way has. Linux:
//   openat_held   openat of a listed name with O_PATH, not following a link,
//                 for a descriptor the look-ahead holds
//   statx         the status of a name
//   statx_held    statx through such a descriptor
//   fchmodat2     Linux 6.6's call, which takes AT_SYMLINK_NOFOLLOW and,
//                 with AT_EMPTY_PATH and "", changes the file that dirfd
//                 holds (an O_PATH descriptor included); ENOSYS on an
//                 older kernel
//   fchmodat      the older call, which always follows a link: made only on
//                 the entry of a checked procfs that leads to a
//                 descriptor's own file
//   fstatfs       the file system's kind and flags
//   sched_getaffinity  the processors the process may run on
// The portable way: fstatat, fchmod (through a held descriptor), fstatvfs
// and sysconf.
#if POSIX_KERNEL_LINUX
int posix_real_openat_held(int dirfd, const char *name);
int posix_real_statx_held(int fd, struct statx *st);
int posix_real_fchmodat2(int dirfd, const char *path, mode_t mode, int flags);
int posix_real_fchmodat(int dirfd, const char *path, mode_t mode);
#define POSIX_KERNEL_CALLS(CALL) \
    CALL(openat_held,       posix_real_openat_held, int,           (int dirfd, const char *name)) \
    CALL(statx,             ::statx,              int,             (int dirfd, const char *path, int flags, unsigned int mask, struct statx *st)) \
    CALL(statx_held,        posix_real_statx_held, int,            (int fd, struct statx *st)) \
    CALL(fchmodat2,         posix_real_fchmodat2, int,             (int dirfd, const char *path, mode_t mode, int flags)) \
    CALL(fchmodat,          posix_real_fchmodat,  int,             (int dirfd, const char *path, mode_t mode)) \
    CALL(fstatfs,           ::fstatfs,            int,             (int fd, struct statfs *fs)) \
    CALL(sched_getaffinity, ::sched_getaffinity,  int,             (pid_t pid, size_t size, cpu_set_t *set))
// The mask of what the stand-in asks statx for (statx_held asks for it too).
#define POSIX_STATX_MASK (STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME)
#else
struct statvfs;
int posix_real_fstatat(int dirfd, const char *path, struct stat *st, int flags);
int posix_real_fstatvfs(int fd, struct statvfs *fs);
#define POSIX_KERNEL_CALLS(CALL) \
    CALL(fstatat,           posix_real_fstatat,   int,             (int dirfd, const char *path, struct stat *st, int flags)) \
    CALL(fchmod,            ::fchmod,             int,             (int fd, mode_t mode)) \
    CALL(fstatvfs,          posix_real_fstatvfs,  int,             (int fd, struct statvfs *fs)) \
    CALL(sysconf,           ::sysconf,            long,            (int name))
#endif
