// Terminal bytes to the key records a Windows console gives for the same keys.
#include "posix/console/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Checks posix_decode_key, which turns raw terminal bytes into one console INPUT_RECORD and
// returns how many bytes it used up. One table of byte strings and expected records drives two
// tests: one decodes each row whole, the other cuts the complete escape sequences short and
// expects the decoder to wait. Two further tests leave the table aside, one for empty input and
// one for brute-forced byte combinations. A return of 0 with more bytes still possible means
// "wait", while a non-zero return with EventType 0 means the bytes were dropped without giving a
// key.
const DWORD S = SHIFT_PRESSED;
// The bytes do not tell which Ctrl or Alt was held, so the rows settle on the left-hand flags. The
// state is compared exactly, so reporting the right-hand ones would fail.
const DWORD C = LEFT_CTRL_PRESSED;
const DWORD A = LEFT_ALT_PRESSED;

// One call to the decoder and its expected outcome. The fields are filled by position in the
// table, so their order here must match the columns there.
struct decode_case {
    const char *name;
    // A std::string rather than a char pointer because the length counts: the "ctrl 2 NUL" row is
    // a single zero byte, which a C string would show as empty. The s suffix on the literals keeps
    // that byte.
    std::string bytes;
    // Whether further bytes could still arrive. It changes the answer for the same input: ESC [
    // gives 0 bytes used when true, but Alt+[ with 2 bytes used when false.
    bool more;
    // May be less than the length of the input; what is left belongs to the next call. ESC [ 6 ~ y
    // uses 4 and leaves the y.
    size_t consumed;
    // KEY_EVENT, or 0 when no key results. In rows with 0 the three fields below are fillers that
    // no test compares.
    WORD event;
    WORD vk;
    // The character the record carries, not always the byte received: LF is expected as '\r' and
    // 0x7F as '\b'. It is 0 for keys without a character, such as the arrows.
    char ascii;
    DWORD state;
};

// Rows that look alike pin down distinctions. Byte 0x08 is Ctrl+H while 0x7F is Backspace, though
// both carry '\b'. A modifier number is one more than a bit sum of Shift 1, Alt 2 and Ctrl 4, so
// the 6 in ESC [ 24 ; 6 ~ gives 5, Ctrl+Shift. Function key numbers have gaps: 15 is F5 but 17 is
// F6, and 21 is F10 but 23 is F11. A control byte inside a sequence is left for the next call, so
// ESC [ 1 0x03 uses 3 of 4 bytes. The overlong row uses 16 of its 19.
const decode_case decode_cases[] = {
    {"letter",                "y"s,                      false, 1,  KEY_EVENT, 0x59, 'y',    0    },
    {"capital",               "Y"s,                      false, 1,  KEY_EVENT, 0x59, 'Y',    S    },
    {"digit",                 "7"s,                      false, 1,  KEY_EVENT, 0x37, '7',    0    },
    {"shifted digit",         "&"s,                      false, 1,  KEY_EVENT, 0x37, '&',    S    },
    {"shifted 0",             ")"s,                      false, 1,  KEY_EVENT, 0x30, ')',    S    },
    {"oem 1",                 ":"s,                      false, 1,  KEY_EVENT, 0xBA, ':',    S    },
    {"oem plus",              "="s,                      false, 1,  KEY_EVENT, 0xBB, '=',    0    },
    {"oem comma",             "<"s,                      false, 1,  KEY_EVENT, 0xBC, '<',    S    },
    {"oem minus",             "-"s,                      false, 1,  KEY_EVENT, 0xBD, '-',    0    },
    {"oem period",            "."s,                      false, 1,  KEY_EVENT, 0xBE, '.',    0    },
    {"oem 2",                 "?"s,                      false, 1,  KEY_EVENT, 0xBF, '?',    S    },
    {"oem 3",                 "~"s,                      false, 1,  KEY_EVENT, 0xC0, '~',    S    },
    {"oem 4",                 "["s,                      false, 1,  KEY_EVENT, 0xDB, '[',    0    },
    {"oem 5",                 "|"s,                      false, 1,  KEY_EVENT, 0xDC, '|',    S    },
    {"oem 6",                 "]"s,                      false, 1,  KEY_EVENT, 0xDD, ']',    0    },
    {"oem 7",                 "\""s,                     false, 1,  KEY_EVENT, 0xDE, '"',    S    },
    {"space",                 " "s,                      false, 1,  KEY_EVENT, 0x20, ' ',    0    },
    {"enter CR",              "\r"s,                     false, 1,  KEY_EVENT, 0x0D, '\r',   0    },
    {"enter LF",              "\n"s,                     false, 1,  KEY_EVENT, 0x0D, '\r',   0    },
    {"tab",                   "\t"s,                     false, 1,  KEY_EVENT, 0x09, '\t',   0    },
    {"backspace",             "\x7f"s,                   false, 1,  KEY_EVENT, 0x08, '\b',   0    },
    {"ctrl H",                "\b"s,                     false, 1,  KEY_EVENT, 0x48, '\b',   C    },
    {"ctrl C",                "\x03"s,                   false, 1,  KEY_EVENT, 0x43, 0x03,   C    },
    {"ctrl Z",                "\x1a"s,                   false, 1,  KEY_EVENT, 0x5A, 0x1A,   C    },
    {"ctrl 2 NUL",            "\0"s,                     false, 1,  KEY_EVENT, 0x32, 0,      C | S},
    {"ctrl backslash",        "\x1c"s,                   false, 1,  KEY_EVENT, 0xDC, 0x1C,   C    },
    {"ctrl ^",                "\x1e"s,                   false, 1,  KEY_EVENT, 0x36, 0x1E,   C | S},
    {"high byte",             "\xe9"s,                   false, 1,  KEY_EVENT, 0x00, '\xe9', 0    },
    {"lone esc",              "\033"s,                   false, 1,  KEY_EVENT, 0x1B, 0x1B,   0    },
    {"esc needs more",        "\033"s,                   true,  0,  0,         0,    0,      0    },
    {"esc esc at end",        "\033\033"s,               false, 1,  KEY_EVENT, 0x1B, 0x1B,   0    },
    {"esc esc needs more",    "\033\033"s,               true,  0,  0,         0,    0,      0    },
    {"alt y",                 "\033y"s,                  false, 2,  KEY_EVENT, 0x59, 'y',    A    },
    {"alt shift y",           "\033Y"s,                  false, 2,  KEY_EVENT, 0x59, 'Y',    A | S},
    {"alt backspace",         "\033\x7f"s,               false, 2,  KEY_EVENT, 0x08, '\b',   A    },
    {"alt [ at end",          "\033["s,                  false, 2,  KEY_EVENT, 0xDB, '[',    A    },
    {"esc [ needs more",      "\033["s,                  true,  0,  0,         0,    0,      0    },
    {"up",                    "\033[A"s,                 false, 3,  KEY_EVENT, 0x26, 0,      0    },
    {"down ss3",              "\033OB"s,                 false, 3,  KEY_EVENT, 0x28, 0,      0    },
    {"right",                 "\033[C"s,                 false, 3,  KEY_EVENT, 0x27, 0,      0    },
    {"left ss3",              "\033OD"s,                 false, 3,  KEY_EVENT, 0x25, 0,      0    },
    {"ctrl up",               "\033[1;5A"s,              false, 6,  KEY_EVENT, 0x26, 0,      C    },
    {"alt right",             "\033[1;3C"s,              false, 6,  KEY_EVENT, 0x27, 0,      A    },
    {"alt up as esc prefix",  "\033\033[A"s,             false, 4,  KEY_EVENT, 0x26, 0,      A    },
    {"home",                  "\033[H"s,                 false, 3,  KEY_EVENT, 0x24, 0,      0    },
    {"home ss3",              "\033OH"s,                 false, 3,  KEY_EVENT, 0x24, 0,      0    },
    {"home vt220",            "\033[1~"s,                false, 4,  KEY_EVENT, 0x24, 0,      0    },
    {"home rxvt",             "\033[7~"s,                false, 4,  KEY_EVENT, 0x24, 0,      0    },
    {"end",                   "\033[F"s,                 false, 3,  KEY_EVENT, 0x23, 0,      0    },
    {"end ss3",               "\033OF"s,                 false, 3,  KEY_EVENT, 0x23, 0,      0    },
    {"end vt220",             "\033[4~"s,                false, 4,  KEY_EVENT, 0x23, 0,      0    },
    {"end rxvt",              "\033[8~"s,                false, 4,  KEY_EVENT, 0x23, 0,      0    },
    {"insert",                "\033[2~"s,                false, 4,  KEY_EVENT, 0x2D, 0,      0    },
    {"delete",                "\033[3~"s,                false, 4,  KEY_EVENT, 0x2E, 0,      0    },
    {"pgup",                  "\033[5~"s,                false, 4,  KEY_EVENT, 0x21, 0,      0    },
    {"pgdn",                  "\033[6~"s,                false, 4,  KEY_EVENT, 0x22, 0,      0    },
    {"ctrl pgdn",             "\033[6;5~"s,              false, 6,  KEY_EVENT, 0x22, 0,      C    },
    {"shift pgdn rxvt",       "\033[6$"s,                false, 4,  KEY_EVENT, 0x22, 0,      S    },
    {"f1 ss3",                "\033OP"s,                 false, 3,  KEY_EVENT, 0x70, 0,      0    },
    {"f4 ss3",                "\033OS"s,                 false, 3,  KEY_EVENT, 0x73, 0,      0    },
    {"f1 vt220",              "\033[11~"s,               false, 5,  KEY_EVENT, 0x70, 0,      0    },
    {"f1 linux console",      "\033[[A"s,                false, 4,  KEY_EVENT, 0x70, 0,      0    },
    {"f5",                    "\033[15~"s,               false, 5,  KEY_EVENT, 0x74, 0,      0    },
    {"f6",                    "\033[17~"s,               false, 5,  KEY_EVENT, 0x75, 0,      0    },
    {"f10",                   "\033[21~"s,               false, 5,  KEY_EVENT, 0x79, 0,      0    },
    {"f11",                   "\033[23~"s,               false, 5,  KEY_EVENT, 0x7A, 0,      0    },
    {"f12",                   "\033[24~"s,               false, 5,  KEY_EVENT, 0x7B, 0,      0    },
    {"shift f1",              "\033[1;2P"s,              false, 6,  KEY_EVENT, 0x70, 0,      S    },
    {"shift f1 old xterm",    "\033O2P"s,                false, 4,  KEY_EVENT, 0x70, 0,      S    },
    {"shift f5",              "\033[15;2~"s,             false, 7,  KEY_EVENT, 0x74, 0,      S    },
    {"shift f6",              "\033[17;2~"s,             false, 7,  KEY_EVENT, 0x75, 0,      S    },
    {"alt f7",                "\033[18;3~"s,             false, 7,  KEY_EVENT, 0x76, 0,      A    },
    {"alt f10",               "\033[21;3~"s,             false, 7,  KEY_EVENT, 0x79, 0,      A    },
    {"ctrl shift f12",        "\033[24;6~"s,             false, 7,  KEY_EVENT, 0x7B, 0,      C | S},
    {"shift tab",             "\033[Z"s,                 false, 3,  KEY_EVENT, 0x09, '\t',   S    },
    {"keypad 3 application",  "\033Os"s,                 false, 3,  KEY_EVENT, 0x63, '3',    0    },
    {"key then more bytes",   "\033[6~y"s,               false, 4,  KEY_EVENT, 0x22, 0,      0    },
    {"unknown sequence",      "\033[99x"s,               false, 5,  0,         0,    0,      0    },
    {"unknown number",        "\033[99~"s,               false, 5,  0,         0,    0,      0    },
    {"private sequence",      "\033[?1;2c"s,             false, 7,  0,         0,    0,      0    },
    {"sequence needs more",   "\033[17;"s,               true,  0,  0,         0,    0,      0    },
    {"truncated at the end",  "\033[17;"s,               false, 5,  0,         0,    0,      0    },
    {"cut by a control byte", "\033[1\x03"s,             false, 3,  0,         0,    0,      0    },
    {"overlong sequence",     "\033[1234567890123456~"s, false, 16, 0,         0,    0,      0    },
};

std::string describe(const decode_case &c)
{
    // The suffix shows the flag in a failure message, since the outcome for the same bytes depends
    // on it.
    return std::string(c.name) + (c.more ? " (more may follow)" : "");
}

TEST(posix_decode_key, gives_the_windows_record_for_each_key)
{
    // The checks in this loop are EXPECTs, so one failing row does not hide the rows after it.
    for (const decode_case &c : decode_cases) {
        SCOPED_TRACE(describe(c));
        // Exactly as long as the bytes, so that reading past them is caught.
        std::vector<unsigned char> bytes(c.bytes.begin(), c.bytes.end());
        INPUT_RECORD record;
        // Fills the record with a pattern no row expects, so a field the decoder forgets to set
        // shows up as a mismatch. This also covers EventType, which must be written as 0 when
        // there is no key.
        memset(&record, 0xA5, sizeof record);
        EXPECT_EQ(c.consumed, posix_decode_key(bytes.data(), bytes.size(), c.more, &record));
        EXPECT_EQ(c.event, record.EventType);
        // Without a key the rest of the record has no promised content, so comparing it would test
        // leftovers.
        if (c.event != KEY_EVENT)
            continue;
        const KEY_EVENT_RECORD &key = record.Event.KeyEvent;
        // Each decoded key is expected as a single press; a terminal sends no byte for the release
        // in these sequences.
        EXPECT_EQ(TRUE, key.bKeyDown);
        EXPECT_EQ(1, key.wRepeatCount);
        EXPECT_EQ(c.vk, key.wVirtualKeyCode);
        EXPECT_EQ(c.ascii, key.uChar.AsciiChar);
        // Compared as a whole rather than bit by bit, so an extra flag fails the row just as a
        // missing one does.
        EXPECT_EQ(c.state, key.dwControlKeyState);
    }
}

// A sequence that arrives in pieces is waited for, never taken apart early.
TEST(posix_decode_key, waits_for_the_rest_of_a_sequence)
{
    for (const decode_case &c : decode_cases) {
        // Keeps rows where the whole input is one ESC sequence. Others could hold a shorter prefix
        // that is already complete: ESC [ 6 ~ y cut after 4 is Page Down and rightly uses 4 bytes,
        // not 0.
        if (c.more || c.bytes[0] != '\033' || c.consumed != c.bytes.size())
            continue;
        // Tries each proper prefix, from the bare ESC up to one byte short. For ESC [ 15 ; 2 ~, 7
        // bytes long, the cuts run from 1 to 6; a lone ESC has none.
        for (size_t cut = 1; cut < c.bytes.size(); cut++) {
            SCOPED_TRACE(describe(c) + " cut after " + std::to_string(cut));
            std::vector<unsigned char> bytes(c.bytes.begin(), c.bytes.begin() + cut);
            INPUT_RECORD record;
            // Passes true for the flag although the rows say false, because here the rest is still
            // to come.
            EXPECT_EQ(0u, posix_decode_key(bytes.data(), bytes.size(), true, &record));
        }
    }
}

// Empty input is the one case here where 0 is the right return even though nothing more can come.
TEST(posix_decode_key, nothing_to_decode)
{
    INPUT_RECORD record;
    // The pointer is null, so the decoder has to look at the size before it reads a byte.
    EXPECT_EQ(0u, posix_decode_key(nullptr, 0, false, &record));
    // The record must still be marked as holding no key, or a caller would read an unset
    // EventType.
    EXPECT_EQ(0, record.EventType);
}

// Any bytes at all: never past the end, always progress once nothing more can come.
TEST(posix_decode_key, stays_within_any_bytes)
{
    // An ASSERT that fails returns from this lambda only, so the loops below carry on with the
    // next input.
    auto check = [](std::vector<unsigned char> bytes) {
        // Both flag values go through the same buffer, as waiting and giving up take different
        // decisions on the same bytes.
        for (bool more : {false, true}) {
            INPUT_RECORD record;
            size_t used = posix_decode_key(bytes.data(), bytes.size(), more, &record);
            ASSERT_LE(used, bytes.size());
            // Using 0 bytes at the end of input would leave a caller that loops over its buffer
            // stuck for good. While more may come, 0 is a valid answer.
            if (!more) {
                ASSERT_GE(used, 1u);
            }
            ASSERT_TRUE(record.EventType == 0 || record.EventType == KEY_EVENT);
        }
    };
    // The counters are int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int a = 0; a < 256; a++)
        for (int b = 0; b < 256; b++) {
            // Each of the 65,536 pairs is tried bare and then behind the prefixes that lead into
            // escape handling: ESC, ESC [, ESC O and ESC ESC. With both flag values that makes
            // 655,360 calls.
            check({(unsigned char)a, (unsigned char)b});
            check({0x1B, (unsigned char)a, (unsigned char)b});
            check({0x1B, '[', (unsigned char)a, (unsigned char)b});
            check({0x1B, 'O', (unsigned char)a, (unsigned char)b});
            check({0x1B, 0x1B, (unsigned char)a, (unsigned char)b});
        }
}

}  // namespace
