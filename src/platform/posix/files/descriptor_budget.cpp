// The descriptors that open listings hold, and the anchors.
//
// A walk opens a listing per level, and a tree may be deeper than the
// process has descriptors. Past the budget, the outermost listing of the
// walk reads what is left of its directory into memory and lets its
// descriptor go; when the walk comes back out of the listing right inside
// it, that listing's ".." gives the descriptor back, taken only when it is
// the very directory that was listed (its device and inode), so that a
// directory moved meanwhile is never listed in its place. Nothing is looked
// up again by name, and the position in a directory stream, which does not
// survive a reopening on every file system, is never needed.

#include "posix/files/listings.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

// The descriptors that every chain's listings hold together, each chain's
// `held` summed, the chains that hold any, the listings unclaimed (each a
// walk to come, here or in another thread: a listing handed out counts
// before a worker takes it), and what the listings may hold together: no
// limit until a walk asks whether it may hand a listing to another thread
// (listings_may_spread), then what was free at that moment less the
// look-ahead's share and a spare.
//   Guarded by: none; they are atomic, each changed under the lock of the
//     chain whose count changes, and read as they are (a bound, not a lock).
static std::atomic<int> held_everywhere{0};
static std::atomic<int> chains_holding{0};
static std::atomic<int> listings_unclaimed{0};
static std::atomic<int> held_everywhere_cap{INT_MAX};

// The walks under way: each opens a few descriptors of its own beside
// what its listings hold (a directory being entered and the one it leaves,
// a listing opened before it is counted, a file held to change its mode),
// and those must be free even when the listings hold all they may.
static int walks_under_way(void)
{
    return chains_holding.load(std::memory_order_relaxed) + listings_unclaimed.load(std::memory_order_relaxed);
}

void mark_unclaimed(posix_listing *open)
{
    open->in_chain.unclaimed = true;
    listings_unclaimed.fetch_add(1, std::memory_order_relaxed);
}

void claim_listing(posix_listing *open)
{
    if (!open->in_chain.unclaimed)
        return;
    open->in_chain.unclaimed = false;
    listings_unclaimed.fetch_sub(1, std::memory_order_relaxed);
}

void count_held(listing_chain *chain, int change)
{
    int before = chain->held;
    chain->held += change;
    held_everywhere.fetch_add(change, std::memory_order_relaxed);
    if ((before == 0) != (chain->held == 0))
        chains_holding.fetch_add(before == 0 ? 1 : -1, std::memory_order_relaxed);
}

// ---- Past the budget ---------------------------------------------------------------

static bool takes_entry(const posix_listing *open, const char *name)
{
    return !posix_passed_over(name, strlen(name)) && posix_name_matches(open->reading.pattern.c_str(), name);
}

// From its look-ahead first.
void posix_listing_read_rest(posix_listing *open)
{
    if (open->ahead) {
        posix_ahead_entry *entry;
        int got;
        while ((got = posix_ahead_next(open->ahead, &entry)) > 0)
            open->rest.entries.push_back({entry->name, entry->type, 0});  // the look-ahead runs on Linux alone
        if (got < 0)
            open->rest.read_error = errno;
        posix_ahead_stop(open->ahead);
        open->ahead = nullptr;
    }
    while (open->dir.stream && !open->reading.stream_ended && !open->rest.read_error) {
        errno = 0;
        struct dirent *entry = posix_calls.readdir(open->dir.stream);
        if (!entry) {
            open->rest.read_error = errno;
            break;
        }
        if (takes_entry(open, entry->d_name))
            open->rest.entries.push_back({entry->d_name, entry->d_type, entry->d_ino});
    }
    open->reading.stream_ended = true;
    open->rest.buffered = true;
}

static void let_descriptor_go(listing_chain *chain, posix_listing *open)
{
    if (open->dir.stream) {
        posix_listing_read_rest(open);
        posix_calls.closedir(open->dir.stream);
        open->dir.stream = nullptr;
    } else {
        posix_calls.close(open->dir.fd);
    }
    open->dir.fd = -1;
    count_held(chain, -1);
}

// Whether the outermost listing of the chain that holds a descriptor can let
// it go: only one whose next one lies right inside it can be found again,
// and that next one is not the innermost, which may be a listing just
// opened to be handed to another thread, taking the way back with it.
static bool can_let_go(const listing_chain *chain)
{
    const std::vector<posix_listing *> &nested = chain->nested;
    return chain->released + 2 < nested.size() && nested[chain->released + 1]->in_chain.parent == nested[chain->released] &&
           nested[chain->released]->dir.fd >= 0;
}

// What the listings of every thread may hold together now: the cap less
// what each walk under way opens of its own.
static long long held_everywhere_room(void)
{
    return static_cast<long long>(held_everywhere_cap.load(std::memory_order_relaxed)) -
           static_cast<long long>(WALK_OWN_DESCRIPTORS) * walks_under_way();
}

// A chain keeps its own budget, and the listings of every thread together
// theirs: a chain that takes one more past it lets its own outermost go.
void keep_within_budget(listing_chain *chain)
{
    while ((chain->held > POSIX_LISTING_DESCRIPTORS ||
            held_everywhere.load(std::memory_order_relaxed) > held_everywhere_room()) &&
           can_let_go(chain))
        let_descriptor_go(chain, chain->nested[chain->released++]);
}

bool let_outer_go(void)
{
    listing_chain *chain = my_chain();
    listing_chain_guard guard(chain);
    if (!can_let_go(chain))
        return false;
    while (can_let_go(chain))
        let_descriptor_go(chain, chain->nested[chain->released++]);
    return true;
}

bool listings_may_spread(void)
{
    // Where they cannot be counted, nothing is shared: as each chain keeps its own.
    static const int cap = [] {
        int free = posix_descriptors_free();
        if (free < 0)
            return INT_MAX;
        long long room = static_cast<long long>(held_everywhere.load()) + free - LISTINGS_SPARE - posix_ahead_share(free);
        int cap = room < INT_MAX ? static_cast<int>(room) : INT_MAX - 1;
        held_everywhere_cap.store(cap);
        return cap;
    }();
    if (cap == INT_MAX)
        return true;
    // Each walk keeps a few however short they are (the listing it is in,
    // the one around it and one being opened), and the thread that hands a
    // listing out the room to go on alone.
    return held_everywhere.load(std::memory_order_relaxed) + SPREAD_ROOM +
               static_cast<long long>(LISTINGS_PER_THREAD) * (walks_under_way() + 1) <=
           held_everywhere_room();
}

// The directory that holds the one open as `fd`, opened through its "..",
// or -1: only the very directory `holder` (its device and inode), so that
// a directory moved meanwhile is never taken for it.
static int open_holder(int fd, const posix_dir_id &holder, posix_status *st)
{
    int up = posix_open_at(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (up < 0)
        return -1;
    if (posix_status_of(up, st) != 0 || st->dev != holder.dev || st->ino != holder.ino) {
        posix_calls.close(up);
        return -1;
    }
    return up;
}

void give_back_parent(listing_chain *chain, posix_listing *open)
{
    posix_listing *parent = open->in_chain.parent;
    if (!parent || parent->dir.fd >= 0 || open->dir.fd < 0)
        return;
    posix_status st;
    int fd = open_holder(open->dir.fd, parent->dir.id, &st);
    if (fd < 0)
        return;
    parent->dir.fd = fd;
    count_held(chain, 1);
    if (chain->released > 0 && chain->nested[chain->released - 1] == parent)
        chain->released--;
}

// ---- Anchors ----------------------------------------------------------------------

// The directory that a handed listing lies in, found again by its "..". It
// hands out nothing; it stands for the one entry, so that the thread handed
// the listing can remove that directory when it is done with it.
posix_listing *anchor_of(const posix_listing *open, const std::string &path)
{
    if (!open->reached.through_listing || open->dir.fd < 0 || open->reached.name_shown.size() + 1 >= path.size())
        return nullptr;
    posix_status st;
    int fd = open_holder(open->dir.fd, open->reached.holder, &st);
    if (fd < 0)
        return nullptr;
    posix_listing *anchor = new_listing(nullptr, fd, st, std::string(), 2, nullptr, listing_reached{});
    if (!anchor) {
        posix_calls.close(fd);
        return nullptr;
    }
    anchor->last.known = true;
    anchor->last.name_on_disk = open->reached.name_on_disk;
    strcpy(anchor->last.name_shown, open->reached.name_shown.c_str());
    anchor->last.st = open->dir.st;
    return anchor;
}

static void close_anchor(listing_chain *chain, posix_listing *anchor)
{
    leave_chain(chain, anchor);
    if (anchor->dir.fd >= 0)
        posix_calls.close(anchor->dir.fd);
    delete anchor;
}

void posix_listing_entry_gone(posix_listing *open)
{
    open->last.known = false;
    if (!open->is_anchor)
        return;
    listing_chain *chain = open->in_chain.chain;
    listing_chain_guard guard(chain);
    close_anchor(chain, open);
}

void drop_anchors(listing_chain *chain)
{
    for (size_t i = chain->open.size(); i-- > 0;)
        if (chain->open[i]->is_anchor)
            close_anchor(chain, chain->open[i]);
}
