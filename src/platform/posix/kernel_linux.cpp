// Linux's own calls, behind the stand-in's interface to the system beyond
// POSIX (kernel.h): statx, O_PATH descriptors, fchmodat2 and the checked
// /proc way before it, statfs's kinds of file system, the affinity mask.
#include "posix/files/files.h"

#include <cerrno>
#include <cstdio>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

int posix_real_openat_held(int dirfd, const char *name)
{
    return ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

int posix_real_statx_held(int fd, struct statx *st)
{
    return ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, POSIX_STATX_MASK, st);
}

// Linux 6.6 and later change a mode without following a link, and through a
// descriptor opened with O_PATH, in one call. The C library would emulate it
// through /proc where it is missing; the stand-in takes that path itself,
// with its own checks (change_mode_through_proc), so this is the kernel's
// call alone.
int posix_real_fchmodat2(int dirfd, const char *path, mode_t mode, int flags)
{
    const long fchmodat2_call = 452;  // the same number on every Linux architecture
    return static_cast<int>(syscall(fchmodat2_call, dirfd, path, mode, flags));
}

int posix_real_fchmodat(int dirfd, const char *path, mode_t mode)
{
    return ::fchmodat(dirfd, path, mode, 0);
}

// ---- The status of an entry ------------------------------------------------------

static void status_from_statx(const struct statx &sx, posix_status *st)
{
    st->mode = sx.stx_mode;
    st->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->ino = sx.stx_ino;
    st->size = sx.stx_size;
    st->nlink = sx.stx_nlink;
    st->atime = {static_cast<time_t>(sx.stx_atime.tv_sec), static_cast<long>(sx.stx_atime.tv_nsec)};
    st->mtime = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
    st->ctime = {static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)};
    st->mount_known = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
    st->mount_root = st->mount_known && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    st->unchangeable = (sx.stx_attributes & sx.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
}

int posix_status_at(int dirfd, const char *name, int flags, posix_status *st)
{
    struct statx sx;
    if (posix_calls.statx(dirfd, name, flags | AT_NO_AUTOMOUNT, POSIX_STATX_MASK, &sx) != 0)
        return errno;
    status_from_statx(sx, st);
    return 0;
}

int posix_status_of(int fd, posix_status *st)
{
    return posix_status_at(fd, "", AT_EMPTY_PATH, st);
}

int posix_status_of_held_file(int fd, posix_status *st)
{
    struct statx sx;
    if (posix_calls.statx_held(fd, &sx) != 0)
        return errno;
    status_from_statx(sx, st);
    return 0;
}

// ---- An entry held without following a link ----------------------------------------

int posix_hold_entry(int dirfd, const char *name, const posix_status &)
{
    return posix_open_at(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

int posix_hold_listed_file(int dirfd, const char *name)
{
    return posix_calls.openat_held(dirfd, name);
}

// The process's list of its descriptors, /proc/self/fd, opened with
// `flags`, or -1: only on a real procfs, since a /proc that a container or
// an attacker mounted could lead anywhere.
static int open_descriptor_list(int flags)
{
    const long proc_magic = 0x9fa0;  // PROC_SUPER_MAGIC
    int fds = posix_open_at(AT_FDCWD, "/proc/self/fd", flags | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0)
        return -1;
    struct statfs fs;
    if (posix_calls.fstatfs(fds, &fs) == 0 && static_cast<long>(fs.f_type) == proc_magic)
        return fds;
    posix_calls.close(fds);
    return -1;
}

// Before Linux 6.6 a file held by an O_PATH descriptor has its mode changed
// only through /proc, where the descriptor's entry leads to the file it
// holds. It is taken only on a real procfs, and only when that entry leads
// to the very file the descriptor holds. Otherwise the change is refused.
static int change_mode_through_proc(int fd, const posix_status &held, mode_t mode)
{
    int fds = open_descriptor_list(O_PATH);
    if (fds < 0)
        return ENOTSUP;
    char entry[16];
    snprintf(entry, sizeof entry, "%d", fd);
    posix_status target;
    int err = ENOTSUP;
    if (posix_status_at(fds, entry, 0, &target) == 0 && target.dev == held.dev && target.ino == held.ino)
        err = posix_calls.fchmodat(fds, entry, mode) == 0 ? 0 : errno;
    posix_calls.close(fds);
    return err;
}

int posix_change_held_mode(int fd, const posix_status &held, mode_t mode)
{
    if (posix_calls.fchmodat2(fd, "", mode, AT_EMPTY_PATH) == 0)
        return 0;
    // An older kernel, or a filter that forbids the call.
    if (errno != ENOSYS && errno != EPERM)
        return errno;
    return change_mode_through_proc(fd, held, mode);
}

// ---- The file system --------------------------------------------------------------

bool posix_fs_of(int fd, unsigned long *type, bool *read_only)
{
    struct statfs fs;
    bool known = posix_calls.fstatfs(fd, &fs) == 0;
    *type = known ? static_cast<unsigned long>(fs.f_type) : 0;
    *read_only = known && (fs.f_flags & ST_RDONLY) != 0;
    return known;
}

bool posix_fs_frees_held_files_privately(unsigned long type)
{
    switch (type) {
    case 0x01021994: return true;   // tmpfs
    case 0xEF53:     return true;   // ext2, ext3, ext4
    case 0x58465342: return true;   // xfs
    case 0x9123683E: return true;   // btrfs
    default:         return false;
    }
}

// ---- The process --------------------------------------------------------------------

int posix_processors_usable(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return posix_calls.sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

int posix_descriptors_listed(void)
{
    int fd = open_descriptor_list(O_RDONLY);
    if (fd < 0)
        return -1;
    DIR *dir = posix_calls.fdopendir(fd);
    if (!dir) {
        posix_calls.close(fd);
        return -1;
    }
    int count = 0;
    errno = 0;
    while (struct dirent *entry = posix_calls.readdir(dir))
        count += entry->d_name[0] != '.';
    bool failed = errno != 0;
    posix_calls.closedir(dir);
    // Less the one that read the list.
    return failed || count < 1 ? -1 : count - 1;
}

// A directory stream's buffer is 32 KiB: kept, rather than handed back to
// the system and asked for again at the next directory, so that a tree of
// small directories costs no system call for its memory. One arena for
// every thread: an arena a thread kept about 100 KiB more resident for each
// thread of a walk of 15.
void posix_set_memory_use(void)
{
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    mallopt(M_ARENA_MAX, 1);
}

int posix_last_signal(void)
{
    return SIGRTMAX;
}

// Runs in a signal handler: the real calls, never a stub.
void posix_no_core_file(void)
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // a core_pattern pipe ignores the limit
}

const char *posix_own_executable_link(void)
{
    return "/proc/self/exe";
}

const char *posix_exec_file_name(void)
{
    return reinterpret_cast<const char *>(getauxval(AT_EXECFN));
}

bool posix_is_null_device(const struct stat &st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}
