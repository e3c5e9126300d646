// The Win32 calls that look at one entry or change it: GetFileAttributesA,
// DeleteFileA, RemoveDirectoryA and SetFileAttributesA. Each refuses what
// Windows refuses, acts on the entry the lookup found and on nothing it
// leads to: no call here follows a link or enters a mount point.
#include "posix/files/files.h"

#include <cerrno>

// TRUE for ERROR_SUCCESS, else the failure with that code.
static BOOL result_of(DWORD code)
{
    return code == ERROR_SUCCESS ? TRUE : posix_fail(code);
}

static dev_t dir_dev(const posix_place &at)
{
    return at.dir_known ? at.dir.dev : 0;
}

// The entry is gone: nothing that was said of it holds any more.
static void forget(posix_place *at)
{
    posix_forget_name(at->dirfd, at->name.c_str(), at->dir_known ? &at->dir : nullptr, at->dir_checked);
    if (at->last_of)
        posix_listing_entry_gone(at->last_of);
}

// A mount point is told by its device when the kernel does not say: the
// device of the directory that holds it is needed then.
static void learn_dir_dev(posix_place *at)
{
    if (at->st.mount_known || at->dir_known)
        return;
    posix_status dir;
    if (posix_status_of(at->dirfd, &dir) == 0) {
        at->dir.dev = dir.dev;
        at->dir.ino = dir.ino;
        at->dir_known = true;
    }
}

// A read-only file that other names share keeps its mode: on POSIX the mode
// belongs to the file, not to a name, and making it writable would take the
// protection from every other name too, wherever it is. Its read-only
// attribute is lifted for this process alone instead, so that the deletion
// that follows goes through; one file at a time, as a walk deletes, so one
// for each thread.
static thread_local struct {
    bool set;
    dev_t dev;
    ino_t ino;
} lifted;

static bool is_lifted(const posix_status &st)
{
    return lifted.set && lifted.dev == st.dev && lifted.ino == st.ino;
}

// Writable as Windows sees it: the owner's write bit, or lifted here.
static bool writable(const posix_status &st)
{
    return (st.mode & S_IWUSR) || is_lifted(st);
}

static bool shared_with_other_names(const posix_status &st)
{
    return !S_ISDIR(st.mode) && st.nlink > 1;
}

DWORD GetFileAttributesA(LPCSTR path)
{
    posix_place at;
    if (!posix_find_place(path, &at, STAT_FRESH))
        return INVALID_FILE_ATTRIBUTES;
    DWORD attributes = FILE_ATTRIBUTE_DIRECTORY;
    if (!at.is_root) {
        learn_dir_dev(&at);
        bool directory_link = S_ISLNK(at.st.mode) && posix_link_to_directory(at);
        attributes = posix_attributes_of(at.name.c_str(), at.st, dir_dev(at), directory_link);
        if (is_lifted(at.st))
            attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    }
    posix_close_place(&at);
    if (at.dir_only && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes;
}

// Windows refuses to delete a directory, a link to one (RemoveDirectory
// takes those) and a read-only file, whoever asks. A mount point is refused
// by the system itself (EBUSY), and nothing in it is touched. A link in a
// listing is a link to a file (files.h): it goes by its name.
BOOL DeleteFileA(LPCSTR path)
{
    posix_place at;
    if (!posix_find_place(path, &at, STAT_LISTED_FILE))
        return FALSE;
    mode_t mode = at.st.mode;
    DWORD code = ERROR_SUCCESS;
    if (at.is_root || S_ISDIR(mode))
        code = ERROR_ACCESS_DENIED;
    else if (at.dir_only)
        code = ERROR_INVALID_NAME;
    else if (S_ISLNK(mode) ? posix_link_to_directory(at) : !writable(at.st))
        code = ERROR_ACCESS_DENIED;
    else if (posix_calls.unlinkat(at.dirfd, at.name.c_str(), 0) != 0)
        code = win32_error_from_errno(errno, false);
    else
        forget(&at);
    if (code == ERROR_SUCCESS && is_lifted(at.st))
        lifted.set = false;
    posix_close_place(&at);
    return result_of(code);
}

// A link to a directory is removed itself, never what it points to; a mount
// point's removal is refused by the system (EBUSY). Below a listing, where a
// link is never looked through, a link met here was a directory when it was
// listed (swapped since): it goes by its name, its target never looked at.
BOOL RemoveDirectoryA(LPCSTR path)
{
    if (path && !*path)
        return result_of(ERROR_INVALID_NAME);
    posix_place at;
    if (!posix_find_place(path, &at, STAT_FRESH))
        return FALSE;
    mode_t mode = at.st.mode;
    DWORD code = ERROR_SUCCESS;
    if (at.is_root) {
        code = ERROR_ACCESS_DENIED;
    } else if (S_ISLNK(mode)) {
        if (!at.listed && !posix_link_to_directory(at))
            code = ERROR_DIRECTORY;
        else if (posix_calls.unlinkat(at.dirfd, at.name.c_str(), 0) != 0)
            code = win32_error_from_errno(errno, false);
    } else if (!S_ISDIR(mode)) {
        code = ERROR_DIRECTORY;
    } else if (posix_is_current_dir(at.st.dev, at.st.ino)) {
        // Windows holds the current directory open, so it cannot go.
        code = ERROR_SHARING_VIOLATION;
    } else if (posix_calls.unlinkat(at.dirfd, at.name.c_str(), AT_REMOVEDIR) != 0) {
        code = win32_error_from_errno(errno == EEXIST ? ENOTEMPTY : errno, false);
    }
    if (code == ERROR_SUCCESS)
        forget(&at);
    posix_close_place(&at);
    return result_of(code);
}

// The mode a file gets for `attributes`: only the read-only attribute has a
// POSIX meaning, the write bits. A directory is never made read-only, which
// on POSIX would forbid deleting in it.
static mode_t mode_for(const posix_status &st, DWORD attributes)
{
    mode_t mode = st.mode & 07777;
    if (!(attributes & FILE_ATTRIBUTE_READONLY))
        mode |= S_IWUSR;
    else if (!S_ISDIR(st.mode))
        mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
    return mode;
}

// Changes the mode of the entry through a descriptor that holds the entry
// itself (opened without following a link), so that whatever the name has
// become by then, the change never reaches through a link or into a mount.
// A link or a mount point is left as it is, and so is a file that other
// names share: all is decided from the status of that same descriptor.
// `*st` becomes the entry's status.
static int change_mode(const posix_place *at, DWORD attributes, posix_status *st)
{
    int fd = posix_hold_entry(at->dirfd, at->name.c_str(), at->st);
    if (fd < 0) {
        // Where an entry is held only by opening it, a link the name has
        // become is refused: its status says so, and it keeps its mode.
        int err = errno;
        if (err == ELOOP && posix_status_at(at->dirfd, at->name.c_str(), AT_SYMLINK_NOFOLLOW, st) == 0 &&
            S_ISLNK(st->mode))
            return 0;
        return err;
    }
    int err = posix_status_of(fd, st);
    if (!err && !S_ISLNK(st->mode) && !posix_is_mount_root(*st, dir_dev(*at))) {
        mode_t mode = mode_for(*st, attributes);
        if (mode != (st->mode & 07777)) {
            if ((mode & ~st->mode & 0777) && shared_with_other_names(*st))
                lifted = {true, st->dev, st->ino};
            else if ((err = posix_change_held_mode(fd, *st, mode)) == 0)
                st->mode = (st->mode & S_IFMT) | mode;
        }
    }
    posix_calls.close(fd);
    return err;
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes)
{
    posix_place at;
    if (!posix_find_place(path, &at, STAT_FRESH))
        return FALSE;
    DWORD code = ERROR_SUCCESS;
    learn_dir_dev(&at);
    if (!at.listed && !at.is_root && !S_ISDIR(at.st.mode))
        posix_check_named_inode(at.dirfd, at.name.c_str(), &at.st);
    if (at.is_root || S_ISLNK(at.st.mode) || posix_is_mount_root(at.st, dir_dev(at)))
        code = ERROR_SUCCESS;
    else if (at.dir_only && !S_ISDIR(at.st.mode))
        code = ERROR_INVALID_NAME;
    else if ((attributes & FILE_ATTRIBUTE_READONLY) && is_lifted(at.st))
        lifted.set = false;
    else if (mode_for(at.st, attributes) != (at.st.mode & 07777)) {
        int err = change_mode(&at, attributes, &at.st);
        if (err)
            code = win32_error_from_errno(err, false);
    }
    // The listing's entry now has the status just read, so that its
    // deletion goes by the mode set here.
    if (at.last_of)
        at.last_of->last.st = at.st;
    posix_close_place(&at);
    return result_of(code);
}
