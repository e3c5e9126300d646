// The terminal decoder on any byte stream: it reads nothing past the bytes
// it is given, consumes at least one byte once no more may follow, and gives
// either no key or one key event.
#include "posix/console/console.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void check(const INPUT_RECORD &record)
{
    if (record.EventType != 0 && record.EventType != KEY_EVENT)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t at = 0;
    while (at < size) {
        INPUT_RECORD record;
        memset(&record, 0xA5, sizeof record);
        size_t waiting = posix_decode_key(data + at, size - at, true, &record);
        if (waiting > size - at)
            abort();
        if (waiting)
            check(record);
        memset(&record, 0xA5, sizeof record);
        size_t used = posix_decode_key(data + at, size - at, false, &record);
        if (used == 0 || used > size - at)
            abort();
        check(record);
        // What is decided with more bytes to come is decided the same way.
        if (waiting && waiting != used)
            abort();
        at += used;
    }
    return 0;
}
