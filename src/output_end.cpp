// The steps of the walk, and the record of a run that is ended: what Ctrl-C,
// Ctrl-Break and the ending signals write (out_end_run).
#include "output.h"

#include "output_shared.h"

#include <atomic>

// A step of the walk that changes the tree holds its thread's step lock from
// its last look at `run_ending` to the end of its line, so that a run ended
// meanwhile still shows that line. Once a run is being ended no step begins,
// a thread writes nothing but the line of its step in hand, and the one that
// ends it keeps the step locks it took and the output lock until the process
// is gone: nothing follows the record's last line.
// Each thread has a step lock of its own, given out in the order threads
// first begin a step (past 64 threads, one is shared); a thread takes only
// its own, and only out_end_run takes more than one. Lock order: a step
// lock, then the output lock.
enum { MAX_STEP_THREADS = 64 };
static CRITICAL_SECTION step_locks[MAX_STEP_THREADS];
static std::atomic<int> step_threads{0};
static thread_local int own_step_lock = -1;
static thread_local bool in_step = false;
static std::atomic<bool> run_ending{false};

// The first out_end_run is done with the record; a later one waits for it.
// `record_closed` is the record lock's.
static CRITICAL_SECTION record_lock;
static CONDITION_VARIABLE record_done;
static bool record_closed = false;

// Where a thread waits for the process to end: nothing wakes it.
static CRITICAL_SECTION park_lock;
static CONDITION_VARIABLE never_woken;

// A step still going after this is taken to be stuck in the system (a hung
// network file system); the record's last line then goes out without it.
// Windows retries a busy removal for up to half a second.
static const DWORD step_wait_ms = 800;
static const DWORD out_wait_ms = 150;

void end_setup(void)
{
    for (CRITICAL_SECTION &lock : step_locks)
        InitializeCriticalSection(&lock);
    InitializeCriticalSection(&record_lock);
    InitializeConditionVariable(&record_done);
    InitializeCriticalSection(&park_lock);
    InitializeConditionVariable(&never_woken);
}

bool run_is_ending(void)
{
    return run_ending.load();
}

// A thread must not go on once the run is being ended: what it did next (a
// line, a prompt, the change of its next step) would come after the record's
// last line. It waits, untimed, until the process is gone; a spurious wake
// sleeps again.
[[noreturn]] static void wait_for_the_end(void)
{
    EnterCriticalSection(&park_lock);
    for (;;)
        SleepConditionVariableCS(&never_woken, &park_lock, INFINITE);
}

void stop_here_if_run_ended(void)
{
    if (run_ending.load() && !in_step)
        wait_for_the_end();
}

static CRITICAL_SECTION *own_step(void)
{
    if (own_step_lock < 0)
        own_step_lock = step_threads.fetch_add(1) % MAX_STEP_THREADS;
    return &step_locks[own_step_lock];
}

bool out_step_begin(void)
{
    if (!segment_may_step())
        return false;
    // Looked at first too, so that a walk that is ended lets the lock go for good.
    if (run_ending.load())
        return false;
    CRITICAL_SECTION *lock = own_step();
    EnterCriticalSection(lock);
    if (run_ending.load()) {
        LeaveCriticalSection(lock);
        return false;
    }
    in_step = true;
    return true;
}

void out_step_end(void)
{
    in_step = false;
    segment_step_ended();
    LeaveCriticalSection(own_step());
}

// The record of a run ended goes out within a second, whatever its threads
// do: a lock held by a thread stuck in the system (a step on a hung network
// file system, a write to a stuck output) is not waited for past the
// deadline. A critical section cannot be waited for with a time limit, so
// the locks are tried every 10 ms until then: the deadline is the rule.
// Each of `count` locks is taken as soon as it is free, so one that is never
// let go keeps none of the others from being waited for. True when all were.
static bool enter_by_deadline(CRITICAL_SECTION *locks, int count, DWORD wait_ms)
{
    bool taken[MAX_STEP_THREADS] = {};
    int left = count;
    DWORD start = GetTickCount();
    for (;;) {
        for (int i = 0; i < count; i++) {
            if (!taken[i] && TryEnterCriticalSection(&locks[i])) {
                taken[i] = true;
                left--;
            }
        }
        if (left == 0)
            return true;
        if (GetTickCount() - start >= wait_ms)
            return false;
        Sleep(10);
    }
}

// A later event waits for the first one's record, but no longer than the
// first one may take to give up on stuck locks: the deadline is the rule
// here too, since that record's own writes may be stuck.
static void wait_for_record(void)
{
    const DWORD wait_ms = step_wait_ms + out_wait_ms;
    DWORD start = GetTickCount();
    EnterCriticalSection(&record_lock);
    for (DWORD waited = 0; !record_closed && waited < wait_ms; waited = GetTickCount() - start)
        SleepConditionVariableCS(&record_done, &record_lock, wait_ms - waited);
    LeaveCriticalSection(&record_lock);
}

static void close_record(void)
{
    EnterCriticalSection(&record_lock);
    record_closed = true;
    WakeAllConditionVariable(&record_done);
    LeaveCriticalSection(&record_lock);
}

void out_end_run(const char *last_line)
{
    // A later event (a second Ctrl-C, another routine) adds nothing: it
    // waits for the first one's record, then lets the process end.
    if (run_ending.exchange(true)) {
        wait_for_record();
        return;
    }
    // Every thread's step in hand.
    int threads = step_threads.load();
    enter_by_deadline(step_locks, threads < MAX_STEP_THREADS ? threads : MAX_STEP_THREADS, step_wait_ms);
    // Output that is itself stuck takes nothing more.
    if (enter_by_deadline(&out_lock, 1, out_wait_ms)) {
        // What the threads of a walk hold, in the order of the tree.
        write_every_held_segment();
        write_last_line(last_line);
    }
    close_record();
}
