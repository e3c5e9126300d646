"""End-to-end scenarios: one row per case, run by test_scenarios.py.

Each row says what the user types (argv, keys or piped input), the tree the
program meets, the exact bytes it must print, its exit status and the tree it
must leave. Expected text is written with the program's own CR LF line ends,
which it writes on every platform. The fields are those of every table
(tests/toolkit/rows.py); here a row runs on a pseudo-terminal in each of its
modes, its standard input the terminal unless it says otherwise, and what
is left is the whole folder (empty unless the row says otherwise). The
outside folder must be unchanged after every scenario.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from toolkit import rows  # noqa: E402
from toolkit.rows import SAME, ANY  # noqa: E402,F401

BOTH = ("tty", "redirected")
TTY = ("tty",)
PIPED = ("piped",)

# What every scenario's outside folder holds; links in the trees point here.
OUTSIDE = [
    "DIR/KEEP.TXT",
    "DIR/SUB/DEEP.TXT",
    "FILE.TXT",
    "ro RO.TXT",
]

# ---------------------------------------------------------------------------
# The program's texts, shared with the fault cases

from texts import (  # noqa: E402,F401
    USAGE, DONE, NOT_DONE, NOTHING, INVALID_PATH, PERMISSION_DENIED, TOO_LONG, BREAK,
    echo, deleted, removed, modified, ask_file, ask_dir, warn_root, cannot_delete, cannot_remove, cannot_list)

NO_ECHO = ""            # Ctrl-C, a piped line without an answer, or the end of piped input: Quit, silently

# Keys as a terminal sends them
CTRL_C = b"\x03"
CTRL_BACKSLASH = b"\x1c"
PGDN = b"\x1b[6~"
SHIFT_F6 = b"\x1b[17;2~"


# Writes each answer given as a line, once the output file holds one more
# prompt than it has answered (gives up after 20 s: the prompt never came).
ANSWER_WHEN_ASKED = r"""
import sys, time
path, answers = sys.argv[1], sys.argv[2:]
for count, answer in enumerate(answers, 1):
    deadline = time.monotonic() + 20
    while True:
        try:
            with open(path, "rb") as f:
                if f.read().count(b"[Yes/No/X/Quit] ") >= count:
                    break
        except OSError:
            pass
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.01)
    sys.stdout.write(answer + "\n")
    sys.stdout.flush()
"""


def run(*parts):
    """The output after the banner: the parts one after the other."""
    return "".join(parts)


def scenario(name, argv, tree=(), script=(), modes=BOTH, left=(), **fields):
    return rows.row(name, argv=list(argv), tree=list(tree), script=list(script), modes=tuple(modes),
                    left=left, **fields)


WINE_LINKS = ("Wine does not mark a link as a reparse point: it deletes a file link's target, and "
              "RemoveDirectoryA refuses a directory link (tests/faults rows dir_link_in_tree, file_link_in_tree)")
WINE_CTRL_C = ("Wine's console raises CTRL_C_EVENT for Ctrl-C from a Unix terminal even with "
               "ENABLE_PROCESSED_INPUT off, so Ctrl-C at a prompt ends the run")
WINE_CTRL_BREAK = ("Wine's console has no Ctrl-Break on a Unix terminal: Ctrl-\\ ends the Wine "
                   "process without a CTRL_BREAK_EVENT")
WINE_NAMES = ("Windows cannot hold these names: Wine lists them under short names of its own "
              "making, so what it prints differs")
WINE_TWINS = ("Wine's own lookup ignores case and takes one of the twins itself")
WINE_CONTROL = ("Windows cannot hold a name with control characters; Wine lists it under a short name "
                "of its own making")
WINE_DRIVE_C = ("the scenario folder is on drive Z: under Wine, so C: has a current "
                "directory of its own (drive_c)")



def one_thread_record(root, shown):
    """The expected lines of clearing the folder `root` as a walk meets it: its
    entries in the order the system lists them, a directory's own entries
    before its removal line, and every symbolic link a file. `shown` is the
    folder as the program names it. A function of the tree, so that a row's
    bytes are exact on any file system, in any number of threads."""
    parts = []
    for name in os.listdir(root):
        path = os.path.join(root, name)
        if os.path.isdir(path) and not os.path.islink(path):
            parts.append(one_thread_record(path, shown + "\\" + name))
        else:
            parts.append(deleted(shown + "\\" + name))
    return "".join(parts) + removed(shown)


def cleared(folder, *after):
    """expect: the record of clearing `folder` (below the work folder), then `after`."""
    return lambda work: one_thread_record(os.path.join(work, folder), folder) + "".join(after)


def link_after_big_folder(work, outside):
    """A/S, large, and A/d with a file in it; a link to ../d listed last in S,
    and S listed before d. One thread clears S before d, so d is still there
    when the link is met, while other threads may have removed it by then.
    Made so whatever order the file system lists in (creation order, its
    reverse, or a hash of the name)."""
    root = os.path.join(work, "A")
    for d_first in (True, False):
        for attempt in range(64):
            os.makedirs(root)
            big = "S%d" % attempt
            for name in ("d", big) if d_first else (big, "d"):
                os.mkdir(os.path.join(root, name))
            if os.listdir(root)[0] == big:
                break
            shutil.rmtree(root)
        else:
            continue
        break
    open(os.path.join(root, "d", "f"), "wb").close()
    folder = os.path.join(root, big)
    for link_first in (False, True):
        names = ["F%04d" % i for i in range(1500)]
        if link_first:
            os.symlink("../d", os.path.join(folder, "L"))
        for name in names:
            open(os.path.join(folder, name), "wb").close()
        if not link_first:
            # The name listed last becomes the link's.
            last = os.listdir(folder)[-1]
            os.unlink(os.path.join(folder, last))
            os.symlink("../d", os.path.join(folder, last))
        if os.path.islink(os.path.join(folder, os.listdir(folder)[-1])):
            return
        shutil.rmtree(folder)
        os.mkdir(folder)
    raise AssertionError("the link does not list last in %s" % folder)


# A chain of directories whose deepest path passes 260 bytes.
DEEP = "DEEP/" + "/".join("N%d" % i + "x" * 58 for i in range(1, 6)) + "/F.TXT"

BIG = ["BIG/F%04d.TXT" % i for i in range(3000)]
# Eight subtrees, which a walk in several threads hands out.
COUNTED = ["T/D%d/F%03d.TXT" % (d, f) for d in range(8) for f in range(400)]
COUNTED_OUTPUT = "".join([deleted(p.replace("/", "\\")) for p in COUNTED]
                         + [removed("T\\D%d" % d) for d in range(8)] + [removed("T"), DONE])

# Names in other scripts: accented Latin, CJK, a character outside the basic
# plane (U+1F600: four UTF-8 bytes, two UTF-16 units) and a mix with blanks.
CAFE = "café.txt"
NIHON = "日本"
SMILE = "\U0001f600"
MIX = "a mix %s café %s x.txt" % (NIHON, SMILE)
# 85 CJK characters: 255 UTF-8 bytes, the longest name a Linux file system
# holds, but only 85 UTF-16 units. T\A\ and it make a child path of 259 bytes.
LONG_CJK = "日" * 85
# A path of 301 bytes that is only 101 UTF-16 units.
CJK_301 = "日" * 50 + "/" + "本" * 50

SCENARIOS = rows.check_names([
    scenario("no_arguments", [], tree=["KEEP/A.TXT"], status=1, left=SAME,
             expect=run(USAGE)),
    scenario("options_only", ["-F", "-Q"], tree=["KEEP/A.TXT"], status=-1, left=SAME,
             expect=run(NOTHING)),
    scenario("simple_tree", ["OLDTREE"], compare="lines",
             tree=["OLDTREE/A.TXT", "OLDTREE/SUB/B.TXT", "OLDTREE/SUB/C.TXT", "KEEP/K.TXT"],
             left=["KEEP/K.TXT"],
             expect=run(deleted(r"OLDTREE\A.TXT"), deleted(r"OLDTREE\SUB\B.TXT"),
                        deleted(r"OLDTREE\SUB\C.TXT"), removed(r"OLDTREE\SUB"),
                        removed("OLDTREE"), DONE)),
    scenario("lower_case_argument", ["oldtree"], tree=["oldtree/sub/readme.txt"],
             expect=run(deleted(r"OLDTREE\sub\readme.txt"), removed(r"OLDTREE\sub"),
                        removed("OLDTREE"), DONE)),
    scenario("ask_dirs_yes", ["-QD", "OLD"], tree=["OLD/SUB/B.TXT"], script=[b"Y", b"Y"],
             expect=run(deleted(r"OLD\SUB\B.TXT"),
                        ask_dir(r"OLD\SUB", echo("Y")), removed(r"OLD\SUB"),
                        ask_dir("OLD", echo("Y")), removed("OLD"), DONE)),
    scenario("file_kept", ["-Q", "OLD"], tree=["OLD/SUB/B.TXT"], script=[b"N"],
             status=2, left=SAME,
             expect=run(ask_file(r"OLD\SUB\B.TXT", echo("N")), NOT_DONE)),
    scenario("answer_x_stops_asking", ["-Q", "OLD"], tree=["OLD/SUB/B.TXT"], script=[b"X"],
             expect=run(ask_file(r"OLD\SUB\B.TXT", echo("X")), deleted(r"OLD\SUB\B.TXT"),
                        removed(r"OLD\SUB"), removed("OLD"), DONE)),
    scenario("answer_quit", ["-Q", "OLD"], tree=["OLD/SUB/B.TXT"], script=[b"Q"],
             status=1, left=SAME,
             expect=run(ask_file(r"OLD\SUB\B.TXT", echo("Q")), NOT_DONE)),
    # Under Wine the event comes even at a prompt (WINE_CTRL_C), and ends the run with status 0.
    scenario("ctrl_c_at_prompt", ["-Q", "OLD"], tree=["OLD/SUB/B.TXT"], script=[CTRL_C],
             status=1, left=SAME,
             expect=run(ask_file(r"OLD\SUB\B.TXT", NO_ECHO), NOT_DONE),
             under_wine=dict(status=0, expect=run(ask_file(r"OLD\SUB\B.TXT", NO_ECHO), "\r\n", BREAK))),
    scenario("function_keys", ["-Q", "OLD"], tree=["OLD/SUB/B.TXT"], script=[SHIFT_F6, PGDN],
             status=1, left=["OLD/SUB/"],
             expect=run(ask_file(r"OLD\SUB\B.TXT", echo("Y")), deleted(r"OLD\SUB\B.TXT"),
                        ask_dir(r"OLD\SUB", echo("Q")), NOT_DONE)),
    scenario("lower_case_answer", ["-qf", "OLD"], tree=["OLD/A.TXT"], script=[b"y"],
             expect=run(ask_file(r"OLD\A.TXT", echo("Y")), deleted(r"OLD\A.TXT"),
                        removed("OLD"), DONE)),
    scenario("files_only", ["-F", "OLD"], compare="lines",
             tree=["OLD/A.TXT", "OLD/SUB/B.TXT"], left=["OLD/SUB/"],
             expect=run(deleted(r"OLD\A.TXT"), deleted(r"OLD\SUB\B.TXT"), DONE)),
    scenario("no_children", ["-O", "OLD"],
             tree=["OLD/A.TXT", "OLD/SUB/B.TXT"], left=["OLD/SUB/B.TXT"],
             expect=run(deleted(r"OLD\A.TXT"), DONE)),
    scenario("files_only_no_children", ["-F", "-O", "OLD"],
             tree=["OLD/A.TXT", "OLD/SUB/B.TXT"], left=["OLD/SUB/B.TXT"],
             expect=run(deleted(r"OLD\A.TXT"), DONE)),
    scenario("read_only_file", ["OLD"], tree=["ro OLD/RO.TXT"],
             expect=run(modified(r"OLD\RO.TXT"), deleted(r"OLD\RO.TXT"), removed("OLD"), DONE)),
    scenario("read_only_kept", ["-Q", "OLD"], tree=["ro OLD/RO.TXT"], script=[b"N"],
             status=2, left=SAME,
             expect=run(ask_file(r"OLD\RO.TXT", echo("N")), NOT_DONE)),
    scenario("read_only_asked_yes", ["-QF", "OLD"], tree=["ro OLD/RO.TXT"], script=[b"Y"],
             expect=run(ask_file(r"OLD\RO.TXT", echo("Y")), modified(r"OLD\RO.TXT"),
                        deleted(r"OLD\RO.TXT"), removed("OLD"), DONE)),
    scenario("missing_path", ["NONE"], tree=["KEEP/A.TXT"], status=1, left=SAME,
             expect=run(INVALID_PATH, NOT_DONE)),
    scenario("path_names_file", ["FILE.TXT"], tree=["FILE.TXT"], status=1, left=SAME,
             expect=run(INVALID_PATH, NOT_DONE)),
    scenario("dot_names", ["OLD"], tree=["OLD/.CACHE/.CONFIG"],
             expect=run(deleted(r"OLD\.CACHE\.CONFIG"), removed(r"OLD\.CACHE"),
                        removed("OLD"), DONE)),
    scenario("links_not_followed", ["OLD"], compare="lines", wine_differs=WINE_LINKS, jail=True,
             tree=["OLD/DLINK -> {outside}/DIR", "OLD/FLINK -> {outside}/RO.TXT",
                   "OLD/DANGLING -> {outside}/MISSING"],
             expect=run(deleted(r"OLD\DLINK"), deleted(r"OLD\FLINK"),
                        deleted(r"OLD\DANGLING"), removed("OLD"), DONE)),
    # A link in a tree is a link to a file, whatever has become of its target:
    # the record is the same in one thread or many (PLIM_JOBS=1, the default
    # and 32 run the table). Before its target's folder is cleared, and after.
    scenario("link_listed_beside_its_target", ["A"], tree=["A/l -> d", "A/d/f"],
             wine_differs=WINE_LINKS, jail=True, expect=cleared("A", DONE)),
    scenario("link_up_listed_last_in_a_big_folder", ["A"], setup=link_after_big_folder,
             wine_differs=WINE_LINKS, jail=True, expect=cleared("A", DONE)),
    scenario("links_asked_as_files", ["-QF", "OLD"], tree=["OLD/DLINK -> {outside}/DIR"], script=[b"Y"],
             wine_differs=WINE_LINKS, jail=True,
             expect=run(ask_file(r"OLD\DLINK", echo("Y")), deleted(r"OLD\DLINK"), removed("OLD"), DONE)),
    scenario("links_kept_at_the_prompt", ["-QF", "OLD"], tree=["OLD/UP -> .."], script=[b"N"],
             wine_differs=WINE_LINKS, jail=True, status=2, left=SAME,
             expect=run(ask_file(r"OLD\UP", echo("N")), NOT_DONE)),
    scenario("links_deleted_with_files_only", ["-F", "OLD"], compare="lines", wine_differs=WINE_LINKS, jail=True,
             tree=["OLD/DLINK -> {outside}/DIR", "OLD/SUB/UP -> ..", "OLD/KEPT/"], left=["OLD/SUB/", "OLD/KEPT/"],
             expect=run(deleted(r"OLD\DLINK"), deleted(r"OLD\SUB\UP"), DONE)),
    scenario("links_deleted_without_children", ["-O", "OLD"], wine_differs=WINE_LINKS, jail=True,
             tree=["OLD/DLINK -> {outside}/DIR", "OLD/SUB/UP -> .."], left=["OLD/SUB/UP -> .."],
             expect=run(deleted(r"OLD\DLINK"), DONE)),
    scenario("named_directory_link", ["LNK"], tree=["LNK -> {outside}/DIR"], wine_differs=WINE_LINKS,
             jail=True,
             expect=run(removed("LNK"), DONE)),
    scenario("root_declined", ["C:\\"], tree=["KEEP/A.TXT"], script=[b"N"], jail=True,
             status=-1, left=SAME,
             expect=run(warn_root("C:", echo("N")), NOTHING)),
    scenario("root_other_spellings_declined", ["C:/", "C:\\TMP\\.."], tree=["KEEP/A.TXT"],
             script=[b"q"], status=-1, left=SAME, jail=True,
             expect=run(warn_root("C:/", echo("Q")), NOTHING)),
    scenario("empty_path_declined", [""], tree=["KEEP/A.TXT"], script=[b"N"], jail=True,
             status=-1, left=SAME,
             expect=run(warn_root("", echo("N")), NOTHING)),
    # Through `| cat` the output is a pipe: each prompt must reach the
    # terminal before its key is sent, or the row times out.
    scenario("prompts_seen_through_pipe", ["-Q", "OLD"], tree=["OLD/SUB/B.TXT"], modes=PIPED,
             script=[b"Y", b"y", b"N"], status=2, left=["OLD/"], timeout=30,
             expect=run(ask_file(r"OLD\SUB\B.TXT", echo("Y")), deleted(r"OLD\SUB\B.TXT"),
                        ask_dir(r"OLD\SUB", echo("Y")), removed(r"OLD\SUB"),
                        ask_dir("OLD", echo("N")), NOT_DONE)),
    # Answers from a pipe, each written only once its prompt is in the output file.
    scenario("prompts_seen_by_piped_answers", ["-QD", "OLD"], tree=["OLD/SUB/B.TXT"], modes=("redirected",),
             stdin=("pipe", [sys.executable, "-c", ANSWER_WHEN_ASKED, "{scratch}/stdout", "y", "n"]),
             status=2, left=["OLD/"], timeout=60,
             expect=run(deleted(r"OLD\SUB\B.TXT"), ask_dir(r"OLD\SUB", echo("Y")), removed(r"OLD\SUB"),
                        ask_dir("OLD", echo("N")), NOT_DONE)),
    scenario("root_warning_seen_through_pipe", ["C:\\"], tree=["KEEP/A.TXT"], script=[b"N"], jail=True,
             modes=PIPED, status=-1, left=SAME, timeout=30,
             expect=run(warn_root("C:", echo("N")), NOTHING)),
    # The count on standard error, a terminal, while the output goes to a
    # file: the output is as without it (every redirected row has standard
    # error in a file, where nothing may show).
    scenario("count_on_terminal", ["T"], tree=COUNTED, modes=("redirected",), stderr="terminal",
             count=(len(COUNTED), 9), compare="lines", expect=COUNTED_OUTPUT),
    scenario("count_not_with_stderr_to_file", ["T"], tree=COUNTED, modes=("redirected",),
             compare="lines", expect=COUNTED_OUTPUT),
    scenario("count_not_with_output_on_terminal", ["OLD"], tree=["OLD/SUB/B.TXT"], modes=TTY, stderr="terminal",
             expect=run(deleted(r"OLD\SUB\B.TXT"), removed(r"OLD\SUB"), removed("OLD"), DONE)),
    scenario("count_not_under_prompts", ["OLD", "-QD", "NEW"], tree=["OLD/A.TXT", "NEW/B.TXT"],
             modes=("redirected",), stderr="terminal", script=[b"Y"],
             expect=run(deleted(r"OLD\A.TXT"), removed("OLD"), deleted(r"NEW\B.TXT"), ask_dir("NEW", echo("Y")),
                        removed("NEW"), DONE)),
    scenario("ask_again_after_x", ["-Q", "A", "B", "-Q", "C"],
             tree=["A/A1.TXT", "B/B1.TXT", "C/C1.TXT"], script=[b"X", b"N"],
             status=2, left=["C/C1.TXT"],
             expect=run(ask_file(r"A\A1.TXT", echo("X")), deleted(r"A\A1.TXT"), removed("A"),
                        deleted(r"B\B1.TXT"), removed("B"),
                        ask_file(r"C\C1.TXT", echo("N")), NOT_DONE)),
    scenario("first_path_kept", ["-Q", "A", "B"], tree=["A/A1.TXT", "B/B1.TXT"], script=[b"N"],
             status=2, left=SAME,
             expect=run(ask_file(r"A\A1.TXT", echo("N")), NOT_DONE)),
    scenario("answers_piped", ["-Q", "DIR"], tree=["DIR/A.TXT"], stdin=("pipe", b"y\n"),
             status=1, left=["DIR/"],
             expect=run(ask_file(r"DIR\A.TXT", echo("Y")), deleted(r"DIR\A.TXT"),
                        ask_dir("DIR", NO_ECHO), NOT_DONE)),
    scenario("answers_piped_no_answer", ["-Q", "DIR"], tree=["DIR/A.TXT"], stdin=("pipe", b"hello\ny\n"),
             status=1, left=SAME,
             expect=run(ask_file(r"DIR\A.TXT", NO_ECHO), NOT_DONE)),
    scenario("current_directory", ["."], tree=["A.TXT"], status=1, jail=True,
             expect=run(deleted(r".\A.TXT"), cannot_remove("."), PERMISSION_DENIED, NOT_DONE)),
    scenario("drive_relative", ["C:A"], tree=["A/F.TXT"], left=["A/"], wine_differs=WINE_DRIVE_C, jail=True,
             expect=run(deleted(r"C:A\F.TXT"), DONE)),
    # Redirected only: Wine's console breaks a line at the terminal's width.
    scenario("too_long_argument", ["A" * 300], tree=["KEEP/A.TXT"], status=1, left=SAME,
             expect=run(cannot_list("A" * 300), TOO_LONG, NOT_DONE)),
    # Under Wine, which level is refused depends on the scenario folder's full path.
    scenario("long_path_in_tree", ["DEEP"], tree=[DEEP],
             under_wine=dict(status=1, left=SAME, compare="tail", expect=run(TOO_LONG, NOT_DONE)),
             expect=run(deleted(DEEP.replace("/", "\\")),
                        *[removed("\\".join(DEEP.split("/")[:n])) for n in range(6, 0, -1)], DONE)),
    scenario("ctrl_c_while_deleting", ["BIG"], tree=BIG, modes=TTY, compare="break",
             script=[("text", b"File "), ("send", CTRL_C)], status="SIGINT", left=ANY,
             expect=run(BREAK)),
    # Under Wine Ctrl-\ ends the process without the message (WINE_CTRL_BREAK), with status 0.
    scenario("ctrl_backslash_at_prompt", ["-Q", "OLD"], tree=["OLD/A.TXT"], modes=TTY,
             script=[CTRL_BACKSLASH], status="SIGQUIT", left=SAME,
             expect=run(ask_file(r"OLD\A.TXT", NO_ECHO), "\r\n", BREAK),
             under_wine=dict(status=0, expect=run(ask_file(r"OLD\A.TXT", NO_ECHO)))),
    # Names that hold path syntax stay one name each, and never lead out of the tree.
    scenario("backslash_names", ["OLD"], compare="lines", wine_differs=WINE_NAMES, jail=True,
             tree=["OLD/x\\..\\..\\..\\outside\\FILE.TXT", "ro OLD/y\\..\\..\\..\\outside\\DIR/F.TXT",
                   "OLD/SUB/z\\..\\..\\..\\..\\outside/G.TXT"],
             expect=run(deleted(r"OLD\x?..?..?..?outside?FILE.TXT"),
                        modified(r"OLD\y?..?..?..?outside?DIR\F.TXT"),
                        deleted(r"OLD\y?..?..?..?outside?DIR\F.TXT"), removed(r"OLD\y?..?..?..?outside?DIR"),
                        deleted(r"OLD\SUB\z?..?..?..?..?outside\G.TXT"),
                        removed(r"OLD\SUB\z?..?..?..?..?outside"), removed(r"OLD\SUB"), removed("OLD"), DONE)),
    scenario("backslash_name_by_wildcard", ["OLD\\*"], wine_differs=WINE_NAMES, jail=True,
             tree=["OLD/y\\..\\..\\..\\outside/F.TXT"], left=["OLD/"],
             expect=run(deleted(r"OLD\Y?..?..?..?OUTSIDE\F.TXT"), removed(r"OLD\Y?..?..?..?OUTSIDE"), DONE)),
    scenario("case_twins_named", ["junk"], tree=["junk/A.TXT", "JUNK/B.TXT"], status=1, left=SAME,
             wine_differs=WINE_TWINS, jail=True, expect=run(INVALID_PATH, NOT_DONE)),
    scenario("case_twin_link_in_path", ["tree/data/sub"], status=1, left=SAME, wine_differs=WINE_TWINS,
             jail=True,
             tree=["tree/data/sub/A.TXT", "tree/DATA -> {outside}/DIR"],
             expect=run(INVALID_PATH, NOT_DONE)),
    # A name's control characters reach a terminal as '?', a file as they are.
    scenario("control_characters_on_terminal", ["-QF", "OLD"], modes=TTY, wine_differs=WINE_CONTROL,
             tree=["OLD/a\x1b]2;PWNED\x07b", "OLD/c\x1b[?25l"], compare="lines", script=[b"y", b"y"],
             expect=run(ask_file("OLD\\a?]2;PWNED?b", echo("Y")), deleted("OLD\\a?]2;PWNED?b"),
                        ask_file("OLD\\c?[?25l", echo("Y")), deleted("OLD\\c?[?25l"), removed("OLD"), DONE)),
    scenario("control_characters_redirected", ["OLD"], modes=("redirected",), wine_differs=WINE_CONTROL,
             tree=["OLD/a\x1b]2;PWNED\x07b", "OLD/kept\x08\x08\x08\x08gone"], compare="lines",
             expect=run(deleted("OLD\\a\x1b]2;PWNED\x07b"), deleted("OLD\\kept\x08\x08\x08\x08gone"),
                        removed("OLD"), DONE)),
    scenario("quoted_blank", ["OLD DIR"], tree=["OLD DIR/A.TXT"],
             expect=run(deleted(r"OLD DIR\A.TXT"), removed("OLD DIR"), DONE)),
    scenario("wildcard_dirs", ["OLD*"], compare="lines",
             tree=["old1/a.txt", "Old2/b.txt", "NEW/C.TXT"], left=["NEW/C.TXT"],
             expect=run(deleted(r"OLD1\a.txt"), removed("OLD1"),
                        deleted(r"OLD2\b.txt"), removed("OLD2"), DONE)),
    scenario("utf8_names_in_tree", ["T"], compare="lines", encoding="utf-8",
             tree=["T/" + CAFE, "T/日本.txt", "T/%s.txt" % SMILE, "T/" + MIX, "T/日本 dir/" + CAFE,
                   "KEEP/日本.txt"],
             left=["KEEP/日本.txt"],
             expect=run(deleted("T\\" + CAFE), deleted(r"T\日本.txt"), deleted(r"T\%s.txt" % SMILE),
                        deleted("T\\" + MIX), deleted("T\\日本 dir\\" + CAFE), removed(r"T\日本 dir"),
                        removed("T"), DONE)),
    scenario("utf8_names_asked", ["-Q", "日本"], tree=["日本/" + SMILE], encoding="utf-8",
             script=[b"Y", b"Y"],
             expect=run(ask_file("日本\\" + SMILE, echo("Y")), deleted("日本\\" + SMILE),
                        ask_dir("日本", echo("Y")), removed("日本"), DONE)),
    # Upper-casing changes the ASCII letters only: café becomes CAFé.
    scenario("utf8_named_argument", ["café 日本"], compare="lines", encoding="utf-8",
             tree=["café 日本/%s x.txt" % SMILE, "café 日本/sub 日本/ü.txt"],
             expect=run(deleted("CAFé 日本\\%s x.txt" % SMILE), deleted(r"CAFé 日本\sub 日本\ü.txt"),
                        removed(r"CAFé 日本\sub 日本"), removed("CAFé 日本"), DONE)),
    scenario("utf8_wildcard_arguments", ["日本*", "*" + SMILE], compare="lines", encoding="utf-8",
             tree=["日本 one/a.txt", "日本two/ß.txt", "x %s/f" % SMILE, "本日/c.txt"],
             left=["本日/c.txt"],
             expect=run(deleted(r"日本 ONE\a.txt"), removed("日本 ONE"), deleted(r"日本TWO\ß.txt"),
                        removed("日本TWO"), deleted("X %s\\f" % SMILE), removed("X " + SMILE), DONE)),
    # The path limits count the bytes of the program's 260-character buffers.
    scenario("utf8_name_259_bytes", ["T"], tree=["T/A/" + LONG_CJK], encoding="utf-8",
             expect=run(deleted("T\\A\\" + LONG_CJK), removed(r"T\A"), removed("T"), DONE)),
    scenario("utf8_name_260_bytes", ["T"], tree=["T/AB/" + LONG_CJK], encoding="utf-8",
             expect=run(deleted("T\\AB\\" + LONG_CJK), removed(r"T\AB"), removed("T"), DONE)),
    scenario("utf8_argument_301_bytes", [CJK_301.replace("/", "\\")], tree=[CJK_301 + "/F.TXT"],
             encoding="utf-8", left=[CJK_301.split("/")[0] + "/"],
             expect=run(deleted(CJK_301.replace("/", "\\") + "\\F.TXT"), removed(CJK_301.replace("/", "\\")),
                        DONE)),
    scenario("wildcard_no_directory", ["C:\\NONE\\*"], tree=["KEEP/A.TXT"],
             status=1, left=SAME, root_absent="NONE", jail=True,
             expect=run(INVALID_PATH, NOT_DONE)),
])
