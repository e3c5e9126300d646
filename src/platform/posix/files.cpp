// The Win32 file calls over POSIX.
//
// As rm's fts does, resolution is built around open directory descriptors:
// each open listing keeps its directory's descriptor and its lexical path,
// and a path below an open listing is resolved from that descriptor with the
// *at calls, never following a link. So a directory swapped for a link while
// a walk runs is not followed. Each listing keeps the status of the entry it
// handed out last, so that deleting that file, as a walk does next, costs an
// unlinkat and no second fstatat. Other paths are resolved from the drive
// root one component at a time; there a directory component may be a link,
// as on Windows, but the last component never is followed.
//
// Lookup ignores ASCII case as Windows does: the exact name first, and only
// if it is missing the first entry that differs from it in case alone.
#include "stand_in.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <vector>

// One open listing. Entries are streamed from readdir, never collected.
struct listing {
    DIR *dir;
    int fd;              // the directory, owned by `dir`
    std::string path;    // lexical, below the drive root
    std::string pattern;
    int dots;            // "." and ".." handed out so far; 2 at the root
    bool ended;
    // The entry handed out last and its status when it was listed.
    bool last_known;
    char last_name[MAX_PATH];
    struct stat last_st;
};

static std::vector<listing *> open_listings;

// Where a path leads: the directory holding its last component, that
// component's name as spelt on disk, and its own status (never a target's).
struct place {
    int dirfd;
    bool own_fd;
    bool is_root;
    bool dir_only;
    std::string name;
    struct stat st;
    listing *last_of;    // the listing whose last entry this is, if any
};

// Whether a call may take the status of a listing's last entry instead of
// asking again. Only DeleteFileA does, and only for a regular file: should
// the name have changed since it was listed, unlinkat refuses a directory
// (EISDIR) and never follows a link, so a stale status never removes a
// directory nor reaches through a link.
enum { STAT_FRESH, STAT_LISTED_FILE };

static bool is_dot_name(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

static bool same_ignoring_case(const char *a, const char *b)
{
    for (;; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b - 'A' + 'a') : *b;
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

static bool has_letter(const std::string &name)
{
    for (char c : name)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            return true;
    return false;
}

static bool has_wildcard(const std::string &text)
{
    return text.find_first_of("*?") != std::string::npos;
}

static BOOL finish(DWORD code)
{
    if (code == ERROR_SUCCESS)
        return TRUE;
    SetLastError(code);
    return FALSE;
}

// The exact name is missing: find the first entry that differs from it only
// in ASCII case. Returns 0, ENOENT, or the errno of a failed scan.
static int find_other_case(int dirfd, const std::string &name, std::string *found)
{
    if (!has_letter(name))
        return ENOENT;
    int fd = posix_calls.openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    DIR *dir = posix_calls.fdopendir(fd);
    if (!dir) {
        int err = errno;
        posix_calls.close(fd);
        return err;
    }
    int err = ENOENT;
    for (;;) {
        errno = 0;
        struct dirent *entry = posix_calls.readdir(dir);
        if (!entry) {
            if (errno)
                err = errno;
            break;
        }
        if (same_ignoring_case(entry->d_name, name.c_str())) {
            *found = entry->d_name;
            err = 0;
            break;
        }
    }
    posix_calls.closedir(dir);
    return err;
}

// Opens the directory `name` below `dirfd`. Returns 0 or an errno.
static int open_dir_at(int dirfd, const std::string &name, bool follow, int *fd)
{
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    *fd = posix_calls.openat(dirfd, name.c_str(), flags, 0);
    if (*fd >= 0)
        return 0;
    int err = errno;
    if (err != ENOENT)
        return err;
    std::string other;
    int scan = find_other_case(dirfd, name, &other);
    if (scan)
        return scan == ENOENT ? err : scan;
    *fd = posix_calls.openat(dirfd, other.c_str(), flags, 0);
    return *fd >= 0 ? 0 : errno;
}

static void leave(place *at)
{
    if (at->own_fd)
        posix_calls.close(at->dirfd);
    at->own_fd = false;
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
static listing *deepest_listing_above(const std::string &path)
{
    listing *best = nullptr;
    for (size_t i = open_listings.size(); i-- > 0;) {
        listing *open = open_listings[i];
        if ((!best || open->path.size() >= best->path.size()) && is_below(open->path, path))
            best = open;
    }
    return best;
}

static int stat_other_case(place *at)
{
    std::string other;
    int scan = find_other_case(at->dirfd, at->name, &other);
    if (scan)
        return scan;
    at->name = other;
    if (posix_calls.fstatat(at->dirfd, at->name.c_str(), &at->st, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    return errno;
}

// Looks up `path` (normalised text). Returns 0, or an errno with
// `*at_last` telling whether it was the last component that failed.
static int locate(const std::string &path, place *at, bool *at_last, int stat_use)
{
    at->dirfd = AT_FDCWD;
    at->own_fd = false;
    at->is_root = false;
    at->last_of = nullptr;
    *at_last = false;
    if (path == "/") {
        at->is_root = true;
        at->name = posix_drive_root();
        return posix_calls.fstatat(AT_FDCWD, at->name.c_str(), &at->st, 0) == 0 ? 0 : errno;
    }
    listing *above = deepest_listing_above(path);
    size_t pos = 1;
    if (above) {
        at->dirfd = above->fd;
        pos = above->path.size() + (above->path == "/" ? 0 : 1);
    } else {
        int fd = posix_calls.openat(AT_FDCWD, posix_drive_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0)
            return errno;
        at->dirfd = fd;
        at->own_fd = true;
    }
    for (;;) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            break;
        int fd;
        int err = open_dir_at(at->dirfd, path.substr(pos, slash - pos), !above, &fd);
        leave(at);
        if (err)
            return err;
        at->dirfd = fd;
        at->own_fd = true;
        pos = slash + 1;
    }
    *at_last = true;
    at->name = path.substr(pos);
    if (above && at->dirfd == above->fd && above->last_known && at->name == above->last_name) {
        at->last_of = above;
        if (stat_use == STAT_LISTED_FILE && S_ISREG(above->last_st.st_mode)) {
            at->st = above->last_st;
            return 0;
        }
    }
    int err = 0;
    if (posix_calls.fstatat(at->dirfd, at->name.c_str(), &at->st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        if (err == ENOENT) {
            int other = stat_other_case(at);
            err = other == ENOENT ? err : other;
        }
    }
    if (err)
        leave(at);
    return err;
}

// Normalises and looks up a path for the calls that act on one name.
static bool find_place(LPCSTR path, place *at, int stat_use = STAT_FRESH)
{
    posix_path full;
    if (!posix_normalise(path, &full))
        return false;
    bool at_last;
    int err = locate(full.text, at, &at_last, stat_use);
    if (err) {
        set_last_error_from_errno(err, !at_last);
        return false;
    }
    at->dir_only = full.dir_only;
    return true;
}

static bool link_to_directory(int dirfd, const char *name)
{
    struct stat target;
    return posix_calls.fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
}

static DWORD attributes_of(int dirfd, const char *name, const struct stat &st)
{
    DWORD attributes;
    if (S_ISLNK(st.st_mode))
        attributes = FILE_ATTRIBUTE_REPARSE_POINT |
                     (link_to_directory(dirfd, name) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    else if (S_ISDIR(st.st_mode))
        attributes = FILE_ATTRIBUTE_DIRECTORY;
    else
        attributes = FILE_ATTRIBUTE_ARCHIVE;
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (name[0] == '.')
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes;
}

static FILETIME filetime_of(const struct timespec &t)
{
    // 100-nanosecond steps since 1601-01-01.
    uint64_t ticks = ((uint64_t)t.tv_sec + 11644473600u) * 10000000u + (uint64_t)t.tv_nsec / 100;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)ticks;
    ft.dwHighDateTime = (DWORD)(ticks >> 32);
    return ft;
}

static void fill_times(const struct stat &st, WIN32_FIND_DATAA *data)
{
    data->ftCreationTime = filetime_of(st.st_mtim);
    data->ftLastAccessTime = filetime_of(st.st_atim);
    data->ftLastWriteTime = filetime_of(st.st_mtim);
}

static void fill_dot(listing *open, const char *dot, WIN32_FIND_DATAA *data)
{
    memset(data, 0, sizeof *data);
    data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    struct stat st;
    if (posix_calls.fstatat(open->fd, dot, &st, 0) == 0)
        fill_times(st, data);
    strcpy(data->cFileName, dot);
}

// False when the entry vanished since readdir reported it.
static bool fill_entry(listing *open, const struct dirent *entry, WIN32_FIND_DATAA *data)
{
    memset(data, 0, sizeof *data);
    struct stat &st = open->last_st;
    if (posix_calls.fstatat(open->fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        open->last_known = true;
        strcpy(open->last_name, entry->d_name);
        data->dwFileAttributes = attributes_of(open->fd, entry->d_name, st);
        fill_times(st, data);
        if (S_ISREG(st.st_mode)) {
            data->nFileSizeHigh = (DWORD)((uint64_t)st.st_size >> 32);
            data->nFileSizeLow = (DWORD)st.st_size;
        }
    } else if (errno == ENOENT) {
        return false;
    } else {
        // Listed but not statable (a directory without search permission):
        // report what readdir knows, and let the next call meet the refusal.
        data->dwFileAttributes = entry->d_type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY
                               : entry->d_type == DT_LNK ? FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE
                                                         : FILE_ATTRIBUTE_ARCHIVE;
        if (entry->d_name[0] == '.')
            data->dwFileAttributes |= FILE_ATTRIBUTE_HIDDEN;
    }
    strcpy(data->cFileName, entry->d_name);
    return true;
}

// The next entry that matches, "." and ".." first as Windows gives them
// (the real ones are passed over, and the root has none).
static bool next_match(listing *open, WIN32_FIND_DATAA *data)
{
    open->last_known = false;
    while (open->dots < 2) {
        const char *dot = open->dots++ == 0 ? "." : "..";
        if (posix_name_matches(open->pattern.c_str(), dot)) {
            fill_dot(open, dot, data);
            return true;
        }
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
        if (is_dot_name(entry->d_name) || strlen(entry->d_name) >= MAX_PATH)
            continue;
        if (posix_name_matches(open->pattern.c_str(), entry->d_name) && fill_entry(open, entry, data))
            return true;
    }
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
}

// Opens the directory to be listed. Returns 0 or the Win32 code.
static DWORD open_directory(const std::string &dir, int *fd)
{
    if (dir == "/") {
        *fd = posix_calls.openat(AT_FDCWD, posix_drive_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        return *fd >= 0 ? 0 : win32_error_from_errno(errno, true);
    }
    place at;
    bool at_last;
    int err = locate(dir, &at, &at_last, STAT_FRESH);
    if (!err) {
        // The directory listed is never reached through a link of its own,
        // even one swapped in after the caller looked: whatever it points to
        // is outside the tree being cleared.
        if (S_ISDIR(at.st.st_mode))
            err = open_dir_at(at.dirfd, at.name, false, fd);
        else
            err = ENOTDIR;
        leave(&at);
        // A pattern below a file is an invalid name to Windows.
        if (err == ENOTDIR)
            return ERROR_INVALID_NAME;
    }
    // Windows has no wildcard in a directory name; here it may be a real
    // name, but when nothing has it the code is that of Windows.
    if (err == ENOENT && has_wildcard(dir))
        return ERROR_INVALID_NAME;
    return err ? win32_error_from_errno(err, true) : 0;
}

static listing *known_listing(HANDLE find)
{
    for (listing *open : open_listings)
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
    std::string dir = cut == 0 ? std::string("/") : full.text.substr(0, cut);
    int fd;
    DWORD code = open_directory(dir, &fd);
    if (code) {
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    DIR *stream = posix_calls.fdopendir(fd);
    listing *open = stream ? new (std::nothrow) listing : nullptr;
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
    open->path = dir;
    open->pattern = full.text.substr(cut + 1);
    open->dots = dir == "/" ? 2 : 0;
    open->ended = false;
    open->last_known = false;
    if (!next_match(open, data)) {
        code = GetLastError();
        posix_calls.closedir(stream);
        delete open;
        SetLastError(code == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : code);
        return INVALID_HANDLE_VALUE;
    }
    open_listings.push_back(open);
    posix_keep_cwd(true);
    return open;
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data)
{
    listing *open = known_listing(find);
    if (!open || !data)
        return finish(ERROR_INVALID_HANDLE);
    return next_match(open, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE find)
{
    listing *open = known_listing(find);
    if (!open)
        return finish(ERROR_INVALID_HANDLE);
    for (size_t i = 0; i < open_listings.size(); i++)
        if (open_listings[i] == open) {
            open_listings.erase(open_listings.begin() + (long)i);
            break;
        }
    posix_calls.closedir(open->dir);
    delete open;
    if (open_listings.empty())
        posix_keep_cwd(false);
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR path)
{
    place at;
    if (!find_place(path, &at))
        return INVALID_FILE_ATTRIBUTES;
    DWORD attributes = at.is_root ? FILE_ATTRIBUTE_DIRECTORY : attributes_of(at.dirfd, at.name.c_str(), at.st);
    leave(&at);
    if (at.dir_only && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes;
}

// Windows refuses to delete a directory, a link to one (RemoveDirectory
// takes those) and a read-only file, whoever asks.
BOOL DeleteFileA(LPCSTR path)
{
    place at;
    if (!find_place(path, &at, STAT_LISTED_FILE))
        return FALSE;
    mode_t mode = at.st.st_mode;
    DWORD code = ERROR_SUCCESS;
    if (at.is_root || S_ISDIR(mode))
        code = ERROR_ACCESS_DENIED;
    else if (at.dir_only)
        code = ERROR_INVALID_NAME;
    else if (S_ISLNK(mode) ? link_to_directory(at.dirfd, at.name.c_str()) : !(mode & S_IWUSR))
        code = ERROR_ACCESS_DENIED;
    else if (posix_calls.unlinkat(at.dirfd, at.name.c_str(), 0) != 0)
        code = win32_error_from_errno(errno, false);
    else if (at.last_of)
        at.last_of->last_known = false;
    leave(&at);
    return finish(code);
}

static bool is_current_dir(const struct stat &st)
{
    struct stat cwd;
    return posix_calls.fstatat(AT_FDCWD, ".", &cwd, 0) == 0 && cwd.st_dev == st.st_dev && cwd.st_ino == st.st_ino;
}

// A link to a directory is removed itself, never what it points to.
BOOL RemoveDirectoryA(LPCSTR path)
{
    if (path && !*path)
        return finish(ERROR_INVALID_NAME);
    place at;
    if (!find_place(path, &at))
        return FALSE;
    mode_t mode = at.st.st_mode;
    DWORD code = ERROR_SUCCESS;
    if (at.is_root) {
        code = ERROR_ACCESS_DENIED;
    } else if (S_ISLNK(mode)) {
        if (!link_to_directory(at.dirfd, at.name.c_str()))
            code = ERROR_DIRECTORY;
        else if (posix_calls.unlinkat(at.dirfd, at.name.c_str(), 0) != 0)
            code = win32_error_from_errno(errno, false);
    } else if (!S_ISDIR(mode)) {
        code = ERROR_DIRECTORY;
    } else if (is_current_dir(at.st)) {
        // Windows holds the current directory open, so it cannot go.
        code = ERROR_SHARING_VIOLATION;
    } else if (posix_calls.unlinkat(at.dirfd, at.name.c_str(), AT_REMOVEDIR) != 0) {
        code = win32_error_from_errno(errno == EEXIST ? ENOTEMPTY : errno, false);
    }
    if (code == ERROR_SUCCESS && at.last_of)
        at.last_of->last_known = false;
    leave(&at);
    return finish(code);
}

static int change_mode(const place *at, mode_t mode)
{
    if (posix_calls.fchmodat(at->dirfd, at->name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    if (errno != ENOTSUP)
        return errno;
    // Linux refuses the mode of a link this way: the name became a link
    // since it was looked up, and a link is left alone. Otherwise the C
    // library cannot chmod without following, and the name is no link.
    struct stat now;
    if (posix_calls.fstatat(at->dirfd, at->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (S_ISLNK(now.st_mode))
        return 0;
    return posix_calls.fchmodat(at->dirfd, at->name.c_str(), mode, 0) == 0 ? 0 : errno;
}

// Only the read-only attribute has a POSIX meaning: the write bits. A link
// is left alone, so no attribute change reaches through it, and a directory
// is never made read-only, which on POSIX would forbid deleting in it.
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes)
{
    place at;
    if (!find_place(path, &at))
        return FALSE;
    mode_t old_mode = at.st.st_mode & 07777;
    mode_t mode = old_mode;
    if (!(attributes & FILE_ATTRIBUTE_READONLY))
        mode |= S_IWUSR;
    else if (!S_ISDIR(at.st.st_mode))
        mode &= (mode_t)~(S_IWUSR | S_IWGRP | S_IWOTH);
    DWORD code = ERROR_SUCCESS;
    int err;
    if (at.is_root || S_ISLNK(at.st.st_mode))
        code = ERROR_SUCCESS;
    else if (at.dir_only && !S_ISDIR(at.st.st_mode))
        code = ERROR_INVALID_NAME;
    else if (mode != old_mode && (err = change_mode(&at, mode)) != 0)
        code = win32_error_from_errno(err, false);
    else if (mode != old_mode)
        at.st.st_mode = (at.st.st_mode & S_IFMT) | mode;
    // The listing's entry now has the status just read, so that its
    // deletion goes by the mode set here.
    if (at.last_of)
        at.last_of->last_st = at.st;
    leave(&at);
    return finish(code);
}
