// FindFirstFileA, FindNextFileA and FindClose over readdir.
//
// Each open listing keeps its directory's descriptor, through which the
// lookup resolves every path below it (lookup.cpp), and the entry it handed
// out last with that entry's status, so that deleting that file, as a walk
// does next, costs an unlinkat and no second status read.
#include "stand_in.h"

#include <algorithm>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

// Every open listing, oldest first.
static std::vector<posix_listing *> open_listings;

// The listings a walk opened one inside the other, outermost first. Their
// paths are leading parts of one text, the innermost one's, kept once
// rather than once per level, so that a deep tree costs its path's length.
// The first `released` of them let their descriptors go.
static std::vector<posix_listing *> nested;
static std::string nested_text;
static size_t released;

// The text that named the last entry of a listing, up to that entry's name.
static posix_listing *named_listing;
static std::string named_text;

// Entries a listing hands out itself before its look-ahead starts.
enum { AHEAD_AFTER = 16 };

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

// The deepest nested listing that holds `path`: every nested path ends
// where a name ends in the text, so one that fits in the part `path`
// shares with the text holds it if `path` goes on past it.
static posix_listing *nested_above(const std::string &path)
{
    if (nested.empty())
        return nullptr;
    size_t same = common_length(path, nested_text);
    auto end = std::upper_bound(nested.begin(), nested.end(), same,
                                [](size_t n, const posix_listing *open) { return n < open->path_length; });
    for (auto at = end; at != nested.begin();) {
        posix_listing *open = *--at;
        if (is_below(nested_text, open->path_length, path))
            return open;
    }
    return nullptr;
}

posix_listing *posix_listing_above(const std::string &path)
{
    posix_listing *best = nested_above(path);
    if (open_listings.size() == nested.size())
        return best;
    for (size_t i = open_listings.size(); i-- > 0;) {
        posix_listing *open = open_listings[i];
        if (!open->nested && (!best || open->path_length > best->path_length) &&
            is_below(open->own_path, open->path_length, path))
            best = open;
    }
    return best;
}

posix_listing *posix_listing_by_text(const char *path)
{
    posix_listing *open = named_listing;
    if (open && open->fd >= 0 && open->last_known && strncmp(path, named_text.c_str(), named_text.size()) == 0 &&
        strcmp(path + named_text.size(), open->last_shown) == 0)
        return open;
    return nullptr;
}

void posix_note_listing_text(posix_listing *open, const char *path, size_t length)
{
    named_listing = open;
    named_text.assign(path, length);
}

void posix_forget_listing_texts(void)
{
    named_listing = nullptr;
    named_text.clear();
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

// Fills `data` for the entry `name` of readdir's `type`, whose status read
// gave `err` and `st`. False when the entry vanished since readdir reported it.
static bool fill_entry(posix_listing *open, const char *name, unsigned char type, int err,
                       const posix_status &st, WIN32_FIND_DATAA *data)
{
    memset(data, 0, sizeof *data);
    if (err == 0) {
        open->last_st = st;
        open->last_known = true;
        data->dwFileAttributes = posix_attributes_of(open->fd, name, st, open->id.dev);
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
    if (!open->dir)
        return next_pending(open, data);
    // A walk lists every entry: once a directory proves larger than a few
    // entries, their statuses are read ahead of it (small ones are not
    // worth a ring and the helpers' turns).
    if (open->every_entry && open->handed_out == AHEAD_AFTER) {
        open->ahead = posix_ahead_start(open->fd, open->dir);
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
static int open_named_directory(const posix_path &dir, int *fd, posix_status *st, posix_listing **parent)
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
        err = posix_status_at(*fd, "", AT_EMPTY_PATH, st);
        // Nor is a mount point that a listing handed out: told by the
        // directory now open, not by its name.
        if (!err && at.listed && posix_is_mount_root(*st, at.dir_known ? at.dir.dev : 0))
            err = ENOTDIR;
        if (err)
            posix_calls.close(*fd);
    }
    if (at.listed && at.dirfd == at.above->fd)
        *parent = at.above;
    posix_close_place(&at);
    return err;
}

// Opens the directory to be listed and reads its status. Returns 0 or the
// Win32 code.
static DWORD open_directory(const posix_path &dir, int *fd, posix_status *st, posix_listing **parent)
{
    int err;
    *parent = nullptr;
    if (dir.text == "/") {
        *fd = posix_open_at(AT_FDCWD, posix_drive_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        err = *fd < 0 ? errno : posix_status_at(*fd, "", AT_EMPTY_PATH, st);
        if (err && *fd >= 0)
            posix_calls.close(*fd);
    } else {
        err = open_named_directory(dir, fd, st, parent);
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

// From the newest: a walk works in its innermost listing.
static posix_listing *known_listing(HANDLE find)
{
    for (size_t i = open_listings.size(); i-- > 0;)
        if (open_listings[i] == find)
            return open_listings[i];
    return nullptr;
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

static int held_descriptors;  // listings that hold one

static bool takes_entry(const posix_listing *open, const char *name)
{
    return !posix_passed_over(name, strlen(name)) && posix_name_matches(open->pattern.c_str(), name);
}

// Reads the rest of the listing into `pending`, from its look-ahead first.
static void read_rest(posix_listing *open)
{
    if (open->ahead) {
        posix_ahead_entry *entry;
        int got;
        while ((got = posix_ahead_next(open->ahead, &entry)) > 0)
            open->pending.push_back({entry->name, entry->type});
        if (got < 0)
            open->pending_err = errno;
        posix_ahead_stop(open->ahead);
        open->ahead = nullptr;
    }
    while (!open->ended && !open->pending_err) {
        errno = 0;
        struct dirent *entry = posix_calls.readdir(open->dir);
        if (!entry) {
            open->pending_err = errno;
            break;
        }
        if (takes_entry(open, entry->d_name))
            open->pending.push_back({entry->d_name, entry->d_type});
    }
    open->ended = true;
}

static void let_descriptor_go(posix_listing *open)
{
    if (open->dir) {
        read_rest(open);
        posix_calls.closedir(open->dir);
        open->dir = nullptr;
    } else {
        posix_calls.close(open->fd);
    }
    open->fd = -1;
    held_descriptors--;
}

// Only a listing whose next one lies right inside it can be found again.
static void keep_within_budget(void)
{
    while (held_descriptors > POSIX_LISTING_DESCRIPTORS && released + 1 < nested.size() &&
           nested[released + 1]->parent == nested[released] && nested[released]->fd >= 0)
        let_descriptor_go(nested[released++]);
}

// `open` closes: the listing it lies right inside takes its descriptor back.
static void give_back_parent(posix_listing *open)
{
    posix_listing *parent = open->parent;
    if (!parent || parent->fd >= 0 || open->fd < 0)
        return;
    int fd = posix_open_at(open->fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    posix_status st;
    if (posix_status_at(fd, "", AT_EMPTY_PATH, &st) != 0 || st.dev != parent->id.dev || st.ino != parent->id.ino) {
        posix_calls.close(fd);
        return;
    }
    parent->fd = fd;
    held_descriptors++;
    if (released > 0 && nested[released - 1] == parent)
        released--;
}

// The new listing's path: one text for a walk's listings, one inside the other.
static void place_listing(posix_listing *open, const std::string &path)
{
    open->path_length = path.size();
    open->nested = nested.empty() || (path.size() > nested_text.size() &&
                                      is_below(nested_text, nested_text.size(), path));
    if (open->nested) {
        nested_text.append(path, nested_text.size(), std::string::npos);
        nested.push_back(open);
    } else {
        open->own_path = path;
    }
    open_listings.push_back(open);
    held_descriptors++;
    keep_within_budget();
}

static void remove_listing(posix_listing *open)
{
    // Listings opened inside it came after it.
    for (size_t i = open_listings.size(); i-- > 0 && open_listings[i] != open;)
        if (open_listings[i]->parent == open)
            open_listings[i]->parent = nullptr;
    open_listings.erase(std::find(open_listings.begin(), open_listings.end(), open));
    if (open->nested) {
        auto at = std::find(nested.begin(), nested.end(), open);
        if (static_cast<size_t>(at - nested.begin()) < released)
            released--;
        nested.erase(at);
        if (nested.empty())
            std::string().swap(nested_text);
        else if (nested.back()->path_length < nested_text.size())
            nested_text.resize(nested.back()->path_length);
    }
    if (named_listing == open)
        posix_forget_listing_texts();
}

HANDLE FindFirstFileA(LPCSTR pattern_path, LPWIN32_FIND_DATAA data)
{
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    posix_path full;
    if (!posix_normalise(pattern_path, &full))
        return INVALID_HANDLE_VALUE;
    // A trailing separator leaves an empty pattern, which nothing matches.
    if (full.dir_only || full.text == "/") {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    size_t cut = full.text.rfind('/');
    posix_path dir = full;
    dir.text = cut == 0 ? std::string("/") : full.text.substr(0, cut);
    if (dir.cwd_length > dir.text.size())
        dir.cwd_length = dir.text.size();
    int fd;
    posix_status st;
    posix_listing *parent;
    DWORD code = open_directory(dir, &fd, &st, &parent);
    if (code) {
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    DIR *stream = posix_calls.fdopendir(fd);
    posix_listing *open = stream ? new (std::nothrow) posix_listing : nullptr;
    if (!open) {
        SetLastError(stream ? ERROR_NOT_ENOUGH_MEMORY : win32_error_from_errno(errno, true));
        if (stream)
            posix_calls.closedir(stream);
        else
            posix_calls.close(fd);
        return INVALID_HANDLE_VALUE;
    }
    open->dir = stream;
    open->fd = fd;
    open->st = st;
    open->id = {st.dev, st.ino};
    open->parent = parent;
    open->pending_next = 0;
    open->pending_err = 0;
    open->pattern = full.text.substr(cut + 1);
    open->dots = dir.text == "/" ? 2 : 0;
    open->ended = false;
    open->on_terminal = posix_output_is_terminal();
    open->last_known = false;
    open->every_entry = open->pattern == "*.*" || open->pattern == "*";
    open->handed_out = 0;
    open->ahead = nullptr;
    if (!next_match(open, data)) {
        code = GetLastError();
        if (open->ahead)
            posix_ahead_stop(open->ahead);
        posix_calls.closedir(stream);
        delete open;
        SetLastError(code == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : code);
        return INVALID_HANDLE_VALUE;
    }
    place_listing(open, dir.text);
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
    give_back_parent(open);
    remove_listing(open);
    if (open->ahead)
        posix_ahead_stop(open->ahead);
    if (open->dir)
        posix_calls.closedir(open->dir);
    else if (open->fd >= 0)
        posix_calls.close(open->fd);
    if (open->fd >= 0)
        held_descriptors--;
    delete open;
    return TRUE;
}
