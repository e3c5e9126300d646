// From a Win32 path to the entry it names.
//
// As rm's fts does, resolution is built around open directory descriptors:
// each open listing keeps its directory's descriptor, and a path below an
// open listing is resolved from that descriptor with the *at calls, never
// following a link and never entering a mount: there every name is one the
// listing handed out, taken exactly as it is on disk (or, for an alias, as
// the entry it stands for). So a directory swapped for a link while a walk
// runs is not followed.
//
// Other paths are the user's own. There the current directory's part is
// taken as the system spells it, and every other name is looked up ignoring
// ASCII case, refused when several entries answer to it (names.cpp). A
// directory component may be a link or a mount point, as on Windows; the
// last component is never followed.
#include "posix/files/files.h"

#include <cerrno>
#include <cstring>

bool posix_is_mount_root(const posix_status &st, dev_t parent_dev)
{
    if (S_ISLNK(st.mode))
        return false;
    return st.mount_known ? st.mount_root : parent_dev != 0 && st.dev != parent_dev;
}

bool posix_link_to_directory(const posix_place &at)
{
    if (at.listed)
        return false;
    posix_status target;
    return posix_status_at(at.dirfd, at.name.c_str(), 0, &target) == 0 && S_ISDIR(target.mode);
}

DWORD posix_attributes_of(const char *name, const posix_status &st, dev_t parent_dev, bool directory_link)
{
    DWORD attributes;
    bool reparse = S_ISLNK(st.mode) || posix_is_mount_root(st, parent_dev);
    if (S_ISLNK(st.mode))
        attributes = directory_link ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    else if (S_ISDIR(st.mode))
        attributes = FILE_ATTRIBUTE_DIRECTORY;
    else
        attributes = FILE_ATTRIBUTE_ARCHIVE;
    // A directory whose entries cannot be deleted is read-only too, as
    // Windows shows one whose deletion is refused.
    if (reparse)
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    else if (!(st.mode & S_IWUSR) || (S_ISDIR(st.mode) && st.unchangeable))
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (name[0] == '.')
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes;
}

int posix_open_at(int dirfd, const char *name, int flags)
{
    int fd = posix_calls.openat(dirfd, name, flags, 0);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && posix_ahead_give_back())
        fd = posix_calls.openat(dirfd, name, flags, 0);
    return fd;
}

int posix_open_dir_at(int dirfd, const char *name, bool follow, int *fd)
{
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    *fd = posix_open_at(dirfd, name, flags);
    return *fd >= 0 ? 0 : errno;
}

void posix_close_place(posix_place *at)
{
    if (at->own_fd)
        posix_calls.close(at->dirfd);
    at->own_fd = false;
}

// The name on disk of a listed component: the entry a listing handed out
// last under this name, else the name itself.
static std::string listed_name(const posix_listing *open, int dirfd, const std::string &shown)
{
    if (open && open->dir.fd == dirfd && open->last.known && shown == open->last.name_shown)
        return open->last.name_on_disk;
    return shown;
}

// Moves `at` into the directory `name` below it. Below a listing the
// directory is opened without following a link and must not be a mount.
static int enter(posix_place *at, const std::string &name, bool listed)
{
    int fd;
    int err = posix_open_dir_at(at->dirfd, name.c_str(), !listed, &fd);
    if (!err && listed) {
        posix_status st;
        err = posix_status_of(fd, &st);
        if (!err && posix_is_mount_root(st, at->dir_known ? at->dir.dev : 0))
            err = ENOTDIR;
        if (err)
            posix_calls.close(fd);
    }
    posix_close_place(at);
    if (err)
        return err;
    at->dirfd = fd;
    at->own_fd = true;
    at->dir_known = false;
    at->dir_checked = false;
    return 0;
}

// Whether a listing holds the status of the last entry: only DeleteFileA
// takes it, and only for a regular file. Should the name have changed since
// it was listed, unlinkat refuses a directory (EISDIR) and never follows a
// link, so a stale status never removes a directory nor reaches through a link.
static bool listed_status(posix_place *at, posix_listing *above, int stat_use)
{
    if (!above || at->dirfd != above->dir.fd || !above->last.known || at->name != above->last.name_on_disk)
        return false;
    at->last_of = above;
    if (stat_use != STAT_LISTED_FILE || !S_ISREG(above->last.st.mode))
        return false;
    at->st = above->last.st;
    return true;
}

// Makes `at` a place in `dirfd` (owned when `own_fd`) whose name is not
// looked up yet: below the listing `above` when reached through one.
static void start_place(posix_place *at, int dirfd, bool own_fd, posix_listing *above)
{
    at->dirfd = dirfd;
    at->own_fd = own_fd;
    at->is_root = false;
    at->dir_only = false;
    at->name.clear();
    at->dir_known = above != nullptr;
    at->dir = above ? above->dir.id : posix_dir_id{0, 0};
    at->dir_checked = false;
    at->last_of = nullptr;
    at->listed = above != nullptr;
    at->above = above;
}

// Where the lookup of `path` starts: below the open listing `above` that
// holds it, else in the current directory when the path goes on from it
// as the system spells it, else at the drive root. Sets `*pos` to where
// the first name left to look up starts, and `*exact` to where the names
// that may be spelt otherwise on disk start. Returns 0 or an errno.
static int start_lookup(const posix_path &path, posix_listing *above, posix_place *at, size_t *exact, size_t *pos)
{
    *exact = 0;
    *pos = 1;
    if (above) {
        // A listing that let its descriptor go and could not find its
        // directory again: what lies below it is no longer where it was.
        if (above->dir.fd < 0)
            return ENOENT;
        start_place(at, above->dir.fd, false, above);
        *pos = above->path.length + (above->path.length == 1 ? 0 : 1);
        return 0;
    }
    bool whole_cwd;
    *exact = posix_exact_prefix(path, &whole_cwd);
    if (whole_cwd && *exact < path.text.size()) {
        *pos = *exact + 1;  // from the current directory itself
        return 0;
    }
    int fd = posix_open_at(AT_FDCWD, posix_drive_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    start_place(at, fd, true, nullptr);
    return 0;
}

// Looks up each name of `text` from `pos` on, `at` entering each directory
// on the way, until it holds the last one under its name on disk. Returns
// 0, or an errno with `*at_last` telling whether the last name failed.
static int follow_names(const std::string &text, size_t pos, size_t exact, posix_listing *above, posix_place *at,
                        bool *at_last)
{
    for (;;) {
        size_t slash = text.find('/', pos);
        bool last = slash == std::string::npos;
        std::string name = text.substr(pos, last ? std::string::npos : slash - pos);
        std::string real = name;
        int err = 0;
        if (at->listed) {
            real = listed_name(above, at->dirfd, name);
        } else if (pos >= exact) {
            err = posix_find_typed_name(at->dirfd, name, &real, &at->dir, &at->dir_checked);
            at->dir_known = at->dir_checked;
        }
        if (!err && !last)
            err = enter(at, real, at->listed);
        if (err) {
            *at_last = last;
            posix_close_place(at);
            return err;
        }
        if (last) {
            at->name = real;
            *at_last = true;
            return 0;
        }
        pos = slash + 1;
    }
}

int posix_locate(const posix_path &path, posix_place *at, bool *at_last, int stat_use)
{
    start_place(at, AT_FDCWD, false, nullptr);
    *at_last = false;
    if (path.text == "/") {
        at->is_root = true;
        at->name = posix_drive_root();
        return posix_status_at(AT_FDCWD, at->name.c_str(), 0, &at->st);
    }
    posix_listing *above = posix_listing_above(path.text);
    size_t exact, pos;
    int err = start_lookup(path, above, at, &exact, &pos);
    if (!err)
        err = follow_names(path.text, pos, exact, above, at, at_last);
    if (err)
        return err;
    if (listed_status(at, above, stat_use) || stat_use == STAT_NONE)
        return 0;
    err = posix_status_at(at->dirfd, at->name.c_str(), AT_SYMLINK_NOFOLLOW, &at->st);
    if (err)
        posix_close_place(at);
    else if (!at->listed && !at->is_root && S_ISDIR(at->st.mode))
        posix_check_named_inode(at->dirfd, at->name.c_str(), &at->st);  // a file's, before its mode changes
    return err;
}

// The text a listing's last entry was named by, up to its name: a walk names
// each entry of a listing by the same text and the entry's listed name.
static size_t listed_prefix_length(const char *path, const posix_listing *open)
{
    size_t length = strlen(path);
    size_t name = strlen(open->last.name_shown);
    if (length <= name || strcmp(path + length - name, open->last.name_shown) != 0)
        return 0;
    char before = path[length - name - 1];
    return before == '\\' || before == '/' ? length - name : 0;
}

// A path the path-text cache knows (listing_paths.cpp) is the last entry of
// that listing. 1: found; 0: not such a path; -1: its status could not be
// read (the last error set).
static int known_listed_place(LPCSTR path, posix_place *at, int stat_use)
{
    posix_listing *open = posix_listing_by_text(path);
    if (!open)
        return 0;
    start_place(at, open->dir.fd, false, open);
    at->name = open->last.name_on_disk;
    if (listed_status(at, open, stat_use))
        return 1;
    int err = posix_status_at(at->dirfd, at->name.c_str(), AT_SYMLINK_NOFOLLOW, &at->st);
    if (!err)
        return 1;
    set_last_error_from_errno(err, false);
    return -1;
}

bool posix_find_place(LPCSTR path, posix_place *at, int stat_use)
{
    int known = path ? known_listed_place(path, at, stat_use) : 0;
    if (known)
        return known > 0;
    posix_path full;
    if (!posix_normalise(path, &full))
        return false;
    bool at_last;
    int err = posix_locate(full, at, &at_last, stat_use);
    if (err) {
        set_last_error_from_errno(err, !at_last);
        return false;
    }
    at->dir_only = full.dir_only;
    if (at->last_of && !at->dir_only) {
        size_t prefix = listed_prefix_length(path, at->last_of);
        if (prefix)
            posix_note_listing_text(at->last_of, path, prefix);
    }
    return true;
}

// ---- A typed path as POSIX would read it ------------------------------------

// The entry of `dirfd` that the typed name `name` finds, as the lookup above
// finds it: 0 with its own status, POSIX_AMBIGUOUS_NAME, or another errno.
static int typed_entry(int dirfd, const std::string &name, posix_status *st)
{
    std::string real;
    posix_dir_id dir;
    bool checked;
    int err = posix_find_typed_name(dirfd, name, &real, &dir, &checked);
    return err ? err : posix_status_at(dirfd, real.c_str(), AT_SYMLINK_NOFOLLOW, st);
}

// Whether the Win32 reading of the first `length` bytes of `path` is `st`.
static bool win32_reading_is(const char *path, size_t length, const posix_status &st)
{
    posix_path full;
    if (!posix_normalise_text(std::string(path, length).c_str(), &full))
        return false;
    posix_place at;
    bool at_last;
    if (posix_locate(full, &at, &at_last, STAT_FRESH) != 0)
        return false;
    bool same = at.st.dev == st.dev && at.st.ino == st.ino;
    posix_close_place(&at);
    return same;
}

// The component path[start, end) of a POSIX reading, in `dirfd`: whether
// it, or a leading part of it up to a backslash, names an entry there that
// the Win32 reading of the path up to the same place does not. A part
// without a backslash (and, first in the path, without a drive letter and
// colon) reads the same both ways. A drive letter and colon before a
// backslash, as in C:\TEMP, is the drive to a Win32 path; only C: on its
// own may be meant as a name.
static bool component_differs(int dirfd, const char *path, size_t start, size_t end)
{
    bool drive = start == 0 && posix_has_drive_prefix(path);
    // Every part looked at holds path syntax: none is there where no name does.
    if ((drive || memchr(path + start, '\\', end - start)) && !posix_may_hold_syntax_names(dirfd))
        return false;
    bool backslash = false;
    for (size_t cut = start; cut <= end; cut++) {
        if (cut < end && path[cut] != '\\')
            continue;
        bool drive_part = drive && (cut - start > 2 || (cut - start == 2 && cut == end));
        if (cut > start && (backslash || drive_part)) {
            posix_status st;
            int err = typed_entry(dirfd, std::string(path + start, cut - start), &st);
            if (err == POSIX_AMBIGUOUS_NAME || (!err && !win32_reading_is(path, cut, st)))
                return true;
        }
        backslash = cut < end;
    }
    return false;
}

// The directory `name` of `dirfd` as POSIX resolution enters it, links
// followed: a new descriptor, or -1 where the reading names nothing more.
// A name that several entries answer to leaves the reading unknown: *twins.
static int enter_as_posix(int dirfd, const std::string &name, bool *twins)
{
    std::string real = name;
    if (!posix_is_dot_name(name.c_str())) {
        posix_dir_id dir;
        bool checked;
        int err = posix_find_typed_name(dirfd, name, &real, &dir, &checked);
        *twins = err == POSIX_AMBIGUOUS_NAME;
        if (err)
            return -1;
    }
    return posix_open_at(dirfd, real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool posix_reading_differs(const char *path, const posix_path &full)
{
    if (!strchr(path, '\\') && !posix_has_drive_prefix(path))
        return false;
    if (posix_listing_above(full.text))
        return false;
    int dirfd = AT_FDCWD;
    if (path[0] == '/') {
        dirfd = posix_open_at(AT_FDCWD, posix_drive_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0)
            return false;
    }
    bool differs = false;
    size_t start = 0;
    for (;;) {
        while (path[start] == '/')
            start++;
        size_t end = start;
        while (path[end] && path[end] != '/')
            end++;
        if (end == start)
            break;
        if (component_differs(dirfd, path, start, end)) {
            differs = true;
            break;
        }
        size_t next = end;
        while (path[next] == '/')
            next++;
        if (!path[next])
            break;
        bool twins = false;
        int fd = enter_as_posix(dirfd, std::string(path + start, end - start), &twins);
        if (dirfd != AT_FDCWD)
            posix_calls.close(dirfd);
        dirfd = fd;
        // The Win32 reading may never look at that name (T/\.. is the
        // current directory), so the twins are refused here.
        if (twins)
            differs = true;
        if (dirfd < 0)
            break;
        start = end;
    }
    if (dirfd >= 0 && dirfd != AT_FDCWD)
        posix_calls.close(dirfd);
    return differs;
}
