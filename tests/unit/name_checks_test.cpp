/*
 * Exercises the checks for ambiguous names: listed names that would be parsed as path syntax,
 * typed names that fit several entries differing only in case, and such twins within a list. The
 * last test runs the whole argument expansion and looks at the entry it marks in arg_refused. A
 * fixture gives each test a scratch tree as its drive root and puts the global settings back
 * afterwards.
 */
#include "name_checks.h"

#include "args.h"
#include "platform.h"
#include "posix/test_seams.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class NameChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(make_scratch(scratch));
        posix_set_drive_root(scratch.c_str());
    }
    void TearDown() override
    {
        // TearDown runs after a failed assertion too, so the settings are put back here and not at
        // the end of each test.
        check_typed_twins = !SYSTEM_REFUSES_CASE_TWINS;
        free_argv();
        posix_set_command_line(nullptr);
        posix_set_drive_root(nullptr);
        remove_scratch(scratch);
    }
    std::string scratch;
};

}  // namespace

// Natively "..." and ".. " read as themselves: only the system's own parsing
// decides that a name of dots and blanks is "." or "..".
TEST_F(NameChecks, PathSyntaxInAListedName)
{
    // `name_at` is where the listed name starts, here 2 for what follows "T\". A separator inside
    // the name is syntax, but a letter with a colon is so only at the start of the path: "C:" at 0
    // is, "T\C:" at 2 is not.
    const struct {
        const char *path;
        size_t name_at;
        bool syntax;
    } rows[] = {
        {"T\\x\\..\\OUT",  2, true},
        {"T\\\\..",        2, true},
        {"T\\a/b",         2, true},
        {"T\\a:b",         2, false},
        {"T\\C:",          2, false},
        {"C:",             0, true},
        {"d:x",            0, true},
        {"1:x",            0, false},
        {"T\\...",         2, false},
        {"T\\.. ",         2, false},
        {"T\\   ",         2, false},
        {"T\\.abc",        2, false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(is_path_syntax(row.path, row.name_at), row.syntax) << row.path;
}

TEST_F(NameChecks, TwinsOfATypedName)
{
    make_tree({"junk/", "JUNK/", "other/", "caf\xe9/", "CAF\xe9/", "d/", "d/one", "d/ONE"});
    // The last component decides: "D\ONE" fits both d/one and d/ONE, while "D" fits the single d/
    // whatever is inside it.
    const struct {
        const char *path;
        bool twin;
    } rows[] = {
        {"JUNK",          true},
        {"junk\\",        true},
        {"C:\\Junk",      true},
        {"CAF\xe9",       true},
        {"D\\ONE",        true},
        {"OTHER",         false},
        {"D",             false},
        {"NONE",          false},
        {"JUNK\\..",      false},
        {".",             false},
        {"C:\\",          false},
    };
    check_typed_twins = true;
    for (const auto &row : rows)
        EXPECT_EQ(typed_name_has_twin(row.path, strlen(row.path)), row.twin) << row.path;
    check_typed_twins = false;
    // The tree and the name are those of the first row, so only the switched-off flag can make the
    // answer false.
    EXPECT_FALSE(typed_name_has_twin("JUNK", 4));
}

TEST_F(NameChecks, TwinsAmongNames)
{
    // `first` is the index of the earliest path that has a twin: in B, a, b, A it is 0, as B pairs
    // with b, although a and A are a pair as well. The bytes e9 and c9 do not pair.
    const struct {
        std::vector<std::string> paths;
        int first;  // -1: none
    } rows[] = {
        {{},                                 -1},
        {{"D\\abc"},                         -1},
        {{"D\\abc", "D\\abd", "D\\x"},       -1},
        {{"D\\x", "D\\abc", "D\\ABC"},        1},
        {{"D\\B", "D\\a", "D\\b", "D\\A"},    0},
        {{"D\\\xe9", "D\\\xc9"},             -1},
    };
    for (const auto &row : rows) {
        std::vector<char *> paths;
        std::vector<std::string> copies = row.paths;
        for (std::string &path : copies)
            paths.push_back(&path[0]);
        int first;
        // The 2 is where the names start, after "D\". `first` is read below only when twins were
        // found, so it needs no start value.
        bool twins = names_have_twins(paths.data(), static_cast<int>(paths.size()), 2, &first);
        EXPECT_EQ(twins, row.first >= 0) << testing::PrintToString(row.paths);
        if (twins) {
            EXPECT_EQ(first, row.first) << testing::PrintToString(row.paths);
        }
    }
}

// A wildcard's matches that differ in case alone, or a directory part that
// several entries answer to: the vector holds an entry that the run stops at.
TEST_F(NameChecks, TheExpansionMarksWhatItRefuses)
{
    make_tree({"twins/", "twins/abc/", "twins/ABC/", "twins/x/", "junk/", "junk/s/", "JUNK/", "JUNK/s/"});
    // Expands `line` as the command line and returns copies of the arguments after the program
    // name. The vector of the call before is freed first, so a pointer into it must not be used
    // after the next build.
    auto build = [](const char *line) {
        free_argv();
        posix_set_command_line(line);
        build_argv();
        posix_set_command_line(nullptr);
        return std::vector<std::string>(arg_vector + 1, arg_vector + arg_count);
    };
    build("PLIM TWINS\\X* TWINS\\*");
    ASSERT_NE(arg_refused, nullptr);
    // Either spelling may be the one that is marked, so the test accepts both.
    EXPECT_TRUE(std::string(arg_refused) == "TWINS\\abc" || std::string(arg_refused) == "TWINS\\ABC") << arg_refused;
    EXPECT_STRNE(arg_vector[1], arg_refused);
    build("PLIM TWINS\\X*");
    // X* matches only x, so the twins abc and ABC beside it do not matter.
    EXPECT_EQ(arg_refused, nullptr);
    check_typed_twins = true;
    std::vector<std::string> entries = build("PLIM JUNK\\* TWINS\\X*");
    // The directory part JUNK fits two entries, so that argument stays unexpanded and is the one
    // marked, while the wildcard after it is still expanded.
    EXPECT_EQ(entries, (std::vector<std::string>{"JUNK\\*", "TWINS\\x"}));
    EXPECT_EQ(arg_refused, arg_vector[1]);
    // An argument with a wildcard does not count as typed, even when it was left unexpanded; the
    // plain JUNK below does.
    EXPECT_FALSE(arg_is_typed(arg_vector[1]));
    EXPECT_FALSE(arg_is_typed(arg_vector[2]));
    build("PLIM JUNK");
    EXPECT_TRUE(arg_is_typed(arg_vector[1]));
}
