// The next entry of a listing, from readdir, its look-ahead or what it
// buffered, with the data Windows gives for it; and the file-system check
// (a directory on a read-only mount is read-only).
#include "posix/files/listings.h"

#include "platform.h"

#include <cerrno>
#include <cstring>

// ---- The file system ---------------------------------------------------------------

// A directory listed through its parent's descriptor, which the kernel
// says is no mount's root, is on the parent's mount: the same file system,
// mounted the same way. (Where the kernel cannot tell, it is asked.)
void inherit_fs(posix_listing *open, const posix_listing *parent)
{
    if (!parent || !parent->fs.known || !open->dir.st.mount_known || open->dir.st.mount_root ||
        open->dir.st.dev != parent->dir.id.dev)
        return;
    open->fs.type = parent->fs.type;
    open->fs.read_only = parent->fs.read_only;
    open->fs.known = true;
}

// The file system of the listing's directory, asked once, when the
// look-ahead starts or the first directory in it is listed; a listing
// reached through the one it lies in took that one's answer as it opened.
static void learn_fs(posix_listing *open)
{
    if (open->fs.known)
        return;
    posix_fs_of(open->dir.fd, &open->fs.type, &open->fs.read_only);
    open->fs.known = true;
}

// Whether the listing's directory is on a read-only mount.
static bool on_read_only_fs(posix_listing *open)
{
    learn_fs(open);
    return open->fs.read_only;
}

// ---- The entries ----------------------------------------------------------------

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
    fill_times(open->dir.st, data);
    strcpy(data->cFileName, dot);
}

// Fills `data` for the entry `name` of readdir's `type`, whose status read
// gave `err` and `st`. False when the entry vanished since readdir reported it.
static bool fill_entry(posix_listing *open, const char *name, unsigned char type, int err,
                       const posix_status &st, WIN32_FIND_DATAA *data)
{
    memset(data, 0, sizeof *data);
    if (err == 0) {
        open->last.st = st;
        open->last.known = true;
        // A link is a link to a file, its target never looked at (files.h).
        data->dwFileAttributes = posix_attributes_of(name, st, open->dir.id.dev, false);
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
    open->last.name_on_disk = name;
    if (posix_needs_alias(name, open->reading.names_on_console))
        posix_make_alias(name, open->reading.names_on_console, open->last.name_shown);
    else
        strcpy(open->last.name_shown, name);
    strcpy(data->cFileName, open->last.name_shown);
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
    if (open->dir.fd < 0)
        return no_more(ERROR_PATH_NOT_FOUND);
    while (open->rest.next < open->rest.entries.size()) {
        posix_buffered_entry &entry = open->rest.entries[open->rest.next++];
        posix_status st;
        int err = posix_status_at(open->dir.fd, entry.name.c_str(), AT_SYMLINK_NOFOLLOW, &st);
        if (!err)
            posix_check_listed_inode(entry.ino, &st);
        bool found = fill_entry(open, entry.name.c_str(), entry.type, err, st, data);
        std::string().swap(entry.name);
        if (found)
            return true;
    }
    if (open->rest.read_error) {
        set_last_error_from_errno(open->rest.read_error, false);
        return false;
    }
    return no_more(ERROR_NO_MORE_FILES);
}

// The next entry that matches, "." and ".." first as Windows gives them
// (the real ones are passed over, and the root has none).
bool next_match(posix_listing *open, WIN32_FIND_DATAA *data)
{
    open->last.known = false;
    while (open->reading.dots_done < 2) {
        const char *dot = open->reading.dots_done++ == 0 ? "." : "..";
        if (posix_name_matches(open->reading.pattern.c_str(), dot)) {
            fill_dot(open, dot, data);
            return true;
        }
    }
    if (open->ahead)
        return next_ahead(open, data);
    if (!open->dir.stream || open->rest.buffered)
        return next_pending(open, data);
    // A walk lists every entry: their statuses are read ahead of it from
    // the first one on, in small directories too.
    if (open->reading.every_name && open->reading.readdir_handed_out == 0 && posix_ahead_may_start()) {
        learn_fs(open);
        open->ahead = posix_ahead_start(open->dir.fd, open->dir.stream, open->fs.type);
        if (open->ahead)
            return next_ahead(open, data);
    }
    while (!open->reading.stream_ended) {
        errno = 0;
        struct dirent *entry = posix_calls.readdir(open->dir.stream);
        if (!entry) {
            if (errno) {
                set_last_error_from_errno(errno, false);
                return false;
            }
            open->reading.stream_ended = true;
            break;
        }
        if (posix_passed_over(entry->d_name, strlen(entry->d_name)))
            continue;
        // The pattern is matched against the name itself, not its alias.
        if (!posix_name_matches(open->reading.pattern.c_str(), entry->d_name))
            continue;
        posix_status st;
        int err = posix_status_at(open->dir.fd, entry->d_name, AT_SYMLINK_NOFOLLOW, &st);
        if (!err)
            posix_check_listed_inode(entry->d_ino, &st);
        if (fill_entry(open, entry->d_name, entry->d_type, err, st, data)) {
            open->reading.readdir_handed_out++;
            return true;
        }
    }
    return no_more(ERROR_NO_MORE_FILES);
}
