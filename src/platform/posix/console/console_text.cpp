// A terminal shows bytes in its own character set, the one the names were
// made in, so text goes to it unchanged; only the controls in data are
// replaced, which the terminal would act on (a title set, the cursor moved,
// a line forged).

#include "platform.h"

#include <cstring>

BOOL write_console_text(HANDLE console, const char *text, DWORD size)
{
    DWORD written = 0;
    return WriteFile(console, text, size, &written, nullptr);
}

// The length of the valid UTF-8 character that starts `text`, or 0: no
// overlong form, no surrogate, nothing past U+10FFFF, as a terminal that
// decodes UTF-8 reads it.
static size_t utf8_length(const unsigned char *text, size_t size)
{
    unsigned char lead = text[0];
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (size < length || text[1] < low || text[1] > high)
        return 0;
    for (size_t i = 2; i < length; i++)
        if (text[i] < 0x80 || text[i] > 0xBF)
            return 0;
    return length;
}

DWORD console_shown_text(const char *text, DWORD size, char *shown)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    DWORD used = 0;
    for (size_t i = 0; i < size;) {
        unsigned char c = bytes[i];
        size_t length = c < 0x80 ? 1 : utf8_length(bytes + i, size - i);
        bool control = c < 0x20 || c == 0x7F || (length == 2 && c == 0xC2 && bytes[i + 1] <= 0x9F) ||
                       (length == 0 && c <= 0x9F);
        if (length == 0)
            length = 1;
        if (control) {
            shown[used++] = '?';
        } else {
            memcpy(shown + used, bytes + i, length);
            used += static_cast<DWORD>(length);
        }
        i += length;
    }
    return used;
}
