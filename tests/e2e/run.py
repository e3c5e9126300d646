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

  run.py --plim build/plim                 every scenario in every mode
  run.py --plim build/plim --only NAME     one scenario (NAME or NAME:MODE; repeatable)
  run.py --wine build-win32/plim.exe       the same table under Wine
"""

import argparse
import collections
import difflib
import fcntl
import os
import pty
import re
import resource
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402
import scenarios as table  # noqa: E402

TIMEOUT = 30.0          # seconds for one scenario, start to exit
DRAIN_TIMEOUT = 2.0     # seconds to collect the terminal's last output after the exit
WINE_SETTLE = 0.3       # seconds of quiet before a key goes to Wine
COLUMNS = 200           # terminal width: Wine's console wraps longer lines (a name of 255 bytes fits)


# ---------------------------------------------------------------------------
# Targets: how the program is started and what its platform does differently

def posix_target(plim):
    return dict(name="posix", command=lambda argv: [plim] + argv, env=dict(os.environ, LC_ALL="C"),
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


def utf8_locale():
    """A UTF-8 locale that this machine has (C.UTF-8 is spelt C.utf8 by locale -a), or None."""
    try:
        names = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    except OSError:
        return None
    for name in names:
        if name.lower().replace("-", "") in ("c.utf8", "en_us.utf8"):
            return name
    return None


# A character outside the basic plane, as UTF-8 (four bytes).
ASTRAL = re.compile(rb"[\xf0-\xf4][\x80-\xbf]{3}")
REPLACEMENT = "\ufffd".encode("utf-8")


def wine_expected(data):
    # Wine's console shows no bell on the screen, and draws a character
    # outside the basic plane as two U+FFFD, one per UTF-16 unit, although
    # WriteConsoleW is given the pair.
    return ASTRAL.sub(REPLACEMENT * 2, data.replace(b"\a", b""))


def wine_target(exe):
    prefix = tempfile.mkdtemp(prefix="plim-wineprefix-")
    # Wine maps Unix file names and console output through the locale's
    # character set: names in other scripts need a UTF-8 locale.
    locale = utf8_locale()
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", LC_ALL=locale or "C")
    env.pop("DISPLAY", None)
    subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run(["wineserver", "-w"], env=env, timeout=300)

    def cleanup():
        subprocess.run(["wineserver", "-k"], env=env)
        fixture.remove(prefix)

    # A process that Ctrl-C ends exits with 0 (Windows: STATUS_CONTROL_C_EXIT).
    return dict(name="wine", command=lambda argv: ["wine", os.path.abspath(exe)] + argv, env=env,
                watch_state=False, normalise_screen=wine_screen, normalise_expected=wine_expected,
                signal_status={"SIGINT": 0}, cleanup=cleanup, utf8=locale is not None)


# ---------------------------------------------------------------------------
# The terminal side

def queued_input(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.TIOCINQ, b"\0" * 4))[0]


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return "?"


def prompts_shown(data):
    return sum(data.count(end) for end in table.PROMPT_ENDS)


def is_raw(master):
    return not termios.tcgetattr(master)[3] & (termios.ICANON | termios.ECHO)


class Session:
    """One run of the program: its pseudo-terminal, its output so far, its keys."""

    def __init__(self, target, command, cwd, stdin_bytes, stdout_path, stderr_path):
        self.target = target
        self.master, self.slave = pty.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[1] &= ~termios.OPOST      # the program's own CR LF must arrive unchanged
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, COLUMNS, 0, 0))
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
        slave = self.slave

        def child_setup():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP):
                signal.signal(number, signal.SIG_DFL)

        try:
            self.proc = subprocess.Popen(command, cwd=cwd, env=target["env"], stdin=stdin,
                                         stdout=stdout, stderr=stderr, preexec_fn=child_setup)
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
        if not is_raw(self.master):
            return False
        if self.slave is not None and queued_input(self.slave):
            return False            # the key before is not read yet
        if self.target["watch_state"]:
            if process_state(self.proc.pid) != "S":
                return False
        elif time.monotonic() - self.last_output < WINE_SETTLE:
            return False
        if self.stdout_on_tty:
            screen = self.target["normalise_screen"](bytes(self.screen))
            if prompts_shown(screen) <= answered:
                return False
        return True

    def converse(self, keys):
        """Send the keys as the program asks for them; return notes on anything odd."""
        keys = list(keys)
        notes = []
        answered = 0
        deadline = time.monotonic() + TIMEOUT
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
                             % (TIMEOUT, "raw" if is_raw(self.master) else "canonical",
                                process_state(self.proc.pid)))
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
# Comparing

def show(data):
    """Bytes as repr lines, one per output line."""
    return [repr(line) for line in data.splitlines(keepends=True)] or ["b''"]


def exact_problems(expected, actual):
    if expected == actual:
        return []
    diff = difflib.unified_diff(show(expected), show(actual), "expected", "actual", lineterm="", n=2)
    return ["output differs:"] + ["    " + line for line in diff]


PATH_IN_LINE = re.compile(rb"^(?:File (.*) deleted!|Directory (.*) removed!|Modify attributes of (.*) !"
                          rb"|Delete file (.*) \? |Remove directory (.*) \? )")


def line_path(line):
    match = PATH_IN_LINE.match(line)
    return next((group for group in match.groups() if group is not None), None) if match else None


def order_problems(lines):
    """What the walk guarantees of any listing order."""
    problems = []
    for index, line in enumerate(lines):
        if line.startswith(b"Directory ") and line.endswith(b" removed!\r\n"):
            below = line_path(line) + b"\\"
            inside = [i for i, other in enumerate(lines) if (line_path(other) or b"").startswith(below)]
            if inside and inside != list(range(index - len(inside), index)):
                problems.append("the lines below %r are not the block right before its removal" % below)
        if line.startswith(b"Modify attributes of "):
            done = b"File %s deleted!\r\n" % line_path(line)
            if done in lines and lines.index(done) < index:
                problems.append("%r comes after %r" % (line, done))
    return problems


def lines_problems(expected, actual):
    banner = table.BANNER.encode("latin-1")
    if not actual.startswith(banner):
        return ["output does not start with the banner"] + exact_problems(expected, actual)
    want = expected[len(banner):].splitlines(keepends=True)
    got = actual[len(banner):].splitlines(keepends=True)
    problems = []
    if want[-1:] != got[-1:]:
        problems.append("last line: expected %r, got %r" % (want[-1:], got[-1:]))
    missing = collections.Counter(want) - collections.Counter(got)
    extra = collections.Counter(got) - collections.Counter(want)
    problems += ["missing line %r" % line for line in missing.elements()]
    problems += ["unexpected line %r" % line for line in extra.elements()]
    problems += order_problems(got)
    if problems:
        problems += ["actual output:"] + ["    " + line for line in show(actual)]
    return problems


PROGRESS = re.compile(rb"^(?:File .* deleted!|Directory .* removed!)\r\n$")


def break_problems(expected, actual):
    banner, message = table.BANNER.encode("latin-1"), table.BREAK.encode("latin-1")
    problems = []
    if not actual.startswith(banner):
        problems.append("output does not start with the banner")
    # The break comes on a thread of its own while the walk goes on, so a
    # progress line or two may still follow the message.
    head, found, tail = actual.partition(message)
    if not found or message in tail:
        problems.append("the break message is not there once")
    elif not all(PROGRESS.match(line) for line in tail.splitlines(keepends=True)):
        problems.append("more than progress lines follow the break message")
    for summary in (table.DONE, table.NOT_DONE, table.NOTHING):
        if summary.encode("latin-1") in actual:
            problems.append("a summary line %r follows the break" % summary)
    if problems:
        problems += ["actual output (%d bytes), its end:" % len(actual)]
        problems += ["    " + line for line in show(actual[-400:])]
    return problems


COMPARE = {"exact": exact_problems, "lines": lines_problems, "break": break_problems}


def describe_status(status):
    if isinstance(status, str):
        return "killed by " + status
    if status < 0 and -status in signal.Signals._value2member_map_:
        return "%d (%s)" % (status, signal.Signals(-status).name)
    return str(status)


def status_matches(target, expected, returncode):
    if isinstance(expected, str):
        return returncode == target["signal_status"].get(expected, -getattr(signal, expected))
    return returncode == expected & 0xFF


def mode_problems(before, after):
    names = ["iflag", "oflag", "cflag", "lflag", "ispeed", "ospeed"]
    problems = ["terminal mode not restored: %s was %#o, is %#o" % (name, old, new)
                for name, old, new in zip(names, before, after) if old != new]
    problems += ["terminal mode not restored: cc[%d] was %r, is %r" % (index, old, new)
                 for index, (old, new) in enumerate(zip(before[6], after[6])) if old != new]
    return problems


# ---------------------------------------------------------------------------
# Running one scenario in one mode

def run_one(target, row, mode, keep):
    """Runs one row in one mode: the problems found, and the output as the row compares it."""
    folder = tempfile.mkdtemp(prefix="plim-e2e-")
    work = os.path.join(folder, "work")
    outside = os.path.join(folder, "outside")
    fixture.build(outside, fixture.parse(table.OUTSIDE, outside))
    before = fixture.parse(row["tree"], outside)
    fixture.build(work, before)
    outside_sum = fixture.checksum(outside)
    stdout_path = None if mode == "tty" else os.path.join(folder, "stdout")
    stderr_path = os.path.join(folder, "stderr")

    session = Session(target, target["command"](row["argv"]), work, row["stdin"],
                      stdout_path, stderr_path)
    problems = session.converse(row["keys"])
    mode_after = session.finish()
    screen = bytes(session.screen)

    expected = row["expect"].encode(row["encoding"])
    if mode == "tty":
        actual = target["normalise_screen"](screen)
        expected = target["normalise_expected"](expected)
    else:
        with open(stdout_path, "rb") as f:
            actual = f.read()
        if screen:
            problems.append("the terminal shows %r although the output is redirected" % screen)
    problems += COMPARE[row["compare"]](expected, actual)

    if not status_matches(target, row["status"], session.proc.returncode):
        problems.append("exit status: expected %s, got %s"
                        % (describe_status(row["status"]), describe_status(session.proc.returncode)))
    with open(stderr_path, "rb") as f:
        errors = f.read()
    if errors:
        problems.append("standard error: %r" % errors[:2000])

    if row["after"] != table.ANY:
        after = before if row["after"] == table.SAME else fixture.parse(row["after"], outside)
        tree_lines = fixture.differences(after, fixture.snapshot(work))
        if tree_lines:
            problems += ["tree left behind differs:"] + tree_lines
    if fixture.checksum(outside) != outside_sum:
        problems.append("the outside folder changed: %s"
                        % fixture.differences(fixture.parse(table.OUTSIDE, outside),
                                              fixture.snapshot(outside)))
    problems += mode_problems(session.mode_before, mode_after)

    if problems and keep:
        problems.append("kept: " + folder)
    else:
        fixture.remove(folder)
    return problems, actual


def root_has(name):
    return any(entry.upper() == name.upper() for entry in os.listdir("/"))


def skip_reason(target, row):
    if row["encoding"] == "utf-8" and sys.getfilesystemencoding() != "utf-8":
        return "this runner's file names are %s, not UTF-8 (its locale)" % sys.getfilesystemencoding()
    if row["encoding"] == "utf-8" and not target["utf8"]:
        return "no UTF-8 locale on this machine for Wine's file names and console"
    if target["name"] == "wine" and row["wine"]:
        return "known Wine difference: " + row["wine"]
    if row["root_absent"] and root_has(row["root_absent"]):
        return "/%s exists on this machine, the scenario would clear it" % row["root_absent"]
    return None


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
                problems, _ = run_one(target, row, mode, options.keep)
                if problems:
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
    if skipped:
        print("%d skipped" % skipped)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
