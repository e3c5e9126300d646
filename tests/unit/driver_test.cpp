#include "driver.h"

#include "args.h"
#include "child_process.h"
#include "output.h"
#include "test_support.h"
#include "answers.h"
#include "file_ops.h"
#include "keys.h"
#include "walk.h"
#include "posix/test_seams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char banner[] = "\r\nPLIM 3.0 (WIN32) Jan 13 1996 - The PLIM developers\r\n\r\nSKELLOW! directory utility\r\n\r\n";

struct driver_run {
    int status;
    std::string output;
};

driver_run run_with(std::vector<std::string> args, const std::string &answers = "")
{
    args.insert(args.begin(), "plim");
    std::vector<char *> argv;
    // The pointers lead straight into the strings, so `args` must not grow or move from here on.
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    script_input(answers);
    capture_begin();
    int status = run_plim(static_cast<int>(args.size()), argv.data());
    // Output and input are put back before the caller checks anything, so a failed check is not
    // reported into the capture.
    std::string output = capture_end();
    restore_input();
    return {status, output};
}

TEST(Driver, OptionLettersSetFlagsAndNeverClearThem)
{
    // The first letter picks the option and, after Q, the second picks files or dirs: "-FOO" is
    // just F and "-QDF" just QD. A bare Q asks for both, an unknown second letter as in "-QX" for
    // neither, and "-QD" with "-QF" add up.
    const struct {
        std::vector<std::string> args;
        bool files_only, no_children, files, dirs;
    } cases[] = {
        {{"-f"},          true,  false, false, false},
        {{"/F"},          true,  false, false, false},
        {{"-FOO"},        true,  false, false, false},
        {{"-o"},          false, true,  false, false},
        {{"-Q"},          false, false, true,  true},
        {{"-qd"},         false, false, false, true},
        {{"/qd"},         false, false, false, true},
        {{"-QDF"},        false, false, false, true},
        {{"/qf"},         false, false, true,  false},
        {{"-QX"},         false, false, false, false},
        {{"-X", "-", "/", "/TMP"}, false, false, false, false},
        {{"-QD", "-QF"},  false, false, true,  true},
    };
    for (const auto &c : cases) {
        reset_run_state();
        driver_run run = run_with(c.args);
        // No row names a path, as even "/TMP" counts as an option, so the run parses its arguments
        // and stops with nothing walked.
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(run.output, std::string(banner) + "Nothing to do!\r\n");
        EXPECT_EQ(opt_files_only, c.files_only) << c.args[0];
        EXPECT_EQ(opt_no_children, c.no_children) << c.args[0];
        EXPECT_EQ(ask_files, c.files) << c.args[0];
        EXPECT_EQ(ask_dirs, c.dirs) << c.args[0];
    }
    reset_run_state();
}

TEST(Driver, NoArgumentsPrintsTheUsage)
{
    reset_run_state();
    driver_run run = run_with({});
    // An empty command line gives 1, unlike options without a path, which give -1.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, std::string(banner) +
        "Usage: PLIM [options] [[wild]path] ...\r\n\r\n"
        "Use DOS wildcard (?,*) for multiple directory selection\r\n\r\n"
        "Options are:\r\n\r\n"
        "  -F    = Remove only the files, not the directory\r\n"
        "  -O    = Don't delete children directory (same as DELETE dir)\r\n"
        "  -Q    = Ask before delete file or remove dirs\r\n"
        "  -QF   = Ask only before delete file\r\n"
        "  -QD   = Ask only before remove dirs\r\n\r\n");
}

TEST(Driver, SummaryAndStatusFollowTheLastWalk)
{
    std::string scratch;
    ASSERT_NO_FATAL_FAILURE(make_scratch(scratch));
    make_tree({"empty/", "full/", "full/f", "kept/", "kept/k", "later/", "later/l"});
    // The rows share one tree and run in order. In the last one "later" is deleted, yet the
    // declined warning for the drive root gives -1 and "Nothing to do!": the earlier success does
    // not count.
    const struct {
        std::vector<std::string> args;
        const char *answers;
        int status;
        const char *summary;
    } cases[] = {
        {{"-F", "empty"},           "",  0,  "Nothing to do!\r\n"},
        {{"full"},                  "",  0,  "Action  completed!\r\n"},
        {{"-QF", "kept", "later"},  "n", 2,  "Action \aNOT completed!\r\n"},
        {{"none", "later"},         "",  1,  "Action \aNOT completed!\r\n"},
        {{"later", "C:\\"},         "n", -1, "Nothing to do!\r\n"},            // warning declined
    };
    for (const auto &c : cases) {
        reset_run_state();
        driver_run run = run_with(c.args, c.answers);
        EXPECT_EQ(run.status, c.status) << c.args[1];
        // Only the end of the output is compared, as the banner and the lines about single entries
        // come before it.
        size_t tail = run.output.size() - strlen(c.summary);
        EXPECT_EQ(run.output.substr(tail), c.summary) << c.args[1];
    }
    // "kept" and "none" ended the run before "later"
    EXPECT_EQ(list_tree(scratch), (std::set<std::string>{"empty/", "kept/", "kept/k"}));
    remove_scratch(scratch);
    reset_run_state();
}

// Ctrl-C from within the write that takes standard output past 40000
// bytes, so that the break comes at that point of the walk however fast the
// walk goes.
std::atomic<size_t> output_written;
ssize_t write_then_break(int fd, const void *bytes, size_t size)
{
    ssize_t put = posix_real_calls.write(fd, bytes, size);
    if (fd == 1 && put > 0) {
        size_t before = output_written.fetch_add(static_cast<size_t>(put));
        if (before < 40000 && before + static_cast<size_t>(put) >= 40000)
            kill(getpid(), SIGINT);
    }
    return put;
}

// In a child: BIG, below the current directory, deleted with standard
// output in the file `arg`, and Ctrl-C once 40000 bytes of it are written.
CHILD_BODY(walk_broken_by_ctrl_c)
{
    signal(SIGINT, SIG_DFL);  // the test runner may have it ignored
    int fd = open(arg, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    out_setup();
    SetConsoleCtrlHandler(break_handler, TRUE);
    posix_calls.write = write_then_break;
    char path[] = "BIG";
    remove_tree(path);
    out_flush();  // where the driver would print the summary: a break waits there for the end
    return 3;     // the walk came to its end: the break came too late
}

// The paths of `of` that `in` lacks, each after a space.
std::string missing_from(const std::set<std::string> &in, const std::set<std::string> &of)
{
    std::string missing;
    for (const std::string &path : of)
        if (!in.count(path))
            missing += " " + path;
    return missing;
}

// Ctrl-C in the middle of a walk whose output goes to a file: the record
// holds a whole line for every file gone, then the message, and nothing
// after it. Under ThreadSanitizer (run_tests.sh) this is also the proof that
// the handler's thread and the walk's share the output only under its locks.
TEST(DriverBreak, CtrlCDuringAWalkKeepsTheRecord)
{
    std::string scratch;
    ASSERT_NO_FATAL_FAILURE(make_scratch(scratch));
    std::vector<std::string> tree = {"BIG/"};
    for (int d = 0; d < 10; d++) {
        std::string dir = "BIG/S" + std::to_string(d);
        tree.push_back(dir + "/");
        for (int f = 0; f < 400; f++)
            tree.push_back(dir + "/F" + std::to_string(f));
    }
    make_tree(tree);
    const std::string record = scratch + ".out";
    int status = run_child("walk_broken_by_ctrl_c", record);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;

    std::set<std::string> before(tree.begin(), tree.end()), left = list_tree(scratch + "/BIG"), said;
    FILE *file = fopen(record.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::string bytes;
    for (int c; (c = fgetc(file)) != EOF;)
        bytes.push_back(static_cast<char>(c));
    fclose(file);
    unlink(record.c_str());
    const std::string message = "Ctrl-Break pressed! Program aborted\r\n";
    ASSERT_GE(bytes.size(), message.size());
    EXPECT_EQ(bytes.substr(bytes.size() - message.size()), message);
    std::istringstream lines(bytes.substr(0, bytes.size() - message.size()));
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(line.size() > 15 && line.back() == '\r') << line;
        std::string path;
        if (line.compare(0, 5, "File ") == 0 && line.compare(line.size() - 10, 10, " deleted!\r") == 0)
            path = line.substr(5, line.size() - 15);
        else if (line.compare(0, 10, "Directory ") == 0 && line.compare(line.size() - 10, 10, " removed!\r") == 0)
            path = line.substr(10, line.size() - 20) + "/";
        ASSERT_FALSE(path.empty()) << line;
        for (char &c : path)
            c = c == '\\' ? '/' : c;
        said.insert(path);
    }
    // A break that lands only once the walk is done finds BIG itself gone.
    struct stat big;
    std::set<std::string> gone;
    for (const std::string &path : before)
        if (path == "BIG/" ? lstat((scratch + "/BIG").c_str(), &big) != 0 : !left.count(path.substr(4)))
            gone.insert(path);
    EXPECT_FALSE(said.empty());
    EXPECT_EQ(missing_from(gone, said), "") << "said gone, still there";
    EXPECT_EQ(missing_from(said, gone), "") << "gone without its line";
    remove_scratch(scratch);
}

}  // namespace

// The entry the expansion refused stops the run where it stands; what comes
// before it is done.
TEST(Driver, StopsAtTheEntryTheExpansionRefused)
{
    reset_run_state();
    std::string args[] = {"plim", "-F", "T\\*", "OTHER"};
    char *argv[] = {&args[0][0], &args[1][0], &args[2][0], &args[3][0], nullptr};
    // Points at the entry in the vector itself, not at a copy of its text. It is cleared after the
    // run, as it would otherwise lead into strings that end with this test.
    arg_refused = argv[2];
    script_input("");
    capture_begin();
    int status = run_plim(4, argv);
    std::string output = capture_end();
    restore_input();
    arg_refused = nullptr;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, std::string(banner) + "Invalid path or filename!\r\n\r\nAction \aNOT completed!\r\n");
    EXPECT_TRUE(opt_files_only);
    reset_run_state();
}
