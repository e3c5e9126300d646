// The paths of a thread's open listings, kept as leading parts of one text
// (listings.h), the listing that holds a path found by them, and the
// path-text cache. Everything here is called under the chain's lock, or
// takes it.
#include "posix/files/listings.h"

#include <algorithm>
#include <cstring>

// Whether `path` lies below the directory whose path is the first `length`
// bytes of `text`.
static bool is_below(const std::string &text, size_t length, const std::string &path)
{
    if (length == 1)
        return path.size() > 1;  // "/"
    return path.size() > length && path[length] == '/' && path.compare(0, length, text, 0, length) == 0;
}

static size_t common_length(const std::string &a, const std::string &b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    // Mostly the one begins with the other: one comparison of memory.
    if (memcmp(a.data(), b.data(), n) == 0)
        return n;
    size_t i = 0;
    while (a[i] == b[i])
        i++;
    return i;
}

// The deepest nested listing of `chain` that holds `path`: every nested
// path ends where a name ends in the text, so one that fits in the part
// `path` shares with the text holds it if `path` goes on past it.
static posix_listing *nested_above(const listing_chain *chain, const std::string &path)
{
    if (chain->nested.empty())
        return nullptr;
    size_t same = common_length(path, chain->nested_text);
    auto end = std::upper_bound(chain->nested.begin(), chain->nested.end(), same,
                                [](size_t n, const posix_listing *open) { return n < open->path.length; });
    for (auto at = end; at != chain->nested.begin();) {
        posix_listing *open = *--at;
        if (is_below(chain->nested_text, open->path.length, path))
            return open;
    }
    return nullptr;
}

posix_listing *chain_above(const listing_chain *chain, const std::string &path)
{
    posix_listing *best = nested_above(chain, path);
    if (chain->open.size() == chain->nested.size())
        return best;
    for (size_t i = chain->open.size(); i-- > 0;) {
        posix_listing *open = chain->open[i];
        if (!open->path.nested && (!best || open->path.length > best->path.length) &&
            is_below(open->path.own, open->path.length, path))
            best = open;
    }
    return best;
}

std::string listing_path_text(const listing_chain *chain, const posix_listing *open)
{
    return open->path.nested ? chain->nested_text.substr(0, open->path.length) : open->path.own;
}

// The innermost nested listing keeps its own path from now on.
static void unnest_innermost(listing_chain *chain)
{
    posix_listing *open = chain->nested.back();
    open->path.own = chain->nested_text.substr(0, open->path.length);
    open->path.nested = false;
    chain->nested.pop_back();
    if (chain->released > chain->nested.size())
        chain->released = chain->nested.size();
    if (chain->nested.empty())
        std::string().swap(chain->nested_text);
    else
        chain->nested_text.resize(chain->nested.back()->path.length);
}

void nest_path(listing_chain *chain, posix_listing *open, const std::string &path)
{
    open->path.length = path.size();
    while (!chain->nested.empty() && !is_below(chain->nested_text, chain->nested.back()->path.length, path))
        unnest_innermost(chain);
    open->path.nested = true;
    if (chain->nested.empty())
        chain->nested_text = path;
    else
        chain->nested_text.append(path, chain->nested_text.size(), std::string::npos);
    chain->nested.push_back(open);
}

void drop_path(listing_chain *chain, posix_listing *open)
{
    if (open->path.nested) {
        std::vector<posix_listing *> &nested = chain->nested;
        auto at = std::find(nested.begin(), nested.end(), open);
        if (static_cast<size_t>(at - nested.begin()) < chain->released)
            chain->released--;
        nested.erase(at);
        if (nested.empty())
            std::string().swap(chain->nested_text);
        else if (nested.back()->path.length < chain->nested_text.size())
            chain->nested_text.resize(nested.back()->path.length);
    }
    if (chain->named == open) {
        chain->named = nullptr;
        chain->named_text.clear();
    }
}

// ---- The path-text cache (its rules are at listing_chain, listings.h) ------------------

posix_listing *posix_listing_by_text(const char *path)
{
    listing_chain *chain = my_chain();
    listing_chain_guard guard(chain);
    posix_listing *open = chain->named;
    if (open && open->dir.fd >= 0 && open->last.known && strncmp(path, chain->named_text.c_str(), chain->named_text.size()) == 0 &&
        strcmp(path + chain->named_text.size(), open->last.name_shown) == 0)
        return open;
    return nullptr;
}

void posix_note_listing_text(posix_listing *open, const char *path, size_t length)
{
    listing_chain *chain = my_chain();
    listing_chain_guard guard(chain);
    if (open->in_chain.chain != chain)
        return;
    chain->named = open;
    chain->named_text.assign(path, length);
}

void posix_forget_listing_texts(void)
{
    listing_chain *chain = my_chain();
    listing_chain_guard guard(chain);
    chain->named = nullptr;
    chain->named_text.clear();
}
