// The look-ahead's reader: the thread that reads the statuses of a
// listing's entries ahead of the walk, and holds its regular files open.
// Asked by the walk, it reads the innermost ring, then the rings around it,
// until every slot queued is read; it sleeps on the walk's requests
// otherwise.
#include "posix/files/lookahead.h"
#include "work_queue.h"

#include <cstring>

// The reader claims and publishes its slots by batches of READ_BATCH at
// most: it takes posix_ahead_lock once a batch.
enum { READ_BATCH = 8 };

// A request is queued or being taken; under posix_ahead_lock.
static bool reader_asked;
// The walk waits the reader out of the rings: it takes no more slots;
// under posix_ahead_lock.
static bool reader_recalled;
// The walk's requests to the reader (its own lock): one at most is queued,
// as reader_asked says.
static uintptr_t request_slot[1];
static work_queue reader_requests;

bool posix_reader_to_ask(posix_ahead *ring)
{
    if (reader_asked || !ring || posix_first_unread(ring) == ring->tail || !posix_processor_spare())
        return false;
    reader_asked = true;
    return true;
}

void posix_reader_ask(void)
{
    queue_put(&reader_requests, 0, true);  // never full: one request at most
}

// Recalled, the reader ends each work it takes after its batch, also one
// asked for while the walk waits.
void posix_reader_wait_out(void)
{
    EnterCriticalSection(&posix_ahead_lock);
    reader_recalled = true;
    LeaveCriticalSection(&posix_ahead_lock);
    queue_wait_taken(&reader_requests);
    EnterCriticalSection(&posix_ahead_lock);
    reader_recalled = false;
    LeaveCriticalSection(&posix_ahead_lock);
}

void posix_reader_wait_all(void)
{
    queue_wait_all(&reader_requests);
}

// A slot the reader has claimed, read into its own copy.
struct reading {
    ahead_slot *slot;
    int dirfd;
    char name[NAME_MAX + 1];
    unsigned char type;
    bool may_hold;
    int err;
    int held;
    posix_status st;
};

// Under posix_ahead_lock: claims the next queued slots of `ring`, `most` at
// most; how many, at least one.
static int claim_batch(posix_ahead *ring, reading *batch, int most)
{
    int count = 0;
    ring->reader_next = posix_first_unread(ring);
    for (; count < most && ring->reader_next != ring->tail; count++) {
        ahead_slot *slot = &ring->slots[ring->reader_next++ % RING_SLOTS];
        slot->state = SLOT_READING;
        reading *r = &batch[count];
        r->slot = slot;
        r->dirfd = ring->dirfd;
        strcpy(r->name, slot->entry.name);
        r->type = slot->entry.type;
        bool regular = r->type == DT_REG || r->type == DT_UNKNOWN;
        r->may_hold = ring->hold_files && regular && posix_held_claim();
    }
    ring->reader_in = true;
    return count;
}

// Under posix_ahead_lock: the ring the reader reads next, `most` of its
// slots at most, and their claim into `batch`; how many. At 0 the reader
// has ended its work: every ring read, the reader recalled, or no processor
// spare for it. Its first batches in a ring are small, so that the walk,
// close behind in a small directory, finds its first slots read.
static int claim_next(posix_ahead **ring, reading *batch, int *most)
{
    posix_ahead *next = reader_recalled || !posix_processor_spare() ? nullptr : posix_ring_to_read();
    if (!next)
        return 0;
    *most = next != *ring ? 1 : *most * 2 > READ_BATCH ? READ_BATCH : *most * 2;
    *ring = next;
    return claim_batch(next, batch, *most);
}

// Reads the status of the claimed entry as the plain path would, holding a
// regular file by a descriptor when it may.
static void read_claimed(reading *r)
{
    r->held = -1;
    if (r->may_hold) {
        int fd = posix_hold_listed_file(r->dirfd, r->name);
        if (fd >= 0 && posix_status_of_held_file(fd, &r->st) == 0) {
            r->err = 0;
            // Of readdir's unknown types, a regular file alone is held.
            if (S_ISREG(r->st.mode))
                r->held = fd;
            else
                posix_held_release(fd);
            return;
        }
        posix_held_release(fd);
    }
    // The plain path's own call, also when holding failed.
    r->err = posix_status_at(r->dirfd, r->name, AT_SYMLINK_NOFOLLOW, &r->st);
}

// Under posix_ahead_lock: the status goes into the slot unless the walk has
// taken the slot meanwhile. Returns a held descriptor the slot does not
// take, for the reader to hand to the closers outside the lock, or -1.
static int publish(const reading *r)
{
    ahead_slot *slot = r->slot;
    if (slot->state != SLOT_READING)
        return r->held;
    slot->entry.err = r->err;
    slot->entry.st = r->st;
    slot->state = SLOT_READ;
    // Holding ended while it read (posix_ahead_give_back).
    if (posix_held_cap == 0)
        return r->held;
    slot->held = r->held;
    return -1;
}

// Reads the queued slots of the rings in order, innermost first, a batch
// at a time: the lock is taken once a batch, so that the walk seldom finds
// it taken. A ring the walk opens becomes the innermost, and is the one
// read from the next batch on.
static void read_rings(void)
{
    reading batch[READ_BATCH];
    posix_ahead *ring = nullptr;
    int most = 1;
    EnterCriticalSection(&posix_ahead_lock);
    reader_asked = false;
    int count = claim_next(&ring, batch, &most);
    LeaveCriticalSection(&posix_ahead_lock);
    while (count > 0) {
        for (int i = 0; i < count; i++)
            read_claimed(&batch[i]);
        int unheld[READ_BATCH];
        uint64_t sizes[READ_BATCH];
        EnterCriticalSection(&posix_ahead_lock);
        for (int i = 0; i < count; i++) {
            unheld[i] = publish(&batch[i]);
            sizes[i] = batch[i].st.size;
        }
        int published = count;
        ring->reader_in = false;
        count = claim_next(&ring, batch, &most);
        LeaveCriticalSection(&posix_ahead_lock);
        for (int i = 0; i < published; i++)
            if (unheld[i] >= 0)
                posix_closers_let_go(unheld[i], sizes[i]);
    }
}

static void *reader_main(void *)
{
    for (;;) {
        queue_take(&reader_requests);
        read_rings();
        queue_done(&reader_requests);
    }
    return nullptr;
}

bool posix_reader_start(void)
{
    queue_init(&reader_requests, request_slot, 1, 1, nullptr);
    return posix_start_helper(reader_main);
}
