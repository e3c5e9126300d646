// The test binary's main: started as the program starts, then either one
// child's part (child_process.h) or the tests.
#include "child_process.h"
#include "platform.h"
#include "workers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    platform_start(argc, argv);
    // As a walk does before its listings: the look-ahead may run.
    workers_tell_platform();
    int status = 0;
    if (run_child_body_if_asked(argc, argv, &status)) {
        fflush(nullptr);
        _exit(status);  // the stand-in's threads may still run: no destructors under them
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
