// The answers to a prompt: one key from a console, one line from anything else.
#include "answers.h"

#include "ascii.h"
#include "keys.h"
#include "output.h"
#include "progress.h"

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
    // Buffered output (a pipe, a file) goes out first: whatever reads it
    // must see the prompt before PLIM waits for its answer. No count is
    // shown from a prompt on.
    out_flush();
    progress_end();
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
