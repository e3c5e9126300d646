// Win32 path text over the one POSIX file system: drive letters, both
// separators, "." and ".." resolved lexically, and the listing pattern.
#include "posix/files/files.h"
#include "posix/test_seams.h"

#include <atomic>
#include <cerrno>
#include <cstring>

static std::string drive_root = "/";

// The current directory, read once and kept for the life of the process, as
// Windows keeps its own: the program never changes it, and every path below
// it is looked up from the directory itself (AT_FDCWD), not from this text.
// Each thread keeps its own copy; a test that changes the directory makes
// every thread read it again (the generation).
static std::atomic<unsigned> cwd_generation{1};
static thread_local unsigned kept_generation;
static thread_local bool cwd_kept;
static thread_local std::string kept_cwd;
static thread_local posix_dir_id kept_cwd_id;
static thread_local bool cwd_id_kept;

// The typed path found to be one thing last, and the full path made of it
// last: the program asks about the same texts again and again as it works
// on one argument, and a full path made of one is the program's own.
static thread_local std::string checked_text;
static thread_local std::string checked_full;

static void forget_kept_texts(void)
{
    cwd_kept = false;
    cwd_id_kept = false;
    checked_text.clear();
    checked_full.clear();
}

// What this thread keeps is of the current directory as it is now.
static void keep_up(void)
{
    unsigned generation = cwd_generation.load();
    if (kept_generation != generation) {
        forget_kept_texts();
        kept_generation = generation;
    }
}

static bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

void posix_forget_cwd(void)
{
    cwd_generation.fetch_add(1);
    forget_kept_texts();
    posix_forget_listing_texts();
}

void posix_set_drive_root(const char *folder)
{
    drive_root = folder && *folder ? folder : "/";
    while (drive_root.size() > 1 && drive_root.back() == '/')
        drive_root.pop_back();
    posix_forget_cwd();
}

const std::string &posix_drive_root(void)
{
    return drive_root;
}

bool posix_is_current_dir(dev_t dev, ino_t ino)
{
    keep_up();
    if (!cwd_id_kept) {
        posix_status st;
        if (posix_status_at(AT_FDCWD, ".", 0, &st) != 0)
            return false;
        kept_cwd_id = {st.dev, st.ino};
        cwd_id_kept = true;
    }
    return kept_cwd_id.dev == dev && kept_cwd_id.ino == ino;
}

// The current directory as a path below the drive root. A current directory
// outside a moved drive root keeps its own text, so relative paths then name
// nothing that exists rather than something outside the fixture.
static bool current_dir(std::string *out)
{
    keep_up();
    if (cwd_kept) {
        *out = kept_cwd;
        return true;
    }
    // As long as it is: the buffer grows until the text fits.
    std::string text(256, '\0');
    while (!posix_calls.getcwd(&text[0], text.size())) {
        if (errno != ERANGE) {
            set_last_error_from_errno(errno, true);
            return false;
        }
        text.resize(text.size() * 2);
    }
    const char *buf = text.c_str();
    size_t n = drive_root.size();
    if (drive_root == "/")
        *out = buf;
    else if (strncmp(buf, drive_root.c_str(), n) == 0 && (buf[n] == '/' || buf[n] == '\0'))
        *out = buf[n] ? buf + n : "/";
    else
        *out = buf;
    kept_cwd = *out;
    cwd_kept = true;
    return true;
}

static void append_component(posix_path *out, const char *name, size_t length)
{
    std::string *text = &out->text;
    if (length == 1 && name[0] == '.')
        return;
    if (length == 2 && name[0] == '.' && name[1] == '.') {
        size_t cut = text->rfind('/');
        text->resize(cut == 0 ? 1 : cut);
        if (out->cwd_length > text->size())
            out->cwd_length = text->size();
        return;
    }
    if (text->size() > 1)
        *text += '/';
    text->append(name, length);
}

// Loops of one simple step a byte, which a compiler turns into vector code:
// a long path costs little more than copying it.
static void replace_byte(char *text, size_t length, char from, char to)
{
    for (size_t i = 0; i < length; i++)
        text[i] = text[i] == from ? to : text[i];
}

static bool has_double_slash(const char *text, size_t length)
{
    unsigned char found = 0;
    for (size_t i = 0; i + 1 < length; i++)
        found |= static_cast<unsigned char>((text[i] == '/') & (text[i + 1] == '/'));
    return found != 0;
}

// Appends the names of `p`, separators made '/', when they hold nothing for
// the lexical rules to change: no empty name but at the end, no "." or "..".
// The common case, taken in a few passes over memory rather than a name at
// a time. False, with `text` as it was, otherwise.
static bool append_plain(posix_path *out, const char *p, size_t length)
{
    std::string *text = &out->text;
    size_t kept = text->size();
    if (length > 0 && is_separator(p[length - 1]))
        length--;
    if (length == 0)
        return true;
    if (kept > 1)
        *text += '/';
    size_t from = text->size();
    text->append(p, length);
    replace_byte(&(*text)[from], length, '\\', '/');
    const char *start = text->data() + from;
    const char *end = text->data() + text->size();
    // A path ending in two separators (A\\) holds an empty name as well.
    bool plain = *start != '/' && end[-1] != '/' && !has_double_slash(start, length);
    for (const char *dot = start; plain && (dot = static_cast<const char *>(memchr(dot, '.', end - dot)));) {
        const char *name = dot;
        while (name > start && name[-1] == '.')
            name--;
        const char *after = dot;
        while (after < end && *after == '.')
            after++;
        plain = !((name == start || name[-1] == '/') && (after == end || *after == '/') && after - name <= 2);
        dot = after;
    }
    if (!plain)
        text->resize(kept);
    return plain;
}

// Windows strips trailing dots and spaces from names; we keep them, since a
// POSIX name may end in them and every name a listing reports must be
// reachable again.
bool posix_normalise_text(const char *path, posix_path *out)
{
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!*path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    const char *p = path;
    size_t length = strlen(path);
    out->drive = 'C';
    if (posix_has_drive_prefix(p)) {
        out->drive = p[0];
        p += 2;
    }
    // One allocation per call: the kept current directory and every name fit.
    out->text.reserve(length + 1 + (cwd_kept ? kept_cwd.size() : 0));
    // "X:\" and "\" name the drive root; "X:name" and "name" the current directory.
    out->relative = !is_separator(*p);
    if (!out->relative)
        out->text = "/";
    else if (!current_dir(&out->text))
        return false;
    out->cwd_size = out->relative ? out->text.size() : 0;
    out->cwd_length = out->cwd_size;
    while (is_separator(*p))
        p++;
    if (append_plain(out, p, length - static_cast<size_t>(p - path)))
        p += strlen(p);
    while (*p) {
        while (is_separator(*p))
            p++;
        const char *name = p;
        while (*p && !is_separator(*p))
            p++;
        if (p > name)
            append_component(out, name, static_cast<size_t>(p - name));
    }
    out->dir_only = length > 0 && is_separator(path[length - 1]);
    return true;
}

bool posix_normalise(const char *path, posix_path *out)
{
    if (!posix_normalise_text(path, out))
        return false;
    if (checked_text == path || checked_full == path)
        return true;
    if (posix_reading_differs(path, *out)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (strchr(path, '\\') || posix_has_drive_prefix(path))
        checked_text = path;
    return true;
}

size_t posix_exact_prefix(const posix_path &path, bool *whole_cwd)
{
    size_t same = path.cwd_length;
    size_t cwd_size = path.cwd_size;
    if (!path.relative) {
        std::string cwd;
        if (path.text == "/" || !current_dir(&cwd))
            cwd = "/";
        // Whole components only: "/a/bc" does not begin with the directory "/a/b".
        const std::string &text = path.text;
        size_t n = cwd.size() < text.size() ? cwd.size() : text.size();
        for (size_t i = 0; i < n && cwd[i] == text[i];) {
            i++;
            if ((i == cwd.size() || cwd[i] == '/') && (i == text.size() || text[i] == '/'))
                same = i;
        }
        cwd_size = cwd.size();
    }
    if (same <= 1)
        same = 0;
    // The current directory itself is the process's own: a real drive root only,
    // so that with a test's drive root nothing outside it is reached.
    *whole_cwd = same > 0 && same == cwd_size && drive_root == "/";
    return same;
}

DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buffer, LPSTR *file_part)
{
    // Windows fails the empty path without an error code of its own.
    if (path && !*path)
        return 0;
    posix_path full;
    if (!posix_normalise(path, &full))
        return 0;
    std::string text;
    text.reserve(full.text.size() + 3);
    text += full.drive;
    text += ':';
    text += full.text;
    replace_byte(&text[2], text.size() - 2, '/', '\\');
    if (full.dir_only && full.text != "/")
        text += '\\';
    if (!buffer || size <= text.size())
        return static_cast<DWORD>(text.size() + 1);
    memcpy(buffer, text.c_str(), text.size() + 1);
    checked_full = text;
    if (file_part) {
        size_t last = text.rfind('\\');
        *file_part = last + 1 == text.size() ? nullptr : buffer + last + 1;
    }
    return static_cast<DWORD>(text.size());
}

// What is left of the pattern once the name is used up matches only if it is
// stars and dots: Windows lets "A.*" and "A." match the name A.
static bool only_stars_and_dots(const char *p)
{
    for (; *p; p++)
        if (*p != '*' && *p != '.')
            return false;
    return true;
}

bool posix_name_matches(const char *pattern, const char *name)
{
    // What a walk lists with: every name matches, no need to scan it.
    if (strcmp(pattern, "*.*") == 0 || strcmp(pattern, "*") == 0)
        return true;
    const char *p = pattern;
    const char *n = name;
    const char *star = nullptr;
    const char *star_name = nullptr;
    for (;;) {
        if (!*n)
            return only_stars_and_dots(p);
        if (*p == '*') {
            star = p++;
            star_name = n;
        } else if (*p == '?' || (*p && posix_ascii_lower(*p) == posix_ascii_lower(*n))) {
            p++;
            n++;
        } else if (star) {
            p = star + 1;
            n = ++star_name;
        } else {
            return false;
        }
    }
}

// Upper case as names are compared here: ASCII letters only, as the lookup
// and the pattern above ignore case.
DWORD CharUpperBuffA(LPSTR text, DWORD length)
{
    if (!text)
        return 0;
    for (DWORD i = 0; i < length; i++)
        text[i] = posix_ascii_upper(text[i]);
    return length;
}
