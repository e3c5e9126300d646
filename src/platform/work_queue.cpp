#include "work_queue.h"

static void sleep_untimed(CONDITION_VARIABLE *condition, CRITICAL_SECTION *lock)
{
    SleepConditionVariableCS(condition, lock, INFINITE);
}

// Whether `count` has come to `mark`, both counted round.
static bool reached(unsigned count, unsigned mark)
{
    return static_cast<int>(count - mark) >= 0;
}

void queue_init(work_queue *queue, uintptr_t *items, unsigned capacity, unsigned batch, queue_sleep_call taker_sleep)
{
    InitializeCriticalSection(&queue->lock);
    InitializeConditionVariable(&queue->given);
    InitializeConditionVariable(&queue->room);
    InitializeConditionVariable(&queue->finished);
    InitializeConditionVariable(&queue->resting);
    queue->items = items;
    queue->capacity = capacity;
    queue->batch = batch;
    queue->first = queue->count = 0;
    queue->released = false;
    queue->put = queue->taken = queue->done = queue->done_wanted = 0;
    queue->takers_asleep = queue->putters_asleep = queue->waiters_asleep = 0;
    queue->takers_wanted = 0;
    queue->taker_sleep = taker_sleep ? taker_sleep : sleep_untimed;
}

// With the lock held: the takers may take what is queued; `all` of them
// are woken for it, or one.
static void release_takers(work_queue *queue, bool all)
{
    if (queue->count == 0)
        return;
    queue->released = true;
    if (queue->takers_asleep == 0)
        return;
    if (all)
        WakeAllConditionVariable(&queue->given);
    else
        WakeConditionVariable(&queue->given);
}

static void append(work_queue *queue, uintptr_t item, bool at_once)
{
    queue->items[(queue->first + queue->count) % queue->capacity] = item;
    queue->count++;
    queue->put++;
    // One taker more for each batch queued: more of them wake as the
    // queue fills.
    if (at_once || queue->count % queue->batch == 0)
        release_takers(queue, false);
}

void queue_put(work_queue *queue, uintptr_t item, bool at_once)
{
    EnterCriticalSection(&queue->lock);
    while (queue->count == queue->capacity) {
        release_takers(queue, true);
        queue->putters_asleep++;
        SleepConditionVariableCS(&queue->room, &queue->lock, INFINITE);
        queue->putters_asleep--;
    }
    append(queue, item, at_once);
    LeaveCriticalSection(&queue->lock);
}

void queue_release(work_queue *queue)
{
    EnterCriticalSection(&queue->lock);
    release_takers(queue, false);
    LeaveCriticalSection(&queue->lock);
}

unsigned queue_take_some(work_queue *queue, uintptr_t *items, unsigned most)
{
    EnterCriticalSection(&queue->lock);
    while (queue->count == 0 || !queue->released) {
        queue->takers_asleep++;
        if (queue->takers_wanted > 0 && queue->takers_asleep >= queue->takers_wanted && queue->count == 0)
            WakeAllConditionVariable(&queue->resting);
        queue->taker_sleep(&queue->given, &queue->lock);
        queue->takers_asleep--;
    }
    unsigned taken = queue->count < most ? queue->count : most;
    for (unsigned i = 0; i < taken; i++)
        items[i] = queue->items[(queue->first + i) % queue->capacity];
    queue->first = (queue->first + taken) % queue->capacity;
    unsigned before = queue->count;
    queue->count -= taken;
    queue->taken += taken;
    if (queue->count == 0)
        queue->released = false;
    // A putter waits for a batch of room, not for each slot.
    unsigned room_at = queue->capacity - queue->batch;
    if (queue->putters_asleep > 0 && before > room_at && queue->count <= room_at)
        WakeAllConditionVariable(&queue->room);
    LeaveCriticalSection(&queue->lock);
    return taken;
}

uintptr_t queue_take(work_queue *queue)
{
    uintptr_t item;
    queue_take_some(queue, &item, 1);
    return item;
}

void queue_done_some(work_queue *queue, unsigned count)
{
    EnterCriticalSection(&queue->lock);
    unsigned before = queue->done;
    queue->done += count;
    // done_wanted lies ahead of `before` while a waiter sleeps.
    if (queue->waiters_asleep > 0 && reached(queue->done, queue->done_wanted) && !reached(before, queue->done_wanted))
        WakeAllConditionVariable(&queue->finished);
    LeaveCriticalSection(&queue->lock);
}

void queue_done(work_queue *queue)
{
    queue_done_some(queue, 1);
}

// With the lock held: waits until `done` comes to `mark`. Each waiter that
// sleeps keeps `done_wanted` at the least mark of those asleep, so that
// queue_done wakes them only when one of them may go on.
static void wait_done(work_queue *queue, unsigned mark)
{
    while (!reached(queue->done, mark)) {
        if (queue->waiters_asleep == 0 || reached(queue->done, queue->done_wanted) ||
            !reached(mark, queue->done_wanted))
            queue->done_wanted = mark;
        queue->waiters_asleep++;
        SleepConditionVariableCS(&queue->finished, &queue->lock, INFINITE);
        queue->waiters_asleep--;
    }
}

void queue_wait_taken(work_queue *queue)
{
    EnterCriticalSection(&queue->lock);
    wait_done(queue, queue->taken);
    LeaveCriticalSection(&queue->lock);
}

void queue_wait_all(work_queue *queue)
{
    EnterCriticalSection(&queue->lock);
    release_takers(queue, true);
    wait_done(queue, queue->put);
    LeaveCriticalSection(&queue->lock);
}

void queue_wait_takers_asleep(work_queue *queue, int takers)
{
    EnterCriticalSection(&queue->lock);
    while (queue->takers_asleep < takers || queue->count > 0) {
        queue->takers_wanted = takers;
        SleepConditionVariableCS(&queue->resting, &queue->lock, INFINITE);
    }
    queue->takers_wanted = 0;
    LeaveCriticalSection(&queue->lock);
}
