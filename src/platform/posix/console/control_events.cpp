// Console control events: SetConsoleCtrlHandler over the signals that end a
// process. As on Windows, the control routines run on a thread of their own;
// a signal handler only passes the signal on through a pipe. Ctrl-C and
// Ctrl-\ are this platform's Ctrl-C and Ctrl-Break; every other signal that
// is sent to end the process is a close event, as taskkill gives a console
// program. A signal that reports a fault of the program itself ends it at
// once. Either way the terminal is put back and the signal's own default
// action ends the process.
#include "console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

// The signals that are console events of their own; every other ending
// signal but the faults is CTRL_CLOSE_EVENT.
static const struct {
    int number;
    int event;
} event_signals[] = {
    {SIGINT,  CTRL_C_EVENT    },
    {SIGQUIT, CTRL_BREAK_EVENT},  // Ctrl-\ is this platform's Ctrl-Break
};

// A fault of the program's own: no routine can be trusted to run then.
static const int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

// The signals whose default action does not end the process: POSIX gives
// every other one terminate or core. SIGKILL cannot be caught.
static const int lasting_signals[] = {
    SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGURG, SIGWINCH,
#ifdef SIGINFO
    SIGINFO,
#endif
};

static bool ends_by_default(int number)
{
    for (int lasting : lasting_signals)
        if (lasting == number)
            return false;
    return true;
}

static const int max_routines = 64;

static pthread_mutex_t routines_lock = PTHREAD_MUTEX_INITIALIZER;
static PHANDLER_ROUTINE routines[max_routines];
static int routine_count;

// The write end of the pipe from the signal handler to the thread that runs
// the routines; -1 until that thread runs.
static std::atomic<int> event_pipe_write{-1};

static bool is_fault(int number)
{
    for (int fault : fault_signals)
        if (fault == number)
            return true;
    return false;
}

static bool is_event_signal(int number)
{
    return ends_by_default(number) && !is_fault(number);
}

static DWORD event_of_signal(int number)
{
    for (const auto &row : event_signals)
        if (row.number == number)
            return static_cast<DWORD>(row.event);
    return CTRL_CLOSE_EVENT;
}

// Runs in a signal handler: the real calls, never a stub.
void posix_raise_default(int number)
{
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
}

// The default handling: the terminal back as it was, then the signal's own
// default action ends the process, so the parent sees how it ended.
// Async-signal-safe.
[[noreturn]] static void end_by_signal(int number)
{
    posix_restore_console();
    // Ctrl-\ asks for a core file by default; a Ctrl-Break leaves none on Windows.
    if (number == SIGQUIT)
        posix_no_core_file();
    posix_raise_default(number);
    _exit(128 + number);
}

// A signal handler: the real calls, never a stub.
static void on_signal(int number)
{
    int saved_errno = errno;
    int pipe_write = event_pipe_write.load();
    if (is_event_signal(number) && pipe_write >= 0) {
        unsigned char byte = static_cast<unsigned char>(number);
        if (write(pipe_write, &byte, 1) == 1) {
            errno = saved_errno;
            return;
        }
    }
    end_by_signal(number);
}

// One that is ignored stays ignored (a background job, nohup), and one that
// another part of the process handles (a sanitizer) stays with it.
void posix_take_signal(int number, void (*handler)(int), const sigset_t *mask)
{
    struct sigaction old;
    if (posix_calls.sigaction(number, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
        return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    action.sa_mask = *mask;
    posix_calls.sigaction(number, &action, nullptr);  // refused for those the C library keeps
}

// on_signal for every signal that would end the process, once. While one is
// handled the others wait, so the terminal is put back once and whole.
void posix_install_signal_handlers(void)
{
    static bool installed;
    if (installed)
        return;
    installed = true;
    posix_take_job_signals();
    sigset_t ending;
    sigemptyset(&ending);
    for (int number = 1; number <= posix_last_signal(); number++)
        if (ends_by_default(number))
            sigaddset(&ending, number);
    for (int number = 1; number <= posix_last_signal(); number++)
        if (ends_by_default(number))
            posix_take_signal(number, on_signal, &ending);
}

// Last registered first, as on Windows; the first TRUE ends the search.
static void run_routines(int number)
{
    DWORD event = event_of_signal(number);
    PHANDLER_ROUTINE list[max_routines];
    pthread_mutex_lock(&routines_lock);
    int count = routine_count;
    memcpy(list, routines, sizeof list);
    pthread_mutex_unlock(&routines_lock);
    bool handled = false;
    for (int i = count - 1; i >= 0 && !handled; i--)
        handled = list[i](event) != FALSE;
    // Closing the console ends the process even when a routine handled it.
    if (handled && event != CTRL_CLOSE_EVENT)
        return;
    end_by_signal(number);
}

// The read the routines' thread waits in, taken from the call table before
// the thread starts: the thread itself never looks at the table, which a
// test may change while it waits.
static ssize_t (*read_event)(int fd, void *buf, size_t size);

static void *dispatch_events(void *arg)
{
    int pipe_read = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (;;) {
        unsigned char number;
        ssize_t got = read_event(pipe_read, &number, 1);
        if (got == 1)
            run_routines(number);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            return nullptr;
    }
}

// Called with routines_lock held.
static bool start_dispatcher()
{
    if (event_pipe_write.load() >= 0)
        return true;
    int fds[2];
    if (posix_calls.pipe(fds) != 0) {
        set_last_error_from_errno(errno, false);
        return false;
    }
    posix_calls.fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    posix_calls.fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    posix_calls.fcntl(fds[1], F_SETFL, O_NONBLOCK);  // a signal handler must never wait

    // The routines' thread takes no event signal itself, so a routine is never
    // cut short by the next event; end_by_signal unblocks the one it raises.
    // A stop and its continue go to the main thread, where the keys are read.
    sigset_t blocked, old;
    sigemptyset(&blocked);
    for (int number = 1; number <= posix_last_signal(); number++)
        if (is_event_signal(number))
            sigaddset(&blocked, number);
    sigaddset(&blocked, SIGTSTP);
    sigaddset(&blocked, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    // Once a second thread shares the descriptor table, Linux waits for an
    // RCU grace period (tens of ms) each time the table grows, and a walk
    // holds a descriptor per level, up to about 130: grow it while alone.
    int high = posix_calls.fcntl(fds[0], F_DUPFD_CLOEXEC, 255);
    if (high >= 0)
        posix_calls.close(high);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    void *pipe_read = reinterpret_cast<void *>(static_cast<intptr_t>(fds[0]));
    read_event = posix_calls.read;
    int err = posix_calls.pthread_create(&thread, &attr, dispatch_events, pipe_read);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        posix_calls.close(fds[0]);
        posix_calls.close(fds[1]);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    event_pipe_write.store(fds[1]);
    return true;
}

// Called with routines_lock held.
static BOOL add_routine(PHANDLER_ROUTINE routine)
{
    if (!start_dispatcher())
        return FALSE;
    if (routine_count == max_routines)
        return posix_fail(ERROR_NOT_ENOUGH_MEMORY);
    routines[routine_count++] = routine;
    return TRUE;
}

// The program only ever adds a routine: taking one away, and the NULL
// routine that has Ctrl-C ignored, are refused.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add)
{
    if (!routine || !add)
        return posix_fail(ERROR_INVALID_PARAMETER);
    pthread_mutex_lock(&routines_lock);
    BOOL done = add_routine(routine);
    pthread_mutex_unlock(&routines_lock);
    if (done)
        posix_install_signal_handlers();
    return done;
}
