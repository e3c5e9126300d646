// FindFirstFileA, FindNextFileA and FindClose over readdir.
//
// Each open listing keeps its directory's descriptor, through which the
// lookup resolves every path below it (lookup.cpp), and the entry it handed
// out last with that entry's status, so that deleting that file, as a walk
// does next, costs an unlinkat and no second status read.
#include "stand_in.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

static std::vector<posix_listing *> open_listings;

// Entries a listing hands out itself before its look-ahead starts.
enum { AHEAD_AFTER = 16 };

static bool has_wildcard(const std::string &text)
{
    return text.find_first_of("*?") != std::string::npos;
}

static bool is_below(const std::string &dir, const std::string &path)
{
    if (dir == "/")
        return path.size() > 1;
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// A walk opens each listing below the one before, so from the newest one
// back the first that holds the path is the deepest, and the length test
// passes over the rest without comparing them.
posix_listing *posix_listing_above(const std::string &path)
{
    posix_listing *best = nullptr;
    for (size_t i = open_listings.size(); i-- > 0;) {
        posix_listing *open = open_listings[i];
        if ((!best || open->path.size() >= best->path.size()) && is_below(open->path, path))
            best = open;
    }
    return best;
}

posix_listing *posix_listing_by_text(const char *path)
{
    for (size_t i = open_listings.size(); i-- > 0;) {
        posix_listing *open = open_listings[i];
        const std::string &prefix = open->named_by;
        if (open->last_known && !prefix.empty() && strncmp(path, prefix.c_str(), prefix.size()) == 0 &&
            strcmp(path + prefix.size(), open->last_shown) == 0)
            return open;
    }
    return nullptr;
}

void posix_forget_listing_texts(void)
{
    for (posix_listing *open : open_listings)
        open->named_by.clear();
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
static int open_named_directory(const posix_path &dir, int *fd, posix_status *st)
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
    posix_close_place(&at);
    return err;
}

// Opens the directory to be listed and reads its status. Returns 0 or the
// Win32 code.
static DWORD open_directory(const posix_path &dir, int *fd, posix_status *st)
{
    int err;
    if (dir.text == "/") {
        *fd = posix_open_at(AT_FDCWD, posix_drive_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        err = *fd < 0 ? errno : posix_status_at(*fd, "", AT_EMPTY_PATH, st);
        if (err && *fd >= 0)
            posix_calls.close(*fd);
    } else {
        err = open_named_directory(dir, fd, st);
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

static posix_listing *known_listing(HANDLE find)
{
    for (posix_listing *open : open_listings)
        if (open == find)
            return open;
    return nullptr;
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
    DWORD code = open_directory(dir, &fd, &st);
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
    open->path = dir.text;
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
    open_listings.push_back(open);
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
    open_listings.erase(std::find(open_listings.begin(), open_listings.end(), open));
    if (open->ahead)
        posix_ahead_stop(open->ahead);
    posix_calls.closedir(open->dir);
    delete open;
    return TRUE;
}
