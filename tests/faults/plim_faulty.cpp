// The program with one or more of the stand-in's POSIX calls made to fail,
// for the failures a test cannot bring about for real (codes only Windows
// gives, a last error of 0, codes above 298 and 65535).
//
//   plim_faulty FAULTS [ARG...]   runs the program with ARG... as its arguments
//   plim_faulty --line TEXT       runs it with TEXT as the whole command line
//
// FAULTS is "-" for none, or faults joined by commas, each CALL[@NAME]:N[+]:CODE:
//   CALL  openat statx unlink rmdir fchmodat fdopendir readdir getcwd
//         (fchmodat is the kernel's fchmodat2: ENOSYS makes the stand-in
//         take its way for older kernels, through /proc), and
//         the look-ahead's own: hold (a listed file held by an O_PATH
//         descriptor), heldstat (its status through the descriptor),
//         release (the descriptor let go), thread (a helper thread started),
//         fstatfs (the file system a listing is on)
//         (unlink and rmdir are unlinkat without and with AT_REMOVEDIR)
//   NAME  only calls on this name count (the path given, or its last part;
//         for a call on a descriptor, the name it was opened by)
//   N     the Nth counted call fails; with "+", that one and every later one
//   CODE  a Win32 code in decimal, which the stand-in then reports exactly,
//         or an errno name (EROFS, EACCES, ...), which it translates;
//         or SWAP: the call does not fail, but first NAME is renamed to
//         NAME.REAL in the call's directory and SWAP.LNK, from the current
//         directory, to NAME, as another process swapping a directory for
//         a link would; or HANG: the call does not fail, but first waits a
//         minute, as one on a hung network file system does
//
// With PLIM_FAULTY_LOG set, each fault that strikes is written to that file
// as its index in FAULTS, one line each, so that a test can tell a fault
// that never struck (it tested nothing).
//
// It starts as the program does (platform_start), and after the faults it
// runs the program's own start-up, plim_main.

#include "platform.h"
#include "posix/stand_in.h"
#include "startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

enum fault_call {
    CALL_OPENAT,
    CALL_STATX,
    CALL_UNLINK,
    CALL_RMDIR,
    CALL_FCHMODAT,
    CALL_FDOPENDIR,
    CALL_READDIR,
    CALL_GETCWD,
    CALL_HOLD,
    CALL_HELDSTAT,
    CALL_RELEASE,
    CALL_THREAD,
    CALL_FSTATFS,
};

static const struct {
    const char *name;
    fault_call call;
} call_names[] = {
    {"openat",    CALL_OPENAT},
    {"statx",     CALL_STATX},
    {"unlink",    CALL_UNLINK},
    {"rmdir",     CALL_RMDIR},
    {"fchmodat",  CALL_FCHMODAT},
    {"fdopendir", CALL_FDOPENDIR},
    {"readdir",   CALL_READDIR},
    {"getcwd",    CALL_GETCWD},
    {"hold",      CALL_HOLD},
    {"heldstat",  CALL_HELDSTAT},
    {"release",   CALL_RELEASE},
    {"thread",    CALL_THREAD},
    {"fstatfs",   CALL_FSTATFS},
};

static const struct {
    const char *name;
    int value;
} errno_names[] = {
    {"EACCES",    EACCES},
    {"EPERM",     EPERM},
    {"EROFS",     EROFS},
    {"EIO",       EIO},
    {"ENOENT",    ENOENT},
    {"ENOTDIR",   ENOTDIR},
    {"ENOTEMPTY", ENOTEMPTY},
    {"EBUSY",     EBUSY},
    {"ENOSPC",    ENOSPC},
    {"ELOOP",     ELOOP},
    {"EMFILE",    EMFILE},
    {"ENFILE",    ENFILE},
    {"EAGAIN",    EAGAIN},
    {"EBADF",     EBADF},
    {"ENOMEM",    ENOMEM},
    {"ENOSYS",    ENOSYS},
};

// The err of a fault that swaps, or hangs, instead of failing.
enum { SWAP_ACTION = -1, HANG_ACTION = -2 };

struct fault {
    fault_call call;
    char name[256];  // empty: every call counts
    long nth;
    bool onward;
    int err;
    long seen;
};

enum { MAX_FAULTS = 8 };
static fault faults[MAX_FAULTS];
static int fault_count;

static const char *last_part(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The name each open descriptor and directory stream was opened by, so that
// a fault on a call made through one can name it.
enum { MAX_FDS = 4096 };
static char opened_as[MAX_FDS][256];
static int opened_in[MAX_FDS];
static struct {
    DIR *dir;
    int fd;
} streams[256];

static const char *name_of_fd(int fd)
{
    return fd >= 0 && fd < MAX_FDS ? opened_as[fd] : "";
}

// The directory a descriptor's name was opened in (still open while the
// stand-in works through the descriptor).
static int dir_of_fd(int fd)
{
    return fd >= 0 && fd < MAX_FDS ? opened_in[fd] : AT_FDCWD;
}

static void note_fd(int fd, int dirfd, const char *path)
{
    if (fd < 0 || fd >= MAX_FDS)
        return;
    snprintf(opened_as[fd], sizeof opened_as[fd], "%s", path);
    opened_in[fd] = dirfd;
}

static const char *name_of_stream(DIR *dir)
{
    for (const auto &s : streams)
        if (s.dir == dir)
            return name_of_fd(s.fd);
    return "";
}

static void note_stream(DIR *dir, int fd)
{
    for (auto &s : streams)
        if (!s.dir || s.dir == dir) {
            s.dir = dir;
            s.fd = fd;
            return;
        }
}

static void forget_stream(DIR *dir)
{
    for (auto &s : streams)
        if (s.dir == dir)
            s.dir = nullptr;
}

// The errno the call is to fail with, or 0 to let it through.
// Faults are counted from the walk's thread and the look-ahead's at once.
static pthread_mutex_t faults_lock = PTHREAD_MUTEX_INITIALIZER;
static int strike_log = -1;

static void note_strike(int index)
{
    if (strike_log < 0)
        return;
    char line[16];
    int length = snprintf(line, sizeof line, "%d\n", index);
    if (write(strike_log, line, (size_t)length) != length)
        perror("plim_faulty: log");
}

static int injected(fault_call call, const char *path)
{
    pthread_mutex_lock(&faults_lock);
    int err = 0;
    for (int i = 0; i < fault_count && !err; i++) {
        fault *f = &faults[i];
        if (f->call != call)
            continue;
        if (f->name[0] && (!path || (strcmp(path, f->name) != 0 && strcmp(last_part(path), f->name) != 0)))
            continue;
        f->seen++;
        if (f->seen == f->nth || (f->onward && f->seen > f->nth)) {
            err = f->err;
            note_strike(i);
        }
    }
    pthread_mutex_unlock(&faults_lock);
    return err;
}

// A fault's effect before a call on (dirfd, path): true when it is to fail.
static bool strikes(int err, int dirfd, const char *path)
{
    if (err == HANG_ACTION) {
        // As a call in an uninterruptible wait, a signal does not cut it short.
        struct timespec left = {60, 0};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        return false;
    }
    if (err != SWAP_ACTION)
        return err != 0;
    std::string real = std::string(path) + ".REAL";
    renameat(dirfd, path, dirfd, real.c_str());
    renameat(AT_FDCWD, "SWAP.LNK", dirfd, path);
    return false;
}

static int faulty_openat(int dirfd, const char *path, int flags, mode_t mode)
{
    int err = injected(CALL_OPENAT, path);
    if (strikes(err, dirfd, path)) {
        errno = err;
        return -1;
    }
    int fd = posix_real_calls.openat(dirfd, path, flags, mode);
    note_fd(fd, dirfd, path);
    return fd;
}

// A call on "" acts on the descriptor itself: it counts under the name the
// descriptor was opened by, and a swap renames that name where it was opened.
static const char *subject(int dirfd, const char *path)
{
    return *path ? path : name_of_fd(dirfd);
}

static int subject_dir(int dirfd, const char *path)
{
    return *path ? dirfd : dir_of_fd(dirfd);
}

static int faulty_statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *st)
{
    int err = injected(CALL_STATX, subject(dirfd, path));
    if (strikes(err, subject_dir(dirfd, path), subject(dirfd, path))) {
        errno = err;
        return -1;
    }
    return posix_real_calls.statx(dirfd, path, flags, mask, st);
}

static int faulty_unlinkat(int dirfd, const char *path, int flags)
{
    int err = injected(flags & AT_REMOVEDIR ? CALL_RMDIR : CALL_UNLINK, path);
    if (strikes(err, dirfd, path)) {
        errno = err;
        return -1;
    }
    return posix_real_calls.unlinkat(dirfd, path, flags);
}

static int faulty_fchmodat(int dirfd, const char *path, mode_t mode, int flags)
{
    int err = injected(CALL_FCHMODAT, subject(dirfd, path));
    if (strikes(err, subject_dir(dirfd, path), subject(dirfd, path))) {
        errno = err;
        return -1;
    }
    return posix_real_calls.fchmodat(dirfd, path, mode, flags);
}

static DIR *faulty_fdopendir(int fd)
{
    int err = injected(CALL_FDOPENDIR, name_of_fd(fd));
    if (err > 0) {
        errno = err;
        return nullptr;
    }
    DIR *dir = posix_real_calls.fdopendir(fd);
    if (dir)
        note_stream(dir, fd);
    return dir;
}

static struct dirent *faulty_readdir(DIR *dir)
{
    int err = injected(CALL_READDIR, name_of_stream(dir));
    if (err > 0) {
        errno = err;
        return nullptr;
    }
    return posix_real_calls.readdir(dir);
}

static int faulty_closedir(DIR *dir)
{
    forget_stream(dir);
    return posix_real_calls.closedir(dir);
}

static char *faulty_getcwd(char *buf, size_t size)
{
    int err = injected(CALL_GETCWD, nullptr);
    if (err > 0) {
        errno = err;
        return nullptr;
    }
    return posix_real_calls.getcwd(buf, size);
}

static int faulty_hold(int dirfd, const char *name)
{
    int err = injected(CALL_HOLD, name);
    if (strikes(err, dirfd, name)) {
        errno = err;
        return -1;
    }
    int fd = posix_real_calls.hold(dirfd, name);
    note_fd(fd, dirfd, name);
    return fd;
}

static int faulty_held_status(int fd, struct statx *st)
{
    int err = injected(CALL_HELDSTAT, name_of_fd(fd));
    if (strikes(err, dir_of_fd(fd), name_of_fd(fd))) {
        errno = err;
        return -1;
    }
    return posix_real_calls.held_status(fd, st);
}

// A failing close still closes, as Linux does: the descriptor is gone
// whatever close reports.
static int faulty_release(int fd)
{
    int err = injected(CALL_RELEASE, name_of_fd(fd));
    int done = posix_real_calls.release(fd);
    if (err > 0) {
        errno = err;
        return -1;
    }
    return done;
}

static int faulty_start_thread(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg)
{
    int err = injected(CALL_THREAD, nullptr);
    if (err > 0)
        return err;
    return posix_real_calls.start_thread(thread, attr, body, arg);
}

static int faulty_fstatfs(int fd, struct statfs *fs)
{
    int err = injected(CALL_FSTATFS, name_of_fd(fd));
    if (err > 0) {
        errno = err;
        return -1;
    }
    return posix_real_calls.fstatfs(fd, fs);
}

[[noreturn]] static void usage_error(const char *what)
{
    fprintf(stderr, "plim_faulty: %s\n", what);
    exit(125);
}

static int parse_code(const char *text)
{
    if (strcmp(text, "SWAP") == 0)
        return SWAP_ACTION;
    if (strcmp(text, "HANG") == 0)
        return HANG_ACTION;
    for (const auto &row : errno_names)
        if (strcmp(text, row.name) == 0)
            return row.value;
    char *end;
    long code = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || code < 0)
        usage_error("bad CODE");
    return POSIX_WIN32_ERRNO_BASE + static_cast<int>(code);
}

// One CALL[@NAME]:N[+]:CODE.
static void parse_fault(char *text)
{
    if (fault_count == MAX_FAULTS)
        usage_error("too many faults");
    fault *f = &faults[fault_count++];
    char *nth = strchr(text, ':');
    char *code = nth ? strchr(nth + 1, ':') : nullptr;
    if (!code)
        usage_error("a fault is CALL[@NAME]:N[+]:CODE");
    *nth++ = '\0';
    *code++ = '\0';
    char *at = strchr(text, '@');
    if (at) {
        *at++ = '\0';
        snprintf(f->name, sizeof f->name, "%s", at);
    }
    bool known = false;
    for (const auto &row : call_names)
        if (strcmp(text, row.name) == 0) {
            f->call = row.call;
            known = true;
        }
    if (!known)
        usage_error("unknown CALL");
    char *end;
    f->nth = strtol(nth, &end, 10);
    f->onward = *end == '+';
    if (f->nth < 1 || (*end != '\0' && strcmp(end, "+") != 0))
        usage_error("bad N");
    f->err = parse_code(code);
}

static void install_faults(char *list)
{
    if (strcmp(list, "-") == 0)
        return;
    for (char *next = strtok(list, ","); next; next = strtok(nullptr, ","))
        parse_fault(next);
    posix_calls.openat = faulty_openat;
    posix_calls.statx = faulty_statx;
    posix_calls.unlinkat = faulty_unlinkat;
    posix_calls.fchmodat = faulty_fchmodat;
    posix_calls.fdopendir = faulty_fdopendir;
    posix_calls.readdir = faulty_readdir;
    posix_calls.closedir = faulty_closedir;
    posix_calls.getcwd = faulty_getcwd;
    posix_calls.hold = faulty_hold;
    posix_calls.held_status = faulty_held_status;
    posix_calls.release = faulty_release;
    posix_calls.start_thread = faulty_start_thread;
    posix_calls.fstatfs = faulty_fstatfs;
    const char *log = getenv("PLIM_FAULTY_LOG");
    if (log && *log)
        strike_log = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

int main(int argc, char **argv)
{
    platform_start(argc, argv);
    if (argc < 2)
        usage_error("usage: plim_faulty FAULTS [ARG...] | --line TEXT");
    if (strcmp(argv[1], "--line") == 0) {
        if (argc != 3)
            usage_error("--line takes one TEXT");
        posix_set_command_line(argv[2]);
    } else {
        install_faults(argv[1]);
        // The program sees only the arguments after the faults.
        argv[1] = argv[0];
        posix_set_command_line(posix_build_command_line(argc - 1, argv + 1));
    }
    plim_main();
}
