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
// order; the walk takes them in order, reading a status itself when the
// reader has not come to it yet, so that it never waits for more than the
// one slot the reader is working on. The ring is allocated with the
// listing; nothing is allocated per entry, and the descriptors held are
// counted against a fixed cap.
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
// look-ahead serves), one reader, and up to MAX_CLOSERS closers.
//   A ring's dirfd, dir and hold_files: the walk, before the ring is
//     published under the lock; read-only after.
//   ended, end_err, handed: the walk alone. `handed` is the index of the
//     entry handed out last, + 1; 0 when none is, or it was passed.
//   head, tail: the walk alone writes them; the reader reads them. Slots
//     from head to tail are queued, being read or read; tail - head
//     never passes RING_SLOTS.
//   reader_next: the reader alone (set to 0 before the ring is published).
//   A slot's state: the walk stores QUEUED (fill) and TAKEN (next); the
//     reader moves QUEUED to READING by compare-and-swap and stores READ.
//     Whoever wins QUEUED (the reader to READING, the walk to TAKEN) reads
//     the status; the other one does not touch the entry.
//   A slot's entry: name and type by the walk before it stores QUEUED
//     (with `held` at -1); the status by the one that won the slot, and
//     `held` by the reader when it won, seen by the walk once it reads
//     READ. After that `held` is the walk's (pass, give_back_ring).
//   The close queue: the walk alone puts descriptors in (close_in); the
//     closers take them by compare-and-swap on close_out.
//   held_count: everyone (a descriptor claimed, let go, closed); held_cap:
//     set as the helpers start, 0 once the walk gives every one back.
//   rings, ring_count, innermost: the walk, under the lock; the reader
//     reads innermost. reader_ring: the reader, the ring it is in, which
//     the walk waits out before it frees or empties a ring.
//
// When a slot may be used again. The walk fills the slot of the entry
// `tail` only while tail - head < RING_SLOTS, that is once it has taken the
// slot's entry before (TAKEN) and passed it: fill runs only in
// posix_ahead_next, after pass, so the descriptor of the entry handed out
// last has gone to the closers and `handed` is cleared. A slot is never
// refilled while it is READING: the walk waits for READ before it takes
// it. The reader may still claim a slot that the walk has taken and
// refilled since the reader looked at head (it was slow); it then reads
// the status of the new entry, which is queued and its own to read, only
// out of order: harmless.
//
// Sleeping. The reader, the closers and the walk sleep on condition
// variables of one mutex, each with an atomic flag that says it sleeps (a
// count for the closers), so that a waker takes the mutex only when
// someone sleeps. That is a store then a load on each side (the work
// published, then the flag read; the flag set, then the work read): it
// holds only with sequentially consistent ordering, the default of every
// atomic operation here, which is why none of them is weaker but the close
// queue's own slots (ordered by close_in and close_out around them).
#include "posix/files/files.h"
#include "posix/test_seams.h"
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

// ---- Tuning -----------------------------------------------------------------------
//
// A walk's listing starts its look-ahead at its first entry (listings.cpp),
// in small directories too: with the reader kept awake a ring costs less
// than the statuses it reads off the walk's thread.

// The reader keeps up to a ring ahead of the walk, and is woken when half
// of it has been taken.
enum { RING_SLOTS = 64, REFILL_AT = RING_SLOTS / 2 };
// Rings open at once (listings one inside another); past it, the plain path.
enum { MAX_RINGS = 256 };
// Descriptors queued for the closers, and how many queued wake them.
enum { CLOSE_QUEUE = 256, CLOSE_BATCH = 64 };
// Freeing a large file, or any on a file system slow to free, takes long
// enough that one closer falls behind the walk: up to MAX_CLOSERS run, one
// a processor (the walk mostly waits while they free). The first closer is
// woken for the queue; the others only by a file of LARGE_FILE bytes or
// more let go, or by a queue half full: small files on a fast file system
// are closed by the first alone, which costs less (two closers taking turns
// at them were 15% slower on two processors).
enum { MAX_CLOSERS = 4 };
static const uint64_t LARGE_FILE = 1 << 20;
// Descriptors held at most: half of what is free past DESCRIPTORS_SPARE,
// and never more than MAX_HELD (descriptor_cap).
static const rlim_t DESCRIPTORS_SPARE = 512;
static const rlim_t MAX_HELD = 256;
// The open descriptors are counted by poll up to `scan_limit`, `scan_batch`
// at a time.
static const rlim_t scan_limit = 65536;
static const nfds_t scan_batch = 256;
// The helpers' stacks: they make a few system calls and recurse nowhere.
static const size_t HELPER_STACK = 64 * 1024;
// A thread woken from sleep runs again only after hundreds of microseconds
// on a virtual machine, longer than a walk in small directories takes to
// open its next listing. So the reader stays awake this long after its
// last work, and a thread that waits for the other to finish a step it is
// in (a few microseconds) waits this long, before either sleeps. Awake,
// each gives its processor to any thread ready to run.
static const long READER_AWAKE_NS = 200 * 1000;
static const long STEP_WAIT_NS = 50 * 1000;

// ---- Rings ------------------------------------------------------------------------

enum slot_state {
    SLOT_QUEUED,    // named by readdir, status not read
    SLOT_READING,   // the reader is reading it
    SLOT_READ,      // status read by the reader
    SLOT_TAKEN,     // handed to the walk, or free
};

struct ahead_slot {
    std::atomic<int> state;
    int held;               // the file's descriptor, or -1
    posix_ahead_entry entry;
};

struct posix_ahead {
    int dirfd;
    DIR *dir;
    bool hold_files;
    bool ended;                   // readdir gave its last entry, or failed
    int end_err;                  // its errno when it failed
    unsigned handed;              // the entry handed out last, + 1 (0: none, or passed)
    std::atomic<unsigned> head;   // the next slot to hand out (the walk's)
    std::atomic<unsigned> tail;   // the next slot to fill (the walk's)
    unsigned reader_next;         // the next slot the reader looks at
    ahead_slot slots[RING_SLOTS];
};

// ---- Shared state ---------------------------------------------------------------------

// The mutex of the condition variables below, taken to sleep, to wake a
// sleeper and to see whether the helpers are idle (posix_ahead_settle); it
// also guards rings and ring_count, as a ring opens or closes, and
// posix_ahead_give_back holds it while it waits the reader out and closes
// what every ring holds. It may be taken under a listing chain's lock
// (listings.cpp), never the other way.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t reader_wakes = PTHREAD_COND_INITIALIZER;
static pthread_cond_t walk_wakes = PTHREAD_COND_INITIALIZER;
static pthread_cond_t closer_wakes = PTHREAD_COND_INITIALIZER;   // the first closer's
static pthread_cond_t more_closer_wakes = PTHREAD_COND_INITIALIZER;
static std::atomic<bool> reader_sleeping;
static std::atomic<bool> walk_waiting;
// Closers asleep, all of them and the first.
static std::atomic<int> closers_asleep;
static std::atomic<bool> first_closer_asleep;

// The open rings, innermost last (changed under the lock): the reader works
// on the innermost one, the listing the walk is in.
static posix_ahead *rings[MAX_RINGS];
static int ring_count;
static std::atomic<posix_ahead *> innermost;
// The ring the reader is working in, so that a ring is freed only once the
// reader is out of it.
static std::atomic<posix_ahead *> reader_ring;

// Descriptors for the closers: the walk puts them in, the closers take them.
static std::atomic<int> close_queue[CLOSE_QUEUE];
static std::atomic<unsigned> close_in, close_out;
static int closers;

// Descriptors held or waiting to be closed, and how many may be.
static std::atomic<int> held_count;
static std::atomic<int> held_cap;

// 0: not tried; 1: running; -1: cannot run (the plain path for good).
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
static bool processor_spare(void)
{
    int (*at_work)(void) = workers_at_work.load();
    return at_work && processors.load() > at_work() + 1;
}

// Wakes `who` if it sleeps; its own check for work comes after it says so.
// The flag is read after the work was published, and set before the work is
// read again: both sequentially consistent (see the top of the file).
static void wake(std::atomic<bool> *sleeping, pthread_cond_t *cond)
{
    if (!sleeping->load())
        return;
    pthread_mutex_lock(&lock);
    pthread_cond_broadcast(cond);
    pthread_mutex_unlock(&lock);
}

static long monotonic_ns(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000000000L + now.tv_nsec;
}

// Waits up to `ns` for `done()`, awake; whether it came.
template <typename test>
static bool awake_until(long ns, test done)
{
    long start = 0;
    while (!done()) {
        long now = monotonic_ns();
        if (start == 0)
            start = now;
        else if (now - start > ns)
            return false;
        sched_yield();
    }
    return true;
}

// Sleeps on `cond` unless `work()` says there is something to do.
static void sleep_unless(std::atomic<bool> *sleeping, pthread_cond_t *cond, bool (*work)(void))
{
    pthread_mutex_lock(&lock);
    sleeping->store(true);
    if (!work())
        pthread_cond_wait(cond, &lock);
    sleeping->store(false);
    pthread_mutex_unlock(&lock);
}

// ---- The reader ------------------------------------------------------------------------

// One more descriptor may be held, counted; false at the cap.
static bool claim_descriptor(void)
{
    if (held_count.fetch_add(1) < held_cap.load())
        return true;
    held_count.fetch_sub(1);
    return false;
}

// Reads the status of the slot's entry as the plain path would, holding a
// regular file by a descriptor when it may. Nothing else touches the slot.
static void read_status(posix_ahead *ring, ahead_slot *slot)
{
    posix_ahead_entry *entry = &slot->entry;
    slot->held = -1;
    bool regular = entry->type == DT_REG || entry->type == DT_UNKNOWN;
    if (ring->hold_files && regular && claim_descriptor()) {
        int fd = posix_hold_listed_file(ring->dirfd, entry->name);
        if (fd >= 0 && posix_status_of_held_file(fd, &entry->st) == 0) {
            entry->err = 0;
            // Of readdir's unknown types, a regular file alone is held.
            if (S_ISREG(entry->st.mode)) {
                slot->held = fd;
                return;
            }
            posix_calls.close(fd);
            held_count.fetch_sub(1);
            return;
        }
        if (fd >= 0)
            posix_calls.close(fd);
        held_count.fetch_sub(1);
    }
    // The plain path's own call, also when holding failed.
    entry->err = posix_status_at(ring->dirfd, entry->name, AT_SYMLINK_NOFOLLOW, &entry->st);
}

static bool ring_has_queued(posix_ahead *ring)
{
    unsigned next = ring->reader_next;
    unsigned head = ring->head.load() + 1;
    return static_cast<int>(ring->tail.load() - (next < head ? head : next)) > 0;
}

// Called with the lock held, which keeps the innermost ring from being freed.
static bool reader_has_work(void)
{
    posix_ahead *ring = innermost.load();
    return ring && ring_has_queued(ring) && processor_spare();
}

// Reads the queued slots of `ring` in order while it stays the innermost;
// whether it read any.
static bool read_ring(posix_ahead *ring)
{
    bool read_any = false;
    for (;;) {
        // The slot at the head is the one the walk takes next, most likely
        // before this is done: the reader keeps a slot ahead of it.
        unsigned head = ring->head.load() + 1;
        if (ring->reader_next < head)
            ring->reader_next = head;
        if (static_cast<int>(ring->tail.load() - ring->reader_next) <= 0 || innermost.load() != ring ||
            !processor_spare())
            return read_any;
        ahead_slot *slot = &ring->slots[ring->reader_next % RING_SLOTS];
        ring->reader_next++;
        int expected = SLOT_QUEUED;
        if (!slot->state.compare_exchange_strong(expected, SLOT_READING))
            continue;  // the walk came first and reads it itself
        read_status(ring, slot);
        read_any = true;
        slot->state.store(SLOT_READ);
        wake(&walk_waiting, &walk_wakes);
    }
}

// One look at the innermost ring; whether there was work in it.
static bool read_innermost(void)
{
    posix_ahead *ring = innermost.load();
    if (!ring)
        return false;
    // Announced before it is checked again, so that a ring being closed is
    // either seen gone here or waited for there.
    reader_ring.store(ring);
    bool read_any = innermost.load() == ring && read_ring(ring);
    reader_ring.store(nullptr);
    wake(&walk_waiting, &walk_wakes);
    return read_any;
}

static void *reader_main(void *)
{
    for (;;) {
        if (read_innermost() || awake_until(READER_AWAKE_NS, read_innermost))
            continue;
        sleep_unless(&reader_sleeping, &reader_wakes, reader_has_work);
    }
    return nullptr;
}

// ---- The closer ---------------------------------------------------------------------------

static bool closer_has_work(void)
{
    return close_out.load() != close_in.load();
}

static void wake_closers(void)
{
    if (!first_closer_asleep.load())
        return;
    pthread_mutex_lock(&lock);
    pthread_cond_signal(&closer_wakes);
    pthread_mutex_unlock(&lock);
}

// The first closer, and one more of the others.
static void wake_more_closers(void)
{
    if (closers_asleep.load() == 0)
        return;
    pthread_mutex_lock(&lock);
    pthread_cond_signal(&closer_wakes);
    pthread_cond_signal(&more_closer_wakes);
    pthread_mutex_unlock(&lock);
}

static void closer_sleep(bool first)
{
    pthread_mutex_lock(&lock);
    closers_asleep.fetch_add(1);
    if (first)
        first_closer_asleep.store(true);
    if (!closer_has_work())
        pthread_cond_wait(first ? &closer_wakes : &more_closer_wakes, &lock);
    if (first)
        first_closer_asleep.store(false);
    closers_asleep.fetch_sub(1);
    pthread_mutex_unlock(&lock);
}

// Claims the next queued descriptor; false when none is left. Its slot is
// read before the claim: once claimed, the walk may fill it again.
static bool take_queued(int *fd)
{
    unsigned out = close_out.load();
    while (out != close_in.load()) {
        int queued = close_queue[out % CLOSE_QUEUE].load(std::memory_order_relaxed);
        if (close_out.compare_exchange_weak(out, out + 1)) {
            *fd = queued;
            return true;
        }
    }
    return false;
}

// `first` is null for the first closer.
static void *closer_main(void *first)
{
    for (;;) {
        int fd;
        // The last reference to a deleted file: its freeing happens here.
        while (take_queued(&fd)) {
            posix_calls.close(fd);
            held_count.fetch_sub(1);
            wake(&walk_waiting, &walk_wakes);
        }
        closer_sleep(first == nullptr);
    }
    return nullptr;
}

static bool close_queue_full(void)
{
    return close_in.load() - close_out.load() == CLOSE_QUEUE;
}

// The walk's thread sleeps while `busy` holds, the closers woken first; a
// closer wakes it whenever it has taken descriptors off the queue.
static void walk_waits_while(bool (*busy)(void))
{
    while (busy()) {
        wake_more_closers();
        pthread_mutex_lock(&lock);
        walk_waiting.store(true);
        if (busy())
            pthread_cond_wait(&walk_wakes, &lock);
        walk_waiting.store(false);
        pthread_mutex_unlock(&lock);
    }
}

// Hands a held descriptor to the closers, from the thread that takes the
// ring's entries: close_in is no one else's. A full queue is waited on,
// never closed here: the walk's thread would pay for the freeing the
// closers are there for.
static void let_go(int fd, bool large)
{
    walk_waits_while(close_queue_full);
    unsigned in = close_in.load();
    close_queue[in % CLOSE_QUEUE].store(fd, std::memory_order_relaxed);
    close_in.store(in + 1);
    // A large file or a queue half full wakes one more closer; small files
    // the first, by batches.
    unsigned queued = in + 1 - close_out.load();
    if (large || queued >= CLOSE_QUEUE / 2)
        wake_more_closers();
    else if (queued >= CLOSE_BATCH)
        wake_closers();
}

void posix_ahead_flush(void)
{
    if (helpers == 1 && closer_has_work())
        wake_closers();
}

void posix_ahead_drain(void)
{
    if (helpers != 1)
        return;
    walk_waits_while(closer_has_work);
}

void posix_ahead_settle(void)
{
    if (helpers != 1)
        return;
    posix_ahead_flush();
    for (;;) {
        pthread_mutex_lock(&lock);
        bool idle = closers_asleep.load() == closers && !closer_has_work() && reader_sleeping.load() &&
                    !reader_has_work();
        pthread_mutex_unlock(&lock);
        if (idle)
            return;
        usleep(1000);
    }
}

// ---- Starting --------------------------------------------------------------------------------

// The descriptors open in this process, counted by poll, which marks a
// closed one POLLNVAL: no /proc needed. Past `scan_limit` they count as
// free; were they not, the walk's own opens would still come first.

static int open_descriptors(rlim_t limit)
{
    int open = 0;
    rlim_t end = limit < scan_limit ? limit : scan_limit;
    for (rlim_t base = 0; base < end; base += scan_batch) {
        struct pollfd batch[scan_batch];
        nfds_t count = end - base < scan_batch ? static_cast<nfds_t>(end - base) : scan_batch;
        for (nfds_t i = 0; i < count; i++)
            batch[i] = {static_cast<int>(base + i), 0, 0};
        if (posix_calls.poll(batch, count, 0) < 0)
            return -1;
        for (nfds_t i = 0; i < count; i++)
            open += !(batch[i].revents & POLLNVAL);
    }
    return open;
}

int posix_descriptors_free(void)
{
    struct rlimit limit;
    if (posix_calls.getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    int open = open_descriptors(limit.rlim_cur);
    if (open < 0)
        return -1;
    rlim_t free = limit.rlim_cur > static_cast<rlim_t>(open) ? limit.rlim_cur - static_cast<rlim_t>(open) : 0;
    return free > INT_MAX ? INT_MAX : static_cast<int>(free);
}

int posix_ahead_share(int free)
{
    // Well below what is free: the walk itself needs a descriptor per
    // level, and they must never run out because files are held.
    rlim_t spare = free > static_cast<int>(DESCRIPTORS_SPARE) ? (free - DESCRIPTORS_SPARE) / 2 : 0;
    return spare > MAX_HELD ? static_cast<int>(MAX_HELD) : static_cast<int>(spare);
}

// What is free is the limit less what the process has open (inherited
// ones included), counted once, as the helpers start.
static int descriptor_cap(void)
{
    int free = posix_descriptors_free();
    return free < 0 ? 0 : posix_ahead_share(free);
}

static bool start_one(void *(*body)(void *), void *arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, HELPER_STACK);
    pthread_t thread;
    int err = posix_calls.pthread_create(&thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return err == 0;
}

// The reader and a closer at least, or none: the plain path then runs for good.
static bool start_helpers(void)
{
    if (helpers == 1)
        return true;
    if (helpers == -1)
        return false;
    // The helpers take no signal: every one goes where it went before.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    held_cap = descriptor_cap();
    int wanted = processors.load() < MAX_CLOSERS ? processors.load() : MAX_CLOSERS;
    closers = 0;
    while (closers < wanted && start_one(closer_main, closers == 0 ? nullptr : &closers))
        closers++;
    bool reader = closers > 0 && start_one(reader_main, nullptr);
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
    if (ring_count == MAX_RINGS || !processor_spare() || !posix_fs_frees_held_files_privately(fs_type) || !start_helpers())
        return nullptr;
    posix_ahead *ring = new (std::nothrow) posix_ahead;
    if (!ring)
        return nullptr;
    ring->dirfd = dirfd;
    ring->dir = dir;
    ring->hold_files = held_cap.load() > 0;
    ring->ended = false;
    ring->end_err = 0;
    ring->handed = 0;
    ring->head.store(0);
    ring->tail.store(0);
    ring->reader_next = 0;
    // No slot is looked at before `fill` has written it: a small directory
    // touches only the slots it uses.
    pthread_mutex_lock(&lock);
    rings[ring_count++] = ring;
    innermost.store(ring);
    pthread_mutex_unlock(&lock);
    return ring;
}

// ---- The walk's side -------------------------------------------------------------------------

// The entry handed out before is passed: its descriptor goes to the closer,
// and its slot is free again.
static void pass(posix_ahead *ring)
{
    if (!ring->handed)
        return;
    ahead_slot *slot = &ring->slots[(ring->handed - 1) % RING_SLOTS];
    ring->handed = 0;
    if (slot->held >= 0) {
        let_go(slot->held, slot->entry.st.size >= LARGE_FILE);
        slot->held = -1;
    }
}

// Fills the free slots from readdir, as the plain path reads it: "." and
// ".." and names too long for Windows passed over. The reader sees a slot
// once `tail` covers it.
static unsigned fill(posix_ahead *ring)
{
    unsigned count = 0;
    unsigned tail = ring->tail.load();
    while (!ring->ended && tail - ring->head.load() < RING_SLOTS) {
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
        ahead_slot *slot = &ring->slots[tail % RING_SLOTS];
        memcpy(slot->entry.name, entry->d_name, length + 1);
        slot->entry.type = entry->d_type;
        slot->held = -1;
        slot->state.store(SLOT_QUEUED);
        tail++;
        count++;
    }
    ring->tail.store(tail);
    return count;
}

static bool slot_not_reading(ahead_slot *slot)
{
    return slot->state.load() != SLOT_READING;
}

int posix_ahead_next(posix_ahead *ring, posix_ahead_entry **entry)
{
    pass(ring);
    unsigned head = ring->head.load();
    if (ring->tail.load() - head <= REFILL_AT && fill(ring) > 0 && processor_spare())
        wake(&reader_sleeping, &reader_wakes);
    if (head == ring->tail.load()) {
        errno = ring->end_err;
        return ring->end_err ? -1 : 0;
    }
    ahead_slot *slot = &ring->slots[head % RING_SLOTS];
    int state = SLOT_QUEUED;
    // The reader has not come to it: read it here, as the plain path does.
    bool read_here = slot->state.compare_exchange_strong(state, SLOT_TAKEN);
    if (!read_here) {
        if (state == SLOT_READING && !awake_until(STEP_WAIT_NS, [slot] { return slot_not_reading(slot); })) {
            pthread_mutex_lock(&lock);
            walk_waiting.store(true);
            while (!slot_not_reading(slot))
                pthread_cond_wait(&walk_wakes, &lock);
            walk_waiting.store(false);
            pthread_mutex_unlock(&lock);
        }
        slot->state.store(SLOT_TAKEN);
    }
    ring->handed = head + 1;
    ring->head.store(head + 1);
    if (read_here)
        slot->entry.err = posix_status_at(ring->dirfd, slot->entry.name, AT_SYMLINK_NOFOLLOW, &slot->entry.st);
    *entry = &slot->entry;
    return 1;
}


void posix_ahead_stop(posix_ahead *ring)
{
    pthread_mutex_lock(&lock);
    for (int r = 0; r < ring_count; r++)
        if (rings[r] == ring) {
            memmove(&rings[r], &rings[r + 1], sizeof rings[0] * static_cast<size_t>(ring_count - r - 1));
            ring_count--;
            break;
        }
    innermost.store(ring_count ? rings[ring_count - 1] : nullptr);
    pthread_mutex_unlock(&lock);
    if (!awake_until(STEP_WAIT_NS, [ring] { return reader_ring.load() != ring; })) {
        pthread_mutex_lock(&lock);
        walk_waiting.store(true);
        while (reader_ring.load() == ring)
            pthread_cond_wait(&walk_wakes, &lock);
        walk_waiting.store(false);
        pthread_mutex_unlock(&lock);
    }
    pass(ring);
    for (unsigned i = ring->head.load(); i != ring->tail.load(); i++) {
        ahead_slot *slot = &ring->slots[i % RING_SLOTS];
        if (slot->held >= 0)
            let_go(slot->held, false);
    }
    // Within other rings the closers go by batches; out of the last one,
    // what waits is closed now.
    if (ring_count == 0)
        posix_ahead_flush();
    delete ring;
}

// ---- Descriptors given back ------------------------------------------------------------------

// Lets go every descriptor of the ring's slots from the one handed out last
// on (the reader is out of every ring).
static void give_back_ring(posix_ahead *ring)
{
    unsigned first = ring->handed ? ring->handed - 1 : ring->head.load();
    for (unsigned i = first; i != ring->tail.load(); i++) {
        ahead_slot *slot = &ring->slots[i % RING_SLOTS];
        if (slot->held >= 0) {
            posix_calls.close(slot->held);
            held_count.fetch_sub(1);
            slot->held = -1;
        }
    }
}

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

bool posix_ahead_give_back(void)
{
    // The rings are the walk's of that one thread, which alone may change them.
    if (!ahead_claim.mine || helpers != 1 || held_count.load() == 0)
        return false;
    held_cap.store(0);
    // The reader out of the rings, so that no slot is being read.
    pthread_mutex_lock(&lock);
    innermost.store(nullptr);
    walk_waiting.store(true);
    while (reader_ring.load() != nullptr)
        pthread_cond_wait(&walk_wakes, &lock);
    walk_waiting.store(false);
    for (int r = 0; r < ring_count; r++)
        give_back_ring(rings[r]);
    innermost.store(ring_count ? rings[ring_count - 1] : nullptr);
    pthread_mutex_unlock(&lock);
    wake(&reader_sleeping, &reader_wakes);
    // And what waits for the closer, closed by it.
    while (closer_has_work()) {
        wake_closers();
        usleep(100);
    }
    return true;
}
