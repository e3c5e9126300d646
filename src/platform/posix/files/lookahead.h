// What the parts of the look-ahead share: its rings and the walk's side
// (lookahead.cpp, whose top says who writes what), its reader
// (status_reader.cpp), its closers (closers.cpp) and the descriptors it
// holds (held_descriptors.cpp). Nothing else includes this header.
#pragma once

#include "posix/files/files.h"

#include <atomic>
#include <cstdint>

// ---- Rings (lookahead.cpp) ----------------------------------------------------------

// The reader keeps up to a ring ahead of the walk.
enum { RING_SLOTS = 64 };

enum slot_state {
    SLOT_QUEUED,    // named by readdir, status not read
    SLOT_READING,   // the reader is reading it
    SLOT_READ,      // status read by the reader
    SLOT_TAKEN,     // handed to the walk, or free
};

// A slot's state is under posix_ahead_lock; its entry and `held` go with
// the state (lookahead.cpp says who writes them when).
struct ahead_slot {
    int state;              // a slot_state
    int held;               // the file's descriptor, or -1
    posix_ahead_entry entry;
};

struct posix_ahead {
    // Set by the walk before the ring is published; read-only after.
    int dirfd;
    DIR *dir;
    bool hold_files;
    // The walk's alone.
    bool ended;                   // readdir gave its last entry, or failed
    int end_err;                  // its errno when it failed
    unsigned handed;              // the entry handed out last, + 1 (0: none, or passed)
    unsigned head;                // the next slot to hand out
    // Written by the walk under posix_ahead_lock.
    unsigned taken;               // the slots before it are the walk's
    unsigned tail;                // the next slot to fill
    // The reader's, under posix_ahead_lock.
    unsigned reader_next;         // the next slot the reader looks at
    bool reader_in;               // it is reading slots of this ring (of one ring at a time)
    ahead_slot slots[RING_SLOTS];
};

// Guards what the walk and the reader share. It is taken under a listing
// chain's lock (listings.h), never the other way, and no work queue's
// function is called under it.
extern CRITICAL_SECTION posix_ahead_lock;
// The ring of the listing the walk is in, or null; under posix_ahead_lock.
extern posix_ahead *posix_innermost;
// Under posix_ahead_lock: the first slot of `ring` the reader has not come
// to, nor the walk taken.
unsigned posix_first_unread(const posix_ahead *ring);
// Under posix_ahead_lock: the innermost open ring with a slot unread, or null.
posix_ahead *posix_ring_to_read(void);
// Whether a processor is spare for the helpers.
bool posix_processor_spare(void);

// ---- The reader (status_reader.cpp) -------------------------------------------------

// Starts the reader; whether it started.
bool posix_reader_start(void);
// Under posix_ahead_lock: whether the reader is to be asked for work in
// `ring`, the innermost, or null: then posix_reader_ask, off the lock.
bool posix_reader_to_ask(posix_ahead *ring);
void posix_reader_ask(void);
// Off posix_ahead_lock: the walk waits until the reader is out of every
// ring, which it leaves as it ends the batch it reads; until it has ended
// every work asked of it.
void posix_reader_wait_out(void);
void posix_reader_wait_all(void);

// ---- The descriptors held (held_descriptors.cpp) ----------------------------------

// Descriptors held at most.
enum { POSIX_MAX_HELD = 256 };
// Descriptors held or waiting to be closed. Atomic, under no lock: the
// reader adds one as it claims it (under posix_ahead_lock, the one thread that
// adds), and whoever closes one takes it off.
extern std::atomic<int> posix_held_count;
// How many may be held: set as the helpers start, 0 once the walk has given
// every one back (posix_ahead_give_back). The walk writes it, under
// posix_ahead_lock once the reader runs; the reader reads it under that lock.
extern int posix_held_cap;
// The cap counted from what is free as the helpers start.
int posix_held_cap_now(void);
// Claims one more descriptor under the cap; false at the cap. By the
// reader alone, under posix_ahead_lock, so no claim overshoots it.
bool posix_held_claim(void);
// Closes a held descriptor and counts it off; a claim never used (`fd` -1)
// is only counted off.
void posix_held_release(int fd);

// ---- The closers (closers.cpp) ------------------------------------------------------

// Starts up to `wanted` closers; how many started.
int posix_closers_start(int wanted);
// Hands the held descriptor of a file of `size` bytes to the closers,
// waiting while their queue is full: the walk a file it passed, the reader
// one the walk took from it unread.
void posix_closers_let_go(int fd, uint64_t size);
// The closers take what is queued now, short of a batch as it may be.
void posix_closers_release(void);
// Returns once the closers have closed everything handed to them.
void posix_closers_wait_all(void);

// ---- The helpers' threads (lookahead.cpp) -------------------------------------------

// Starts a helper thread: detached, with a small stack; whether it started.
bool posix_start_helper(void *(*body)(void *));
