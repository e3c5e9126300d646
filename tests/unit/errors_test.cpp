/*
 * Checks how system error codes become the program's own error numbers and what is printed for a
 * number. The expected table is written as ranges of codes under each number, then unfolded to one
 * entry per code and compared with os_error_map. The other tests call set_error_from_os and
 * report_error, which hand the number on in the global error_number.
 */
#include "errors.h"
#include "platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

// The numbering by groups, written out the other way round from the table:
// error number -> the codes that give it.
static std::map<int, std::vector<std::pair<int, int>>> code_ranges_by_number()
{
    // Both ends belong to a range: {63, 64} stands for codes 63 and 64, and a single code is
    // written twice, as in {18, 18}.
    return {
        {0,  {{0, 0}}},
        {2,  {{2, 3}, {18, 18}, {53, 53}, {63, 64}, {67, 67}, {110, 110}, {123, 123}}},
        {4,  {{4, 4}, {113, 113}}},
        {5,  {{5, 5}, {12, 12}, {15, 16}, {32, 33}, {65, 65}, {145, 145}, {158, 158}, {167, 167}}},
        {6,  {{6, 6}, {114, 114}}},
        {8,  {{7, 9}}},
        {14, {{14, 14}, {37, 49}, {73, 79}, {81, 81}, {115, 115}}},
        {15, {{50, 50}, {55, 55}, {66, 66}}},
        {17, {{17, 17}}},
        {19, {{1, 1}, {13, 13}, {60, 60}, {71, 71}, {87, 87}, {90, 98}, {102, 106}, {111, 111},
              {116, 122}, {124, 126}, {130, 131}, {133, 141}, {143, 144}, {146, 157}, {159, 166},
              {168, 182}, {185, 205}, {207, 229}, {232, 232}, {234, 298}}},
        {20, {{10, 10}}},
        {21, {{11, 11}}},
        {22, {{107, 107}}},
        {23, {{35, 36}, {68, 68}, {84, 84}}},
        {24, {{128, 129}, {184, 184}}},
        {27, {{61, 61}}},
        {28, {{62, 62}, {82, 82}, {112, 112}}},
        {29, {{132, 132}}},
        {30, {{19, 19}}},
        {32, {{109, 109}, {230, 230}, {233, 233}}},
        {35, {{52, 52}, {80, 80}, {85, 85}, {183, 183}}},
        {37, {{86, 86}}},
        {38, {{127, 127}}},
        {40, {{22, 26}, {29, 31}, {57, 59}, {69, 69}, {83, 83}, {88, 88}}},
        {41, {{20, 20}, {27, 27}, {34, 34}}},
        {42, {{56, 56}, {70, 70}, {72, 72}, {89, 89}, {100, 101}, {108, 108}, {142, 142}, {231, 231}}},
        {44, {{21, 21}, {28, 28}, {51, 51}, {54, 54}, {99, 99}}},
        {48, {{206, 206}}},
    };
}

TEST(OsErrorMap, EveryCodeHasTheNumberOfItsGroup)
{
    // -100 marks a code that no group has claimed yet. A code listed twice is caught while the
    // ranges unfold; one listed nowhere keeps the mark and shows up in the comparison with the
    // map.
    std::vector<int> expected(299, -100);
    for (const auto &group : code_ranges_by_number())
        for (const auto &range : group.second)
            for (int code = range.first; code <= range.second; code++) {
                EXPECT_EQ(expected[code], -100) << "code " << code << " in two groups";
                expected[code] = group.first;
            }
    for (int code = 0; code < 299; code++)
        EXPECT_EQ(os_error_map[code], expected[code]) << "code " << code;
}

TEST(SetErrorFromOs, KeepsTheLow16BitsAndFoldsLargeCodes)
{
    // Only the low 16 bits count: 65536 + 5 is read as 5, and 0x7FFF0000 + 206 as 206, which gives
    // 48. Codes past the table, such as 299 and 65535, give 19, the same number as its last entry,
    // 298.
    const struct { DWORD last_error; int number; } cases[] = {
        {0,     0},  {2,   2},  {3,   2},  {5,   5},  {15,  5},  {16, 5},  {19, 30},
        {21,   44},  {145, 5},  {206, 48}, {267, 19}, {298, 19}, {299, 19},
        {65535, 19}, {65536 + 5, 5}, {0x7FFF0000u + 206, 48},
    };
    for (const auto &c : cases) {
        // A number that no row expects, so a call that left error_number alone would fail the
        // check.
        error_number = -7;
        SetLastError(c.last_error);
        EXPECT_EQ(set_error_from_os(), -1);
        EXPECT_EQ(error_number, c.number) << "last error " << c.last_error;
    }
}

TEST(ReportError, PrintsTheMessageOfTheNumber)
{
    // Numbers without a message of their own, 0 and -1 among them, are printed as digits and end
    // in one line break instead of two.
    const struct { int number; const char *output; } cases[] = {
        {2,  "Invalid path or filename!\r\n\r\n"},
        {3,  "Invalid path or filename!\r\n\r\n"},
        {5,  "Permission denied!\r\n\r\n"},
        {15, "Invalid device!\r\n\r\n"},
        {16, "Attempted to remove current directory\r\n\r\n"},
        {0,  "I/O Error number: 0\r\n"},
        {19, "I/O Error number: 19\r\n"},
        {30, "I/O Error number: 30\r\n"},
        {44, "I/O Error number: 44\r\n"},
        {48, "I/O Error number: 48\r\n"},
        {-1, "I/O Error number: -1\r\n"},
    };
    for (const auto &c : cases) {
        error_number = c.number;
        capture_begin();
        report_error();
        EXPECT_EQ(capture_end(), c.output) << "number " << c.number;
        // Reporting leaves the number as it was, so it can still be read afterwards.
        EXPECT_EQ(error_number, c.number);
    }
}
