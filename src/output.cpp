#include "output.h"

#include "file_ops.h"
#include "output_shared.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Standard output in text mode, as a console program's C runtime gives it:
// every '\n' leaves as "\r\n", so both builds write the same bytes.

// Set by out_setup, before the walk starts a thread; only read after.
static HANDLE out_handle = INVALID_HANDLE_VALUE;
static bool out_unbuffered = true;
static bool out_console = false;

CRITICAL_SECTION out_lock;
static bool locks_ready = false;  // out_setup's, on the first thread

// Where text goes once made CR LF: `room` bytes at `bytes`, `used` of them
// taken; when they are full and more comes, `write_out` is given them first.
struct text_sink {
    char *bytes;
    size_t room;
    size_t used;
    void (*write_out)(const char *bytes, size_t size);
};

static void write_all(const char *bytes, size_t size);

// The buffer of redirected output, 512 bytes, the output lock's; and
// whether what went out last ended a line (the output lock's too).
static char out_buffer[512];
static text_sink buffered = {out_buffer, sizeof out_buffer, 0, write_all};
static bool out_at_line_start = true;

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
        segments_setup();
        end_setup();
        locks_ready = true;
    }
    out_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    out_unbuffered = GetFileType(out_handle) == FILE_TYPE_CHAR;
    DWORD mode = 0;
    out_console = out_unbuffered && GetConsoleMode(out_handle, &mode);
    platform_names_on_console(out_console);
    buffered.used = 0;
}

static void put_bytes(text_sink *sink, const char *bytes, size_t size)
{
    while (size > 0) {
        if (sink->used == sink->room) {
            sink->write_out(sink->bytes, sink->used);
            sink->used = 0;
        }
        size_t room = sink->room - sink->used;
        size_t part = size < room ? size : room;
        memcpy(sink->bytes + sink->used, bytes, part);
        sink->used += part;
        bytes += part;
        size -= part;
    }
}

// Text mode, made here alone: each '\n' goes into the sink as CR LF.
static void put_text(text_sink *sink, const char *text, size_t size)
{
    while (size > 0) {
        const char *newline = static_cast<const char *>(memchr(text, '\n', size));
        size_t run = newline != nullptr ? static_cast<size_t>(newline - text) : size;
        put_bytes(sink, text, run);
        if (newline == nullptr)
            return;
        put_bytes(sink, "\r\n", 2);
        text += run + 1;
        size -= run + 1;
    }
}

static void flush_buffer(void)
{
    if (buffered.used > 0)
        write_all(out_buffer, buffered.used);
    buffered.used = 0;
}

void out_flush(void)
{
    stop_here_if_run_ended();
    EnterCriticalSection(&out_lock);
    flush_buffer();
    LeaveCriticalSection(&out_lock);
}

// One call of an output function is one write on a console, so a prompt is
// whole on the screen before the key is read, and no character is split
// between two writes. A message too long for the local buffer is copied into
// an allocation; only without memory for it does it go out in parts.
void write_text(const char *text, size_t size, bool newline)
{
    if (newline || size > 0)
        out_at_line_start = newline || text[size - 1] == '\n';
    if (!out_unbuffered) {
        put_text(&buffered, text, size);
        if (newline)
            put_bytes(&buffered, "\r\n", 2);
        return;
    }
    size_t needed = size + (newline ? 2 : 0);
    for (size_t i = 0; i < size; i++)
        needed += text[i] == '\n';
    char local[1024];
    text_sink copy = {local, sizeof local, 0, write_unbuffered};
    if (needed > copy.room) {
        char *large = static_cast<char *>(malloc(needed));
        if (large != nullptr)
            copy = {large, needed, 0, write_unbuffered};
    }
    put_text(&copy, text, size);
    if (newline)
        put_bytes(&copy, "\r\n", 2);
    write_unbuffered(copy.bytes, copy.used);
    if (copy.bytes != local)
        free(copy.bytes);
}

void write_last_line(const char *line)
{
    if (line != nullptr) {
        if (!out_at_line_start)
            write_text("\n", 1, false);
        write_text(line, strlen(line), true);
    }
    flush_buffer();
}

static void out_text(const char *text, size_t size, bool newline)
{
    stop_here_if_run_ended();
    if (segment_holds_text(text, size, newline))
        return;
    EnterCriticalSection(&out_lock);
    if (!segment_takes_text(text, size, newline))
        write_text(text, size, newline);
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
// next long line, so that a deep tree's lines are formatted once each; one
// for each thread of a walk.
static thread_local text_buffer long_line;

void out_printf(const char *format, ...)
{
    char local[1024];
    char *buffer = long_line.size > sizeof local ? long_line.text : local;
    size_t room = long_line.size > sizeof local ? long_line.size : sizeof local;
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int size = vsnprintf(buffer, room, format, args);
    va_end(args);
    if (size >= 0 && static_cast<size_t>(size) >= room) {
        if (reserve(&long_line, static_cast<size_t>(size) + 1)) {
            buffer = long_line.text;
            room = long_line.size;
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
