#!/usr/bin/env python3
"""Runs the fault and bad-input cases of cases.py against the built program.

Every case runs in a fresh scratch folder:
  SCRATCH/work      the program's folder: the named tree(s), a sibling "keep"
                    tree and whatever else the case puts there
  SCRATCH/outside   a folder outside everything, where the links point
and checks three things:
  1. the exact output and exit status (-1 is 255; a signal name for a death
     by that signal);
  2. that the run stopped where it must: every file or directory the output
     reports as deleted or removed is gone, and nothing else below the named
     tree is (plus the tree the case expects afterwards, when it gives one);
  3. that nothing outside the named tree changed: a checksum of every name,
     mode, owner, text and link target of SCRATCH/work apart from the named
     tree, and of SCRATCH/outside, before and after.

  run.py --plim build/plim --faulty build/plim_faulty [--only NAME]... [--table]

Cases that need root (setpriv to an unprivileged user, a read-only mount) are
skipped with a note when not run as root; a mount that fails falls back to
the fault seam (the case says how).
"""

import argparse
import os
import resource
import re
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import cases as table  # noqa: E402
from toolkit import jail, output, terminal, trees, wine  # noqa: E402
from toolkit.output import PROGRESS, reported_paths, show  # noqa: E402

RUN_TIMEOUT = 120.0
NOBODY = 65534


# ---------------------------------------------------------------------------
# Trees

def fs(text):
    """Case text (str, bytes 128-255 written as surrogates) to bytes."""
    return text if isinstance(text, bytes) else os.fsencode(text)


def build(root, entries, outside):
    trees.build(root, trees.parse(entries, outside, "fs"))


# ---------------------------------------------------------------------------
# Output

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


# ---------------------------------------------------------------------------
# Running

def command_for(case, opts):
    if opts.wine:
        command = ["wine", opts.wine] + [fs(a) for a in case["argv"]]
        if case.get("jail"):
            command = jail.wine_command(opts.scratch, opts.wine_template, opts.wine, opts.probe, command)
        return command
    plim, faulty = (opts.plim_nobody, opts.faulty_nobody) if case.get("user") else (opts.plim, opts.faulty)
    if case.get("line") is not None:
        command = [faulty, "--line", fs(case["line"])]
    elif case.get("faults") is not None:
        command = [faulty, case["faults"]] + [fs(a) for a in case["argv"]]
    else:
        command = [plim] + [fs(a) for a in case["argv"]]
    if case.get("user"):
        command = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"] + command
    if case.get("inherited"):
        count, limit = case["inherited"]
        command = [sys.executable, "-c", INHERIT, str(count), str(limit)] + command
    if case.get("no_fchmodat2"):
        command = [sys.executable, "-c", NO_FCHMODAT2] + command
    if case.get("inside"):
        assert case.get("jail"), "a row that mounts inside its namespace runs jailed"
        command = ["sh", "-c", "set -e\n" + case["inside"] + '\nexec "$@"', "inside"] + command
    if case.get("jail"):
        command = jail.command(opts.scratch, command)
    if case.get("no_proc"):
        command = NO_PROC + command
    return command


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


# A mount namespace of its own whose /proc is an empty tmpfs.
NO_PROC = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
           'mount -t tmpfs -o size=64k none /proc && test ! -e /proc/self && exec "$@"', "sh"]


SANITIZER_NO_PROC = re.compile(rb"^==\d+==WARNING: .*\n(?:False positive error reports may follow\n"
                               rb"For details see https://github.com/google/sanitizers/issues/189\n)?", re.M)


def jail_refused(opts):
    """Why a row that must run jailed cannot run here, or None. A row that
    tries to lead the program out of its tree runs where, should it get out,
    it can change nothing but the scratch folder (tests/toolkit/jail.py);
    under Wine each such row proves it again before it runs."""
    if opts.wine:
        return jail.wine_refused(opts.wine_template, opts.wine)
    return jail.refused()


def no_proc_refused(opts):
    """Why a namespace without /proc cannot be had here, or None."""
    result = subprocess.run(NO_PROC + ["true"], capture_output=True)
    if result.returncode == 0:
        return None
    return "no mount namespace with an empty /proc here: %s" % (result.stderr.decode().strip() or "refused")


def immutable_refused(opts):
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


def one_processor(opts):
    if len(os.sched_getaffinity(0)) < 2:
        return "one processor here, where the look-ahead does not run"
    return None


# What a row may need of this machine, and what says why it is not there;
# each is asked once a run.
MACHINE_NEEDS = [("no_proc", no_proc_refused), ("ahead", one_processor), ("jail", jail_refused),
                 ("immutable", immutable_refused)]


def skip_reason(case, is_root, asked, opts):
    """Why a row cannot run here, or None."""
    if case.get("user") and not is_root:
        return "needs root for setpriv"
    if (case.get("mounts") or case.get("jail")) and not is_root:
        return "needs root to mount"
    if case.get("root") and not is_root:
        return "needs root"
    for field, probe in MACHINE_NEEDS:
        if case.get(field):
            if field not in asked:
                asked[field] = probe(opts)
            if asked[field]:
                return asked[field]
    return None


ENV = dict(os.environ, LC_ALL="C", ASAN_OPTIONS="detect_leaks=0")


def run_plain(case, opts, cwd, scratch):
    command = command_for(case, opts)
    stdin_kind = case.get("stdin")
    stdin = subprocess.DEVNULL
    closed = [fd for fd, kind in ((0, stdin_kind), (1, case.get("stdout")), (2, case.get("stderr")))
              if kind == "closed"]
    writer = None
    if isinstance(stdin_kind, (bytes, str)) and stdin_kind != "closed":
        path = os.path.join(scratch, "stdin")
        with open(path, "wb") as f:
            f.write(fs(stdin_kind))
        stdin = open(path, "rb")
    elif isinstance(stdin_kind, tuple) and stdin_kind[0] == "open":
        stdin = open(stdin_kind[1], "rb")
    elif isinstance(stdin_kind, tuple) and stdin_kind[0] == "pipe":
        writer = subprocess.Popen(stdin_kind[1], stdout=subprocess.PIPE)
        stdin = writer.stdout

    def preexec():
        terminal.plain_child()
        for fd in closed:
            os.close(fd)
        if case.get("nofile"):
            resource.setrlimit(resource.RLIMIT_NOFILE, (case["nofile"], resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    out_path = os.path.join(scratch, "stdout")
    err_path = os.path.join(scratch, "stderr")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        # Another process that changes the tree while the program runs.
        stop = case["during"](work_of(scratch), outside_of(scratch)) \
            if case.get("during") else None
        # A reader that takes the first bytes of the output and goes away.
        reader = subprocess.Popen(["head", "-c", str(case["stdout"][1])], stdin=subprocess.PIPE, stdout=out) \
            if isinstance(case.get("stdout"), tuple) else None
        proc = subprocess.Popen(command, cwd=cwd, env=dict(opts.env, **case.get("env", {})), stdin=stdin,
                                stdout=reader.stdin if reader else out, stderr=err, preexec_fn=preexec)
        if reader:
            reader.stdin.close()
        try:
            proc.wait(timeout=case.get("timeout", RUN_TIMEOUT))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        if reader:
            reader.wait()
        notes = stop() if stop else []
    if hasattr(stdin, "close"):
        stdin.close()
    if writer:
        writer.kill()
        writer.wait()
    with open(out_path, "rb") as f:
        written = f.read()
    with open(err_path, "rb") as f:
        errors = f.read()
    return written, proc.returncode, errors, notes


def work_of(scratch):
    return os.path.join(scratch, "work")


def outside_of(scratch):
    return os.path.join(scratch, "outside")


def run_rounds(case, opts, cwd, scratch):
    """The program on a fresh copy of the row's tree `rounds` times, its output
    to a file, and sent `kill` (a signal) once that file holds `kill_after`
    bytes: every round's record must hold a line for each entry gone, and end
    as the row says. The row's own checks then look at the last round."""
    work, outside = work_of(scratch), outside_of(scratch)
    number, after_bytes = case["kill"], case["kill_after"]
    notes = []
    for round_ in range(1, case["rounds"] + 1):
        if round_ > 1:
            for name in case.get("trees", ["TREE"]):
                trees.remove(os.path.join(work, name))
            case["setup"](work, outside)
        before = trees.paths_below(work, case.get("trees", ["TREE"]))
        out_path = os.path.join(scratch, "stdout")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(command_for(case, opts), cwd=cwd, env=opts.env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT, preexec_fn=terminal.plain_child)
            deadline = time.monotonic() + RUN_TIMEOUT
            while proc.poll() is None and os.path.getsize(out_path) < after_bytes and time.monotonic() < deadline:
                time.sleep(0.001)
            if proc.poll() is None:
                os.kill(proc.pid, number)
            try:
                proc.wait(timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        with open(out_path, "rb") as f:
            written = f.read()
        if round_ == case["rounds"]:
            return written, proc.returncode, b"", notes
        body = written[len(opts.banner):] if written.startswith(opts.banner) else written
        gone = before - trees.paths_below(work, case.get("trees", ["TREE"]))
        said = {os.fsdecode(p).replace("\\", "/") for p in reported_paths(body)}
        problems = compare(case, body)
        if not output.status_matches(case["status"], proc.returncode):
            problems.append("exit status %s" % output.describe_status(proc.returncode))
        if said != gone:
            problems.append("%d gone, %d reported, %d gone unreported" % (len(gone), len(said), len(gone - said)))
        notes += ["round %d: %s" % (round_, problem) for problem in problems]
    return b"", None, b"", notes


SHELL_PROMPT = "plim-shell$ "


def run_pty(case, opts, cwd, scratch):
    """The program on a pseudo-terminal (its controlling terminal, standard
    input and output); the case's script says what the terminal does."""
    master, slave, mode_before = terminal.open_pty(noflsh=True)
    err_path = os.path.join(scratch, "stderr")

    command = command_for(case, opts)
    env = dict(opts.env, **case.get("env", {}))
    if case.get("shell"):
        # A job-control shell on the terminal, which is given the command.
        typed = shlex.join(os.fsdecode(part) for part in command) + "\n"
        command = ["bash", "--norc", "--noprofile", "--noediting", "-i"]
        env = dict(env, PS1=SHELL_PROMPT, TERM="dumb")
    elif case.get("job"):
        command = terminal.job_parent(command, sys.executable)
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=slave, stdout=slave,
                                stderr=slave if case.get("shell") else err,
                                preexec_fn=terminal.as_terminal_child(0))
    screen = bytearray()
    notes = []
    master_open = True
    seen = 0        # where the next ("text", t) step looks from

    def pump(timeout):
        nonlocal master_open
        if not master_open:
            time.sleep(timeout)
            return
        ready, _, _ = select.select([master], [], [], timeout)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            screen.extend(data)

    def program():
        """The program's pid: under a shell or job parent, the terminal's foreground job."""
        if not case.get("shell") and not case.get("job"):
            return proc.pid
        group = os.tcgetpgrp(master)
        return group if group != proc.pid else None

    def seen_text():
        return bytes(screen[max(0, seen - 20):seen]).decode("latin-1")

    deadline = time.monotonic() + case.get("timeout", RUN_TIMEOUT)
    script = list(case["script"])
    if case.get("shell"):
        script = [("text", SHELL_PROMPT), ("send", typed)] + script
    for step in script:
        kind = step[0]
        if kind == "text":          # wait for text on the screen, after the text waited for before
            while screen.find(fs(step[1]), seen) < 0 and proc.poll() is None and time.monotonic() < deadline:
                pump(0.01)
            at = screen.find(fs(step[1]), seen)
            if at < 0:
                notes.append("never saw %r" % step[1])
            else:
                seen = at + len(fs(step[1]))
        elif kind == "key":         # wait until the program waits for a key
            while proc.poll() is None and time.monotonic() < deadline:
                pump(0.005)
                pid = program()
                if pid and terminal.waits_for_key(slave, pid):
                    break
        elif kind == "send":
            os.write(master, fs(step[1]))
        elif kind == "signal":      # a signal sent to the program
            os.kill(program() or proc.pid, step[1])
        elif kind == "mode":        # the terminal's mode now: "cooked" as before the run, or "raw"
            now = termios.tcgetattr(slave)
            if step[1] == "raw" and not terminal.is_raw(slave):
                notes.append("after %r: the terminal is not raw" % (seen_text(),))
            elif step[1] == "cooked":
                notes += ["after %r: %s" % (seen_text(), problem) for problem in terminal.mode_problems(mode_before, now)]
        elif kind == "hangup":
            pump(0)
            os.close(master)
            master_open = False
        elif kind == "sleep":
            end = time.monotonic() + step[1]
            while time.monotonic() < end:
                pump(0.01)
    while proc.poll() is None and time.monotonic() < deadline:
        pump(0.01)
    if proc.poll() is None:
        proc.kill()
        notes.append("timed out")
        proc.wait()
    drain = time.monotonic() + 1.0
    while master_open and time.monotonic() < drain:
        ready, _, _ = select.select([master], [], [], 0.05)
        if not ready:
            break
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        screen.extend(data)
    if master_open:
        mode_after = termios.tcgetattr(slave)
        if mode_after != mode_before:
            notes.append("terminal mode not restored: %r -> %r" % (mode_before[:6], mode_after[:6]))
        os.close(master)
    os.close(slave)
    with open(err_path, "rb") as f:
        errors = f.read()
    # The terminal itself echoes a signal character typed outside a prompt.
    screen = bytes(screen).replace(b"^C", b"").replace(b"^\\", b"")
    return screen, proc.returncode, errors, notes


# ---------------------------------------------------------------------------
# One case

def compare(case, body):
    """Problems with the output after the banner."""
    expect = fs(case.get("expect", ""))
    tails = [fs(t) for t in case["tails"]] if "tails" in case else None
    return output.compare(case.get("compare", "exact"), expect, body, tails)


def never_struck(case, log):
    """A fault that never struck tested nothing: each must have."""
    if case.get("faults") in (None, "-"):
        return []
    faults = case["faults"].split(",")
    try:
        with open(log) as f:
            struck = {int(line) for line in f if line.strip()}
    except OSError:
        struck = set()
    return ["the fault %s never struck" % fault for i, fault in enumerate(faults) if i not in struck]


def run_case(case, opts, banner):
    scratch = tempfile.mkdtemp(prefix="plim-faults-")
    os.chmod(scratch, 0o755)
    work = os.path.join(scratch, "work")
    outside = os.path.join(scratch, "outside")
    os.mkdir(work)
    problems = []
    notes = list(case.get("notes", []))
    mounted = False
    inner_mounts = []
    try:
        if case.get("fs") in ("ro", "tmpfs"):
            result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=755", "tmpfs", work],
                                    capture_output=True)
            mounted = result.returncode == 0
            if not mounted:
                if not case.get("fallback"):
                    return dict(skipped="mount failed: %s" % result.stderr.decode().strip())
                case = dict(case, **case["fallback"])
                notes.append("mount refused; through the fault seam instead")
        build(outside, table.OUTSIDE, outside)
        build(work, table.KEEP + case.get("tree", []), outside)
        if case.get("setup"):
            case["setup"](work, outside)
        named = case.get("trees", ["TREE"])
        if case.get("user"):
            for t in named:
                if not os.path.lexists(os.path.join(work, t)):
                    continue
                for path in [t] + [t + "/" + p for p in trees.walk(os.path.join(work, t))]:
                    os.lchown(os.path.join(work, path), NOBODY, NOBODY)
            if case.get("setup_owned"):
                case["setup_owned"](work, outside)
        if mounted and case.get("fs") == "ro":
            subprocess.run(["mount", "-o", "remount,ro", work], check=True)
        for kind, source, target in case.get("mounts", []):
            # A mount inside the tree: a bind mount of a folder (or file) of
            # the scratch folder, or a fresh tmpfs holding one file.
            target = os.path.join(work, target)
            if kind == "bind":
                command = ["mount", "--bind", os.path.join(scratch, source), target]
            else:
                command = ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", target]
            result = subprocess.run(command, capture_output=True)
            if result.returncode != 0:
                return dict(skipped="mount refused: %s" % result.stderr.decode().strip())
            inner_mounts.append(target)
            if kind == "tmpfs":
                build(target, source.split(","), outside)
        cwd = os.path.join(work, case.get("cwd", ""))
        before = trees.paths_below(work, named)
        parent_before = trees.checksum(work, named)
        outside_before = trees.checksum(outside)
        modes_before = {path: os.lstat(os.path.join(scratch, path)).st_mode for path in case.get("modes_after", {})}

        # Texts that depend on where the scratch folder is.
        for key in ("argv", "line", "expect", "tails", "inside"):
            if callable(case.get(key)):
                case = dict(case, **{key: case[key](work)})
        opts.scratch = scratch
        strikes = os.path.join(scratch, "struck")
        if case.get("faults") not in (None, "-"):
            case = dict(case, env=dict(case.get("env", {}), PLIM_FAULTY_LOG=strikes))
        runner = run_pty if case.get("script") is not None else run_rounds if case.get("rounds") else run_plain
        written, returncode, errors, run_notes = runner(case, opts, cwd, scratch)
        if case.get("jail") and jail.wine_refusal(scratch):
            return dict(skipped="the jail does not hold: %s" % jail.wine_refusal(scratch))
        problems += never_struck(case, strikes)
        for note in run_notes:
            if note.startswith("info: "):
                notes.append(note[6:])
            else:
                problems.append(note)

        if case.get("raw_output"):
            body = written
        elif written.startswith(banner):
            body = written[len(banner):]
        else:
            body = written
            problems.append("output does not start with the banner")
        problems += compare(case, body)
        if not output.status_matches(case["status"], returncode):
            problems.append("exit status %s, expected %s" % (output.describe_status(returncode), case["status"]))
        if case.get("no_proc") or case.get("inside"):
            # A sanitizer build's runtime says it misses /proc (or finds a
            # planted one); the program itself must say nothing.
            errors = SANITIZER_NO_PROC.sub(b"", errors)
        if errors:
            problems.append("standard error: %s" % show(errors))

        after = trees.paths_below(work, named)
        # A mode that the row expects to change (a Wine difference): checked,
        # then put back, so that the checksums still see everything else.
        for path, mode in case.get("modes_after", {}).items():
            now = stat.S_IMODE(os.lstat(os.path.join(scratch, path)).st_mode)
            if now != mode:
                problems.append("%s has mode %o, expected %o" % (path, now, mode))
            os.chmod(os.path.join(scratch, path), stat.S_IMODE(modes_before[path]))
        parent_same = trees.checksum(work, named) == parent_before
        outside_same = trees.checksum(outside) == outside_before
        if not parent_same:
            problems.append("something outside the named tree changed in work/")
        if outside_same == bool(case.get("outside_changes")):
            problems.append("the outside folder changed" if not outside_same else
                            "the outside folder was to change (%s)" % case["outside_changes"])
        if case.get("consistent", True) is not False:
            gone = before - after
            by_lower = {}
            for path in before:
                by_lower.setdefault(ascii_lower(path), []).append(path)
            said = set()
            for printed in reported_paths(body):
                said.add(match_case(os.path.relpath(resolve(printed, cwd), work), by_lower, gone, said))
            wrong = sorted(said - gone)
            unsaid = sorted(gone - said)
            slack = case.get("slack", 0)
            if wrong:
                problems.append("reported but not gone: %r" % wrong[:5])
            if len(unsaid) > slack:
                problems.append("gone but not reported: %r" % unsaid[:5])
        if case.get("left") is not None:
            want = case["left"] if not callable(case["left"]) else case["left"](before)
            if want == "same":
                want = before
            else:
                want = set(want)
            if after != want:
                problems.append("tree after: missing %r, unexpected %r"
                                % (sorted(want - after)[:5], sorted(after - want)[:5]))
        if case.get("check"):
            problems += case["check"](work, outside, body, returncode)
        return dict(problems=problems, notes=notes, body=body, status=returncode,
                    outside=parent_same and outside_same)
    finally:
        for target in reversed(inner_mounts):
            subprocess.run(["umount", "-l", target])
        if mounted:
            subprocess.run(["umount", "-l", work])
        trees.remove(scratch)


def reachable_copies(*paths):
    """The programs as the unprivileged user can run them: copies in a folder
    of their own when the build folder is out of that user's reach."""
    probe = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--", "test", "-x"]
    if all(subprocess.run(probe + [p]).returncode == 0 for p in paths):
        return list(paths) + [None]
    folder = tempfile.mkdtemp(prefix="plim-faults-bin-")
    os.chmod(folder, 0o755)
    copies = []
    for path in paths:
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copy2(path, copy)
        os.chmod(copy, 0o755)
        copies.append(copy)
    return copies + [folder]


def get_banner(command, env):
    result = subprocess.run(command + ["-X"], stdin=subprocess.DEVNULL, capture_output=True, env=env, cwd="/")
    tail = b"Nothing to do!\r\n"
    if not result.stdout.endswith(tail):
        sys.exit("cannot read the banner: %r" % result.stdout)
    return result.stdout[:-len(tail)]


def printed_summary(body):
    lines = body.splitlines(keepends=True)
    progress = sum(1 for l in lines if PROGRESS.match(l))
    rest = b"".join(l for l in lines if not PROGRESS.match(l))
    text = rest.decode("latin-1").replace("\r\n", "\\r\\n").replace("\a", "\\a").replace("\x1b", "\\e")
    if len(text) > 120:
        text = text[:60] + "..." + text[-55:]
    return ("%d progress lines; " % progress if progress else "") + text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plim")
    parser.add_argument("--faulty")
    parser.add_argument("--wine", help="the Win32 build: run the rows marked for Wine under wine")
    parser.add_argument("--only", action="append")
    parser.add_argument("--table", action="store_true", help="print the results as a Markdown table")
    opts = parser.parse_args()
    opts.env = ENV
    if opts.wine:
        opts.wine = os.path.abspath(opts.wine)
        opts.env, end_wine = wine.make_prefix(ENV)
        opts.wine_template = opts.env["WINEPREFIX"]
        opts.probe = jail.make_probe()
        banner = get_banner(["wine", opts.wine], opts.env)
    elif opts.plim and opts.faulty:
        opts.plim = os.path.abspath(opts.plim)
        opts.faulty = os.path.abspath(opts.faulty)
        banner = get_banner([opts.plim], opts.env)
    else:
        parser.error("give --plim and --faulty, or --wine")
    opts.banner = banner
    is_root = os.geteuid() == 0
    programs = None
    opts.plim_nobody, opts.faulty_nobody = opts.plim, opts.faulty
    if is_root and not opts.wine:
        opts.plim_nobody, opts.faulty_nobody, programs = reachable_copies(opts.plim, opts.faulty)
    failed = 0
    rows = []
    started = time.monotonic()
    asked = {}
    for case in table.CASES:
        if opts.only and case["name"] not in opts.only:
            continue
        if opts.wine:
            if "under_wine" not in case:
                continue
            case = dict(case, **case["under_wine"])
        if case.get("fs") and not is_root:
            case = dict(case, fs=None, **case["fallback"])
            case["notes"] = case.get("notes", []) + ["not root: through the fault seam instead"]
        reason = skip_reason(case, is_root, asked, opts)
        if reason:
            print("SKIP %s: %s" % (case["name"], reason))
            continue
        t0 = time.monotonic()
        try:
            result = run_case(case, opts, banner)
        except Exception:
            # A broken fixture fails its row, and the table goes on.
            result = dict(problems=["the row's own set-up or checks failed:"] + traceback.format_exc().splitlines(),
                          notes=[], body=b"", status=None, outside=False)
        took = time.monotonic() - t0
        if "skipped" in result:
            print("SKIP %s: %s" % (case["name"], result["skipped"]))
            continue
        ok = not result["problems"]
        word = "ok  " if ok else "FAIL"
        failed += not ok
        print("%s %s (%.1fs)%s" % (word, case["name"], took,
                                   "".join("\n      note: " + n for n in result["notes"])))
        for problem in result["problems"]:
            print("      " + problem)
        rows.append((case["group"], case["name"], printed_summary(result["body"]),
                     output.describe_status(result["status"]), "yes" if result["outside"] else "NO",
                     "yes" if ok else "NO"))
    if programs:
        trees.remove(programs)
    if opts.wine:
        end_wine()
        jail.remove_probe(opts.probe)
    print("%d cases, %d failed, %.0fs" % (len(rows), failed, time.monotonic() - started))
    if opts.table:
        print("\n| condition | case | printed (after the banner) | exit | outside unchanged | pass |")
        print("|---|---|---|---|---|---|")
        for row in rows:
            print("| %s | %s | `%s` | %s | %s | %s |" % (row[0], row[1], row[2].replace("|", "\\|"), row[3],
                                                       row[4], row[5]))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
