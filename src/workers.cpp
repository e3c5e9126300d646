#include "workers.h"

#include "output.h"

#include <atomic>
#include <cstdlib>

enum { MAX_JOBS = 32, DEFAULT_JOBS_MAX = 8 };

// Guards what follows, but worker_count (set by workers_start before any
// task is given, read-only after), the thread's own on_worker and the
// atomic count.
static CRITICAL_SECTION pool_lock;
static CONDITION_VARIABLE task_given[MAX_JOBS];  // mailbox[i] filled
static CONDITION_VARIABLE worker_started;        // workers_ready grew
static CONDITION_VARIABLE task_done;             // a group's pending fell
static int worker_count;
static int workers_ready;  // past their start, waiting for work
static bool worker_running[MAX_JOBS];  // at a task
static bool mailbox_taken[MAX_JOBS];   // a task in it, or reserved for one
static walk_task *mailbox[MAX_JOBS];
static thread_local bool on_worker;
// Workers at work: from their start on, but while they sleep (worker_sleep).
static std::atomic<int> workers_awake{0};

static int processors_available(void)
{
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        return 1;
    int count = 0;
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

static DWORD WINAPI worker_main(LPVOID parameter)
{
    int self = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
    on_worker = true;
    workers_awake.fetch_add(1, std::memory_order_relaxed);
    EnterCriticalSection(&pool_lock);
    workers_ready++;
    WakeAllConditionVariable(&worker_started);
    LeaveCriticalSection(&pool_lock);
    for (;;) {
        EnterCriticalSection(&pool_lock);
        while (mailbox[self] == nullptr)
            worker_sleep(&task_given[self], &pool_lock);
        walk_task *task = mailbox[self];
        mailbox[self] = nullptr;
        mailbox_taken[self] = false;
        worker_running[self] = true;
        LeaveCriticalSection(&pool_lock);

        out_segment_enter(task->segment);
        int result = walk_subtree(task);
        out_segment_leave();

        EnterCriticalSection(&pool_lock);
        task_group *group = task->group;
        if (result != 0)
            group->stopped = true;
        group->pending--;
        worker_running[self] = false;
        free(task->path);
        delete task;
        WakeAllConditionVariable(&task_done);
        LeaveCriticalSection(&pool_lock);
    }
}

bool workers_start(void)
{
    static bool tried = false;
    if (tried)
        return worker_count > 0;
    tried = true;
    InitializeCriticalSection(&pool_lock);
    for (CONDITION_VARIABLE &given : task_given)
        InitializeConditionVariable(&given);
    InitializeConditionVariable(&worker_started);
    InitializeConditionVariable(&task_done);
    int wanted = walk_jobs() - 1;
    for (int i = 0; i < wanted && i < MAX_JOBS; i++) {
        HANDLE thread = CreateThread(nullptr, 256 * 1024, worker_main, reinterpret_cast<LPVOID>(static_cast<intptr_t>(i)), 0, nullptr);
        if (thread == nullptr)
            break;
        watch_thread(thread);
        worker_count++;
    }
    return worker_count > 0;
}

// An idle worker first. The walk's first thread may also queue a subtree
// of the top directory behind the one a worker is at, so that the worker
// goes on at once rather than wait, idle, for the next directory to be met;
// the first thread waits for it only once the top's other entries are done.
// A worker never queues: what it waits for (its subtrees) is then always
// under way, and so is what the first thread waits for once the task
// before it ends.
int worker_reserve(bool at_top)
{
    if (worker_count == 0)
        return -1;
    int found = -1;
    EnterCriticalSection(&pool_lock);
    for (int queue = 0; queue < (at_top && !on_worker ? 2 : 1) && found < 0; queue++) {
        for (int i = 0; i < worker_count; i++) {
            if (!mailbox_taken[i] && (queue || !worker_running[i])) {
                mailbox_taken[i] = true;
                found = i;
                break;
            }
        }
    }
    LeaveCriticalSection(&pool_lock);
    return found;
}

void worker_unreserve(int worker)
{
    EnterCriticalSection(&pool_lock);
    mailbox_taken[worker] = false;
    LeaveCriticalSection(&pool_lock);
}

void worker_give(int worker, walk_task *task)
{
    EnterCriticalSection(&pool_lock);
    task->group->pending++;
    mailbox[worker] = task;
    WakeConditionVariable(&task_given[worker]);
    LeaveCriticalSection(&pool_lock);
}

void workers_settle(void)
{
    if (worker_count == 0)
        return;
    EnterCriticalSection(&pool_lock);
    while (workers_ready < worker_count)
        worker_sleep(&worker_started, &pool_lock);
    LeaveCriticalSection(&pool_lock);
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
