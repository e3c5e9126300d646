"""The program's own texts, as it writes them (CR LF line ends on every
platform), for the end-to-end scenarios and the fault cases."""

BANNER = ("\r\nPLIM 3.0 (WIN32) Jan 13 1996 - The PLIM developers\r\n\r\n"
          "SKELLOW! directory utility\r\n\r\n")

# How each prompt ends: the program then waits for its key.
PROMPT_ENDS = (b"[Yes/No/X/Quit] ", b"[Yes/No] ")

USAGE = "\r\n".join([
    "Usage: PLIM [options] [[wild]path] ...",
    "",
    "Use DOS wildcard (?,*) for multiple directory selection",
    "",
    "Options are:",
    "",
    "  -F    = Remove only the files, not the directory",
    "  -O    = Don't delete children directory (same as DELETE dir)",
    "  -Q    = Ask before delete file or remove dirs",
    "  -QF   = Ask only before delete file",
    "  -QD   = Ask only before remove dirs",
    "",
    "",
])

DONE = "Action  completed!\r\n"
NOT_DONE = "Action \aNOT completed!\r\n"
NOTHING = "Nothing to do!\r\n"
INVALID_PATH = "Invalid path or filename!\r\n\r\n"
PERMISSION_DENIED = "Permission denied!\r\n\r\n"
BREAK = "Ctrl-Break pressed! Program aborted\r\n"
DEVICE = "Invalid device!\r\n\r\n"


def io(number):
    return "I/O Error number: %d\r\n" % number


TOO_LONG = io(48)


def echo(letter):
    return letter + "\r\n"


def deleted(path):
    return "File %s deleted!\r\n" % path


def removed(path):
    return "Directory %s removed!\r\n" % path


def modified(path):
    return "Modify attributes of %s !\r\n" % path


def ask_file(path, answer=""):
    return "Delete file %s ? [Yes/No/X/Quit] " % path + answer


def ask_dir(path, answer=""):
    return "Remove directory %s ? [Yes/No/X/Quit] " % path + answer


def warn_root(path, answer=""):
    return "WARNING! %s\\ is a root directory!  Continue anyway? [Yes/No] " % path + answer



# The line that names the item of a failed step, before its error message.
def cannot_delete(path):
    return "Cannot delete file %s !\r\n" % path


def cannot_remove(path):
    return "Cannot remove directory %s !\r\n" % path


def cannot_list(path):
    return "Cannot list %s !\r\n" % path
