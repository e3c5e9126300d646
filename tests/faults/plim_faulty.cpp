// The program with one or more of the stand-in's POSIX calls made to fail,
// for the failures a test cannot bring about for real (codes only Windows
// gives, a last error of 0, codes above 298 and 65535).
//
//   plim_faulty FAULTS [ARG...]   runs the program with ARG... as its arguments
//   plim_faulty --line TEXT       runs it with TEXT as the whole command line
//
// FAULTS is "-" for none, or faults joined by commas, each CALL[@NAME]:N[+]:CODE:
//   CALL  the name of any entry of the stand-in's call table (posix/core.h):
//         openat, statx, unlinkat, fchmodat2 (ENOSYS makes the stand-in
//         take its way for older kernels, through /proc), readdir, getcwd,
//         ..., and the look-ahead's own openat_held (a listed file held by
//         an O_PATH descriptor) and statx_held (its status through the
//         descriptor); a close, or a closedir, made to fail still closes,
//         as Linux does
//   NAME  only calls on this name count (the path given, or its last part;
//         for a call on a descriptor, the name it was opened by)
//   N     the Nth counted call fails; with "+", that one and every later one
//   CODE  a Win32 code in decimal, which the stand-in then reports exactly,
//         or an errno name (EROFS, EACCES, ...), which it translates;
//         or SWAP: the call does not fail, but first NAME is renamed to
//         NAME.REAL in the call's directory and SWAP.LNK, from the current
//         directory, to NAME, as another process swapping a directory for
//         a link would; or HANG: the call does not fail, but first waits a
//         minute, as one on a hung network file system does; or PASS: the
//         call does not fail (it only counts as struck); or WAITk: the call
//         does not fail, but first waits until fault k (its index in FAULTS,
//         from 0) has struck, so that a test puts two threads' calls in an
//         order of its choosing
//
// With PLIM_FAULTY_LOG set, each fault that strikes is written to that file
// as its index in FAULTS, one line each, so that a test can tell a fault
// that never struck (it tested nothing).
//
// It starts as the program does (platform_start), and after the faults it
// runs the program's own start-up, plim_main.

#include "platform.h"
#include "posix/test_seams.h"
#include "startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <type_traits>
#include <unistd.h>

// One identifier per entry of the call table, in table order.
#define CALL_ID(name, real, result, params) ID_##name,
enum call_id { POSIX_CALLS(CALL_ID) };
#undef CALL_ID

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

// The err of a fault that swaps, hangs, passes or waits instead of failing;
// WAIT_ACTION - k waits for fault k.
enum { SWAP_ACTION = -1, HANG_ACTION = -2, PASS_ACTION = -3, WAIT_ACTION = -100 };

struct fault {
    call_id call;
    char name[256];  // empty: every call counts
    long nth;
    bool onward;
    int err;
    long seen;
    bool struck;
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

// The names are shared by the threads of a walk: each reads a copy of its own.
static pthread_mutex_t names_lock = PTHREAD_MUTEX_INITIALIZER;
static thread_local char name_read[256];

static const char *name_of_fd(int fd)
{
    if (fd < 0 || fd >= MAX_FDS)
        return "";
    pthread_mutex_lock(&names_lock);
    memcpy(name_read, opened_as[fd], sizeof name_read);
    pthread_mutex_unlock(&names_lock);
    return name_read;
}

// The directory a descriptor's name was opened in (still open while the
// stand-in works through the descriptor).
static int dir_of_fd(int fd)
{
    if (fd < 0 || fd >= MAX_FDS)
        return AT_FDCWD;
    pthread_mutex_lock(&names_lock);
    int dir = opened_in[fd];
    pthread_mutex_unlock(&names_lock);
    return dir;
}

static void note_fd(int fd, int dirfd, const char *path)
{
    if (fd < 0 || fd >= MAX_FDS)
        return;
    pthread_mutex_lock(&names_lock);
    snprintf(opened_as[fd], sizeof opened_as[fd], "%s", path);
    opened_in[fd] = dirfd;
    pthread_mutex_unlock(&names_lock);
}

// The streams table is shared by the threads of a walk.
static pthread_mutex_t streams_lock = PTHREAD_MUTEX_INITIALIZER;

static const char *name_of_stream(DIR *dir)
{
    int fd = -1;
    pthread_mutex_lock(&streams_lock);
    for (const auto &s : streams)
        if (s.dir == dir)
            fd = s.fd;
    pthread_mutex_unlock(&streams_lock);
    return fd >= 0 ? name_of_fd(fd) : "";
}

static void note_stream(DIR *dir, int fd)
{
    pthread_mutex_lock(&streams_lock);
    for (auto &s : streams)
        if (!s.dir || s.dir == dir) {
            s.dir = dir;
            s.fd = fd;
            break;
        }
    pthread_mutex_unlock(&streams_lock);
}

static void forget_stream(DIR *dir)
{
    pthread_mutex_lock(&streams_lock);
    for (auto &s : streams)
        if (s.dir == dir)
            s.dir = nullptr;
    pthread_mutex_unlock(&streams_lock);
}

// The errno the call is to fail with, or 0 to let it through.
// Faults are counted from the walk's thread and the look-ahead's at once.
static pthread_mutex_t faults_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t fault_struck = PTHREAD_COND_INITIALIZER;  // with faults_lock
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

static int injected(call_id call, const char *path)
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
            f->struck = true;
            pthread_cond_broadcast(&fault_struck);
            note_strike(i);
        }
    }
    pthread_mutex_unlock(&faults_lock);
    return err;
}

// What a call acts on, as a fault names it: the path given; for a call on a
// descriptor or a stream (or on "", the descriptor itself), the name it was
// opened by; none for the others. `dir` is where that name is.
struct subject {
    const char *name;
    int dir;
};

template <typename... Rest> static subject subject_of(int dirfd, const char *path, Rest...)
{
    if (*path)
        return {path, dirfd};
    return {name_of_fd(dirfd), dir_of_fd(dirfd)};
}

template <typename... Rest> static subject subject_of(const char *path, Rest...)
{
    return {path, AT_FDCWD};
}

template <typename... Rest> static subject subject_of(int fd, Rest...)
{
    return {name_of_fd(fd), dir_of_fd(fd)};
}

template <typename... Rest> static subject subject_of(DIR *dir, Rest...)
{
    return {name_of_stream(dir), AT_FDCWD};
}

template <typename... Rest> static subject subject_of(Rest...)
{
    return {nullptr, AT_FDCWD};
}

// A fault's effect before a call on `on`: true when it is to fail.
static bool strikes(int err, subject on)
{
    if (err == HANG_ACTION) {
        // As a call in an uninterruptible wait, a signal does not cut it short.
        struct timespec left = {60, 0};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        return false;
    }
    if (err == PASS_ACTION)
        return false;
    if (err <= WAIT_ACTION) {
        pthread_mutex_lock(&faults_lock);
        while (!faults[WAIT_ACTION - err].struck)
            pthread_cond_wait(&fault_struck, &faults_lock);
        pthread_mutex_unlock(&faults_lock);
        return false;
    }
    if (err != SWAP_ACTION)
        return err != 0;
    if (on.name && *on.name) {
        std::string real = std::string(on.name) + ".REAL";
        renameat(on.dir, on.name, on.dir, real.c_str());
        renameat(AT_FDCWD, "SWAP.LNK", on.dir, on.name);
    }
    return false;
}

template <typename... Rest> static void note_opened(int fd, int dirfd, const char *path, Rest...)
{
    note_fd(fd, dirfd, path);
}

// The calls whose first int is no descriptor: a signal, a process, a resource.
static constexpr bool names_nothing(call_id id)
{
#if POSIX_KERNEL_LINUX
    return id == ID_sigaction || id == ID_sched_getaffinity || id == ID_getrlimit || id == ID_clock_gettime;
#else
    return id == ID_sigaction || id == ID_sysconf || id == ID_getrlimit || id == ID_clock_gettime;
#endif
}

template <typename R> static R failure(int err)
{
    errno = err;
    if constexpr (std::is_pointer<R>::value)
        return nullptr;
    else
        return static_cast<R>(-1);
}

// Any entry of the table, made to fail as the faults say, or the real call.
// The names of descriptors and streams are noted as they are opened.
template <call_id id, auto entry, typename R, typename... A> static R faulty_call(A... args)
{
    subject on = names_nothing(id) ? subject{nullptr, AT_FDCWD} : subject_of(args...);
    int err = injected(id, on.name);
    if constexpr (id == ID_close || id == ID_closedir) {
        if constexpr (id == ID_closedir)
            forget_stream(args...);
        R done = (posix_real_calls.*entry)(args...);
        return err > 0 ? failure<R>(err) : done;
    } else {
        if (strikes(err, on)) {
            if constexpr (id == ID_pthread_create)
                return err;  // the error number is the result; errno is left alone
            else
                return failure<R>(err);
        }
        R result = (posix_real_calls.*entry)(args...);
#if POSIX_KERNEL_LINUX
        if constexpr (id == ID_openat || id == ID_openat_held)
#else
        if constexpr (id == ID_openat)
#endif
            note_opened(result, args...);
        if constexpr (id == ID_fdopendir) {
            if (result)
                note_stream(result, args...);
        }
        return result;
    }
}

// Every entry by name, with the way to put the faulty call in its place.
#define FAULTY_ENTRY(name, real, result, params) \
    {#name, ID_##name, [] { posix_calls.name = faulty_call<ID_##name, &posix_call_table::name>; }},
static const struct {
    const char *name;
    call_id call;
    void (*install)(void);
} entries[] = {POSIX_CALLS(FAULTY_ENTRY)};
#undef FAULTY_ENTRY

// Where names of descriptors and streams come from: always watched.
#if POSIX_KERNEL_LINUX
static const call_id naming_calls[] = {ID_openat, ID_openat_held, ID_fdopendir, ID_closedir};
#else
static const call_id naming_calls[] = {ID_openat, ID_fdopendir, ID_closedir};
#endif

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
    if (strcmp(text, "PASS") == 0)
        return PASS_ACTION;
    if (strncmp(text, "WAIT", 4) == 0) {
        char *end;
        long index = strtol(text + 4, &end, 10);
        if (text[4] == '\0' || *end != '\0' || index < 0 || index >= MAX_FAULTS)
            usage_error("bad WAIT index");
        return WAIT_ACTION - static_cast<int>(index);
    }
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
    for (const auto &row : entries)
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
    for (int i = 0; i < fault_count; i++)
        if (faults[i].err <= WAIT_ACTION && WAIT_ACTION - faults[i].err >= fault_count)
            usage_error("WAIT names no fault");
    for (const auto &row : entries) {
        bool faulted = false;
        for (int i = 0; i < fault_count; i++)
            faulted = faulted || faults[i].call == row.call;
        for (call_id naming : naming_calls)
            faulted = faulted || naming == row.call;
        if (faulted)
            row.install();
    }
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
