// The watch on the program's threads. Under Wine, SIGQUIT (Ctrl-\ on a Unix
// terminal) ends the one thread it lands on, wherever that thread stands,
// and tells the process nothing: the walk's other threads would wait for
// that thread for ever, and a process of one thread ends with nothing
// written. So two watchers wait for the end of every thread of the program
// and of each other, and take such an end for the Ctrl-Break that it
// stands for: the system's control routine runs the handlers, which close
// the record, and the default handler ends the process. On Windows no
// thread of the program ends alone, and the watchers only wait.
//
// A process that ends ends its threads first, and under Wine a watcher
// woken by one of those ends may still run a moment. So before it acts it
// asks the system whether the process still runs: under Wine the threads
// of a process that is ending are ended at their next call to the system,
// and on Windows they never run again at all.
//
// Under Wine a thread that the process's end finds still starting may bring
// the whole process down with SIGSEGV (up to one in a hundred runs that end
// at once, on a loaded machine), so the start waits until each watcher runs
// (or has ended: then the other one acts on that).

#include "platform.h"

enum { WATCHERS = 2, MAX_WATCHED = MAXIMUM_WAIT_OBJECTS - 2 };  // each also waits on its event and the other

static CRITICAL_SECTION watch_lock;
static HANDLE watched[MAX_WATCHED];  // the watch lock's
static int watched_count;            // the watch lock's
static HANDLE watchers[WATCHERS];
static HANDLE watch_grew[WATCHERS];  // auto-reset: a thread was added
static HANDLE watch_began[WATCHERS]; // manual-reset: the watcher runs
static LONG break_raised;

// What the system runs on a thread of its own for Ctrl-C and Ctrl-Break:
// the process's handlers, the last registered first, then the default one.
typedef DWORD(WINAPI *control_routine)(LPVOID event);
static control_routine run_handlers;

// The handlers run on a thread of their own, as the system runs them; they
// close the record within about a second (a step stuck in the system is not
// waited for) and the default one ends the process. Should they not end it
// in time (a second signal ended the thread that runs them, or a thread
// that holds what they need), the watcher ends it without them.
static const DWORD handlers_wait_ms = 5000;

[[noreturn]] static void raise_break(void)
{
    if (InterlockedExchange(&break_raised, 1) == 0 && run_handlers != nullptr) {
        HANDLE handlers = CreateThread(nullptr, 0, run_handlers,
                                       reinterpret_cast<LPVOID>(static_cast<DWORD_PTR>(CTRL_BREAK_EVENT)), 0, nullptr);
        if (handlers != nullptr)
            WaitForSingleObject(handlers, handlers_wait_ms);
    } else if (run_handlers != nullptr) {
        Sleep(handlers_wait_ms);
    }
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

static DWORD WINAPI watch(LPVOID parameter)
{
    int self = static_cast<int>(reinterpret_cast<INT_PTR>(parameter));
    SetEvent(watch_began[self]);
    HANDLE waits[MAXIMUM_WAIT_OBJECTS];
    for (;;) {
        DWORD count = 0;
        waits[count++] = watch_grew[self];
        waits[count++] = watchers[1 - self];
        EnterCriticalSection(&watch_lock);
        for (int i = 0; i < watched_count; i++)
            waits[count++] = watched[i];
        LeaveCriticalSection(&watch_lock);
        DWORD which = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0)
            continue;
        if (which > WAIT_OBJECT_0 && which < WAIT_OBJECT_0 + count &&
            WaitForSingleObject(GetCurrentProcess(), 0) == WAIT_TIMEOUT)
            raise_break();
        // The process is ending, or the wait failed: nothing more to watch.
        Sleep(INFINITE);
    }
}

void watch_thread(HANDLE thread)
{
    if (watchers[0] == nullptr)
        return;
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &own, SYNCHRONIZE, FALSE, 0))
        return;
    EnterCriticalSection(&watch_lock);
    bool added = watched_count < MAX_WATCHED;
    if (added)
        watched[watched_count++] = own;
    LeaveCriticalSection(&watch_lock);
    if (!added) {
        CloseHandle(own);
        return;
    }
    for (HANDLE grew : watch_grew)
        SetEvent(grew);
}

void platform_start(int, char **)
{
    InitializeCriticalSection(&watch_lock);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel != nullptr)
        run_handlers = reinterpret_cast<control_routine>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(kernel, "CtrlRoutine")));
    for (int i = 0; i < WATCHERS; i++) {
        watch_grew[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        watch_began[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        watchers[i] = watch_grew[i] == nullptr || watch_began[i] == nullptr
                          ? nullptr
                          : CreateThread(nullptr, 64 * 1024, watch, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(i)),
                                         CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    }
    if (watchers[0] == nullptr || watchers[1] == nullptr) {
        // Without both, one watcher's own end would go unseen: no watch.
        for (HANDLE &watcher : watchers) {
            if (watcher != nullptr)
                TerminateThread(watcher, 0);
            watcher = nullptr;
        }
        return;
    }
    // The first thread is watched before any other starts.
    watch_thread(GetCurrentThread());
    for (HANDLE watcher : watchers)
        ResumeThread(watcher);
    for (int i = 0; i < WATCHERS; i++) {
        HANDLE began_or_ended[2] = {watch_began[i], watchers[i]};
        WaitForMultipleObjects(2, began_or_ended, FALSE, INFINITE);
    }
}
