// WriteFile and ReadFile on the standard handles.
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstring>

// On Windows a write to a pipe whose reader has gone fails with ERROR_NO_DATA
// and the process goes on; here SIGPIPE would end it first. Ignoring it makes
// the write fail with EPIPE instead. An ignored signal is inherited through
// exec, but the program starts no process of its own.
void posix_ignore_broken_pipe(void)
{
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    posix_calls.sigaction(SIGPIPE, &ignore, nullptr);
}

bool posix_wait_ready(int fd, short events, int timeout_ms)
{
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int ready = posix_calls.poll(&p, 1, timeout_ms);
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return true;
    }
}

BOOL WriteFile(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED)
{
    if (written)
        *written = 0;
    int fd = posix_fd_of_handle(handle);
    if (fd < 0)
        return posix_fail(ERROR_INVALID_HANDLE);
    const char *bytes = static_cast<const char *>(data);
    DWORD done = 0;
    while (done < size) {
        ssize_t put = posix_calls.write(fd, bytes + done, size - done);
        if (put > 0) {
            done += static_cast<DWORD>(put);
            if (written)
                *written = done;
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            posix_wait_ready(fd, POLLOUT, -1);
            continue;
        }
        set_last_error_from_errno(put < 0 ? errno : EIO, false);
        break;
    }
    if (fd == 1)
        posix_note_output(bytes, done);
    return done == size;
}

// The end of input is success with no bytes, as Windows reports it for a file
// and a pipe whose writer has gone.
BOOL ReadFile(HANDLE handle, LPVOID data, DWORD size, LPDWORD read, LPOVERLAPPED)
{
    if (read)
        *read = 0;
    int fd = posix_fd_of_handle(handle);
    if (fd < 0)
        return posix_fail(ERROR_INVALID_HANDLE);
    posix_before_input_wait();
    for (;;) {
        ssize_t got = posix_calls.read(fd, data, size);
        if (got >= 0) {
            if (read)
                *read = static_cast<DWORD>(got);
            return TRUE;
        }
        if (errno == EINTR)
            continue;
        set_last_error_from_errno(errno, false);
        return FALSE;
    }
}
