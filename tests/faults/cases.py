"""The fault and bad-input cases, one row each, run by test_faults.py.

The fields are those of every table (tests/toolkit/rows.py); case() gives
this table's: the group first, and a row runs with its output to a file
unless it has a script. Every row runs in a scratch folder of its own:
  SCRATCH/work      the program's folder: the named tree(s), a sibling "keep"
                    tree and whatever else the row puts there
  SCRATCH/outside   a folder outside everything, where the links point
and is checked for the exact output and exit status, for having stopped
where it must (what the output reports gone is gone, and nothing else below
the named trees), and for leaving everything outside the named trees as it
was (a checksum of every name, mode, owner, text and link target).
"""

import os
import re
import signal
import socket
import stat
import subprocess
import sys


# Every case's sibling tree, beside the named one, and its outside folder.
KEEP = ["keep/K1.TXT", "keep/SUB/K2.TXT", "ro keep/RO.TXT", "keep/LINK -> {outside}/DIR"]
OUTSIDE = ["DIR/KEEP.TXT", "DIR/SUB/DEEP.TXT", "FILE.TXT", "ro RO.TXT", "A.TXT", "SUB/B.TXT"]

# ---------------------------------------------------------------------------
# The program's texts, shared with the end-to-end scenarios

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from toolkit import rows  # noqa: E402
from toolkit.rows import SAME  # noqa: E402
from texts import (  # noqa: E402,F401
    USAGE, DONE, NOTHING, BREAK, DEVICE, io, deleted, removed, modified, ask_file, ask_dir,
    warn_root, echo, cannot_delete, cannot_remove, cannot_list)
from texts import NOT_DONE as NOT, PERMISSION_DENIED as PERM, INVALID_PATH as INVALID  # noqa: E402


def case(group, name, argv=(), status=0, **fields):
    return rows.row(name, group=group, argv=argv if callable(argv) else list(argv), status=status, **fields)


def win(path):
    """A POSIX folder as the program prints it: C: and backslashes."""
    return "C:" + path.replace("/", "\\")


# ---------------------------------------------------------------------------
# Codes through the fault seam: each code at each kind of step

MESSAGE_OF_CODE = [
    # code   message
    (5,      PERM),
    (19,     io(30)),
    (21,     io(44)),
    (32,     PERM),
    (33,     PERM),
    (145,    PERM),
    (206,    io(48)),
    (298,    io(19)),
    (299,    io(19)),
    (65535,  io(19)),
    (65541,  PERM),
    (50,     DEVICE),
    (3,      INVALID),
]

# step        tree                    fault (the code goes last)  output before the message  left behind
STEPS = [
    ("delete",  ["TREE/F.TXT"],        "unlinkat@F.TXT:1:",        cannot_delete(r"TREE\F.TXT"),  SAME),
    ("rmdir",   ["TREE/SUB/F.TXT"],    "unlinkat@SUB:1:",          deleted(r"TREE\SUB\F.TXT") + cannot_remove(r"TREE\SUB"),
     ["TREE", "TREE/SUB"]),
    ("chmod",   ["ro TREE/RO.TXT"],    "fchmodat2@RO.TXT:1:",      modified(r"TREE\RO.TXT"),    SAME),
    ("listing", ["TREE/SUB/F.TXT"],    "openat@SUB:1:",            cannot_list(r"TREE\SUB"),     SAME),
]

SEAM = []
for step, tree, fault, before, after in STEPS:
    for code, message in MESSAGE_OF_CODE:
        SEAM.append(case("error codes (fault seam)", "code_%d_%s" % (code, step), ["TREE"], status=1,
                         faults=fault + str(code), tree=tree, expect=before + message + NOT, left=after))

SEAM += [
    # A last error of 0: the full path of the pattern fails without a code.
    case("error codes (fault seam)", "code_0_full_path", ["TREE"], status=1, faults="getcwd:1+:0",
         tree=["TREE/F.TXT"], expect=cannot_list("TREE") + io(0) + NOT, left=SAME),
    # errno values translated by the stand-in's table
    case("error codes (fault seam)", "errno_EIO_delete", ["TREE"], status=1, faults="unlinkat@F.TXT:1:EIO",
         tree=["TREE/F.TXT"], expect=cannot_delete(r"TREE\F.TXT") + io(40) + NOT, left=SAME),
    case("error codes (fault seam)", "errno_ENOSPC_rmdir", ["TREE"], status=1, faults="unlinkat@TREE:1:ENOSPC",
         tree=["TREE/"], expect=cannot_remove("TREE") + io(28) + NOT, left=SAME),
    case("error codes (fault seam)", "errno_EMFILE_listing", ["TREE"], status=1, faults="openat@TREE:1+:EMFILE",
         tree=["TREE/F.TXT"], expect=cannot_list("TREE") + io(4) + NOT, left=SAME),
    # The second file's deletion fails: the first stays deleted, the third untouched.
    case("error codes (fault seam)", "stops_at_failing_file", ["TREE"], status=1,
         faults="unlinkat:2:32", tree=["TREE/A.TXT", "TREE/B.TXT", "TREE/C.TXT"], compare="tail",
         expect=PERM + NOT, check=lambda work, outside, body, rc: (
             [] if body.count(b"deleted!") == 1 and len(os.listdir(os.path.join(work, "TREE"))) == 2
             else ["expected exactly one file deleted before the failure"])),
]

# FindNextFileA fails part way: the listing is named and the system's code
# told, as for a listing that cannot be opened, and the walk stops there
# (a code of 0 is no end of the listing either); -F changes nothing.
def some_left(work, outside, body, rc):
    return [] if os.listdir(os.path.join(work, "TREE")) else ["nothing was left"]


LISTING = []
for nth, code, message in [(3, "EIO", io(40)), (4, "5", PERM), (5, "0", io(0)), (6, "65541", PERM)]:
    for options in ([], ["-F"]):
        LISTING.append(case("listing fails part way", "readdir_%d_%s%s" % (nth, code, "_files_only" * len(options)),
                            options + ["TREE"], status=1, faults="readdir@TREE:%d:%s" % (nth, code),
                            tree=["TREE/F%d.TXT" % i for i in range(1, 9)], compare="tail",
                            expect=cannot_list("TREE") + message + NOT, check=some_left))
# The same past the first entries of a large directory, where the look-ahead reads the listing.
LISTING.append(case("listing fails part way", "readdir_40_EIO_read_ahead", ["TREE"], status=1, fs="tmpfs", ahead=True,
                    faults="readdir@TREE:40:EIO", tree=["TREE/F%03d.TXT" % i for i in range(100)], compare="tail",
                    expect=cannot_list("TREE") + io(40) + NOT, check=some_left, fallback={}))
# Every read of SUB's listing fails: SUB is named, and it stays, with all it holds.
LISTING.append(case("listing fails part way", "readdir_in_child", ["TREE"], status=1,
                    faults="readdir@SUB:1+:EIO", tree=["TREE/SUB/F1.TXT", "TREE/SUB/F2.TXT"],
                    expect=cannot_list(r"TREE\SUB") + io(40) + NOT, left=SAME))


# ---------------------------------------------------------------------------
# Permission refused for real: an unprivileged user

def chmod(path, mode):
    return lambda work, outside: os.chmod(os.path.join(work, path), mode)


def chown_root(path):
    return lambda work, outside: os.lchown(os.path.join(work, path), 0, 0)


PERMISSION = [
    case("permission refused (uid 65534)", "entries_not_deletable", ["TREE"], status=1, user="nobody",
         tree=["TREE/LOCKED/F.TXT"], setup_owned=chmod("TREE/LOCKED", 0o555),
         expect=cannot_delete(r"TREE\LOCKED\F.TXT") + PERM + NOT, left=SAME),
    case("permission refused (uid 65534)", "directory_not_listable", ["TREE"], status=1, user="nobody",
         tree=["TREE/NOLIST/F.TXT"], setup_owned=chmod("TREE/NOLIST", 0o300),
         expect=cannot_list(r"TREE\NOLIST") + PERM + NOT, left=SAME),
    case("permission refused (uid 65534)", "directory_not_searchable", ["TREE"], status=1, user="nobody",
         tree=["TREE/NOSEARCH/F.TXT"], setup_owned=chmod("TREE/NOSEARCH", 0o600),
         expect=cannot_delete(r"TREE\NOSEARCH\F.TXT") + PERM + NOT, left=SAME),
    case("permission refused (uid 65534)", "attributes_not_changeable", ["TREE"], status=1, user="nobody",
         tree=["ro TREE/RO.TXT"], setup_owned=chown_root("TREE/RO.TXT"),
         expect=modified(r"TREE\RO.TXT") + PERM + NOT, left=SAME),
    case("permission refused (uid 65534)", "named_dir_not_removable", ["TREE"], status=1, user="nobody",
         tree=["TREE/F.TXT"], expect=deleted(r"TREE\F.TXT") + cannot_remove("TREE") + PERM + NOT, left=["TREE"]),
    case("permission refused (uid 65534)", "other_users_file", ["TREE"], status=1, user="nobody",
         tree=["TREE/SUB/F.TXT"], setup_owned=lambda work, outside: (
             os.lchown(os.path.join(work, "TREE/SUB"), 0, 0), os.chmod(os.path.join(work, "TREE/SUB"), 0o755)),
         expect=cannot_delete(r"TREE\SUB\F.TXT") + PERM + NOT, left=SAME),
]


# ---------------------------------------------------------------------------
# Deletions the system refuses, named: an immutable file among thousands

def immutable(path):
    def setup(work, outside):
        big_tree(os.path.join(work, "TREE"), 3, 300)
        subprocess.run(["chattr", "+i", os.path.join(work, path)], check=True)
    return setup


def let_go(path, more=lambda work, body: []):
    """The row's check: the immutable file made deletable again (so the
    scratch folder can go), and what else the row checks."""
    def check(work, outside, body, rc):
        subprocess.run(["chattr", "-i", os.path.join(work, path)])
        return more(work, body)
    return check


def wine_says_deleted(work, body):
    if os.path.exists(os.path.join(work, "TREE/S01/F123.TXT")) and deleted(r"TREE\S01\F123.TXT").encode() in body:
        return []
    return ["Wine was to report the immutable file deleted, and it to stay"]


REFUSED = [
    # Below a subtree handed to another thread the file's flag is not seen
    # before work is handed out; one thread's walk stops right there.
    case("deletion refused by the system", "immutable_file", ["TREE"], status=1, immutable=True,
         setup=immutable("TREE/S01/F123.TXT"), check=let_go("TREE/S01/F123.TXT"), compare="tail",
         expect=cannot_delete(r"TREE\S01\F123.TXT") + PERM + NOT, env={"PLIM_JOBS": "1"}),
]

# Names Windows cannot hold, device names and special files: the native build
# clears them as any other; under Wine each stops the run.
def special(kind):
    def setup(work, outside):
        path = os.path.join(work, "TREE", kind.upper())
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "socket":
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(path)
        else:
            os.mknod(path, 0o600 | (stat.S_IFCHR if kind == "char_device" else stat.S_IFBLK), os.makedev(1, 3))
    return setup


#  name          tree or set-up                Wine's message
SPECIAL_NAMES = [
    ("dot",      ["TREE/TRAIL."],               INVALID),
    ("blank",    ["TREE/TRAIL "],               INVALID),
    ("con",      ["TREE/CON"],                  io(6)),
    ("con_txt",  ["TREE/con.txt"],              io(6)),
    ("nul",      ["TREE/NUL"],                  io(19)),
    ("aux",      ["TREE/AUX"],                  io(19)),
    ("com1",     ["TREE/COM1"],                 io(19)),
    ("prn",      ["TREE/PRN"],                  INVALID),
    ("lpt1",     ["TREE/LPT1"],                 INVALID),
    ("fifo",     special("fifo"),               io(19)),
    ("socket",   special("socket"),             io(19)),
    ("char_device", special("char_device"),     io(19)),
    ("block_device", special("block_device"),   io(19)),
]
for kind, tree, message in SPECIAL_NAMES:
    name = tree[0][5:] if isinstance(tree, list) else kind.upper()
    fields = dict(tree=tree) if isinstance(tree, list) else dict(setup=tree, root="device" in kind)
    REFUSED.append(case("names Windows cannot hold, special files", "special_%s" % kind, ["TREE"],
                        expect=deleted("TREE\\" + name) + removed("TREE") + DONE, left=[],
                        under_wine=dict(status=1, expect=cannot_delete("TREE\\" + name) + message + NOT, left=SAME),
                        **fields))


# ---------------------------------------------------------------------------
# A read-only file system

READ_ONLY = [
    case("read-only file system (tmpfs remounted ro)", "ro_delete", ["TREE"], status=1, fs="ro",
         tree=["TREE/F.TXT"], expect=cannot_delete(r"TREE\F.TXT") + io(30) + NOT, left=SAME,
         fallback=dict(faults="unlinkat@F.TXT:1:EROFS")),
    case("read-only file system (tmpfs remounted ro)", "ro_attributes", ["TREE"], status=1, fs="ro",
         tree=["ro TREE/RO.TXT"], expect=modified(r"TREE\RO.TXT") + io(30) + NOT, left=SAME,
         fallback=dict(faults="fchmodat2@RO.TXT:1:EROFS")),
    case("read-only file system (tmpfs remounted ro)", "ro_rmdir", ["TREE"], status=1, fs="ro",
         tree=["TREE/SUB/"], expect=cannot_remove(r"TREE\SUB") + io(30) + NOT, left=SAME,
         fallback=dict(faults="unlinkat@SUB:1:EROFS")),
    case("read-only file system (tmpfs remounted ro)", "ro_link", ["TREE"], status=1, fs="ro",
         tree=["TREE/L -> {outside}/DIR"], expect=cannot_delete(r"TREE\L") + io(30) + NOT, left=SAME,
         fallback=dict(faults="unlinkat@L:1:EROFS")),
]


# ---------------------------------------------------------------------------
# Links: they go, their targets stay

LINKS = [
    case("links", "links_in_tree", ["TREE"], compare="lines",
         tree=["TREE/DLINK -> {outside}/DIR", "TREE/FLINK -> {outside}/FILE.TXT",
               "TREE/ROLINK -> {outside}/RO.TXT", "TREE/DANGLING -> {outside}/NONE",
               "TREE/LOOP1 -> LOOP2", "TREE/LOOP2 -> LOOP1", "TREE/SELF -> SELF",
               "TREE/KLINK -> ../keep", "TREE/SUB/UP -> .."],
         expect=deleted(r"TREE\FLINK") + deleted(r"TREE\ROLINK") + deleted(r"TREE\DANGLING")
         + deleted(r"TREE\LOOP1") + deleted(r"TREE\LOOP2") + deleted(r"TREE\SELF")
         + deleted(r"TREE\DLINK") + deleted(r"TREE\KLINK") + deleted(r"TREE\SUB\UP")
         + removed(r"TREE\SUB") + removed("TREE") + DONE, left=[]),
    # One link each, for what Wine does with it (jailed, as every row that
    # lets Wine near a link): a link to a directory cannot be removed, and
    # one to a file is taken for the file, its target deleted. The native
    # build takes every link in a tree for a link to a file.
    case("links", "dir_link_in_tree", ["TREE"], tree=["TREE/DLINK -> {outside}/DIR"], jail=True,
         expect=deleted(r"TREE\DLINK") + removed("TREE") + DONE, left=[],
         under_wine=dict(status=1, expect=cannot_remove(r"TREE\DLINK") + PERM + NOT, left=SAME)),
    case("links", "file_link_in_tree", ["TREE"], tree=["TREE/FLINK -> {outside}/FILE.TXT"], jail=True,
         expect=deleted(r"TREE\FLINK") + removed("TREE") + DONE, left=[],
         under_wine=dict(status=1, expect=deleted(r"TREE\FLINK") + cannot_remove("TREE") + PERM + NOT,
                         consistent=False, left=SAME, outside_changes="Wine deletes the link's target",
                         check=lambda work, outside, body, rc: (
                             [] if not os.path.lexists(os.path.join(outside, "FILE.TXT")) else
                             ["the link's target was to go"]))),
    case("links", "named_dir_link", ["DLINK"], trees=["DLINK"], tree=["DLINK -> {outside}/DIR"],
         expect=removed("DLINK") + DONE, left=[]),
    case("links", "named_dir_link_trailing_backslash", ["DLINK\\"], trees=["DLINK"],
         tree=["DLINK -> {outside}/DIR"], expect=removed("DLINK") + DONE, left=[]),
    case("links", "named_link_to_parent", ["UP"], trees=["UP"], tree=["UP -> ."],
         expect=removed("UP") + DONE, left=[]),
    case("links", "named_file_link", ["FLINK"], status=1, trees=["FLINK"],
         tree=["FLINK -> {outside}/FILE.TXT"], expect=INVALID + NOT, left=SAME),
    case("links", "named_dangling_link", ["DANGLING"], status=1, trees=["DANGLING"],
         tree=["DANGLING -> {outside}/NONE"], expect=INVALID + NOT, left=SAME),
    case("links", "named_link_loop", ["LOOP"], status=1, trees=["LOOP"],
         tree=["LOOP -> LOOP"], expect=INVALID + NOT, left=SAME),
    case("links", "wildcard_selects_dir_links", ["L*"], trees=["LDIR1", "LDIR2"], compare="lines",
         tree=["LDIR1 -> {outside}/DIR", "LDIR2 -> {outside}/SUB"],
         expect=removed("LDIR1") + removed("LDIR2") + DONE, left=[]),
    case("links", "wildcard_selects_file_link", ["F*"], status=1, trees=["FLINK"],
         tree=["FLINK -> {outside}/FILE.TXT"], expect=INVALID + NOT, left=SAME),
    case("links", "wildcard_in_tree", ["TREE\\*"], compare="lines", trees=["TREE"],
         tree=["TREE/DL -> {outside}/DIR", "TREE/REAL/F.TXT"],
         expect=removed(r"TREE\DL") + deleted(r"TREE\REAL\F.TXT") + removed(r"TREE\REAL") + DONE,
         left=["TREE"]),
]


# ---------------------------------------------------------------------------
# A tree that changes while it is cleared

def big_tree(root, dirs, files, prefix="F"):
    for d in range(dirs):
        folder = os.path.join(root, "S%02d" % d)
        os.makedirs(folder, exist_ok=True)
        for f in range(files):
            with open(os.path.join(folder, "%s%03d.TXT" % (prefix, f)), "wb") as out:
                out.write(b"x\n")


HELPER_ADD = r"""
import os, sys, time
folder = sys.argv[1]
n = 0
while True:
    try:
        with open(os.path.join(folder, "NEW%06d.TXT" % n), "wb") as f:
            f.write(b"new\n")
    except OSError:
        time.sleep(0.001)
    n += 1
    if n == 200:
        print("ready", flush=True)
"""

HELPER_SWAP = r"""
import os, sys
tree, target = sys.argv[1], sys.argv[2]
names = sys.argv[3:]
swaps = 0
for name in names:
    try:
        os.symlink(target, os.path.join(tree, name + ".LNK"))
    except OSError:
        pass
print("ready", flush=True)
import signal
signal.signal(signal.SIGTERM, lambda *a: (print(swaps, flush=True), os._exit(0)))


def through_link(name):
    # Each swap puts its directory back before the next name, so a nested name
    # never lies behind one of our links; checked anyway, the outside folder
    # must change only if the program under test changes it.
    parts = name.split("/")[:-1]
    return any(os.path.islink(os.path.join(tree, *parts[:i + 1])) for i in range(len(parts)))


while True:
    for name in names:
        if through_link(name):
            continue
        d, keep, link = (os.path.join(tree, name + s) for s in ("", ".REAL", ".LNK"))
        if not os.path.lexists(link):
            try:
                os.symlink(target, link)
            except OSError:
                pass
        for src, dst in ((d, keep), (link, d), (d, link), (keep, d)):
            try:
                os.rename(src, dst)
            except OSError:
                pass
        swaps += 1
"""


def start_helper(code, args):
    proc = subprocess.Popen([sys.executable, "-c", code] + args, stdout=subprocess.PIPE, text=True)
    proc.stdout.readline()      # "ready"
    return proc


def flat_tree(count):
    def setup(work, outside):
        os.makedirs(os.path.join(work, "TREE"))
        for i in range(count):
            open(os.path.join(work, "TREE/F%04d.TXT" % i), "wb").close()
    return setup


def flat_big(work, outside):
    os.makedirs(os.path.join(work, "TREE/BIG"))
    for i in range(3000):
        open(os.path.join(work, "TREE/BIG/F%04d.TXT" % i), "wb").close()


def adding_files(work, outside):
    proc = start_helper(HELPER_ADD, [os.path.join(work, "TREE/BIG")])

    def stop():
        proc.kill()
        proc.wait()
        return []
    return stop


def swapping_dirs(work, outside):
    victim = os.path.join(outside, "VICTIM")
    proc = start_helper(HELPER_SWAP, [os.path.join(work, "TREE"), victim, "D", "E", "D/S03", "D/S07"])

    def stop():
        proc.terminate()
        swaps = proc.stdout.read().strip()
        proc.wait()
        return ["info: %s swaps of a directory for a link to the outside folder" % swaps]
    return stop


def swap_setup(work, outside):
    big_tree(os.path.join(work, "TREE/D"), 12, 150)
    big_tree(os.path.join(work, "TREE/E"), 4, 150)
    big_tree(os.path.join(outside, "VICTIM"), 12, 150)


ENDINGS = [DONE, PERM + NOT, INVALID + NOT, io(19) + NOT]

CONCURRENT = [
    case("tree changes while cleared", "files_added_meanwhile", ["TREE"], status=(0, 1), setup=flat_big,
         during=adding_files, compare="tail", expect=PERM + NOT, tails=[PERM + NOT, DONE],
         consistent=False),
]
# The swap made at one exact moment by plim_faulty: the named directory, and
# a child, each swapped right before the walk looks at it, right before the
# listing opens it, and right after (the listing then reads the directory it
# opened; the name, now a link, goes as a link).
SWAPPED = ["TREE/F.TXT", "SWAP.LNK -> {outside}/DIR"]
CHILD_SWAPPED = ["TREE/SUB/F.TXT", "SWAP.LNK -> {outside}/DIR"]
CONCURRENT += [
    case("directory swapped for an outside link", "named_swapped_before_check", ["TREE"],
         faults="statx@TREE:1:SWAP", tree=SWAPPED, trees=["TREE", "TREE.REAL", "SWAP.LNK"],
         expect=removed("TREE") + DONE, consistent=False),
    case("directory swapped for an outside link", "named_swapped_before_open", ["TREE"], status=1,
         faults="openat@TREE:1:SWAP", tree=SWAPPED, trees=["TREE", "TREE.REAL", "SWAP.LNK"],
         expect=INVALID + NOT, consistent=False),
    case("directory swapped for an outside link", "named_swapped_after_open", ["TREE"],
         faults="statx@TREE:2:SWAP", tree=SWAPPED, trees=["TREE", "TREE.REAL", "SWAP.LNK"],
         expect=deleted(r"TREE\F.TXT") + removed("TREE") + DONE, consistent=False),
    case("directory swapped for an outside link", "child_swapped_before_open", ["TREE"], status=1,
         faults="openat@SUB:1:SWAP", tree=CHILD_SWAPPED, trees=["TREE", "SWAP.LNK"],
         expect=cannot_list(r"TREE\SUB") + INVALID + NOT, consistent=False),
    case("directory swapped for an outside link", "child_swapped_after_open", ["TREE"], status=1,
         faults="statx@SUB:2:SWAP", tree=CHILD_SWAPPED, trees=["TREE", "SWAP.LNK"],
         expect=deleted(r"TREE\SUB\F.TXT") + removed(r"TREE\SUB") + cannot_remove("TREE") + PERM + NOT,
         consistent=False),
]
# One thread's walk stops at the failure; in several threads, what the
# others had in hand then is done too, with its lines after the failure's.
for round_ in range(1, 4):
    CONCURRENT.append(
        case("directory swapped for an outside link", "swap_round_%d" % round_, ["TREE"], status=(0, 1),
             setup=swap_setup, during=swapping_dirs, compare="tail", tails=ENDINGS, consistent=False,
             env={"PLIM_JOBS": "1"}))
    CONCURRENT.append(
        case("directory swapped for an outside link", "swap_round_%d_threads" % round_, ["TREE"], status=(0, 1),
             setup=swap_setup, during=swapping_dirs, compare="tail_in_flight", tails=ENDINGS, consistent=False,
             env={"PLIM_JOBS": "8"}))


# ---------------------------------------------------------------------------
# Paths that name the current directory or climb out of it

CURRENT = [
    case("current directory and climbing", "dot", ["."], status=1, cwd="TREE",
         tree=["TREE/A.TXT", "TREE/SUB/B.TXT"], compare="lines",
         expect=deleted(r".\A.TXT") + deleted(r".\SUB\B.TXT") + removed(r".\SUB") + cannot_remove(".") + PERM + NOT,
         left=["TREE"]),
    case("current directory and climbing", "drive_dot", ["C:."], status=0, cwd="TREE",
         tree=["TREE/A.TXT", "TREE/SUB/B.TXT"], compare="lines",
         expect=deleted(r"C:.\A.TXT") + deleted(r"C:.\SUB\B.TXT") + removed(r"C:.\SUB") + DONE, left=["TREE"]),
    case("current directory and climbing", "down_up_dot", ["A\\B\\..\\."], status=0, cwd="TREE",
         trees=["TREE/A"], tree=["TREE/A/B/F.TXT", "TREE/A/G.TXT", "TREE/OTHER.TXT"], compare="lines",
         expect=deleted(r"A\B\..\.\B\F.TXT") + removed(r"A\B\..\.\B") + deleted(r"A\B\..\.\G.TXT")
         + removed(r"A\B\..\.") + DONE, left=[]),
    case("current directory and climbing", "dot_dot", [".."], status=1, cwd="TREE/SUB",
         tree=["TREE/SUB/F.TXT", "TREE/X.TXT"], compare="tail", expect=PERM + NOT,
         check=lambda work, outside, body, rc: (
             [] if os.path.isdir(os.path.join(work, "TREE/SUB")) else ["the current directory was removed"])),
    case("current directory and climbing", "dot_dot_above_cwd", ["..\\.."], status=1, cwd="TREE/A/B",
         trees=["TREE"], tree=["TREE/A/B/F.TXT"],
         expect=deleted(r"..\..\A\B\F.TXT") + cannot_remove(r"..\..\A\B") + PERM + NOT,
         left=["TREE", "TREE/A", "TREE/A/B"]),
]


# ---------------------------------------------------------------------------
# Paths at and past 260 bytes (MAX_PATH with the NUL): the native build takes
# any length; under Wine the system refuses 260 and more itself, and that
# refusal is reported as it always was (the rows' under_wine fields).

# The level Wine refuses is named before the message ("Cannot list ..."): which
# one depends on the scratch folder's full path.
WINE_REFUSES = dict(status=1, compare="tail", expect=io(48) + NOT, left=SAME)
WINE_TAKES = ("Wine takes a path of 260 bytes or more as a listing's or a deletion's own text; only a "
              "full path that long (GetFullPathNameA) is refused")


def padded(name, length):
    """".\\" repeated, then name: a level path of that length whose full path stays short."""
    assert (length - len(name)) % 2 == 0
    return ".\\" * ((length - len(name)) // 2) + name


def full_path_case(name, total):
    # The full path of the pattern: C: + work + \ + path + \*.* has `total` characters.
    def path(work):
        return "TREE\\" + "D" * (total - len(win(work)) - 1 - 4 - 5)

    def setup(work, outside):
        d = path(work).replace("\\", "/")
        os.makedirs(os.path.join(work, d))
        open(os.path.join(work, d, "F"), "wb").close()
    return case("path limits", name, lambda work: [path(work)], setup=setup,
                expect=lambda work: deleted(path(work) + "\\F") + removed(path(work)) + DONE, left=["TREE"])


CHAIN_DEPTH = 130


def chain(work, outside):
    folder = os.path.join(work, "TREE")
    for _ in range(CHAIN_DEPTH):
        folder = os.path.join(folder, "C")
    os.makedirs(folder)
    open(os.path.join(folder, "F"), "wb").close()


def chain_output(top):
    levels = [top + "\\C" * n for n in range(CHAIN_DEPTH, -1, -1)]
    return deleted(levels[0] + "\\F") + "".join(removed(level) for level in levels) + DONE


DEEP_CHAIN = 1000  # its paths stay short enough for this runner's own checks


def deep_chain(work, outside):
    """TREE and DEEP_CHAIN levels of C below it, a file F at the top, the middle and the bottom."""
    folder = os.path.join(work, "TREE")
    for level in range(DEEP_CHAIN + 1):
        os.mkdir(folder)
        if level in (0, DEEP_CHAIN // 2, DEEP_CHAIN):
            open(os.path.join(folder, "F"), "wb").close()
        folder = os.path.join(folder, "C")


def deep_chain_output():
    levels = ["TREE" + "\\C" * n for n in range(DEEP_CHAIN, -1, -1)]
    files = [levels[n] + "\\F" for n in (0, DEEP_CHAIN // 2, DEEP_CHAIN)]
    return "".join(deleted(f) for f in files) + "".join(removed(level) for level in levels) + DONE


def level_case(name, level, child):
    return case("path limits", name, [level], trees=[level.split("\\")[-1]],
                tree=[level.split("\\")[-1] + "/" + child],
                expect=deleted(level + "\\" + child) + removed(level) + DONE, left=[])


LIMITS = [
    level_case("level_path_255", padded("LVL", 255), "ABC"),
    level_case("level_path_256", padded("LVLX", 256), "ABC"),
    case("path limits", "child_path_259", ["TREE"], tree=["TREE/" + "N" * 254],
         expect=deleted("TREE\\" + "N" * 254) + removed("TREE") + DONE, left=[]),
    case("path limits", "child_path_260", ["TREE"], tree=["TREE/" + "N" * 255],
         expect=deleted("TREE\\" + "N" * 255) + removed("TREE") + DONE, left=[]),
    case("path limits", "child_dir_path_260", ["TREE"], tree=["TREE/" + "N" * 255 + "/F"],
         expect=deleted("TREE\\" + "N" * 255 + "\\F") + removed("TREE\\" + "N" * 255) + removed("TREE") + DONE,
         left=[]),
    level_case("child_of_level_255", padded("LVL", 255), "ABCD"),
    full_path_case("full_path_259", 259),
    full_path_case("full_path_260", 260),
    case("path limits", "chain_130_deep", ["TREE"], setup=chain, expect=chain_output("TREE"), left=[]),
    # Far more levels than descriptors: the outer listings let theirs go.
    case("path limits", "chain_1000_deep_64_descriptors", ["TREE"], setup=deep_chain, nofile=64,
         compare="lines", expect=deep_chain_output(), left=[]),
    # Printed in upper case, as typed: the runner cannot match those paths to the tree's.
    case("path limits", "chain_130_deep_absolute", lambda work: [win(work) + "\\TREE"], setup=chain,
         expect=lambda work: chain_output(win(work).upper() + "\\TREE"), left=[], consistent=False),
]


# ---------------------------------------------------------------------------
# Names

HIGH = [os.fsdecode(bytes(range(first, first + 16))) for first in range(0x80, 0x100, 16)]

NAMES_TREE = ["TREE/A B.TXT", 'TREE/Q"UOTE.TXT', "TREE/STAR*.TXT", "TREE/WHAT?.TXT", "TREE/*",
              "TREE/?", "TREE/ LEAD", "TREE/TRAIL ", "TREE/TRAIL.", "TREE/abc.txt", "TREE/ABC.TXT",
              "TREE/Abc.Txt", "TREE/sub/F1", "TREE/SUB/F2", "TREE/MY DIR/F3",
              "TREE/semi;colon", "TREE/-F", "TREE/%s%d"] + ["TREE/%s=x" % name for name in HIGH]


def names_expect():
    files = [p[5:] for p in NAMES_TREE if "/" not in p[5:]]
    files = [f.split("=")[0] for f in files]
    lines = [deleted("TREE\\" + f) for f in files]
    lines += [deleted(r"TREE\sub\F1"), removed(r"TREE\sub"), deleted(r"TREE\SUB\F2"), removed(r"TREE\SUB"),
              deleted(r"TREE\MY DIR\F3"), removed(r"TREE\MY DIR"), removed("TREE")]
    return "".join(lines) + DONE


NAMES = [
    case("names", "odd_names_in_tree", ["TREE"], tree=NAMES_TREE, compare="lines", expect=names_expect(),
         left=[]),
    case("names", "argument_with_blank", ["MY DIR"], trees=["MY DIR"], tree=["MY DIR/F.TXT"],
         expect=deleted(r"MY DIR\F.TXT") + removed("MY DIR") + DONE, left=[]),
    case("names", "argument_with_quote", ['Q"D'], trees=['Q"D'], tree=['Q"D/F.TXT'],
         expect=deleted('Q"D\\F.TXT') + removed('Q"D') + DONE, left=[]),
    case("names", "argument_star_literal", ["Z*"], trees=["Z*"], tree=["Z*/F.TXT"],
         notes=["the * expands, and the only match is the directory named Z*"],
         expect=deleted(r"Z*\F.TXT") + removed("Z*") + DONE, left=[]),
    case("names", "argument_question_literal", ["W?"], trees=["W?"], tree=["W?/F.TXT"],
         expect=deleted(r"W?\F.TXT") + removed("W?") + DONE, left=[]),
    case("names", "argument_bytes_128_255", [os.fsdecode(b"caf\xe9\xff")], trees=[os.fsdecode(b"caf\xe9\xff")],
         tree=[os.fsdecode(b"caf\xe9\xff/\xe9t\xe9=x")],
         expect=deleted(os.fsdecode(b"CAF\xe9\xff\\\xe9t\xe9")) + removed(os.fsdecode(b"CAF\xe9\xff")) + DONE,
         left=[]),
    case("names", "case_only_dirs_both_named", ["sub", "SUB"], trees=["sub", "SUB"], status=1,
         tree=["sub/F1", "SUB/F2"],
         notes=["both arguments are upper-cased to SUB, which two directories answer to: refused"],
         expect=INVALID + NOT, left=SAME),
]


# ---------------------------------------------------------------------------
# The named tree is the boundary: names that hold path syntax, case twins,
# mount points and a mode change swapped for a link never lead outside it.
# The sibling "keep" tree and the outside folder are checksummed by every row.

ESCAPE_KEEP = r"x\..\..\keep\K1.TXT"                 # from TREE: work/keep/K1.TXT
ESCAPE_OUTSIDE = r"y\..\..\..\outside"               # from TREE: the outside folder
TO_ROOT = "\\".join([r"r"] + [".."] * 40)            # from TREE: the drive root

# What TREE/MNT shows with outside/DIR bound there.
MOUNTED_DIR = ["TREE/MNT", "TREE/MNT/KEEP.TXT", "TREE/MNT/SUB", "TREE/MNT/SUB/DEEP.TXT"]
SWAPPED_MODE = (r"Modify attributes of TREE\\RO\.TXT !\r\nFile TREE\\RO\.TXT deleted!\r\n"
                r"(Cannot remove directory TREE !\r\nPermission denied!\r\n\r\nAction \x07NOT|File TREE\\RO\.TXT\.REAL deleted!\r\n"
                r"Directory TREE removed!\r\nAction ) completed!\r\n")

BOUNDARY = [
    case("boundary", "backslash_name_file", ["TREE"], tree=["TREE/" + ESCAPE_KEEP], consistent=False,
         expect=deleted(r"TREE\x?..?..?keep?K1.TXT") + removed("TREE") + DONE, left=[]),
    case("boundary", "backslash_name_dir", ["TREE"], tree=["ro TREE/" + ESCAPE_OUTSIDE + "/A.TXT"],
         consistent=False,
         expect=modified(r"TREE\y?..?..?..?outside\A.TXT") + deleted(r"TREE\y?..?..?..?outside\A.TXT")
         + removed(r"TREE\y?..?..?..?outside") + removed("TREE") + DONE, left=[]),
    case("boundary", "backslash_name_deeper", ["TREE"], tree=["TREE/SUB/" + r"z\..\..\..\keep/SUB/K2.TXT"],
         consistent=False,
         expect=deleted(r"TREE\SUB\z?..?..?..?keep\SUB\K2.TXT") + removed(r"TREE\SUB\z?..?..?..?keep\SUB")
         + removed(r"TREE\SUB\z?..?..?..?keep") + removed(r"TREE\SUB") + removed("TREE") + DONE, left=[]),
    case("boundary", "backslash_name_to_root", ["TREE"], tree=["TREE/" + TO_ROOT + "/F.TXT"], consistent=False,
         expect=deleted("TREE\\" + TO_ROOT.replace("\\", "?") + "\\F.TXT")
         + removed("TREE\\" + TO_ROOT.replace("\\", "?")) + removed("TREE") + DONE, left=[]),
    case("boundary", "backslash_name_by_wildcard", ["TREE\\*"], tree=["TREE/" + ESCAPE_OUTSIDE + "/A.TXT"],
         consistent=False,
         expect=deleted(r"TREE\Y?..?..?..?OUTSIDE\A.TXT") + removed(r"TREE\Y?..?..?..?OUTSIDE") + DONE,
         left=["TREE"]),
    case("boundary", "drive_like_names_by_wildcard", ["*"], cwd="TREE", tree=["TREE/C:/F.TXT", "TREE/d:x/G.TXT"],
         compare="lines", consistent=False,
         notes=["the matches C: and d:x come back as C? and D?X: one name each, no root, no drive"],
         expect=deleted(r"C?\F.TXT") + removed("C?") + deleted(r"D?X\G.TXT") + removed("D?X") + DONE,
         left=["TREE"]),
    case("boundary", "case_twins_named", ["junk"], trees=["junk", "JUNK"], status=1,
         tree=["junk/F1", "JUNK/F2"], expect=INVALID + NOT, left=SAME),
    case("boundary", "case_twin_link_in_typed_path", ["tree/data/sub"], trees=["tree"], status=1,
         tree=["tree/data/sub/F.TXT", "tree/DATA -> {outside}/DIR"], expect=INVALID + NOT, left=SAME),
    case("boundary", "case_twins_by_wildcard", ["TREE\\*"], status=1, tree=["TREE/abc/F1", "TREE/ABC/F2"],
         notes=["the matches abc and ABC are both upper-cased to TREE\\ABC, which both answer to: refused"],
         expect=INVALID + NOT, left=SAME),
    case("boundary", "case_twins_in_tree", ["tree"], trees=["tree"], compare="lines",
         tree=["tree/abc/F1", "tree/ABC/F2", "tree/x.txt", "tree/X.TXT"],
         expect=deleted(r"TREE\abc\F1") + removed(r"TREE\abc") + deleted(r"TREE\ABC\F2")
         + removed(r"TREE\ABC") + deleted(r"TREE\x.txt") + deleted(r"TREE\X.TXT") + removed("TREE") + DONE,
         left=[]),
    # A shell's wildcard hands over the names of TREE as they are, \.. too:
    # an argument that names an entry on disk other than its Win32 reading
    # does is refused, and so is a wildcard whose directory part is one.
    case("boundary", "shell_glob_backslash_dotdot", ["TREE/\\..", "TREE/keep_me_not"], status=1,
         tree=["TREE/\\../", "TREE/keep_me_not/"], expect=INVALID + NOT, left=SAME),
    case("boundary", "shell_glob_backslash_dotdot_wildcard", ["TREE/\\../*"], status=1,
         tree=["TREE/\\../", "TREE/keep_me_not/"], expect=INVALID + NOT, left=SAME),
    case("boundary", "shell_glob_backslash_dotdot_path", ["TREE/\\..\\keep"], status=1,
         tree=["TREE/\\../"], expect=INVALID + NOT, left=SAME),
    case("boundary", "shell_glob_backslash_dotdot_in_twin", ["t/\\..", "t/x"], trees=["t", "T"], status=1,
         tree=["t/\\../", "t/x/", "T/"], expect=INVALID + NOT, left=SAME),
    case("boundary", "shell_glob_drive_dotdot", ["c:..", "x"], cwd="TREE", status=1,
         tree=["TREE/c:../F.TXT", "TREE/x/F.TXT"], expect=INVALID + NOT, left=SAME),
    case("boundary", "shell_glob_leading_backslash", ["\\..", "x"], cwd="TREE", status=1,
         tree=["TREE/\\../F.TXT", "TREE/x/F.TXT"], expect=INVALID + NOT, left=SAME),
    case("boundary", "typed_backslash_path", ["TREE\\SUB"], tree=["TREE/SUB/F.TXT"],
         expect=deleted(r"TREE\SUB\F.TXT") + removed(r"TREE\SUB") + DONE, left=["TREE"]),
    # Names that Win32 path parsing reads as something other than one name.
    case("boundary", "backslash_dotdot_dir", ["TREE"], tree=["TREE/\\../F.TXT"], consistent=False,
         expect=deleted(r"TREE\?..\F.TXT") + removed(r"TREE\?..") + removed("TREE") + DONE, left=[]),
    case("boundary", "dotdot_backslash_dir", ["TREE"], tree=["ro TREE/..\\keep/K1.TXT"], consistent=False,
         expect=modified(r"TREE\..?keep\K1.TXT") + deleted(r"TREE\..?keep\K1.TXT") + removed(r"TREE\..?keep")
         + removed("TREE") + DONE, left=[]),
    case("boundary", "three_dots_dir", ["TREE"], tree=["TREE/.../F.TXT"],
         expect=deleted(r"TREE\...\F.TXT") + removed(r"TREE\...") + removed("TREE") + DONE, left=[]),
    case("boundary", "dot_dot_blank_dir", ["TREE"], tree=["TREE/.. /F.TXT"],
         expect=deleted(r"TREE\.. \F.TXT") + removed(r"TREE\.. ") + removed("TREE") + DONE, left=[]),
    case("boundary", "colon_name_in_tree", ["TREE"], tree=["TREE/a:b", "TREE/SUB/c:d"], consistent=False,
         compare="lines",
         expect=deleted(r"TREE\a?b") + deleted(r"TREE\SUB\c?d") + removed(r"TREE\SUB") + removed("TREE") + DONE,
         left=[]),
    case("boundary", "case_twins_wildcard_directory", ["junk\\*"], trees=["junk", "JUNK"], status=1,
         tree=["junk/s/F1", "JUNK/s/F2"], expect=INVALID + NOT, left=SAME),
    case("boundary", "bind_mount_in_tree", ["TREE"], status=1, tree=["TREE/MNT/"],
         mounts=[("bind", "outside/DIR", "TREE/MNT")], expect=cannot_remove(r"TREE\MNT") + PERM + NOT, left=SAME),
    case("boundary", "tmpfs_in_tree", ["TREE"], status=1, tree=["TREE/MNT/"],
         mounts=[("tmpfs", "F.TXT", "TREE/MNT")], expect=cannot_remove(r"TREE\MNT") + PERM + NOT, left=SAME),
    case("boundary", "bind_mounted_file_in_tree", ["TREE"], status=1, tree=["TREE/RO.TXT"],
         mounts=[("bind", "outside/RO.TXT", "TREE/RO.TXT")], expect=cannot_delete(r"TREE\RO.TXT") + PERM + NOT,
         left=SAME),
    case("boundary", "mount_in_tree_no_children", ["-O", "TREE"], tree=["TREE/MNT/", "TREE/A.TXT"],
         mounts=[("bind", "outside/DIR", "TREE/MNT")], expect=deleted(r"TREE\A.TXT") + DONE,
         left=["TREE"] + MOUNTED_DIR),
    case("boundary", "mount_in_tree_files_only", ["-F", "TREE"], tree=["TREE/MNT/", "TREE/A.TXT"],
         mounts=[("bind", "outside/DIR", "TREE/MNT")], expect=deleted(r"TREE\A.TXT") + DONE,
         left=["TREE"] + MOUNTED_DIR),
    case("boundary", "mount_in_tree_declined", ["-QD", "TREE"], status=2, tree=["TREE/MNT/"], stdin=b"n\n",
         mounts=[("bind", "outside/DIR", "TREE/MNT")], expect=ask_dir(r"TREE\MNT", echo("N")) + NOT, left=SAME),
    # The one way to clear a mount whole, its root's files too, and keep the
    # mount: from inside, as the current directory of a drive, which is never removed.
    case("boundary", "mount_cleared_from_inside", ["C:."], cwd="TREE/MNT", tree=["TREE/MNT/"], compare="lines",
         mounts=[("tmpfs", "F.TXT,SUB/G.TXT,SUB/DEEP/H.TXT", "TREE/MNT")],
         expect=deleted(r"C:.\F.TXT") + deleted(r"C:.\SUB\G.TXT") + deleted(r"C:.\SUB\DEEP\H.TXT")
         + removed(r"C:.\SUB\DEEP") + removed(r"C:.\SUB") + DONE, left=["TREE", "TREE/MNT"]),
    # A mount inside it stays a link there, refused.
    case("boundary", "mount_cleared_from_inside_holds_a_mount", ["C:."], cwd="TREE/MNT", tree=["TREE/MNT/"],
         status=1, mounts=[("tmpfs", "INNER/", "TREE/MNT"), ("bind", "outside/DIR", "TREE/MNT/INNER")],
         expect=cannot_remove(r"C:.\INNER") + PERM + NOT, left=SAME),
    case("boundary", "named_mount_point", ["MNT"], status=1, trees=["MNT"], tree=["MNT/"],
         mounts=[("bind", "outside/DIR", "MNT")], expect=cannot_remove("MNT") + PERM + NOT, left=SAME),
    # The read-only file swapped for a link to an outside read-only file at
    # the moment its mode is changed, and at the moment it is opened for it.
    case("boundary", "mode_change_swapped_at_chmod", ["TREE"], status=(0, 1), faults="fchmodat2@RO.TXT:1:SWAP",
         tree=["ro TREE/RO.TXT", "SWAP.LNK -> {outside}/RO.TXT"], trees=["TREE", "SWAP.LNK"],
         compare="regex", expect=SWAPPED_MODE, consistent=False),
    case("boundary", "mode_change_swapped_at_open", ["TREE"], status=(0, 1), faults="openat@RO.TXT:1:SWAP",
         tree=["ro TREE/RO.TXT", "SWAP.LNK -> {outside}/RO.TXT"], trees=["TREE", "SWAP.LNK"],
         compare="regex", expect=SWAPPED_MODE, consistent=False),
]


# ---------------------------------------------------------------------------
# The look-ahead (statuses read ahead of the walk, deleted files freed off
# its thread), on a tmpfs so that it runs: each of its own calls made to
# fail ends exactly as the plain path does, and so does a status read (of a
# directory: a regular file's is read by whichever thread comes first, the
# reader through its descriptor, the walk by name).

AHEAD_TREE = ["TREE/A.TXT", "ro TREE/RO.TXT", "TREE/.DOT", "TREE/SUB/B.TXT", "TREE/SUB/C.TXT",
              "TREE/LINK -> {outside}/FILE.TXT"] + ["TREE/MANY/F%04d.TXT" % i for i in range(2000)]
AHEAD_EXPECT = (deleted(r"TREE\A.TXT") + modified(r"TREE\RO.TXT") + deleted(r"TREE\RO.TXT")
                + deleted(r"TREE\.DOT") + deleted(r"TREE\SUB\B.TXT") + deleted(r"TREE\SUB\C.TXT")
                + removed(r"TREE\SUB") + deleted(r"TREE\LINK")
                + "".join(deleted(r"TREE\MANY\F%04d.TXT" % i) for i in range(2000)) + removed(r"TREE\MANY")
                + removed("TREE") + DONE)

# The look-ahead serves the walk of one thread.
SERIAL = {"PLIM_JOBS": "1"}
AHEAD = [case("look-ahead (tmpfs)", "ahead_no_fault", ["TREE"], fs="tmpfs", ahead=True, tree=AHEAD_TREE,
              compare="lines", expect=AHEAD_EXPECT, left=[], env=SERIAL)]
# The first pthread_create starts the thread of the control routines, before the walk.
for fault in ["openat_held:1+:EMFILE", "openat_held:1+:ENFILE", "openat_held:3:EMFILE", "statx_held:1+:EIO",
              "statx_held:2:EBADF", "close:1+:EIO", "pthread_create:2:EAGAIN", "pthread_create:3:EAGAIN",
              "fstatfs:1+:EIO", "getrlimit:1:EPERM",
              "statx@SUB:1:EACCES"]:
    name = "ahead_" + fault.replace(":", "_").replace("@", "_").replace("+", "on").replace(".", "_").lower()
    AHEAD.append(case("look-ahead (tmpfs)", name, ["TREE"], fs="tmpfs", ahead=True, faults=fault, tree=AHEAD_TREE,
                      compare="lines", expect=AHEAD_EXPECT, left=[], env=SERIAL))


# ---------------------------------------------------------------------------
# A walk in several threads fails: its output is that of one thread up to
# and including the failure's lines (the subtrees before it finished, the
# first failure in the order of the tree the one told), then what the other
# threads had done past it, at most IN_FLIGHT_MAX items, then the summary
# and status of one thread. Each row runs with one thread, the default and 32.

IN_FLIGHT_MAX = 65536
FAILED_ITEM = re.compile(rb"^Cannot (delete file|remove directory|list) (.*) !\r\n$")
JOBS = [("1", {"PLIM_JOBS": "1"}), ("default", {}), ("32", {"PLIM_JOBS": "32"})]


def tree_order(work, root="TREE"):
    """The one-thread walk of work/root as listed: (path shown, line) for
    each item, a directory once before its entries (line None) and once
    after them."""
    order = []

    def walk(folder, shown):
        for name in os.listdir(folder):
            path, named = os.path.join(folder, name), shown + "\\" + name
            if os.path.isdir(path) and not os.path.islink(path):
                order.append((named, None))
                walk(path, named)
                order.append((named, removed(named)))
            else:
                order.append((named, deleted(named)))
    walk(os.path.join(work, root), root)
    return order


def record_until(order, failed, removal=False):
    """One thread's lines before it reaches `failed`, and the items after it.
    A directory is reached where it is entered, or with `removal` where it
    is removed, its entries done."""
    at = next(i for i, (shown, line) in enumerate(order) if shown == failed and (line is not None or not removal))
    before = "".join(line for shown, line in order[:at] if line)
    after = {line.encode() for shown, line in order[at + 1:] if line}
    return before, after


def listed(work, folder):
    return os.listdir(os.path.join(work, folder))


# The first subtree listed is cleared whole before the failure in the second:
# one thread finishes it first, so the threads must too.
def failure_after_a_subtree(work, outside):
    os.makedirs(os.path.join(work, "TREE", "S1"))
    os.makedirs(os.path.join(work, "TREE", "S2"))
    first, second = listed(work, "TREE")
    big_tree(os.path.join(work, "TREE", first), 3, 300)
    immutable_file(work, "TREE/%s/I.TXT" % second)


def immutable_file(work, path):
    open(os.path.join(work, path), "wb").close()
    subprocess.run(["chattr", "+i", os.path.join(work, path)], check=True)


def let_go_all(work, outside, body, rc):
    for folder, dirs, files in os.walk(os.path.join(work, "TREE")):
        for name in files:
            if name.startswith("I"):
                subprocess.run(["chattr", "-i", os.path.join(folder, name)])
    return []


def failure_after_a_subtree_expect(work):
    first, second = listed(work, "TREE")
    before, _ = record_until(tree_order(work), "TREE\\%s\\I.TXT" % second)
    return before + cannot_delete("TREE\\%s\\I.TXT" % second) + PERM + NOT


# A directory whose own entry shows that nothing in it can go (immutable)
# between two large subtrees: the thread that lists them keeps it, so the
# subtree before it is cleared whole and nothing after it is begun. What
# fails is the removal of its one subdirectory, once the 300 files in that
# are deleted: long enough for a thread that handed it out to be well into
# the subtree after it.
def locked_between(work, outside):
    for name in ("S1", "S2", "S3"):
        os.makedirs(os.path.join(work, "TREE", name))
    first, locked, last = listed(work, "TREE")
    big_tree(os.path.join(work, "TREE", first), 2, 300)
    big_tree(os.path.join(work, "TREE", locked), 1, 300)
    big_tree(os.path.join(work, "TREE", last), 2, 300)
    subprocess.run(["chattr", "+i", os.path.join(work, "TREE", locked)], check=True)


def locked_between_expect(work):
    failed = "TREE\\%s\\S00" % listed(work, "TREE")[1]
    order = tree_order(work)
    at = [i for i, (shown, line) in enumerate(order) if shown == failed][-1]
    return "".join(line for shown, line in order[:at] if line) + cannot_remove(failed) + PERM + NOT


def let_go_locked(work, outside, body, rc):
    for name in listed(work, "TREE"):
        subprocess.run(["chattr", "-i", os.path.join(work, "TREE", name)])
    return []


# Two subtrees S1 and S2, `files` empty files in the first one listed; the
# names of the two in the order listed.
def two_subtrees(work, files, pattern):
    for name in ("S1", "S2"):
        os.makedirs(os.path.join(work, "TREE", name))
    first, second = listed(work, "TREE")
    for i in range(files):
        open(os.path.join(work, "TREE", first, pattern % i), "wb").close()
    return first, second


# The record of one thread that stops at `name` in the first subtree listed.
def first_subtree_fails_at(name):
    def expect(work):
        failed = "TREE\\%s\\%s" % (listed(work, "TREE")[0], name)
        before, _ = record_until(tree_order(work), failed)
        return before + cannot_delete(failed) + PERM + NOT
    return expect


# Two failures: the one in the first subtree listed comes among its 1,000
# files, the other at once, so that in several threads the later one in the
# tree is mostly met first; only the first in the tree is told.
def two_failures(work, outside):
    first, second = two_subtrees(work, 1000, "F%03d.TXT")
    immutable_file(work, "TREE/%s/I.TXT" % first)
    immutable_file(work, "TREE/%s/I.TXT" % second)


# The same, the order made sure through the call table: the deletion in the
# first subtree waits until the thread of the second has told its failure
# and closed that subtree's listing. Subtrees go to two workers at once only
# with threads to spare.
def failures_met_in_reverse(work, outside):
    first, second = two_subtrees(work, 10, "F%d.TXT")
    immutable_file(work, "TREE/%s/I1.TXT" % first)
    immutable_file(work, "TREE/%s/I2.TXT" % second)


# The later failure is a read-only file whose attributes cannot be changed:
# its "Modify attributes" line names the item, and goes with the failure.
def attributes_fail_met_first(work, outside):
    first, second = two_subtrees(work, 10, "F%d.TXT")
    immutable_file(work, "TREE/%s/I1.TXT" % first)
    path = os.path.join(work, "TREE", second, "RO.TXT")
    open(path, "wb").close()
    os.chmod(path, 0o444)


def attributes_fail_met_first_faults(work):
    return "closedir@%s:1:PASS,unlinkat@I1.TXT:1:WAIT0,fchmodat2@RO.TXT:1:EIO" % listed(work, "TREE")[1]


# An unforeseen failure in a large tree: which item fails depends on the
# threads, but what is printed up to it is one thread's, and what follows
# is within the bound.
ORDERS = {}


def hundred_dirs(work, outside):
    big_tree(os.path.join(work, "TREE"), 100, 200)
    ORDERS[work] = tree_order(work)


# A directory of 1,000 files for each thread to have in hand at the failure.
def forty_large_dirs(work, outside):
    big_tree(os.path.join(work, "TREE"), 40, 1000)
    ORDERS[work] = tree_order(work)


def one_thread_then_bound(message):
    def check(work, outside, body, returncode):
        order = ORDERS.pop(work)
        banner = b"SKELLOW! directory utility\r\n\r\n"
        lines = body.split(banner, 1)[-1].splitlines(keepends=True)
        failed = [i for i, line in enumerate(lines) if FAILED_ITEM.match(line)]
        if len(failed) != 1:
            return ["one failed item expected, %d found" % len(failed)]
        at = failed[0]
        step, item = FAILED_ITEM.match(lines[at]).groups()
        item = item.decode()
        before, after = record_until(order, item, removal=step == b"remove directory")
        problems = []
        if b"".join(lines[:at]) != before.encode():
            problems.append("the lines before the failure of %s are not one thread's" % item)
        rest = b"".join(lines[at + 1:])
        if not rest.startswith(message.encode()) or not rest.endswith(NOT.encode()):
            problems.append("the failure's message, then items and the summary expected after %s" % item)
        done = rest[len(message):len(rest) - len(NOT)].splitlines(keepends=True)
        if any(line not in after for line in done):
            problems.append("a line after the failure that is not an item after %s in the tree" % item)
        if len(done) > IN_FLIGHT_MAX:
            problems.append("%d items done after the failure" % len(done))
        return problems
    return check


PARALLEL = [
    case("walk in several threads", "first_of_two_failures_met_in_reverse", ["TREE"], status=1, immutable=True,
         setup=failures_met_in_reverse, expect=first_subtree_fails_at("I1.TXT"), check=let_go_all,
         faults=lambda work: "closedir@%s:1:PASS,unlinkat@I1.TXT:1:WAIT0" % listed(work, "TREE")[1],
         env={"PLIM_JOBS": "32"}, timeout=60),
    case("walk in several threads", "first_of_two_failures_attributes_met_first", ["TREE"], status=1,
         immutable=True, setup=attributes_fail_met_first, expect=first_subtree_fails_at("I1.TXT"),
         check=let_go_all, faults=attributes_fail_met_first_faults, env={"PLIM_JOBS": "32"}, timeout=60),
]
for jobs, env in JOBS:
    PARALLEL += [
        case("walk in several threads", "failure_after_a_subtree_jobs_" + jobs, ["TREE"], status=1, immutable=True,
             setup=failure_after_a_subtree, expect=failure_after_a_subtree_expect, check=let_go_all, env=env),
        case("walk in several threads", "foreseen_failure_between_subtrees_jobs_" + jobs, ["TREE"], status=1,
             immutable=True, setup=locked_between, expect=locked_between_expect, check=let_go_locked, env=env,
             linux_only="an immutable flag is read from statx's attributes; the portable way knows it only by "
                        "st_flags, which Linux has not"),
        case("walk in several threads", "first_of_two_failures_jobs_" + jobs, ["TREE"], status=1, immutable=True,
             setup=two_failures, expect=first_subtree_fails_at("I.TXT"), check=let_go_all, env=env),
        case("walk in several threads", "unforeseen_failure_in_flight_jobs_" + jobs, ["TREE"], status=1,
             setup=forty_large_dirs, faults="unlinkat:10000:EIO", env=env, compare="regex", expect=".*",
             check=one_thread_then_bound(io(40))),
        # A directory that cannot go fails once its entries are done.
        case("walk in several threads", "removal_fails_in_flight_jobs_" + jobs, ["TREE"], status=1,
             setup=forty_large_dirs, faults="unlinkat@S05:1:EIO", env=env, compare="regex", expect=".*",
             check=one_thread_then_bound(io(40))),
        case("walk in several threads", "listing_fails_in_flight_jobs_" + jobs, ["TREE"], status=1,
             setup=hundred_dirs, faults="readdir@S40:1:EIO", env=env, compare="regex", expect=".*",
             check=one_thread_then_bound(io(40))),
    ]


# A chain of single directories, each the last entry of its listing and so
# walked by the thread that meets it, fails deep down: its listing fails
# where the walk reads past its one subdirectory (the failure comes after
# that subtree), or cannot be opened. Every thread count prints one thread's
# bytes.
CHAIN = ["TREE"] + ["C%02d" % level for level in range(1, 13)]
CHAIN_FILES = ["/".join(CHAIN) + "/F%d.TXT" % i for i in range(1, 4)]
CHAIN_FAILED = "\\".join(CHAIN[:9])  # TREE\C01\...\C08


def chain_record_until_failed(work):
    order = tree_order(work)
    at = [i for i, (shown, line) in enumerate(order) if shown == CHAIN_FAILED][-1]
    return "".join(line for shown, line in order[:at] if line) + cannot_list(CHAIN_FAILED) + io(40) + NOT


for jobs, env in JOBS:
    PARALLEL += [
        case("walk in several threads", "chain_listing_fails_past_last_entry_jobs_" + jobs, ["TREE"], status=1,
             tree=CHAIN_FILES, faults="readdir@C08:4:EIO", env=env, expect=chain_record_until_failed,
             left=["/".join(CHAIN[:i]) for i in range(1, 10)]),
        case("walk in several threads", "chain_listing_refused_deep_jobs_" + jobs, ["TREE"], status=1,
             tree=CHAIN_FILES, faults="openat@C08:1:EIO", env=env,
             expect=cannot_list(CHAIN_FAILED) + io(40) + NOT, left=SAME),
    ]


# ---------------------------------------------------------------------------
# Bad command lines

def ten_thousand_dirs(work, outside):
    for i in range(10000):
        os.makedirs(os.path.join(work, "ARGS", "D%05d" % i))


COMMAND_LINES = [
    case("bad command lines", "unbalanced_quote_at_end", line='"plim" "OLD DIR', trees=["OLD DIR"],
         tree=["OLD DIR/F.TXT"], expect=deleted(r"OLD DIR\F.TXT") + removed("OLD DIR") + DONE, left=[]),
    case("bad command lines", "unbalanced_quote_swallows_rest", line='plim OLD" -Q', trees=["OLD"],
         tree=["OLD/F.TXT"], status=1, expect=INVALID + NOT, left=SAME),
    case("bad command lines", "lone_quote_argument", ['"'], status=1, trees=["OLD"], tree=["OLD/F.TXT"],
         expect=INVALID + NOT, left=SAME),
    case("bad command lines", "only_blanks_line", line='"plim"   \t  ', status=1, expect=USAGE),
    case("bad command lines", "only_blanks_argument", ["   "], status=1, expect=INVALID + NOT),
    case("bad command lines", "ten_thousand_paths", ["D%05d" % i for i in range(10000)], cwd="ARGS",
         trees=["ARGS"], setup=ten_thousand_dirs,
         expect="".join(removed("D%05d" % i) for i in range(10000)) + DONE, left=["ARGS"]),
    case("bad command lines", "ten_thousand_options", ["-X"] * 9999 + ["TREE"], tree=["TREE/F.TXT"],
         expect=deleted(r"TREE\F.TXT") + removed("TREE") + DONE, left=[]),
    case("bad command lines", "argument_100000", ["A" * 100000], status=1,
         expect=cannot_list("A" * 100000) + io(48) + NOT),
    case("bad command lines", "argument_100000_wild", ["A" * 99999 + "*"], status=1,
         expect=cannot_list("A" * 99999 + "*") + io(48) + NOT),
    case("bad command lines", "argument_100000_blanks", [("A " * 50000)], status=1,
         expect=cannot_list("A " * 50000) + io(48) + NOT),
    case("bad command lines", "line_100000_unbalanced", line='plim "' + "B" * 100000, status=1,
         expect=cannot_list("B" * 100000) + io(48) + NOT),
    # Every drive letter is this machine's "/": run unprivileged and decline.
    case("bad command lines", "empty_argument_declined", [""], status=-1, user="nobody", stdin=b"N",
         expect=warn_root("", echo("N")) + NOTHING, left=SAME),
    case("bad command lines", "empty_argument_no_input", [""], status=-1, user="nobody",
         expect=warn_root("") + NOTHING, left=SAME),
    case("bad command lines", "backslashes_only_declined", ["\\\\\\"], status=-1, user="nobody", stdin=b"n",
         expect=warn_root("", echo("N")) + NOTHING, left=SAME),
    case("bad command lines", "empty_then_tree", ["", "TREE"], status=-1, user="nobody", stdin=b"q",
         tree=["TREE/F.TXT"], expect=warn_root("", echo("Q")) + NOTHING, left=SAME),
    case("bad command lines", "option_glued_to_path", ["-FTREE"], status=-1, tree=["TREE/F.TXT"],
         expect=NOTHING, left=SAME),
    case("bad command lines", "option_glued_then_path", ["-OTREE", "TREE"], tree=["TREE/A.TXT", "TREE/SUB/B.TXT"],
         expect=deleted(r"TREE\A.TXT") + DONE, left=["TREE", "TREE/SUB", "TREE/SUB/B.TXT"]),
    case("bad command lines", "path_glued_to_option", ["TREE-F"], status=1, tree=["TREE/F.TXT"],
         expect=INVALID + NOT, left=SAME),
    case("bad command lines", "slash_option_glued", ["/QTREE"], status=-1, tree=["TREE/F.TXT"],
         expect=NOTHING, left=SAME),
]


# ---------------------------------------------------------------------------
# Keys and standard input

KEYS = [
    case("keys and standard input", "stdin_dev_null", ["-Q", "TREE"], status=1, tree=["TREE/A.TXT"],
         expect=ask_file(r"TREE\A.TXT") + NOT, left=SAME),
    case("keys and standard input", "stdin_closed", ["-Q", "TREE"], status=1, tree=["TREE/A.TXT"],
         stdin="closed", expect=ask_file(r"TREE\A.TXT") + NOT, left=SAME, timeout=5),
    case("keys and standard input", "stdout_closed", ["TREE"], stdout="closed", tree=["TREE/A.TXT"],
         expect="", left=[], raw_output=True, consistent=False),
    case("keys and standard input", "stdin_and_stdout_closed", ["TREE"], stdin="closed", stdout="closed",
         tree=["TREE/F%02d.TXT" % i for i in range(60)], expect="", left=[], raw_output=True, timeout=10, consistent=False),
    # Writes after the reader has gone fail, and the run goes on to its end.
    case("keys and standard input", "stdout_reader_gone", ["TREE"], stdout=("head", 10), setup=flat_tree(3000),
         raw_output=True, expect="\r\nPLIM 3.0", left=[], consistent=False),
    # Piped answers are one line each: the first Y, N, X or Q in it answers,
    # and the rest of the line is not the next answer. Here the whole input
    # is one line, so the next prompt meets the end of input: Quit, silently.
    case("keys and standard input", "stdin_file", ["-Q", "TREE"], status=1, tree=["TREE/A.TXT"],
         stdin=b"z\x1b[6~y\x1b[17;2~\x00q",
         expect=ask_file(r"TREE\A.TXT", echo("Y")) + deleted(r"TREE\A.TXT") + ask_dir("TREE") + NOT,
         left=["TREE"]),
    case("keys and standard input", "stdin_file_lines", ["-Q", "TREE"], status=1, tree=["TREE/A.TXT"],
         stdin=b"z\x1b[6~y\x1b[17;2~\x00q\r\nquit\n",
         expect=ask_file(r"TREE\A.TXT", echo("Y")) + deleted(r"TREE\A.TXT") + ask_dir("TREE", echo("Q")) + NOT,
         left=["TREE"]),
    # Endless input that holds no answer ends the run at the first prompt.
    case("keys and standard input", "stdin_dev_zero", ["-Q", "TREE"], status=1, tree=["TREE/A.TXT"],
         stdin=("open", "/dev/zero"), expect=ask_file(r"TREE\A.TXT") + NOT, left=SAME, timeout=10),
    case("keys and standard input", "stdin_yes_hello", ["-Q", "TREE"], status=1, tree=["TREE/A.TXT"],
         stdin=("pipe", ["yes", "hello"]), expect=ask_file(r"TREE\A.TXT") + NOT, left=SAME, timeout=10),
    case("keys and standard input", "stdin_yes", ["-Q", "TREE"], tree=["TREE/A.TXT", "TREE/SUB/B.TXT"],
         stdin=("pipe", ["yes"]), compare="lines", left=[], timeout=10,
         expect=ask_file(r"TREE\A.TXT", echo("Y")) + deleted(r"TREE\A.TXT") + ask_file(r"TREE\SUB\B.TXT", echo("Y"))
         + deleted(r"TREE\SUB\B.TXT") + ask_dir(r"TREE\SUB", echo("Y")) + removed(r"TREE\SUB")
         + ask_dir("TREE", echo("Y")) + removed("TREE") + DONE),
    case("keys and standard input", "stdin_file_ctrl_c", ["-Q", "TREE"], status=1, tree=["TREE/A.TXT"],
         stdin=b"\x03y", expect=ask_file(r"TREE\A.TXT") + NOT, left=SAME),
    case("keys and standard input", "stdin_file_x", ["-Q", "TREE"], tree=["TREE/A.TXT", "TREE/SUB/B.TXT"],
         stdin=b"x", compare="regex", left=[],
         expect=(r"Delete file TREE\\(A\.TXT|SUB\\B\.TXT) \? \[Yes/No/X/Quit\] X\r\n"
                 r"(File .* deleted!\r\n|Directory .* removed!\r\n)+Action  completed!\r\n")),
    case("keys and standard input", "tty_unknown_escapes", ["-Q", "TREE"], tree=["TREE/A.TXT"],
         script=[("key",), ("send", b"\x1b[99~"), ("sleep", 0.2), ("key",), ("send", b"\x1b[1;9Z"),
                 ("sleep", 0.2), ("key",), ("send", b"\x1b[200~"), ("sleep", 0.2), ("key",),
                 ("send", b"\x1bO5Z"), ("sleep", 0.2), ("key",), ("send", b"y"), ("key",), ("send", b"y")],
         expect=ask_file(r"TREE\A.TXT", echo("Y")) + deleted(r"TREE\A.TXT") + ask_dir("TREE", echo("Y"))
         + removed("TREE") + DONE, left=[]),
    case("keys and standard input", "tty_escape_split", ["-Q", "TREE"], tree=["TREE/A.TXT"],
         script=[("key",), ("send", b"\x1b["), ("send", b"6"), ("send", b"~")],
         expect=ask_file(r"TREE\A.TXT", echo("Q")) + NOT, status=1, left=SAME),
]


# ---------------------------------------------------------------------------
# Signals

def many_files(work, outside):
    big_tree(os.path.join(work, "TREE"), 20, 500)


SIGNALS = [
    case("signals", "ctrl_c_while_deleting", ["TREE"], status="SIGINT", setup=many_files,
         script=[("text", "deleted!"), ("send", b"\x03")], compare="break"),
    case("signals", "ctrl_backslash_while_deleting", ["TREE"], status="SIGQUIT", setup=many_files,
         script=[("text", "deleted!"), ("send", b"\x1c")], compare="break"),
    case("signals", "ctrl_c_at_prompt", ["-Q", "TREE"], status=1, tree=["TREE/A.TXT"],
         script=[("key",), ("send", b"\x03")], expect=ask_file(r"TREE\A.TXT") + NOT, left=SAME),
    case("signals", "ctrl_backslash_at_prompt", ["-Q", "TREE"], status="SIGQUIT", tree=["TREE/A.TXT"],
         script=[("key",), ("send", b"\x1c")], expect=ask_file(r"TREE\A.TXT") + "\r\n" + BREAK, left=SAME),
    case("signals", "ctrl_c_after_answer", ["-QF", "TREE"], status="SIGINT", setup=many_files,
         script=[("key",), ("send", b"x"), ("text", "deleted!"), ("send", b"\x03")], compare="break",
         notes=["X at the first prompt, then Ctrl-C while the rest is deleted"]),
    case("signals", "hangup_at_prompt", ["-Q", "TREE"], status=("SIGHUP", 1), tree=["TREE/A.TXT"],
         script=[("key",), ("hangup",)], compare="regex",
         expect=r"Delete file TREE\\A\.TXT \? \[Yes/No/X/Quit\] .*", left=SAME),
    case("signals", "hangup_while_deleting", ["TREE"], status=("SIGHUP", 0), setup=many_files,
         script=[("text", "deleted!"), ("hangup",)], compare="regex", expect=r".*", slack=10 ** 6),
]


# A run ended by a signal in the middle of a big walk, its output to a file:
# every entry gone has its line, whole, and the record ends there (after the
# break message for SIGINT and SIGQUIT, whose line is last and whole), within
# seconds of the signal.
def thirty_thousand_files(work, outside):
    big_tree(os.path.join(work, "TREE"), 30, 1000)


PROGRESS_ONLY = r"(File [^\r\n]* deleted!\r\n|Directory [^\r\n]* removed!\r\n)*"
# Ctrl-C and Ctrl-\ (Ctrl-Break) end the record with the message; the
# others without it. Each in the walk of the default threads, of one and of 32.
MID_WALK_SIGNALS = [(signal.SIGINT, "break", ""), (signal.SIGQUIT, "break", ""),
                    (signal.SIGTERM, "regex", PROGRESS_ONLY), (signal.SIGHUP, "regex", PROGRESS_ONLY)]
for number, compare, expect in MID_WALK_SIGNALS:
    for suffix, rounds, env in [("", 4, {}), ("_one_thread", 2, {"PLIM_JOBS": "1"}),
                                ("_32_threads", 2, {"PLIM_JOBS": "32"})]:
        SIGNALS.append(case("signals", "%s_redirected_mid_walk%s" % (signal.Signals(number).name.lower(), suffix),
                            ["TREE"], status=signal.Signals(number).name, setup=thirty_thousand_files,
                            rounds=rounds, kill=number, kill_after=200000, compare=compare, expect=expect,
                            timeout=60, ends_within=10, env=env))
# A deletion that hangs in the system (a hung network file system): Ctrl-C
# still ends the run with the message, at once, and the file stays.
SIGNALS.append(case("signals", "ctrl_c_while_a_deletion_hangs", ["TREE"], status="SIGINT", faults="unlinkat@F05.TXT:1:HANG",
                    tree=["TREE/F%02d.TXT" % i for i in range(10)], script=[("sleep", 1.0), ("send", b"\x03")],
                    compare="break", timeout=15, check=lambda work, outside, body, rc: (
                        [] if os.path.exists(os.path.join(work, "TREE/F05.TXT")) else ["F05.TXT went"])))

# Stopped at a prompt (Ctrl-Z, or SIGSTOP from elsewhere), then fg in a
# job-control shell: the prompt is shown again on a fresh line, and what was
# typed before it ("exit", meant for the shell) is dropped.
for how, stop in [("ctrl_z", ("send", b"\x1a")), ("sigstop", ("signal", signal.SIGSTOP))]:
    SIGNALS.append(
        case("signals", "stopped_at_prompt_%s" % how, ["-Q", "TREE"], tree=["TREE/A.TXT"], shell=True,
             script=[("text", ask_file(r"TREE\A.TXT")), ("key",), stop, ("text", "Stopped"),
                     ("text", "plim-shell$ "), ("send", b"fg\nexit\n"), ("text", "\r\n" + ask_file(r"TREE\A.TXT")),
                     ("key",), ("send", b"y"), ("text", ask_dir("TREE")), ("key",), ("send", b"y"),
                     ("text", DONE), ("send", b"exit $?\n")],
             raw_output=True, compare="regex", left=[], timeout=20,
             expect=r".*\r\n" + re.escape(ask_file(r"TREE\A.TXT")) + r"\n\[1\]\+ +Stopped[^\n]*\n.*"
             + re.escape("\r\n" + ask_file(r"TREE\A.TXT", echo("Y")) + deleted(r"TREE\A.TXT")
                         + ask_dir("TREE", echo("Y")) + removed("TREE") + DONE) + r"[^\r]*"))

# Stopped at a prompt by SIGTSTP from another process, under a parent that
# leaves the terminal alone: while stopped the terminal is as it was before
# the run, and after the continue the prompt is back, raw, and answers keys.
SIGNALS.append(
    case("signals", "stopped_at_prompt_sigtstp_from_elsewhere", ["-Q", "TREE"], tree=["TREE/A.TXT"], job=True,
         script=[("text", ask_file(r"TREE\A.TXT")), ("key",), ("signal", signal.SIGTSTP), ("text", "[stopped]"),
                 ("mode", "cooked"), ("send", b"\n"), ("text", "\r\n" + ask_file(r"TREE\A.TXT")), ("key",),
                 ("mode", "raw"), ("send", b"y"), ("text", ask_dir("TREE")), ("key",), ("send", b"y"),
                 ("text", DONE)],
         compare="regex", left=[], timeout=20,
         expect=re.escape(ask_file(r"TREE\A.TXT") + "[stopped]") + r"\n?"
         + re.escape("\r\n" + ask_file(r"TREE\A.TXT", echo("Y")) + deleted(r"TREE\A.TXT")
                     + ask_dir("TREE", echo("Y")) + removed("TREE") + DONE)))

# Every signal whose default action ends the process, sent at a prompt: the
# process ends by that signal, with the terminal as it was. Not SIGKILL; not
# SIGPIPE, which the program ignores (stdout_reader_gone); not the signals
# the C library keeps for itself, below SIGRTMIN.
LASTING = {signal.SIGKILL, signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGCONT,
           signal.SIGCHLD, signal.SIGURG, signal.SIGWINCH, signal.SIGPIPE}
ENDING = [n for n in list(range(1, 32)) + list(range(signal.SIGRTMIN, signal.SIGRTMAX + 1)) if n not in LASTING]
# A sanitizer build leaves the fault signals to the program, as the release
# build has them.
SIGNALS_TO_PROGRAM = {"ASAN_OPTIONS": "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0"}
for number in ENDING:
    name = signal.Signals(number).name if number in signal.Signals._value2member_map_ else "SIG%d" % number
    SIGNALS.append(
        case("signals", "signal_at_prompt_%s" % name, ["-Q", "TREE"], status=name, env=SIGNALS_TO_PROGRAM,
             tree=["TREE/A.TXT"], script=[("key",), ("signal", number)], left=SAME,
             expect=ask_file(r"TREE\A.TXT") + ("\r\n" + BREAK if number in (signal.SIGINT, signal.SIGQUIT) else "")))

# ---------------------------------------------------------------------------
# No /proc (a container or chroot without one): the arguments still arrive

NO_PROC = [
    case("no /proc", "no_proc_missing_path", ["NOSUCH"], status=1, no_proc=True, expect=INVALID + NOT),
    case("no /proc", "no_proc_options_and_quoted_path", ["-F", "MY DIR"], no_proc=True, trees=["MY DIR"],
         tree=["MY DIR/A.TXT", "MY DIR/SUB/"], expect=deleted(r"MY DIR\A.TXT") + DONE, left=["MY DIR", "MY DIR/SUB"]),
]

# ---------------------------------------------------------------------------
# A file with other names: making a read-only one writable would unprotect
# every other name too, so it is deleted with its mode untouched. Here one
# name of an outside file, one of a file in the sibling tree, and a pair of
# names both in the tree (the second is alone by the time it goes).

def hard_links(mode):
    def setup(work, outside):
        os.chmod(os.path.join(outside, "RO.TXT"), mode)
        os.link(os.path.join(outside, "RO.TXT"), os.path.join(work, "TREE/OUT"))
        os.link(os.path.join(work, "keep/RO.TXT"), os.path.join(work, "TREE/KEEP"))
        os.link(os.path.join(work, "TREE/P"), os.path.join(work, "TREE/Q"))
    return setup


def hard_link_outside(work, outside):
    os.link(os.path.join(outside, "RO.TXT"), os.path.join(work, "TREE/OUT"))


WINE_LINKS = ("Windows keeps attributes per file, not per name: clearing read-only on one hard link clears it "
              "for every name, and Wine does the same, so the outside file is made writable there")

HARD_LINKS = [
    case("a file with other names", "hard_links_read_only_%o" % mode, ["TREE"], tree=["ro TREE/P"],
         setup=hard_links(mode), compare="lines", jail=True,
         expect=modified(r"TREE\OUT") + deleted(r"TREE\OUT") + modified(r"TREE\KEEP") + deleted(r"TREE\KEEP")
         + modified(r"TREE\P") + deleted(r"TREE\P") + modified(r"TREE\Q") + deleted(r"TREE\Q")
         + removed("TREE") + DONE, left=[])
    for mode in (0o444, 0o400)
]


# ---------------------------------------------------------------------------
# A hostile environment: standard handles closed, /dev and /proc not what
# they should be. A row that could lead outside runs jailed, with its own
# /dev or /proc mounted in the jail's namespace.

# An empty /dev is a fresh read-only tmpfs; a planted one a folder of the
# scratch folder (the program runs in work), bound there.
EMPTY_DEV = "mount -t tmpfs -o ro,size=64k none /dev"
DEV_NULL_LINK = 'mkdir ../dev\nln -s "$PWD/../outside/FILE.TXT" ../dev/null\nmount --bind ../dev /dev'
# /proc/self/fd/N, for every N, a link to the outside read-only file.
PLANTED_PROC = ('mkdir -p ../proc/self/fd\n'
                'n=0; while [ $n -lt 256 ]; do ln -s "$PWD/../outside/RO.TXT" ../proc/self/fd/$n; n=$((n+1)); done\n'
                "mount --bind ../proc /proc")
NO_FCHMODAT2 = "fchmodat2@RO.TXT:1+:ENOSYS"
WITHOUT_FCHMODAT2 = "a mode changed without fchmodat2 goes through /proc on Linux alone"

HOSTILE = [
    case("hostile environment", "closed_handles_empty_dev", ["TREE"], jail=True, inside=EMPTY_DEV,
         stdin="closed", stdout="closed", stderr="closed", setup=flat_tree(3000), expect="", left=[],
         raw_output=True, consistent=False, timeout=30),
    case("hostile environment", "dev_null_link_stdout_closed", ["TREE"], jail=True, inside=DEV_NULL_LINK,
         stdout="closed", tree=["TREE/A.TXT", "TREE/SUB/B.TXT"], expect="", left=[], raw_output=True,
         consistent=False),
    case("hostile environment", "no_fchmodat2_no_proc", ["TREE"], status=1, no_proc=True, faults=NO_FCHMODAT2,
         tree=["ro TREE/RO.TXT"], expect=modified(r"TREE\RO.TXT") + DEVICE + NOT, left=SAME,
         linux_only=WITHOUT_FCHMODAT2),
]
# fchmodat2 refused through the fault seam, and by the kernel (seccomp):
# refused on a planted /proc, through the real one it works.
for how, refused in [("seam", dict(faults=NO_FCHMODAT2)), ("seccomp", dict(no_fchmodat2=True))]:
    HOSTILE += [
        case("hostile environment", "no_fchmodat2_planted_proc_" + how, ["TREE"], status=1, jail=True,
             inside=PLANTED_PROC, tree=["ro TREE/RO.TXT"], expect=modified(r"TREE\RO.TXT") + DEVICE + NOT,
             left=SAME, linux_only=WITHOUT_FCHMODAT2, **refused),
        case("hostile environment", "no_fchmodat2_real_proc_" + how, ["TREE"], tree=["ro TREE/RO.TXT", "TREE/A.TXT"],
             compare="lines", expect=modified(r"TREE\RO.TXT") + deleted(r"TREE\RO.TXT") + deleted(r"TREE\A.TXT")
             + removed("TREE") + DONE, left=[], linux_only=WITHOUT_FCHMODAT2, **refused),
    ]


# ---------------------------------------------------------------------------
# The walk's own descriptors come first: 900 inherited under a limit of
# 1,024, and 6,000 files in six levels on the scratch folder's own file
# system (where the look-ahead holds files only on tmpfs, ext4, xfs and
# btrfs; on ext4 the walk once ran short of descriptors there).

def six_levels(work, outside):
    folder = os.path.join(work, "TREE")
    for level in range(6):
        folder = os.path.join(folder, "L%d" % level)
        os.makedirs(folder)
        for i in range(1000):
            open(os.path.join(folder, "F%04d.TXT" % i), "wb").close()


# Threads hold listings of their own: under a limit that one thread walks
# within, hand-outs stop and a thread's listings let their descriptors go,
# so that every thread count prints what one thread prints, byte for byte
# (the tree's own listing order, which the one-thread walk follows). A
# 100-level chain at 64 took 32 threads past the limit; the fan of chains
# at 100 took 32 threads that each kept a few; 40 levels with a large
# directory beside them at 44 took the default of up to 8; at 16 even one
# thread stopped.

def walk_order(top):
    """What one thread prints clearing `top` (below work): every entry in the
    order its directory lists it, a directory once what it holds is gone."""
    def below(folder, shown):
        lines = ""
        with os.scandir(folder) as entries:
            for entry in entries:
                path = shown + "\\" + entry.name
                if entry.is_dir(follow_symlinks=False):
                    lines += below(entry.path, path) + removed(path)
                else:
                    lines += deleted(path)
        return lines
    return lambda work: below(os.path.join(work, top), top) + removed(top) + DONE


def chain_beside(levels, files=0):
    def setup(work, outside):
        folder = os.path.join(work, "TREE", "CHAIN")
        for _ in range(levels):
            folder = os.path.join(folder, "C")
        os.makedirs(folder)
        open(os.path.join(folder, "F"), "wb").close()
        if files:
            os.makedirs(os.path.join(work, "TREE", "MANY"))
            for i in range(files):
                open(os.path.join(work, "TREE", "MANY", "F%04d.TXT" % i), "wb").close()
    return setup


def fan_of_chains(work, outside):
    for i in range(40):
        folder = os.path.join(work, "TREE", "S%02d" % i)
        for _ in range(50):
            os.makedirs(os.path.join(folder, "X", "Y"))
            open(os.path.join(folder, "F"), "wb").close()
            folder = os.path.join(folder, "C")
        os.makedirs(folder)


SHORT_OF_DESCRIPTORS = [
    # name                    set-up                    limit   inherited
    ("chain_100_limit_64",    chain_beside(100),        64,     None),
    ("chain_100_inherited",   chain_beside(100),        None,   (960, 1024)),
    ("chain_40_files_limit_44", chain_beside(40, 2000), 44,     None),
    ("fan_of_chains_limit_100", fan_of_chains,          100,    None),
    # Fewer than the 32 a thread's listings keep: an open that finds none
    # free has the outer ones let theirs go.
    ("fan_of_chains_limit_16", fan_of_chains,           16,     None),
]
DESCRIPTORS = [
    case("descriptors", "inherited_descriptors_low_limit", ["TREE"], ahead=True, inherited=(900, 1024),
         setup=six_levels, compare="tail", expect=DONE, left=[], timeout=300),
]
for name, setup, limit, inherited in SHORT_OF_DESCRIPTORS:
    for jobs in ["1", None, "32"]:
        DESCRIPTORS.append(case("descriptors", "%s_jobs_%s" % (name, jobs or "default"), ["TREE"], setup=setup,
                                nofile=limit, inherited=inherited, env={"PLIM_JOBS": jobs} if jobs else {},
                                expect=walk_order("TREE"), left=[], timeout=120))
# A thread that cannot be started leaves its work with the thread that met
# it: none past the first (the control routines'), or none past the
# eleventh (some of the look-ahead's and the workers' start).
for fault in ["pthread_create:2+:EAGAIN", "pthread_create:12+:EAGAIN"]:
    DESCRIPTORS.append(case("descriptors", "threads_refused_" + fault.split(":")[1].replace("+", "on"), ["TREE"],
                            faults=fault, setup=fan_of_chains, env={"PLIM_JOBS": "32"}, expect=walk_order("TREE"),
                            left=[], timeout=120))


# ---------------------------------------------------------------------------
# Nothing raw on a terminal: C1 controls (U+009B CSI, U+009D OSC, a raw 0x9B
# byte) in listed names and in a typed argument show as '?' there; valid
# UTF-8 of other characters (U+00DB is c3 9b) stays as it is. Redirected,
# every byte stays.

def b(raw):
    return os.fsdecode(raw)


C1_TREE = ["TREE/" + b(b"a\xc2\x9b31mX"), "TREE/" + b(b"b\xc2\x9d0;T\x07"), "TREE/" + b(b"c\x9b2J"),
           "TREE/" + b(b"d\xc3\x9b\xc3\xa9\xe6\x97\xa5\xff"), "TREE/" + b(b"e\xe0\x82\x9b"),
           b(b"t\x1b]0;x\xc2\x9b/F.TXT")]
C1_SHOWN = (deleted("TREE\\" + b(b"a?31mX")) + deleted("TREE\\" + b(b"b?0;T?")) + deleted("TREE\\" + b(b"c?2J"))
            + deleted("TREE\\" + b(b"d\xc3\x9b\xc3\xa9\xe6\x97\xa5\xff")) + deleted("TREE\\" + b(b"e\xe0??"))
            + removed("TREE") + deleted(b(b"T?]0;X?\\F.TXT")) + removed(b(b"T?]0;X?")) + DONE)
C1_BYTES = (deleted("TREE\\" + b(b"a\xc2\x9b31mX")) + deleted("TREE\\" + b(b"b\xc2\x9d0;T\x07"))
            + deleted("TREE\\" + b(b"c\x9b2J")) + deleted("TREE\\" + b(b"d\xc3\x9b\xc3\xa9\xe6\x97\xa5\xff"))
            + deleted("TREE\\" + b(b"e\xe0\x82\x9b")) + removed("TREE")
            + deleted(b(b"T\x1b]0;X\xc2\x9b\\F.TXT")) + removed(b(b"T\x1b]0;X\xc2\x9b")) + DONE)

TERMINAL_TEXT = [
    case("nothing raw on a terminal", "c1_names_on_terminal", ["TREE", b(b"t\x1b]0;x\xc2\x9b")], script=[],
         trees=["TREE", b(b"t\x1b]0;x\xc2\x9b")], tree=C1_TREE, compare="lines", expect=C1_SHOWN, left=[],
         consistent=False),
    case("nothing raw on a terminal", "c1_names_redirected", ["TREE", b(b"t\x1b]0;x\xc2\x9b")],
         trees=["TREE", b(b"t\x1b]0;x\xc2\x9b")], tree=C1_TREE, compare="lines", expect=C1_BYTES, left=[]),
]

CASES = rows.check_names(SEAM + LISTING + PERMISSION + REFUSED + READ_ONLY + LINKS + CONCURRENT + CURRENT + LIMITS + NAMES + BOUNDARY
         + AHEAD + PARALLEL + COMMAND_LINES + KEYS + SIGNALS + NO_PROC + HARD_LINKS + HOSTILE + DESCRIPTORS + TERMINAL_TEXT)


# ---------------------------------------------------------------------------
# Rows that also run on the Win32 build under Wine (test_faults.py --wine): none with
# faults, other users, terminals or links (Wine deletes through links), and
# none whose names Windows cannot hold. A row's "under_wine" field holds what is
# different there.

WINE_RO = ("Wine's DeleteFileA and RemoveDirectoryA report success on a read-only mount (the delete on "
           "close fails unseen), so the line for a file or directory that stays is Wine's doing; the "
           "named directory's removal then fails")

def wine_refused(named):
    """A walk or a wildcard under Wine that meets a name it must not use."""
    return dict(status=1, expect=named + INVALID + NOT, left=SAME, consistent=True)


WINE_ROWS = {
    # name                     fields that differ under Wine
    "dot":                     {},
    "dot_dot":                 {},
    "dot_dot_above_cwd":       {},
    "down_up_dot":             {},
    "level_path_255":          {},
    "level_path_256":          dict(notes=[WINE_TAKES]),
    "child_path_259":          {},
    "child_path_260":          dict(notes=[WINE_TAKES]),
    "child_dir_path_260":      WINE_REFUSES,
    "child_of_level_255":      dict(notes=[WINE_TAKES]),
    "full_path_259":           {},
    "full_path_260":           WINE_REFUSES,
    "chain_130_deep":          WINE_REFUSES,
    "argument_with_blank":     {},
    "only_blanks_argument":    {},
    "ten_thousand_options":    {},
    "option_glued_to_path":    {},
    "option_glued_then_path":  {},
    "path_glued_to_option":    {},
    "slash_option_glued":      {},
    "stdin_dev_null":          {},
    "stdin_file":              {},
    "stdin_file_ctrl_c":       {},
    "stdin_file_x":            {},
    "stdin_file_lines":        {},
    "stdin_dev_zero":          {},
    "stdin_yes_hello":         {},
    "stdin_yes":               {},
    "stdout_reader_gone":      {},
    "ro_delete":               dict(expect=deleted(r"TREE\F.TXT") + cannot_remove("TREE") + PERM + NOT,
                                    consistent=False, notes=[WINE_RO]),
    "ro_rmdir":                dict(expect=removed(r"TREE\SUB") + cannot_remove("TREE") + PERM + NOT,
                                    consistent=False, notes=[WINE_RO]),
    "ro_attributes":           dict(expect=modified(r"TREE\RO.TXT") + PERM + NOT,
                                    notes=["Wine gives ERROR_ACCESS_DENIED for EROFS"]),
    # Wine hands POSIX names over as they are: a listed name that is path
    # syntax stops the walk before it is used, case twins are refused.
    "backslash_name_file":     wine_refused(cannot_delete("TREE\\" + ESCAPE_KEEP)),
    "backslash_name_dir":      wine_refused(cannot_list("TREE\\" + ESCAPE_OUTSIDE)),
    "backslash_name_deeper":   wine_refused(cannot_list(r"TREE\SUB\z\..\..\..\keep")),
    "backslash_name_to_root":  wine_refused(cannot_list("TREE\\" + TO_ROOT)),
    "backslash_name_by_wildcard": wine_refused(""),
    "backslash_dotdot_dir":    wine_refused(cannot_list("TREE\\\\..")),
    "dotdot_backslash_dir":    wine_refused(cannot_list(r"TREE\..\keep")),
    "three_dots_dir":          wine_refused(cannot_list(r"TREE\...")),
    "dot_dot_blank_dir":       wine_refused(cannot_list(r"TREE\.. ")),
    "drive_like_names_by_wildcard": wine_refused(""),
    "colon_name_in_tree":      dict(expect=deleted(r"TREE\a:b") + deleted(r"TREE\SUB\c:d") + removed(r"TREE\SUB")
                                    + removed("TREE") + DONE, consistent=True),
    "typed_backslash_path":    {},
    "case_twins_named":        {},
    "case_twins_by_wildcard":  {},
    "case_twins_wildcard_directory": {},
    "immutable_file":          dict(expect=cannot_remove(r"TREE\S01") + PERM + NOT, consistent=False,
                                    check=let_go("TREE/S01/F123.TXT", wine_says_deleted),
                                    notes=["Wine reports the refused deletion as a success"]),
}
# A signal mid-walk under Wine, jailed. SIGINT is Wine's Ctrl-C event: the
# record ends as on Windows, with the message (status 0 is Wine's). SIGTERM
# and SIGHUP end the process with no word to it: at most what the output had
# not written is lost (README): the 512 bytes buffered, its last line cut,
# the line of the step each thread had in hand and, in several threads, the
# lines held. SIGQUIT ends the one thread it lands on, which PLIM takes for
# Ctrl-Break: the record ends with the message, but the steps in hand may
# lack their lines (the thread ended may leave Wine's own locks held), and
# should that thread have been writing the output, the output stops there,
# as at an end not told of; should the handlers not end the process within
# 5 s (a lock of the thread ended), PLIM ends it with STATUS_CONTROL_C_EXIT.
# The jail's shell gives a death by signal n as 128 + n.
STATUS_CONTROL_C_EXIT = 0xC000013A
SHORTEST_LINE = len("Directory TREE\\S00 removed!\r\n")
UNWRITTEN = 512 // SHORTEST_LINE + 1
DEFAULT_JOBS = min(len(os.sched_getaffinity(0)), 16)
PARTIAL_LAST = PROGRESS_ONLY + r"[^\r\n]*\r?"
BREAK_OR_CUT = PROGRESS_ONLY + r"(Ctrl-Break pressed! Program aborted\r\n|[^\r\n]*\r?)"
for number, compare, expect in MID_WALK_SIGNALS:
    for suffix, jobs in [("", DEFAULT_JOBS), ("_one_thread", 1), ("_32_threads", 32)]:
        not_written = UNWRITTEN + (jobs > 1) * (IN_FLIGHT_MAX + jobs)
        WINE_ROWS["%s_redirected_mid_walk%s" % (signal.Signals(number).name.lower(), suffix)] = (
            dict(jail=True, rounds=2, status=0) if number == signal.SIGINT else
            dict(jail=True, rounds=2, status=(0, STATUS_CONTROL_C_EXIT & 0xFF), compare="regex",
                 expect=BREAK_OR_CUT, slack=not_written)
            if number == signal.SIGQUIT else
            dict(jail=True, rounds=2, status=128 + number, expect=PARTIAL_LAST, slack=not_written))
# Under Wine a read-only file's other names are made writable with it.
for mode, after in [(0o444, 0o644), (0o400, 0o600)]:
    WINE_ROWS["hard_links_read_only_%o" % mode] = dict(
        tree=["TREE/A.TXT"], setup=lambda work, outside, mode=mode: (
            os.chmod(os.path.join(outside, "RO.TXT"), mode), hard_link_outside(work, outside)),
        expect=modified(r"TREE\OUT") + deleted(r"TREE\OUT") + deleted(r"TREE\A.TXT") + removed("TREE") + DONE,
        modes_after={"outside/RO.TXT": after}, notes=[WINE_LINKS])
# Rows that climb with ".." or lead the program out through names run jailed.
for row in BOUNDARY + CURRENT:
    row["jail"] = True
for row in CASES:
    if row["name"] in WINE_ROWS:
        row["under_wine"] = rows.checked(row["name"], WINE_ROWS[row["name"]], "under_wine")
unknown_wine_rows = sorted(set(WINE_ROWS) - {row["name"] for row in CASES})
if unknown_wine_rows:
    raise ValueError("WINE_ROWS names no row: %s" % ", ".join(unknown_wine_rows))
