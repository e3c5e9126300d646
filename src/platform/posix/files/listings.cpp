// FindFirstFileA, FindNextFileA and FindClose over readdir.
//
// Each open listing keeps its directory's descriptor, through which the
// lookup resolves every path below it (lookup.cpp), and the entry it handed
// out last with that entry's status, so that deleting that file, as a walk
// does next, costs an unlinkat and no second status read.
#include "posix/files/files.h"

#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <sys/statvfs.h>
#include <utility>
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
// Each chain has its lock, held while the chain is read or changed, and
// also through the calls of the system that let a listing's descriptor go
// or take one back as the chain changes: FindClose finding the parent
// again (openat, statx, close), keep_within_budget and let_outer_go
// reading the rest of a listing and closing it, an anchor closed. Another
// thread takes the lock only to look into the chain or to take a listing
// out of it, and waits out those calls. A thread holds one chain's lock
// at a time: it lets go of another chain's before it takes its own
// (adopt). chains_lock guards `chains` alone and is taken with no chain's
// lock held, none taken under it. The look-ahead's lock may be taken under
// a chain's (a listing's rest read from its ring), never the other way.
struct listing_chain {
    pthread_mutex_t lock;
    std::vector<posix_listing *> open;      // every listing of the thread, oldest first
    std::vector<posix_listing *> nested;    // one inside the other, outermost first
    std::string nested_text;
    size_t released;                        // the first `released` nested ones let their descriptors go
    int held;                               // listings that hold a descriptor (see count_held)
    // The listing-text cache, one entry a thread: `named_text` is the text
    // that named the last entry of the listing `named`, up to that entry's
    // name. A walk names each entry of a listing by the same text and the
    // name handed out, so a path that is `named_text` followed by the
    // listing's last shown name is that entry (in the listing's own
    // descriptor, as `last_real`), and the lookup takes it without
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

struct posix_listing_guard {
    pthread_mutex_t *lock;
    explicit posix_listing_guard(listing_chain *chain) : lock(&chain->lock) { pthread_mutex_lock(lock); }
    ~posix_listing_guard() { pthread_mutex_unlock(lock); }
    posix_listing_guard(const posix_listing_guard &) = delete;
    posix_listing_guard &operator=(const posix_listing_guard &) = delete;
};

// Every thread's chain (under chains_lock); a chain lives as long as the process.
static pthread_mutex_t chains_lock = PTHREAD_MUTEX_INITIALIZER;
static std::vector<listing_chain *> chains;
static std::atomic<size_t> chain_count;
static thread_local listing_chain *own_chain;

// The descriptors that every chain's listings hold together, each chain's
// `held` summed (changed under that chain's lock), the chains that hold
// any, and what they may hold together: no limit until a walk asks whether
// it may hand a listing to another thread (listings_may_spread), then what
// was free at that moment less the look-ahead's share and a spare.
static std::atomic<int> held_everywhere{0};
static std::atomic<int> chains_holding{0};
static std::atomic<int> held_everywhere_cap{INT_MAX};

static void count_held(listing_chain *chain, int change)
{
    int before = chain->held;
    chain->held += change;
    held_everywhere.fetch_add(change, std::memory_order_relaxed);
    if ((before == 0) != (chain->held == 0))
        chains_holding.fetch_add(before == 0 ? 1 : -1, std::memory_order_relaxed);
}

static listing_chain *my_chain(void)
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

static bool has_wildcard(const std::string &text)
{
    return text.find_first_of("*?") != std::string::npos;
}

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
                                [](size_t n, const posix_listing *open) { return n < open->path_length; });
    for (auto at = end; at != chain->nested.begin();) {
        posix_listing *open = *--at;
        if (is_below(chain->nested_text, open->path_length, path))
            return open;
    }
    return nullptr;
}

// The listing of `chain` whose directory holds `path` most closely, or null.
static posix_listing *chain_above(const listing_chain *chain, const std::string &path)
{
    posix_listing *best = nested_above(chain, path);
    if (chain->open.size() == chain->nested.size())
        return best;
    for (size_t i = chain->open.size(); i-- > 0;) {
        posix_listing *open = chain->open[i];
        if (!open->nested && (!best || open->path_length > best->path_length) &&
            is_below(open->own_path, open->path_length, path))
            best = open;
    }
    return best;
}

static void take_into_chain(listing_chain *chain, posix_listing *open, const std::string &path);
static void leave_chain(listing_chain *chain, posix_listing *open);

static std::string listing_path(const listing_chain *chain, const posix_listing *open)
{
    return open->nested ? chain->nested_text.substr(0, open->path_length) : open->own_path;
}

// How a directory opened for a listing was reached, when it was reached
// through another listing: its name there, on disk and as shown, and that
// directory.
struct reached_by {
    bool known;
    std::string real;
    std::string shown;
    posix_dir_id dir;
};

// A directory listed through its parent's descriptor, which the kernel
// says is no mount's root, is on the parent's mount: the same file system,
// mounted the same way. (Where the kernel cannot tell, it is asked.)
static void inherit_fs(posix_listing *open, const posix_listing *parent)
{
    if (!parent || !parent->fs_asked || !open->st.mount_known || open->st.mount_root ||
        open->st.dev != parent->id.dev)
        return;
    open->fs_type = parent->fs_type;
    open->fs_read_only = parent->fs_read_only;
    open->fs_asked = true;
}

// A listing of the directory open as `fd`, whose status is `st`, with every
// field set and nothing handed out past its first `dots` dots: read through
// `stream` (which then owns `fd`) for the names that match `pattern`, or,
// with no stream, an anchor, which reads nothing. `parent` and `reached`:
// the listing it lies right inside and how it was reached through one.
// Null when memory ran out.
static posix_listing *new_listing(DIR *stream, int fd, const posix_status &st, std::string pattern, int dots,
                                  posix_listing *parent, reached_by reached)
{
    posix_listing *open = new (std::nothrow) posix_listing;
    if (!open)
        return nullptr;
    open->dir = stream;
    open->fd = fd;
    open->id = {st.dev, st.ino};
    open->nested = false;
    open->path_length = 0;
    open->parent = parent;
    open->every_entry = pattern == "*.*" || pattern == "*";
    open->pattern = std::move(pattern);
    open->st = st;
    open->dots = dots;
    open->ended = !stream;
    open->on_terminal = posix_output_is_terminal();
    open->handed_out = 0;
    open->ahead = nullptr;
    open->read_ahead = !stream;
    open->up_known = reached.known;
    open->up_real = std::move(reached.real);
    open->up_shown = std::move(reached.shown);
    open->up_id = reached.dir;
    open->anchor = !stream;
    open->fs_asked = false;
    inherit_fs(open, parent);
    open->chain = nullptr;
    open->pending_next = 0;
    open->pending_err = 0;
    open->last_known = false;
    open->last_shown[0] = '\0';
    open->last_st = {};
    return open;
}

// The directory that a handed listing lies in, found again by its "..":
// only the very directory it was listed in (its device and inode), so that
// a directory moved meanwhile is never taken for it. It hands out nothing;
// it stands for the one entry, so that the thread handed the listing can
// remove that directory when it is done with it. Null when it is not found.
static posix_listing *anchor_of(const posix_listing *open, const std::string &path)
{
    if (!open->up_known || open->fd < 0 || open->up_shown.size() + 1 >= path.size())
        return nullptr;
    int fd = posix_open_at(open->fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    posix_status st;
    posix_listing *anchor = nullptr;
    if (posix_status_of(fd, &st) == 0 && st.dev == open->up_id.dev && st.ino == open->up_id.ino)
        anchor = new_listing(nullptr, fd, st, std::string(), 2, nullptr, reached_by{});
    if (!anchor) {
        posix_calls.close(fd);
        return nullptr;
    }
    anchor->last_known = true;
    anchor->last_real = open->up_real;
    strcpy(anchor->last_shown, open->up_shown.c_str());
    anchor->last_st = open->st;
    return anchor;
}

void posix_listing_entry_gone(posix_listing *open)
{
    open->last_known = false;
    if (!open->anchor)
        return;
    listing_chain *chain = open->chain;
    posix_listing_guard guard(chain);
    leave_chain(chain, open);
    if (open->fd >= 0)
        posix_calls.close(open->fd);
    delete open;
}

// The anchors of the listings handed to this thread before.
static void drop_anchors(listing_chain *chain)
{
    for (size_t i = chain->open.size(); i-- > 0;) {
        posix_listing *anchor = chain->open[i];
        if (!anchor->anchor)
            continue;
        leave_chain(chain, anchor);
        if (anchor->fd >= 0)
            posix_calls.close(anchor->fd);
        delete anchor;
    }
}

// Takes `open` from the chain `from` into the caller's. False when it is no
// longer there (closed, or taken by another thread meanwhile).
static bool adopt(listing_chain *from, posix_listing *open)
{
    std::string path;
    {
        posix_listing_guard guard(from);
        if (open->chain != from || std::find(from->open.begin(), from->open.end(), open) == from->open.end())
            return false;
        path = listing_path(from, open);
        leave_chain(from, open);
    }
    // The listing it lay inside is another thread's; the anchor stands for it.
    open->parent = nullptr;
    // A listing is handed over as it was opened, before its look-ahead can
    // start; should one have started, what it read ahead is read now.
    if (open->ahead)
        posix_listing_read_rest(open);
    posix_listing *anchor = anchor_of(open, path);
    listing_chain *chain = my_chain();
    posix_listing_guard guard(chain);
    drop_anchors(chain);
    if (anchor) {
        take_into_chain(chain, anchor, path.substr(0, path.size() - open->up_shown.size() - 1));
        open->parent = anchor;
    }
    take_into_chain(chain, open, path);
    return true;
}

// The deepest listing of another thread's chain that matches `pick`, taken
// into the caller's chain when `may_take` says it may be; null when there
// is none, `refused` when it may not be taken.
template <typename picker, typename judge>
static posix_listing *adopt_from_others(picker pick, judge may_take, posix_listing *refused)
{
    listing_chain *mine = my_chain();
    for (;;) {
        listing_chain *from = nullptr;
        posix_listing *found = nullptr;
        bool takeable = false;
        pthread_mutex_lock(&chains_lock);
        std::vector<listing_chain *> all = chains;
        pthread_mutex_unlock(&chains_lock);
        for (listing_chain *chain : all) {
            if (chain == mine)
                continue;
            posix_listing_guard guard(chain);
            posix_listing *open = pick(chain);
            if (open && (!found || open->path_length > found->path_length)) {
                found = open;
                from = chain;
                takeable = may_take(open);
            }
        }
        if (!found)
            return nullptr;
        if (!takeable)
            return refused;
        if (adopt(from, found))
            return found;
    }
}

// Below another thread's listing that it has gone on with, nothing is
// found: that listing is the other thread's walk, and what it last handed
// out names nothing for this one.
static posix_listing elsewhere_listing = [] {
    posix_listing open{};
    open.fd = -1;
    return open;
}();

// A listing just opened, only its first entry handed out: one that a
// thread opened to hand over.
static bool as_opened(const posix_listing *open)
{
    return !open->anchor && open->handed_out == 0 && open->dots == 1 && !open->ahead;
}

posix_listing *posix_listing_above(const std::string &path)
{
    listing_chain *chain = my_chain();
    {
        posix_listing_guard guard(chain);
        if (posix_listing *open = chain_above(chain, path))
            return open;
    }
    if (chain_count.load() < 2)
        return nullptr;
    return adopt_from_others([&path](listing_chain *other) { return chain_above(other, path); }, as_opened,
                             &elsewhere_listing);
}

posix_listing *posix_listing_by_text(const char *path)
{
    listing_chain *chain = my_chain();
    posix_listing_guard guard(chain);
    posix_listing *open = chain->named;
    if (open && open->fd >= 0 && open->last_known && strncmp(path, chain->named_text.c_str(), chain->named_text.size()) == 0 &&
        strcmp(path + chain->named_text.size(), open->last_shown) == 0)
        return open;
    return nullptr;
}

void posix_note_listing_text(posix_listing *open, const char *path, size_t length)
{
    listing_chain *chain = my_chain();
    posix_listing_guard guard(chain);
    if (open->chain != chain)
        return;
    chain->named = open;
    chain->named_text.assign(path, length);
}

void posix_forget_listing_texts(void)
{
    listing_chain *chain = my_chain();
    posix_listing_guard guard(chain);
    chain->named = nullptr;
    chain->named_text.clear();
}

static FILETIME filetime_of(const struct timespec &t)
{
    // 100-nanosecond steps since 1601-01-01.
    uint64_t ticks = (static_cast<uint64_t>(t.tv_sec) + 11644473600u) * 10000000u + static_cast<uint64_t>(t.tv_nsec) / 100;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

static void fill_times(const posix_status &st, WIN32_FIND_DATAA *data)
{
    data->ftCreationTime = filetime_of(st.mtime);
    data->ftLastAccessTime = filetime_of(st.atime);
    data->ftLastWriteTime = filetime_of(st.mtime);
}

// "." and ".." carry the times of the directory listed.
static void fill_dot(posix_listing *open, const char *dot, WIN32_FIND_DATAA *data)
{
    memset(data, 0, sizeof *data);
    data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    fill_times(open->st, data);
    strcpy(data->cFileName, dot);
}

// The file system of the listing's directory, asked once, when the
// look-ahead starts or the first directory in it is listed; a listing
// reached through the one it lies in took that one's answer as it opened.
static void learn_fs(posix_listing *open)
{
    if (open->fs_asked)
        return;
    posix_fs_of(open->fd, &open->fs_type, &open->fs_read_only);
    open->fs_asked = true;
}

// Whether the listing's directory is on a read-only mount.
static bool on_read_only_fs(posix_listing *open)
{
    learn_fs(open);
    return open->fs_read_only;
}

// Fills `data` for the entry `name` of readdir's `type`, whose status read
// gave `err` and `st`. False when the entry vanished since readdir reported it.
static bool fill_entry(posix_listing *open, const char *name, unsigned char type, int err,
                       const posix_status &st, WIN32_FIND_DATAA *data)
{
    memset(data, 0, sizeof *data);
    if (err == 0) {
        open->last_st = st;
        open->last_known = true;
        // A link is a link to a file, its target never looked at (files.h).
        data->dwFileAttributes = posix_attributes_of(name, st, open->id.dev, false);
        const DWORD dir_only = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        if ((data->dwFileAttributes & dir_only) == FILE_ATTRIBUTE_DIRECTORY && on_read_only_fs(open))
            data->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
        fill_times(st, data);
        if (S_ISREG(st.mode)) {
            data->nFileSizeHigh = static_cast<DWORD>(st.size >> 32);
            data->nFileSizeLow = static_cast<DWORD>(st.size);
        }
    } else if (err == ENOENT) {
        return false;
    } else {
        // Listed but not statable (a directory without search permission):
        // report what readdir knows, and let the next call meet the refusal.
        data->dwFileAttributes = type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY
                               : type == DT_LNK ? FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE
                                                : FILE_ATTRIBUTE_ARCHIVE;
        if (name[0] == '.')
            data->dwFileAttributes |= FILE_ATTRIBUTE_HIDDEN;
    }
    open->last_real = name;
    if (posix_needs_alias(name, open->on_terminal))
        posix_make_alias(name, open->on_terminal, open->last_shown);
    else
        strcpy(open->last_shown, name);
    strcpy(data->cFileName, open->last_shown);
    return true;
}

static bool no_more(DWORD code)
{
    SetLastError(code);
    return false;
}

// The next entry from the look-ahead, whose status is read already.
static bool next_ahead(posix_listing *open, WIN32_FIND_DATAA *data)
{
    for (;;) {
        posix_ahead_entry *entry;
        int got = posix_ahead_next(open->ahead, &entry);
        if (got < 0) {
            set_last_error_from_errno(errno, false);
            return false;
        }
        if (got == 0)
            return no_more(ERROR_NO_MORE_FILES);
        if (fill_entry(open, entry->name, entry->type, entry->err, entry->st, data))
            return true;
    }
}

// The next of the entries read before the descriptor went, its status read
// now through the descriptor found again.
static bool next_pending(posix_listing *open, WIN32_FIND_DATAA *data)
{
    if (open->fd < 0)
        return no_more(ERROR_PATH_NOT_FOUND);
    while (open->pending_next < open->pending.size()) {
        posix_pending_entry &entry = open->pending[open->pending_next++];
        posix_status st;
        int err = posix_status_at(open->fd, entry.name.c_str(), AT_SYMLINK_NOFOLLOW, &st);
        if (!err)
            posix_check_listed_inode(entry.ino, &st);
        bool found = fill_entry(open, entry.name.c_str(), entry.type, err, st, data);
        std::string().swap(entry.name);
        if (found)
            return true;
    }
    if (open->pending_err) {
        set_last_error_from_errno(open->pending_err, false);
        return false;
    }
    return no_more(ERROR_NO_MORE_FILES);
}

// The next entry that matches, "." and ".." first as Windows gives them
// (the real ones are passed over, and the root has none).
static bool next_match(posix_listing *open, WIN32_FIND_DATAA *data)
{
    open->last_known = false;
    while (open->dots < 2) {
        const char *dot = open->dots++ == 0 ? "." : "..";
        if (posix_name_matches(open->pattern.c_str(), dot)) {
            fill_dot(open, dot, data);
            return true;
        }
    }
    if (open->ahead)
        return next_ahead(open, data);
    if (!open->dir || open->read_ahead)
        return next_pending(open, data);
    // A walk lists every entry: their statuses are read ahead of it from
    // the first one on, in small directories too.
    if (open->every_entry && open->handed_out == 0 && posix_ahead_may_start()) {
        learn_fs(open);
        open->ahead = posix_ahead_start(open->fd, open->dir, open->fs_type);
        if (open->ahead)
            return next_ahead(open, data);
    }
    while (!open->ended) {
        errno = 0;
        struct dirent *entry = posix_calls.readdir(open->dir);
        if (!entry) {
            if (errno) {
                set_last_error_from_errno(errno, false);
                return false;
            }
            open->ended = true;
            break;
        }
        if (posix_passed_over(entry->d_name, strlen(entry->d_name)))
            continue;
        // The pattern is matched against the name itself, not its alias.
        if (!posix_name_matches(open->pattern.c_str(), entry->d_name))
            continue;
        posix_status st;
        int err = posix_status_at(open->fd, entry->d_name, AT_SYMLINK_NOFOLLOW, &st);
        if (!err)
            posix_check_listed_inode(entry->d_ino, &st);
        if (fill_entry(open, entry->d_name, entry->d_type, err, st, data)) {
            open->handed_out++;
            return true;
        }
    }
    return no_more(ERROR_NO_MORE_FILES);
}

// Opens the directory a walk or a wildcard names. Returns 0 or an errno;
// ENOTDIR when the path leads to something other than a directory.
// `*parent`: the open listing of the directory it lies right inside, if any.
static int open_named_directory(const posix_path &dir, int *fd, posix_status *st, posix_listing **parent,
                                reached_by *reached)
{
    posix_place at;
    bool at_last;
    int err = posix_locate(dir, &at, &at_last, STAT_NONE);
    if (err)
        return err == ENOTDIR ? ENOENT : err;
    // The directory listed is never reached through a link of its own, even
    // one swapped in after the caller looked: whatever it points to is
    // outside the tree being cleared.
    err = posix_open_dir_at(at.dirfd, at.name.c_str(), false, fd);
    if (err == ELOOP)
        err = ENOTDIR;
    if (!err) {
        err = posix_status_of(*fd, st);
        // Nor is a mount point that a listing handed out: told by the
        // directory now open, not by its name.
        if (!err && at.listed && posix_is_mount_root(*st, at.dir_known ? at.dir.dev : 0))
            err = ENOTDIR;
        if (err)
            posix_calls.close(*fd);
    }
    if (at.listed && at.dirfd == at.above->fd) {
        *parent = at.above;
        *reached = {true, at.name, dir.text.substr(dir.text.rfind('/') + 1), at.above->id};
    }
    posix_close_place(&at);
    return err;
}

// Opens the directory to be listed and reads its status. Returns 0 or the
// Win32 code.
static DWORD open_directory(const posix_path &dir, int *fd, posix_status *st, posix_listing **parent,
                            reached_by *reached)
{
    int err;
    *parent = nullptr;
    if (dir.text == "/") {
        *fd = posix_open_at(AT_FDCWD, posix_drive_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        err = *fd < 0 ? errno : posix_status_of(*fd, st);
        if (err && *fd >= 0)
            posix_calls.close(*fd);
    } else {
        err = open_named_directory(dir, fd, st, parent, reached);
    }
    // A pattern below a file is an invalid name to Windows; a directory
    // component that is a file, a path not found.
    if (err == ENOTDIR)
        return ERROR_INVALID_NAME;
    // Windows has no wildcard in a directory name; here it may be a real
    // name, but when nothing has it the code is that of Windows.
    if (err == ENOENT && has_wildcard(dir.text))
        return ERROR_INVALID_NAME;
    return err ? win32_error_from_errno(err, true) : 0;
}

// ---- Descriptors past the budget -----------------------------------------------------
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

static bool takes_entry(const posix_listing *open, const char *name)
{
    return !posix_passed_over(name, strlen(name)) && posix_name_matches(open->pattern.c_str(), name);
}

// Reads the rest of the listing into `pending`, from its look-ahead first.
void posix_listing_read_rest(posix_listing *open)
{
    if (open->ahead) {
        posix_ahead_entry *entry;
        int got;
        while ((got = posix_ahead_next(open->ahead, &entry)) > 0)
            open->pending.push_back({entry->name, entry->type, 0});  // the look-ahead runs on Linux alone
        if (got < 0)
            open->pending_err = errno;
        posix_ahead_stop(open->ahead);
        open->ahead = nullptr;
    }
    while (open->dir && !open->ended && !open->pending_err) {
        errno = 0;
        struct dirent *entry = posix_calls.readdir(open->dir);
        if (!entry) {
            open->pending_err = errno;
            break;
        }
        if (takes_entry(open, entry->d_name))
            open->pending.push_back({entry->d_name, entry->d_type, entry->d_ino});
    }
    open->ended = true;
    open->read_ahead = true;
}

static void let_descriptor_go(listing_chain *chain, posix_listing *open)
{
    if (open->dir) {
        posix_listing_read_rest(open);
        posix_calls.closedir(open->dir);
        open->dir = nullptr;
    } else {
        posix_calls.close(open->fd);
    }
    open->fd = -1;
    count_held(chain, -1);
}

// Whether the outermost listing of the chain that holds a descriptor can let
// it go: only one whose next one lies right inside it can be found again,
// and that next one is not the innermost, which may be a listing just
// opened to be handed to another thread, taking the way back with it.
static bool can_let_go(const listing_chain *chain)
{
    const std::vector<posix_listing *> &nested = chain->nested;
    return chain->released + 2 < nested.size() && nested[chain->released + 1]->parent == nested[chain->released] &&
           nested[chain->released]->fd >= 0;
}

// A chain keeps its own budget, and the listings of every thread together
// theirs: a chain that takes one more past it lets its own outermost go.
static void keep_within_budget(listing_chain *chain)
{
    while ((chain->held > POSIX_LISTING_DESCRIPTORS ||
            held_everywhere.load(std::memory_order_relaxed) > held_everywhere_cap.load(std::memory_order_relaxed)) &&
           can_let_go(chain))
        let_descriptor_go(chain, chain->nested[chain->released++]);
}

// The open of a listing found no descriptor free: the outer listings of
// the caller's chain let theirs go, as far as they can. Returns whether one did.
static bool let_outer_go(void)
{
    listing_chain *chain = my_chain();
    posix_listing_guard guard(chain);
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
    // Each thread that walks keeps a few however short they are (the
    // listing it is in, the one around it and one being opened), and the
    // thread that hands a listing out the room to go on alone.
    return held_everywhere.load(std::memory_order_relaxed) + SPREAD_ROOM +
               LISTINGS_PER_THREAD * (chains_holding.load(std::memory_order_relaxed) + 1) <=
           cap;
}

// `open` closes: the listing it lies right inside takes its descriptor back.
static void give_back_parent(listing_chain *chain, posix_listing *open)
{
    posix_listing *parent = open->parent;
    if (!parent || parent->fd >= 0 || open->fd < 0)
        return;
    int fd = posix_open_at(open->fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    posix_status st;
    if (posix_status_of(fd, &st) != 0 || st.dev != parent->id.dev || st.ino != parent->id.ino) {
        posix_calls.close(fd);
        return;
    }
    parent->fd = fd;
    count_held(chain, 1);
    if (chain->released > 0 && chain->nested[chain->released - 1] == parent)
        chain->released--;
}

// The innermost nested listing keeps its own path from now on.
static void unnest_innermost(listing_chain *chain)
{
    posix_listing *open = chain->nested.back();
    open->own_path = chain->nested_text.substr(0, open->path_length);
    open->nested = false;
    chain->nested.pop_back();
    if (chain->released > chain->nested.size())
        chain->released = chain->nested.size();
    if (chain->nested.empty())
        std::string().swap(chain->nested_text);
    else
        chain->nested_text.resize(chain->nested.back()->path_length);
}

// The listing joins the chain: nested, inside the innermost listing it lies in.
static void take_into_chain(listing_chain *chain, posix_listing *open, const std::string &path)
{
    open->chain = chain;
    open->path_length = path.size();
    while (!chain->nested.empty() && !is_below(chain->nested_text, chain->nested.back()->path_length, path))
        unnest_innermost(chain);
    open->nested = true;
    if (chain->nested.empty())
        chain->nested_text = path;
    else
        chain->nested_text.append(path, chain->nested_text.size(), std::string::npos);
    chain->nested.push_back(open);
    chain->open.push_back(open);
    if (open->fd >= 0)
        count_held(chain, 1);
    keep_within_budget(chain);
}

// The listing leaves the chain (it closes, or another thread takes it).
static void leave_chain(listing_chain *chain, posix_listing *open)
{
    std::vector<posix_listing *> &all = chain->open;
    // Listings opened inside it came after it.
    for (size_t i = all.size(); i-- > 0 && all[i] != open;)
        if (all[i]->parent == open)
            all[i]->parent = nullptr;
    all.erase(std::find(all.begin(), all.end(), open));
    if (open->nested) {
        std::vector<posix_listing *> &nested = chain->nested;
        auto at = std::find(nested.begin(), nested.end(), open);
        if (static_cast<size_t>(at - nested.begin()) < chain->released)
            chain->released--;
        nested.erase(at);
        if (nested.empty())
            std::string().swap(chain->nested_text);
        else if (nested.back()->path_length < chain->nested_text.size())
            chain->nested_text.resize(nested.back()->path_length);
    }
    if (open->fd >= 0)
        count_held(chain, -1);
    if (chain->named == open) {
        chain->named = nullptr;
        chain->named_text.clear();
    }
    open->chain = nullptr;
}

// The listing behind a handle: from the newest of the caller's own, as a
// walk works in its innermost listing, else one another thread handed over.
static posix_listing *known_listing(HANDLE find)
{
    listing_chain *chain = my_chain();
    {
        posix_listing_guard guard(chain);
        for (size_t i = chain->open.size(); i-- > 0;)
            if (chain->open[i] == find && !chain->open[i]->anchor)
                return chain->open[i];
    }
    if (chain_count.load() < 2)
        return nullptr;
    return adopt_from_others(
        [find](listing_chain *other) -> posix_listing * {
            for (posix_listing *open : other->open)
                if (open == find && !open->anchor)
                    return open;
            return nullptr;
        },
        [](const posix_listing *) { return true; }, nullptr);
}

// The directory that a listing's path names, and the pattern its entries
// are matched against. False with the last error set.
static bool split_pattern_path(LPCSTR pattern_path, posix_path *dir, std::string *pattern)
{
    posix_path full;
    if (!posix_normalise(pattern_path, &full))
        return false;
    // A trailing separator leaves an empty pattern, which nothing matches.
    if (full.dir_only || full.text == "/") {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    size_t cut = full.text.rfind('/');
    *pattern = full.text.substr(cut + 1);
    *dir = std::move(full);
    dir->text.resize(cut == 0 ? 1 : cut);  // "/" for an entry of the root
    if (dir->cwd_length > dir->text.size())
        dir->cwd_length = dir->text.size();
    return true;
}

HANDLE FindFirstFileA(LPCSTR pattern_path, LPWIN32_FIND_DATAA data)
{
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    posix_path dir;
    std::string pattern;
    if (!split_pattern_path(pattern_path, &dir, &pattern))
        return INVALID_HANDLE_VALUE;
    int fd;
    posix_status st;
    posix_listing *parent;
    reached_by reached{};
    DWORD code = open_directory(dir, &fd, &st, &parent, &reached);
    // No descriptor free: the caller's outer listings make room, as past
    // the budget, and the directory is looked up again.
    if (code == ERROR_TOO_MANY_OPEN_FILES && let_outer_go()) {
        reached = reached_by{};
        code = open_directory(dir, &fd, &st, &parent, &reached);
    }
    if (code) {
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    DIR *stream = posix_calls.fdopendir(fd);
    posix_listing *open = nullptr;
    if (stream)
        open = new_listing(stream, fd, st, std::move(pattern), dir.text == "/" ? 2 : 0, parent, std::move(reached));
    if (!open) {
        SetLastError(stream ? ERROR_NOT_ENOUGH_MEMORY : win32_error_from_errno(errno, true));
        if (stream)
            posix_calls.closedir(stream);
        else
            posix_calls.close(fd);
        return INVALID_HANDLE_VALUE;
    }
    if (!next_match(open, data)) {
        code = GetLastError();
        if (open->ahead)
            posix_ahead_stop(open->ahead);
        posix_calls.closedir(stream);
        delete open;
        SetLastError(code == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : code);
        return INVALID_HANDLE_VALUE;
    }
    listing_chain *chain = my_chain();
    posix_listing_guard guard(chain);
    take_into_chain(chain, open, dir.text);
    return open;
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data)
{
    posix_listing *open = known_listing(find);
    if (!open || !data)
        return posix_fail(ERROR_INVALID_HANDLE);
    return next_match(open, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE find)
{
    posix_listing *open = known_listing(find);
    if (!open)
        return posix_fail(ERROR_INVALID_HANDLE);
    {
        listing_chain *chain = open->chain;
        posix_listing_guard guard(chain);
        give_back_parent(chain, open);
        leave_chain(chain, open);
    }
    if (open->ahead)
        posix_ahead_stop(open->ahead);
    if (open->dir)
        posix_calls.closedir(open->dir);
    else if (open->fd >= 0)
        posix_calls.close(open->fd);
    delete open;
    return TRUE;
}
