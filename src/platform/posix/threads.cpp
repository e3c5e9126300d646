// Threads, condition variables, the environment and the processors the
// process may run on.
#include "core.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

static thread_local bool started_here;

bool posix_on_started_thread(void)
{
    return started_here;
}

struct thread_start {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

static void *run_thread(void *arg)
{
    thread_start start = *static_cast<thread_start *>(arg);
    delete static_cast<thread_start *>(arg);
    started_here = true;
    start.routine(start.parameter);
    return nullptr;
}

// The thread starts with every signal blocked: the console's signals are
// taken by the threads that wait for them, never by a thread of the program.
// Its handle is only a token, never waited on; the thread runs until the
// process ends.
HANDLE CreateThread(LPVOID security, size_t stack_size, LPTHREAD_START_ROUTINE routine, LPVOID parameter,
                    DWORD flags, LPDWORD id)
{
    (void)security;
    (void)flags;
    thread_start *start = new (std::nothrow) thread_start{routine, parameter};
    if (!start) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size >= static_cast<size_t>(PTHREAD_STACK_MIN))
        pthread_attr_setstacksize(&attr, stack_size);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    int err = posix_calls.pthread_create(&thread, &attr, run_thread, start);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (err) {
        delete start;
        SetLastError(err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : win32_error_from_errno(err, false));
        return nullptr;
    }
    if (id)
        *id = 0;
    return reinterpret_cast<HANDLE>(start);  // a token: never looked at again
}

void InitializeConditionVariable(PCONDITION_VARIABLE condition)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&condition->cond, &attr);
    pthread_condattr_destroy(&attr);
}

// As on Windows, the section is entered once by the caller when it waits.
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE condition, LPCRITICAL_SECTION section, DWORD ms)
{
    if (ms == INFINITE) {
        posix_calls.pthread_cond_wait(&condition->cond, &section->mutex);
        return TRUE;
    }
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    if (pthread_cond_timedwait(&condition->cond, &section->mutex, &until) == ETIMEDOUT)
        return posix_fail(ERROR_TIMEOUT);
    return TRUE;
}

void WakeConditionVariable(PCONDITION_VARIABLE condition)
{
    pthread_cond_signal(&condition->cond);
}

void WakeAllConditionVariable(PCONDITION_VARIABLE condition)
{
    pthread_cond_broadcast(&condition->cond);
}

// Windows' answer: the length without the terminator when it fits, else
// the size needed with it; 0 when the variable is not set.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size)
{
    const char *value = name ? getenv(name) : nullptr;
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    size_t length = strlen(value);
    if (length >= size || !buffer)
        return static_cast<DWORD>(length + 1);
    memcpy(buffer, value, length + 1);
    return static_cast<DWORD>(length);
}

HANDLE GetCurrentProcess(void)
{
    return INVALID_HANDLE_VALUE;  // Windows' pseudo-handle, (HANDLE)-1
}

// One bit a processor the process may run on, the first ones in a mask as
// wide as a pointer, as on Windows.
BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR process_mask, PDWORD_PTR system_mask)
{
    if (process != INVALID_HANDLE_VALUE || !process_mask || !system_mask)
        return posix_fail(ERROR_INVALID_PARAMETER);
    int count = posix_processors_usable();
    if (count == 0)
        return posix_fail(win32_error_from_errno(errno, false));
    DWORD_PTR mask = 0;
    for (int i = 0; i < count && i < static_cast<int>(sizeof mask * CHAR_BIT); i++)
        mask |= static_cast<DWORD_PTR>(1) << i;
    *process_mask = *system_mask = mask;
    return TRUE;
}
