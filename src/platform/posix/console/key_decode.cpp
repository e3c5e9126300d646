// Terminal bytes to Windows key records. A terminal sends a key as one byte,
// as ESC and the key's bytes when Alt is held, or as an xterm/VT220 control
// sequence; each record carries the virtual-key code, character and modifiers
// a Windows console reports for the same key on the US layout, so the key
// table cannot tell the difference. The scan code, which it never reads, is 0.
// Pure and bounded: nothing at or past `length` is read, and every call ends.
#include "console.h"

#include <cstring>

static const DWORD SHIFT = SHIFT_PRESSED;
static const DWORD CTRL = LEFT_CTRL_PRESSED;
static const DWORD ALT = LEFT_ALT_PRESSED;

static const unsigned char ESC = 0x1B;

// The longest control sequence taken apart; a longer one is dropped.
static const size_t max_sequence = 16;

struct ascii_row {
    WORD vk;
    DWORD state;
};

// Bytes 0 to 127 as the US layout types them: the key and the modifiers held.
// A control byte is Ctrl with the key of its character.
static const ascii_row ascii_keys[128] = {
    {0x32, CTRL | SHIFT},  // 0x00 Ctrl+@
    {0x41, CTRL        },  // 0x01 Ctrl+A
    {0x42, CTRL        },  // 0x02 Ctrl+B
    {0x43, CTRL        },  // 0x03 Ctrl+C
    {0x44, CTRL        },  // 0x04 Ctrl+D
    {0x45, CTRL        },  // 0x05 Ctrl+E
    {0x46, CTRL        },  // 0x06 Ctrl+F
    {0x47, CTRL        },  // 0x07 Ctrl+G
    {0x48, CTRL        },  // 0x08 Ctrl+H, also Ctrl+Backspace
    {0x09, 0           },  // 0x09 Tab
    {0x0D, 0           },  // 0x0A Enter (a terminal with ICRNL turns CR into LF)
    {0x4B, CTRL        },  // 0x0B Ctrl+K
    {0x4C, CTRL        },  // 0x0C Ctrl+L
    {0x0D, 0           },  // 0x0D Enter
    {0x4E, CTRL        },  // 0x0E Ctrl+N
    {0x4F, CTRL        },  // 0x0F Ctrl+O
    {0x50, CTRL        },  // 0x10 Ctrl+P
    {0x51, CTRL        },  // 0x11 Ctrl+Q
    {0x52, CTRL        },  // 0x12 Ctrl+R
    {0x53, CTRL        },  // 0x13 Ctrl+S
    {0x54, CTRL        },  // 0x14 Ctrl+T
    {0x55, CTRL        },  // 0x15 Ctrl+U
    {0x56, CTRL        },  // 0x16 Ctrl+V
    {0x57, CTRL        },  // 0x17 Ctrl+W
    {0x58, CTRL        },  // 0x18 Ctrl+X
    {0x59, CTRL        },  // 0x19 Ctrl+Y
    {0x5A, CTRL        },  // 0x1A Ctrl+Z
    {0x1B, 0           },  // 0x1B Esc
    {0xDC, CTRL        },  // 0x1C Ctrl+backslash
    {0xDD, CTRL        },  // 0x1D Ctrl+]
    {0x36, CTRL | SHIFT},  // 0x1E Ctrl+^
    {0xBD, CTRL | SHIFT},  // 0x1F Ctrl+_
    {0x20, 0           },  // 0x20 Space
    {0x31, SHIFT       },  // 0x21 !
    {0xDE, SHIFT       },  // 0x22 "
    {0x33, SHIFT       },  // 0x23 #
    {0x34, SHIFT       },  // 0x24 $
    {0x35, SHIFT       },  // 0x25 %
    {0x37, SHIFT       },  // 0x26 &
    {0xDE, 0           },  // 0x27 '
    {0x39, SHIFT       },  // 0x28 (
    {0x30, SHIFT       },  // 0x29 )
    {0x38, SHIFT       },  // 0x2A *
    {0xBB, SHIFT       },  // 0x2B +
    {0xBC, 0           },  // 0x2C ,
    {0xBD, 0           },  // 0x2D -
    {0xBE, 0           },  // 0x2E .
    {0xBF, 0           },  // 0x2F /
    {0x30, 0           },  // 0x30 0
    {0x31, 0           },  // 0x31 1
    {0x32, 0           },  // 0x32 2
    {0x33, 0           },  // 0x33 3
    {0x34, 0           },  // 0x34 4
    {0x35, 0           },  // 0x35 5
    {0x36, 0           },  // 0x36 6
    {0x37, 0           },  // 0x37 7
    {0x38, 0           },  // 0x38 8
    {0x39, 0           },  // 0x39 9
    {0xBA, SHIFT       },  // 0x3A :
    {0xBA, 0           },  // 0x3B ;
    {0xBC, SHIFT       },  // 0x3C <
    {0xBB, 0           },  // 0x3D =
    {0xBE, SHIFT       },  // 0x3E >
    {0xBF, SHIFT       },  // 0x3F ?
    {0x32, SHIFT       },  // 0x40 @
    {0x41, SHIFT       },  // 0x41 A
    {0x42, SHIFT       },  // 0x42 B
    {0x43, SHIFT       },  // 0x43 C
    {0x44, SHIFT       },  // 0x44 D
    {0x45, SHIFT       },  // 0x45 E
    {0x46, SHIFT       },  // 0x46 F
    {0x47, SHIFT       },  // 0x47 G
    {0x48, SHIFT       },  // 0x48 H
    {0x49, SHIFT       },  // 0x49 I
    {0x4A, SHIFT       },  // 0x4A J
    {0x4B, SHIFT       },  // 0x4B K
    {0x4C, SHIFT       },  // 0x4C L
    {0x4D, SHIFT       },  // 0x4D M
    {0x4E, SHIFT       },  // 0x4E N
    {0x4F, SHIFT       },  // 0x4F O
    {0x50, SHIFT       },  // 0x50 P
    {0x51, SHIFT       },  // 0x51 Q
    {0x52, SHIFT       },  // 0x52 R
    {0x53, SHIFT       },  // 0x53 S
    {0x54, SHIFT       },  // 0x54 T
    {0x55, SHIFT       },  // 0x55 U
    {0x56, SHIFT       },  // 0x56 V
    {0x57, SHIFT       },  // 0x57 W
    {0x58, SHIFT       },  // 0x58 X
    {0x59, SHIFT       },  // 0x59 Y
    {0x5A, SHIFT       },  // 0x5A Z
    {0xDB, 0           },  // 0x5B [
    {0xDC, 0           },  // 0x5C backslash
    {0xDD, 0           },  // 0x5D ]
    {0x36, SHIFT       },  // 0x5E ^
    {0xBD, SHIFT       },  // 0x5F _
    {0xC0, 0           },  // 0x60 `
    {0x41, 0           },  // 0x61 a
    {0x42, 0           },  // 0x62 b
    {0x43, 0           },  // 0x63 c
    {0x44, 0           },  // 0x64 d
    {0x45, 0           },  // 0x65 e
    {0x46, 0           },  // 0x66 f
    {0x47, 0           },  // 0x67 g
    {0x48, 0           },  // 0x68 h
    {0x49, 0           },  // 0x69 i
    {0x4A, 0           },  // 0x6A j
    {0x4B, 0           },  // 0x6B k
    {0x4C, 0           },  // 0x6C l
    {0x4D, 0           },  // 0x6D m
    {0x4E, 0           },  // 0x6E n
    {0x4F, 0           },  // 0x6F o
    {0x50, 0           },  // 0x70 p
    {0x51, 0           },  // 0x71 q
    {0x52, 0           },  // 0x72 r
    {0x53, 0           },  // 0x73 s
    {0x54, 0           },  // 0x74 t
    {0x55, 0           },  // 0x75 u
    {0x56, 0           },  // 0x76 v
    {0x57, 0           },  // 0x77 w
    {0x58, 0           },  // 0x78 x
    {0x59, 0           },  // 0x79 y
    {0x5A, 0           },  // 0x7A z
    {0xDB, SHIFT       },  // 0x7B {
    {0xDC, SHIFT       },  // 0x7C |
    {0xDD, SHIFT       },  // 0x7D }
    {0xC0, SHIFT       },  // 0x7E ~
    {0x08, 0           },  // 0x7F Backspace
};

struct final_row {
    unsigned char final;
    WORD vk;
    char ascii;
    DWORD state;
};

// Keys named by the final byte of ESC [ ... and of ESC O ... alike.
static const final_row cursor_keys[] = {
    {'A', 0x26, 0, 0},  // Up
    {'B', 0x28, 0, 0},  // Down
    {'C', 0x27, 0, 0},  // Right
    {'D', 0x25, 0, 0},  // Left
    {'E', 0x0C, 0, 0},  // keypad 5 without Num Lock
    {'F', 0x23, 0, 0},  // End
    {'H', 0x24, 0, 0},  // Home
    {'P', 0x70, 0, 0},  // F1
    {'Q', 0x71, 0, 0},  // F2
    {'R', 0x72, 0, 0},  // F3
    {'S', 0x73, 0, 0},  // F4
    {0,   0,    0, 0},
};

// Keys named by the final byte of ESC [ ... alone.
static const final_row csi_keys[] = {
    {'Z', 0x09, '\t', SHIFT},  // Shift+Tab
    {'a', 0x26, 0,    SHIFT},  // rxvt Shift+Up
    {'b', 0x28, 0,    SHIFT},  // rxvt Shift+Down
    {'c', 0x27, 0,    SHIFT},  // rxvt Shift+Right
    {'d', 0x25, 0,    SHIFT},  // rxvt Shift+Left
    {0,   0,    0,    0    },
};

// Keys named by the final byte of ESC O ... alone (rxvt's Ctrl+cursor keys
// and the application keypad).
static const final_row ss3_keys[] = {
    {'a', 0x26, 0,    CTRL },  // rxvt Ctrl+Up
    {'b', 0x28, 0,    CTRL },  // rxvt Ctrl+Down
    {'c', 0x27, 0,    CTRL },  // rxvt Ctrl+Right
    {'d', 0x25, 0,    CTRL },  // rxvt Ctrl+Left
    {'M', 0x0D, '\r', 0    },  // keypad Enter
    {'j', 0x6A, '*',  0    },  // keypad *
    {'k', 0x6B, '+',  0    },  // keypad +
    {'m', 0x6D, '-',  0    },  // keypad -
    {'n', 0x6E, '.',  0    },  // keypad .
    {'o', 0x6F, '/',  0    },  // keypad /
    {'p', 0x60, '0',  0    },  // keypad 0
    {'q', 0x61, '1',  0    },  // keypad 1
    {'r', 0x62, '2',  0    },  // keypad 2
    {'s', 0x63, '3',  0    },  // keypad 3
    {'t', 0x64, '4',  0    },  // keypad 4
    {'u', 0x65, '5',  0    },  // keypad 5
    {'v', 0x66, '6',  0    },  // keypad 6
    {'w', 0x67, '7',  0    },  // keypad 7
    {'x', 0x68, '8',  0    },  // keypad 8
    {'y', 0x69, '9',  0    },  // keypad 9
    {0,   0,    0,    0    },
};

struct number_row {
    int number;
    WORD vk;
};

// Keys named by the number of ESC [ n ~ (VT220; 7 and 8 as rxvt sends them).
static const number_row tilde_keys[] = {
    {1,  0x24},  // Home (VT220 Find)
    {2,  0x2D},  // Insert
    {3,  0x2E},  // Delete
    {4,  0x23},  // End (VT220 Select)
    {5,  0x21},  // PgUp
    {6,  0x22},  // PgDn
    {7,  0x24},  // Home
    {8,  0x23},  // End
    {11, 0x70},  // F1
    {12, 0x71},  // F2
    {13, 0x72},  // F3
    {14, 0x73},  // F4
    {15, 0x74},  // F5
    {17, 0x75},  // F6
    {18, 0x76},  // F7
    {19, 0x77},  // F8
    {20, 0x78},  // F9
    {21, 0x79},  // F10
    {23, 0x7A},  // F11
    {24, 0x7B},  // F12
    {0,  0   },
};

// A control sequence after ESC [ or ESC O: its length with the final byte, the
// final byte (0 when a byte that cannot be in a sequence cut it short) and the
// first two numeric parameters.
struct control_sequence {
    size_t length;
    unsigned char final;
    int params[2];
    int separators;
    bool foreign;
};

static void set_key(INPUT_RECORD *record, WORD vk, char ascii, DWORD state)
{
    record->EventType = KEY_EVENT;
    KEY_EVENT_RECORD *key = &record->Event.KeyEvent;
    key->bKeyDown = TRUE;
    key->wRepeatCount = 1;
    key->wVirtualKeyCode = vk;
    key->uChar.AsciiChar = ascii;
    key->dwControlKeyState = state;
}

static void add_state(INPUT_RECORD *record, DWORD state)
{
    if (record->EventType == KEY_EVENT)
        record->Event.KeyEvent.dwControlKeyState |= state;
}

// One byte on its own. Bytes 128 to 255 (a code page or UTF-8 byte) have no
// key of the US layout: virtual-key code 0 with the byte as character.
static void decode_byte(unsigned char byte, INPUT_RECORD *record)
{
    if (byte >= 0x80) {
        set_key(record, 0, static_cast<char>(byte), 0);
        return;
    }
    const ascii_row *row = &ascii_keys[byte];
    char ascii = byte == '\n' ? '\r' : byte == 0x7F ? '\b' : static_cast<char>(byte);
    set_key(record, row->vk, ascii, row->state);
}

// The xterm modifier parameter: m - 1 holds 1 Shift, 2 Alt, 4 Ctrl, 8 Meta.
static DWORD xterm_state(int m)
{
    if (m < 2 || m > 16)
        return 0;
    int bits = m - 1;
    DWORD state = 0;
    if (bits & 1)
        state |= SHIFT;
    if (bits & (2 | 8))
        state |= ALT;
    if (bits & 4)
        state |= CTRL;
    return state;
}

// Returns the sequence's length, or 0 when the bytes end inside it.
static size_t scan_sequence(const unsigned char *bytes, size_t length, control_sequence *seq)
{
    memset(seq, 0, sizeof *seq);
    size_t i = 2;
    for (; i < length && i < max_sequence; i++) {
        unsigned char c = bytes[i];
        if (c >= '0' && c <= '9') {
            if (seq->separators < 2 && seq->params[seq->separators] < 10000)
                seq->params[seq->separators] = seq->params[seq->separators] * 10 + (c - '0');
        } else if (c == ';') {
            seq->separators++;
        } else if ((c >= 0x40 && c <= 0x7E) || c == '$') {  // rxvt ends a Shift+key with $
            seq->final = c;
            seq->length = i + 1;
            return seq->length;
        } else if (c >= 0x20 && c <= 0x3F) {
            seq->foreign = true;  // private marker, sub-parameter or intermediate: no key
        } else {
            seq->length = i;
            return seq->length;
        }
    }
    if (i < max_sequence)
        return 0;
    seq->length = i;
    return seq->length;
}

static const final_row *find_final(const final_row *table, unsigned char final)
{
    for (; table->final; table++)
        if (table->final == final)
            return table;
    return nullptr;
}

static const number_row *find_number(int number)
{
    for (const number_row *row = tilde_keys; row->number; row++)
        if (row->number == number)
            return row;
    return nullptr;
}

// Leaves record->EventType at 0 when the sequence names no key.
static void decode_sequence_key(bool csi, const control_sequence *seq, INPUT_RECORD *record)
{
    if (seq->foreign)
        return;
    unsigned char final = seq->final;
    if (csi && (final == '~' || final == '$' || final == '^' || final == '@')) {
        const number_row *row = find_number(seq->params[0]);
        if (!row || seq->separators > 1)
            return;
        // rxvt marks the modifiers by the final byte, xterm by a second parameter.
        DWORD state = final == '$' ? SHIFT : final == '^' ? CTRL : final == '@' ? CTRL | SHIFT : 0;
        if (seq->separators == 1)
            state |= xterm_state(seq->params[1]);
        set_key(record, row->vk, 0, state);
        return;
    }
    const final_row *row = find_final(csi ? csi_keys : ss3_keys, final);
    if (!row)
        row = find_final(cursor_keys, final);
    if (!row || seq->separators > 1)
        return;
    // ESC [ 1 ; m A puts the modifier second; older xterms sent ESC O m P.
    int m = seq->separators == 1 ? seq->params[1] : csi ? 0 : seq->params[0];
    set_key(record, row->vk, row->ascii, row->state | xterm_state(m));
}

// ESC [ or ESC O and what follows. Either alone is Alt with [ or O.
static size_t decode_sequence(const unsigned char *bytes, size_t length, bool more_may_follow, INPUT_RECORD *record)
{
    bool csi = bytes[1] == '[';
    if (length == 2) {
        if (more_may_follow)
            return 0;
        decode_byte(bytes[1], record);
        add_state(record, ALT);
        return 2;
    }
    if (csi && bytes[2] == '[') {  // Linux console F1-F5: ESC [ [ A to E
        if (length == 3)
            return more_may_follow ? 0 : 3;
        if (bytes[3] < 'A' || bytes[3] > 'E')
            return 3;
        set_key(record, static_cast<WORD>(0x70 + bytes[3] - 'A'), 0, 0);
        return 4;
    }
    control_sequence seq;
    if (scan_sequence(bytes, length, &seq) == 0)
        return more_may_follow ? 0 : length;  // cut short for good: dropped
    if (seq.final == 0 && seq.length == 2) {
        decode_byte(bytes[1], record);
        add_state(record, ALT);
        return 2;
    }
    if (seq.final != 0)
        decode_sequence_key(csi, &seq, record);
    return seq.length;
}

static size_t decode_escape(const unsigned char *bytes, size_t length, bool more_may_follow, INPUT_RECORD *record)
{
    if (length == 1) {
        if (more_may_follow)
            return 0;
        decode_byte(ESC, record);
        return 1;
    }
    unsigned char next = bytes[1];
    if (next == '[' || next == 'O')
        return decode_sequence(bytes, length, more_may_follow, record);
    if (next == ESC) {
        if (length == 2 && more_may_follow)
            return 0;
        if (length > 2 && (bytes[2] == '[' || bytes[2] == 'O')) {  // Alt with a sequence key
            size_t used = decode_sequence(bytes + 1, length - 1, more_may_follow, record);
            if (used == 0)
                return 0;
            add_state(record, ALT);
            return used + 1;
        }
        decode_byte(ESC, record);  // Esc pressed twice: the first stands alone
        return 1;
    }
    decode_byte(next, record);
    add_state(record, ALT);
    return 2;
}

size_t posix_decode_key(const unsigned char *bytes, size_t length, bool more_may_follow, INPUT_RECORD *record)
{
    memset(record, 0, sizeof *record);
    if (length == 0)
        return 0;
    if (bytes[0] != ESC) {
        decode_byte(bytes[0], record);
        return 1;
    }
    return decode_escape(bytes, length, more_may_follow, record);
}
