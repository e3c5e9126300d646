// Path normalisation, which the boundary rests on: no text, typed or
// listed, resolves outside the root it is resolved under.
//
// The drive root is a small tree in a temporary folder, with the current
// directory two levels inside it. An input is a typed path, then optionally
// a NUL and a listed name. For the typed path:
// - its normalised text is absolute below the root and holds no empty, "."
//   or ".." name, and the part said to be the current directory's is;
// - GetFullPathNameA gives a drive, then names of the same kind, and is its
//   own full path.
// For the listed name (any bytes but '/' and NUL, as a POSIX name): joined
// to that full path, and not refused as path syntax by the program's check,
// it is one name inside it: the full path of the two is the two.
//
// Nothing here writes: every call that could is made to abort.
#include "name_checks.h"
#include "posix/files/files.h"
#include "posix/test_seams.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static std::string root;
static const char *const cwd_text = "/top/sub";
// The fuzzer's own current directory, where it reads and writes its corpus
// between inputs: each input is worked on from inside the tree.
static int fuzzer_cwd = -1;

static int only_reading_openat(int dirfd, const char *path, int flags, mode_t mode)
{
    if (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR))
        abort();
    return posix_real_calls.openat(dirfd, path, flags, mode);
}

static int no_unlinkat(int, const char *, int)
{
    abort();
}

static int no_fchmodat2(int, const char *, mode_t, int)
{
    abort();
}

static int no_fchmodat(int, const char *, mode_t)
{
    abort();
}

// The entries of the tree: names a POSIX reading of a typed path may meet.
static const char *const tree[] = {"/top/", "/top/sub/", "/top/a\\b/", "/top/sub/C:x", "/top/sub/.. "};

static void remove_tree(void)
{
    for (size_t i = sizeof tree / sizeof tree[0]; i-- > 0;)
        remove((root + tree[i]).c_str());
    rmdir(root.c_str());
}

// The stand-in keeps the index of each directory it looked into for the life
// of the process; the vector holding them is destroyed at exit, before the
// leak check runs, which then finds them unreachable.
extern "C" const char *__lsan_default_suppressions(void)
{
    return "leak:current_index\n";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/plim-normalise-XXXXXX";
    if (!mkdtemp(&folder[0]))
        abort();
    root = folder;
    for (const char *entry : tree) {
        std::string path = root + entry;
        bool dir = path.back() == '/';
        if (dir ? mkdir(path.c_str(), 0755) != 0 : fclose(fopen(path.c_str(), "w")) != 0)
            abort();
    }
    atexit(remove_tree);
    fuzzer_cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fuzzer_cwd < 0)
        abort();
    posix_set_drive_root(root.c_str());
    posix_calls.openat = only_reading_openat;
    posix_calls.unlinkat = no_unlinkat;
    posix_calls.fchmodat2 = no_fchmodat2;
    posix_calls.fchmodat = no_fchmodat;
    return 0;
}

// Names joined by `separator`, each neither empty nor "." nor "..".
static bool plain_names(const std::string &text, size_t from, char separator)
{
    if (from == text.size())
        return true;
    for (size_t start = from;;) {
        size_t end = text.find(separator, start);
        std::string name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name.empty() || name == "." || name == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

static bool full_path_of(const std::string &path, std::string *full)
{
    DWORD size = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return false;
    full->assign(size, '\0');
    DWORD length = GetFullPathNameA(path.c_str(), size, &(*full)[0], nullptr);
    if (length == 0 || length >= size)
        abort();
    full->resize(length);
    return true;
}

static void check_text(const char *typed)
{
    posix_path path;
    if (!posix_normalise_text(typed, &path))
        return;
    const std::string &text = path.text;
    if (text.empty() || text[0] != '/' || !plain_names(text, 1, '/'))
        abort();
    if (path.cwd_length > path.cwd_size || path.cwd_length > text.size())
        abort();
    if (path.relative ? text.compare(0, path.cwd_length, cwd_text, path.cwd_length) != 0 : path.cwd_size != 0)
        abort();
}

static bool check_full_path(const std::string &typed, std::string *full)
{
    if (!full_path_of(typed, full))
        return false;
    const std::string &f = *full;
    if (f.size() < 3 || !posix_is_ascii_letter(f[0]) || f[1] != ':' || f[2] != '\\')
        abort();
    std::string names = f.back() == '\\' && f.size() > 3 ? f.substr(0, f.size() - 1) : f;
    if (!plain_names(names, 3, '\\'))
        abort();
    std::string again;
    if (!full_path_of(f, &again) || again != f)
        abort();
    return true;
}

static void check_listed(const std::string &full, const std::string &name)
{
    if (name.empty() || name.size() > NAME_MAX || name.find('/') != std::string::npos)
        return;
    std::string dir = full.back() == '\\' ? full.substr(0, full.size() - 1) : full;
    std::string joined = dir + '\\' + name;
    if (is_path_syntax(joined.c_str(), dir.size() + 1))
        return;
    std::string resolved;
    if (full_path_of(joined, &resolved) && resolved != joined)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (chdir((root + cwd_text).c_str()) != 0)
        abort();
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nul = input.find('\0');
    std::string typed = input.substr(0, nul);
    check_text(typed.c_str());
    std::string full;
    if (check_full_path(typed, &full) && nul != std::string::npos)
        check_listed(full, input.substr(nul + 1, input.find('\0', nul + 1) - (nul + 1)));
    if (fchdir(fuzzer_cwd) != 0)
        abort();
    return 0;
}
