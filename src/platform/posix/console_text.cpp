// A terminal shows bytes in its own character set, the one the names were
// made in, so text goes to it unchanged.

#include "platform.h"

BOOL write_console_text(HANDLE console, const char *text, DWORD size)
{
    DWORD written = 0;
    return WriteFile(console, text, size, &written, nullptr);
}
