// Console modes over termios: GetConsoleMode and SetConsoleMode, and the
// terminal put back as it was before the process ends, on every path:
// ExitProcess, exit, and each ending signal.
#include "console.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

// The mode each terminal had before the first SetConsoleMode on it. A signal
// handler reads these, so `saved` is set only once the rest is written.
struct saved_mode {
    volatile sig_atomic_t saved;
    dev_t device;
    struct termios mode;
};
static saved_mode saved_modes[3];

// Returns the mode to go back to for the terminal on `fd`, saving `current`
// first if this terminal has not been changed yet.
static const struct termios *original_mode(int fd, const struct termios *current)
{
    struct stat st;
    if (posix_calls.fstat(fd, &st) != 0)
        return current;
    for (saved_mode &slot : saved_modes)
        if (slot.saved && slot.device == st.st_rdev)
            return &slot.mode;
    saved_mode &slot = saved_modes[fd];
    slot.saved = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.device = st.st_rdev;
    slot.mode = *current;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.saved = 1;
    return &slot.mode;
}

static bool interrupt_on(const struct termios *mode)
{
    return (mode->c_lflag & ISIG) && mode->c_cc[VINTR] != _POSIX_VDISABLE;
}

static DWORD console_mode_of(const struct termios *mode)
{
    DWORD flags = 0;
    if (interrupt_on(mode))
        flags |= ENABLE_PROCESSED_INPUT;
    if (mode->c_lflag & ICANON)
        flags |= ENABLE_LINE_INPUT;
    if (mode->c_lflag & ECHO)
        flags |= ENABLE_ECHO_INPUT;
    return flags;
}

// Processed input off takes only the interrupt character away: ISIG stays, so
// Ctrl-\ still raises SIGQUIT, this platform's Ctrl-Break.
static void apply_console_mode(struct termios *mode, DWORD flags, const struct termios *original)
{
    if (flags & ENABLE_LINE_INPUT) {
        mode->c_lflag |= ICANON;
        mode->c_cc[VMIN] = original->c_cc[VMIN];
        mode->c_cc[VTIME] = original->c_cc[VTIME];
    } else {
        mode->c_lflag &= ~ICANON;
        mode->c_cc[VMIN] = 1;
        mode->c_cc[VTIME] = 0;
    }
    if (flags & ENABLE_ECHO_INPUT)
        mode->c_lflag |= ECHO;
    else
        mode->c_lflag &= ~ECHO;
    if (flags & ENABLE_PROCESSED_INPUT) {
        mode->c_lflag |= ISIG;
        mode->c_cc[VINTR] = original->c_cc[VINTR] != _POSIX_VDISABLE ? original->c_cc[VINTR] : 0x03;
    } else {
        mode->c_cc[VINTR] = _POSIX_VDISABLE;
    }
}

// Windows says "invalid handle" for a console call on a handle that is no console.
BOOL posix_fail_console(int err)
{
    if (err == ENOTTY || err == EBADF || err == EINVAL)
        return posix_fail(ERROR_INVALID_HANDLE);
    set_last_error_from_errno(err, false);
    return FALSE;
}

BOOL GetConsoleMode(HANDLE handle, LPDWORD mode)
{
    int fd = posix_fd_of_handle(handle);
    if (fd < 0)
        return posix_fail(ERROR_INVALID_HANDLE);
    if (!mode)
        return posix_fail(ERROR_INVALID_PARAMETER);
    struct termios current;
    if (posix_calls.tcgetattr(fd, &current) != 0)
        return posix_fail_console(errno);
    *mode = console_mode_of(&current);
    return TRUE;
}

BOOL SetConsoleMode(HANDLE handle, DWORD mode)
{
    int fd = posix_fd_of_handle(handle);
    if (fd < 0)
        return posix_fail(ERROR_INVALID_HANDLE);
    struct termios current;
    if (posix_calls.tcgetattr(fd, &current) != 0)
        return posix_fail_console(errno);
    const struct termios *original = original_mode(fd, &current);
    static bool restore_at_exit;
    if (!restore_at_exit) {
        posix_set_at_exit(POSIX_AT_EXIT_CONSOLE, posix_restore_console);
        restore_at_exit = atexit(posix_restore_console) == 0;
    }
    posix_install_signal_handlers();
    apply_console_mode(&current, mode, original);
    if (posix_calls.tcsetattr(fd, TCSANOW, &current) != 0)
        return posix_fail_console(errno);
    return TRUE;
}

// A signal handler calls this: the real calls, never a stub.
void posix_restore_console(void)
{
    int saved_errno = errno;
    for (int fd = 0; fd < 3; fd++) {
        saved_mode &slot = saved_modes[fd];
        if (!slot.saved)
            continue;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        // Only onto the terminal the mode came from: the fd may name another file by now.
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != slot.device)
            continue;
        tcsetattr(fd, TCSANOW, &slot.mode);
    }
    errno = saved_errno;
}
