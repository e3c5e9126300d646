// Console, standard handles and the process calls of the stand-in.
//
// The console is the terminal behind fds 0 to 2: its modes map onto termios,
// its key records come from the terminal's bytes (key_decode.cpp), and its
// control events are the signals a terminal raises. As on Windows, a control
// routine runs on a thread of its own; a signal handler only passes the event
// on through a pipe. Whatever mode the key reader sets is put back before the
// process ends, on every path: ExitProcess, exit, and each ending signal; and
// a prompt that was waiting is shown again when the process goes on after a stop.
#include "stand_in.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

// ---- Handles ---------------------------------------------------------------

// The standard handles are 3, 7 and 11, as an old Windows console numbers
// them: never NULL nor INVALID_HANDLE_VALUE, and never a valid pointer.
HANDLE handle_of_fd(int fd)
{
    return (HANDLE)(intptr_t)(fd * 4 + 3);
}

int fd_of_handle(HANDLE handle)
{
    intptr_t value = (intptr_t)handle;
    if (value != 3 && value != 7 && value != 11)
        return -1;
    return (int)(value / 4);
}

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// Windows says "invalid handle" for a console call on a handle that is no console.
BOOL fail_console(int err)
{
    if (err == ENOTTY || err == EBADF || err == EINVAL)
        return fail(ERROR_INVALID_HANDLE);
    set_last_error_from_errno(err, false);
    return FALSE;
}

// ---- Standard handles ------------------------------------------------------

// A process started with fd 0, 1 or 2 closed would hand those numbers to the
// next descriptors it opens (the event pipe, a listed directory), and standard
// input or output would then mean that. As a Windows process sees no handle
// there, they are taken by /dev/null before anything else runs.
__attribute__((constructor)) void occupy_closed_standard_fds()
{
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

// On Windows a write to a pipe whose reader has gone fails with ERROR_NO_DATA
// and the process goes on; here SIGPIPE would end it first. Ignoring it makes
// the write fail with EPIPE instead. An ignored signal is inherited through
// exec, but the program starts no process of its own.
__attribute__((constructor)) void no_death_by_broken_pipe()
{
    signal(SIGPIPE, SIG_IGN);
}

// ---- Saved terminal modes --------------------------------------------------

// The mode each terminal had before the first SetConsoleMode on it. A signal
// handler reads these, so `saved` is set only once the rest is written.
struct saved_mode {
    volatile sig_atomic_t saved;
    dev_t device;
    struct termios mode;
};
saved_mode saved_modes[3];

// Returns the mode to go back to for the terminal on `fd`, saving `current`
// first if this terminal has not been changed yet.
const struct termios *original_mode(int fd, const struct termios *current)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return current;
    for (saved_mode &slot : saved_modes)
        if (slot.saved && slot.device == st.st_rdev)
            return &slot.mode;
    saved_mode &slot = saved_modes[fd];
    slot.saved = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.device = st.st_rdev;
    slot.mode = *current;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.saved = 1;
    return &slot.mode;
}

bool interrupt_on(const struct termios *mode)
{
    return (mode->c_lflag & ISIG) && mode->c_cc[VINTR] != _POSIX_VDISABLE;
}

DWORD console_mode_of(const struct termios *mode)
{
    DWORD flags = 0;
    if (interrupt_on(mode))
        flags |= ENABLE_PROCESSED_INPUT;
    if (mode->c_lflag & ICANON)
        flags |= ENABLE_LINE_INPUT;
    if (mode->c_lflag & ECHO)
        flags |= ENABLE_ECHO_INPUT;
    return flags;
}

// Processed input off takes only the interrupt character away: ISIG stays, so
// Ctrl-\ still raises SIGQUIT, this platform's Ctrl-Break.
void apply_console_mode(struct termios *mode, DWORD flags, const struct termios *original)
{
    if (flags & ENABLE_LINE_INPUT) {
        mode->c_lflag |= ICANON;
        mode->c_cc[VMIN] = original->c_cc[VMIN];
        mode->c_cc[VTIME] = original->c_cc[VTIME];
    } else {
        mode->c_lflag &= ~ICANON;
        mode->c_cc[VMIN] = 1;
        mode->c_cc[VTIME] = 0;
    }
    if (flags & ENABLE_ECHO_INPUT)
        mode->c_lflag |= ECHO;
    else
        mode->c_lflag &= ~ECHO;
    if (flags & ENABLE_PROCESSED_INPUT) {
        mode->c_lflag |= ISIG;
        mode->c_cc[VINTR] = original->c_cc[VINTR] != _POSIX_VDISABLE ? original->c_cc[VINTR] : 0x03;
    } else {
        mode->c_cc[VINTR] = _POSIX_VDISABLE;
    }
}

// ---- Control events --------------------------------------------------------

// The signals that are console events. Every other signal whose default
// action ends the process puts the terminal back and ends it the same way.
const struct {
    int number;
    int event;
} event_signals[] = {
    {SIGINT,  CTRL_C_EVENT    },
    {SIGQUIT, CTRL_BREAK_EVENT},  // Ctrl-\ is this platform's Ctrl-Break
    {SIGHUP,  CTRL_CLOSE_EVENT},
};

// The signals whose default action does not end the process: POSIX gives
// every other one terminate or core. SIGKILL cannot be caught.
const int lasting_signals[] = {
    SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGURG, SIGWINCH,
#ifdef SIGINFO
    SIGINFO,
#endif
};

bool ends_by_default(int number)
{
    for (int lasting : lasting_signals)
        if (lasting == number)
            return false;
    return true;
}

const int max_routines = 64;

pthread_mutex_t routines_lock = PTHREAD_MUTEX_INITIALIZER;
PHANDLER_ROUTINE routines[max_routines];
int routine_count;
bool ctrl_c_ignored;

// The pipe from the signal handler to the thread that runs the routines. It
// belongs to the process that made it: a forked child makes its own.
std::atomic<int> event_pipe_read{-1};
std::atomic<int> event_pipe_write{-1};
std::atomic<int> event_pipe_pid{0};

int event_of_signal(int number)
{
    for (const auto &row : event_signals)
        if (row.number == number)
            return row.event;
    return -1;
}

int signal_of_event(DWORD event)
{
    for (const auto &row : event_signals)
        if (row.event == (int)event)
            return row.number;
    return SIGTERM;
}

// Ctrl-\ asks for a core file by default; a Ctrl-Break leaves none on Windows.
void no_core_file()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // a core_pattern pipe ignores the limit
#endif
}

// The default handling: the terminal back as it was, then the signal's own
// default action ends the process, so the parent sees how it ended.
// Async-signal-safe.
[[noreturn]] void end_by_signal(int number)
{
    posix_restore_console();
    if (number == SIGQUIT)
        no_core_file();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(number);
    _exit(128 + number);
}

void on_signal(int number)
{
    int saved_errno = errno;
    int event = event_of_signal(number);
    int pipe_write = event_pipe_write.load();
    if (event >= 0 && pipe_write >= 0 && event_pipe_pid.load() == getpid()) {
        unsigned char byte = (unsigned char)event;
        if (write(pipe_write, &byte, 1) == 1) {
            errno = saved_errno;
            return;
        }
    }
    end_by_signal(number);
}

// Ctrl-Z while the key reader has the terminal raw: the shell gets the
// terminal back as it was, and the raw mode returns when the job goes on.
void on_stop(int number)
{
    int saved_errno = errno;
    struct termios raw;
    bool had_mode = tcgetattr(0, &raw) == 0;
    posix_restore_console();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(number);  // stops here until SIGCONT
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    action.sa_handler = on_stop;
    sigaction(number, &action, nullptr);
    if (had_mode)
        tcsetattr(0, TCSANOW, &raw);
    errno = saved_errno;
}

// ---- A prompt shown again ---------------------------------------------------

// What standard output has written since its last newline: the text of the
// prompt while the key reader waits. A longer line keeps its start.
char unfinished_line[512];
std::atomic<size_t> unfinished_length{0};

void note_output(const char *bytes, size_t size)
{
    size_t used = unfinished_length.load();
    const char *newline = static_cast<const char *>(memrchr(bytes, '\n', size));
    if (newline) {
        used = 0;
        size -= (size_t)(newline + 1 - bytes);
        bytes = newline + 1;
    }
    size_t part = size < sizeof unfinished_line - used ? size : sizeof unfinished_line - used;
    memcpy(unfinished_line + used, bytes, part);
    unfinished_length.store(used + part);
}

// The terminal the key reader waits on (-1: it does not wait), and its mode.
std::atomic<int> key_wait_fd{-1};
struct termios key_wait_mode;

// The process goes on after a stop (Ctrl-Z or SIGSTOP, then fg) while the
// key reader waits. Only the shell's lines are on the screen now, so the
// terminal gets the reader's mode back, keys typed so far are dropped, and
// the prompt's line is written again on a fresh line: no key counts before
// the prompt is there to see. Async-signal-safe; taken on the main thread,
// whose read of keys starts again only after it.
void on_continue(int)
{
    int saved_errno = errno;
    int fd = key_wait_fd.load();
    if (fd >= 0 && tcgetpgrp(fd) == getpgrp()) {  // not when continued in the background
        tcsetattr(fd, TCSANOW, &key_wait_mode);
        tcflush(fd, TCIFLUSH);
        size_t length = unfinished_length.load();
        struct termios out_mode;
        if (length > 0 && tcgetattr(1, &out_mode) == 0) {
            char again[2 + sizeof unfinished_line];
            memcpy(again, "\r\n", 2);
            memcpy(again + 2, unfinished_line, length);
            ssize_t put = write(1, again, 2 + length);
            (void)put;
        }
    }
    errno = saved_errno;
}

// Sets `handler` for `number` if the signal is still at its default action:
// one that is ignored stays ignored (a background job, nohup), and one that
// another part of the process handles (a sanitizer) stays with it.
void take_signal(int number, void (*handler)(int), const sigset_t *mask)
{
    struct sigaction old;
    if (sigaction(number, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
        return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    action.sa_mask = *mask;
    sigaction(number, &action, nullptr);  // refused for those the C library keeps
}

// on_signal for every signal that would end the process, once per process
// (a forked child may have set its own since). While one is handled the
// others wait, so the terminal is put back once and whole.
void install_signal_handlers()
{
    static pid_t installed_in;
    if (installed_in == getpid())
        return;
    installed_in = getpid();
    sigset_t none;
    sigemptyset(&none);
    take_signal(SIGTSTP, on_stop, &none);
    take_signal(SIGCONT, on_continue, &none);
    sigset_t ending;
    sigemptyset(&ending);
    for (int number = 1; number <= SIGRTMAX; number++)
        if (ends_by_default(number))
            sigaddset(&ending, number);
    for (int number = 1; number <= SIGRTMAX; number++)
        if (ends_by_default(number))
            take_signal(number, on_signal, &ending);
}

// Last registered first, as on Windows; the first TRUE ends the search.
void run_routines(DWORD event)
{
    PHANDLER_ROUTINE list[max_routines];
    pthread_mutex_lock(&routines_lock);
    int count = routine_count;
    memcpy(list, routines, sizeof list);
    bool ignored = event == CTRL_C_EVENT && ctrl_c_ignored;
    pthread_mutex_unlock(&routines_lock);
    if (ignored)
        return;
    bool handled = false;
    for (int i = count - 1; i >= 0 && !handled; i--)
        handled = list[i](event) != FALSE;
    // Closing the console ends the process even when a routine handled it.
    if (handled && event != CTRL_CLOSE_EVENT)
        return;
    end_by_signal(signal_of_event(event));
}

void *dispatch_events(void *arg)
{
    int pipe_read = (int)(intptr_t)arg;
    for (;;) {
        unsigned char event;
        ssize_t got = read(pipe_read, &event, 1);
        if (got == 1)
            run_routines(event);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            return nullptr;
    }
}

// Called with routines_lock held.
bool start_dispatcher()
{
    if (event_pipe_pid.load() == getpid())
        return true;
    int fds[2];
    if (pipe(fds) != 0) {
        set_last_error_from_errno(errno, false);
        return false;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);  // a signal handler must never wait

    // The routines' thread takes no event signal itself, so a routine is never
    // cut short by the next event; end_by_signal unblocks the one it raises.
    // A stop and its continue go to the main thread, where the keys are read.
    sigset_t blocked, old;
    sigemptyset(&blocked);
    for (const auto &row : event_signals)
        sigaddset(&blocked, row.number);
    sigaddset(&blocked, SIGTSTP);
    sigaddset(&blocked, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    // Once a second thread shares the descriptor table, Linux waits for an
    // RCU grace period (tens of ms) each time the table grows, and a walk
    // holds a descriptor per level, up to about 130: grow it while alone.
    int high = fcntl(fds[0], F_DUPFD_CLOEXEC, 255);
    if (high >= 0)
        close(high);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, dispatch_events, (void *)(intptr_t)fds[0]);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        close(fds[0]);
        close(fds[1]);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }

    // A pipe inherited through fork has no reader here: let it go.
    int old_read = event_pipe_read.exchange(fds[0]);
    int old_write = event_pipe_write.exchange(fds[1]);
    event_pipe_pid.store(getpid());
    if (old_read >= 0)
        close(old_read);
    if (old_write >= 0)
        close(old_write);
    return true;
}

// Called with routines_lock held.
BOOL update_routines(PHANDLER_ROUTINE routine, BOOL add)
{
    if (add && !start_dispatcher())
        return FALSE;
    if (!routine) {  // NULL: ignore Ctrl-C, or heed it again
        ctrl_c_ignored = add != FALSE;
        return TRUE;
    }
    if (add) {
        if (routine_count == max_routines)
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        routines[routine_count++] = routine;
        return TRUE;
    }
    for (int i = routine_count - 1; i >= 0; i--) {
        if (routines[i] == routine) {
            memmove(&routines[i], &routines[i + 1], (routine_count - i - 1) * sizeof routines[0]);
            routine_count--;
            return TRUE;
        }
    }
    return fail(ERROR_INVALID_PARAMETER);
}

// ---- Key input -------------------------------------------------------------

// How long the bytes of one key may lie apart: a lone Esc is told from the
// start of a sequence by nothing following within this time.
const int sequence_gap_ms = 50;

// Bytes read from the terminal but not yet decoded; larger than any sequence
// the decoder waits for, so it never asks for more than fits.
unsigned char pending[64];
size_t pending_length;

void drop_pending(size_t count)
{
    memmove(pending, pending + count, pending_length - count);
    pending_length -= count;
}

// Waits for input; false when none came within `timeout_ms` (-1: no limit).
bool wait_readable(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int ready = poll(&p, 1, timeout_ms);
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return true;  // let the read report it
    }
}

// Adds the bytes there are to `pending`. Returns 1 when some came, 0 when
// none did within `timeout_ms`, -1 at the end of input or on an error (the
// last error set).
int fill_pending(int fd, int timeout_ms)
{
    if (timeout_ms >= 0 && !wait_readable(fd, timeout_ms))
        return 0;
    for (;;) {
        ssize_t got = posix_calls.read(fd, pending + pending_length, sizeof pending - pending_length);
        if (got > 0) {
            pending_length += (size_t)got;
            return 1;
        }
        if (got == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_readable(fd, -1);
            continue;
        }
        set_last_error_from_errno(errno, false);
        return -1;
    }
}

}  // namespace

// ---- Handles and types ------------------------------------------------------

HANDLE GetStdHandle(DWORD which)
{
    switch (which) {
    case STD_INPUT_HANDLE:  return handle_of_fd(0);
    case STD_OUTPUT_HANDLE: return handle_of_fd(1);
    case STD_ERROR_HANDLE:  return handle_of_fd(2);
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
}

DWORD GetFileType(HANDLE handle)
{
    int fd = fd_of_handle(handle);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    if (S_ISCHR(st.st_mode))
        return FILE_TYPE_CHAR;  // a terminal, /dev/null, as the NUL device is on Windows
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return FILE_TYPE_PIPE;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode))
        return FILE_TYPE_DISK;
    SetLastError(ERROR_SUCCESS);
    return FILE_TYPE_UNKNOWN;
}

// ---- Console modes ----------------------------------------------------------

BOOL GetConsoleMode(HANDLE handle, LPDWORD mode)
{
    int fd = fd_of_handle(handle);
    if (fd < 0)
        return fail(ERROR_INVALID_HANDLE);
    if (!mode)
        return fail(ERROR_INVALID_PARAMETER);
    struct termios current;
    if (posix_calls.tcgetattr(fd, &current) != 0)
        return fail_console(errno);
    *mode = console_mode_of(&current);
    return TRUE;
}

BOOL SetConsoleMode(HANDLE handle, DWORD mode)
{
    int fd = fd_of_handle(handle);
    if (fd < 0)
        return fail(ERROR_INVALID_HANDLE);
    struct termios current;
    if (posix_calls.tcgetattr(fd, &current) != 0)
        return fail_console(errno);
    const struct termios *original = original_mode(fd, &current);
    static bool restore_at_exit;
    if (!restore_at_exit)
        restore_at_exit = atexit(posix_restore_console) == 0;
    install_signal_handlers();
    apply_console_mode(&current, mode, original);
    if (posix_calls.tcsetattr(fd, TCSANOW, &current) != 0)
        return fail_console(errno);
    return TRUE;
}

void posix_restore_console(void)
{
    int saved_errno = errno;
    for (int fd = 0; fd < 3; fd++) {
        saved_mode &slot = saved_modes[fd];
        if (!slot.saved)
            continue;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        // Only onto the terminal the mode came from: the fd may name another file by now.
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != slot.device)
            continue;
        posix_calls.tcsetattr(fd, TCSANOW, &slot.mode);
    }
    errno = saved_errno;
}

// ---- Key records ------------------------------------------------------------

// Blocks until one key record is ready, then also returns those that are ready
// behind it, up to `length`. Sequences that name no key give no record.
BOOL ReadConsoleInputA(HANDLE handle, PINPUT_RECORD records, DWORD length, LPDWORD read)
{
    int fd = fd_of_handle(handle);
    if (fd < 0)
        return fail(ERROR_INVALID_HANDLE);
    if (!records || !read)
        return fail(ERROR_INVALID_PARAMETER);
    struct termios current;
    if (posix_calls.tcgetattr(fd, &current) != 0)
        return fail_console(errno);
    // The walk waits for a key: files it deleted are freed now, not later.
    posix_ahead_flush();
    DWORD count = 0;
    while (count < length) {
        if (pending_length == 0) {
            if (count > 0)
                break;
            key_wait_mode = current;
            key_wait_fd.store(fd);
            int filled = fill_pending(fd, -1);
            key_wait_fd.store(-1);
            if (filled < 0)
                return FALSE;
            continue;
        }
        INPUT_RECORD record;
        size_t used = posix_decode_key(pending, pending_length, true, &record);
        if (used == 0) {
            if (count > 0)
                break;  // the rest of that key is read next time
            if (fill_pending(fd, sequence_gap_ms) > 0)
                continue;
            used = posix_decode_key(pending, pending_length, false, &record);
            if (used == 0)
                used = 1;
        }
        drop_pending(used);
        if (record.EventType == KEY_EVENT)
            records[count++] = record;
    }
    *read = count;
    return TRUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add)
{
    pthread_mutex_lock(&routines_lock);
    BOOL done = update_routines(routine, add);
    pthread_mutex_unlock(&routines_lock);
    if (done)
        install_signal_handlers();
    return done;
}

// ---- Files and process -------------------------------------------------------

BOOL WriteFile(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    (void)overlapped;
    if (written)
        *written = 0;
    int fd = fd_of_handle(handle);
    if (fd < 0)
        return fail(ERROR_INVALID_HANDLE);
    const char *bytes = (const char *)data;
    DWORD done = 0;
    while (done < size) {
        ssize_t put = posix_calls.write(fd, bytes + done, size - done);
        if (put > 0) {
            done += (DWORD)put;
            if (written)
                *written = done;
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        set_last_error_from_errno(put < 0 ? errno : EIO, false);
        break;
    }
    if (fd == 1)
        note_output(bytes, done);
    return done == size;
}

// The end of input is success with no bytes, as Windows reports it for a file
// and a pipe whose writer has gone.
BOOL ReadFile(HANDLE handle, LPVOID data, DWORD size, LPDWORD read, LPOVERLAPPED overlapped)
{
    (void)overlapped;
    if (read)
        *read = 0;
    int fd = fd_of_handle(handle);
    if (fd < 0)
        return fail(ERROR_INVALID_HANDLE);
    posix_ahead_flush();
    for (;;) {
        ssize_t got = posix_calls.read(fd, data, size);
        if (got >= 0) {
            if (read)
                *read = (DWORD)got;
            return TRUE;
        }
        if (errno == EINTR)
            continue;
        set_last_error_from_errno(errno, false);
        return FALSE;
    }
}

void ExitProcess(unsigned int status)
{
    posix_restore_console();
    _exit((int)(status & 0xff));
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    struct timespec left = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
