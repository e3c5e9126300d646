// The file half of the POSIX stand-in, on small trees in a scratch folder.
#include "posix/files/files.h"
#include "posix/test_seams.h"
#include "test_support.h"
#include "answers.h"
#include "file_ops.h"
#include "keys.h"
#include "walk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <string>
#if POSIX_KERNEL_LINUX
#include <sys/vfs.h>
#endif
#include <unistd.h>
#include <vector>

namespace {

std::string scratch;
std::string scratch_windows;  // the scratch folder as GetFullPathNameA spells it

class PosixFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(make_scratch(scratch));
        scratch_windows = "C:" + scratch;
        for (char &c : scratch_windows)
            if (c == '/')
                c = '\\';
    }
    void TearDown() override
    {
        posix_ahead_settle();
        posix_reset_calls();
        posix_set_drive_root(nullptr);
        remove_scratch(scratch);
    }
};

void make_file(const std::string &path, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "data", 4), 4);
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void make_dir(const std::string &path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

void make_link(const std::string &target, const std::string &path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The whole listing in the order the stand-in gives it, with attributes.
std::vector<std::pair<std::string, unsigned long>> list(const std::string &pattern)
{
    return list_entries(pattern);
}

std::string spelt_full_path(const char *path)
{
    char buf[MAX_PATH];
    DWORD length = GetFullPathNameA(path, MAX_PATH, buf, nullptr);
    return length == 0 || length >= MAX_PATH ? "(failed)" : std::string(buf, length);
}

// The walk itself on `path`, with every run option clear; its output.
std::string walk_tree(const char *path, int *result)
{
    char buffer[MAX_PATH];
    snprintf(buffer, sizeof buffer, "%s", path);
    reset_run_state();
    capture_begin();
    *result = remove_tree(buffer);
    std::string output = capture_end();
    reset_run_state();
    return output;
}

// The call that reads the status of a name: statx on Linux, else fstatat.
int calls_status, calls_unlinkat, calls_other;
#if POSIX_KERNEL_LINUX
#define STATUS_CALL statx
int count_status(int dirfd, const char *path, int flags, unsigned int mask, struct statx *st)
{
    calls_status++;
    return posix_real_calls.statx(dirfd, path, flags, mask, st);
}
#else
#define STATUS_CALL fstatat
int count_status(int dirfd, const char *path, struct stat *st, int flags)
{
    calls_status++;
    return posix_real_calls.fstatat(dirfd, path, st, flags);
}
#endif
int count_unlinkat(int dirfd, const char *path, int flags)
{
    calls_unlinkat++;
    return posix_real_calls.unlinkat(dirfd, path, flags);
}
int count_openat(int dirfd, const char *path, int flags, mode_t mode)
{
    calls_other++;
    return posix_real_calls.openat(dirfd, path, flags, mode);
}
struct dirent *count_readdir(DIR *dir)
{
    calls_other++;
    return posix_real_calls.readdir(dir);
}
char *count_getcwd(char *buf, size_t size)
{
    calls_other++;
    return posix_real_calls.getcwd(buf, size);
}

int readdirs_left;
struct dirent *failing_readdir(DIR *dir)
{
    if (readdirs_left-- > 0)
        return posix_real_calls.readdir(dir);
    errno = EIO;
    return nullptr;
}

int unlinkat_lock_violation(int, const char *, int)
{
    errno = POSIX_WIN32_ERRNO_BASE + ERROR_LOCK_VIOLATION;
    return -1;
}

#if POSIX_KERNEL_LINUX
int fchmodat2_missing(int, const char *, mode_t, int)
{
    errno = ENOSYS;
    return -1;
}

// A /proc where every descriptor's entry leads to `proc_target`, and that
// says it is procfs.
std::string planted_proc, proc_target;
int openat_planted_proc(int dirfd, const char *path, int flags, mode_t mode)
{
    if (strcmp(path, "/proc/self/fd") == 0)
        return posix_real_calls.openat(AT_FDCWD, planted_proc.c_str(), flags, mode);
    return posix_real_calls.openat(dirfd, path, flags, mode);
}
int fstatfs_says_procfs(int fd, struct statfs *fs)
{
    int done = posix_real_calls.fstatfs(fd, fs);
    fs->f_type = 0x9fa0;
    return done;
}
int fstatfs_says_tmpfs(int fd, struct statfs *fs)
{
    int done = posix_real_calls.fstatfs(fd, fs);
    fs->f_type = 0x01021994;
    return done;
}
#endif

}  // namespace

TEST(PosixPattern, MatchesAsWindowsDoes)
{
    struct row {
        const char *pattern;
        const char *name;
        bool matches;
    };
    const row rows[] = {
        {"*.*",      "noext",        true},
        {"*.*",      "file.txt",     true},
        {"*.*",      "..",           true},
        {"*",        "a.b.c",        true},
        {"*.txt",    "FILE.TXT",     true},
        {"*.txt",    "file.txt.bak", false},
        {"*.TXT",    "file",         false},
        {"noext.*",  "NoExt",        true},
        {"n*.*",     "noext",        true},
        {"a.*",      "a.b.c",        true},
        {"*.b",      "a.b.c",        false},
        {"*.c",      "a.b.c",        true},
        {"*.*.*",    "ab",           true},
        {"noext.",   "noext",        true},
        {"?oext",    "noext",        true},
        {"E?",       "E",            false},
        {"??",       "..",           true},
        {"?",        ".",            true},
        {"file?txt", "file.txt",     true},
        {"*b*",      "SUB",          true},
        {"FILE.TXT", "file.txt",     true},
        {"FILE.TXT", "file.txtx",    false},
        {"ab",       "abc",          false},
        {"abc",      "ab",           false},
    };
    for (const row &r : rows)
        EXPECT_EQ(posix_name_matches(r.pattern, r.name), r.matches) << r.pattern << " vs " << r.name;
}

TEST_F(PosixFiles, FullPathFormsAreThoseOfWindows)
{
    struct row {
        const char *path;
        std::string full;
    };
    const row rows[] = {
        {"C:X",              scratch_windows + "\\X"},
        {"C:.",              scratch_windows},
        {"C:",               scratch_windows},
        {"D:x",              "D" + scratch_windows.substr(1) + "\\x"},
        {"A\\B\\..\\.",      scratch_windows + "\\A"},
        {"A/B/",             scratch_windows + "\\A\\B\\"},
        {"A\\\\B",           scratch_windows + "\\A\\B"},
        {"A\\B\\\\",         scratch_windows + "\\A\\B\\"},
        {"A//",              scratch_windows + "\\A\\"},
        {"\\A\\\\",           "C:\\A\\"},
        {"OLD\\*.*",         scratch_windows + "\\OLD\\*.*"},
        {"\\",               "C:\\"},
        {"/",                "C:\\"},
        {"c:/",              "c:\\"},
        {"C:\\..\\..",       "C:\\"},
        {"C:\\a\\..\\..\\b", "C:\\b"},
        {"\\tmp\\x\\",       "C:\\tmp\\x\\"},
    };
    for (const row &r : rows)
        EXPECT_EQ(spelt_full_path(r.path), r.full) << r.path;
}

TEST_F(PosixFiles, FullPathBufferAndFilePart)
{
    char buf[MAX_PATH];
    LPSTR part = nullptr;
    std::string expected = scratch_windows + "\\abc";
    DWORD length = (DWORD)expected.size();
    EXPECT_EQ(GetFullPathNameA("abc", MAX_PATH, buf, &part), length);
    EXPECT_STREQ(part, "abc");
    EXPECT_EQ(GetFullPathNameA("abc\\", MAX_PATH, buf, &part), length + 1);
    EXPECT_EQ(part, nullptr);

    // Too small, by one or by all: the size needed with its NUL, buffer untouched.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(GetFullPathNameA("abc", length, buf, nullptr), length + 1);
    EXPECT_EQ(GetFullPathNameA("abc", 0, nullptr, nullptr), length + 1);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(GetFullPathNameA("abc", length + 1, buf, nullptr), length);

    // The empty path fails, leaving the last error as it was.
    SetLastError(1234);
    EXPECT_EQ(GetFullPathNameA("", MAX_PATH, buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(PosixFiles, ATypedNameNamesTheOneEntryThatAnswersToItIgnoringCase)
{
    make_dir("oldtree");
    make_file("oldtree/file.txt");
    EXPECT_EQ(GetFileAttributesA("OLDTREE"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    auto entries = list((scratch_windows + "\\OLDTREE\\F*").c_str());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "file.txt");  // the spelling on disk
    EXPECT_TRUE(DeleteFileA("OldTree\\FILE.TXT"));
    EXPECT_FALSE(exists("oldtree/file.txt"));
    EXPECT_TRUE(RemoveDirectoryA("OLDTREE"));
    EXPECT_FALSE(exists("oldtree"));
}

// Entries that differ in case alone: a typed name that several answer to
// names none of them, whichever spelling was typed, so nothing is touched;
// a listing hands out each, and each goes by its listed name.
TEST_F(PosixFiles, ATypedNameThatSeveralEntriesAnswerToIsRefused)
{
    make_file("same");
    make_dir("SAME");
    make_file("SAME/f");
    make_dir("outside");
    make_file("outside/f");
    make_dir("data");
    make_file("data/sub");
    make_link("outside", "DATA");
    for (const char *typed : {"same", "SAME", "Same"}) {
        SCOPED_TRACE(typed);
        WIN32_FIND_DATAA data;
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesA(typed), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
        EXPECT_FALSE(DeleteFileA(typed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
        EXPECT_FALSE(RemoveDirectoryA(typed));
        EXPECT_FALSE(SetFileAttributesA(typed, FILE_ATTRIBUTE_READONLY));
        EXPECT_EQ(FindFirstFileA((std::string(typed) + "\\*.*").c_str(), &data), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    }
    // A twin in a directory component: the link is never taken for the directory.
    EXPECT_FALSE(DeleteFileA("DATA\\SUB"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    EXPECT_FALSE(DeleteFileA("DATA\\F"));
    EXPECT_TRUE(exists("same") && exists("SAME/f") && exists("data/sub") && exists("outside/f"));
    EXPECT_EQ(mode_of("same"), 0644u);

    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(spelt_full_path("*.*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do {
        if (strcmp(data.cFileName, "same") == 0) {
            EXPECT_TRUE(DeleteFileA(data.cFileName));
        }
        if (strcmp(data.cFileName, "SAME") == 0) {
            EXPECT_TRUE(DeleteFileA("SAME\\f") && RemoveDirectoryA(data.cFileName));
        }
    } while (FindNextFileA(find, &data));
    FindClose(find);
    EXPECT_FALSE(exists("same") || exists("SAME"));
}

// A typed path is one thing: where its bytes, read as a POSIX path up to one
// of its separators, name an entry that its Win32 reading does not (a
// backslash or a drive letter that is part of a name on disk), it is refused
// as a twin is. Where the POSIX reading names nothing, or the same entry, the
// path works as before.
TEST_F(PosixFiles, ATypedPathWhosePosixReadingNamesAnotherEntryIsRefused)
{
    make_dir("T");
    make_dir("T/\\..");
    make_dir("T/sub");
    make_dir("U");
    make_dir("U/sub");
    make_file("U\\sub");
    make_file("c:x");
    make_file("x");
    make_dir("C:");
    make_dir("v");
    make_dir("v/\\..");
    make_dir("V");
    const struct {
        const char *path;
        bool refused;
    } rows[] = {
        {"T/\\..",               true},   // T's own entry \.., not the current directory
        {"T/\\..\\*.*",          true},   // the same, made a pattern
        {"T/\\..\\T",            true},
        {"t/\\../",              true},
        {"T/?..",                false},  // the alias names that same entry
        {"T\\sub",               false},  // no entry "T\sub": read the Win32 way
        {"T/sub\\..\\sub",       false},
        {"U\\sub",               true},   // the file "U\sub" beside U/sub
        {"U/sub",                false},
        {"C:X",                  true},   // the file "c:x", not x in the current directory
        {"C:\\T\\SUB",           false},  // the directory C: is no drive before a backslash
        {"C:T",                  false},
        {"V/\\..",               true},   // v and V both answer to V: refused, never guessed
    };
    posix_set_drive_root(scratch.c_str());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        char buffer[MAX_PATH];
        SetLastError(0);
        DWORD length = GetFullPathNameA(row.path, MAX_PATH, buffer, nullptr);
        EXPECT_EQ(length == 0, row.refused);
        if (row.refused) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
            EXPECT_EQ(GetFileAttributesA(row.path), INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
            WIN32_FIND_DATAA data;
            EXPECT_EQ(FindFirstFileA((std::string(row.path) + "\\*").c_str(), &data), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
            EXPECT_FALSE(RemoveDirectoryA(row.path));
            EXPECT_FALSE(DeleteFileA(row.path));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
        } else {
            EXPECT_NE(GetFileAttributesA(row.path), INVALID_FILE_ATTRIBUTES);
        }
    }
    EXPECT_TRUE(exists("T/\\..") && exists("U\\sub") && exists("c:x") && exists("x"));

    // A walk's own paths below an open listing are never read the POSIX way.
    int result;
    std::string output = walk_tree("T", &result);
    EXPECT_EQ(result, TREE_DONE) << output;
    EXPECT_FALSE(exists("T"));
}

TEST_F(PosixFiles, AliasesReplaceWhatPathSyntaxOrATerminalWouldRead)
{
    struct row {
        const char *name;
        bool on_terminal;
        const char *alias;  // null: handed out as it is
    };
    const row rows[] = {
        {"plain.txt",           false, nullptr},
        {"x\\..\\..\\OUT\\p1",  false, "x?..?..?OUT?p1"},
        {"\\",                  false, "?"},
        {"C:",                  false, "C?"},
        {"c:x:y",               false, "c?x:y"},
        {"1:x",                 false, nullptr},
        {"ab:c",                false, nullptr},
        {"a\x1b]2;T\ab",        false, nullptr},
        {"a\x1b]2;T\ab",        true,  "a?]2;T?b"},
        {"bs\b\nnl\r\x7f",      true,  "bs??nl??"},
        {"caf\xc3\xa9 \x80",     true,  nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(posix_needs_alias(r.name, r.on_terminal), r.alias != nullptr);
        if (r.alias) {
            char alias[MAX_PATH];
            posix_make_alias(r.name, r.on_terminal, alias);
            EXPECT_STREQ(alias, r.alias);
        }
    }
}

// A listed name holding a backslash, or a drive letter and colon, stays one
// name: the walk's calls with the listing's path and the alias act on that
// entry alone, and a typed alias (a wildcard's match) finds it again.
TEST_F(PosixFiles, AListedNameIsOneEntryWhateverItHolds)
{
    make_dir("T");
    make_dir("OUT");
    make_file("OUT/p1");
    make_dir("OUT/sub");
    make_file("T/x\\..\\..\\OUT\\p1");
    make_dir("T/y\\..\\..\\OUT");
    make_file("T/y\\..\\..\\OUT/f", 0444);
    make_file("T/C:");
    auto entries = list("T\\*.*");
    std::map<std::string, DWORD> names(entries.begin(), entries.end());
    EXPECT_EQ(names.count("x?..?..?OUT?p1"), 1u);
    EXPECT_EQ(names.count("y?..?..?OUT"), 1u);
    EXPECT_EQ(names.count("C?"), 1u);
    int result = TREE_STOP;
    std::string output = walk_tree("T", &result);
    EXPECT_EQ(result, TREE_DONE) << output;
    EXPECT_NE(output.find("Directory T removed!"), std::string::npos) << output;
    EXPECT_FALSE(exists("T"));
    EXPECT_TRUE(exists("OUT/p1") && exists("OUT/sub"));

    // Typed back, as a wildcard hands its match on, upper-cased.
    make_dir("W");
    make_dir("W/y\\..\\..\\OUT");
    make_file("W/y\\..\\..\\OUT/f");
    EXPECT_EQ(GetFileAttributesA("W\\Y?..?..?OUT"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(DeleteFileA("W\\Y?..?..?OUT\\F"));
    EXPECT_TRUE(RemoveDirectoryA("W\\Y?..?..?OUT"));
    EXPECT_FALSE(exists("W/y\\..\\..\\OUT"));
    EXPECT_TRUE(exists("OUT/p1") && exists("OUT/sub"));
}

TEST_F(PosixFiles, ListingAttributesAndDots)
{
    make_dir("T");
    make_dir("outside");
    make_file("outside/f");
    make_file("T/plain");
    make_file("T/ro", 0444);
    make_file("T/.hid");
    make_dir("T/sub");
    make_link("../outside", "T/dirlink");
    make_link("../outside/f", "T/filelink");
    make_link("nowhere", "T/dangling");
    std::map<std::string, DWORD> expected = {
        {".",        FILE_ATTRIBUTE_DIRECTORY},
        {"..",       FILE_ATTRIBUTE_DIRECTORY},
        {"plain",    FILE_ATTRIBUTE_ARCHIVE},
        {"ro",       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
        {".hid",     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN},
        {"sub",      FILE_ATTRIBUTE_DIRECTORY},
        // A listed link is a link to a file, whatever it leads to.
        {"dirlink",  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT},
        {"filelink", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT},
        {"dangling", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT},
    };
    auto entries = list("T\\*.*");
    ASSERT_EQ(entries.size(), expected.size());
    EXPECT_EQ(entries[0].first, ".");
    EXPECT_EQ(entries[1].first, "..");
    for (const auto &entry : entries)
        EXPECT_EQ(entry.second, expected[entry.first]) << entry.first;
    // A named link's own attributes, never its target's; one that leads to
    // a directory is a directory link, as it is taken when named.
    EXPECT_EQ(GetFileAttributesA("T\\dirlink"), (DWORD)(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_EQ(GetFileAttributesA("T\\dangling"), expected["dangling"]);

    // The drive root has no "." and "..", and an empty one has no entry at all.
    posix_set_drive_root((scratch + "/T").c_str());
    auto root = list("C:\\*.*");
    EXPECT_EQ(root.size(), expected.size() - 2);
    for (const auto &entry : root)
        EXPECT_TRUE(entry.first != "." && entry.first != "..");
    EXPECT_EQ(GetFileAttributesA("\\"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    posix_set_drive_root((scratch + "/T/sub").c_str());
    WIN32_FIND_DATAA data;
    EXPECT_EQ(FindFirstFileA("C:\\*.*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(PosixFiles, ListingFailuresGiveWindowsCodes)
{
    make_dir("T");
    make_dir("T/empty");
    make_file("T/file.txt");
    struct row {
        const char *pattern;
        DWORD code;
    };
    const row rows[] = {
        {"T\\zz*",               ERROR_FILE_NOT_FOUND},
        {"T\\empty\\*.txt",      ERROR_FILE_NOT_FOUND},
        {"T\\",                  ERROR_FILE_NOT_FOUND},
        {"\\",                   ERROR_FILE_NOT_FOUND},
        {"T\\none\\*.*",         ERROR_PATH_NOT_FOUND},
        {"T\\file.txt\\sub\\*",  ERROR_PATH_NOT_FOUND},
        {"",                     ERROR_PATH_NOT_FOUND},
        {"T\\file.txt\\*.*",     ERROR_INVALID_NAME},
        {"T\\*\\x",              ERROR_INVALID_NAME},
    };
    for (const row &r : rows) {
        WIN32_FIND_DATAA data;
        SetLastError(0);
        EXPECT_EQ(FindFirstFileA(r.pattern, &data), INVALID_HANDLE_VALUE) << r.pattern;
        EXPECT_EQ(GetLastError(), r.code) << r.pattern;
    }

    // At the end, and again after it.
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("T\\FILE.TXT", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.cFileName, "file.txt");
    EXPECT_EQ(data.nFileSizeLow, 4u);
    for (int i = 0; i < 2; i++) {
        SetLastError(0);
        EXPECT_FALSE(FindNextFileA(find, &data));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    }
    EXPECT_TRUE(FindClose(find));
    EXPECT_FALSE(FindClose(find));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(PosixFiles, DeleteFileRefusesWhatWindowsRefuses)
{
    make_dir("T");
    make_dir("T/sub");
    make_dir("outside");
    make_file("outside/f");
    make_file("T/file");
    make_file("T/ro", 0444);
    make_link("../outside", "T/dirlink");
    make_link("../outside/f", "T/filelink");
    make_link("nowhere", "T/dangling");
    struct row {
        const char *path;
        DWORD code;  // ERROR_SUCCESS: deleted
    };
    const row rows[] = {
        {"T\\sub",       ERROR_ACCESS_DENIED},
        {"T\\ro",        ERROR_ACCESS_DENIED},
        {"T\\dirlink",   ERROR_ACCESS_DENIED},
        {"T\\file\\",    ERROR_INVALID_NAME},
        {"T\\none",      ERROR_FILE_NOT_FOUND},
        {"T\\none\\x",   ERROR_PATH_NOT_FOUND},
        {"T\\file\\x",   ERROR_PATH_NOT_FOUND},
        {"",             ERROR_PATH_NOT_FOUND},
        {"T\\file",      ERROR_SUCCESS},
        {"T\\filelink",  ERROR_SUCCESS},
        {"T\\dangling",  ERROR_SUCCESS},
    };
    for (const row &r : rows) {
        SetLastError(0);
        EXPECT_EQ(DeleteFileA(r.path), r.code == ERROR_SUCCESS) << r.path;
        if (r.code != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), r.code) << r.path;
        }
    }
    EXPECT_TRUE(exists("T/ro"));
    EXPECT_TRUE(exists("T/sub"));
    EXPECT_TRUE(exists("T/dirlink"));
    EXPECT_FALSE(exists("T/filelink"));
    EXPECT_FALSE(exists("T/dangling"));
    EXPECT_TRUE(exists("outside/f"));

    // Clearing the attribute is what makes the read-only file deletable.
    EXPECT_EQ(GetFileAttributesA("T\\ro"), (DWORD)(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(SetFileAttributesA("T\\ro", 0));
    EXPECT_EQ(GetFileAttributesA("T\\ro"), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_TRUE(DeleteFileA("T\\ro"));
}

TEST_F(PosixFiles, RemoveDirectoryCases)
{
    make_dir("T");
    make_dir("T/full");
    make_file("T/full/f");
    make_dir("T/cwd");
    make_dir("T/empty");
    make_dir("outside");
    make_file("outside/keep");
    make_file("T/file");
    make_link("../outside", "T/dirlink");
    make_link("../outside/keep", "T/filelink");
    ASSERT_EQ(chdir("T/cwd"), 0);
    posix_forget_cwd();
    struct row {
        const char *path;
        DWORD code;  // ERROR_SUCCESS: removed
    };
    const row rows[] = {
        {"..\\full",     ERROR_DIR_NOT_EMPTY},
        {".",            ERROR_SHARING_VIOLATION},
        {"..\\CWD",      ERROR_SHARING_VIOLATION},
        {"..\\file",     ERROR_DIRECTORY},
        {"..\\filelink", ERROR_DIRECTORY},
        {"..\\none",     ERROR_FILE_NOT_FOUND},
        {"..\\none\\x",  ERROR_PATH_NOT_FOUND},
        {"",             ERROR_INVALID_NAME},
        {"..\\dirlink",  ERROR_SUCCESS},
        {"..\\EMPTY\\",  ERROR_SUCCESS},
    };
    for (const row &r : rows) {
        SetLastError(0);
        EXPECT_EQ(RemoveDirectoryA(r.path), r.code == ERROR_SUCCESS) << r.path;
        if (r.code != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), r.code) << r.path;
        }
    }
    ASSERT_EQ(chdir(scratch.c_str()), 0);
    posix_forget_cwd();
    EXPECT_TRUE(exists("T/cwd"));
    EXPECT_FALSE(exists("T/dirlink"));
    EXPECT_FALSE(exists("T/empty"));
    EXPECT_TRUE(exists("outside/keep"));  // the link went, not its target

    // A drive root is never removed, even an empty one.
    posix_set_drive_root((scratch + "/T/cwd").c_str());
    EXPECT_FALSE(RemoveDirectoryA("C:\\"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(exists("T/cwd"));
}

TEST_F(PosixFiles, SetAttributesNeverReachesThroughALink)
{
    make_file("target", 0444);
    make_link("target", "link");
    make_file("file", 0644);
    EXPECT_EQ(GetFileAttributesA("link"), (DWORD)(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_TRUE(SetFileAttributesA("link", 0));
    EXPECT_EQ(mode_of("target"), 0444u);

    EXPECT_TRUE(SetFileAttributesA("FILE", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(mode_of("file"), 0444u);
    EXPECT_TRUE(SetFileAttributesA("file", 0));
    EXPECT_EQ(mode_of("file"), 0644u);
    EXPECT_FALSE(SetFileAttributesA("none", 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(SetFileAttributesA("file\\", 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
}

// The mode belongs to the file, not to a name: a read-only file that has
// other names is deleted with its mode untouched, so every other name keeps
// its protection. A file with one name is made writable as before.
TEST_F(PosixFiles, AReadOnlyFileWithOtherNamesKeepsItsMode)
{
    make_dir("T");
    make_file("outside", 0444);
    make_file("outside400", 0400);
    ASSERT_EQ(link("outside", "T/a"), 0);
    ASSERT_EQ(link("outside400", "T/b"), 0);
    for (const char *name : {"T\\a", "T\\b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(GetFileAttributesA(name) & FILE_ATTRIBUTE_READONLY, (DWORD)FILE_ATTRIBUTE_READONLY);
        EXPECT_TRUE(SetFileAttributesA(name, 0));
        EXPECT_EQ(GetFileAttributesA(name) & FILE_ATTRIBUTE_READONLY, 0u);
        EXPECT_TRUE(DeleteFileA(name));
    }
    EXPECT_EQ(mode_of("outside"), 0444u);
    EXPECT_EQ(mode_of("outside400"), 0400u);
    EXPECT_FALSE(exists("T/a"));
    EXPECT_FALSE(exists("T/b"));

    // Made read-only again, it is refused as any read-only file is.
    ASSERT_EQ(link("outside", "T/c"), 0);
    EXPECT_TRUE(SetFileAttributesA("T\\c", 0));
    EXPECT_TRUE(SetFileAttributesA("T\\c", FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(DeleteFileA("T\\c"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(mode_of("outside"), 0444u);

    // Its last name left, the file is changed as any other.
    make_file("T/alone", 0444);
    EXPECT_TRUE(SetFileAttributesA("T\\alone", 0));
    EXPECT_EQ(mode_of("T/alone"), 0644u);
}

// A directory's times as a coarse clock leaves them: every status read of a
// directory gives `frozen_times`, whatever changed in it, and the wall
// clock reads `frozen_times` + `clock_ahead_ns`.
struct timespec frozen_times;
long long clock_ahead_ns;
int readdirs;
#if POSIX_KERNEL_LINUX
int status_frozen(int dirfd, const char *path, int flags, unsigned int mask, struct statx *st)
{
    int result = posix_real_calls.statx(dirfd, path, flags, mask, st);
    if (result == 0 && S_ISDIR(st->stx_mode)) {
        st->stx_mtime = {frozen_times.tv_sec, static_cast<uint32_t>(frozen_times.tv_nsec), 0};
        st->stx_ctime = st->stx_mtime;
    }
    return result;
}
#else
void freeze(int result, struct stat *st)
{
    if (result == 0 && S_ISDIR(st->st_mode))
        st->st_mtim = st->st_ctim = frozen_times;
}
int status_frozen(int dirfd, const char *path, struct stat *st, int flags)
{
    int result = posix_real_calls.fstatat(dirfd, path, st, flags);
    freeze(result, st);
    return result;
}
// A directory's own status is read through its descriptor here.
int fd_status_frozen(int fd, struct stat *st)
{
    int result = posix_real_calls.fstat(fd, st);
    freeze(result, st);
    return result;
}
#endif
int clock_frozen(clockid_t, struct timespec *now)
{
    long long ns = frozen_times.tv_sec * 1000000000LL + frozen_times.tv_nsec + clock_ahead_ns;
    *now = {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    return 0;
}
struct dirent *count_readdirs(DIR *dir)
{
    readdirs++;
    return posix_real_calls.readdir(dir);
}
void freeze_directory_times(long long clock_ahead)
{
    clock_gettime(CLOCK_REALTIME, &frozen_times);
    clock_ahead_ns = clock_ahead;
    posix_calls.STATUS_CALL = status_frozen;
#if !POSIX_KERNEL_LINUX
    posix_calls.fstat = fd_status_frozen;
#endif
    posix_calls.clock_gettime = clock_frozen;
    posix_calls.readdir = count_readdirs;
}

// A name made right after the index of its directory was read, within the
// same tick of the clock that the directory's times come from, is found,
// and so is a case twin made then: equal times prove nothing so soon.
TEST_F(PosixFiles, ADirectorysViewSeesAChangeMadeInTheSameTick)
{
    make_dir("T");
    make_file("T/a");
    freeze_directory_times(1000 * 1000);  // a millisecond on
    EXPECT_NE(GetFileAttributesA("T\\A"), INVALID_FILE_ATTRIBUTES);
    ASSERT_EQ(link("T/a", "T/c"), 0);
    EXPECT_NE(GetFileAttributesA("T\\c"), INVALID_FILE_ATTRIBUTES);
    make_file("T/C");
    EXPECT_EQ(GetFileAttributesA("T\\c"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    // The twin gone, the name is one entry's again; deleted by the stand-in
    // itself, it is gone from the view at once.
    ASSERT_EQ(unlink("T/C"), 0);
    EXPECT_NE(GetFileAttributesA("T\\C"), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(DeleteFileA("T\\C"));
    EXPECT_FALSE(exists("T/c"));
    EXPECT_EQ(GetFileAttributesA("T\\c"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

// Times older than a tick are trusted: the directory is read once. After
// the stand-in's own deletion the times are within a tick of it, and what
// another process changes then is still seen, without a read of the whole
// directory for each name.
TEST_F(PosixFiles, ADirectorysViewIsReadOnceItsTimesAreSettled)
{
    make_dir("T");
    make_file("T/a");
    make_file("T/b");
    make_file("T/d");
    freeze_directory_times(3600 * 1000000000LL);  // an hour on
    EXPECT_NE(GetFileAttributesA("T\\A"), INVALID_FILE_ATTRIBUTES);
    int first = readdirs;
    EXPECT_GT(first, 0);
    EXPECT_NE(GetFileAttributesA("T\\B"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(readdirs, first);

    EXPECT_TRUE(DeleteFileA("T\\D"));
    EXPECT_NE(GetFileAttributesA("T\\A"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA("T\\D"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(readdirs, first);
    make_file("T/B");
    EXPECT_EQ(GetFileAttributesA("T\\b"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
}

#if POSIX_KERNEL_LINUX
// Without fchmodat2 the mode changes through the descriptor's entry in
// /proc, only on procfs and only where that entry leads to the file itself.
TEST_F(PosixFiles, WithoutFchmodat2TheModeChangesOnlyThroughProcfs)
{
    struct statfs fs;
    if (statfs("/proc/self/fd", &fs) != 0 || fs.f_type != 0x9fa0)
        GTEST_SKIP() << "no procfs at /proc here";
    make_dir("T");
    for (const char *name : {"T/real", "T/tmpfs", "T/planted", "outside"})
        make_file(name, 0444);
    planted_proc = scratch + "/proc";
    proc_target = scratch + "/outside";
    make_dir("proc");
    for (int fd = 0; fd < 1024; fd++)
        make_link(proc_target, "proc/" + std::to_string(fd));

    posix_calls.fchmodat2 = fchmodat2_missing;
    EXPECT_TRUE(SetFileAttributesA("T\\real", 0));
    EXPECT_EQ(mode_of("T/real"), 0644u);

    posix_calls.fstatfs = fstatfs_says_tmpfs;
    EXPECT_FALSE(SetFileAttributesA("T\\tmpfs", 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(mode_of("T/tmpfs"), 0444u);

    posix_calls.fstatfs = fstatfs_says_procfs;
    posix_calls.openat = openat_planted_proc;
    EXPECT_FALSE(SetFileAttributesA("T\\planted", 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(mode_of("T/planted"), 0444u);
    EXPECT_EQ(mode_of("outside"), 0444u);
}
#endif

// The descriptors free are read from the kernel's list of them where it
// has one, and counted by poll where it has none or a /proc is not procfs:
// the same count either way, one less for each descriptor opened.
TEST_F(PosixFiles, DescriptorsFreeAreTheSameCountedEitherWay)
{
    int before = posix_descriptors_free();
    ASSERT_GT(before, 8) << "too few descriptors free to count";
    int extra[3];
    for (int &fd : extra)
        ASSERT_GE(fd = open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0);
    EXPECT_EQ(posix_descriptors_free(), before - 3);
#if POSIX_KERNEL_LINUX
    planted_proc = scratch + "/proc";
    make_dir("proc");
    for (int fd = 0; fd < 50; fd++)
        make_file("proc/" + std::to_string(fd));
    posix_calls.openat = openat_planted_proc;
    EXPECT_EQ(posix_descriptors_listed(), -1);
    EXPECT_EQ(posix_descriptors_free(), before - 3);
    posix_calls.openat = posix_real_calls.openat;
#endif
    for (int fd : extra)
        close(fd);
    EXPECT_EQ(posix_descriptors_free(), before);
}

TEST_F(PosixFiles, ClearsATreeNamedInUpperCase)
{
    make_dir("oldtree");
    make_dir("oldtree/Sub");
    make_dir("oldtree/Sub/deeper");
    make_file("oldtree/Sub/deeper/x");
    make_file("oldtree/Sub/ro", 0444);
    make_file("oldtree/a");
    make_dir("outside");
    make_file("outside/keep");
    make_link("../outside", "oldtree/dirlink");
    int result = TREE_STOP;
    std::string output = walk_tree("OLDTREE", &result);
    EXPECT_EQ(result, TREE_DONE) << output;
    EXPECT_NE(output.find("Directory OLDTREE removed!"), std::string::npos) << output;
    EXPECT_FALSE(exists("oldtree"));
    EXPECT_TRUE(exists("outside/keep"));
}

TEST_F(PosixFiles, DeletingAListedFileCostsOneStatAndOneUnlink)
{
    make_dir("T");
    make_file("T/f");
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(spelt_full_path("T\\*.*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(GetFileAttributesA("T") & FILE_ATTRIBUTE_DIRECTORY);  // the cwd is read once
    posix_ahead_settle();  // the look-ahead's own calls are not the walk's
    calls_status = calls_unlinkat = calls_other = 0;
    posix_calls.STATUS_CALL = count_status;
    posix_calls.unlinkat = count_unlinkat;
    posix_calls.openat = count_openat;
    posix_calls.readdir = count_readdir;
    posix_calls.getcwd = count_getcwd;
    EXPECT_TRUE(DeleteFileA("T\\f"));
    posix_ahead_settle();
    posix_reset_calls();
    FindClose(find);
    EXPECT_EQ(calls_status, 1);
    EXPECT_EQ(calls_unlinkat, 1);
    EXPECT_EQ(calls_other, 0);
}

// Moves the listing on to the entry `name`; false when it never comes.
bool list_until(HANDLE find, WIN32_FIND_DATAA *data, const char *name)
{
    while (strcmp(data->cFileName, name) != 0)
        if (!FindNextFileA(find, data))
            return false;
    return true;
}

TEST_F(PosixFiles, DeletingTheEntryJustListedCostsOneUnlink)
{
    make_dir("T");
    make_file("T/f");
    make_file("T/ro", 0444);
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(spelt_full_path("T\\*.*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(list_until(find, &data, "f"));
    posix_ahead_settle();  // the look-ahead's own calls are not the walk's
    calls_status = calls_unlinkat = calls_other = 0;
    posix_calls.STATUS_CALL = count_status;
    posix_calls.unlinkat = count_unlinkat;
    EXPECT_TRUE(DeleteFileA("T\\f"));
    EXPECT_EQ(calls_status, 0);
    EXPECT_EQ(calls_unlinkat, 1);
    EXPECT_FALSE(DeleteFileA("T\\f"));  // gone: asked again, not taken from the listing
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    posix_ahead_settle();
    posix_reset_calls();
    FindClose(find);

    // A read-only entry is still refused, and goes once its attribute is cleared.
    find = FindFirstFileA(spelt_full_path("T\\*.*").c_str(), &data);
    ASSERT_TRUE(list_until(find, &data, "ro"));
    EXPECT_FALSE(DeleteFileA("T\\ro"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(SetFileAttributesA("T\\ro", 0));
    EXPECT_TRUE(DeleteFileA("T\\ro"));
    EXPECT_FALSE(exists("T/ro"));
    FindClose(find);
}

// What a listed file became before its deletion; the listing's status of it
// is stale, and the deletion must still refuse or spare what Windows would.
TEST_F(PosixFiles, ListedFileChangedBeforeItsDeletion)
{
    const DWORD ANY = 0xFFFFFFFF;
    struct change_case {
        const char *name;
        void (*change)(void);
        DWORD code;          // 0: deleted; ANY: either, as long as `kept` stays
        const char *kept;    // must still exist afterwards
    };
    static const change_case cases[] = {
        {"now a directory",    [] { unlink("T/f"); make_dir("T/f"); },                     ERROR_ACCESS_DENIED, "T/f"},
        {"made read-only",     [] { SetFileAttributesA("T\\f", FILE_ATTRIBUTE_READONLY); }, ERROR_ACCESS_DENIED, "T/f"},
        {"now a link outside", [] { unlink("T/f"); make_link("../outside", "T/f"); },      ANY,                 "outside/g"},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.name);
        make_dir("T");
        make_file("T/f");
        make_dir("outside");
        make_file("outside/g");
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA(spelt_full_path("T\\*.*").c_str(), &data);
        ASSERT_TRUE(list_until(find, &data, "f"));
        c.change();
        BOOL deleted = DeleteFileA("T\\f");
        DWORD code = deleted ? 0 : GetLastError();
        if (c.code != ANY) {
            EXPECT_EQ(code, c.code);
        }
        EXPECT_TRUE(exists(c.kept));
        FindClose(find);
        remove_folder("T");
        remove_folder("outside");
    }
}

TEST_F(PosixFiles, InjectedFailuresGiveTheirCodes)
{
    make_dir("T");
    for (const char *name : {"T/a", "T/b", "T/c", "T/d"})
        make_file(name);
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("T\\*.*", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    readdirs_left = 2;
    posix_ahead_settle();
    posix_calls.readdir = failing_readdir;
    int more = 0;
    while (FindNextFileA(find, &data))
        more++;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_GEN_FAILURE);
    EXPECT_LT(more, 5);
    FindClose(find);

    posix_ahead_settle();

    posix_reset_calls();
    posix_calls.unlinkat = unlinkat_lock_violation;
    EXPECT_FALSE(DeleteFileA("T\\a"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_LOCK_VIOLATION);
    EXPECT_TRUE(exists("T/a"));
}

TEST_F(PosixFiles, DirectorySwappedForALinkIsNotFollowed)
{
    make_dir("T");
    make_dir("T/SUB");
    make_file("T/SUB/f");
    make_dir("outside");
    make_file("outside/f");

    // Swapped after its parent was listed: the child path is not resolved through it.
    WIN32_FIND_DATAA data;
    HANDLE top = FindFirstFileA(spelt_full_path("T\\*.*").c_str(), &data);
    ASSERT_NE(top, INVALID_HANDLE_VALUE);
    ASSERT_EQ(rename("T/SUB", "T/moved"), 0);
    make_link("../outside", "T/SUB");
    EXPECT_FALSE(DeleteFileA("T\\SUB\\f"));
    EXPECT_EQ(FindFirstFileA(spelt_full_path("T\\SUB\\*.*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(exists("outside/f"));

    // Swapped while it is listed itself: the deletion reaches the listed directory.
    ASSERT_EQ(unlink("T/SUB"), 0);
    ASSERT_EQ(rename("T/moved", "T/SUB"), 0);
    HANDLE sub = FindFirstFileA(spelt_full_path("T\\SUB\\*.*").c_str(), &data);
    ASSERT_NE(sub, INVALID_HANDLE_VALUE);
    ASSERT_EQ(rename("T/SUB", "T/moved"), 0);
    make_link("../outside", "T/SUB");
    EXPECT_TRUE(DeleteFileA("T\\SUB\\f"));
    EXPECT_FALSE(exists("T/moved/f"));
    EXPECT_TRUE(exists("outside/f"));
    FindClose(sub);
    FindClose(top);
}

// Listings past the descriptor budget let theirs go and take it back through
// the ".." of the listing inside them, but only when that is still the very
// directory listed: one moved out from under them is never taken for it.
TEST_F(PosixFiles, ListingsPastTheBudgetTakeOnlyTheirOwnDirectoryBack)
{
    const int depth = POSIX_LISTING_DESCRIPTORS + 8;
    std::string path = "d";
    std::vector<std::string> paths;
    for (int level = 0; level < depth; level++, path += "/d") {
        make_dir(path);
        make_file(path + "/f");
        paths.push_back(path);
    }
    make_dir("outside");
    make_file("outside/f");
    std::vector<HANDLE> listings;
    for (const std::string &dir : paths) {
        std::string pattern = dir + "/*";
        for (char &c : pattern)
            c = c == '/' ? '\\' : c;
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA(pattern.c_str(), &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE) << dir;
        listings.push_back(find);
    }
    // The outermost level taken back as the walk comes out; the one below
    // the moved directory not.
    const std::string &moved = paths[4];
    ASSERT_EQ(rename(moved.c_str(), "outside/moved"), 0);
    for (int level = depth - 1; level > 4; level--)
        EXPECT_TRUE(FindClose(listings[level]));
    WIN32_FIND_DATAA data;
    std::vector<std::string> names;
    while (FindNextFileA(listings[4], &data))
        names.push_back(data.cFileName);
    EXPECT_EQ(names.size(), 3u);  // "..", "f" and "d", after "."
    // Past its "..": the directory it listed is not where it can be found.
    EXPECT_TRUE(FindNextFileA(listings[3], &data));
    EXPECT_STREQ(data.cFileName, "..");
    EXPECT_FALSE(FindNextFileA(listings[3], &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    std::string file = paths[3] + "/f";
    for (char &c : file)
        c = c == '/' ? '\\' : c;
    EXPECT_FALSE(DeleteFileA(file.c_str()));
    EXPECT_TRUE(exists(paths[3] + "/f"));
    EXPECT_TRUE(exists("outside/f"));
    for (int level = 4; level >= 0; level--)
        EXPECT_TRUE(FindClose(listings[level]));
}
