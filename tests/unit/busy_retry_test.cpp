/*
 * Drives call_while_busy with a fake operation that fails a set number of times with a set code,
 * and checks for each row the result, how often the operation ran and, after a failure, the last
 * error.
 */
#include "platform.h"

#include <gtest/gtest.h>

namespace {

int calls = 0;
int failures_left = 0;
DWORD failure_code = 0;

BOOL WINAPI fake_operation(LPCSTR)
{
    calls++;
    if (failures_left == 0)
        return TRUE;
    failures_left--;
    SetLastError(failure_code);
    return FALSE;
}

TEST(CallWhileBusy, RetriesOnlyTheTwoBusyCodesAndOnlySoOften)
{
    // Nine failures within ten tries leave the tenth call to succeed. Ten failures use up all the
    // tries, so the success is not reached.
    const struct {
        DWORD code;
        int failures, tries;
        BOOL result;
        int calls;
    } cases[] = {
        {ERROR_DIR_NOT_EMPTY,     3,  10, TRUE,  4},
        {ERROR_SHARING_VIOLATION, 9,  10, TRUE,  10},
        {ERROR_SHARING_VIOLATION, 10, 10, FALSE, 10},
        {ERROR_DIR_NOT_EMPTY,     5,  1,  FALSE, 1},   // the POSIX setting: once
        {ERROR_ACCESS_DENIED,     5,  10, FALSE, 1},
        {ERROR_FILE_NOT_FOUND,    5,  10, FALSE, 1},
    };
    for (const auto &c : cases) {
        calls = 0;
        failures_left = c.failures;
        failure_code = c.code;
        EXPECT_EQ(call_while_busy(fake_operation, "X", c.tries), c.result) << c.code;
        EXPECT_EQ(calls, c.calls) << c.code;
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.code);
        }
    }
}

}  // namespace
