#!/usr/bin/env python3
"""Runs one end-to-end scenario of scenarios.py in one mode against the built
program (test_scenarios.py runs the table under pytest).

Each scenario runs in a fresh temporary folder, with the program's standard
input on a pseudo-terminal (its controlling terminal) and its standard output
on that terminal ("tty") or in a file ("redirected"). A key is written only
once the program waits for it (tests/toolkit/terminal.py). Checked
afterwards: the output bytes, the exit status, the tree left behind, the
outside folder, the terminal mode and an empty standard error.

A row marked `jail` runs, on both builds, inside a mount namespace where only
its scenario folder can change (tests/toolkit/jail.py), the pseudo-terminal
passed through; where no such jail can be had it is skipped, never run
without it. An unmarked row whose arguments or tree could lead the program
out of its folder is failed without being run.
"""

import os
import re
import sys
import tempfile
import traceback

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import scenarios as table  # noqa: E402
from toolkit import jail, output, terminal, trees, wine  # noqa: E402

TIMEOUT = 30.0          # seconds for one scenario, start to exit
WINE_JAIL_SETUP = 60.0  # seconds more for a jailed row under Wine: its prefix copied, its probe run
WINE_SETTLE = 0.3       # seconds of quiet before a key goes to Wine
COLUMNS = 400           # terminal width: Wine's console wraps longer lines (a 300-byte path named fits)


# ---------------------------------------------------------------------------
# Targets: how the program is started and what its platform does differently

def posix_target(plim):
    return dict(name="posix", command=lambda argv: [plim] + argv,
                jailed=lambda folder, argv: jail.command(folder, [plim] + argv), jail_refused=jail.refused,
                jail_setup=0, env=dict(os.environ, LC_ALL="C"),
                settle=None, normalise_screen=lambda data: data,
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
                settle=WINE_SETTLE, normalise_screen=wine_screen, normalise_expected=wine_expected,
                signal_status={"SIGINT": 0}, cleanup=cleanup, utf8=locale is not None)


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
    work, outside = os.path.join(folder, "work"), os.path.join(folder, "outside")
    trees.build(outside, trees.parse(table.OUTSIDE, outside, "latin-1"))
    before = trees.parse(row["tree"], outside, "latin-1")
    trees.build(work, before)
    outside_sum = trees.checksum(outside)
    stdout_path = None if mode == "tty" else os.path.join(folder, "stdout")
    stderr_path = os.path.join(folder, "stderr")

    session, problems = play(target, row, folder, work, stdout_path, stderr_path)
    refusal = jail.wine_refusal(folder)
    if refusal:
        trees.remove(folder)
        return [], b"", "the jail does not hold: " + refusal
    body, found = output_problems(target, row, bytes(session.screen), stdout_path)
    problems += found
    if not output.status_matches(row["status"], session.proc.returncode, target["signal_status"]):
        problems.append("exit status: expected %s, got %s"
                        % (output.describe_status(row["status"]), output.describe_status(session.proc.returncode)))
    with open(stderr_path, "rb") as f:
        errors = f.read()
    if errors:
        problems.append("standard error: %r" % errors[:2000])
    problems += tree_problems(row, before, work, outside, outside_sum)

    if problems and keep:
        problems.append("kept: " + folder)
    else:
        trees.remove(folder)
    return problems, body, None


def play(target, row, folder, work, stdout_path, stderr_path):
    """The row's run on a pseudo-terminal, its script played: the session
    (ended) and the problems found on the way."""
    command = target["jailed"](folder, row["argv"]) if row["jail"] else target["command"](row["argv"])
    stdin = terminal.TERMINAL
    if row["stdin"] is not None:
        assert row["stdin"][0] == "pipe" and isinstance(row["stdin"][1], bytes), "a scenario pipes its input"
        stdin, writer = os.pipe()
        os.write(writer, row["stdin"][1])
        os.close(writer)
    stdout = terminal.TERMINAL if stdout_path is None else open(stdout_path, "wb")
    stderr = open(stderr_path, "wb")
    prompts = (table.PROMPT_ENDS, target["normalise_screen"]) if stdout_path is None else None
    try:
        session = terminal.Session(command, work, target["env"], stdin, stdout, stderr, columns=COLUMNS,
                                   settle=target["settle"], prompts=prompts)
    finally:
        if stdin != terminal.TERMINAL:
            os.close(stdin)
        if stdout != terminal.TERMINAL:
            stdout.close()
        stderr.close()
    problems = session.play(row["script"], (row["timeout"] or TIMEOUT) + target["jail_setup"] * row["jail"])
    problems += session.finish()
    return session, problems


def output_problems(target, row, screen, stdout_path):
    """The output after the banner, and what is wrong with it."""
    problems = []
    banner = table.BANNER.encode("latin-1")
    expected = row["expect"].encode(row["encoding"])
    if stdout_path is None:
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
    return body, problems + output.compare(row["compare"], expected, body)


def tree_problems(row, before, work, outside, outside_sum):
    """What is wrong with the tree left behind and the outside folder."""
    problems = []
    if row["left"] not in (None, table.ANY):
        left = before if row["left"] == table.SAME else trees.parse(row["left"], outside, "latin-1")
        tree_lines = trees.differences(left, trees.snapshot(work))
        if tree_lines:
            problems += ["tree left behind differs:"] + tree_lines
    if trees.checksum(outside) != outside_sum:
        problems.append("the outside folder changed: %s"
                        % trees.differences(trees.parse(table.OUTSIDE, outside, "latin-1"),
                                            trees.snapshot(outside)))
    return problems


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


def for_target(target, row):
    """The row as it runs on the target: under Wine with its under_wine fields."""
    if target["name"] == "wine" and row["under_wine"]:
        return dict(row, **row["under_wine"])
    return row
