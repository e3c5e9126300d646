// The argument vector: the command line split at blanks and tabs, double
// quotes grouping, backslash-quote standing for a quote, and every token with
// a * or ? outside quotes replaced by the entries of its directory it matches.
//
// Storage is allocated once and never freed: one copy of the command line
// that the plain tokens point into, an allocation of its own for entry 0 and
// for each expanded path, and the array itself, grown 16 slots at a time.

#include "args.h"

#include "name_checks.h"
#include "platform.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

int arg_count;
char **arg_vector;
int arg_capacity;
int arg_failing_allocation;
const char *arg_refused;

enum { ARG_SLOTS_STEP = 16 };

static char *line_copy;     // the command-line copy, for free_argv
static size_t line_copy_size;
static int refused_at;      // index of the first refused entry, or -1

// Memory ran out before anything else ran: standard output is not set up
// yet, so the message goes straight to the standard-error handle.
[[noreturn]] static void fatal_no_space(const char *message)
{
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written;
    WriteFile(error, "\r\n", 2, &written, nullptr);
    WriteFile(error, message, static_cast<DWORD>(strlen(message)), &written, nullptr);
    WriteFile(error, "\r\n", 2, &written, nullptr);
    ExitProcess(1);
}

static bool allocation_refused(void)
{
    return arg_failing_allocation > 0 && --arg_failing_allocation == 0;
}

static void *allocate(size_t size, const char *message)
{
    void *block = allocation_refused() ? nullptr : malloc(size);
    if (block == nullptr)
        fatal_no_space(message);
    return block;
}

static void grow_vector(void)
{
    size_t slots = static_cast<size_t>(arg_capacity) + ARG_SLOTS_STEP;
    void *array = allocation_refused() ? nullptr : realloc(arg_vector, slots * sizeof *arg_vector);
    if (array == nullptr)
        fatal_no_space("No space for command line argument vector");
    arg_vector = static_cast<char **>(array);
    arg_capacity = static_cast<int>(slots);
}

// A new string made of `head` (its first head_length bytes) and `tail`.
static char *new_entry(const char *head, size_t head_length, const char *tail)
{
    size_t tail_length = strlen(tail);
    char *entry = static_cast<char *>(allocate(head_length + tail_length + 1, "No space for command line argument"));
    memcpy(entry, head, head_length);
    memcpy(entry + head_length, tail, tail_length + 1);
    return entry;
}

void append_arg(const char *text, bool copy)
{
    if (arg_count == arg_capacity)
        grow_vector();
    if (copy)
        arg_vector[arg_count] = new_entry(text, strlen(text), "");
    else
        arg_vector[arg_count] = const_cast<char *>(text);
    arg_count++;
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Copies one character to *out by the backslash-quote rule and returns
// where reading goes on.
static const char *copy_char(const char *in, char **out)
{
    if (in[0] == '\\' && in[1] == '"') {
        *(*out)++ = '"';
        return in + 2;
    }
    *(*out)++ = *in;
    return in + 1;
}

static const char *skip_program_name(const char *line)
{
    while (is_blank(*line))
        line++;
    if (*line == '"') {
        line++;
        while (*line != '\0' && *line != '"' && *line != '\t')
            line++;
        if (*line == '"')
            line++;
    } else {
        while (*line != '\0' && !is_blank(*line))
            line++;
    }
    return line;
}

// Reads one token from `in` into `out`, quotes resolved. Returns where the
// token ended (a blank, a tab or the end of the line) and sets *wild when a
// * or ? stood outside quotes.
static const char *read_token(const char *in, char *out, bool *wild)
{
    *wild = false;
    while (*in != '\0' && !is_blank(*in)) {
        if (*in == '"') {
            in++;
            while (*in != '\0' && *in != '"')
                in = copy_char(in, &out);
            if (*in == '"')
                in++;
        } else {
            if (*in == '*' || *in == '?')
                *wild = true;
            in = copy_char(in, &out);
        }
    }
    *out = '\0';
    return in;
}

// Entry 0, the program's own path at whatever length: GetModuleFileNameA
// keeps what fits of a longer path, so the buffer grows until it all fits.
// The NUL is ours, since older systems leave a truncated path unterminated.
static void append_module_path(void)
{
    for (DWORD size = MAX_PATH;; size *= 2) {
        char *module = static_cast<char *>(malloc(size));
        if (module == nullptr)
            fatal_no_space("No space for command line argument");
        DWORD length = GetModuleFileNameA(nullptr, module, size);
        if (length < size || size >= 0x8000000) {
            module[length < size ? length : size - 1] = '\0';
            append_arg(module, true);
            free(module);
            return;
        }
        free(module);
    }
}

void build_argv(void)
{
    arg_count = 0;
    arg_capacity = 0;
    arg_vector = nullptr;
    refused_at = -1;

    append_module_path();

    const char *in = skip_program_name(GetCommandLineA());
    line_copy_size = strlen(in) + 1;
    line_copy = static_cast<char *>(allocate(line_copy_size, "No space for copy of command line"));
    char *out = line_copy;
    for (;;) {
        while (is_blank(*in))
            in++;
        if (*in == '\0')
            break;
        bool wild;
        char *token = out;
        in = read_token(in, token, &wild);
        out = token + strlen(token) + 1;
        if (wild)
            expand_wild_arg(token);
        else
            append_arg(token, false);
        if (*in == '\0')
            break;
        in++;
    }
    append_arg(nullptr, false);
    arg_count--;
    arg_refused = refused_at >= 0 ? arg_vector[refused_at] : nullptr;
}

static size_t directory_part_length(const char *token)
{
    size_t length = 0;
    for (size_t i = 0; token[i] != '\0'; i++)
        if (token[i] == ':' || token[i] == '\\' || token[i] == '/')
            length = i + 1;
    return length;
}

static void note_refused(int index)
{
    if (refused_at < 0 || index < refused_at)
        refused_at = index;
}

// A wildcard whose directory or match names no one thing stands in the
// vector as typed, in an entry of its own that the run stops at.
static void append_refused(const char *token)
{
    note_refused(arg_count);
    append_arg(new_entry(token, strlen(token), ""), false);
}

// The token's directory part, then the name: made at the size it needs. A
// match that is path syntax is never joined.
static void append_match(const char *token, size_t directory_length, const char *name)
{
    char *entry = new_entry(token, directory_length, name);
    if (is_path_syntax(entry, directory_length)) {
        free(entry);
        append_refused(token);
    } else {
        append_arg(entry, false);
    }
}

// Two matches that differ in case alone: neither is the one the user meant.
static void refuse_case_twins(int first, size_t directory_length)
{
    int twin;
    if (names_have_twins(arg_vector + first, arg_count - first, directory_length, &twin))
        note_refused(first + twin);
}

void expand_wild_arg(char *token)
{
    size_t directory_length = directory_part_length(token);
    if (directory_length > 0 && typed_name_has_twin(token, directory_length)) {
        append_refused(token);
        return;
    }

    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(token, &found);
    if (search == INVALID_HANDLE_VALUE) {
        append_arg(token, false);
        return;
    }
    int first = arg_count;
    bool selected = false;
    do {
        if (is_dot_name(found.cFileName))
            continue;
        append_match(token, directory_length, found.cFileName);
        selected = true;
    } while (FindNextFileA(search, &found) == TRUE);
    FindClose(search);
    refuse_case_twins(first, directory_length);
    if (!selected)
        append_arg(token, false);
}

static bool in_line_copy(const char *entry)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(entry);
    uintptr_t start = reinterpret_cast<uintptr_t>(line_copy);
    return line_copy != nullptr && at >= start && at < start + line_copy_size;
}

bool arg_is_typed(const char *entry)
{
    return in_line_copy(entry);
}

void free_argv(void)
{
    for (int i = 0; i < arg_count; i++)
        if (!in_line_copy(arg_vector[i]))
            free(arg_vector[i]);
    free(arg_vector);
    free(line_copy);
    line_copy = nullptr;
    line_copy_size = 0;
    arg_refused = nullptr;
    arg_vector = nullptr;
    arg_count = 0;
    arg_capacity = 0;
}
