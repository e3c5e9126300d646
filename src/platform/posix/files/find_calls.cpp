// FindFirstFileA, FindNextFileA and FindClose over readdir.
//
// Each open listing keeps its directory's descriptor, through which the
// lookup resolves every path below it (lookup.cpp), and the entry it handed
// out last with that entry's status, so that deleting that file, as a walk
// does next, costs an unlinkat and no second status read. The listings'
// other parts are named in listings.h.
#include "posix/files/listings.h"

#include "platform.h"

#include <cerrno>
#include <new>
#include <utility>

static bool has_wildcard(const std::string &text)
{
    return text.find_first_of("*?") != std::string::npos;
}

posix_listing *new_listing(DIR *stream, int fd, const posix_status &st, std::string pattern, int dots,
                           posix_listing *parent, listing_reached reached)
{
    posix_listing *open = new (std::nothrow) posix_listing{};
    if (!open)
        return nullptr;
    open->dir = {stream, fd, {st.dev, st.ino}, st};
    open->in_chain.parent = parent;
    bool every_name = pattern == "*.*" || pattern == "*";
    open->reading = {std::move(pattern), every_name, posix_output_is_terminal(), dots, !stream, 0};
    // An anchor reads nothing: its rest is nothing.
    open->rest.buffered = !stream;
    open->reached = std::move(reached);
    open->is_anchor = !stream;
    inherit_fs(open, parent);
    return open;
}

// Opens the directory a walk or a wildcard names. Returns 0 or an errno;
// ENOTDIR when the path leads to something other than a directory.
// `*parent`: the open listing of the directory it lies right inside, if any.
static int open_named_directory(const posix_path &dir, int *fd, posix_status *st, posix_listing **parent,
                                listing_reached *reached)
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
    if (at.listed && at.dirfd == at.above->dir.fd) {
        *parent = at.above;
        *reached = {true, at.name, dir.text.substr(dir.text.rfind('/') + 1), at.above->dir.id};
    }
    posix_close_place(&at);
    return err;
}

// Opens the directory to be listed and reads its status. Returns 0 or the
// Win32 code.
static DWORD open_directory(const posix_path &dir, int *fd, posix_status *st, posix_listing **parent,
                            listing_reached *reached)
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

// The listing of the directory open as `fd`, with its first entry in
// `data`; null with the last error set and `fd` closed.
static posix_listing *start_listing(int fd, const posix_status &st, std::string pattern, int dots,
                                    posix_listing *parent, listing_reached reached, WIN32_FIND_DATAA *data)
{
    DIR *stream = posix_calls.fdopendir(fd);
    posix_listing *open = nullptr;
    if (stream)
        open = new_listing(stream, fd, st, std::move(pattern), dots, parent, std::move(reached));
    if (!open) {
        SetLastError(stream ? ERROR_NOT_ENOUGH_MEMORY : win32_error_from_errno(errno, true));
        if (stream)
            posix_calls.closedir(stream);
        else
            posix_calls.close(fd);
        return nullptr;
    }
    if (!next_match(open, data)) {
        DWORD code = GetLastError();
        if (open->ahead)
            posix_ahead_stop(open->ahead);
        posix_calls.closedir(stream);
        delete open;
        SetLastError(code == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : code);
        return nullptr;
    }
    return open;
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
    listing_reached reached{};
    DWORD code = open_directory(dir, &fd, &st, &parent, &reached);
    // No descriptor free: the caller's outer listings make room, as past
    // the budget, and the directory is looked up again.
    if (code == ERROR_TOO_MANY_OPEN_FILES && let_outer_go()) {
        reached = listing_reached{};
        code = open_directory(dir, &fd, &st, &parent, &reached);
    }
    if (code) {
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    posix_listing *open =
        start_listing(fd, st, std::move(pattern), dir.text == "/" ? 2 : 0, parent, std::move(reached), data);
    if (!open)
        return INVALID_HANDLE_VALUE;
    listing_chain *chain = my_chain();
    listing_chain_guard guard(chain);
    take_into_chain(chain, open, dir.text);
    mark_unclaimed(open);
    return open;
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data)
{
    posix_listing *open = listing_of_handle(find);
    if (!open || !data)
        return posix_fail(ERROR_INVALID_HANDLE);
    return next_match(open, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE find)
{
    posix_listing *open = listing_of_handle(find);
    if (!open)
        return posix_fail(ERROR_INVALID_HANDLE);
    {
        listing_chain *chain = open->in_chain.chain;
        listing_chain_guard guard(chain);
        claim_listing(open);
        give_back_parent(chain, open);
        leave_chain(chain, open);
    }
    if (open->ahead)
        posix_ahead_stop(open->ahead);
    if (open->dir.stream)
        posix_calls.closedir(open->dir.stream);
    else if (open->dir.fd >= 0)
        posix_calls.close(open->dir.fd);
    delete open;
    return TRUE;
}
