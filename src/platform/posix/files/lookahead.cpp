// The look-ahead of a walk's listings.
//
// A walk handles its entries one by one, in the order the listing gives
// them, and that order and its output are fixed. What can run beside it is
// the work around each entry: reading its status before the walk asks for
// it, and the cost of freeing a deleted file. So, while the walk handles one
// entry, a reader thread reads the status of the next ones, and holds each
// regular file among them by a descriptor that does not open the file nor
// follow a link (posix_hold_listed_file). When the walk deletes the file,
// the name goes but the file lives on in that descriptor; once the walk
// has passed the entry, a closer thread lets the descriptor go, and with it
// the freeing of the file's inode and pages, off the walk's thread.
//
// Per listing a ring of slots: the walk fills it from readdir, ahead of
// what it hands out; the reader reads the status of the queued slots in
// order; the walk takes them in order, and reads a status itself whenever
// the reader has not finished it, so that the walk never waits for the
// reader (one woken from sleep comes back later than a small directory
// takes). The reader reads the ring of the listing the walk is in first,
// then, once that one is read to its tail, the rings around it, innermost
// first: a walk that goes into a subdirectory before the files beside it
// finds them read when it comes back, and the reader, woken once, stays at
// work while the walk goes down a chain of small directories. The ring is
// allocated with the listing; nothing is allocated per entry, and the
// descriptors held are counted against a fixed cap (held_descriptors.cpp).
//
// A status read ahead is older than one read at FindNextFileA by up to a
// ring's length of entries. What another process changes in that window
// is met as it would be a moment later on the plain path: a file made
// read-only meanwhile is deleted without its attributes changed, as POSIX
// lets its owner do anyway; a file replaced by a directory is refused by
// unlinkat (EISDIR), one replaced by a link has the link removed, never
// its target; a directory is re-opened without following links before it
// is listed, and a mount point is re-read before it is removed. Nothing
// the walk acts on is decided by the old status alone. A link is never
// read through: its own status is read, and it is never held.
//
// Files are held only on file systems where an open deleted file changes
// nothing that others see but the moment its space comes back (tmpfs,
// ext2/3/4, xfs, btrfs); not on NFS, where it is renamed, nor FUSE. Where
// the threads cannot start, or a descriptor cannot be opened, the plain
// path runs, with the same calls and the same results.
//
// Who writes what. Three kinds of thread: the walk (the one thread the
// look-ahead serves), one reader (status_reader.cpp) and the closers
// (closers.cpp). One lock, posix_ahead_lock, guards what the walk and the
// reader share:
//   rings, ring_count, posix_innermost: the walk changes them under the
//     lock, and reads them without it; the reader reads them under it.
//     reader_asked (status_reader.cpp): set by the walk as it asks the
//     reader for work, cleared by the reader as it takes the request;
//     reader_recalled: set by the walk while it waits the reader out of
//     the rings; both under the lock.
//   A ring's dirfd, dir and hold_files: the walk, before the ring is
//     published under the lock; read-only after.
//   ended, end_err, handed, head: the walk alone. `handed` is the entry
//     handed out last, + 1; 0 when none is, or it was passed.
//   taken, tail: the walk writes them under the lock. Slots from head to
//     taken are the walk's, taken and not yet handed out; from taken to
//     tail they are queued, being read or read; tail - head never passes
//     RING_SLOTS. reader_next, reader_in: the reader, under the lock; it
//     is in one ring at most.
//   A slot's state: under the lock. The walk stores QUEUED as it publishes
//     what it filled, and TAKEN as it takes it; the reader moves QUEUED to
//     READING as it claims it, and READING to READ as it publishes it.
//   A slot's entry and `held`: the walk writes name and type of the slots
//     past tail (no one else looks at them), and the status of a slot it
//     took unread. The reader copies name and type of a slot as it claims
//     it and reads from its copy; it writes status and `held` under the
//     lock, and only while the slot is still READING. Once TAKEN, the slot
//     is the walk's: it passes `held` to the closers (pass,
//     posix_ahead_stop) or closes it (posix_ahead_give_back).
//
// When a slot may be used again. The walk fills the slot of the entry
// `tail` only while tail - head < RING_SLOTS, that is once it has taken the
// slot's entry before (TAKEN) and passed it: fill runs only in
// posix_ahead_next, after pass, so the descriptor of the entry handed out
// last has gone to the closers and `handed` is cleared. The reader may
// still be reading a slot the walk took from it and filled again: it then
// finds it no longer READING, and hands the file it held to the closers.
//
// Waiting. Every wait is on a work queue (work_queue.h): the reader sleeps
// on the walk's requests, the closers on their descriptors, the walk on
// room among those; and the walk waits for the reader only to see it out
// of a ring it frees, or out of the rings it empties: recalled, the reader
// ends its work as it ends the batch of slots it reads.
#include "posix/files/lookahead.h"
#include "posix/test_seams.h"
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <pthread.h>
#include <unistd.h>

// ---- Tuning -----------------------------------------------------------------------
//
// A walk's listing starts its look-ahead at its first entry (listing_entries.cpp),
// in small directories too: the walk reads what the reader has not, so a
// ring costs little more than the plain path where the reader is late.

// The ring is filled again, and the reader asked for more, when half of it
// has been taken.
enum { REFILL_AT = RING_SLOTS / 2 };
// The walk takes the slots read by batches of TAKE_BATCH at most: it takes
// posix_ahead_lock once a batch.
enum { TAKE_BATCH = 16 };
// Rings open at once (listings one inside another); past it, the plain path.
enum { MAX_RINGS = 256 };
// The helpers' stacks: they make a few system calls and recurse nowhere.
static const size_t HELPER_STACK = 64 * 1024;

// ---- Shared state -----------------------------------------------------------------

// What the walk and the reader share (see the top of the file), under the
// lock: the open rings, innermost last. The reader works on the innermost
// one, the listing the walk is in.
CRITICAL_SECTION posix_ahead_lock;
static posix_ahead *rings[MAX_RINGS];
static int ring_count;
posix_ahead *posix_innermost;

unsigned posix_first_unread(const posix_ahead *ring)
{
    return static_cast<int>(ring->reader_next - ring->taken) < 0 ? ring->taken : ring->reader_next;
}

posix_ahead *posix_ring_to_read(void)
{
    for (int r = ring_count - 1; r >= 0; r--)
        if (posix_first_unread(rings[r]) != rings[r]->tail)
            return rings[r];
    return nullptr;
}

// 0: not tried; 1: running; -1: cannot run (the plain path for good).
// The walk's thread alone.
static int helpers;
// What the walk told of its threads (platform_walk_threads): the processors
// the process may run on, and how many of its workers are at work.
static std::atomic<int> processors{0};
static std::atomic<int (*)(void)> workers_at_work{nullptr};

void platform_walk_threads(int count, int (*at_work)(void))
{
    workers_at_work.store(at_work);
    processors.store(count);
}

// The helpers only use a processor that no walk needs: while this thread
// and the workers at work have one each, the walk reads its statuses
// itself (as it does every one the reader has not come to) and the reader
// rests, rather than take turns with the walks. With one processor to run
// on, the helpers would only take turns with the walk: the plain path is
// the faster one there.
bool posix_processor_spare(void)
{
    int (*at_work)(void) = workers_at_work.load();
    return at_work && processors.load() > at_work() + 1;
}

// ---- Starting ---------------------------------------------------------------------

bool posix_start_helper(void *(*body)(void *))
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, HELPER_STACK);
    pthread_t thread;
    int err = posix_calls.pthread_create(&thread, &attr, body, nullptr);
    pthread_attr_destroy(&attr);
    return err == 0;
}

// The reader and a closer at least, or none: the plain path then runs for good.
static bool start_helpers(void)
{
    if (helpers != 0)
        return helpers == 1;
    InitializeCriticalSection(&posix_ahead_lock);
    posix_held_cap = posix_held_cap_now();
    // The helpers take no signal: every one goes where it went before.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    bool reader = posix_closers_start(processors.load()) > 0 && posix_reader_start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Closers without a reader sleep for good: they are given nothing.
    helpers = reader ? 1 : -1;
    if (reader) {
        posix_set_before_input_wait(posix_ahead_flush);
        posix_set_at_exit(POSIX_AT_EXIT_FILES, posix_ahead_drain);
    }
    return reader;
}

posix_ahead *posix_ahead_start(int dirfd, DIR *dir, unsigned long fs_type)
{
    // A listing started while every processor has a walk is read plainly to its end.
    if (ring_count == MAX_RINGS || !posix_processor_spare() || !posix_fs_frees_held_files_privately(fs_type) || !start_helpers())
        return nullptr;
    posix_ahead *ring = new (std::nothrow) posix_ahead;
    if (!ring)
        return nullptr;
    ring->dirfd = dirfd;
    ring->dir = dir;
    ring->hold_files = posix_held_cap > 0;
    ring->ended = false;
    ring->end_err = 0;
    ring->handed = 0;
    ring->head = ring->taken = ring->tail = ring->reader_next = 0;
    ring->reader_in = false;
    // No slot is looked at before `fill` has written it: a small directory
    // touches only the slots it uses.
    EnterCriticalSection(&posix_ahead_lock);
    rings[ring_count++] = ring;
    posix_innermost = ring;
    LeaveCriticalSection(&posix_ahead_lock);
    return ring;
}

// ---- The walk's side --------------------------------------------------------------

// The entry handed out before is passed: its descriptor goes to the closers,
// and its slot is free again.
static void pass(posix_ahead *ring)
{
    if (!ring->handed)
        return;
    ahead_slot *slot = &ring->slots[(ring->handed - 1) % RING_SLOTS];
    ring->handed = 0;
    if (slot->held >= 0) {
        posix_closers_let_go(slot->held, slot->entry.st.size);
        slot->held = -1;
    }
}

// Fills the free slots from readdir, as the plain path reads it: "." and
// ".." and names too long for Windows passed over, then publishes them;
// the reader is asked to read them.
static void fill(posix_ahead *ring)
{
    unsigned tail = ring->tail;
    while (!ring->ended && tail - ring->head < RING_SLOTS) {
        errno = 0;
        struct dirent *entry = posix_calls.readdir(ring->dir);
        if (!entry) {
            ring->ended = true;
            ring->end_err = errno;
            break;
        }
        size_t length = strlen(entry->d_name);
        if (posix_passed_over(entry->d_name, length))
            continue;
        ahead_slot *slot = &ring->slots[tail++ % RING_SLOTS];
        memcpy(slot->entry.name, entry->d_name, length + 1);
        slot->entry.type = entry->d_type;
        slot->held = -1;
    }
    if (tail == ring->tail)
        return;
    EnterCriticalSection(&posix_ahead_lock);
    for (unsigned i = ring->tail; i != tail; i++)
        ring->slots[i % RING_SLOTS].state = SLOT_QUEUED;
    ring->tail = tail;
    bool ask = posix_reader_to_ask(ring);
    LeaveCriticalSection(&posix_ahead_lock);
    if (ask)
        posix_reader_ask();
}

// Takes the slot at the head, and the slots read that follow it, up to
// TAKE_BATCH; whether the one at the head is unread. Queued, or the reader
// on it, the walk reads it itself, as the plain path does, and never waits.
static bool take_batch(posix_ahead *ring)
{
    EnterCriticalSection(&posix_ahead_lock);
    ahead_slot *first = &ring->slots[ring->taken % RING_SLOTS];
    bool unread = first->state != SLOT_READ;
    first->state = SLOT_TAKEN;
    ring->taken++;
    for (int count = 1; count < TAKE_BATCH && ring->taken != ring->tail; count++) {
        ahead_slot *slot = &ring->slots[ring->taken % RING_SLOTS];
        if (slot->state != SLOT_READ)
            break;
        slot->state = SLOT_TAKEN;
        ring->taken++;
    }
    LeaveCriticalSection(&posix_ahead_lock);
    return unread;
}

int posix_ahead_next(posix_ahead *ring, posix_ahead_entry **entry)
{
    pass(ring);
    if (ring->tail - ring->head <= REFILL_AT)
        fill(ring);
    if (ring->head == ring->tail) {
        errno = ring->end_err;
        return ring->end_err ? -1 : 0;
    }
    bool read_here = false;
    if (ring->head == ring->taken)
        read_here = take_batch(ring);
    ahead_slot *slot = &ring->slots[ring->head++ % RING_SLOTS];
    ring->handed = ring->head;
    if (read_here)
        slot->entry.err = posix_status_at(ring->dirfd, slot->entry.name, AT_SYMLINK_NOFOLLOW, &slot->entry.st);
    *entry = &slot->entry;
    return 1;
}

// Under posix_ahead_lock: `ring` is no longer open; the ring around it, if any,
// is the innermost again.
static void unlink_ring(posix_ahead *ring)
{
    for (int r = 0; r < ring_count; r++)
        if (rings[r] == ring) {
            memmove(&rings[r], &rings[r + 1], sizeof rings[0] * static_cast<size_t>(ring_count - r - 1));
            ring_count--;
            break;
        }
    posix_innermost = ring_count ? rings[ring_count - 1] : nullptr;
}

void posix_ahead_stop(posix_ahead *ring)
{
    EnterCriticalSection(&posix_ahead_lock);
    unlink_ring(ring);
    bool reader_in = ring->reader_in;
    bool ask = !reader_in && posix_reader_to_ask(posix_innermost);
    LeaveCriticalSection(&posix_ahead_lock);
    // The reader ends the slots it reads, and is asked again once out: a
    // request put before would keep it at work while the walk waits.
    if (reader_in) {
        posix_reader_wait_out();
        EnterCriticalSection(&posix_ahead_lock);
        ask = posix_reader_to_ask(posix_innermost);
        LeaveCriticalSection(&posix_ahead_lock);
    }
    if (ask)
        posix_reader_ask();
    pass(ring);
    for (unsigned i = ring->head; i != ring->tail; i++) {
        ahead_slot *slot = &ring->slots[i % RING_SLOTS];
        if (slot->held >= 0)
            posix_closers_let_go(slot->held, 0);
    }
    // Within other rings the closers go by batches; out of the last one,
    // what waits is closed now.
    if (ring_count == 0)
        posix_closers_release();
    delete ring;
}

void posix_ahead_flush(void)
{
    if (helpers == 1)
        posix_closers_release();
}

void posix_ahead_drain(void)
{
    if (helpers == 1)
        posix_closers_wait_all();
}

void posix_ahead_settle(void)
{
    if (helpers != 1)
        return;
    posix_reader_wait_all();
    posix_closers_wait_all();
}

void posix_ahead_recount(void)
{
    if (helpers != 1)
        return;
    posix_ahead_settle();
    EnterCriticalSection(&posix_ahead_lock);
    posix_held_cap = posix_held_cap_now();
    LeaveCriticalSection(&posix_ahead_lock);
}

// ---- Descriptors given back -------------------------------------------------------

// The look-ahead serves the walk of one thread: the first that asks for it,
// never one the program started (its workers walk without it).
// A thread that ends lets another one have it.
static std::atomic<bool> ahead_claimed{false};
static thread_local struct ahead_claim {
    bool mine = false;
    ~ahead_claim()
    {
        if (mine)
            ahead_claimed.store(false);
    }
} ahead_claim;

bool posix_ahead_may_start(void)
{
    if (ahead_claim.mine)
        return true;
    if (posix_on_started_thread())
        return false;
    bool claimed = false;
    ahead_claim.mine = ahead_claimed.compare_exchange_strong(claimed, true);
    return ahead_claim.mine;
}

// Under posix_ahead_lock: takes every descriptor the ring's slots hold from the
// one handed out last on into `fds`; how many.
static int take_held(posix_ahead *ring, int *fds)
{
    int count = 0;
    unsigned first = ring->handed ? ring->handed - 1 : ring->head;
    for (unsigned i = first; i != ring->tail; i++) {
        ahead_slot *slot = &ring->slots[i % RING_SLOTS];
        if (slot->held >= 0) {
            fds[count++] = slot->held;
            slot->held = -1;
        }
    }
    return count;
}

bool posix_ahead_give_back(void)
{
    // The rings are the walk's of that one thread, which alone may change them.
    if (!ahead_claim.mine || helpers != 1 || posix_held_count.load() == 0)
        return false;
    // Closed off the lock.
    int fds[POSIX_MAX_HELD];
    int count = 0;
    bool reader_in = false;
    EnterCriticalSection(&posix_ahead_lock);
    posix_held_cap = 0;
    for (int r = 0; r < ring_count; r++) {
        count += take_held(rings[r], fds + count);
        reader_in = reader_in || rings[r]->reader_in;
    }
    LeaveCriticalSection(&posix_ahead_lock);
    for (int i = 0; i < count; i++)
        posix_held_release(fds[i]);
    // The reader lets go what it holds as it ends its slot; what waits for
    // the closers is closed by them.
    if (reader_in)
        posix_reader_wait_out();
    posix_closers_wait_all();
    return true;
}
