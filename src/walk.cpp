#include "walk.h"

#include "errors.h"
#include "name_checks.h"
#include "output.h"

#include <cstdlib>
#include <cstring>

bool opt_files_only = false;
bool opt_no_children = false;
bool ask_files = false;
bool ask_dirs = false;
bool did_something = false;

// ---------------------------------------------------------------------------
// Key reader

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

static int upper_ascii(int c)
{
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

static bool is_answer(int c)
{
    return c == 'Y' || c == 'N' || c == 'X' || c == 'Q';
}

// The letter, always in upper case, ends the prompt's line.
static int echo_answer(int letter)
{
    out_char(letter);
    out_char('\n');
    return letter;
}

// A line of piped answers longer than this counts as ending here, so input
// without newlines (/dev/zero) still gives an answer.
static const int answer_line_max = 1024;

// Standard input is no console (a pipe, a file): each answer is one line of
// it, read up to and including its newline, answer_line_max bytes or the end
// of input. The first Y, N, X or Q in the line, in either case, answers; a
// Ctrl-C before it, a line without one and the end of input answer Quit,
// silently, so that input that is no answer never touches anything.
static int answer_from_input(void)
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    int answer = 0;
    for (int used = 0; used < answer_line_max; used++) {
        unsigned char byte = 0;
        DWORD count = 0;
        if (!ReadFile(input, &byte, 1, &count, nullptr) || count == 0)
            break;
        int code = upper_ascii(byte);
        if (answer == 0 && (code == 3 || is_answer(code)))
            answer = code;
        if (byte == '\n')
            break;
    }
    return is_answer(answer) ? echo_answer(answer) : 'Q';
}

int ask_answer(void)
{
    for (;;) {
        int code = read_key();
        if (code < 0)
            return answer_from_input();
        code = upper_ascii(code);
        if (code == 3)
            return 'Q';
        if (is_answer(code))
            return echo_answer(code);
    }
}

// ---------------------------------------------------------------------------
// File operations

int clear_attributes(const char *path)
{
    return SetFileAttributesA(path, 0) ? 0 : set_error_from_os();
}

int erase_file(const char *path)
{
    return call_while_busy(DeleteFileA, path, BUSY_RETRY_TRIES) ? 0 : set_error_from_os();
}

int erase_dir(const char *path)
{
    return call_while_busy(RemoveDirectoryA, path, BUSY_RETRY_TRIES) ? 0 : set_error_from_os();
}

// ---------------------------------------------------------------------------
// Buffers made at the size they need

struct text_buffer {
    char *text;
    size_t size;
};

// Grows `buffer` to hold `size` bytes, its text kept; false when memory ran
// out, with the last error saying so.
static bool reserve(text_buffer *buffer, size_t size)
{
    if (size <= buffer->size)
        return true;
    size_t grown = buffer->size ? buffer->size : 256;
    while (grown < size)
        grown *= 2;
    char *text = static_cast<char *>(realloc(buffer->text, grown));
    if (text == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    buffer->text = text;
    buffer->size = grown;
    return true;
}

static text_buffer full_buffer;

const char *full_path(const char *path)
{
    // Asked for its size, then called with it; asked again should the
    // answer have grown in between.
    DWORD size = GetFullPathNameA(path, 0, nullptr, nullptr);
    for (;;) {
        if (size == 0 || !reserve(&full_buffer, size))
            return nullptr;
        DWORD length = GetFullPathNameA(path, size, full_buffer.text, nullptr);
        if (length == 0)
            return nullptr;
        if (length < size)
            return full_buffer.text;
        size = length;
    }
}

// ---------------------------------------------------------------------------
// The walk
//
// The walk keeps its own stack, a few words a level, rather than a call per
// level, so that a tree as deep as memory allows is cleared within any
// thread's stack. The path it is in is one buffer: each directory's path,
// then a backslash and the name in hand.

static text_buffer walk_path;
static text_buffer pattern_buffer;

// One directory the walk is in.
struct walk_level {
    HANDLE listing;
    size_t length;      // of its path in walk_path
    bool has_entry;     // `entry` holds its next entry
    bool kept;          // something in it stays
};

static walk_level *levels;
static size_t level_count;
static size_t level_capacity;
static WIN32_FIND_DATAA entry;  // the innermost listing's entry in hand

// A failed step names its item on the line before the error message: "Cannot
// delete file", "Cannot remove directory" or "Cannot list", then its path
// (the path of a directory, and for an entry whose path could not be made,
// the name after it).
static int report_failure(const char *step, const char *path, const char *name)
{
    out_printf("Cannot %s %s%s%s !\n", step, path, *name ? "\\" : "", name);
    report_error();
    return TREE_STOP;
}

static int fail_with_error(const char *step, const char *path, const char *name)
{
    set_error_from_os();
    return report_failure(step, path, name);
}

// The path of a directory the walk is in, the first `length` bytes of its buffer.
static const char *dir_path(size_t length)
{
    walk_path.text[length] = '\0';
    return walk_path.text;
}

// Prints the prompt and asks until one of the four answers comes.
static int ask(const char *format, const char *path)
{
    for (;;) {
        out_printf(format, path);
        int answer = ask_answer();
        if (is_answer(answer))
            return answer;
    }
}

static int delete_file(const char *path, DWORD attributes, bool *kept)
{
    if (ask_files) {
        int answer = ask("Delete file %s ? [Yes/No/X/Quit] ", path);
        if (answer == 'Q')
            return TREE_STOP;
        if (answer == 'N') {
            *kept = true;
            return TREE_DONE;
        }
        if (answer == 'X')
            ask_files = ask_dirs = false;
    }
    if (!out_step_begin())
        return TREE_STOP;
    // Attributes change only on a file about to go: one kept at the prompt stays exactly as it was.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        out_printf("Modify attributes of %s !\n", path);
        if (clear_attributes(path) != 0) {
            out_step_end();
            report_error();  // the line above names the file
            return TREE_STOP;
        }
    }
    if (erase_file(path) != 0) {
        out_step_end();
        return report_failure("delete file", path, "");
    }
    did_something = true;
    // Printed once it is true: a deletion that fails leaves no deletion line.
    out_printf("File %s deleted!\n", path);
    out_step_end();
    return TREE_DONE;
}

// The directory whose path is the first `length` bytes of the walk's path,
// its entries dealt with: removed, unless it is a root or something in it
// stays.
static int finish_dir(size_t length, bool is_root, bool kept)
{
    char *path = walk_path.text;
    path[length] = '\0';
    if (opt_files_only || opt_no_children || kept || is_root)
        return kept ? TREE_KEPT : TREE_DONE;
    if (ask_dirs) {
        int answer = ask("Remove directory %s ? [Yes/No/X/Quit] ", path);
        if (answer == 'Q')
            return TREE_STOP;
        if (answer == 'N')
            return TREE_KEPT;
        if (answer == 'X')
            ask_files = ask_dirs = false;
    }
    // C:. and C:A name a drive's current directory or something right
    // beside it: emptied, never removed.
    if (length >= 2 && path[length - 2] == ':')
        return TREE_DONE;
    if (!out_step_begin())
        return TREE_STOP;
    if (erase_dir(path) != 0) {
        out_step_end();
        return report_failure("remove directory", path, "");
    }
    did_something = true;
    out_printf("Directory %s removed!\n", path);
    out_step_end();
    return TREE_DONE;
}

// The full path of the listing pattern "path\*.*", which matches every
// entry, for the first `length` bytes of `path`; null with the last error set.
static const char *full_pattern(const char *path, size_t length)
{
    if (!reserve(&pattern_buffer, length + 5))
        return nullptr;
    memcpy(pattern_buffer.text, path, length);
    memcpy(pattern_buffer.text + length, "\\*.*", 5);
    return full_path(pattern_buffer.text);
}

// Starts listing the directory whose path is the first `length` bytes of
// the walk's path, as the innermost level, its first entry in hand.
static int enter_dir(size_t length)
{
    if (level_count == level_capacity) {
        size_t grown = level_capacity ? level_capacity * 2 : 64;
        void *array = realloc(levels, grown * sizeof *levels);
        if (array == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return fail_with_error("list", dir_path(length), "");
        }
        levels = static_cast<walk_level *>(array);
        level_capacity = grown;
    }
    // A full path refused (a typed path that names no one thing) counts as
    // a listing refused.
    const char *full = full_pattern(walk_path.text, length);
    HANDLE listing = full ? FindFirstFileA(full, &entry) : INVALID_HANDLE_VALUE;
    if (listing == nullptr || listing == INVALID_HANDLE_VALUE) {
        set_error_from_os();
        // A named path that names nothing: the message alone, the path being the user's own words.
        if (level_count == 0 && error_number == 2) {
            report_error();
            return TREE_STOP;
        }
        return report_failure("list", dir_path(length), "");
    }
    levels[level_count++] = {listing, length, true, false};
    return TREE_DONE;
}

// Deals with the innermost level's entry in hand: a file is deleted, a
// directory entered (or, as a link, removed as it is).
static int take_entry(walk_level *level)
{
    const char *name = entry.cFileName;
    // Only "." and ".." are passed over: .git and every other dot-name is part of the tree.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return TREE_DONE;
    size_t prefix_length = level->length + 1;
    size_t name_length = strlen(name);
    DWORD attributes = entry.dwFileAttributes;
    const char *step = !(attributes & FILE_ATTRIBUTE_DIRECTORY)         ? "delete file"
                       : (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? "remove directory"
                                                                          : "list";
    if (!reserve(&walk_path, prefix_length + name_length + 1))
        return fail_with_error(step, dir_path(level->length), name);
    char *child = walk_path.text;
    child[level->length] = '\\';
    memcpy(child + prefix_length, name, name_length + 1);
    // A name that path syntax reads as several, or as "." or "..", would lead
    // elsewhere than the entry listed: the walk goes no further.
    if (is_path_syntax(child, prefix_length)) {
        set_error_from_code(ERROR_INVALID_NAME);
        return report_failure(step, dir_path(level->length), name);
    }

    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return delete_file(child, attributes, &level->kept);
    if (opt_no_children)
        return TREE_DONE;
    // A link or mount point is never entered, what it leads to is outside: it goes as an empty directory.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return enter_dir(prefix_length + name_length);
    int result = finish_dir(prefix_length + name_length, false, false);
    if (result == TREE_KEPT)
        level->kept = true;
    return result == TREE_STOP ? TREE_STOP : TREE_DONE;
}

// Only the end of the entries ends a listing: one that fails has not shown
// the whole directory, and what it has not shown is not cleared.
static int next_entry(walk_level *level)
{
    level->has_entry = FindNextFileA(level->listing, &entry) != FALSE;
    if (level->has_entry || GetLastError() == ERROR_NO_MORE_FILES)
        return TREE_DONE;
    return fail_with_error("list", dir_path(level->length), "");
}

static int stop_walk(void)
{
    while (level_count > 0)
        FindClose(levels[--level_count].listing);
    return TREE_STOP;
}

// Clears the directory whose path is the first `length` bytes of the walk's
// path, depth first; each directory goes once the walk is back out of it.
static int remove_level(size_t length, bool is_root)
{
    if (enter_dir(length) == TREE_STOP)
        return TREE_STOP;
    for (;;) {
        walk_level *level = &levels[level_count - 1];
        if (level->has_entry) {
            size_t depth = level_count;
            if (take_entry(level) == TREE_STOP)
                return stop_walk();
            // A directory just entered has its own first entry in hand.
            if (level_count == depth && next_entry(&levels[level_count - 1]) == TREE_STOP)
                return stop_walk();
            continue;
        }
        FindClose(level->listing);
        level_count--;
        int result = finish_dir(level->length, is_root && level_count == 0, level->kept);
        if (level_count == 0)
            return result;
        if (result == TREE_STOP)
            return stop_walk();
        walk_level *outer = &levels[level_count - 1];
        if (result == TREE_KEPT)
            outer->kept = true;
        if (next_entry(outer) == TREE_STOP)
            return stop_walk();
    }
}

static bool is_directory_link(const char *path)
{
    DWORD attributes = GetFileAttributesA(path);
    const DWORD link = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & link) == link;
}

// C:/, C:\TMP\.. or . in a root name the root as surely as C:\ does, and
// get its warning rather than being cleared without a word.
static bool names_drive_root(const char *path, size_t length)
{
    const char *full = full_pattern(path, length);
    if (full == nullptr)
        return false;  // the walk reports it
    return full[0] != '\0' && full[1] == ':' && strcmp(full + 2, "\\*.*") == 0;
}

int remove_tree(char *path)
{
    size_t length = strlen(path);
    while (length > 0 && path[length - 1] == '\\')
        path[--length] = '\0';

    // The empty path names the current drive's root, as C: and any other spelling of a root do.
    bool is_root = length == 0 || path[length - 1] == ':' || names_drive_root(path, length);
    if (is_root) {
        out_printf("WARNING! %s\\ is a root directory!  Continue anyway? [Yes/No] ", path);
        if (ask_answer() != 'Y')
            return TREE_NOTHING;
        out_line("");
    }
    if (!reserve(&walk_path, length + 1))
        return fail_with_error("list", path, "");
    memcpy(walk_path.text, path, length + 1);
    // A named directory link is removed as a link, never listed through. C:.
    // is the current directory itself, never removed, only emptied: cleared
    // from inside, a mount's root (which is such a link) is emptied whole.
    bool is_here = length >= 2 && path[length - 2] == ':' && path[length - 1] == '.';
    if (!is_root && !is_here && is_directory_link(path))
        return finish_dir(length, false, false);
    return remove_level(length, is_root);
}
