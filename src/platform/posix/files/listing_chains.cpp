// Each thread's chain of open listings (listings.h), and a listing handed
// from one thread to another: a walk hands a directory's listing, as it was
// opened, to a worker, which takes it into its own chain at its first call
// on the listing or on a path below it (adopt).
#include "posix/files/listings.h"

#include <algorithm>
#include <atomic>

// Every thread's chain; a chain lives as long as the process.
//   Guarded by: chains_lock (`chains`); `chain_count` is written under it
//     and read without it; `own_chain` is the thread's own.
static pthread_mutex_t chains_lock = PTHREAD_MUTEX_INITIALIZER;
static std::vector<listing_chain *> chains;
static std::atomic<size_t> chain_count;
static thread_local listing_chain *own_chain;

listing_chain *my_chain(void)
{
    if (!own_chain) {
        listing_chain *chain = new listing_chain();
        pthread_mutex_init(&chain->lock, nullptr);
        pthread_mutex_lock(&chains_lock);
        chains.push_back(chain);
        chain_count.store(chains.size());
        pthread_mutex_unlock(&chains_lock);
        own_chain = chain;
    }
    return own_chain;
}

void take_into_chain(listing_chain *chain, posix_listing *open, const std::string &path)
{
    open->in_chain.chain = chain;
    nest_path(chain, open, path);
    chain->open.push_back(open);
    if (open->dir.fd >= 0)
        count_held(chain, 1);
    keep_within_budget(chain);
}

void leave_chain(listing_chain *chain, posix_listing *open)
{
    std::vector<posix_listing *> &all = chain->open;
    // Listings opened inside it came after it.
    for (size_t i = all.size(); i-- > 0 && all[i] != open;)
        if (all[i]->in_chain.parent == open)
            all[i]->in_chain.parent = nullptr;
    all.erase(std::find(all.begin(), all.end(), open));
    drop_path(chain, open);
    if (open->dir.fd >= 0)
        count_held(chain, -1);
    open->in_chain.chain = nullptr;
}

// Takes `open` from the chain `from` into the caller's, `resumed` there
// when `resume`. False when it is no longer there (closed, or taken by
// another thread meanwhile).
static bool adopt(listing_chain *from, posix_listing *open, bool resume)
{
    std::string path;
    {
        listing_chain_guard guard(from);
        if (open->in_chain.chain != from || std::find(from->open.begin(), from->open.end(), open) == from->open.end())
            return false;
        path = listing_path_text(from, open);
        claim_listing(open);
        leave_chain(from, open);
    }
    // In no chain now, it is the caller's alone. The listing it lay inside
    // is another thread's; the anchor stands for it.
    open->in_chain.parent = nullptr;
    // A listing is handed over as it was opened, before its look-ahead can
    // start; should one have started, what it read ahead is read now.
    if (open->ahead)
        posix_listing_read_rest(open);
    posix_listing *anchor = anchor_of(open, path);
    listing_chain *chain = my_chain();
    listing_chain_guard guard(chain);
    drop_anchors(chain);
    if (anchor) {
        take_into_chain(chain, anchor, path.substr(0, path.size() - open->reached.name_shown.size() - 1));
        open->in_chain.parent = anchor;
    }
    if (resume)
        open->in_chain.resumed = true;
    take_into_chain(chain, open, path);
    return true;
}

// The deepest listing of another thread's chain that matches `pick`, taken
// into the caller's chain when `may_take` says it may be; null when there
// is none, `refused` when it may not be taken. Both are asked under the
// lock of the chain they look into. `resume`: as adopt.
template <typename picker, typename judge>
static posix_listing *adopt_from_others(picker pick, judge may_take, posix_listing *refused, bool resume)
{
    listing_chain *mine = my_chain();
    for (;;) {
        listing_chain *from = nullptr;
        posix_listing *found = nullptr;
        size_t found_length = 0;
        bool takeable = false;
        pthread_mutex_lock(&chains_lock);
        std::vector<listing_chain *> all = chains;
        pthread_mutex_unlock(&chains_lock);
        for (listing_chain *chain : all) {
            if (chain == mine)
                continue;
            listing_chain_guard guard(chain);
            posix_listing *open = pick(chain);
            if (open && (!found || open->path.length > found_length)) {
                found = open;
                found_length = open->path.length;
                from = chain;
                takeable = may_take(open);
            }
        }
        if (!found)
            return nullptr;
        if (!takeable)
            return refused;
        if (adopt(from, found, resume))
            return found;
    }
}

// Below another thread's listing that it has gone on with, nothing is
// found: that listing is the other thread's walk, and what it last handed
// out names nothing for this one. Never changed: any thread reads it.
static posix_listing elsewhere_listing = [] {
    posix_listing open{};
    open.dir.fd = -1;
    return open;
}();

// A listing just opened, only its first entry handed out: one that a
// thread opened to hand over. Its user hands out nothing more before it
// resumes it (under the lock), so `dots_done` stays as it is here.
static bool as_opened(const posix_listing *open)
{
    return !open->is_anchor && !open->in_chain.resumed && open->reading.dots_done == 1;
}

posix_listing *posix_listing_above(const std::string &path)
{
    listing_chain *chain = my_chain();
    {
        listing_chain_guard guard(chain);
        if (posix_listing *open = chain_above(chain, path))
            return open;
    }
    if (chain_count.load() < 2)
        return nullptr;
    return adopt_from_others([&path](listing_chain *other) { return chain_above(other, path); }, as_opened,
                             &elsewhere_listing, false);
}

// From the newest of the caller's own, as a walk works in its innermost
// listing, else one another thread handed over.
posix_listing *listing_of_handle(HANDLE find)
{
    listing_chain *chain = my_chain();
    {
        listing_chain_guard guard(chain);
        for (size_t i = chain->open.size(); i-- > 0;) {
            posix_listing *open = chain->open[i];
            if (open == find && !open->is_anchor) {
                open->in_chain.resumed = true;
                claim_listing(open);
                return open;
            }
        }
    }
    if (chain_count.load() < 2)
        return nullptr;
    return adopt_from_others(
        [find](listing_chain *other) -> posix_listing * {
            for (posix_listing *open : other->open)
                if (open == find && !open->is_anchor)
                    return open;
            return nullptr;
        },
        [](const posix_listing *) { return true; }, nullptr, true);
}
