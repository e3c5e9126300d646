#include "platform.h"

// Windows-only workaround (BUSY_RETRY_TRIES is 1 elsewhere): the failing item
// alone is retried, so the wait never multiplies with the depth of a tree.
BOOL call_while_busy(path_operation operation, LPCSTR path, int tries)
{
    for (int attempt = 1;; attempt++) {
        if (operation(path))
            return TRUE;
        DWORD code = GetLastError();
        if (attempt >= tries || (code != ERROR_DIR_NOT_EMPTY && code != ERROR_SHARING_VIOLATION))
            return FALSE;
        Sleep(BUSY_RETRY_PAUSE_MS);
        SetLastError(code);
    }
}
