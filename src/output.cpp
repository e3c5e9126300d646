#include "output.h"

#include "platform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Standard output in text mode, as a console program's C runtime gives it:
// every '\n' leaves as "\r\n", so both builds write the same bytes.

static HANDLE out_handle = INVALID_HANDLE_VALUE;
static bool out_unbuffered = true;
static bool out_console = false;
static char out_buffer[512];
static size_t out_used = 0;
static bool out_at_line_start = true;

// The buffer and every write are the output lock's. A step of the walk that
// changes the tree holds the step lock from its last look at `run_ending` to
// the end of its line, so that a run ended meanwhile still shows that line.
// Once a run is being ended no step begins, the walk's thread writes nothing
// but the line of the step in hand, and the handler keeps both locks until
// the process is gone: nothing follows the record's last line.
static CRITICAL_SECTION out_lock;
static CRITICAL_SECTION step_lock;
static bool locks_ready = false;
static std::atomic<bool> run_ending{false};
static std::atomic<bool> record_closed{false};
static bool in_step = false;  // the walk's thread only

// A step still going after this is taken to be stuck in the system (a hung
// network file system); the record's last line then goes out without it.
// Windows retries a busy removal for up to half a second.
static const DWORD step_wait_ms = 800;
static const DWORD out_wait_ms = 150;

static void write_all(const char *bytes, size_t size)
{
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(out_handle, bytes, static_cast<DWORD>(size), &written, nullptr) || written == 0)
            return;  // a failed write to standard output is not looked at
        bytes += written;
        size -= written;
    }
}

// A console is given characters, so names show right whatever its code page;
// any other character device (NUL) gets the bytes.
static void write_unbuffered(const char *bytes, size_t size)
{
    if (out_console)
        write_console_text(out_handle, bytes, static_cast<DWORD>(size));
    else
        write_all(bytes, size);
}

void out_setup(void)
{
    if (!locks_ready) {
        InitializeCriticalSection(&out_lock);
        InitializeCriticalSection(&step_lock);
        locks_ready = true;
    }
    out_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    out_unbuffered = GetFileType(out_handle) == FILE_TYPE_CHAR;
    DWORD mode = 0;
    out_console = out_unbuffered && GetConsoleMode(out_handle, &mode);
    out_used = 0;
}

static void flush_held(void)
{
    if (out_used > 0)
        write_all(out_buffer, out_used);
    out_used = 0;
}

// Where the walk's thread waits once its run is being ended, for the process to end.
static void wait_for_the_end(void)
{
    for (;;)
        Sleep(1000);
}

void out_flush(void)
{
    if (run_ending.load() && !in_step)
        wait_for_the_end();
    EnterCriticalSection(&out_lock);
    flush_held();
    LeaveCriticalSection(&out_lock);
}

static void buffer_bytes(const char *bytes, size_t size)
{
    while (size > 0) {
        if (out_used == sizeof out_buffer)
            flush_held();
        size_t room = sizeof out_buffer - out_used;
        size_t part = size < room ? size : room;
        memcpy(out_buffer + out_used, bytes, part);
        out_used += part;
        bytes += part;
        size -= part;
    }
}

static void buffer_text(const char *text, size_t size)
{
    while (size > 0) {
        const char *newline = static_cast<const char *>(memchr(text, '\n', size));
        size_t run = newline != nullptr ? static_cast<size_t>(newline - text) : size;
        buffer_bytes(text, run);
        if (newline == nullptr)
            return;
        buffer_bytes("\r\n", 2);
        text += run + 1;
        size -= run + 1;
    }
}

// Copies text into `copy` with CR LF line ends; whenever `copy` is full, what
// it holds is written first. The text between line ends goes in one copy.
static void copy_text(char *copy, size_t room, size_t *used, const char *text, size_t size)
{
    while (size > 0) {
        const char *newline = static_cast<const char *>(memchr(text, '\n', size));
        size_t run = newline != nullptr ? static_cast<size_t>(newline - text) : size;
        size -= run;
        while (run > 0) {
            if (*used == room) {
                write_unbuffered(copy, *used);
                *used = 0;
            }
            size_t part = run < room - *used ? run : room - *used;
            memcpy(copy + *used, text, part);
            *used += part;
            text += part;
            run -= part;
        }
        if (newline == nullptr)
            return;
        if (*used + 2 > room) {
            write_unbuffered(copy, *used);
            *used = 0;
        }
        copy[(*used)++] = '\r';
        copy[(*used)++] = '\n';
        text++;
        size--;
    }
}

// One call of an output function is one write on a console, so a prompt is
// whole on the screen before the key is read, and no character is split
// between two writes. A message too long for the local buffer is copied into
// an allocation; only without memory for it does it go out in parts.
static void out_text_held(const char *text, size_t size, bool newline)
{
    if (newline || size > 0)
        out_at_line_start = newline || text[size - 1] == '\n';
    if (!out_unbuffered) {
        buffer_text(text, size);
        if (newline)
            buffer_bytes("\r\n", 2);
        return;
    }
    size_t needed = size + (newline ? 2 : 0);
    for (size_t i = 0; i < size; i++)
        needed += text[i] == '\n';
    char local[1024];
    char *copy = local;
    size_t room = sizeof local;
    if (needed > room) {
        char *large = static_cast<char *>(malloc(needed));
        if (large != nullptr) {
            copy = large;
            room = needed;
        }
    }
    size_t used = 0;
    copy_text(copy, room, &used, text, size);
    if (newline)
        copy_text(copy, room, &used, "\n", 1);
    write_unbuffered(copy, used);
    if (copy != local)
        free(copy);
}

static void out_text(const char *text, size_t size, bool newline)
{
    if (run_ending.load() && !in_step)
        wait_for_the_end();
    EnterCriticalSection(&out_lock);
    out_text_held(text, size, newline);
    LeaveCriticalSection(&out_lock);
}

// On a console, what a %s argument brings (a path, a name, a typed
// argument) is data, and shows as console_shown_text makes it: never longer
// than the plain text. The format's own text goes out as it is, the bell of
// the summary line included. The program's formats use %s, %d and %% only.
static size_t format_for_console(char *out, const char *format, va_list args)
{
    size_t used = 0;
    for (const char *f = format; *f; f++) {
        if (*f != '%') {
            out[used++] = *f;
            continue;
        }
        f++;
        if (*f == 's') {
            const char *text = va_arg(args, const char *);
            used += console_shown_text(text, static_cast<DWORD>(strlen(text)), out + used);
        } else if (*f == 'd') {
            used += static_cast<size_t>(sprintf(out + used, "%d", va_arg(args, int)));
        } else if (*f == '%') {
            out[used++] = '%';
        } else {
            break;
        }
    }
    return used;
}

// A line longer than the local buffer is formatted into one kept for the
// next long line, so that a deep tree's lines are formatted once each.
// Only the walk's thread formats.
static char *long_line;
static size_t long_line_size;

void out_printf(const char *format, ...)
{
    char local[1024];
    char *buffer = long_line_size > sizeof local ? long_line : local;
    size_t room = long_line_size > sizeof local ? long_line_size : sizeof local;
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int size = vsnprintf(buffer, room, format, args);
    va_end(args);
    if (size >= 0 && static_cast<size_t>(size) >= room) {
        size_t grown = static_cast<size_t>(size) + 1 + static_cast<size_t>(size) / 2;
        char *larger = static_cast<char *>(realloc(long_line, grown));
        if (larger != nullptr) {
            long_line = larger;
            long_line_size = grown;
            buffer = long_line;
            room = long_line_size;
            if (!out_console)
                vsnprintf(buffer, room, format, again);
        } else {
            size = -1;
        }
    }
    if (size >= 0) {
        size_t length = out_console ? format_for_console(buffer, format, again) : static_cast<size_t>(size);
        out_text(buffer, length, false);
    }
    va_end(again);
}

void out_line(const char *text)
{
    out_text(text, strlen(text), true);
}

void out_char(int c)
{
    char byte = static_cast<char>(c);
    out_text(&byte, 1, false);
}

bool out_step_begin(void)
{
    // Looked at first too, so that a walk that is ended lets the lock go for good.
    if (run_ending.load())
        return false;
    EnterCriticalSection(&step_lock);
    if (run_ending.load()) {
        LeaveCriticalSection(&step_lock);
        return false;
    }
    in_step = true;
    return true;
}

void out_step_end(void)
{
    in_step = false;
    LeaveCriticalSection(&step_lock);
}

static bool enter_within(CRITICAL_SECTION *lock, DWORD wait_ms)
{
    for (DWORD waited = 0;; waited += 10) {
        if (TryEnterCriticalSection(lock))
            return true;
        if (waited >= wait_ms)
            return false;
        Sleep(10);
    }
}

void out_end_run(const char *last_line)
{
    // A later event (a second Ctrl-C, another routine) adds nothing: it
    // waits for the first one's record, then lets the process end.
    if (run_ending.exchange(true)) {
        for (DWORD waited = 0; !record_closed.load() && waited < step_wait_ms + out_wait_ms; waited += 10)
            Sleep(10);
        return;
    }
    enter_within(&step_lock, step_wait_ms);
    // Output that is itself stuck takes nothing more.
    if (enter_within(&out_lock, out_wait_ms)) {
        if (last_line != nullptr) {
            if (!out_at_line_start)
                out_text_held("\n", 1, false);
            out_text_held(last_line, strlen(last_line), true);
        }
        flush_held();
    }
    record_closed.store(true);
}
