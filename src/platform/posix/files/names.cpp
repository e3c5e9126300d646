// The names the stand-in hands out and the names it is given.
//
// A POSIX name may hold what Win32 path syntax gives a meaning to: a
// backslash, or a drive letter and colon at its start. Handed out as it is,
// such a name would come back as a path of several names, which may lead
// anywhere ("x\..\..\OUT"). So a listing hands it out under an alias that
// is one name, and the stand-in takes the alias back to the entry, the way
// Windows gives short names to what its own syntax cannot spell.
//
// A name typed by the user is looked up ignoring ASCII case, as Windows
// does. POSIX allows several entries that differ in case alone; a typed name
// that more than one of them answers to names none of them for sure and is
// refused. Telling that costs a read of the whole directory, so it is done
// once per directory into an index, kept while the directory's times show
// that it stays as read (see current_index), and kept right as the stand-in
// itself deletes in it (see posix_find_typed_name).
#include "posix/files/files.h"
#include "platform.h"

#include <atomic>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

// ---- Aliases -------------------------------------------------------------------

static bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// The characters of `name` that the alias replaces.
static bool replaced(const char *name, size_t at, bool on_terminal)
{
    unsigned char c = static_cast<unsigned char>(name[at]);
    if (c == '\\')
        return true;
    if (at == 1 && posix_has_drive_prefix(name))
        return true;
    return on_terminal && is_control(c);
}

bool posix_needs_alias(const char *name, bool on_terminal)
{
    for (size_t i = 0; name[i]; i++)
        if (replaced(name, i, on_terminal))
            return true;
    return false;
}

void posix_make_alias(const char *name, bool on_terminal, char *alias)
{
    size_t i = 0;
    for (; name[i]; i++)
        alias[i] = replaced(name, i, on_terminal) ? '?' : name[i];
    alias[i] = '\0';
}

// As the output found standard output, before anything is listed.
static std::atomic<bool> names_on_console{false};

void platform_names_on_console(bool on_console)
{
    names_on_console.store(on_console);
}

bool posix_output_is_terminal(void)
{
    return names_on_console.load();
}

// ---- Index of a directory's names, ignoring case ------------------------------------

static uint64_t folded_hash(const char *name)
{
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (; *name; name++)
        hash = (hash ^ static_cast<unsigned char>(posix_ascii_lower(*name))) * 1099511628211ull;
    return hash;
}

static bool same_ignoring_case(const char *a, const char *b)
{
    for (;; a++, b++) {
        if (posix_ascii_lower(*a) != posix_ascii_lower(*b))
            return false;
        if (!*a)
            return true;
    }
}

// One name an entry answers to: its own, or its alias.
struct index_slot {
    uint64_t hash;
    uint32_t offset;    // of the entry's own name in `names`
    bool alias;
    bool gone;          // deleted by the stand-in
};

// What tells that a directory changed since it was read.
struct dir_stamp {
    struct timespec mtime, ctime;
};

struct dir_index {
    posix_dir_id id;
    dir_stamp stamp;
    // Whether a change another process made may be missing although the
    // stamp is the same: the stamp was less than a tick old when the names
    // were read, or it is that of a deletion the stand-in made since.
    bool unsure;
    bool on_terminal;               // aliases made for control characters too
    std::string names;              // every name, each followed by a NUL
    std::vector<index_slot> slots;  // sorted by hash
    unsigned long used;             // for choosing which index to drop
    bool syntax_names;              // a name holds path syntax, or did
};

// A few directories at a time: the one a wildcard's matches lie in, and the
// ones above the named paths. Each thread keeps its own: a directory's
// stamp tells when another thread, or process, changed it since, but for
// a change within a tick of the last one (`unsure`).
static const size_t max_indexes = 4;
static thread_local std::vector<dir_index *> indexes;
static thread_local unsigned long uses;

static bool same_stamp(const dir_stamp &a, const dir_stamp &b)
{
    return a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
           a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

static dir_index *kept_index(const posix_dir_id &id)
{
    for (dir_index *index : indexes)
        if (index->id.dev == id.dev && index->id.ino == id.ino)
            return index;
    return nullptr;
}

static void drop_index(dir_index *index)
{
    indexes.erase(std::find(indexes.begin(), indexes.end(), index));
    delete index;
}

// Reads every name of the directory into `index`. Returns 0 or an errno.
static int read_names(int dirfd, dir_index *index)
{
    int fd = posix_open_at(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    DIR *dir = posix_calls.fdopendir(fd);
    if (!dir) {
        int err = errno;
        posix_calls.close(fd);
        return err;
    }
    int err = 0;
    for (;;) {
        errno = 0;
        struct dirent *entry = posix_calls.readdir(dir);
        if (!entry) {
            err = errno;
            break;
        }
        const char *name = entry->d_name;
        if (posix_is_dot_name(name))
            continue;
        uint32_t offset = static_cast<uint32_t>(index->names.size());
        index->names.append(name, strlen(name) + 1);
        index->slots.push_back({folded_hash(name), offset, false, false});
        if (posix_needs_alias(name, false))
            index->syntax_names = true;
        if (posix_needs_alias(name, index->on_terminal)) {
            char alias[NAME_MAX + 1];
            posix_make_alias(name, index->on_terminal, alias);
            index->slots.push_back({folded_hash(alias), offset, true, false});
        }
    }
    posix_calls.closedir(dir);
    std::sort(index->slots.begin(), index->slots.end(),
              [](const index_slot &a, const index_slot &b) { return a.hash < b.hash; });
    return err;
}

static int directory_stamp(int dirfd, posix_dir_id *id, dir_stamp *stamp)
{
    posix_status st;
    int err = posix_status_of(dirfd, &st);
    if (err)
        return err;
    id->dev = st.dev;
    id->ino = st.ino;
    stamp->mtime = st.mtime;
    stamp->ctime = st.ctime;
    return 0;
}

// A directory's times are those of its last change, taken from a clock that
// moves in ticks: the kernel's coarse clock (a few milliseconds) and the
// file system's own granularity (two seconds on FAT). Changes made within
// one tick leave the same times, so an index read within a tick of the
// directory's last change may miss a change made right after, and equal
// times prove nothing then (git's rule for racy timestamps). Past this long
// after the directory's times, a change gives other times.
static const int64_t STAMP_TICK_NS = 2100 * 1000 * 1000LL;

static int64_t ns_of(const struct timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Whether a change after `now` gives the directory other times than
// `stamp`: its last change was more than a tick before. A stamp ahead of
// the clock (another machine's, on a network file system) is not.
static bool stamp_settled(const dir_stamp &stamp, const struct timespec &now)
{
    int64_t last = std::max(ns_of(stamp.mtime), ns_of(stamp.ctime));
    return ns_of(now) - last > STAMP_TICK_NS;
}

// The index of the directory as it is now: read again if its times changed
// since it was read, or when `again`.
static int current_index(int dirfd, dir_index **out, posix_dir_id *id, bool again = false)
{
    // The clock before the times, so that the times are no older than it says.
    struct timespec now;
    if (posix_calls.clock_gettime(CLOCK_REALTIME, &now) != 0)
        now = {0, 0};
    dir_stamp stamp;
    int err = directory_stamp(dirfd, id, &stamp);
    if (err)
        return err;
    bool on_terminal = posix_output_is_terminal();
    dir_index *index = kept_index(*id);
    if (index && (again || !same_stamp(index->stamp, stamp) || index->on_terminal != on_terminal)) {
        drop_index(index);
        index = nullptr;
    }
    if (!index) {
        if (indexes.size() == max_indexes)
            drop_index(*std::min_element(indexes.begin(), indexes.end(),
                                         [](const dir_index *a, const dir_index *b) { return a->used < b->used; }));
        index = new dir_index{*id, stamp, !stamp_settled(stamp, now), on_terminal, {}, {}, 0, false};
        // The stamp is the one read before the names, so a change made while
        // they are read is seen next time.
        err = read_names(dirfd, index);
        if (err) {
            delete index;
            return err;
        }
        indexes.push_back(index);
    }
    index->used = ++uses;
    *out = index;
    return 0;
}

static bool slot_matches(const dir_index *index, const index_slot &slot, const char *typed)
{
    const char *name = index->names.c_str() + slot.offset;
    if (!slot.alias)
        return same_ignoring_case(name, typed);
    char alias[NAME_MAX + 1];
    posix_make_alias(name, index->on_terminal, alias);
    return same_ignoring_case(alias, typed);
}

static bool has_letter_or_mark(const std::string &name)
{
    for (char c : name)
        if (posix_is_ascii_letter(c) || c == '?')
            return true;
    return false;
}

// The slots whose hash is `hash`.
static std::vector<index_slot>::iterator first_slot(dir_index *index, uint64_t hash)
{
    return std::lower_bound(index->slots.begin(), index->slots.end(), hash,
                            [](const index_slot &slot, uint64_t h) { return slot.hash < h; });
}

// The entry of the index that `typed` names: 0 with `*found` set, ENOENT or
// POSIX_AMBIGUOUS_NAME.
static int look_up(dir_index *index, const std::string &typed, const char **found)
{
    uint64_t hash = folded_hash(typed.c_str());
    *found = nullptr;
    for (auto slot = first_slot(index, hash); slot != index->slots.end() && slot->hash == hash; ++slot) {
        if (slot->gone || !slot_matches(index, *slot, typed.c_str()))
            continue;
        const char *name = index->names.c_str() + slot->offset;
        if (*found && *found != name)
            return POSIX_AMBIGUOUS_NAME;
        *found = name;
    }
    return *found ? 0 : ENOENT;
}

// Whether no entry of `dirfd` but `found` (null: none) answers to `typed`,
// as the index says: each other spelling of `typed` in case is asked for,
// when they cost fewer status reads than a read of the directory's `slots`
// names would (a status read costs some sixteen names). False when one is
// there, or when there are too many to ask. A typed name with an alias's
// mark has the directory read again instead.
static bool no_other_spelling(int dirfd, const std::string &typed, const char *found, size_t slots)
{
    size_t most = std::max<size_t>(32, slots / 16);
    size_t letters[NAME_MAX];
    size_t count = 0;
    for (size_t i = 0; i < typed.size(); i++) {
        if (typed[i] == '?')
            return false;
        if (posix_is_ascii_letter(typed[i])) {
            if (count == 20 || (size_t{1} << count) > most)
                return false;
            letters[count++] = i;
        }
    }
    std::string spelling = typed;
    for (unsigned mask = 0; mask < (1u << count); mask++) {
        for (size_t bit = 0; bit < count; bit++) {
            char c = typed[letters[bit]];
            spelling[letters[bit]] = (mask >> bit) & 1 ? posix_ascii_upper(c) : posix_ascii_lower(c);
        }
        posix_status st;
        if ((!found || spelling != found) && posix_status_at(dirfd, spelling.c_str(), AT_SYMLINK_NOFOLLOW, &st) != ENOENT)
            return false;
    }
    return true;
}

int posix_find_typed_name(int dirfd, const std::string &typed, std::string *real, posix_dir_id *dir,
                          bool *checked)
{
    *checked = false;
    *real = typed;
    // Without a letter or an alias's mark, only the name itself answers to
    // it: the caller's own status read tells whether it is there.
    if (!has_letter_or_mark(typed) || typed.size() > NAME_MAX)
        return 0;
    dir_index *index;
    int err = current_index(dirfd, &index, dir);
    if (err)
        return err;
    const char *found;
    int result = look_up(index, typed, &found);
    // Another process may have made or removed a name unseen: the answer is
    // checked on disk, or the directory read again. Several entries are
    // rare: read again.
    if (index->unsure && (result == POSIX_AMBIGUOUS_NAME ||
                          !no_other_spelling(dirfd, typed, result == 0 ? found : nullptr, index->slots.size()))) {
        err = current_index(dirfd, &index, dir, true);
        if (err)
            return err;
        result = look_up(index, typed, &found);
    }
    *checked = true;
    if (result == 0)
        *real = found;
    return result;
}

bool posix_may_hold_syntax_names(int dirfd)
{
    dir_index *index;
    posix_dir_id id;
    // A name made unseen may be one: the names are looked up then.
    return current_index(dirfd, &index, &id) != 0 || index->unsure || index->syntax_names;
}

static void forget_slots(dir_index *index, const char *hashed, const char *real)
{
    uint64_t hash = folded_hash(hashed);
    for (auto slot = first_slot(index, hash); slot != index->slots.end() && slot->hash == hash; ++slot)
        if (strcmp(index->names.c_str() + slot->offset, real) == 0)
            slot->gone = true;
}

void posix_forget_name(int dirfd, const char *real, const posix_dir_id *dir, bool checked)
{
    if (indexes.empty())
        return;
    posix_dir_id id;
    dir_stamp stamp;
    if (dir)
        id = *dir;
    else if (directory_stamp(dirfd, &id, &stamp) != 0)
        return;
    dir_index *index = kept_index(id);
    if (!index)
        return;
    // Only an index found right by this very call's lookup is kept: what
    // else changed there since it was read is not known.
    if (!checked) {
        drop_index(index);
        return;
    }
    forget_slots(index, real, real);
    if (posix_needs_alias(real, index->on_terminal)) {
        char alias[NAME_MAX + 1];
        posix_make_alias(real, index->on_terminal, alias);
        forget_slots(index, alias, real);
    }
    // The directory changed by our own hand: what was read stays right but
    // for what another process changed within the same tick.
    if (directory_stamp(dirfd, &id, &stamp) == 0) {
        index->stamp = stamp;
        index->unsure = true;
    } else {
        drop_index(index);
    }
}
