// The look-ahead's closers: the threads that close the descriptors of
// files the walk has deleted, so that freeing a file's inode and pages
// happens off the walk's thread.
#include "posix/files/files.h"
#include "posix/files/lookahead.h"
#include "work_queue.h"

// Freeing a large file, or any on a file system slow to free, takes long
// enough that one closer falls behind the walk: up to MAX_CLOSERS run, one
// a processor (the walk mostly waits while they free). A closer is woken
// for each CLOSE_BATCH queued, and one for each file of LARGE_FILE bytes or
// more: small files on a fast file system are closed by the first alone,
// which costs less (two closers taking turns at them were 15% slower on two
// processors). A full queue is waited on by the walk, never closed by it.
enum { MAX_CLOSERS = 4, CLOSE_QUEUE = 256, CLOSE_BATCH = 64, TAKE_AT_ONCE = 16 };
static const uint64_t LARGE_FILE = 1 << 20;

// The descriptors handed to the closers (its own lock).
static uintptr_t close_slots[CLOSE_QUEUE];
static work_queue to_close;

// The last reference to a deleted file: its freeing happens here. A
// closer takes several at a time, so that the walk, putting them in one
// by one, seldom finds the queue's lock taken.
static void *closer_main(void *)
{
    for (;;) {
        uintptr_t fds[TAKE_AT_ONCE];
        unsigned count = queue_take_some(&to_close, fds, TAKE_AT_ONCE);
        for (unsigned i = 0; i < count; i++)
            posix_held_release(static_cast<int>(fds[i]));
        queue_done_some(&to_close, count);
    }
    return nullptr;
}

int posix_closers_start(int wanted)
{
    queue_init(&to_close, close_slots, CLOSE_QUEUE, CLOSE_BATCH, nullptr);
    int started = 0;
    while (started < wanted && started < MAX_CLOSERS && posix_start_helper(closer_main))
        started++;
    return started;
}

void posix_closers_let_go(int fd, uint64_t size)
{
    queue_put(&to_close, static_cast<uintptr_t>(fd), size >= LARGE_FILE);
}

void posix_closers_release(void)
{
    queue_release(&to_close);
}

void posix_closers_wait_all(void)
{
    queue_wait_all(&to_close);
}
