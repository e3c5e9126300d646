#!/usr/bin/env python3
"""Runs one fault or bad-input case of cases.py against the built program
(test_faults.py runs the table under pytest).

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

Cases that need root (setpriv to an unprivileged user, a read-only mount) are
skipped with the reason when not run as root; a mount that fails falls back
to the fault seam (the case says how).
"""

import os
import resource
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import cases as table  # noqa: E402
from toolkit import jail, output, terminal, trees, wine  # noqa: E402
from toolkit.rows import ANY, SAME  # noqa: E402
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


def open_stdin(case, scratch):
    """The program's standard input as the row gives it, and a process
    that writes it (or None)."""
    kind = case["stdin"]
    if isinstance(kind, (bytes, str)) and kind != "closed":
        path = os.path.join(scratch, "stdin")
        with open(path, "wb") as f:
            f.write(fs(kind))
        return open(path, "rb"), None
    if isinstance(kind, tuple) and kind[0] == "open":
        return open(kind[1], "rb"), None
    if isinstance(kind, tuple) and kind[0] == "pipe":
        writer = subprocess.Popen(kind[1], stdout=subprocess.PIPE)
        return writer.stdout, writer
    return subprocess.DEVNULL, None


def plain_preexec(case):
    """For preexec_fn: the row's standard handles closed, its limit of descriptors."""
    closed = [fd for fd, kind in ((0, case["stdin"]), (1, case["stdout"]), (2, case["stderr"]))
              if kind == "closed"]

    def preexec():
        terminal.plain_child()
        for fd in closed:
            os.close(fd)
        if case["nofile"]:
            resource.setrlimit(resource.RLIMIT_NOFILE, (case["nofile"], resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    return preexec


def run_plain(case, opts, cwd, scratch):
    command = command_for(case, opts)
    stdin, writer = open_stdin(case, scratch)
    out_path = os.path.join(scratch, "stdout")
    err_path = os.path.join(scratch, "stderr")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        # Another process that changes the tree while the program runs.
        stop = case["during"](work_of(scratch), outside_of(scratch)) if case["during"] else None
        # A reader that takes the first bytes of the output and goes away.
        reader = subprocess.Popen(["head", "-c", str(case["stdout"][1])], stdin=subprocess.PIPE, stdout=out) \
            if isinstance(case["stdout"], tuple) else None
        proc = subprocess.Popen(command, cwd=cwd, env=dict(opts.env, **case["env"]), stdin=stdin,
                                stdout=reader.stdin if reader else out, stderr=err, preexec_fn=plain_preexec(case))
        if reader:
            reader.stdin.close()
        wait_or_kill(proc, case["timeout"] or RUN_TIMEOUT)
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


def wait_or_kill(proc, timeout):
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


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
    notes = []
    for round_ in range(1, case["rounds"] + 1):
        if round_ > 1:
            for name in case["trees"]:
                trees.remove(os.path.join(work, name))
            case["setup"](work, outside)
        before = trees.paths_below(work, case["trees"])
        written, returncode = run_killed(case, opts, cwd, scratch)
        if round_ == case["rounds"]:
            return written, returncode, b"", notes
        body = written[len(opts.banner):] if written.startswith(opts.banner) else written
        gone = before - trees.paths_below(work, case["trees"])
        said = {os.fsdecode(p).replace("\\", "/") for p in reported_paths(body)}
        problems = compare(case, body)
        if not output.status_matches(case["status"], returncode):
            problems.append("exit status %s" % output.describe_status(returncode))
        if said != gone:
            problems.append("%d gone, %d reported, %d gone unreported" % (len(gone), len(said), len(gone - said)))
        notes += ["round %d: %s" % (round_, problem) for problem in problems]
    return b"", None, b"", notes


def run_killed(case, opts, cwd, scratch):
    """One round: the output, sent the signal once it holds enough; what it wrote and its status."""
    out_path = os.path.join(scratch, "stdout")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(command_for(case, opts), cwd=cwd, env=opts.env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, preexec_fn=terminal.plain_child)
        deadline = time.monotonic() + RUN_TIMEOUT
        while proc.poll() is None and os.path.getsize(out_path) < case["kill_after"] \
                and time.monotonic() < deadline:
            time.sleep(0.001)
        if proc.poll() is None:
            os.kill(proc.pid, case["kill"])
        wait_or_kill(proc, RUN_TIMEOUT)
    with open(out_path, "rb") as f:
        return f.read(), proc.returncode


SHELL_PROMPT = "plim-shell$ "


def run_pty(case, opts, cwd, scratch):
    """The program on a pseudo-terminal (its controlling terminal, standard
    input and output); the case's script says what the terminal does."""
    command = command_for(case, opts)
    env = dict(opts.env, **case["env"])
    script = list(case["script"])
    if case["shell"]:
        # A job-control shell on the terminal, which is given the command.
        script = [("text", SHELL_PROMPT), ("send", shlex.join(os.fsdecode(part) for part in command) + "\n")] + script
        command = ["bash", "--norc", "--noprofile", "--noediting", "-i"]
        env = dict(env, PS1=SHELL_PROMPT, TERM="dumb")
    elif case["job"]:
        command = terminal.job_parent(command, sys.executable)

    def foreground_job():
        """Under a shell or job parent: the terminal's foreground job, once it is not the parent."""
        group = os.tcgetpgrp(session.master)
        return group if group != session.proc.pid else None
    program = foreground_job if case["shell"] or case["job"] else None
    err_path = os.path.join(scratch, "stderr")
    with open(err_path, "wb") as err:
        session = terminal.Session(command, cwd, env, stderr=terminal.TERMINAL if case["shell"] else err,
                                   noflsh=True, program=program)
    notes = session.play(script, case["timeout"] or RUN_TIMEOUT)
    notes += session.finish()
    with open(err_path, "rb") as f:
        errors = f.read()
    # The terminal itself echoes a signal character typed outside a prompt.
    screen = bytes(session.screen).replace(b"^C", b"").replace(b"^\\", b"")
    return screen, session.proc.returncode, errors, notes


# ---------------------------------------------------------------------------
# One case

def compare(case, body):
    """Problems with the output after the banner."""
    tails = [fs(t) for t in case["tails"]] if case["tails"] is not None else None
    return output.compare(case["compare"], fs(case["expect"]), body, tails)


def never_struck(case, log):
    """A fault that never struck tested nothing: each must have."""
    if case["faults"] in (None, "-"):
        return []
    faults = case["faults"].split(",")
    try:
        with open(log) as f:
            struck = {int(line) for line in f if line.strip()}
    except OSError:
        struck = set()
    return ["the fault %s never struck" % fault for i, fault in enumerate(faults) if i not in struck]


class Skip(Exception):
    """The row cannot run here after all: the reason."""


def run_case(case, opts):
    """Runs one row in a scratch folder of its own; raises Skip where it
    cannot run here. The result: its problems (none when it passed), notes,
    output after the banner, exit status, and whether all outside the named
    trees stayed as it was."""
    scratch = tempfile.mkdtemp(prefix="plim-faults-")
    os.chmod(scratch, 0o755)
    work, outside = work_of(scratch), outside_of(scratch)
    os.mkdir(work)
    notes = list(case["notes"])
    mounts = []
    try:
        case = prepare(case, scratch, mounts, notes)
        cwd = os.path.join(work, case["cwd"])
        before = trees.paths_below(work, case["trees"])
        sums = trees.checksum(work, case["trees"]), trees.checksum(outside)
        modes_before = {path: os.lstat(os.path.join(scratch, path)).st_mode for path in case["modes_after"]}
        # Texts that depend on where the scratch folder is.
        for key in ("argv", "line", "expect", "tails", "inside"):
            if callable(case[key]):
                case = dict(case, **{key: case[key](work)})
        problems, body, returncode = run_and_read(case, opts, cwd, scratch, notes)
        problems += modes_problems(case, scratch, modes_before)
        kept, same = kept_problems(case, work, outside, sums)
        problems += kept + tree_problems(case, work, cwd, before, body)
        if case["check"]:
            problems += case["check"](work, outside, body, returncode)
        return dict(problems=problems, notes=notes, body=body, status=returncode, outside=same)
    finally:
        for target in reversed(mounts):
            subprocess.run(["umount", "-l", target])
        trees.remove(scratch)


def prepare(case, scratch, mounts, notes):
    """The row's work folder (mounted where it says), its trees and mounts;
    the row as it then runs (its fallback taken where mounting failed).
    Every mount made is added to `mounts`."""
    work, outside = work_of(scratch), outside_of(scratch)
    if case["fs"] in ("ro", "tmpfs"):
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=755", "tmpfs", work],
                                capture_output=True)
        if result.returncode == 0:
            mounts.append(work)
        elif not case["fallback"]:
            raise Skip("mount failed: %s" % result.stderr.decode().strip())
        else:
            case = dict(case, **case["fallback"])
            notes.append("mount refused; through the fault seam instead")
    build(outside, table.OUTSIDE, outside)
    build(work, table.KEEP + list(case["tree"]), outside)
    if case["setup"]:
        case["setup"](work, outside)
    if case["user"]:
        own_by_nobody(case, work, outside)
    if mounts and case["fs"] == "ro":
        subprocess.run(["mount", "-o", "remount,ro", work], check=True)
    for kind, source, target in case["mounts"]:
        mount_inside(kind, source, os.path.join(work, target), scratch, outside)
        mounts.append(os.path.join(work, target))
    return case


def own_by_nobody(case, work, outside):
    for t in case["trees"]:
        if not os.path.lexists(os.path.join(work, t)):
            continue
        for path in [t] + [t + "/" + p for p in trees.walk(os.path.join(work, t))]:
            os.lchown(os.path.join(work, path), NOBODY, NOBODY)
    if case["setup_owned"]:
        case["setup_owned"](work, outside)


def mount_inside(kind, source, target, scratch, outside):
    """A mount inside the tree: a bind mount of a folder (or file) of the
    scratch folder, or a fresh tmpfs holding those entries."""
    if kind == "bind":
        command = ["mount", "--bind", os.path.join(scratch, source), target]
    else:
        command = ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", target]
    result = subprocess.run(command, capture_output=True)
    if result.returncode != 0:
        raise Skip("mount refused: %s" % result.stderr.decode().strip())
    if kind == "tmpfs":
        build(target, source.split(","), outside)


def run_and_read(case, opts, cwd, scratch, notes):
    """The row's run, and what is wrong with its output, its status and its
    standard error: the problems, the output after the banner, the status."""
    opts.scratch = scratch
    strikes = os.path.join(scratch, "struck")
    if case["faults"] not in (None, "-"):
        case = dict(case, env=dict(case["env"], PLIM_FAULTY_LOG=strikes))
    runner = run_pty if case["script"] is not None else run_rounds if case["rounds"] else run_plain
    written, returncode, errors, run_notes = runner(case, opts, cwd, scratch)
    if case["jail"] and jail.wine_refusal(scratch):
        raise Skip("the jail does not hold: %s" % jail.wine_refusal(scratch))
    problems = never_struck(case, strikes)
    notes += [note[6:] for note in run_notes if note.startswith("info: ")]
    problems += [note for note in run_notes if not note.startswith("info: ")]
    if case["raw_output"]:
        body = written
    elif written.startswith(opts.banner):
        body = written[len(opts.banner):]
    else:
        body = written
        problems.append("output does not start with the banner")
    problems += compare(case, body)
    if not output.status_matches(case["status"], returncode):
        problems.append("exit status %s, expected %s" % (output.describe_status(returncode), case["status"]))
    if case["no_proc"] or case["inside"]:
        # A sanitizer build's runtime says it misses /proc (or finds a
        # planted one); the program itself must say nothing.
        errors = SANITIZER_NO_PROC.sub(b"", errors)
    if errors:
        problems.append("standard error: %s" % show(errors))
    return problems, body, returncode


def modes_problems(case, scratch, modes_before):
    """A mode that the row expects to change (a Wine difference): checked,
    then put back, so that the checksums still see everything else."""
    problems = []
    for path, mode in case["modes_after"].items():
        now = stat.S_IMODE(os.lstat(os.path.join(scratch, path)).st_mode)
        if now != mode:
            problems.append("%s has mode %o, expected %o" % (path, now, mode))
        os.chmod(os.path.join(scratch, path), stat.S_IMODE(modes_before[path]))
    return problems


def kept_problems(case, work, outside, sums):
    """What changed outside the named trees, in work/ and in the outside
    folder; whether all there stayed as it was."""
    problems = []
    parent_same = trees.checksum(work, case["trees"]) == sums[0]
    if not parent_same:
        problems.append("something outside the named tree changed in work/")
    outside_same = trees.checksum(outside) == sums[1]
    if outside_same == bool(case["outside_changes"]):
        problems.append("the outside folder changed" if not outside_same else
                        "the outside folder was to change (%s)" % case["outside_changes"])
    return problems, parent_same and outside_same


def tree_problems(case, work, cwd, before, body):
    """What is gone and what the output reports gone, and the tree left."""
    problems = []
    after = trees.paths_below(work, case["trees"])
    if case["consistent"] is not False:
        gone = before - after
        by_lower = {}
        for path in before:
            by_lower.setdefault(ascii_lower(path), []).append(path)
        said = set()
        for printed in reported_paths(body):
            said.add(match_case(os.path.relpath(resolve(printed, cwd), work), by_lower, gone, said))
        wrong = sorted(said - gone)
        unsaid = sorted(gone - said)
        if wrong:
            problems.append("reported but not gone: %r" % wrong[:5])
        if len(unsaid) > case["slack"]:
            problems.append("gone but not reported: %r" % unsaid[:5])
    if case["left"] not in (None, ANY):
        want = before if case["left"] == SAME else set(trees.parse(case["left"], outside_of(os.path.dirname(work))))
        if after != want:
            problems.append("tree after: missing %r, unexpected %r"
                            % (sorted(want - after)[:5], sorted(after - want)[:5]))
    return problems


# ---------------------------------------------------------------------------
# A run of the table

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
        raise RuntimeError("cannot read the banner: %r" % result.stdout)
    return result.stdout[:-len(tail)]


class Options:
    """What every row of a run shares: the programs, the environment, the banner."""


def start(plim=None, faulty=None, wine_exe=None):
    """The run's options, and a function that ends the run (its Wine prefix,
    its copies of the programs)."""
    opts = Options()
    opts.plim, opts.faulty, opts.wine, opts.env = plim, faulty, wine_exe, ENV
    opts.is_root = os.geteuid() == 0
    opts.asked = {}
    ends = []
    if wine_exe:
        opts.wine = os.path.abspath(wine_exe)
        opts.env, end_wine = wine.make_prefix(ENV)
        opts.wine_template = opts.env["WINEPREFIX"]
        opts.probe = jail.make_probe()
        ends += [end_wine, lambda: jail.remove_probe(opts.probe)]
        opts.banner = get_banner(["wine", opts.wine], opts.env)
    else:
        opts.plim, opts.faulty = os.path.abspath(plim), os.path.abspath(faulty)
        opts.banner = get_banner([opts.plim], opts.env)
    opts.plim_nobody, opts.faulty_nobody = opts.plim, opts.faulty
    if opts.is_root and not wine_exe:
        opts.plim_nobody, opts.faulty_nobody, programs = reachable_copies(opts.plim, opts.faulty)
        if programs:
            ends.append(lambda: trees.remove(programs))

    def end():
        for step in ends:
            step()
    return opts, end


def printed_summary(body):
    """The output in a line of the results table: progress lines counted."""
    lines = body.splitlines(keepends=True)
    progress = sum(1 for l in lines if PROGRESS.match(l))
    rest = b"".join(l for l in lines if not PROGRESS.match(l))
    text = rest.decode("latin-1").replace("\r\n", "\\r\\n").replace("\a", "\\a").replace("\x1b", "\\e")
    if len(text) > 120:
        text = text[:60] + "..." + text[-55:]
    return ("%d progress lines; " % progress if progress else "") + text


def table_line(case, result):
    """The row's line in the Markdown table of results (--table)."""
    cells = (case["group"], case["name"], "`%s`" % printed_summary(result["body"]).replace("|", "\\|"),
             output.describe_status(result["status"]), "yes" if result["outside"] else "NO",
             "NO" if result["problems"] else "yes")
    return "| %s |" % " | ".join(cells)


def rows_for(wine_run):
    """The rows a run takes: under Wine those that say how they run there."""
    return [case for case in table.CASES if not wine_run or case["under_wine"] is not None]


def as_run_here(case, opts):
    """The row as it runs in this run: under Wine with its under_wine fields;
    not as root, through the fault seam where it would mount."""
    notes = []
    if opts.wine:
        case = dict(case, **case["under_wine"])
    if case["fs"] and not opts.is_root:
        case = dict(case, fs=None, **case["fallback"])
        notes.append("not root: through the fault seam instead")
    return dict(case, notes=list(case["notes"]) + notes)
