// The process: its start (platform_start), ExitProcess and Sleep.
#include "stand_in.h"

#include "platform.h"

#include <cerrno>
#include <sched.h>
#include <unistd.h>

// What a Windows process has before its main runs.
void platform_start(int argc, char **argv)
{
    posix_fill_standard_fds();  // first: anything opened before would take fd 0, 1 or 2
    posix_ignore_broken_pipe();
    posix_keep_arguments(argc, argv);
}

void ExitProcess(unsigned int status)
{
    posix_restore_console();
    posix_ahead_drain();
    _exit(static_cast<int>(status & 0xff));
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    struct timespec left = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000L};
    while (posix_calls.nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
