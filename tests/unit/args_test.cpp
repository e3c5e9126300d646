/*
 * Checks how a command line becomes the argument vector: splitting and quoting, wildcard
 * expansion, storage, failed allocations, and the path in entry 0. Most tests go through split,
 * which rebuilds the global vector from a given line and returns copies of the entries after entry
 * 0, leaving the vector in place for closer checks. ExpandTest adds a small tree on disk for
 * wildcards to match. Cases that end the process or remount /proc run in a child and report
 * through its exit status, and through a pipe where the text matters. Command line, failing
 * allocation and call table are process-wide, so each has to be put back before the next test.
 */
#include "args.h"

#include "child_process.h"
#include "posix/test_seams.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Entries = std::vector<std::string>;

// Builds the vector from `line` and returns entries 1 to count - 1, after
// checking the null entry that follows them.
Entries split(const std::string &line)
{
    // The vector of an earlier call goes first, so several splits in one test each start from
    // nothing.
    free_argv();
    posix_set_command_line(line.c_str());
    build_argv();
    // Only the override is dropped here; arg_vector, arg_count and arg_capacity stay as built, and
    // tests read them after split returns.
    posix_set_command_line(nullptr);
    EXPECT_GE(arg_count, 1);
    EXPECT_EQ(arg_vector[arg_count], nullptr);
    return Entries(arg_vector + 1, arg_vector + arg_count);
}

std::string own_executable()
{
    // readlink writes no terminating NUL, so the string is made from the returned length. A
    // failure gives an empty string.
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    return length < 0 ? "" : std::string(path, static_cast<size_t>(length));
}

class ArgsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        free_argv();
        // 0 makes no allocation fail. Left at another value, it would carry over into the next
        // test's build_argv.
        arg_failing_allocation = 0;
        posix_set_command_line(nullptr);
    }
};

// A temporary folder as the current directory and as the root of drive C:.
class ExpandTest : public ArgsTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(make_scratch(scratch));
        // With the drive root and the current directory the same folder, C:\TMP, C:TMP and TMP all
        // name one directory.
        posix_set_drive_root(scratch.c_str());
        // A trailing slash makes a folder, otherwise a file. BOX is a file so that a search below
        // it can fail, EMPTY has nothing to match, and MixedCase.Txt shows that matching ignores
        // case while the result keeps the case on disk.
        make_tree({"TMP/", "TMP/ABC/", "TMP/AXE.TXT", "TMP/BOX", "EMPTY/", "MY DIR/", "MY DIR/X",
                   "MixedCase.Txt", "OLD1/", "OLD2/"});
    }
    void TearDown() override
    {
        posix_set_drive_root(nullptr);
        remove_scratch(scratch);
        // The base class still has to free the vector and clear the overrides, since this override
        // replaces its TearDown.
        ArgsTest::TearDown();
    }
    std::string scratch;
};

struct split_case {
    const char *line;
    Entries entries;
};

// A backslash escapes a quote even after another backslash: in C:\TMP\\"X Y" the first stays, the
// second makes the quote literal, so the blank splits and the last quote merely opens an empty
// stretch. Adjacent quotes give no literal one: A"B""C" is ABC. The program name has its own
// rules: a closing quote ends it, so "PLIM"X Y yields X and Y, and a tab ends it even inside an
// open quote, where a blank does not.
const split_case split_cases[] = {
    {"PLIM",                               {}},
    {"PLIM  \t ",                          {}},
    {"PLIM OLD  -Q\tNEW",                  {"OLD", "-Q", "NEW"}},
    {"PLIM \"C:\\MY DIR\"",                {"C:\\MY DIR"}},
    {"PLIM A\"B C\"D",                     {"AB CD"}},
    {"PLIM \"\"",                          {""}},
    {"PLIM \"\" \"\"",                     {"", ""}},
    {"PLIM \"C:\\MY DIR",                  {"C:\\MY DIR"}},
    {"PLIM A\\\"B",                        {"A\"B"}},
    {"PLIM \"A\\\"B\"",                    {"A\"B"}},
    {"PLIM \"C:\\MY DIR\\\" X",            {"C:\\MY DIR\" X"}},
    {"PLIM C:\\TMP\\\\\"X Y\"",            {"C:\\TMP\\\"X", "Y"}},
    {"PLIM C:\\A\\B",                      {"C:\\A\\B"}},
    {"PLIM C:\\A\\ B\\",                   {"C:\\A\\", "B\\"}},
    {"PLIM \"C:\\MY DIR\\*\"",             {"C:\\MY DIR\\*"}},
    {"PLIM A\"B\"\"C\"",                   {"ABC"}},
    {"PLIM \"A\tB\" C",                    {"A\tB", "C"}},
    {"PLIM -QD OLD",                       {"-QD", "OLD"}},
    {"PLIM \xe9t\xe9 \xff",                {"\xe9t\xe9", "\xff"}},
    {"PLIM\tX",                            {"X"}},
    {"  \t PLIM X",                        {"X"}},
    {"\"C:\\MY TOOLS\\PLIM.EXE\" C:\\OLD", {"C:\\OLD"}},
    {"\"C:\\MY TOOLS\\PLIM.EXE\tX",        {"X"}},
    {"\"PLIM\"X Y",                        {"X", "Y"}},
    {"\"PLIM",                             {}},
};

TEST_F(ArgsTest, SplitsTheCommandLine)
{
    for (const split_case &row : split_cases) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(split(row.line), row.entries);
    }
}

TEST_F(ArgsTest, EntryZeroIsTheExecutablesFullPath)
{
    // The name in the line differs from the running executable, so an entry 0 copied from the line
    // would fail the comparison.
    split("\"C:\\OTHER\\NAME.EXE\" A");
    EXPECT_EQ(arg_vector[0], own_executable());
}

// Plain tokens lie one after the other in a single copy of the L + 1 bytes
// after the program name; the system's line is only read.
TEST_F(ArgsTest, PlainTokensShareOneCopyOfTheLine)
{
    const std::string line = "PLIM a \"b c\" d\\\"e \"\"";
    // This is L, here 20 - 4 = 16: everything after the program name, the blank before the first
    // token included.
    const long rest_length = static_cast<long>(line.size() - strlen("PLIM"));
    ASSERT_EQ(split(line), (Entries{"a", "b c", "d\"e", ""}));
    // Each token must start just past the NUL of the one before. With quotes and escapes removed,
    // the four start at offsets 0, 2, 6 and 10, well inside the 17 bytes.
    for (int i = 2; i < arg_count; i++)
        EXPECT_EQ(arg_vector[i], arg_vector[i - 1] + strlen(arg_vector[i - 1]) + 1);
    char *last = arg_vector[arg_count - 1];
    EXPECT_LE(last + strlen(last) - arg_vector[1], rest_length);  // its NUL within L + 1 bytes
    // Writing through the vector would change the caller's string if the tokens still lay in it.
    arg_vector[1][0] = 'A';
    EXPECT_EQ(line, "PLIM a \"b c\" d\\\"e \"\"");
}

TEST_F(ArgsTest, ArrayGrowsSixteenSlotsAtATime)
{
    // The array holds entry 0 and the closing null besides the arguments: 14 + 2 fills 16 slots
    // exactly, 15 + 2 = 17 needs 32, and 31 + 2 = 33 needs 48.
    const struct {
        int arguments;
        int capacity;
    } rows[] = {
        {0,  16},
        {14, 16},
        {15, 32},
        {31, 48},
        {40, 48},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.arguments);
        std::string line = "PLIM";
        Entries expected;
        for (int i = 0; i < row.arguments; i++) {
            expected.push_back("A" + std::to_string(i));
            line += " " + expected.back();
        }
        EXPECT_EQ(split(line), expected);
        EXPECT_EQ(arg_capacity, row.capacity);
    }
}

struct expand_case {
    const char *line;
    Entries entries;  // in any order: the search's order is the file system's
};

// Only wildcards in the last part of a path are searched, so C:\T*\X stays as written, and so does
// a quoted pattern or one without a match. A match keeps the typed prefix, its slashes and case
// included, and takes its name from the disk: c:/tmp\a* gives c:/tmp\ABC. The entries . and .. are
// not matches, which is why EMPTY\* comes back unchanged.
const expand_case expand_cases[] = {
    {"PLIM C:\\TMP\\A*",         {"C:\\TMP\\ABC", "C:\\TMP\\AXE.TXT"}},
    {"PLIM C:\\TMP\\*",          {"C:\\TMP\\ABC", "C:\\TMP\\AXE.TXT", "C:\\TMP\\BOX"}},
    {"PLIM C:\\TMP\\?OX",        {"C:\\TMP\\BOX"}},
    {"PLIM C:\\EMPTY\\*",        {"C:\\EMPTY\\*"}},
    {"PLIM C:\\TMP\\ABC\\*",     {"C:\\TMP\\ABC\\*"}},
    {"PLIM C:\\NONE\\*",         {"C:\\NONE\\*"}},
    {"PLIM C:\\T*\\X",           {"C:\\T*\\X"}},
    {"PLIM C:\\TMP\\BOX\\*",     {"C:\\TMP\\BOX\\*"}},
    {"PLIM \"C:\\TMP\\*\"",      {"C:\\TMP\\*"}},
    {"PLIM \"C:\\MY DIR\"\\*",   {"C:\\MY DIR\\X"}},
    {"PLIM OLD*",                {"OLD1", "OLD2"}},
    {"PLIM *",                   {"TMP", "EMPTY", "MY DIR", "MixedCase.Txt", "OLD1", "OLD2"}},
    {"PLIM C:*",                 {"C:TMP", "C:EMPTY", "C:MY DIR", "C:MixedCase.Txt", "C:OLD1", "C:OLD2"}},
    {"PLIM C:/TMP/*",            {"C:/TMP/ABC", "C:/TMP/AXE.TXT", "C:/TMP/BOX"}},
    {"PLIM c:/tmp\\a*",          {"c:/tmp\\ABC", "c:/tmp\\AXE.TXT"}},
    {"PLIM mixed*",              {"MixedCase.Txt"}},
    {"PLIM -Q*",                 {"-Q*"}},
    {"PLIM TMP\\ABC\\..\\B*",    {"TMP\\ABC\\..\\BOX"}},
};

TEST_F(ExpandTest, ExpandsWildcardsOnRealFolders)
{
    for (const expand_case &row : expand_cases) {
        SCOPED_TRACE(row.line);
        Entries entries = split(row.line);
        Entries expected = row.entries;
        std::sort(entries.begin(), entries.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries, expected);
    }
}

TEST_F(ExpandTest, KeepsTheOrderOfTheArguments)
{
    // No sorting here, since the order is what is tested; it holds because B* has one match, BOX,
    // and the NONE pattern has none.
    EXPECT_EQ(split("PLIM -Q OLD1 C:\\TMP\\B* \"\" C:\\NONE\\* Z"),
              (Entries{"-Q", "OLD1", "C:\\TMP\\BOX", "", "C:\\NONE\\*", "Z"}));
}

// A wildcard token of any length is searched: OLD1 and OLD2 lie below all
// those dots, 255 bytes of them and 510.
TEST_F(ExpandTest, LongWildcardTokenIsExpanded)
{
    std::string prefix = "TMP/../";
    // The 7 starting bytes plus 124 pairs of 2 make exactly 255. Each pair names the same
    // directory again, so only the length grows.
    while (prefix.size() < 255)
        prefix += ".\\";
    ASSERT_EQ(prefix.size(), 255u);
    Entries fits = split("PLIM " + prefix + "OLD*");
    std::sort(fits.begin(), fits.end());
    EXPECT_EQ(fits, (Entries{prefix + "OLD1", prefix + "OLD2"}));
    Entries longer = split("PLIM " + prefix + prefix + "OLD*");
    std::sort(longer.begin(), longer.end());
    EXPECT_EQ(longer, (Entries{prefix + prefix + "OLD1", prefix + prefix + "OLD2"}));
}

// A match past 260 bytes is appended whole.
TEST_F(ExpandTest, LongMatchStaysWhole)
{
    // The match is 200 + 1 + 100 = 301 bytes long.
    std::string folder(200, 'D');
    std::string name(100, 'n');
    make_tree({folder + "/", folder + "/" + name, folder + "/short"});
    Entries entries = split("PLIM " + folder + "\\*");
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (Entries{folder + "\\" + name, folder + "\\short"}));
}

struct fatal_case {
    const char *line;
    int failing_allocation;  // 1: the array for entry 0, 2: entry 0, 3: the line copy
    const char *message;
};

// Plain tokens need no allocation of their own, so with 17 arguments the fourth is the larger
// array: 17 + 2 entries no longer fit in 16 slots. For OLD* the fourth and fifth come during
// expansion, which has two matches to store.
const fatal_case fatal_cases[] = {
    {"PLIM OLD",                                          1, "No space for command line argument vector"},
    {"PLIM OLD",                                          2, "No space for command line argument"},
    {"PLIM OLD",                                          3, "No space for copy of command line"},
    {"PLIM 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17",    4, "No space for command line argument vector"},
    {"PLIM OLD*",                                         4, "No space for command line argument"},
    {"PLIM OLD*",                                         5, "No space for command line argument"},
};

// Marks every write to standard error, so that the three writes show.
ssize_t marked_write(int fd, const void *data, size_t size)
{
    // Calls the system's write directly; going through the call table would come straight back
    // here.
    if (write(fd, "|", 1) != 1)
        return -1;
    // Only the size of the data is returned, so the caller does not see the extra byte as a wrong
    // count.
    return write(fd, data, size);
}

// In a child: the argument vector of fatal_cases[arg] built, which must end the process.
CHILD_BODY(build_argv_out_of_memory)
{
    // The row arrives as its index in decimal, since a child body is given a single string.
    const fatal_case &row = fatal_cases[atoi(arg)];
    posix_calls.write = marked_write;
    posix_set_command_line(row.line);
    arg_failing_allocation = row.failing_allocation;
    build_argv();
    // Reached only if build_argv returned; the parent expects status 1, so this 0 fails the test.
    return 0;
}

TEST_F(ExpandTest, RunningOutOfMemoryEndsTheProcess)
{
    for (size_t i = 0; i < sizeof fatal_cases / sizeof fatal_cases[0]; i++) {
        const fatal_case &row = fatal_cases[i];
        SCOPED_TRACE(std::string(row.line) + " / " + std::to_string(row.failing_allocation));
        int errors[2];
        ASSERT_EQ(pipe(errors), 0);
        // The pipe becomes the child's standard error. The status shows the child has ended before
        // anything is read, so its output has to fit in the pipe's buffer; these messages are far
        // shorter.
        int status = run_child("build_argv_out_of_memory", std::to_string(i), {{2, errors[1]}});
        // While this copy of the write end is open, the pipe never reports its end and read_all
        // would wait forever.
        close(errors[1]);
        std::string written = read_all(errors[0]);
        close(errors[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        // Three marks, three writes: a line break, the message, a line break.
        EXPECT_EQ(written, std::string("|\r\n|") + row.message + "|\r\n");
    }
}

// Argument vectors of blanks, tabs, quotes, backslashes, empty strings and
// bytes 128-255, joined by the stand-in's quoting and split by build_argv.
TEST_F(ArgsTest, RebuiltCommandLineGivesBackEveryArgument)
{
    // No wildcard is in the set, so nothing is expanded and every argument must come back byte for
    // byte. The array has no closing NUL, so its size minus 1 is the last index.
    static const char alphabet[] = {' ', '\t', '"', '\\', 'a', 'Z', '-', ':', '/', '.', '\x80', '\xe9', '\xff'};
    // A fixed seed gives the same 3000 rounds on each run, so a failure can be repeated.
    std::mt19937 random(20240613);
    // The limit itself can be drawn: pick(8) gives 0 to 8, so empty arguments occur as well.
    auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit + 1)); };
    for (int round = 0; round < 3000; round++) {
        // Between one and seven strings; the first stands as the program name and is left out of
        // the comparison.
        std::vector<std::string> argv(1 + pick(6));
        for (std::string &arg : argv)
            for (int i = pick(8); i > 0; i--)
                arg += alphabet[pick(sizeof alphabet - 1)];
        std::vector<const char *> pointers;
        for (const std::string &arg : argv)
            pointers.push_back(arg.c_str());
        char *line = posix_build_command_line(static_cast<int>(pointers.size()), pointers.data());
        Entries entries = split(line);
        ASSERT_EQ(entries, Entries(argv.begin() + 1, argv.end())) << "line: " << line;
        // The built line belongs to the caller, and split has finished with it by now.
        free(line);
    }
}

// Wildcards are written outside quotes, so that the program expands them.
TEST_F(ExpandTest, RebuiltWildcardsStillExpand)
{
    // MY DIR\* needs quotes for its blank but not around its wildcard, or it would come back
    // unexpanded. Quotes that are part of an argument must return as ordinary characters, as in
    // the last row.
    const struct {
        std::vector<const char *> argv;
        Entries entries;
    } rows[] = {
        {{"plim", "OLD*"},                {"OLD1", "OLD2"}},
        {{"plim", "MY DIR\\*"},           {"MY DIR\\X"}},
        {{"plim", "MY DIR/?"},            {"MY DIR/X"}},
        {{"plim", "M? DIR\\X"},           {"M? DIR\\X"}},
        {{"my tools/plim", "\"OLD*\""},   {"\"OLD*\""}},
    };
    for (const auto &row : rows) {
        char *line = posix_build_command_line(static_cast<int>(row.argv.size()), row.argv.data());
        SCOPED_TRACE(line);
        Entries entries = split(line);
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, row.entries);
        free(line);
    }
}

// The test's own arguments, as the system shows them.
Entries own_arguments()
{
    std::vector<char> bytes;
    FILE *file = fopen("/proc/self/cmdline", "rb");
    if (file == nullptr)
        return {};
    // An int tells EOF apart from a byte of 255, which an argument may hold.
    for (int c; (c = fgetc(file)) != EOF;)
        bytes.push_back(static_cast<char>(c));
    fclose(file);
    Entries own;
    // The arguments lie one after another, each closed by a NUL, so the next starts one past the
    // current one's length. An empty argument advances by 1 and is kept.
    for (size_t at = 0; at < bytes.size(); at += own.back().size() + 1)
        own.emplace_back(&bytes[at]);
    return own;
}

TEST_F(ArgsTest, OwnCommandLineComesFromTheProcessArguments)
{
    Entries own = own_arguments();
    ASSERT_FALSE(own.empty());
    for (const std::string &arg : own)
        if (arg.find_first_of("*?") != std::string::npos)
            GTEST_SKIP() << "a wildcard argument would be expanded";
    // With no command line set, build_argv works from the process's own arguments.
    free_argv();
    build_argv();
    EXPECT_EQ(Entries(arg_vector + 1, arg_vector + arg_count), Entries(own.begin() + 1, own.end()));
}

// Exit statuses of the child below. The parent's failure message spells out 10 to 14, so the two
// must change together.
enum { SAME = 0, NO_NAMESPACE = 10, PROC_STILL_THERE, ARGUMENTS_DIFFER, NOT_ABSOLUTE, OTHER_FILE };

// In a child, whose arguments hold a blank, a quote and a backslash: its
// arguments and entry 0 once /proc is gone.
CHILD_BODY(arguments_without_proc)
{
    // Both the arguments and the executable's path are read through /proc, so they must be taken
    // before it is covered.
    Entries own = own_arguments();
    struct stat executable;
    if (own.empty() || stat(own_executable().c_str(), &executable) != 0)
        return NO_NAMESPACE;
    // Making every mount private first keeps the empty /proc from spreading to other mount
    // namespaces. Without the needed privilege a step here fails, and the parent skips the test.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, "size=64k") != 0)
        return NO_NAMESPACE;
    if (access("/proc/self/cmdline", F_OK) == 0)
        return PROC_STILL_THERE;
    free_argv();
    build_argv();
    if (Entries(arg_vector + 1, arg_vector + arg_count) != Entries(own.begin() + 1, own.end()))
        return ARGUMENTS_DIFFER;
    struct stat entry_zero;
    if (arg_vector[0][0] != '/')
        return NOT_ABSOLUTE;
    // Device and inode are compared rather than text, because one file can be reached by
    // differently spelled paths.
    if (stat(arg_vector[0], &entry_zero) != 0 || entry_zero.st_ino != executable.st_ino ||
        entry_zero.st_dev != executable.st_dev)
        return OTHER_FILE;
    return SAME;
}

// In a mount namespace of its own with an empty /proc, as in a container or
// chroot without one, a process still gets its arguments, and entry 0 still
// names its executable by a full path.
TEST_F(ArgsTest, ArgumentsAndEntryZeroNeedNoProc)
{
    int status = run_child("arguments_without_proc", "a \"quoted\" \\ argument");
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == NO_NAMESPACE)
        GTEST_SKIP() << "no mount namespace with an empty /proc here (needs root or user namespaces)";
    EXPECT_EQ(WEXITSTATUS(status), SAME)
        << "10 no namespace, 11 /proc still there, 12 arguments differ, 13 entry 0 not absolute, 14 names another file";
}

ssize_t no_proc_readlink(const char *, char *, size_t)
{
    // The error readlink gives when the path does not exist, as with no /proc mounted.
    errno = ENOENT;
    return -1;
}

// Without /proc the path comes from what the process was started as.
TEST_F(ArgsTest, ModuleFileNameWithoutProcIsThePathStartedFrom)
{
    posix_calls.readlink = no_proc_readlink;
    char buffer[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // Put back before the first assertion, since a failing ASSERT leaves the test at once and
    // later tests would keep the replaced readlink.
    posix_reset_calls();
    ASSERT_GT(length, 0u);
    EXPECT_EQ(buffer[0], '/');
    // The path started from may pass through links, so it is resolved before the comparison. If
    // that fails, the empty string cannot equal the real path.
    char *real = realpath(buffer, nullptr);
    EXPECT_EQ(real != nullptr ? std::string(real) : std::string(), own_executable());
    free(real);
}

TEST_F(ArgsTest, ModuleFileNameIsCutToTheBuffer)
{
    std::string path = own_executable();
    ASSERT_GT(path.size(), 4u);
    char buffer[MAX_PATH];
    // Filled with a letter so that a missing NUL shows: the comparison would read on into the Zs.
    memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, MAX_PATH), path.size());
    EXPECT_EQ(buffer, path);
    memset(buffer, 'Z', sizeof buffer);
    // Cleared so that the code checked below must come from this call.
    SetLastError(0);
    // A cut path returns the buffer's size, not the path's length: of the 4 bytes, 3 hold the
    // path's start and the last its NUL.
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, 4), 4u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(buffer, path.substr(0, 3));
}

}  // namespace
