// The console half of the POSIX stand-in: the standard handles and their
// I/O, console modes over termios, control events over signals, job control
// at a prompt, and key input.
#pragma once

#include "posix/core.h"

// The descriptor behind a standard handle (0, 1 or 2), or -1 (handles.cpp).
int posix_fd_of_handle(HANDLE handle);

// A terminal call on `fd` failed with `err`: FALSE with the code Windows gives,
// "invalid handle" when the descriptor is no terminal (console_modes.cpp).
BOOL posix_fail_console(int err);
// Puts the terminal mode back as it was before the first SetConsoleMode.
// Safe to call from a signal handler and more than once.
void posix_restore_console(void);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); false when
// `timeout_ms` (-1: no limit) passed first. A failed wait counts as ready,
// so that the read or write after it reports the failure (handle_io.cpp).
bool posix_wait_ready(int fd, short events, int timeout_ms);

// Takes every signal the console handles, once per process (control_events.cpp).
void posix_install_signal_handlers(void);
// Sets `handler` for `number` if the signal is still at its default action.
void posix_take_signal(int number, void (*handler)(int), const sigset_t *mask);
// Takes the signal's default action now: handler reset, signal unblocked,
// raised. Returns only when that action lets the process go on (a stop and
// then a continue). Async-signal-safe.
void posix_raise_default(int number);

// Stop and continue while the key reader waits (job_control.cpp): the
// signals taken, what standard output wrote since its last newline (the
// prompt), and the terminal the reader waits on with its mode.
void posix_take_job_signals(void);
void posix_note_output(const char *bytes, size_t size);
void posix_key_wait_begin(int fd, const struct termios *mode);
void posix_key_wait_end(void);

// Decodes the first key of a terminal's byte stream into one KEY_EVENT record.
// Returns the bytes consumed, 0 when more bytes are needed to decide (only
// while `more_may_follow`). A consumed sequence that is no key leaves
// record->EventType at 0.
size_t posix_decode_key(const unsigned char *bytes, size_t length, bool more_may_follow, INPUT_RECORD *record);
