#include "workers.h"

#include "output.h"
#include "work_queue.h"

#include <atomic>
#include <cstdlib>

enum { MAX_JOBS = 32, DEFAULT_JOBS_MAX = 16 };

// The tasks handed out and not yet taken, in the order given; any worker
// takes the first. Never full: a task is put only once a slot is promised
// for it (tasks_promised), and no more are promised than there are workers.
static uintptr_t task_slots[MAX_JOBS];
static work_queue tasks_given;

// Guards what follows, and every task_group's fields. Workers start as
// tasks need them, one at a time (worker_starting), up to workers_wanted.
static CRITICAL_SECTION pool_lock;
static CONDITION_VARIABLE task_done;  // a group's pending fell
static int worker_count;              // started
static int workers_wanted;            // at most; lowered to worker_count when a start fails
static bool worker_starting;          // a thread is starting one, off the lock
static int workers_at_task;  // between taking a task and ending it
static int tasks_promised;   // reserved or queued, and not yet taken
static thread_local bool on_worker;
// Workers at work: from their start on, but while they sleep (worker_sleep).
static std::atomic<int> workers_awake{0};

static int processors_available(void)
{
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        return 1;
    int count = 0;
    // Each step clears the lowest set bit: 1011 becomes 1010, 1000, then 0, which counts 3.
    for (; process_mask != 0; process_mask &= process_mask - 1)
        count++;
    return count;
}

// PLIM_JOBS as a number from 1 up, or 0 when it is not set or no number.
static int jobs_asked(void)
{
    char text[16];
    DWORD length = GetEnvironmentVariableA("PLIM_JOBS", text, sizeof text);
    if (length == 0 || length >= sizeof text)
        return 0;
    int jobs = 0;
    for (DWORD i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        jobs = jobs * 10 + (text[i] - '0');
        // Capping after each digit keeps long numbers from overflowing: 999 goes 9, 32, 32.
        if (jobs > MAX_JOBS)
            jobs = MAX_JOBS;
    }
    return jobs;
}

static int workers_at_work(void)
{
    return workers_awake.load(std::memory_order_relaxed);
}

void workers_tell_platform(void)
{
    static int processors = 0;
    if (processors == 0)
        processors = processors_available();
    platform_walk_threads(processors, workers_at_work);
}

void worker_sleep(CONDITION_VARIABLE *condition, CRITICAL_SECTION *lock)
{
    if (!on_worker) {
        SleepConditionVariableCS(condition, lock, INFINITE);
        return;
    }
    workers_awake.fetch_sub(1, std::memory_order_relaxed);
    SleepConditionVariableCS(condition, lock, INFINITE);
    workers_awake.fetch_add(1, std::memory_order_relaxed);
}

int walk_jobs(void)
{
    static int jobs = 0;
    if (jobs == 0) {
        jobs = jobs_asked();
        if (jobs == 0) {
            int processors = processors_available();
            jobs = processors < DEFAULT_JOBS_MAX ? processors : DEFAULT_JOBS_MAX;
        }
        if (jobs < 1)
            jobs = 1;
    }
    return jobs;
}

static DWORD WINAPI worker_main(LPVOID)
{
    on_worker = true;
    workers_awake.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        walk_task *task = reinterpret_cast<walk_task *>(queue_take(&tasks_given));
        EnterCriticalSection(&pool_lock);
        tasks_promised--;
        workers_at_task++;
        LeaveCriticalSection(&pool_lock);

        out_segment_enter(task->segment);
        int result = walk_subtree(task);
        out_segment_leave();

        EnterCriticalSection(&pool_lock);
        task_group *group = task->group;
        if (result != 0)
            group->stopped = true;
        group->pending--;
        workers_at_task--;
        free(task->path);
        delete task;
        WakeAllConditionVariable(&task_done);
        LeaveCriticalSection(&pool_lock);
        queue_done(&tasks_given);
    }
}

// Set once, by the walk's first thread before any worker starts; read-only after.
static bool workers_ready;

bool workers_start(void)
{
    static bool tried = false;
    if (tried)
        return workers_ready;
    tried = true;
    InitializeCriticalSection(&pool_lock);
    queue_init(&tasks_given, task_slots, MAX_JOBS, 1, worker_sleep);
    InitializeConditionVariable(&task_done);
    workers_wanted = walk_jobs() - 1 < MAX_JOBS ? walk_jobs() - 1 : MAX_JOBS;
    workers_ready = workers_wanted > 0;
    return workers_ready;
}

// Under pool_lock: with no worker idle, one more starts, unless as many as
// are wanted have, or another thread is starting one. A walk that hands out
// little starts few threads: a thread's start, and its end as the process
// ends, cost more than a small tree takes to clear (fifteen of them, 0.6 ms).
static void start_worker_if_none_idle(void)
{
    if (tasks_promised < worker_count - workers_at_task || worker_count >= workers_wanted || worker_starting)
        return;
    worker_starting = true;
    LeaveCriticalSection(&pool_lock);
    HANDLE thread = CreateThread(nullptr, 256 * 1024, worker_main, nullptr, 0, nullptr);
    if (thread != nullptr)
        watch_thread(thread);
    EnterCriticalSection(&pool_lock);
    worker_starting = false;
    if (thread != nullptr)
        worker_count++;
    else
        workers_wanted = worker_count;
}

// A task is promised to an idle worker first: a worker not yet at a task,
// for each task promised before it. The walk's first thread may also queue
// a subtree of the top directory while every worker is at a task, one
// behind each at most, so that a worker goes on at once rather than wait,
// idle, for the next directory to be met; the first thread waits for it
// only once the top's other entries are done. A worker never queues: what
// it waits for (its subtrees) is then always under way, since the queue is
// taken in order and an idle worker was there for each task before them,
// and so is what the first thread waits for once the tasks before it end.
bool worker_reserve(bool at_top)
{
    if (!workers_ready)
        return false;
    EnterCriticalSection(&pool_lock);
    start_worker_if_none_idle();
    bool idle_one = tasks_promised < worker_count - workers_at_task;
    bool queued_one = at_top && !on_worker && tasks_promised < worker_count;
    bool reserved = idle_one || queued_one;
    if (reserved)
        tasks_promised++;
    LeaveCriticalSection(&pool_lock);
    return reserved;
}

void worker_unreserve(void)
{
    EnterCriticalSection(&pool_lock);
    tasks_promised--;
    LeaveCriticalSection(&pool_lock);
}

void worker_give(walk_task *task)
{
    EnterCriticalSection(&pool_lock);
    task->group->pending++;
    LeaveCriticalSection(&pool_lock);
    queue_put(&tasks_given, reinterpret_cast<uintptr_t>(task), true);
}

// Every task is done by now, so no thread is starting a worker.
void workers_settle(void)
{
    if (!workers_ready)
        return;
    EnterCriticalSection(&pool_lock);
    int started = worker_count;
    LeaveCriticalSection(&pool_lock);
    queue_wait_takers_asleep(&tasks_given, started);
}

bool group_wait(task_group *group)
{
    if (group == nullptr)
        return true;
    EnterCriticalSection(&pool_lock);
    while (group->pending > 0)
        worker_sleep(&task_done, &pool_lock);
    bool stopped = group->stopped;
    LeaveCriticalSection(&pool_lock);
    delete group;
    return !stopped;
}
