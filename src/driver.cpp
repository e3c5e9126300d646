#include "driver.h"

#include "args.h"
#include "ascii.h"
#include "errors.h"
#include "name_checks.h"
#include "output.h"
#include "progress.h"
#include "walk.h"

#include <cstring>

static const char usage_text[] =
    "Usage: PLIM [options] [[wild]path] ...\n"
    "\n"
    "Use DOS wildcard (?,*) for multiple directory selection\n"
    "\n"
    "Options are:\n"
    "\n"
    "  -F    = Remove only the files, not the directory\n"
    "  -O    = Don't delete children directory (same as DELETE dir)\n"
    "  -Q    = Ask before delete file or remove dirs\n"
    "  -QF   = Ask only before delete file\n"
    "  -QD   = Ask only before remove dirs\n";

// Options only ever switch a flag on; nothing after the letters that decide
// is looked at, so -QDF acts as -QD and -FOO as -F.
static void set_option(const char *arg)
{
    switch (upper_ascii(arg[1])) {
    case 'F': opt_files_only = true; break;
    case 'O': opt_no_children = true; break;
    case 'Q':
        if (arg[2] == '\0')
            ask_files = ask_dirs = true;
        else if (upper_ascii(arg[2]) == 'D')
            ask_dirs = true;
        else if (upper_ascii(arg[2]) == 'F')
            ask_files = true;
        break;
    default: break;
    }
}

// Every event ends the process through the system's default handling; the
// record is closed first, so that it ends with the line of the last change
// made (and, for Ctrl-C and Ctrl-Break, the message) and nothing after.
BOOL WINAPI break_handler(DWORD event)
{
    bool is_break = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    out_end_run(is_break ? "Ctrl-Break pressed! Program aborted" : nullptr);
    progress_end();
    return FALSE;
}

// Whether the option turns a prompt on (as set_option reads it).
static bool option_asks(const char *arg)
{
    return upper_ascii(arg[1]) == 'Q' &&
           (arg[2] == '\0' || upper_ascii(arg[2]) == 'D' || upper_ascii(arg[2]) == 'F');
}

int run_plim(int argc, char **argv)
{
    SetConsoleCtrlHandler(break_handler, TRUE);
    out_printf("\nPLIM %s %s - The PLIM developers\n\nSKELLOW! directory utility\n\n",
               "3.0 (WIN32)", "Jan 13 1996");
    if (argc < 2) {
        out_line(usage_text);
        return 1;
    }
    bool may_prompt = false;
    for (int i = 1; i < argc; i++)
        may_prompt = may_prompt || ((argv[i][0] == '/' || argv[i][0] == '-') && option_asks(argv[i]));
    progress_setup(may_prompt);

    int result = TREE_NOTHING;
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        if (arg[0] == '/' || arg[0] == '-') {
            set_option(arg);
            continue;
        }
        for (char *c = arg; *c != '\0'; c++)
            *c = static_cast<char>(upper_ascii(*c));
        // A name that several entries answer to names none of them for sure.
        if (arg == arg_refused || (arg_is_typed(arg) && typed_name_has_twin(arg, strlen(arg)))) {
            set_error_from_code(ERROR_INVALID_NAME);
            report_error();
            result = TREE_STOP;
            break;
        }
        result = remove_tree(arg);
        if (result != TREE_DONE)
            break;
    }

    if (result == TREE_NOTHING || (result == TREE_DONE && !did_something))
        out_line("Nothing to do!");
    else if (result == TREE_DONE)
        out_line("Action  completed!");
    else
        out_line("Action \aNOT completed!");  // the bell in the text itself: an argument's shows as '?'
    return result;
}
