// A job stopped (Ctrl-Z or SIGSTOP) and continued while the key reader waits:
// the shell gets the terminal back as it was, and after fg the reader's mode
// returns and the prompt that was waiting is shown again.
#include "console.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

// What standard output has written since its last newline: the text of the
// prompt while the key reader waits. A longer line keeps its start.
static char unfinished_line[512];
static std::atomic<size_t> unfinished_length{0};

// The terminal the key reader waits on (-1: it does not wait), and its mode.
static std::atomic<int> key_wait_fd{-1};
static struct termios key_wait_mode;

void posix_note_output(const char *bytes, size_t size)
{
    size_t used = unfinished_length.load();
    const char *newline = posix_last_byte(bytes, size, '\n');
    if (newline) {
        used = 0;
        size -= static_cast<size_t>(newline + 1 - bytes);
        bytes = newline + 1;
    }
    size_t part = size < sizeof unfinished_line - used ? size : sizeof unfinished_line - used;
    memcpy(unfinished_line + used, bytes, part);
    unfinished_length.store(used + part);
}

void posix_key_wait_begin(int fd, const struct termios *mode)
{
    key_wait_mode = *mode;
    key_wait_fd.store(fd);
}

void posix_key_wait_end(void)
{
    key_wait_fd.store(-1);
}

// Ctrl-Z while the key reader has the terminal raw: the shell gets the
// terminal back as it was, and the raw mode returns when the job goes on.
// A signal handler: the real calls, never a stub.
static void on_stop(int number)
{
    int saved_errno = errno;
    struct termios raw;
    bool had_mode = tcgetattr(0, &raw) == 0;
    posix_restore_console();
    posix_raise_default(number);  // stops here until SIGCONT
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
    if (had_mode)
        tcsetattr(0, TCSANOW, &raw);
    errno = saved_errno;
}

// The process goes on after a stop (Ctrl-Z or SIGSTOP, then fg) while the
// key reader waits. Only the shell's lines are on the screen now, so the
// terminal gets the reader's mode back, keys typed so far are dropped, and
// the prompt's line is written again on a fresh line: no key counts before
// the prompt is there to see. Async-signal-safe, so the real calls, never a
// stub; taken on the main thread, whose read of keys starts again only after it.
static void on_continue(int)
{
    int saved_errno = errno;
    int fd = key_wait_fd.load();
    if (fd >= 0 && tcgetpgrp(fd) == getpgrp()) {  // not when continued in the background
        tcsetattr(fd, TCSANOW, &key_wait_mode);
        tcflush(fd, TCIFLUSH);
        size_t length = unfinished_length.load();
        struct termios out_mode;
        if (length > 0 && tcgetattr(1, &out_mode) == 0) {
            char again[2 + sizeof unfinished_line];
            memcpy(again, "\r\n", 2);
            memcpy(again + 2, unfinished_line, length);
            if (write(1, again, 2 + length) < 0) {
                // nothing more to do from here
            }
        }
    }
    errno = saved_errno;
}

void posix_take_job_signals(void)
{
    sigset_t none;
    sigemptyset(&none);
    posix_take_signal(SIGTSTP, on_stop, &none);
    posix_take_signal(SIGCONT, on_continue, &none);
}
