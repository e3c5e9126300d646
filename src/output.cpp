#include "output.h"

#include "platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Standard output in text mode, as a console program's C runtime gives it:
// every '\n' leaves as "\r\n", so both builds write the same bytes.

static HANDLE out_handle = INVALID_HANDLE_VALUE;
static bool out_unbuffered = true;
static char out_buffer[512];
static size_t out_used = 0;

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

void out_setup(void)
{
    out_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    out_unbuffered = GetFileType(out_handle) == FILE_TYPE_CHAR;
    out_used = 0;
}

void out_flush(void)
{
    if (out_used > 0)
        write_all(out_buffer, out_used);
    out_used = 0;
}

static void buffer_bytes(const char *bytes, size_t size)
{
    while (size > 0) {
        if (out_used == sizeof out_buffer)
            out_flush();
        size_t room = sizeof out_buffer - out_used;
        size_t part = size < room ? size : room;
        memcpy(out_buffer + out_used, bytes, part);
        out_used += part;
        bytes += part;
        size -= part;
    }
}

// One call of an output function is one write on a console, so a prompt is
// whole on the screen before the key is read.
static void out_text(const char *text, size_t size)
{
    if (!out_unbuffered) {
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
        return;
    }
    char local[1024];
    size_t used = 0;
    for (size_t i = 0; i < size; i++) {
        if (used + 2 > sizeof local) {
            write_all(local, used);
            used = 0;
        }
        if (text[i] == '\n')
            local[used++] = '\r';
        local[used++] = text[i];
    }
    write_all(local, used);
}

void out_printf(const char *format, ...)
{
    char local[1024];
    va_list args;
    va_start(args, format);
    int size = vsnprintf(local, sizeof local, format, args);
    va_end(args);
    if (size < 0)
        return;
    if (static_cast<size_t>(size) < sizeof local) {
        out_text(local, static_cast<size_t>(size));
        return;
    }
    char *large = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (large == nullptr)
        return;
    va_start(args, format);
    vsnprintf(large, static_cast<size_t>(size) + 1, format, args);
    va_end(args);
    out_text(large, static_cast<size_t>(size));
    free(large);
}

void out_line(const char *text)
{
    size_t size = strlen(text);
    if (out_unbuffered && size + 1 <= 1024) {
        // text and its newline in one write
        char local[1024];
        memcpy(local, text, size);
        local[size] = '\n';
        out_text(local, size + 1);
        return;
    }
    out_text(text, size);
    out_text("\n", 1);
}

void out_char(int c)
{
    char byte = static_cast<char>(c);
    out_text(&byte, 1);
}
