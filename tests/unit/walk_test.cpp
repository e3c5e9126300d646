#include "walk.h"

#include "errors.h"
#include "posix/stand_in.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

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
        restore_real_calls();
        posix_set_drive_root(nullptr);
        restore_input();
        remove_scratch(scratch);
        reset_run_state();
    }
    std::set<std::string> left() { return list_tree(scratch); }
    std::string scratch;
};

using Tree = std::set<std::string>;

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
    make_tree({"top/", "top/R!"});
    EXPECT_EQ(walk("TOP").output,
              "Modify attributes of TOP\\R !\r\nFile TOP\\R deleted!\r\nDirectory TOP removed!\r\n");
    EXPECT_EQ(left(), Tree{});

    make_tree({"top/", "top/R!"});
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

TEST_F(WalkTest, LinksGoTheirTargetsStay)
{
    make_tree({"outside/", "outside/keep", "top/", "top/dirlink->../outside", "top/filelink->../outside/keep",
               "top/dangling->nowhere", "named->outside"});
    walk_run run = walk("TOP");
    EXPECT_EQ(run.result, TREE_DONE);
    EXPECT_NE(run.output.find("Directory TOP\\dirlink removed!\r\n"), std::string::npos);
    EXPECT_NE(run.output.find("File TOP\\filelink deleted!\r\n"), std::string::npos);
    EXPECT_NE(run.output.find("File TOP\\dangling deleted!\r\n"), std::string::npos);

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
        {std::string(256, 'A'), "I/O Error number: 48\r\n"},
    };
    for (const auto &c : cases) {
        walk_run run = walk(c.path);
        EXPECT_EQ(run.result, TREE_STOP) << c.path;
        EXPECT_EQ(run.output, c.output) << c.path;
    }

    // a deletion the system refuses: no "deleted" line, the file stays
    posix_calls.unlinkat = [](int, const char *, int) -> int { errno = EBUSY; return -1; };
    walk_run run = walk("TOP");
    EXPECT_EQ(run.result, TREE_STOP);
    EXPECT_EQ(run.output, "Permission denied!\r\n\r\n");
    EXPECT_FALSE(did_something);
    EXPECT_EQ(left(), (Tree{"top/", "top/F", "file"}));
}

TEST_F(WalkTest, PathLimitsAreEnforcedNotTruncated)
{
    posix_set_drive_root(scratch.c_str());
    // "C:\" + name: the level path at 255 and 256 characters
    std::string fits(252, 'd'), too_long(253, 'e');
    make_tree({fits + "/", too_long + "/"});
    EXPECT_EQ(walk("C:\\" + fits).output, "Directory C:\\" + fits + " removed!\r\n");
    EXPECT_EQ(walk("C:\\" + too_long).output, "I/O Error number: 48\r\n");

    // a child path at 259 and 260 characters
    std::string dir(200, 'p');
    make_tree({dir + "/", dir + "/" + std::string(55, 'f'), dir + "/" + std::string(56, 'g')});
    walk_run run = walk("C:\\" + dir);
    EXPECT_EQ(run.result, TREE_STOP);
    EXPECT_NE(run.output.find("I/O Error number: 48\r\n"), std::string::npos);
    EXPECT_EQ(run.output.find(std::string(56, 'g')), std::string::npos);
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
    EXPECT_EQ(run.output, "File .\\f deleted!\r\nPermission denied!\r\n\r\n");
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
