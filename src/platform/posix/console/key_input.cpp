// ReadConsoleInputA: the terminal's bytes, buffered until they make a key,
// decoded into key records (key_decode.cpp).
#include "console.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

// How long the bytes of one key may lie apart: a lone Esc is told from the
// start of a sequence by nothing following within this time.
static const int sequence_gap_ms = 50;

// Bytes read from the terminal but not yet decoded; larger than any sequence
// the decoder waits for, so it never asks for more than fits.
static unsigned char pending[64];
static size_t pending_length;

static void drop_pending(size_t count)
{
    memmove(pending, pending + count, pending_length - count);
    pending_length -= count;
}

// Adds the bytes there are to `pending`. Returns 1 when some came, 0 when
// none did within `timeout_ms`, -1 at the end of input or on an error (the
// last error set).
static int fill_pending(int fd, int timeout_ms)
{
    if (timeout_ms >= 0 && !posix_wait_ready(fd, POLLIN, timeout_ms))
        return 0;
    for (;;) {
        ssize_t got = posix_calls.read(fd, pending + pending_length, sizeof pending - pending_length);
        if (got > 0) {
            pending_length += static_cast<size_t>(got);
            return 1;
        }
        if (got == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            posix_wait_ready(fd, POLLIN, -1);
            continue;
        }
        set_last_error_from_errno(errno, false);
        return -1;
    }
}

// Blocks until one key record is ready, then also returns those that are ready
// behind it, up to `length`. Sequences that name no key give no record.
BOOL ReadConsoleInputA(HANDLE handle, PINPUT_RECORD records, DWORD length, LPDWORD read)
{
    int fd = posix_fd_of_handle(handle);
    if (fd < 0)
        return posix_fail(ERROR_INVALID_HANDLE);
    if (!records || !read)
        return posix_fail(ERROR_INVALID_PARAMETER);
    struct termios current;
    if (posix_calls.tcgetattr(fd, &current) != 0)
        return posix_fail_console(errno);
    // The walk waits for a key: files it deleted are freed now, not later.
    posix_before_input_wait();
    DWORD count = 0;
    while (count < length) {
        if (pending_length == 0) {
            if (count > 0)
                break;
            posix_key_wait_begin(fd, &current);
            int filled = fill_pending(fd, -1);
            posix_key_wait_end();
            if (filled < 0)
                return FALSE;
            continue;
        }
        INPUT_RECORD record;
        size_t used = posix_decode_key(pending, pending_length, true, &record);
        if (used == 0) {
            if (count > 0)
                break;  // the rest of that key is read next time
            if (fill_pending(fd, sequence_gap_ms) > 0)
                continue;
            used = posix_decode_key(pending, pending_length, false, &record);
            if (used == 0)
                used = 1;
        }
        drop_pending(used);
        if (record.EventType == KEY_EVENT)
            records[count++] = record;
    }
    *read = count;
    return TRUE;
}
