#include "walk.h"

#include "answers.h"
#include "ascii.h"
#include "errors.h"
#include "file_ops.h"
#include "name_checks.h"
#include "output.h"
#include "progress.h"
#include "workers.h"

#include <cstdlib>
#include <new>
#include <cstring>

bool opt_files_only = false;
bool opt_no_children = false;
bool ask_files = false;
bool ask_dirs = false;
std::atomic<bool> did_something{false};

// ---------------------------------------------------------------------------
// The walk
//
// The walk keeps its own stack, a few words a level, rather than a call per
// level, so that a tree as deep as memory allows is cleared within any
// thread's stack. The path it is in is one buffer: each directory's path,
// then a backslash and the name in hand.

// A walk in several threads hands whole subtrees to the workers: a thread
// that meets a directory while a worker is idle opens its listing and hands
// it out with the output segment its lines go in, and goes on with the next
// entry; the directory the subtree lies in goes once its subtrees are done.
// A directory followed by little in its listing (a few files, then the end)
// is walked by the thread that meets it: that thread would soon only wait
// for it, and a chain of such directories would pass from thread to thread
// a level at a time, two wake-ups a level. Each thread's walk state is its own.

static thread_local text_buffer walk_path;
static thread_local text_buffer pattern_buffer;

// What a listing gave past the entries read ahead (work_follows): nothing
// read yet, its end, or its failure.
enum { AHEAD_NONE, AHEAD_END, AHEAD_FAILED };
// Entries read ahead at most past a directory: this many more is work enough
// to go on with while a worker takes the directory.
enum { AHEAD_MAX = 16 };

// One directory the walk is in.
struct walk_level {
    HANDLE listing;
    size_t length;            // of its path in walk_path
    bool has_entry;           // `entry` holds its next entry
    bool kept;                // something in it stays
    unsigned char ahead_end;  // what the listing gave past its entries read ahead
    DWORD ahead_error;        // AHEAD_FAILED: the listing's error
    unsigned ahead_count;     // entries read ahead and not yet taken
    size_t ahead_start;       // where they start in ahead_entries, and the next one
    size_t ahead_next;
    task_group *group;        // its subtrees handed out, or null
};

static thread_local walk_level *levels;
static thread_local size_t level_count;
static thread_local size_t level_capacity;
static thread_local WIN32_FIND_DATAA entry;  // the innermost listing's entry in hand
// The entries read ahead, outermost level first, each its attributes and
// its name: a level reads ahead only while it is the innermost and has none
// read ahead, and takes them all back before any outer one can, so they
// stack. A few bytes an entry, where a whole WIN32_FIND_DATAA would be hundreds.
static thread_local text_buffer ahead_entries;
static thread_local size_t ahead_entries_used;
static bool walk_in_parallel;  // subtrees may be handed out
// The current directory's full path, spelt as GetFullPathNameA gives it:
// a directory that holds it cannot go (the system keeps it open), so the
// walk stops there, and nothing after it in the walking thread's part of the
// tree may have begun.
static char *current_dir_full;

// A failed step names its item on the line before the error message: "Cannot
// delete file", "Cannot remove directory" or "Cannot list", then its path
// (the path of a directory, and for an entry whose path could not be made,
// the name after it).
static int report_failure(const char *step, const char *path, const char *name)
{
    out_failure_begin(false);
    out_printf("Cannot %s %s%s%s !\n", step, path, *name ? "\\" : "", name);
    report_error();
    return TREE_STOP;
}

static int fail_with_error(const char *step, const char *path, const char *name)
{
    set_error_from_os();
    return report_failure(step, path, name);
}

// The path of a directory the walk is in, the first `length` bytes of its buffer.
static const char *dir_path(size_t length)
{
    walk_path.text[length] = '\0';
    return walk_path.text;
}

// Prints the prompt and reads the answer: 'Y', 'N' or 'Q'. X stops every
// later prompt and counts as a yes to this one.
static int ask(const char *format, const char *path)
{
    out_printf(format, path);
    int answer = ask_answer();
    if (answer != 'X')
        return answer;
    ask_files = ask_dirs = false;
    return 'Y';
}

static int delete_file(const char *path, DWORD attributes, bool *kept)
{
    if (ask_files) {
        int answer = ask("Delete file %s ? [Yes/No/X/Quit] ", path);
        if (answer == 'Q')
            return TREE_STOP;
        if (answer == 'N') {
            *kept = true;
            return TREE_DONE;
        }
    }
    if (!out_step_begin())
        return TREE_STOP;
    // Attributes change only on a file about to go: one kept at the prompt stays exactly as it was.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        out_printf("Modify attributes of %s !\n", path);
        if (clear_attributes(path) != 0) {
            out_failure_begin(true);
            out_step_end();
            report_error();  // the line above names the file
            return TREE_STOP;
        }
    }
    if (erase_file(path) != 0) {
        out_step_end();
        return report_failure("delete file", path, "");
    }
    did_something = true;
    // Printed once it is true: a deletion that fails leaves no deletion line.
    out_printf("File %s deleted!\n", path);
    out_step_end();
    progress_file_deleted();
    return TREE_DONE;
}

// C:. or C:A, the last character right after a drive's colon: the drive's
// current directory, or a name in it.
static bool ends_one_past_drive(const char *path, size_t length)
{
    return length >= 2 && path[length - 2] == ':';
}

// The directory whose path is the first `length` bytes of the walk's path,
// its entries dealt with: removed, unless it is a root or something in it
// stays.
static int finish_dir(size_t length, bool is_root, bool kept)
{
    char *path = walk_path.text;
    path[length] = '\0';
    if (opt_files_only || opt_no_children || kept || is_root)
        return kept ? TREE_KEPT : TREE_DONE;
    if (ask_dirs) {
        int answer = ask("Remove directory %s ? [Yes/No/X/Quit] ", path);
        if (answer == 'Q')
            return TREE_STOP;
        if (answer == 'N')
            return TREE_KEPT;
    }
    // C:. and C:A name a drive's current directory or something right
    // beside it: emptied, never removed.
    if (ends_one_past_drive(path, length))
        return TREE_DONE;
    if (!out_step_begin())
        return TREE_STOP;
    if (erase_dir(path) != 0) {
        out_step_end();
        return report_failure("remove directory", path, "");
    }
    did_something = true;
    out_printf("Directory %s removed!\n", path);
    out_step_end();
    progress_dir_removed();
    return TREE_DONE;
}

// The full path of the listing pattern "path\*.*", which matches every
// entry, for the first `length` bytes of `path`; null with the last error set.
static const char *full_pattern(const char *path, size_t length)
{
    if (!reserve(&pattern_buffer, length + 5))
        return nullptr;
    memcpy(pattern_buffer.text, path, length);
    memcpy(pattern_buffer.text + length, "\\*.*", 5);
    return full_path(pattern_buffer.text);
}

// Room for one more level; false when memory ran out, the last error set.
static bool reserve_level(void)
{
    if (level_count < level_capacity)
        return true;
    size_t grown = level_capacity ? level_capacity * 2 : 64;
    void *array = realloc(levels, grown * sizeof *levels);
    if (array == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    levels = static_cast<walk_level *>(array);
    level_capacity = grown;
    return true;
}

// The listing just opened becomes the innermost level, its first entry in
// `entry`; its room reserved.
static void push_level(HANDLE listing, size_t length)
{
    levels[level_count++] = {listing, length, true, false, AHEAD_NONE, 0, 0, 0, 0, nullptr};
}

// Opens the listing of the directory whose path is the first `length`
// bytes of the walk's path, its first entry in `first`; reports a failure.
// `full`: that directory's full listing pattern, when the caller made it.
static int open_listing(size_t length, const char *full, HANDLE *listing, WIN32_FIND_DATAA *first)
{
    // A full path refused (a typed path that names no one thing) counts as
    // a listing refused.
    if (full == nullptr)
        full = full_pattern(walk_path.text, length);
    *listing = full ? FindFirstFileA(full, first) : INVALID_HANDLE_VALUE;
    if (*listing != nullptr && *listing != INVALID_HANDLE_VALUE)
        return TREE_DONE;
    set_error_from_os();
    // A named path that names nothing: the message alone, the path being the user's own words.
    if (level_count == 0 && error_number == 2) {
        out_failure_begin(false);
        report_error();
        return TREE_STOP;
    }
    return report_failure("list", dir_path(length), "");
}

// Starts listing the directory whose path is the first `length` bytes of
// the walk's path, as the innermost level, its first entry in hand.
// `full`: as for open_listing.
static int enter_dir(size_t length, const char *full)
{
    if (!reserve_level())
        return fail_with_error("list", dir_path(length), "");
    HANDLE listing;
    if (open_listing(length, full, &listing, &entry) == TREE_STOP)
        return TREE_STOP;
    push_level(listing, length);
    return TREE_DONE;
}

// The directory of the listing just opened becomes the innermost level,
// walked here, `first` in hand.
static int walk_here(size_t length, HANDLE listing, const WIN32_FIND_DATAA &first)
{
    entry = first;
    if (!reserve_level()) {
        FindClose(listing);
        return fail_with_error("list", dir_path(length), "");
    }
    push_level(listing, length);
    return TREE_DONE;
}

// Whether the directory whose full listing pattern is `full` holds the
// current directory (or is it); so taken when `full` could not be made.
static bool holds_current_dir(const char *full)
{
    if (full == nullptr || current_dir_full == nullptr)
        return true;
    size_t dir_length = strlen(full) - 4;  // without "\*.*"
    const char *cwd = current_dir_full;
    for (size_t i = 0; i < dir_length; i++)
        if (upper_ascii(static_cast<unsigned char>(full[i])) != upper_ascii(static_cast<unsigned char>(cwd[i])))
            return false;
    return cwd[dir_length] == '\0' || cwd[dir_length] == '\\';
}

// Hands the subtree of the listing just opened, the first `length` bytes
// of the walk's path, to the place reserved, with the output segment its
// lines go in; false, nothing handed out, when there is no memory for it.
static bool hand_out(walk_level *level, size_t length, HANDLE listing, const WIN32_FIND_DATAA &first)
{
    walk_task *task = new (std::nothrow) walk_task();
    char *path = static_cast<char *>(malloc(length + 1));
    task_group *group = level->group ? level->group : new (std::nothrow) task_group{0, false};
    out_segment *segment = task && path && group ? out_split() : nullptr;
    if (segment == nullptr) {
        delete task;
        free(path);
        if (group != level->group)
            delete group;
        return false;
    }
    level->group = group;
    memcpy(path, walk_path.text, length);
    path[length] = '\0';
    *task = {path, length, listing, first, segment, group};
    worker_give(task);
    return true;
}

// Whether the level's listing holds work enough after the entry in hand,
// `name`, to go on with while a worker takes it: a directory, or AHEAD_MAX
// entries. The entries read to tell are kept in the level until the walk
// comes to them. A listing that fails there has nothing after them but its
// failure, told when the walk comes to it, as without the read. A name that
// holds '?' is not the entry's spelling on disk (Windows puts '?' for a
// character the code page lacks; the POSIX stand-in gives an alias with '?'
// where a name holds path syntax or, on a terminal, a control character),
// and the stand-in finds such an entry only while it is the last its
// listing gave: nothing is read past it, and whether more follows is not
// known (true).
static bool work_follows(walk_level *level, const char *name)
{
    if (strchr(name, '?') != nullptr || level->ahead_count > 0 || level->ahead_end != AHEAD_NONE)
        return true;
    level->ahead_start = level->ahead_next = ahead_entries_used;
    for (int read = 0; read < AHEAD_MAX; read++) {
        if (!reserve(&ahead_entries, ahead_entries_used + sizeof(DWORD) + MAX_PATH))
            return true;
        WIN32_FIND_DATAA next;
        if (!FindNextFileA(level->listing, &next)) {
            DWORD error = GetLastError();
            level->ahead_end = error == ERROR_NO_MORE_FILES ? AHEAD_END : AHEAD_FAILED;
            level->ahead_error = error;
            return false;
        }
        char *at = ahead_entries.text + ahead_entries_used;
        size_t size = strlen(next.cFileName) + 1;
        memcpy(at, &next.dwFileAttributes, sizeof(DWORD));
        memcpy(at + sizeof(DWORD), next.cFileName, size);
        ahead_entries_used += sizeof(DWORD) + size;
        level->ahead_count++;
        if ((next.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || strchr(next.cFileName, '?') != nullptr)
            return true;
    }
    return true;
}

// A directory that a step is sure to fail in (read-only, as the listing
// tells) is cleared by the thread that meets it, so that nothing after it
// in that thread's part of the tree has begun when the failure stops the
// walk; so is one met while listings are short (they are the thread's own,
// see listings_may_spread), and one followed by little (work_follows).
// Nothing is handed out once the thread's segment is stopped. Otherwise,
// with a worker idle, it is handed out; without one, entered here.
static int enter_or_hand_out(walk_level *level, const char *name, size_t length, DWORD attributes)
{
    if (!walk_in_parallel || (attributes & FILE_ATTRIBUTE_READONLY) || out_walk_stopped() || !workers_start() ||
        !listings_may_spread())
        return enter_dir(length, nullptr);
    // Made once: the check and the listing take the same pattern.
    const char *full = full_pattern(walk_path.text, length);
    if (holds_current_dir(full) || !worker_reserve(level_count == 1))
        return enter_dir(length, full);
    // Read ahead only with a worker to hand it to: a file read ahead is
    // no longer its listing's last entry, whose status its deletion takes.
    if (!work_follows(level, name)) {
        worker_unreserve();
        return enter_dir(length, full);
    }
    HANDLE listing;
    WIN32_FIND_DATAA first;
    if (open_listing(length, full, &listing, &first) == TREE_STOP) {
        worker_unreserve();
        return TREE_STOP;
    }
    if (hand_out(level, length, listing, first))
        return TREE_DONE;
    // No memory to hand it out: walked here, its listing as opened.
    worker_unreserve();
    return walk_here(length, listing, first);
}

// Deals with the innermost level's entry in hand: a file is deleted, a
// directory entered (or, as a link, removed as it is).
static int take_entry(walk_level *level)
{
    const char *name = entry.cFileName;
    // Only "." and ".." are passed over: .git and every other dot-name is part of the tree.
    if (is_dot_name(name))
        return TREE_DONE;
    size_t prefix_length = level->length + 1;
    size_t name_length = strlen(name);
    DWORD attributes = entry.dwFileAttributes;
    const char *step = !(attributes & FILE_ATTRIBUTE_DIRECTORY)         ? "delete file"
                       : (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? "remove directory"
                                                                          : "list";
    if (!reserve(&walk_path, prefix_length + name_length + 1))
        return fail_with_error(step, dir_path(level->length), name);
    char *child = walk_path.text;
    child[level->length] = '\\';
    memcpy(child + prefix_length, name, name_length + 1);
    // A name that path syntax reads as several, or as "." or "..", would lead
    // elsewhere than the entry listed: the walk goes no further.
    if (is_path_syntax(child, prefix_length)) {
        set_error_from_code(ERROR_INVALID_NAME);
        return report_failure(step, dir_path(level->length), name);
    }

    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return delete_file(child, attributes, &level->kept);
    if (opt_no_children)
        return TREE_DONE;
    // A link or mount point is never entered, what it leads to is outside: it goes as an empty directory.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return enter_or_hand_out(level, name, prefix_length + name_length, attributes);
    int result = finish_dir(prefix_length + name_length, false, false);
    if (result == TREE_KEPT)
        level->kept = true;
    return result == TREE_STOP ? TREE_STOP : TREE_DONE;
}

// Only the end of the entries ends a listing: one that fails has not shown
// the whole directory, and what it has not shown is not cleared. Entries
// read ahead are taken from the level in order (the walk uses only an
// entry's name and attributes), then a failure or the end read ahead.
static int next_entry(walk_level *level)
{
    if (level->ahead_count > 0) {
        const char *at = ahead_entries.text + level->ahead_next;
        memcpy(&entry.dwFileAttributes, at, sizeof(DWORD));
        strcpy(entry.cFileName, at + sizeof(DWORD));
        level->ahead_next += sizeof(DWORD) + strlen(entry.cFileName) + 1;
        if (--level->ahead_count == 0)
            ahead_entries_used = level->ahead_start;
        level->has_entry = true;
        return TREE_DONE;
    }
    if (level->ahead_end == AHEAD_NONE) {
        level->has_entry = FindNextFileA(level->listing, &entry) != FALSE;
    } else {
        level->has_entry = false;
        SetLastError(level->ahead_error);
    }
    if (level->has_entry || GetLastError() == ERROR_NO_MORE_FILES)
        return TREE_DONE;
    return fail_with_error("list", dir_path(level->length), "");
}

// The walk stops. The subtrees it handed out come before it in the tree,
// and it waits for them: they go on to their end, unless a failure before
// them stops them too.
static int stop_walk(void)
{
    while (level_count > 0) {
        walk_level *level = &levels[--level_count];
        FindClose(level->listing);
        group_wait(level->group);
    }
    ahead_entries_used = 0;
    return TREE_STOP;
}

// Clears the levels the walk is in, depth first; each directory goes once
// the walk is back out of it and its subtrees handed out are done.
static int walk_levels(bool is_root)
{
    for (;;) {
        if (out_walk_stopped())
            return stop_walk();
        walk_level *level = &levels[level_count - 1];
        if (level->has_entry) {
            size_t depth = level_count;
            if (take_entry(level) == TREE_STOP)
                return stop_walk();
            // A directory just entered has its own first entry in hand.
            if (level_count == depth && next_entry(&levels[level_count - 1]) == TREE_STOP)
                return stop_walk();
            continue;
        }
        FindClose(level->listing);
        level_count--;
        if (!group_wait(level->group))
            return level_count == 0 ? TREE_STOP : stop_walk();
        int result = finish_dir(level->length, is_root && level_count == 0, level->kept);
        if (level_count == 0)
            return result;
        if (result == TREE_STOP)
            return stop_walk();
        walk_level *outer = &levels[level_count - 1];
        if (result == TREE_KEPT)
            outer->kept = true;
        if (next_entry(outer) == TREE_STOP)
            return stop_walk();
    }
}

// Clears the directory whose path is the first `length` bytes of the walk's path.
static int remove_level(size_t length, bool is_root)
{
    if (enter_dir(length, nullptr) == TREE_STOP)
        return TREE_STOP;
    return walk_levels(is_root);
}

int walk_subtree(walk_task *task)
{
    if (!reserve(&walk_path, task->length + 1) || !reserve_level()) {
        FindClose(task->listing);
        return fail_with_error("list", task->path, "");
    }
    memcpy(walk_path.text, task->path, task->length + 1);
    entry = task->first;
    level_count = 0;
    push_level(task->listing, task->length);
    int result = walk_levels(false);
    return result == TREE_STOP ? TREE_STOP : TREE_DONE;
}

// Subtrees are handed out where no prompt can come, and more than one
// thread may walk.
static int remove_level_in_parallel(size_t length, bool is_root)
{
    workers_tell_platform();
    walk_in_parallel = !ask_files && !ask_dirs && walk_jobs() > 1;
    if (!walk_in_parallel)
        return remove_level(length, is_root);
    if (current_dir_full == nullptr) {
        const char *cwd = full_path(".");
        current_dir_full = cwd ? strdup(cwd) : nullptr;
    }
    out_segments_begin();
    int result = remove_level(length, is_root);
    out_segment_leave();
    workers_settle();
    return result;
}

static bool is_directory_link(const char *path)
{
    DWORD attributes = GetFileAttributesA(path);
    const DWORD link = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & link) == link;
}

// C:/, C:\TMP\.. or . in a root name the root as surely as C:\ does, and
// get its warning rather than being cleared without a word.
static bool names_drive_root(const char *path, size_t length)
{
    const char *full = full_pattern(path, length);
    if (full == nullptr)
        return false;  // the walk reports it
    return full[0] != '\0' && full[1] == ':' && strcmp(full + 2, "\\*.*") == 0;
}

int remove_tree(char *path)
{
    size_t length = strlen(path);
    while (length > 0 && path[length - 1] == '\\')
        path[--length] = '\0';

    // The empty path names the current drive's root, as C: and any other spelling of a root do.
    bool is_root = length == 0 || path[length - 1] == ':' || names_drive_root(path, length);
    if (is_root) {
        out_printf("WARNING! %s\\ is a root directory!  Continue anyway? [Yes/No] ", path);
        if (ask_answer() != 'Y')
            return TREE_NOTHING;
        out_line("");
    }
    if (!reserve(&walk_path, length + 1))
        return fail_with_error("list", path, "");
    memcpy(walk_path.text, path, length + 1);
    // A named directory link is removed as a link, never listed through. C:.
    // is the current directory itself, never removed, only emptied: cleared
    // from inside, a mount's root (which is such a link) is emptied whole.
    bool is_here = ends_one_past_drive(path, length) && path[length - 1] == '.';
    if (!is_root && !is_here && is_directory_link(path))
        return finish_dir(length, false, false);
    return remove_level_in_parallel(length, is_root);
}
