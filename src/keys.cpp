// The keys of a console: the PC keyboard's codes and the reader of one key.
#include "keys.h"

struct key_row {
    short vk, normal, shift, ctrl, alt;
};

// The codes a PC keyboard gives, BIOS style: a value of 0x100 or more is a
// two-code key, delivered as 0 and then its low byte; -1 gives nothing.
// Alt columns of letters and digits are 0x100 plus the key's scan code.
static const key_row key_table[] = {
    // vk      normal  shift   ctrl    alt
    {0x08,   0x08,   0x08,   0x7F,   0x10E},  // Backspace
    {0x09,   0x09,   0x10F,  0x194,  0x1A5},  // Tab
    {0x0D,   0x0D,   0x0D,   0x0A,   0x11C},  // Enter
    {0x1B,   0x1B,   0x1B,   0x1B,   0x101},  // Esc
    {0x20,   0x20,   0x20,   0x103,  0x20},   // Space
    {0x30,   '0',    ')',    -1,     0x181},
    {0x31,   '1',    '!',    -1,     0x178},
    {0x32,   '2',    '@',    0x103,  0x179},
    {0x33,   '3',    '#',    -1,     0x17A},
    {0x34,   '4',    '$',    -1,     0x17B},
    {0x35,   '5',    '%',    -1,     0x17C},
    {0x36,   '6',    '^',    0x1E,   0x17D},
    {0x37,   '7',    '&',    -1,     0x17E},
    {0x38,   '8',    '*',    -1,     0x17F},
    {0x39,   '9',    '(',    -1,     0x180},
    {0x41,   'a',    'A',    0x01,   0x11E},
    {0x42,   'b',    'B',    0x02,   0x130},
    {0x43,   'c',    'C',    0x03,   0x12E},
    {0x44,   'd',    'D',    0x04,   0x120},
    {0x45,   'e',    'E',    0x05,   0x112},
    {0x46,   'f',    'F',    0x06,   0x121},
    {0x47,   'g',    'G',    0x07,   0x122},
    {0x48,   'h',    'H',    0x08,   0x123},
    {0x49,   'i',    'I',    0x09,   0x117},
    {0x4A,   'j',    'J',    0x0A,   0x124},
    {0x4B,   'k',    'K',    0x0B,   0x125},
    {0x4C,   'l',    'L',    0x0C,   0x126},
    {0x4D,   'm',    'M',    0x0D,   0x132},
    {0x4E,   'n',    'N',    0x0E,   0x131},
    {0x4F,   'o',    'O',    0x0F,   0x118},
    {0x50,   'p',    'P',    0x10,   0x119},
    {0x51,   'q',    'Q',    0x11,   0x110},
    {0x52,   'r',    'R',    0x12,   0x113},
    {0x53,   's',    'S',    0x13,   0x11F},
    {0x54,   't',    'T',    0x14,   0x114},
    {0x55,   'u',    'U',    0x15,   0x116},
    {0x56,   'v',    'V',    0x16,   0x12F},
    {0x57,   'w',    'W',    0x17,   0x111},
    {0x58,   'x',    'X',    0x18,   0x12D},
    {0x59,   'y',    'Y',    0x19,   0x115},
    {0x5A,   'z',    'Z',    0x1A,   0x12C},
    {0x21,   0x149,  0x149,  0x184,  0x199},  // PgUp
    {0x22,   0x151,  0x151,  0x176,  0x1A1},  // PgDn
    {0x23,   0x14F,  0x14F,  0x175,  0x19F},  // End
    {0x24,   0x147,  0x147,  0x177,  0x197},  // Home
    {0x25,   0x14B,  0x14B,  0x173,  0x19B},  // Left
    {0x26,   0x148,  0x148,  0x18D,  0x198},  // Up
    {0x27,   0x14D,  0x14D,  0x174,  0x19D},  // Right
    {0x28,   0x150,  0x150,  0x191,  0x1A0},  // Down
    {0x2D,   0x152,  0x152,  0x192,  0x1A2},  // Insert
    {0x2E,   0x153,  0x153,  0x193,  0x1A3},  // Delete
    {0x60,   '0',    0x152,  0x192,  -1},     // keypad 0 / Ins
    {0x61,   '1',    0x14F,  0x175,  -1},     // keypad 1 / End
    {0x62,   '2',    0x150,  0x191,  -1},     // keypad 2 / Down
    {0x63,   '3',    0x151,  0x176,  -1},     // keypad 3 / PgDn
    {0x64,   '4',    0x14B,  0x173,  -1},     // keypad 4 / Left
    {0x65,   '5',    0x14C,  0x18F,  -1},     // keypad 5
    {0x66,   '6',    0x14D,  0x174,  -1},     // keypad 6 / Right
    {0x67,   '7',    0x147,  0x177,  -1},     // keypad 7 / Home
    {0x68,   '8',    0x148,  0x18D,  -1},     // keypad 8 / Up
    {0x69,   '9',    0x149,  0x184,  -1},     // keypad 9 / PgUp
    {0x6A,   '*',    '*',    0x196,  0x137},  // keypad *
    {0x6B,   '+',    '+',    0x190,  0x14E},  // keypad +
    {0x6D,   '-',    '-',    0x18E,  0x14A},  // keypad -
    {0x6E,   '.',    0x153,  0x193,  -1},     // keypad . / Del
    {0x6F,   '/',    '/',    0x195,  0x1A4},  // keypad /
    {0x70,   0x13B,  0x154,  0x15E,  0x168},  // F1
    {0x71,   0x13C,  0x155,  0x15F,  0x169},  // F2
    {0x72,   0x13D,  0x156,  0x160,  0x16A},  // F3
    {0x73,   0x13E,  0x157,  0x161,  0x16B},  // F4
    {0x74,   0x13F,  0x158,  0x162,  0x16C},  // F5
    {0x75,   0x140,  0x159,  0x163,  0x16D},  // F6
    {0x76,   0x141,  0x15A,  0x164,  0x16E},  // F7
    {0x77,   0x142,  0x15B,  0x165,  0x16F},  // F8
    {0x78,   0x143,  0x15C,  0x166,  0x170},  // F9
    {0x79,   0x144,  0x15D,  0x167,  0x171},  // F10
    {0x7A,   0x185,  0x187,  0x189,  0x18B},  // F11
    {0x7B,   0x186,  0x188,  0x18A,  0x18C},  // F12
    {0xBA,   ';',    ':',    -1,     0x127},
    {0xBB,   '=',    '+',    -1,     0x183},
    {0xBC,   ',',    '<',    -1,     0x133},
    {0xBD,   '-',    '_',    0x1F,   0x182},
    {0xBE,   '.',    '>',    -1,     0x134},
    {0xBF,   '/',    '?',    -1,     0x135},
    {0xC0,   '`',    '~',    -1,     0x129},
    {0xDB,   '[',    '{',    0x1B,   0x11A},
    {0xDC,   '\\',   '|',    0x1C,   0x12B},
    {0xDD,   ']',    '}',    0x1D,   0x11B},
    {0xDE,   '\'',   '"',    -1,     0x128},
    {-1,     -1,     -1,     -1,     -1},
};

static int held_key = -1;  // second code of a two-code key, for the next call

int key_code_from_record(const KEY_EVENT_RECORD *key)
{
    const key_row *row = key_table;
    while (row->vk != -1 && row->vk != key->wVirtualKeyCode)
        row++;
    if (row->vk == -1)
        return -1;
    DWORD state = key->dwControlKeyState;
    if (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED))
        return row->alt;
    if (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED))
        return row->ctrl;
    if (state & SHIFT_PRESSED)
        return row->shift;
    if (row->vk >= 'A' && row->vk <= 'Z')
        return static_cast<unsigned char>(key->uChar.AsciiChar);  // follows Caps Lock
    return row->normal;
}

static int read_console_key(HANDLE input)
{
    for (;;) {
        INPUT_RECORD record;
        DWORD count = 0;
        if (!ReadConsoleInputA(input, &record, 1, &count))
            return -1;
        if (count != 1 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
            continue;
        int value = key_code_from_record(&record.Event.KeyEvent);
        if (value < 0)
            continue;
        if (value >= 0x100) {
            held_key = value & 0xFF;
            return 0;
        }
        return value;
    }
}

int read_key(void)
{
    if (held_key >= 0) {
        int code = held_key;
        held_key = -1;
        return code;
    }
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved_mode = 0;
    if (!GetConsoleMode(input, &saved_mode))
        return -1;
    const DWORD cooked = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
    bool switched = (saved_mode & cooked) != 0;
    if (switched && !SetConsoleMode(input, saved_mode & ~cooked))
        return -1;
    int code = read_console_key(input);
    if (switched && !SetConsoleMode(input, saved_mode)) {
        held_key = -1;
        code = -1;
    }
    return code;
}
