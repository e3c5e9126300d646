// The parts of the open listings that their own files share: the chain of
// each thread's listings and its lock. The listing itself (posix_listing)
// and what the rest of the file half calls are in files.h.
//   find_calls.cpp         FindFirstFileA, FindNextFileA, FindClose
//   listing_entries.cpp    the next entry of a listing, its data, the file-system check
//   listing_chains.cpp     each thread's chain, and a listing handed to another thread
//   listing_paths.cpp      the listings' paths, and the path-text cache
//   descriptor_budget.cpp  the descriptors the listings hold, and the anchors
#pragma once

#include "posix/files/files.h"

#include <pthread.h>

#include <string>
#include <vector>

// The listings of one thread. A walk opens them one inside the other;
// their paths are leading parts of one text, the innermost one's, kept once
// rather than once per level, so that a deep tree costs its path's length.
// A listing opened elsewhere than inside the innermost one takes the place
// of those it does not lie inside, which keep their own paths from then on.
//
// A listing is used by one thread at a time, and is in the chain of the
// thread that used it last: a thread that is handed a listing another one
// opened (the program's workers are) takes it into its own chain at its
// first call on it, or on a path below it.
//
// Locks, and the order they are taken in:
// - `lock` guards the chain's fields and, of each listing in it, `in_chain`
//   and `path`. It is held through the calls of the system that let a
//   listing's descriptor go or take one back as the chain changes:
//   FindClose finding the parent again (openat, a status read, close),
//   keep_within_budget and let_outer_go reading the rest of a listing and
//   closing it, an anchor closed. Another thread takes it only to look
//   into the chain or to take a listing out of it, and waits out those
//   calls.
// - A thread holds one chain's lock at a time: it lets go of another
//   chain's before it takes its own (adopt).
// - chains_lock (listing_chains.cpp) guards the list of chains alone, and is
//   taken with no chain's lock held; none is taken under it.
// - The look-ahead's lock (lookahead.cpp) may be taken under a chain's, and
//   its waits for its reader come under one (a listing's rest read from its
//   ring, its descriptors given back when an open finds none free); the
//   look-ahead takes no chain's lock.
struct listing_chain {
    pthread_mutex_t lock;
    std::vector<posix_listing *> open;      // every listing of the thread, oldest first
    std::vector<posix_listing *> nested;    // one inside the other, outermost first
    std::string nested_text;
    size_t released;                        // the first `released` nested ones let their descriptors go
    int held;                               // listings that hold a descriptor (see count_held)
    // The path-text cache, one entry a thread: `named_text` is the text
    // that named the last entry of the listing `named`, up to that entry's
    // name. A walk names each entry of a listing by the same text and the
    // name handed out, so a path that is `named_text` followed by the
    // listing's last shown name is that entry (in the listing's own
    // descriptor, as `last.name_on_disk`), and the lookup takes it without
    // normalising the path again (posix_listing_by_text).
    //   Keyed on: the caller's bytes exactly (no case ignored, no separator
    //     read), and the listing's last entry as shown.
    //   Set: by a lookup not served from it that found the last entry of
    //     a listing of this chain, for a path written as some text, a
    //     separator and that entry's shown name (posix_note_listing_text,
    //     from lookup.cpp); it replaces the one before.
    //   Not used: while the listing holds no descriptor, or has no last
    //     entry (none handed out yet, or the last one gone).
    //   Dropped: when the listing leaves the chain (it closes, or another
    //     thread takes it), and when the current directory or the drive
    //     root changes (posix_forget_listing_texts): nothing else changes
    //     what the same text leads to.
    posix_listing *named;
    std::string named_text;
};

struct listing_chain_guard {
    pthread_mutex_t *lock;
    explicit listing_chain_guard(listing_chain *chain) : lock(&chain->lock) { pthread_mutex_lock(lock); }
    ~listing_chain_guard() { pthread_mutex_unlock(lock); }
    listing_chain_guard(const listing_chain_guard &) = delete;
    listing_chain_guard &operator=(const listing_chain_guard &) = delete;
};

// ---- Chains (listing_chains.cpp) ------------------------------------------------

// The calling thread's chain, made at its first call.
listing_chain *my_chain(void);
// The listing joins the chain, nested inside the innermost listing it lies
// in; past the budget, an outer one lets its descriptor go. Under the lock.
void take_into_chain(listing_chain *chain, posix_listing *open, const std::string &path);
// The listing leaves the chain (it closes, or another thread takes it). Under the lock.
void leave_chain(listing_chain *chain, posix_listing *open);
// The listing behind a handle, taken into the caller's chain if another
// thread's held it; null when there is none. It is resumed from then on.
posix_listing *listing_of_handle(HANDLE find);

// ---- Paths (listing_paths.cpp); all under the chain's lock -------------------------

// The listing of `chain` whose directory holds `path` most closely, or null.
posix_listing *chain_above(const listing_chain *chain, const std::string &path);
// The directory's path as the caller names it, normalised.
std::string listing_path_text(const listing_chain *chain, const posix_listing *open);
// `open`, at `path`, becomes the chain's innermost nested listing: those it
// does not lie inside keep their own paths from now on.
void nest_path(listing_chain *chain, posix_listing *open, const std::string &path);
// `open`, leaving the chain, leaves the nested text, and the cache.
void drop_path(listing_chain *chain, posix_listing *open);

// ---- Descriptors (descriptor_budget.cpp) -------------------------------------------

// The chain's listings hold `change` descriptors more. Under the lock.
void count_held(listing_chain *chain, int change);
// Past the chain's budget or every chain's, its outermost listings let
// their descriptors go. Under the lock.
void keep_within_budget(listing_chain *chain);
// The open of a listing found no descriptor free: the outer listings of
// the caller's chain let theirs go, as far as they can. Returns whether one did.
bool let_outer_go(void);
// `open` closes: the listing it lies right inside takes its descriptor
// back through `open`'s "..". Under the lock.
void give_back_parent(listing_chain *chain, posix_listing *open);
// The anchor of the directory that `open`, at `path`, lies in, found
// again through its "..", or null.
posix_listing *anchor_of(const posix_listing *open, const std::string &path);
// The anchors of the listings handed to this thread before go. Under the lock.
void drop_anchors(listing_chain *chain);
// A listing just opened is unclaimed until a thread goes on with it
// (resumes or takes it) or it closes. Under the lock of its chain.
void mark_unclaimed(posix_listing *open);
void claim_listing(posix_listing *open);

// ---- Entries (listing_entries.cpp) and the listing's start (find_calls.cpp) --------

// The next entry that matches, into `data`; false with the last error set
// (ERROR_NO_MORE_FILES at the end).
bool next_match(posix_listing *open, WIN32_FIND_DATAA *data);
// A listing reached through `parent`'s descriptor takes its file system
// from it when the kernel tells that it is on the same mount.
void inherit_fs(posix_listing *open, const posix_listing *parent);
// A listing of the directory open as `fd` (through `stream`, which then
// owns it; or, without one, an anchor), every field set. Null when memory ran out.
posix_listing *new_listing(DIR *stream, int fd, const posix_status &st, std::string pattern, int dots,
                           posix_listing *parent, listing_reached reached);
