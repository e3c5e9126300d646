#include "answers.h"
#include "file_ops.h"
#include "keys.h"
#include "walk.h"

#include "errors.h"
#include "posix/test_seams.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct walk_run {
    int result;
    std::string output;
};

// Runs one walk on `path` with the given answer bytes on standard input.
walk_run walk(const std::string &path, const std::string &answers = "")
{
    char buffer[1024];
    strcpy(buffer, path.c_str());
    script_input(answers);
    capture_begin();
    int result = remove_tree(buffer);
    std::string output = capture_end();
    restore_input();
    return {result, output};
}

class WalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_run_state();
        ASSERT_NO_FATAL_FAILURE(make_scratch(scratch));
    }
    void TearDown() override
    {
        posix_ahead_settle();
        posix_reset_calls();
        posix_set_drive_root(nullptr);
        restore_input();
        remove_scratch(scratch);
        reset_run_state();
    }
    std::set<std::string> left() { return list_tree(scratch); }
    std::string scratch;
};

using Tree = std::set<std::string>;

// Descriptors the process has open.
int open_descriptors(void)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (readdir(dir))
        count++;
    closedir(dir);
    return count;
}

TEST_F(WalkTest, ClearsATreeBottomUpNamingPathsAsBuilt)
{
    make_tree({"top/", "top/Sub/", "top/Sub/f.txt"});
    walk_run run = walk("TOP");
    EXPECT_EQ(run.result, TREE_DONE);
    EXPECT_EQ(run.output,
              "File TOP\\Sub\\f.txt deleted!\r\n"
              "Directory TOP\\Sub removed!\r\n"
              "Directory TOP removed!\r\n");
    EXPECT_EQ(left(), Tree{});
    EXPECT_TRUE(did_something);
}

TEST_F(WalkTest, TrailingBackslashesAreCutButNotForwardSlashes)
{
    make_tree({"top/"});
    EXPECT_EQ(walk("TOP\\\\").output, "Directory TOP removed!\r\n");
    make_tree({"top/"});
    EXPECT_EQ(walk("TOP/").output, "Directory TOP/ removed!\r\n");
}

// One file in one directory, asked about both: every answer at both prompts,
// one line of standard input per answer.
TEST_F(WalkTest, AnswersAtTheFileAndDirectoryPrompts)
{
    using namespace std::string_literals;
    const std::string file_prompt = "Delete file TOP\\F ? [Yes/No/X/Quit] ";
    const std::string dir_prompt = "Remove directory TOP ? [Yes/No/X/Quit] ";
    const std::string yes_file = file_prompt + "Y\r\nFile TOP\\F deleted!\r\n";
    const std::string both_yes = yes_file + dir_prompt + "Y\r\nDirectory TOP removed!\r\n";
    const std::string long_line(1023, '.');
    const struct {
        std::string answers;
        int result;
        std::string output;
        Tree left;
        bool still_asking;
    } cases[] = {
        {"y\ny\n", TREE_DONE, both_yes, {}, true},
        {"n", TREE_KEPT, file_prompt + "N\r\n", {"top/", "top/F"}, true},
        {"x", TREE_DONE, file_prompt + "X\r\nFile TOP\\F deleted!\r\nDirectory TOP removed!\r\n", {}, false},
        {"q", TREE_STOP, file_prompt + "Q\r\n", {"top/", "top/F"}, true},
        {"Y\nn", TREE_KEPT, yes_file + dir_prompt + "N\r\n", {"top/"}, true},
        {"yes\nQuit\n", TREE_STOP, yes_file + dir_prompt + "Q\r\n", {"top/"}, true},
        {"y\nX", TREE_DONE, yes_file + dir_prompt + "X\r\nDirectory TOP removed!\r\n", {}, false},
        // the rest of an answer's line is not the next answer
        {"yy", TREE_STOP, yes_file + dir_prompt, {"top/"}, true},
        {"z\x1b[6~y\x1b[17;2~\0q\r\n \ty\n"s, TREE_DONE, both_yes, {}, true},
        {"y\x03\ny", TREE_DONE, both_yes, {}, true},
        // Quit, silently: Ctrl-C before any answer, a line with none, the end
        {"\x03y\ny\n", TREE_STOP, file_prompt, {"top/", "top/F"}, true},
        {"hello\ny\ny\n", TREE_STOP, file_prompt, {"top/", "top/F"}, true},
        {"\ny\ny\n", TREE_STOP, file_prompt, {"top/", "top/F"}, true},
        {"", TREE_STOP, file_prompt, {"top/", "top/F"}, true},
        {"y\n", TREE_STOP, yes_file + dir_prompt, {"top/"}, true},
        // a line ends after 1024 bytes: the 1024th still counts, the 1025th starts the next
        {long_line + "yy\n", TREE_DONE, both_yes, {}, true},
        {long_line + ".y\ny\n", TREE_STOP, file_prompt, {"top/", "top/F"}, true},
        {std::string(2048, '\0') + "y\ny\n", TREE_STOP, file_prompt, {"top/", "top/F"}, true},
    };
    for (const auto &c : cases) {
        make_tree({"top/", "top/F"});
        ask_files = ask_dirs = true;
        walk_run run = walk("TOP", c.answers);
        EXPECT_EQ(run.result, c.result) << c.answers;
        EXPECT_EQ(run.output, c.output) << c.answers;
        EXPECT_EQ(left(), c.left) << c.answers;
        EXPECT_EQ(ask_files, c.still_asking) << c.answers;
        EXPECT_EQ(ask_dirs, c.still_asking) << c.answers;
        remove_scratch(scratch);
        ASSERT_NO_FATAL_FAILURE(make_scratch(scratch));
    }
}

TEST_F(WalkTest, ADeclinedFileKeepsEveryDirectoryAboveItUnasked)
{
    make_tree({"top/", "top/A/", "top/A/B/", "top/A/B/F"});
    ask_files = ask_dirs = true;
    walk_run run = walk("TOP", "n");
    EXPECT_EQ(run.result, TREE_KEPT);
    EXPECT_EQ(run.output, "Delete file TOP\\A\\B\\F ? [Yes/No/X/Quit] N\r\n");
    EXPECT_EQ(left(), (Tree{"top/", "top/A/", "top/A/B/", "top/A/B/F"}));
}

TEST_F(WalkTest, FilesOnlyAndNoChildren)
{
    const struct {
        bool files_only, no_children;
        Tree left;
    } cases[] = {
        {true,  false, {"top/", "top/Sub/"}},
        {false, true,  {"top/", "top/Sub/", "top/Sub/G"}},
        {true,  true,  {"top/", "top/Sub/", "top/Sub/G"}},
    };
    for (const auto &c : cases) {
        make_tree({"top/", "top/F", "top/Sub/", "top/Sub/G"});
        opt_files_only = c.files_only;
        opt_no_children = c.no_children;
        ask_dirs = true;  // never asked: no directory is to be removed
        walk_run run = walk("TOP");
        EXPECT_EQ(run.result, TREE_DONE);
        EXPECT_EQ(run.output.find("Remove directory"), std::string::npos);
        EXPECT_EQ(left(), c.left) << c.files_only << c.no_children;
        remove_scratch(scratch);
        ASSERT_NO_FATAL_FAILURE(make_scratch(scratch));
    }
}

TEST_F(WalkTest, ReadOnlyFileIsMadeWritableOnlyWhenItGoes)
{
    make_tree({"top/", "ro top/R"});
    EXPECT_EQ(walk("TOP").output,
              "Modify attributes of TOP\\R !\r\nFile TOP\\R deleted!\r\nDirectory TOP removed!\r\n");
    EXPECT_EQ(left(), Tree{});

    make_tree({"top/", "ro top/R"});
    ask_files = true;
    walk_run run = walk("TOP", "n");
    EXPECT_EQ(run.output, "Delete file TOP\\R ? [Yes/No/X/Quit] N\r\n");
    struct stat st;
    ASSERT_EQ(stat("top/R", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(WalkTest, DotNamesAreClearedLikeAnyOther)
{
    make_tree({"top/", "top/.git/", "top/.git/config", "top/.env"});
    walk_run run = walk("TOP");
    EXPECT_EQ(run.result, TREE_DONE);
    EXPECT_EQ(left(), Tree{});
    EXPECT_NE(run.output.find("File TOP\\.git\\config deleted!\r\nDirectory TOP\\.git removed!\r\n"), std::string::npos);
}

// What the walk asked of each name: every status read and every open of a
// link's name must leave the link unfollowed.
std::vector<std::string> followed_links;
bool is_link_name(const char *path)
{
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    return strstr(name, "link") != nullptr || strcmp(name, "dangling") == 0;
}
#if POSIX_KERNEL_LINUX
int status_unfollowed(int dirfd, const char *path, int flags, unsigned int mask, struct statx *st)
{
    if (*path && is_link_name(path) && !(flags & AT_SYMLINK_NOFOLLOW))
        followed_links.push_back(std::string("statx ") + path);
    return posix_real_calls.statx(dirfd, path, flags, mask, st);
}
#define STATUS_CALL statx
#else
int status_unfollowed(int dirfd, const char *path, struct stat *st, int flags)
{
    if (*path && is_link_name(path) && !(flags & AT_SYMLINK_NOFOLLOW))
        followed_links.push_back(std::string("fstatat ") + path);
    return posix_real_calls.fstatat(dirfd, path, st, flags);
}
#define STATUS_CALL fstatat
#endif
int openat_unfollowed(int dirfd, const char *path, int flags, mode_t mode)
{
    if (is_link_name(path) && !(flags & O_NOFOLLOW))
        followed_links.push_back(std::string("openat ") + path);
    return posix_real_calls.openat(dirfd, path, flags, mode);
}

// A link met in a tree is a link to a file, whatever it leads to, and what
// it leads to is never looked at: not even its status is read.
TEST_F(WalkTest, LinksGoTheirTargetsStay)
{
    make_tree({"outside/", "outside/keep", "top/", "top/dirlink -> ../outside", "top/filelink -> ../outside/keep",
               "top/dangling -> nowhere", "top/sub/", "top/sub/uplink -> ..", "named -> outside"});
    followed_links.clear();
    posix_calls.STATUS_CALL = status_unfollowed;
    posix_calls.openat = openat_unfollowed;
    walk_run run = walk("TOP");
    posix_reset_calls();
    EXPECT_EQ(run.result, TREE_DONE);
    EXPECT_EQ(followed_links, std::vector<std::string>{});
    for (const char *line : {"File TOP\\dirlink deleted!\r\n", "File TOP\\filelink deleted!\r\n",
                             "File TOP\\dangling deleted!\r\n", "File TOP\\sub\\uplink deleted!\r\n"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line;
    EXPECT_EQ(run.output.find("Directory TOP\\dirlink"), std::string::npos);

    // a named directory that is a link is removed as a link, not listed through
    EXPECT_EQ(walk("NAMED").output, "Directory NAMED removed!\r\n");
    EXPECT_EQ(left(), (Tree{"outside/", "outside/keep"}));
}

TEST_F(WalkTest, FailuresAreReportedAndStopTheWalk)
{
    make_tree({"top/", "top/F", "file"});
    const struct {
        std::string path;
        std::string output;
    } cases[] = {
        {"NONE", "Invalid path or filename!\r\n\r\n"},
        {"NONE\\SUB", "Invalid path or filename!\r\n\r\n"},
        {"FILE", "Invalid path or filename!\r\n\r\n"},
        {std::string(256, 'A'), "Cannot list " + std::string(256, 'A') + " !\r\nI/O Error number: 48\r\n"},
    };
    for (const auto &c : cases) {
        walk_run run = walk(c.path);
        EXPECT_EQ(run.result, TREE_STOP) << c.path;
        EXPECT_EQ(run.output, c.output) << c.path;
    }

    // a deletion the system refuses: no "deleted" line, the file named, and it stays
    posix_calls.unlinkat = [](int, const char *, int) -> int { errno = EBUSY; return -1; };
    walk_run run = walk("TOP");
    EXPECT_EQ(run.result, TREE_STOP);
    EXPECT_EQ(run.output, "Cannot delete file TOP\\F !\r\nPermission denied!\r\n\r\n");
    EXPECT_FALSE(did_something);
    EXPECT_EQ(left(), (Tree{"top/", "top/F", "file"}));
}

// A path as the walk prints it: the levels' names joined by backslashes.
std::string joined(const std::vector<std::string> &names, size_t count)
{
    std::string path;
    for (size_t i = 0; i < count; i++)
        path += (i ? "\\" : "") + names[i];
    return path;
}

// Paths past 260 bytes and a 255-byte name: nothing is refused for its length.
TEST_F(WalkTest, ClearsPathsOfAnyLength)
{
    // 20 levels of 30-byte names (the deepest file's path about 640 bytes),
    // a read-only file at the bottom, and a directory named with 255 bytes.
    std::vector<std::string> names{"top"};
    for (int i = 0; i < 20; i++)
        names.push_back(std::string(29, static_cast<char>('a' + i)) + "X");
    std::string deep = joined(names, names.size());
    std::string deep_posix = deep;
    for (char &c : deep_posix)
        c = c == '\\' ? '/' : c;
    std::string wide(255, 'w');
    make_tree({"ro " + deep_posix + "/R"});
    make_tree({"top/" + wide + "/", "top/" + wide + "/F"});
    walk_run run = walk("top");
    EXPECT_EQ(run.result, TREE_DONE);
    std::string expect = "Modify attributes of " + deep + "\\R !\r\nFile " + deep + "\\R deleted!\r\n";
    for (size_t count = names.size(); count > 1; count--)
        expect += "Directory " + joined(names, count) + " removed!\r\n";
    std::string wide_lines = "File top\\" + wide + "\\F deleted!\r\nDirectory top\\" + wide + " removed!\r\n";
    // The two subtrees come in listing order.
    EXPECT_TRUE(run.output == expect + wide_lines + "Directory top removed!\r\n" ||
                run.output == wide_lines + expect + "Directory top removed!\r\n")
        << run.output;
    EXPECT_EQ(left(), Tree{});
}

TEST_F(WalkTest, PromptsAnswerDeepInALongPath)
{
    std::vector<std::string> names{"top"};
    for (int i = 0; i < 20; i++)
        names.push_back(std::string(30, static_cast<char>('a' + i)));
    std::string deep = joined(names, names.size());
    std::string deep_posix = deep;
    for (char &c : deep_posix)
        c = c == '\\' ? '/' : c;
    make_tree({deep_posix + "/K"});
    ask_files = ask_dirs = true;
    walk_run run = walk("top", "n\n");
    EXPECT_EQ(run.result, TREE_KEPT);
    // The declined file keeps every directory above it, none of them asked about.
    EXPECT_EQ(run.output, "Delete file " + deep + "\\K ? [Yes/No/X/Quit] N\r\n");
    EXPECT_EQ(left().count(deep_posix + "/K"), 1u);

    ask_files = ask_dirs = true;
    run = walk("top", "y\ny\nn\n");
    EXPECT_EQ(run.result, TREE_KEPT);
    EXPECT_EQ(run.output, "Delete file " + deep + "\\K ? [Yes/No/X/Quit] Y\r\nFile " + deep + "\\K deleted!\r\n" +
                              "Remove directory " + deep + " ? [Yes/No/X/Quit] Y\r\nDirectory " + deep +
                              " removed!\r\n" + "Remove directory " + joined(names, names.size() - 1) +
                              " ? [Yes/No/X/Quit] N\r\n");
    EXPECT_EQ(left().count(deep_posix.substr(0, deep_posix.rfind('/')) + "/"), 1u);
}

// A chain of `depth` directories named "c" below the current one, "c" itself
// the first, with a file F in the levels `with_file`: made a descriptor at a
// time, as no path text reaches its bottom.
void make_chain(int depth, const std::set<int> &with_file)
{
    int fd = open(".", O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < depth && fd >= 0; level++) {
        ASSERT_EQ(mkdirat(fd, "c", 0755), 0) << level;
        int next = openat(fd, "c", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        if (with_file.count(level))
            close(openat(fd, "F", O_CREAT | O_WRONLY, 0644));
    }
    ASSERT_GE(fd, 0);
    close(fd);
}

// Removes what a failed walk left of a chain, from the bottom up.
void remove_chain(void)
{
    int fd = open(".", O_RDONLY | O_DIRECTORY);
    int depth = 0;
    for (int next; (next = openat(fd, "c", O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) >= 0; depth++) {
        close(fd);
        fd = next;
    }
    for (; depth > 0; depth--) {
        unlinkat(fd, "F", 0);
        int up = openat(fd, "..", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = up;
        unlinkat(fd, "c", AT_REMOVEDIR);
    }
    close(fd);
}

// The walk of a chain of `depth` levels with files at the top, the middle
// and the bottom: every line, the directories from the bottom up, each file
// before its directory.
void expect_chain_cleared(const walk_run &run, int depth)
{
    EXPECT_EQ(run.result, TREE_DONE);
    std::vector<std::string> dirs;
    std::map<std::string, size_t> file_at;
    size_t line_number = 0;
    for (size_t at = 0; at < run.output.size(); line_number++) {
        size_t end = run.output.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        std::string line = run.output.substr(at, end - at);
        at = end + 2;
        if (line.rfind("Directory ", 0) == 0)
            dirs.push_back(line);
        else
            file_at[line] = dirs.size();
    }
    ASSERT_EQ(dirs.size(), static_cast<size_t>(depth));
    std::string path = "c";
    for (int level = 1; level < depth; level++)
        path += "\\c";
    for (int level = depth - 1; level >= 0; level--) {
        // the line of level `level` is the (depth - 1 - level)th
        bool same = dirs[depth - 1 - level] == "Directory " + path + " removed!";
        if (!same) {
            ADD_FAILURE() << "level " << level << " removed out of order";
            return;
        }
        if (level == 0 || level == depth / 2 || level == depth - 1) {
            auto file = file_at.find("File " + path + "\\F deleted!");
            EXPECT_TRUE(file != file_at.end() && file->second <= static_cast<size_t>(depth - 1 - level))
                << "file of level " << level;
        }
        path.resize(path.size() >= 2 ? path.size() - 2 : 0);
    }
    EXPECT_EQ(file_at.size(), 3u);
}

TEST_F(WalkTest, ClearsAChainOfTenThousandLevels)
{
    const int depth = 10000;
    make_chain(depth, {0, depth / 2, depth - 1});
    walk_run run = walk("c");
    expect_chain_cleared(run, depth);
    if (!left().empty())
        remove_chain();
}

// Listings past the budget let their descriptors go: the chain is cleared
// with 64 descriptors at most, and none is left open.
TEST_F(WalkTest, ClearsADeepChainWithinSixtyFourDescriptors)
{
    const int depth = 10000;
    make_chain(depth, {0, depth / 2, depth - 1});
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int open_before = open_descriptors();
    struct rlimit limited = saved;
    limited.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
    walk_run run = walk("c");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    expect_chain_cleared(run, depth);
    EXPECT_EQ(open_descriptors(), open_before);
    if (!left().empty())
        remove_chain();
}

TEST_F(WalkTest, DriveRootIsAskedAboutAndNeverRemoved)
{
    posix_set_drive_root(scratch.c_str());
    // every spelling of the root is warned about: C:/ and C:\SUB\.. too
    const struct {
        const char *path, *answer, *shown;
    } declined[] = {
        {"C:\\", "n", "C:"}, {"C:", "x", "C:"}, {"C:\\", "q", "C:"}, {"C:", "\x03", "C:"},
        {"C:", "", "C:"}, {"C:/", "n", "C:/"}, {"C:\\SUB\\..", "n", "C:\\SUB\\.."}, {"\\.", "n", "\\."},
    };
    for (const auto &c : declined) {
        make_tree({"keep", "SUB/"});
        ask_files = true;
        walk_run run = walk(c.path, c.answer);
        EXPECT_EQ(run.result, TREE_NOTHING) << c.path << c.answer;
        EXPECT_EQ(run.output.rfind(std::string("WARNING! ") + c.shown + "\\ is a root directory!  Continue anyway? [Yes/No] ", 0), 0u)
            << run.output;
        EXPECT_TRUE(ask_files);
        EXPECT_EQ(left(), (Tree{"keep", "SUB/"}));
        remove_scratch(scratch);
        ASSERT_NO_FATAL_FAILURE(make_scratch(scratch));
        posix_set_drive_root(scratch.c_str());
    }

    ask_files = false;
    make_tree({"sub/", "sub/f"});
    walk_run run = walk("c:\\\\", "y");
    EXPECT_EQ(run.result, TREE_DONE);
    EXPECT_EQ(run.output,
              "WARNING! c:\\ is a root directory!  Continue anyway? [Yes/No] Y\r\n\r\n"
              "File c:\\sub\\f deleted!\r\nDirectory c:\\sub removed!\r\n");
    EXPECT_EQ(left(), Tree{});

    // an empty root has no entry at all: the listing fails
    run = walk("C:", "y");
    EXPECT_EQ(run.result, TREE_STOP);
    EXPECT_EQ(run.output,
              "WARNING! C:\\ is a root directory!  Continue anyway? [Yes/No] Y\r\n\r\n"
              "Invalid path or filename!\r\n\r\n");

    // the empty path is the root of the current drive
    make_tree({"g"});
    run = walk("\\\\", "y");
    EXPECT_EQ(run.output,
              "WARNING! \\ is a root directory!  Continue anyway? [Yes/No] Y\r\n\r\nFile \\g deleted!\r\n");
    EXPECT_EQ(left(), Tree{});
}

TEST_F(WalkTest, DriveRelativeNamesAreEmptiedNeverRemoved)
{
    make_tree({"a/", "a/f", "b/", "b/g"});
    ASSERT_EQ(chdir("a"), 0);
    posix_forget_cwd();
    ask_dirs = true;
    walk_run run = walk("C:.", "y");
    EXPECT_EQ(run.output, "File C:.\\f deleted!\r\nRemove directory C:. ? [Yes/No/X/Quit] Y\r\n");
    EXPECT_EQ(run.result, TREE_DONE);
    ASSERT_EQ(chdir(".."), 0);
    posix_forget_cwd();
    run = walk("C:B", "y");
    EXPECT_EQ(run.output, "File C:B\\g deleted!\r\nRemove directory C:B ? [Yes/No/X/Quit] Y\r\n");
    EXPECT_EQ(left(), (Tree{"a/", "b/"}));
}

TEST_F(WalkTest, TheCurrentDirectoryIsNeverRemoved)
{
    make_tree({"a/", "a/f"});
    ASSERT_EQ(chdir("a"), 0);
    posix_forget_cwd();
    walk_run run = walk(".");
    EXPECT_EQ(run.result, TREE_STOP);
    EXPECT_EQ(run.output, "File .\\f deleted!\r\nCannot remove directory . !\r\nPermission denied!\r\n\r\n");
    ASSERT_EQ(chdir(".."), 0);
    posix_forget_cwd();
    EXPECT_EQ(left(), Tree{"a/"});
}

// Table choice from console records, as Windows delivers them.
TEST(KeyTable, ChoosesTheColumnByModifierState)
{
    const struct {
        WORD vk;
        char ascii;
        DWORD state;
        int value;
    } cases[] = {
        {0x22, 0,   0,                               0x151},  // PgDn: 0 then 'Q'
        {0x22, 0,   SHIFT_PRESSED,                   0x151},
        {0x63, 0,   SHIFT_PRESSED,                   0x151},  // keypad 3
        {0x75, 0,   SHIFT_PRESSED,                   0x159},  // Shift+F6: 'Y'
        {0x74, 0,   SHIFT_PRESSED,                   0x158},  // Shift+F5: 'X'
        {0x76, 0,   LEFT_ALT_PRESSED,                0x16E},  // Alt+F7: 'n'
        {0x79, 0,   RIGHT_ALT_PRESSED,               0x171},  // Alt+F10: 'q'
        {0x31, '1', LEFT_ALT_PRESSED,                0x178},  // Alt+1: 'x'
        {0x32, '2', LEFT_CTRL_PRESSED,               0x103},  // Ctrl+2: NUL, then 3
        {0x20, 0,   RIGHT_CTRL_PRESSED,              0x103},  // Ctrl+Space
        {0x6B, '+', LEFT_ALT_PRESSED,                0x14E},  // Alt+keypad +: 'N'
        {0x43, 3,   LEFT_CTRL_PRESSED,               0x03},   // Ctrl-C
        {0x59, 'Y', LEFT_ALT_PRESSED,                0x115},  // Alt+Y answers nothing
        {0x59, 'Y', LEFT_CTRL_PRESSED | LEFT_ALT_PRESSED, 0x115},  // Alt wins over Ctrl
        {0x59, 'Y', CAPSLOCK_ON,                     'Y'},    // Caps Lock: the record's char
        {0x59, 'y', 0,                               'y'},
        {0x59, 'y', SHIFT_PRESSED,                   'Y'},
        {0x33, '3', LEFT_CTRL_PRESSED,               -1},     // gives nothing
        {0x10, 0,   SHIFT_PRESSED,                   -1},     // Shift alone: no row
        {0x13, 0,   0,                               -1},     // Pause: no row
    };
    for (const auto &c : cases) {
        KEY_EVENT_RECORD key = {};
        key.bKeyDown = TRUE;
        key.wVirtualKeyCode = c.vk;
        key.uChar.AsciiChar = c.ascii;
        key.dwControlKeyState = c.state;
        EXPECT_EQ(key_code_from_record(&key), c.value) << std::hex << c.vk << " state " << c.state;
    }
}

}  // namespace
