// Text for the console as characters: WriteConsoleW after converting from the
// process's code page (UTF-8 under the manifest), so names show right whatever
// output code page the console has.

#include "platform.h"

#include <cstdlib>
#include <cstring>

BOOL write_console_text(HANDLE console, const char *text, DWORD size)
{
    if (size == 0)
        return TRUE;
    // No code page gives more UTF-16 units than bytes: a character of n bytes
    // is at most two units, an invalid byte one U+FFFD.
    WCHAR local[1024];
    WCHAR *wide = size <= sizeof local / sizeof local[0]
                      ? local
                      : static_cast<WCHAR *>(malloc(size * sizeof(WCHAR)));
    int units = wide != nullptr
                    ? MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(size), wide, static_cast<int>(size))
                    : 0;
    BOOL done = TRUE;
    if (units <= 0) {
        // Not convertible: the bytes, as the console's code page reads them.
        DWORD written = 0;
        done = WriteFile(console, text, size, &written, nullptr);
    }
    const WCHAR *next = wide;
    while (units > 0 && done) {
        DWORD written = 0;
        done = WriteConsoleW(console, next, static_cast<DWORD>(units), &written, nullptr) && written > 0;
        next += written;
        units -= static_cast<int>(written);
    }
    if (wide != local)
        free(wide);
    return done;
}

DWORD console_shown_text(const char *text, DWORD size, char *shown)
{
    memcpy(shown, text, size);
    return size;
}
