// The work queue the threads wait on: every item comes out once and in
// order, a full queue holds its putter back, a taker is woken for a batch,
// and a wait for the work done releases what is short of one. Nothing here
// waits by time; run under ThreadSanitizer too.
#include "work_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// A taker that takes `count` items and keeps them, with the number of
// items put as it took each (read under the queue's lock).
struct taker_record {
    std::vector<uintptr_t> items;
    std::vector<unsigned> put_when_taken;
};

void take_items(work_queue *queue, int count, taker_record *record)
{
    for (int i = 0; i < count; i++) {
        uintptr_t item = queue_take(queue);
        EnterCriticalSection(&queue->lock);
        record->put_when_taken.push_back(queue->put);
        LeaveCriticalSection(&queue->lock);
        record->items.push_back(item);
        queue_done(queue);
    }
}

}  // namespace

TEST(WorkQueue, EveryItemComesOutOnceInOrderThroughAFullQueue)
{
    uintptr_t slots[3];
    work_queue queue;
    queue_init(&queue, slots, 3, 1, nullptr);
    taker_record record;
    std::thread taker(take_items, &queue, 50, &record);
    // Fifty items through three slots: the putter waits for room, round and
    // round the ring, and never writes over one not yet taken.
    for (uintptr_t i = 0; i < 50; i++)
        queue_put(&queue, i, false);
    queue_wait_all(&queue);
    taker.join();
    ASSERT_EQ(record.items.size(), 50u);
    for (uintptr_t i = 0; i < 50; i++)
        EXPECT_EQ(record.items[i], i);
}

TEST(WorkQueue, ATakerWakesForABatchAndWaitingForTheWorkReleasesTheRest)
{
    uintptr_t slots[16];
    work_queue queue;
    queue_init(&queue, slots, 16, 4, nullptr);
    taker_record record;
    std::thread taker(take_items, &queue, 6, &record);
    for (uintptr_t i = 0; i < 6; i++)
        queue_put(&queue, i, false);
    // The first item is taken once four are queued; the last ones, short of
    // a batch, are taken because the walk waits for them.
    queue_wait_all(&queue);
    taker.join();
    ASSERT_EQ(record.items.size(), 6u);
    EXPECT_GE(record.put_when_taken[0], 4u);
    EXPECT_EQ(record.items[5], 5u);
    // Done with every one: a second wait returns at once.
    queue_wait_all(&queue);
}

TEST(WorkQueue, AnItemPutAtOnceWakesATakerShortOfABatch)
{
    uintptr_t slots[8];
    work_queue queue;
    queue_init(&queue, slots, 8, 8, nullptr);
    taker_record record;
    std::thread taker(take_items, &queue, 1, &record);
    queue_put(&queue, 7, true);
    taker.join();  // would never end, were the taker not woken
    ASSERT_EQ(record.items.size(), 1u);
    EXPECT_EQ(record.items[0], 7u);
    queue_wait_taken(&queue);
}

// The workers' pool waits, at the end of a walk, for every worker to be
// back asleep: the taker has taken its item and is asleep for the next one
// then, not merely done with the first.
TEST(WorkQueue, AWaitForTakersAsleepSeesWhatTheyDidBeforeSleeping)
{
    uintptr_t slots[4];
    work_queue queue;
    queue_init(&queue, slots, 4, 1, nullptr);
    taker_record record;
    std::thread taker(take_items, &queue, 2, &record);
    queue_put(&queue, 1, true);
    queue_wait_takers_asleep(&queue, 1);
    EXPECT_EQ(record.items.size(), 1u);
    EXPECT_EQ(record.put_when_taken.size(), 1u);
    queue_put(&queue, 2, true);
    taker.join();
    queue_wait_taken(&queue);
    EXPECT_EQ(record.items.size(), 2u);
}
