// The process: its start (platform_start), ExitProcess, Sleep and GetTickCount.
#include "core.h"

#include "platform.h"

#include <atomic>
#include <cerrno>
#include <sched.h>
#include <unistd.h>

// What a Windows process has before its main runs.
void platform_start(int argc, char **argv)
{
    posix_fill_standard_fds();  // first: anything opened before would take fd 0, 1 or 2
    posix_ignore_broken_pipe();
    posix_keep_arguments(argc, argv);
    posix_set_memory_use();
}

static std::atomic<posix_hook> before_input_wait;

posix_hook posix_set_before_input_wait(posix_hook hook)
{
    return before_input_wait.exchange(hook);
}

void posix_before_input_wait(void)
{
    posix_hook hook = before_input_wait.load();
    if (hook)
        hook();
}

static std::atomic<posix_hook> at_exit[POSIX_AT_EXIT_HOOKS];

void posix_set_at_exit(int which, posix_hook hook)
{
    at_exit[which].store(hook);
}

void ExitProcess(unsigned int status)
{
    for (std::atomic<posix_hook> &slot : at_exit) {
        posix_hook hook = slot.load();
        if (hook)
            hook();
    }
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

DWORD GetTickCount(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}
