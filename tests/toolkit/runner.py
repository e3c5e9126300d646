"""Runs one row of either end-to-end table, the scenarios (tests/e2e/scenarios.py)
or the fault cases (tests/faults/cases.py), against the built program: the
native one (with plim_faulty, its fault seam) or plim.exe under Wine. The
fields are those of rows.py; test_scenarios.py, test_faults.py and
test_cross.py run the tables under pytest.

Every row runs in a scratch folder of its own:
  SCRATCH/work      the program's folder: the row's tree (a fault row's with
                    a sibling "keep" tree beside it)
  SCRATCH/outside   a folder outside everything, where the links point
A row with a script runs on a pseudo-terminal (its controlling terminal,
and its standard output in mode "tty"; in mode "piped" its output goes
through `cat` to the terminal, in "redirected" to a file); a row with rounds
is sent a signal mid-walk, round after round; any other runs with no
terminal, its standard handles as the row says. Checked afterwards: the
output after the banner, the exit status, an empty standard error, that
each fault struck, the tree left behind, and that the outside folder stayed
as it was. Where the table says so (the fault table), also that what the
output reports gone is gone and nothing else below the named trees, and
that the rest of the work folder stayed as it was.

A row marked `jail` runs where only its scratch folder can change
(jail.py), under Wine with a Wine server of its own started there; where no
such jail can be had it is skipped, never run without it. An unmarked
scenario row whose arguments or tree could lead the program out of its
folder is failed without being run. A row that needs what this machine does
not give (root, a mount, two processors, ...) is skipped with the reason.
"""

import os
import re
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for _folder in ("e2e", "faults"):
    if os.path.join(TESTS, _folder) not in sys.path:
        sys.path.append(os.path.join(TESTS, _folder))
import cases  # noqa: E402
import scenarios  # noqa: E402
from texts import BANNER, PROMPT_ENDS  # noqa: E402

from . import jail, output, terminal, trees, wine  # noqa: E402
from .rows import ANY, SAME  # noqa: E402

TIMEOUT = 120.0         # seconds for a run, start to exit, where the row gives none
WINE_JAIL_SETUP = 60.0  # seconds more for a jailed run under Wine: its prefix copied, its probe run
WINE_SETTLE = 0.3       # seconds of quiet before a key goes to Wine
COLUMNS = 400           # terminal width: Wine's console wraps longer lines (a 300-byte path named fits)
NOBODY = 65534
ENV = dict(os.environ, LC_ALL="C", ASAN_OPTIONS="detect_leaks=0")
SHELL_PROMPT = "plim-shell$ "

# What surrounds a row of each table, and what its texts and `left` mean:
#   outside  the outside folder's entries; keep: entries beside the row's tree
#   names    how texts become bytes: "fs", or None for the row's own encoding
#   left     "folder": the whole work folder, kinds, texts and modes; "trees":
#            the paths below the named trees, with what is reported gone
#            checked and the rest of the work folder kept
#   guarded  an unmarked row whose arguments or tree could lead out is not run
SCENARIO_TABLE = dict(outside=scenarios.OUTSIDE, keep=[], names=None, left="folder", guarded=True)
FAULT_TABLE = dict(outside=cases.OUTSIDE, keep=cases.KEEP, names="fs", left="trees", guarded=False)

# The lines of results for conftest.py's --table.
TABLE_LINES = pytest.StashKey()


class Skip(Exception):
    """The row cannot run here: the reason."""


# ---------------------------------------------------------------------------
# Targets: how the program is started and what its platform does differently

# Escape sequences a console may write around the text: CSI, OSC and two-byte ones.
ESCAPES = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[=>78]")
# Wine's console draws trailing blanks as "erase to the end of line, cursor forward".
CURSOR_FORWARD = re.compile(rb"(?:\x1b\[K)?\x1b\[(\d*)C")
# A character outside the basic plane, as UTF-8 (four bytes).
ASTRAL = re.compile(rb"[\xf0-\xf4][\x80-\xbf]{3}")
REPLACEMENT = "\ufffd".encode("utf-8")


def wine_screen(data):
    data = CURSOR_FORWARD.sub(lambda match: b" " * int(match.group(1) or 1), data)
    return ESCAPES.sub(b"", data)


def wine_expected(data):
    # Wine's console shows no bell on the screen, and draws a character
    # outside the basic plane as two U+FFFD, one per UTF-16 unit, although
    # WriteConsoleW is given the pair.
    return ASTRAL.sub(REPLACEMENT * 2, data.replace(b"\a", b""))


def same(data):
    return data


def start(plim=None, faulty=None, exe=None):
    """What every row of a run shares: the programs, their environment and
    how the platform differs (end() ends the run)."""
    target = dict(plim=plim and os.path.abspath(plim), faulty=faulty and os.path.abspath(faulty), exe=None,
                  env=ENV, settle=None, screen=same, expected=same, signal_status={}, utf8=True, jail_setup=0,
                  is_root=os.geteuid() == 0, asked={}, ends=[])
    if exe:
        # Wine maps Unix file names and console output through the locale's
        # character set: names in other scripts need a UTF-8 locale.
        locale = wine.utf8_locale()
        env, end_prefix = wine.make_prefix(ENV, LC_ALL=locale or "C")
        # A jailed row runs on a copy of the prefix with a Wine server of its
        # own; first plim.exe must fail on this probe folder outside the jail.
        probe = jail.make_probe()
        # A process that Ctrl-C ends exits with 0 (Windows: STATUS_CONTROL_C_EXIT).
        target.update(exe=os.path.abspath(exe), env=env, template=env["WINEPREFIX"], probe=probe,
                      settle=WINE_SETTLE, screen=wine_screen, expected=wine_expected, signal_status={"SIGINT": 0},
                      utf8=locale is not None, jail_setup=WINE_JAIL_SETUP)
        target["ends"] += [end_prefix, lambda: jail.remove_probe(probe)]
    return target


def end(target):
    for step in target["ends"]:
        step()


def nobody_programs(target):
    """plim and plim_faulty as the unprivileged user can run them, made once a
    run: copies in a folder of their own where the build folder is out of
    that user's reach."""
    if "nobody" not in target:
        paths = [path for path in (target["plim"], target["faulty"]) if path]
        probe = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--", "test", "-x"]
        target["nobody"] = {path: path for path in paths}
        if not all(subprocess.run(probe + [path]).returncode == 0 for path in paths):
            folder = tempfile.mkdtemp(prefix="plim-faults-bin-")
            os.chmod(folder, 0o755)
            target["ends"].append(lambda: trees.remove(folder))
            for path in paths:
                target["nobody"][path] = shutil.copy2(path, os.path.join(folder, os.path.basename(path)))
                os.chmod(target["nobody"][path], 0o755)
    return target["nobody"]


# ---------------------------------------------------------------------------
# What a row needs of this machine

def jail_refused(target):
    """Why a row that must run jailed cannot run here, or None; under Wine
    each such row proves the jail again before it runs."""
    if target["exe"]:
        return jail.wine_refused(target["template"], target["exe"])
    return jail.refused()


# A mount namespace of its own whose /proc is an empty tmpfs.
NO_PROC = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
           'mount -t tmpfs -o size=64k none /proc && test ! -e /proc/self && exec "$@"', "sh"]


def no_proc_refused(target):
    """Why a namespace without /proc cannot be had here, or None."""
    result = subprocess.run(NO_PROC + ["true"], capture_output=True)
    if result.returncode == 0:
        return None
    return "no mount namespace with an empty /proc here: %s" % (result.stderr.decode().strip() or "refused")


def immutable_refused(target):
    """Why a file cannot be made immutable here (chattr +i), or None."""
    folder = tempfile.mkdtemp(prefix="plim-immutable-probe-")
    probe = os.path.join(folder, "F")
    try:
        open(probe, "wb").close()
        result = subprocess.run(["chattr", "+i", probe], capture_output=True)
        if result.returncode == 0:
            subprocess.run(["chattr", "-i", probe])
            return None
        return "chattr +i refused here: %s" % (result.stderr.decode().strip() or "refused")
    except OSError as error:
        return "no chattr here: %s" % error
    finally:
        trees.remove(folder)


def one_processor(target):
    if len(os.sched_getaffinity(0)) < 2:
        return "one processor here, where the look-ahead does not run"
    return None


# What a row may need of this machine, and what says why it is not there;
# each is asked once a run.
MACHINE_NEEDS = [("no_proc", no_proc_refused), ("ahead", one_processor), ("jail", jail_refused),
                 ("immutable", immutable_refused)]


def root_has(name):
    return any(entry.upper() == name.upper() for entry in os.listdir("/"))


# The call table's rows of Linux's own, and the portable build's calls that
# stand where a fault row names them (src/platform/posix/kernel.h); a row
# whose fault is on any other of Linux's calls is skipped there.
PORTABLE_CALLS = {"statx": "fstatat", "fchmodat2": "fchmod"}
LINUX_ONLY_CALLS = {"openat_held", "statx_held", "fchmodat", "fstatfs", "sched_getaffinity"}


def portable_faults(faults):
    """The faults as the portable build names the same calls."""
    def one(fault):
        call, _, rest = fault.partition("@")
        head, colon, tail = call.partition(":")
        return PORTABLE_CALLS.get(head, head) + colon + tail + ("@" + rest if _ else "")
    return ",".join(one(fault) for fault in faults.split(","))


def skip_reason(target, row):
    """Why the row (as it runs here) cannot run on this machine, or None."""
    if row["encoding"] == "utf-8" and sys.getfilesystemencoding() != "utf-8":
        return "this runner's file names are %s, not UTF-8 (its locale)" % sys.getfilesystemencoding()
    if row["encoding"] == "utf-8" and not target["utf8"]:
        return "no UTF-8 locale on this machine for Wine's file names and console"
    if target["exe"] and row["wine_differs"]:
        return "known Wine difference: " + row["wine_differs"]
    if target.get("portable") and row["ahead"]:
        return "the portable build has no look-ahead (it needs Linux's own calls)"
    if target.get("portable") and row["linux_only"]:
        return "needs Linux's own calls: " + row["linux_only"]
    if target.get("portable") and row["no_fchmodat2"]:
        return "needs Linux's own calls: fchmodat2, which the portable build never makes"
    # Faults made from the work folder are named once it exists; the calls
    # such rows fail are in the portable build too (renamed at the run).
    if target.get("portable") and isinstance(row["faults"], str) and row["faults"] != "-":
        for fault in row["faults"].split(","):
            call = fault.split("@")[0].split(":")[0]
            if call in LINUX_ONLY_CALLS:
                return "needs Linux's own calls: the fault is on %s, which the portable build never makes" % call
    if row["root_absent"] and root_has(row["root_absent"]):
        return "/%s exists on this machine, the scenario would clear it" % row["root_absent"]
    if row["user"] and not target["is_root"]:
        return "needs root for setpriv"
    if (row["mounts"] or row["jail"]) and not target["is_root"]:
        return "needs root to mount"
    if row["root"] and not target["is_root"]:
        return "needs root"
    for field, probe in MACHINE_NEEDS:
        if row[field]:
            if field not in target["asked"]:
                target["asked"][field] = probe(target)
            if target["asked"][field]:
                return target["asked"][field]
    return None


def without_mount(row, notes, why):
    """The row through the fault seam in place of its mount (its fallback);
    Skip where it has none."""
    if row["fallback"] is None:
        raise Skip(why)
    notes.append(why + "; through the fault seam instead")
    return dict(row, fs=None, **row["fallback"])


def as_run_here(target, row):
    """The row as it runs on this target: under Wine with its under_wine
    fields; not as root, through the fault seam where it would mount."""
    if target["exe"] and row["under_wine"]:
        row = dict(row, **row["under_wine"])
    notes = list(row["notes"])
    if row["fs"] and not target["is_root"]:
        row = without_mount(row, notes, "needs root to mount")
    return dict(row, notes=notes)


def leads_out(row):
    """What in a row's arguments or tree could lead the program out of its
    folder, or None: a drive, the root, an absolute path, a climb, the
    current directory itself, a link, or a name holding path syntax."""
    for arg in row["argv"]:
        if arg.startswith("-"):
            continue
        parts = arg.replace("\\", "/").split("/")
        if ":" in arg or parts[0] == "" or "." in parts or ".." in parts:
            return "the argument %r" % arg
    for path, node in trees.parse(row["tree"], "/outside", "latin-1").items():
        if node[0] == "link":
            return "the link %r" % path
        if any("\\" in name or ":" in name or name == ".." for name in path.split("/")):
            return "the name %r" % path
    return None


# ---------------------------------------------------------------------------
# The command

# The program started with `count` descriptors open beyond 0-2 (inherited,
# as from a parent that leaked them) and RLIMIT_NOFILE's soft limit `limit`.
INHERIT = """
import os, resource, sys
count, limit = int(sys.argv[1]), int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
base = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
os.set_inheritable(base, True)
for fd in range(3, 3 + count):
    if fd != base:
        os.dup2(base, fd, inheritable=True)
if base >= 3 + count:
    os.close(base)
os.execvp(sys.argv[3], sys.argv[3:])
"""


# The program with fchmodat2 (452 on every Linux architecture) refused by a
# seccomp filter with ENOSYS, as a kernel before 6.6 refuses it.
NO_FCHMODAT2 = """
import ctypes, os, sys
class Instruction(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Instruction))]
# load the call's number; if 452, fail with ENOSYS (38), else allow
code = (Instruction * 4)(Instruction(0x20, 0, 0, 0), Instruction(0x15, 0, 1, 452),
                         Instruction(0x06, 0, 0, 0x00050000 | 38), Instruction(0x06, 0, 0, 0x7fff0000))
libc = ctypes.CDLL(None, use_errno=True)
program = Program(4, code)
if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(program), 0, 0) != 0:
    sys.exit("no seccomp filter here: %s" % os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[1], sys.argv[1:])
"""


def fs(text):
    """Row text (str, bytes 128-255 written as surrogates) to bytes."""
    return trees.encode(text, "fs")


def command_for(target, row, scratch):
    """The row's command: under Wine plim.exe; else plim, or plim_faulty
    where the row has faults or a whole command line, wrapped in what the
    row asks of its process; jailed where the row says."""
    argv = [fs(arg) for arg in row["argv"]]
    if target["exe"]:
        command = ["wine", target["exe"]] + argv
        if row["jail"]:
            command = jail.wine_command(scratch, target["template"], target["exe"], target["probe"], command)
        return command
    seam = row["line"] is not None or row["faults"] is not None
    program = target["faulty"] if seam else target["plim"]
    if not program:
        pytest.exit("give --faulty for the rows of the fault seam", returncode=2)
    if row["user"]:
        program = nobody_programs(target)[program]
    if row["line"] is not None:
        command = [program, "--line", fs(row["line"])]
    elif row["faults"] is not None:
        faults = portable_faults(row["faults"]) if target.get("portable") else row["faults"]
        command = [program, faults] + argv
    else:
        command = [program] + argv
    if row["user"]:
        command = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"] + command
    if row["inherited"]:
        count, limit = row["inherited"]
        command = [sys.executable, "-c", INHERIT, str(count), str(limit)] + command
    if row["no_fchmodat2"]:
        command = [sys.executable, "-c", NO_FCHMODAT2] + command
    if row["inside"]:
        assert row["jail"], "a row that mounts inside its namespace runs jailed"
        command = ["sh", "-c", "set -e\n" + row["inside"] + '\nexec "$@"', "inside"] + command
    if row["jail"]:
        command = jail.command(scratch, command)
    if row["no_proc"]:
        command = NO_PROC + command
    return command


# ---------------------------------------------------------------------------
# The ways a row runs: each gives what the program wrote (the screen where
# its output is the terminal), its status, its standard error and notes
# (those not marked "info: " are problems)

def open_stdin(row, scratch, default):
    """The program's standard input as the row gives it (`default` where it
    gives none), and a function that ends it after the run."""
    kind = row["stdin"]
    if kind is None or kind == "closed":
        return default, lambda: None
    if isinstance(kind, (bytes, str)):
        path = os.path.join(scratch, "stdin")
        with open(path, "wb") as f:
            f.write(fs(kind))
        stdin = open(path, "rb")
        return stdin, stdin.close
    if kind[0] == "open":
        stdin = open(kind[1], "rb")
        return stdin, stdin.close
    if isinstance(kind[1], bytes):                  # ("pipe", bytes): a pipe holding them
        stdin, writer = os.pipe()
        os.write(writer, kind[1])
        os.close(writer)
        return stdin, lambda: os.close(stdin)
    argv = [part.replace("{scratch}", scratch) for part in kind[1]]
    writer = subprocess.Popen(argv, stdout=subprocess.PIPE)   # ("pipe", argv)

    def stop():
        writer.stdout.close()
        writer.kill()
        writer.wait()
    return writer.stdout, stop


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_or_kill(proc, timeout):
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_timeout(target, row):
    return (row["timeout"] or TIMEOUT) + target["jail_setup"] * bool(row["jail"])


def under_parent(row, command, env, script):
    """Where the row says, the command as the foreground job of a job-control
    shell (given the command line first) or of a job parent: the command,
    environment and script then."""
    if row["shell"]:
        script = [("text", SHELL_PROMPT), ("send", shlex.join(os.fsdecode(part) for part in command) + "\n")] + script
        return ["bash", "--norc", "--noprofile", "--noediting", "-i"], dict(env, PS1=SHELL_PROMPT, TERM="dumb"), script
    if row["job"]:
        return terminal.job_parent(command, sys.executable), env, script
    return command, env, script


def on_terminal(target, table, row, mode, cwd, scratch):
    """The program on a pseudo-terminal that is its controlling terminal, its
    standard input unless the row gives another, and its standard output in
    mode "tty" (through `cat` in "piped", a file in "redirected"); the row's
    script played on it."""
    command, env, script = under_parent(row, command_for(target, row, scratch), dict(target["env"], **row["env"]),
                                        list(row["script"]))

    def foreground_job():
        """Under a shell or job parent: the terminal's foreground job, once it is not the parent."""
        group = os.tcgetpgrp(session.master)
        return group if group != session.proc.pid else None
    out_path, err_path = os.path.join(scratch, "stdout"), os.path.join(scratch, "stderr")
    stdin, end_stdin = open_stdin(row, scratch, terminal.TERMINAL)
    stdout = open(out_path, "wb") if mode == "redirected" else ("through", ["cat"]) if mode == "piped" \
        else terminal.TERMINAL
    stderr = terminal.TERMINAL if row["shell"] or row["stderr"] == "terminal" else open(err_path, "wb")
    prompts = (PROMPT_ENDS, target["screen"]) if mode != "redirected" else None
    try:
        session = terminal.Session(command, cwd, env, stdin, stdout, stderr, columns=COLUMNS, noflsh=True,
                                   settle=target["settle"], prompts=prompts,
                                   program=foreground_job if row["shell"] or row["job"] else None)
    finally:
        for stream in (stdout, stderr):
            if hasattr(stream, "close"):
                stream.close()
    notes = session.play(script, run_timeout(target, row))
    notes += session.finish()
    end_stdin()
    written = plain_screen(target, script, bytes(session.screen))
    if mode == "redirected":
        written = read(out_path)
        notes += count_problems(row, target["screen"](bytes(session.screen)))
    errors = b"" if stderr == terminal.TERMINAL else read(err_path)
    # Through a pipe the terminal shows the program's bytes as they are.
    return dict(written=written, status=session.proc.returncode, errors=errors, notes=notes,
                screen=mode == "tty")


COUNT_LINE = rb"PLIM: (\d+) files? deleted, (\d+) director(?:y|ies) removed, (\d+)\.(\d) s"


def count_problems(row, screen):
    """Problems with what the terminal shows while the output is redirected:
    nothing, or where the row gives `count` the count's lines, the numbers
    and the time never going back, at most ten a second, then the line of
    the totals."""
    if row["count"] is None:
        return ["the terminal shows %r although the output is redirected" % screen] if screen else []
    # Each line begins with CR; a console at the start of a line (Wine's) shows none there.
    if not re.fullmatch(b"\r?%s(?:\r%s)*\r\n" % (COUNT_LINE, COUNT_LINE), screen):
        return ["the terminal does not show the count's lines: %r" % screen[-300:]]
    counts = [tuple(int(n) for n in line) for line in re.findall(COUNT_LINE, screen)]
    problems = []
    if counts[-1][:2] != tuple(row["count"]):
        problems.append("the count's last line says %d files, %d directories; expected %d, %d"
                        % (counts[-1][:2] + tuple(row["count"])))
    if any(later < earlier for earlier, later in zip(counts, counts[1:])):
        problems.append("the count goes back: %r" % counts)
    last_tenths = counts[-1][2] * 10 + counts[-1][3]
    if len(counts) - 1 > last_tenths + 1:
        problems.append("%d count lines in %.1f s" % (len(counts) - 1, last_tenths / 10))
    return problems


def plain_screen(target, script, screen):
    """The screen as text: the console's own drawing taken out and, where
    the script types outside a prompt, what the terminal echoes of a signal
    character typed there."""
    screen = target["screen"](screen)
    if any(isinstance(step, tuple) and step[0] == "send" for step in script):
        for echo in output.SIGNAL_ECHOES:
            screen = screen.replace(echo, b"")
    return screen


def plain_preexec(row):
    """For preexec_fn: the row's standard handles closed, its limit of descriptors."""
    closed = [fd for fd, kind in ((0, row["stdin"]), (1, row["stdout"]), (2, row["stderr"])) if kind == "closed"]

    def preexec():
        terminal.plain_child()
        for fd in closed:
            os.close(fd)
        if row["nofile"]:
            resource.setrlimit(resource.RLIMIT_NOFILE, (row["nofile"], resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    return preexec


def with_no_terminal(target, table, row, mode, cwd, scratch):
    """The program with no terminal, its standard handles as the row gives
    them, another process changing the tree meanwhile where the row says."""
    command = command_for(target, row, scratch)
    stdin, end_stdin = open_stdin(row, scratch, subprocess.DEVNULL)
    out_path, err_path = os.path.join(scratch, "stdout"), os.path.join(scratch, "stderr")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        stop = row["during"](work_of(scratch), outside_of(scratch)) if row["during"] else None
        # A reader that takes the first bytes of the output and goes away.
        reader = subprocess.Popen(["head", "-c", str(row["stdout"][1])], stdin=subprocess.PIPE, stdout=out) \
            if isinstance(row["stdout"], tuple) else None
        proc = subprocess.Popen(command, cwd=cwd, env=dict(target["env"], **row["env"]), stdin=stdin,
                                stdout=reader.stdin if reader else out, stderr=err, preexec_fn=plain_preexec(row))
        if reader:
            reader.stdin.close()
        wait_or_kill(proc, run_timeout(target, row))
        if reader:
            reader.wait()
        notes = stop() if stop else []
    end_stdin()
    return dict(written=read(out_path), status=proc.returncode, errors=read(err_path), notes=notes, screen=False)


def in_rounds(target, table, row, mode, cwd, scratch):
    """The program on a fresh copy of the row's tree `rounds` times, its output
    to a file, and sent `kill` (a signal) once that file holds `kill_after`
    bytes: every round's record must hold a line for each entry gone, and end
    as the row says. The row's own checks then look at the last round."""
    work = work_of(scratch)
    notes = []
    for round_ in range(1, row["rounds"] + 1):
        if round_ > 1:
            for name in row["trees"]:
                trees.remove(os.path.join(work, name))
            row["setup"](work, outside_of(scratch))
        before = trees.paths_below(work, row["trees"])
        written, returncode, late = killed_mid_walk(target, row, cwd, scratch)
        if late:
            notes.append("round %d: %s" % (round_, late))
        if round_ == row["rounds"]:
            return dict(written=written, status=returncode, errors=b"", notes=notes, screen=False)
        body = written[len(banner()):] if written.startswith(banner()) else written
        gone = before - trees.paths_below(work, row["trees"])
        said = {os.fsdecode(p).replace("\\", "/") for p in output.reported_paths(body)}
        problems = output_problems(table, row, body, same)
        if not output.status_matches(row["status"], returncode, target["signal_status"]):
            problems.append("exit status %s" % output.describe_status(returncode))
        if said - gone or len(gone - said) > row["slack"]:
            problems.append("%d gone, %d reported, %d gone unreported, %d reported not gone"
                            % (len(gone), len(said), len(gone - said), len(said - gone)))
        notes += ["round %d: %s" % (round_, problem) for problem in problems]


def killed_mid_walk(target, row, cwd, scratch):
    """One round: the output, sent the signal once it holds enough; what it
    wrote, its status and a problem (None) with how soon it ended."""
    out_path = os.path.join(scratch, "stdout")
    late = None
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(command_for(target, row, scratch), cwd=cwd, env=dict(target["env"], **row["env"]),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                preexec_fn=terminal.plain_child)
        deadline = time.monotonic() + run_timeout(target, row)
        while proc.poll() is None and os.path.getsize(out_path) < row["kill_after"] \
                and time.monotonic() < deadline:
            time.sleep(0.001)
        if proc.poll() is None:
            program = program_process(target, row, proc)
            os.kill(program, row["kill"])
            if row["ends_within"] is not None:
                try:
                    proc.wait(timeout=row["ends_within"])
                except subprocess.TimeoutExpired:
                    late = "still running %g s after the signal" % row["ends_within"]
                    os.kill(program, signal.SIGKILL)
        wait_or_kill(proc, run_timeout(target, row))
    return read(out_path), proc.returncode, late


def program_process(target, row, proc):
    """The process that is the program: under Wine in a jail, the shell's
    child (the shell stays to end the jail's Wine server), else `proc`."""
    if not (target["exe"] and row["jail"]):
        return proc.pid
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat_line = f.read()
        except OSError:
            continue
        if int(stat_line[stat_line.rindex(")") + 2:].split()[1]) == proc.pid:
            return int(entry)
    return proc.pid


# ---------------------------------------------------------------------------
# One row

def work_of(scratch):
    return os.path.join(scratch, "work")


def outside_of(scratch):
    return os.path.join(scratch, "outside")


def banner():
    return BANNER.encode("latin-1")


def encoding_of(table, row):
    return table["names"] or row["encoding"]


def run_or_fail(request, target, table, row, mode=None):
    """The row run as a pytest test: skipped with the reason where it cannot
    run here, failed with its problems; its line kept for --table."""
    try:
        result = run_row(target, table, row, mode, request.config.getoption("keep"))
    except Skip as skip:
        pytest.skip(str(skip))
    request.config.stash.setdefault(TABLE_LINES, []).append(table_line(row, result))
    for note in result["notes"]:
        print("note: " + note)
    if result["problems"]:
        pytest.fail("\n".join(result["problems"]), pytrace=False)


def run_row(target, table, row, mode=None, keep=False):
    """Runs one row of `table` (SCENARIO_TABLE or FAULT_TABLE) in one mode
    (None: a row without modes) in a scratch folder of its own; raises Skip
    where it cannot run here. The result: its problems (none when it
    passed), notes, the output after the banner, the exit status, and
    whether all outside the named trees stayed as it was."""
    row = as_run_here(target, row)
    reason = skip_reason(target, row)
    if reason:
        raise Skip(reason)
    way_out = table["guarded"] and not row["jail"] and leads_out(row)
    if way_out:
        return dict(problems=["not run: %s could lead the program out of its folder, and the row is not "
                              "marked jail" % way_out], notes=[], body=b"", status=None, outside=True)
    scratch = tempfile.mkdtemp(prefix="plim-row-")
    os.chmod(scratch, 0o755)
    os.mkdir(work_of(scratch))
    notes = list(row["notes"])
    mounts = []
    result = None
    try:
        row = prepare(table, row, scratch, mounts, notes)
        result = run_and_check(target, table, row, mode, scratch, notes)
        return result
    finally:
        for point in reversed(mounts):
            subprocess.run(["umount", "-l", point])
        if keep and result and result["problems"]:
            result["problems"].append("kept: " + scratch)
        else:
            trees.remove(scratch)


def prepare(table, row, scratch, mounts, notes):
    """The row's work folder (mounted where it says), its trees and mounts;
    the row as it then runs (its fallback taken where mounting failed).
    Every mount made is added to `mounts`."""
    work, outside = work_of(scratch), outside_of(scratch)
    encoding = encoding_of(table, row)
    if row["fs"] in ("ro", "tmpfs"):
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=755", "tmpfs", work],
                                capture_output=True)
        if result.returncode == 0:
            mounts.append(work)
        else:
            row = without_mount(row, notes, "mount refused: %s" % result.stderr.decode().strip())
    trees.build(outside, trees.parse(table["outside"], outside, encoding))
    trees.build(work, trees.parse(table["keep"] + list(row["tree"]), outside, encoding))
    if row["setup"]:
        row["setup"](work, outside)
    if row["user"]:
        own_by_nobody(row, work, outside)
    if mounts and row["fs"] == "ro":
        subprocess.run(["mount", "-o", "remount,ro", work], check=True)
    for kind, source, point in row["mounts"]:
        mount_inside(kind, source, os.path.join(work, point), scratch, outside)
        mounts.append(os.path.join(work, point))
    return row


def own_by_nobody(row, work, outside):
    for t in row["trees"]:
        if not os.path.lexists(os.path.join(work, t)):
            continue
        for path in [t] + [t + "/" + p for p in trees.walk(os.path.join(work, t))]:
            os.lchown(os.path.join(work, path), NOBODY, NOBODY)
    if row["setup_owned"]:
        row["setup_owned"](work, outside)


def mount_inside(kind, source, point, scratch, outside):
    """A mount inside the tree: a bind mount of a folder (or file) of the
    scratch folder, or a fresh tmpfs holding those entries."""
    if kind == "bind":
        command = ["mount", "--bind", os.path.join(scratch, source), point]
    else:
        command = ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", point]
    result = subprocess.run(command, capture_output=True)
    if result.returncode != 0:
        raise Skip("mount refused: %s" % result.stderr.decode().strip())
    if kind == "tmpfs":
        trees.build(point, trees.parse(source.split(","), outside))


def run_and_check(target, table, row, mode, scratch, notes):
    """The row's run and every check of it: the result of run_row."""
    work, outside = work_of(scratch), outside_of(scratch)
    cwd = os.path.join(work, row["cwd"])
    whole = table["left"] == "folder"
    before = trees.snapshot(work) if whole else trees.paths_below(work, row["trees"])
    sums = trees.checksum(work, row["trees"]), trees.checksum(outside), trees.snapshot(outside)
    modes_before = {path: os.lstat(os.path.join(scratch, path)).st_mode for path in row["modes_after"]}
    # Texts that depend on where the scratch folder is.
    for key in ("argv", "line", "faults", "expect", "tails", "inside"):
        if callable(row[key]):
            row = dict(row, **{key: row[key](work)})
    problems, body, returncode = run_and_read(target, table, row, mode, cwd, scratch, notes)
    problems += modes_problems(row, scratch, modes_before)
    kept, unchanged = kept_problems(row, work, outside, sums, not whole)
    problems += kept
    if whole:
        problems += folder_problems(table, row, before, work, outside)
    else:
        problems += tree_problems(row, work, cwd, before, body)
    if row["check"]:
        problems += row["check"](work, outside, body, returncode)
    return dict(problems=problems, notes=notes, body=body, status=returncode, outside=unchanged)


def run_and_read(target, table, row, mode, cwd, scratch, notes):
    """The row's run, and what is wrong with its output, its status and its
    standard error: the problems, the output after the banner, the status."""
    strikes = os.path.join(scratch, "struck")
    if row["faults"] not in (None, "-"):
        row = dict(row, env=dict(row["env"], PLIM_FAULTY_LOG=strikes))
    way = on_terminal if row["script"] is not None else in_rounds if row["rounds"] else with_no_terminal
    run = way(target, table, row, mode, cwd, scratch)
    if row["jail"] and jail.wine_refusal(scratch):
        raise Skip("the jail does not hold: %s" % jail.wine_refusal(scratch))
    problems = never_struck(row, strikes)
    notes += [note[6:] for note in run["notes"] if note.startswith("info: ")]
    problems += [note for note in run["notes"] if not note.startswith("info: ")]
    # The screen of a console that shows text its own way, as the row's texts.
    shown = target["expected"] if run["screen"] else same
    written, body = run["written"], run["written"]
    if not row["raw_output"]:
        if written.startswith(shown(banner())):
            body = written[len(shown(banner())):]
        else:
            problems.append("output does not start with the banner")
    problems += output_problems(table, row, body, shown)
    if not output.status_matches(row["status"], run["status"], target["signal_status"]):
        problems.append("exit status: expected %s, got %s"
                        % (output.describe_status(row["status"]), output.describe_status(run["status"])))
    errors = run["errors"]
    if row["no_proc"] or row["inside"]:
        # A sanitizer build's runtime says it misses /proc (or finds a
        # planted one); the program itself must say nothing.
        errors = SANITIZER_NO_PROC.sub(b"", errors)
    if errors:
        problems.append("standard error: %s" % output.show(errors))
    return problems, body, run["status"]


SANITIZER_NO_PROC = re.compile(rb"^==\d+==WARNING: .*\n(?:False positive error reports may follow\n"
                               rb"For details see https://github.com/google/sanitizers/issues/189\n)?", re.M)


def output_problems(table, row, body, shown):
    """Problems with the output after the banner."""
    encoding = encoding_of(table, row)
    tails = [shown(trees.encode(t, encoding)) for t in row["tails"]] if row["tails"] is not None else None
    return output.compare(row["compare"], shown(trees.encode(row["expect"], encoding)), body, tails)


def never_struck(row, log):
    """A fault that never struck tested nothing: each must have."""
    if row["faults"] in (None, "-"):
        return []
    faults = row["faults"].split(",")
    try:
        with open(log) as f:
            struck = {int(line) for line in f if line.strip()}
    except OSError:
        struck = set()
    return ["the fault %s never struck" % fault for i, fault in enumerate(faults) if i not in struck]


def modes_problems(row, scratch, modes_before):
    """A mode that the row expects to change (a Wine difference): checked,
    then put back, so that the checksums still see everything else."""
    problems = []
    for path, mode in row["modes_after"].items():
        now = stat.S_IMODE(os.lstat(os.path.join(scratch, path)).st_mode)
        if now != mode:
            problems.append("%s has mode %o, expected %o" % (path, now, mode))
        os.chmod(os.path.join(scratch, path), stat.S_IMODE(modes_before[path]))
    return problems


def kept_problems(row, work, outside, sums, in_work):
    """What changed in the outside folder and (in_work) in work/ outside the
    named trees; whether all there stayed as it was."""
    problems = []
    parent_same = not in_work or trees.checksum(work, row["trees"]) == sums[0]
    if not parent_same:
        problems.append("something outside the named tree changed in work/")
    outside_same = trees.checksum(outside) == sums[1]
    if outside_same == bool(row["outside_changes"]):
        problems.append("the outside folder changed: %s" % trees.differences(sums[2], trees.snapshot(outside))
                        if not outside_same else "the outside folder was to change (%s)" % row["outside_changes"])
    return problems, parent_same and outside_same


def folder_problems(table, row, before, work, outside):
    """What is wrong with the work folder left behind: kinds, texts and modes."""
    if row["left"] in (None, ANY):
        return []
    left = before if row["left"] == SAME else trees.parse(row["left"], outside, encoding_of(table, row))
    lines = trees.differences(left, trees.snapshot(work))
    return ["tree left behind differs:"] + lines if lines else []


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def resolve(printed, cwd):
    """A printed Win32 path to the POSIX path it names ("." and ".." resolved
    lexically, as Win32 does)."""
    text = os.fsdecode(printed)
    if len(text) >= 2 and text[1] == ":" and text[0].isalpha():
        text = text[2:]
    text = text.replace("\\", "/")
    return os.path.normpath(text if text.startswith("/") else os.path.join(cwd, text))


def match_case(path, by_lower, gone, claimed):
    """The path below work that a printed path stands for: lookup ignores
    ASCII case, so of the names that differ from it in case alone, the exact
    one if it went, else the first that went and is not claimed yet."""
    candidates = by_lower.get(ascii_lower(path), [])
    ranked = ([path] if path in candidates else []) + sorted(c for c in candidates if c != path)
    for candidate in ranked:
        if candidate in gone and candidate not in claimed:
            return candidate
    return path


def tree_problems(row, work, cwd, before, body):
    """Below the named trees: what is gone and what the output reports gone,
    and the paths left."""
    problems = []
    after = trees.paths_below(work, row["trees"])
    if row["consistent"] is not False:
        gone = before - after
        by_lower = {}
        for path in before:
            by_lower.setdefault(ascii_lower(path), []).append(path)
        said = set()
        for printed in output.reported_paths(body):
            said.add(match_case(os.path.relpath(resolve(printed, cwd), work), by_lower, gone, said))
        wrong = sorted(said - gone)
        unsaid = sorted(gone - said)
        if wrong:
            problems.append("reported but not gone: %r" % wrong[:5])
        if len(unsaid) > row["slack"]:
            problems.append("gone but not reported: %r" % unsaid[:5])
    if row["left"] not in (None, ANY):
        want = before if row["left"] == SAME else set(trees.parse(row["left"], outside_of(os.path.dirname(work))))
        if after != want:
            problems.append("tree after: missing %r, unexpected %r"
                            % (sorted(want - after)[:5], sorted(after - want)[:5]))
    return problems


# ---------------------------------------------------------------------------
# The results table (--table)

def printed_summary(body):
    """The output in a line of the results table: progress lines counted."""
    lines = body.splitlines(keepends=True)
    progress = sum(1 for line in lines if output.PROGRESS.match(line))
    rest = b"".join(line for line in lines if not output.PROGRESS.match(line))
    text = rest.decode("latin-1").replace("\r\n", "\\r\\n").replace("\a", "\\a").replace("\x1b", "\\e")
    if len(text) > 120:
        text = text[:60] + "..." + text[-55:]
    return ("%d progress lines; " % progress if progress else "") + text


def table_line(row, result):
    """The row's line in the Markdown table of results."""
    cells = (row["group"] or "", row["name"], "`%s`" % printed_summary(result["body"]).replace("|", "\\|"),
             output.describe_status(result["status"]), "yes" if result["outside"] else "NO",
             "NO" if result["problems"] else "yes")
    return "| %s |" % " | ".join(cells)
