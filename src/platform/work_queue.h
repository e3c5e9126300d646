// The one way the program's threads wait for each other: a bounded queue of
// work, its waits on condition variables without a time limit. Written on
// the Win32 calls, so that it runs on Windows and in the POSIX stand-in
// alike: the engine's workers may use it as the stand-in's own threads do.
//
// Putters put items in, takers take them out in order and tell when they
// have done with one. Takers sleep while the queue is empty; a putter
// sleeps while it is full; either side may wait until the work given so far
// is done. A taker is woken only once `batch` items are queued, or when the
// putter asks for them at once: a taker that is woken, and every taker
// awake, then takes what is queued until the queue is empty.
#pragma once

#include "platform.h"

#include <cstdint>

// How a taker sleeps, as SleepConditionVariableCS(condition, lock, INFINITE)
// does: a thread that counts its sleeps (the workers) passes its own.
typedef void (*queue_sleep_call)(CONDITION_VARIABLE *condition, CRITICAL_SECTION *lock);

struct work_queue {
    CRITICAL_SECTION lock;            // guards every field below
    CONDITION_VARIABLE given;         // takers wait here for items
    CONDITION_VARIABLE room;          // putters, for a batch of room
    CONDITION_VARIABLE finished;      // the others, for the work done
    CONDITION_VARIABLE resting;       // the others, for takers asleep
    uintptr_t *items;                 // the ring of `capacity` slots
    unsigned capacity, batch;
    unsigned first, count;            // the items queued: from items[first], `count` of them
    bool released;                    // the takers take what is queued (cleared once it is empty)
    unsigned put, taken, done;        // items so far, counted round
    unsigned done_wanted;             // the least `done` a waiter asleep waits for
    int takers_asleep, putters_asleep, waiters_asleep;
    int takers_wanted;                // asleep, by a waiter for takers asleep; 0: none waits
    queue_sleep_call taker_sleep;
};

// `items` holds `capacity` slots and outlives the queue; `batch` is from 1
// to `capacity`; `taker_sleep` may be null. Before any thread uses it.
void queue_init(work_queue *queue, uintptr_t *items, unsigned capacity, unsigned batch, queue_sleep_call taker_sleep);
// Puts `item` at the end, waiting while the queue is full (the takers are
// woken first). With `at_once` a taker is woken for it even short of a batch.
void queue_put(work_queue *queue, uintptr_t item, bool at_once);
// Wakes a taker for what is queued, short of a batch as it may be.
void queue_release(work_queue *queue);
// The first item, waiting for one; the taker then has it until queue_done.
uintptr_t queue_take(work_queue *queue);
void queue_done(work_queue *queue);
// The first items, `most` at most, waiting for one; how many. The taker has
// them until queue_done_some with their count.
unsigned queue_take_some(work_queue *queue, uintptr_t *items, unsigned most);
void queue_done_some(work_queue *queue, unsigned count);
// Waits until every item taken so far is done (a taker busy with one ends it).
void queue_wait_taken(work_queue *queue);
// Waits until every item put so far is done, the queued ones released.
void queue_wait_all(work_queue *queue);
// Waits until `takers` takers are asleep for items, the queue empty: what
// they did before they slept is then seen by the caller. One caller at a time.
void queue_wait_takers_asleep(work_queue *queue, int takers);
