#!/usr/bin/env python3
"""Runs the end-to-end scenarios of scenarios.py against the built program.

Each scenario runs in a fresh temporary folder, with the program's standard
input on a pseudo-terminal (its controlling terminal) and its standard output
on that terminal ("tty") or in a file ("redirected"). A key is written only
once the program waits for it: the prompt is on the screen (when the screen
is ours to see), the terminal is out of canonical mode with echo off, the
key before it has been read, and the program sleeps. Checked afterwards: the
output bytes, the exit status, the tree left behind, the outside folder, the
terminal mode and an empty standard error.

A row marked `jail` runs, on both builds, inside a mount namespace where only
its scenario folder can change (tests/toolkit/jail.py), the pseudo-terminal
passed through; where no such jail can be had it is skipped, never run
without it. An unmarked row whose arguments or tree could lead the program
out of its folder is failed without being run.

  run.py --plim build/plim                 every scenario in every mode
  run.py --plim build/plim --only NAME     one scenario (NAME or NAME:MODE; repeatable)
  run.py --wine build-win32/plim.exe       the same table under Wine
"""

import argparse
import collections
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import traceback

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import scenarios as table  # noqa: E402
from toolkit import jail, output, terminal, trees, wine  # noqa: E402

TIMEOUT = 30.0          # seconds for one scenario, start to exit
DRAIN_TIMEOUT = 2.0     # seconds to collect the terminal's last output after the exit
WINE_JAIL_SETUP = 60.0  # seconds more for a jailed row under Wine: its prefix copied, its probe run
WINE_SETTLE = 0.3       # seconds of quiet before a key goes to Wine
COLUMNS = 400           # terminal width: Wine's console wraps longer lines (a 300-byte path named fits)


# ---------------------------------------------------------------------------
# Targets: how the program is started and what its platform does differently

def posix_target(plim):
    return dict(name="posix", command=lambda argv: [plim] + argv,
                jailed=lambda folder, argv: jail.command(folder, [plim] + argv), jail_refused=jail.refused,
                jail_setup=0, env=dict(os.environ, LC_ALL="C"),
                watch_state=True, normalise_screen=lambda data: data,
                normalise_expected=lambda data: data, signal_status={}, cleanup=lambda: None,
                utf8=True)


# Escape sequences a console may write around the text: CSI, OSC and two-byte ones.
ESCAPES = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[=>78]")
# Wine's console draws trailing blanks as "erase to the end of line, cursor forward".
CURSOR_FORWARD = re.compile(rb"(?:\x1b\[K)?\x1b\[(\d*)C")


def wine_screen(data):
    data = CURSOR_FORWARD.sub(lambda match: b" " * int(match.group(1) or 1), data)
    return ESCAPES.sub(b"", data)


# A character outside the basic plane, as UTF-8 (four bytes).
ASTRAL = re.compile(rb"[\xf0-\xf4][\x80-\xbf]{3}")
REPLACEMENT = "\ufffd".encode("utf-8")


def wine_expected(data):
    # Wine's console shows no bell on the screen, and draws a character
    # outside the basic plane as two U+FFFD, one per UTF-16 unit, although
    # WriteConsoleW is given the pair.
    return ASTRAL.sub(REPLACEMENT * 2, data.replace(b"\a", b""))


def wine_target(exe):
    # Wine maps Unix file names and console output through the locale's
    # character set: names in other scripts need a UTF-8 locale.
    locale = wine.utf8_locale()
    env, end_prefix = wine.make_prefix(os.environ, LC_ALL=locale or "C")
    exe = os.path.abspath(exe)
    template = env["WINEPREFIX"]
    # A jailed row runs on a copy of the prefix with a Wine server of its
    # own; first plim.exe must fail on this probe folder outside the jail.
    probe = jail.make_probe()

    def cleanup():
        end_prefix()
        jail.remove_probe(probe)
    # A process that Ctrl-C ends exits with 0 (Windows: STATUS_CONTROL_C_EXIT).
    return dict(name="wine", command=lambda argv: ["wine", exe] + argv,
                jailed=lambda folder, argv: jail.wine_command(folder, template, exe, probe, ["wine", exe] + argv),
                jail_refused=lambda: jail.wine_refused(template, exe), jail_setup=WINE_JAIL_SETUP, env=env,
                watch_state=False, normalise_screen=wine_screen, normalise_expected=wine_expected,
                signal_status={"SIGINT": 0}, cleanup=cleanup, utf8=locale is not None)


# ---------------------------------------------------------------------------
# The terminal side

def prompts_shown(data):
    return sum(data.count(end) for end in table.PROMPT_ENDS)


class Session:
    """One run of the program: its pseudo-terminal, its output so far, its keys."""

    def __init__(self, target, command, cwd, stdin_bytes, stdout_path, stderr_path):
        self.target = target
        self.master, self.slave, _ = terminal.open_pty(columns=COLUMNS)
        self.mode_before = termios.tcgetattr(self.master)
        self.screen = bytearray()
        self.last_output = time.monotonic()
        self.eof = False
        self.stdout_on_tty = stdout_path is None

        if stdin_bytes is None:
            stdin = self.slave
        else:
            stdin, writer = os.pipe()
            os.write(writer, stdin_bytes)
            os.close(writer)
        stdout = self.slave if self.stdout_on_tty else open(stdout_path, "wb")
        stderr = open(stderr_path, "wb")
        try:
            self.proc = subprocess.Popen(command, cwd=cwd, env=target["env"], stdin=stdin,
                                         stdout=stdout, stderr=stderr,
                                         preexec_fn=terminal.as_terminal_child(self.slave))
        finally:
            if stdin != self.slave:
                os.close(stdin)
            if stdout != self.slave:
                stdout.close()
            stderr.close()

    def read_screen(self, timeout):
        if self.eof:
            time.sleep(timeout)
            return
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return
        try:
            data = os.read(self.master, 65536)
        except OSError:     # EIO: no slave side left open
            data = b""
        if data:
            self.screen += data
            self.last_output = time.monotonic()
        else:
            self.eof = True

    def close_slave(self):
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None

    def waits_for_key(self, answered):
        if not terminal.is_raw(self.master):
            return False
        if self.slave is not None and terminal.queued_input(self.slave):
            return False            # the key before is not read yet
        if self.target["watch_state"]:
            if terminal.process_state(self.proc.pid) != "S":
                return False
        elif time.monotonic() - self.last_output < WINE_SETTLE:
            return False
        if self.stdout_on_tty:
            screen = self.target["normalise_screen"](bytes(self.screen))
            if prompts_shown(screen) <= answered:
                return False
        return True

    def converse(self, keys, timeout=TIMEOUT):
        """Send the keys as the program asks for them; return notes on anything odd."""
        keys = list(keys)
        notes = []
        answered = 0
        deadline = time.monotonic() + timeout
        if not keys:
            self.close_slave()
        while True:
            self.read_screen(0.005)
            exited = self.proc.poll() is not None
            if keys and not exited:
                key = keys[0]
                if isinstance(key, tuple):
                    ready, data = key[1] in self.screen, key[2]
                else:
                    ready, data = self.waits_for_key(answered), key
                if ready:
                    os.write(self.master, data)
                    keys.pop(0)
                    answered += not isinstance(key, tuple)
                    if not keys:
                        self.close_slave()
            if exited:
                break
            if time.monotonic() > deadline:
                notes.append("timed out after %gs (terminal %s, process state %s)"
                             % (timeout, "raw" if terminal.is_raw(self.master) else "canonical",
                                terminal.process_state(self.proc.pid)))
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
                break
        if keys:
            notes.append("the program ended before these keys were sent: %r" % keys)
        self.close_slave()
        drain_until = time.monotonic() + DRAIN_TIMEOUT
        while not self.eof and time.monotonic() < drain_until:
            self.read_screen(0.05)
        return notes

    def finish(self):
        mode_after = termios.tcgetattr(self.master)
        os.close(self.master)
        return mode_after


# ---------------------------------------------------------------------------
# Running one scenario in one mode

def run_one(target, row, mode, keep):
    """Runs one row in one mode: the problems found, the output after the
    banner, and why the row did not run after all (or None)."""
    way_out = leads_out(row)
    if way_out and not row["jail"]:
        return ["not run: %s could lead the program out of its folder, and the row is not marked jail"
                % way_out], b"", None
    folder = tempfile.mkdtemp(prefix="plim-e2e-")
    try:
        return run_in(folder, target, row, mode, keep)
    except Exception:
        # A broken fixture fails its row, and the table goes on.
        trees.remove(folder)
        return ["the row's own set-up or checks failed:"] + traceback.format_exc().splitlines(), b"", None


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


def run_in(folder, target, row, mode, keep):
    work = os.path.join(folder, "work")
    outside = os.path.join(folder, "outside")
    trees.build(outside, trees.parse(table.OUTSIDE, outside, "latin-1"))
    before = trees.parse(row["tree"], outside, "latin-1")
    trees.build(work, before)
    outside_sum = trees.checksum(outside)
    stdout_path = None if mode == "tty" else os.path.join(folder, "stdout")
    stderr_path = os.path.join(folder, "stderr")

    command = target["jailed"](folder, row["argv"]) if row["jail"] else target["command"](row["argv"])
    session = Session(target, command, work, row["stdin_pipe"], stdout_path, stderr_path)
    problems = session.converse(row["keys"], TIMEOUT + target["jail_setup"] * row["jail"])
    mode_after = session.finish()
    screen = bytes(session.screen)
    refusal = jail.wine_refusal(folder)
    if refusal:
        trees.remove(folder)
        return [], b"", "the jail does not hold: " + refusal

    banner = table.BANNER.encode("latin-1")
    expected = row["expect"].encode(row["encoding"])
    if mode == "tty":
        actual = target["normalise_screen"](screen)
        expected = target["normalise_expected"](expected)
        banner = target["normalise_expected"](banner)
    else:
        with open(stdout_path, "rb") as f:
            actual = f.read()
        if screen:
            problems.append("the terminal shows %r although the output is redirected" % screen)
    if actual.startswith(banner):
        body = actual[len(banner):]
    else:
        body = actual
        problems.append("output does not start with the banner")
    problems += output.compare(row["compare"], expected, body)

    if not output.status_matches(row["status"], session.proc.returncode, target["signal_status"]):
        problems.append("exit status: expected %s, got %s"
                        % (output.describe_status(row["status"]), output.describe_status(session.proc.returncode)))
    with open(stderr_path, "rb") as f:
        errors = f.read()
    if errors:
        problems.append("standard error: %r" % errors[:2000])

    if row["after"] != table.ANY:
        after = before if row["after"] == table.SAME else trees.parse(row["after"], outside, "latin-1")
        tree_lines = trees.differences(after, trees.snapshot(work))
        if tree_lines:
            problems += ["tree left behind differs:"] + tree_lines
    if trees.checksum(outside) != outside_sum:
        problems.append("the outside folder changed: %s"
                        % trees.differences(trees.parse(table.OUTSIDE, outside, "latin-1"),
                                            trees.snapshot(outside)))
    problems += terminal.mode_problems(session.mode_before, mode_after)

    if problems and keep:
        problems.append("kept: " + folder)
    else:
        trees.remove(folder)
    return problems, body, None


def root_has(name):
    return any(entry.upper() == name.upper() for entry in os.listdir("/"))


def skip_reason(target, row):
    if row["encoding"] == "utf-8" and sys.getfilesystemencoding() != "utf-8":
        return "this runner's file names are %s, not UTF-8 (its locale)" % sys.getfilesystemencoding()
    if row["encoding"] == "utf-8" and not target["utf8"]:
        return "no UTF-8 locale on this machine for Wine's file names and console"
    if target["name"] == "wine" and row["wine_differs"]:
        return "known Wine difference: " + row["wine_differs"]
    if row["root_absent"] and root_has(row["root_absent"]):
        return "/%s exists on this machine, the scenario would clear it" % row["root_absent"]
    if row["jail"]:
        return jail_refused(target)
    return None


def jail_refused(target):
    """Why no jail can be had for this target, or None; asked once a run."""
    if "jail_refusal" not in target:
        target["jail_refusal"] = target["jail_refused"]()
    return target["jail_refusal"]


def selected(row, mode, only):
    return not only or any(want in (row["name"], "%s:%s" % (row["name"], mode)) for want in only)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--plim", help="the native program")
    group.add_argument("--wine", metavar="PATH_TO_EXE", help="the Win32 program, run with wine")
    parser.add_argument("--only", action="append", default=[], metavar="NAME[:MODE]")
    parser.add_argument("--keep", action="store_true", help="keep the folders of failed scenarios")
    parser.add_argument("--list", action="store_true", help="list the scenarios and exit")
    options = parser.parse_args()

    names = [row["name"] for row in table.SCENARIOS]
    duplicates = sorted(name for name, count in collections.Counter(names).items() if count > 1)
    if duplicates:
        sys.exit("duplicate scenario names: %s" % ", ".join(duplicates))
    if options.list:
        for row in table.SCENARIOS:
            print("%-28s %s" % (row["name"], " ".join(row["modes"])))
        return 0
    unknown = [want for want in options.only if want.split(":")[0] not in names]
    if unknown:
        sys.exit("no such scenario: %s" % ", ".join(unknown))

    program = options.plim or options.wine
    if not os.path.isfile(program):
        sys.exit("no program at %s" % program)
    target = posix_target(os.path.abspath(program)) if options.plim else wine_target(program)

    passed = failed = skipped = 0
    try:
        for row in table.SCENARIOS:
            for mode in row["modes"]:
                if not selected(row, mode, options.only):
                    continue
                label = "%s [%s]" % (row["name"], mode)
                reason = skip_reason(target, row)
                if reason:
                    skipped += 1
                    print("SKIP %s: %s" % (label, reason))
                    continue
                if target["name"] == "wine" and row["under_wine"]:
                    row = dict(row, **row["under_wine"])
                problems, _, not_run = run_one(target, row, mode, options.keep)
                if not_run:
                    skipped += 1
                    print("SKIP %s: %s" % (label, not_run))
                elif problems:
                    failed += 1
                    print("FAIL " + label)
                    for line in problems:
                        print("  " + line)
                else:
                    passed += 1
                    print("ok   " + label)
                sys.stdout.flush()
    finally:
        target["cleanup"]()
    return output.tally(skipped, passed, failed)


if __name__ == "__main__":
    sys.exit(main())
