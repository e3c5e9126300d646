"""A run's output and exit status against a row's: one meaning of each
`compare` kind and of `status` for every table.

Kinds of `compare` (the output after the banner against the row's expect):
  "exact"  byte for byte
  "lines"  the same lines in any order, the same last line, and what the walk
           guarantees of any listing order (everything below a directory is
           the block right before its removal line; a file's "Modify
           attributes" line comes before its deletion line)
  "tail"   progress lines, then the expected end (or one of `tails`); when
           that end is not the summary alone, the line that names the failed
           step's item may come right before it
  "tail_in_flight"  as "tail", for a walk in several threads: progress
           lines and failures (the item's line, then one of the ends'
           messages) in any order, then the summary; the steps the other
           threads had in hand when the first failure came may fail too
  "break"  the break message once, last and on a line of its own; only
           progress lines and answered prompts before it; no summary
  "regex"  the whole output matches the expected regular expression
`status` is the exit status as the program returns it (-1 is 255), the name
of the signal that must end the process ("SIGINT"), or a tuple of these.
"""

import collections
import difflib
import re
import signal

PROGRESS = re.compile(rb"^(?:File (.*) deleted!|Directory (.*) removed!)\r\n$")
ANSWERED = re.compile(rb"^(?:Delete file|Remove directory) .* \? \[Yes/No/X/Quit\] [YX]\r\n$")
BREAK = b"Ctrl-Break pressed! Program aborted\r\n"
SUMMARIES = (b"Action  completed!\r\n", b"Action \aNOT completed!\r\n", b"Nothing to do!\r\n")
ITEM = re.compile(rb"^Cannot (?:delete file|remove directory|list) .* !\r\n$")
PATH_IN_LINE = re.compile(rb"^(?:File (.*) deleted!|Directory (.*) removed!|Modify attributes of (.*) !"
                          rb"|Delete file (.*) \? |Remove directory (.*) \? )")
# What a terminal itself echoes of a signal character typed outside a prompt.
SIGNAL_ECHOES = (b"^C", b"^\\")


def show_lines(data):
    """Bytes as repr lines, one per output line."""
    return [repr(line) for line in data.splitlines(keepends=True)] or ["b''"]


def show(data, limit=600):
    text = repr(data)
    return text if len(text) <= limit else text[:limit // 2] + " ... " + text[-limit // 2:]


def reported_paths(body):
    """The paths the output says were deleted or removed, as printed."""
    paths = []
    for line in body.splitlines(keepends=True):
        match = PROGRESS.match(line)
        if match:
            paths.append(match.group(1) if match.group(1) is not None else match.group(2))
    return paths


def line_path(line):
    match = PATH_IN_LINE.match(line)
    return next((group for group in match.groups() if group is not None), None) if match else None


def order_problems(lines):
    """What the walk guarantees of any listing order."""
    problems = []
    for index, line in enumerate(lines):
        if line.startswith(b"Directory ") and line.endswith(b" removed!\r\n"):
            path = line_path(line)
            below = path + b"\\"
            # The directory's own prompt, when it was asked about, comes between.
            end = index - 1 if index and lines[index - 1].startswith(b"Remove directory %s ? " % path) else index
            inside = [i for i, other in enumerate(lines) if (line_path(other) or b"").startswith(below)]
            if inside and inside != list(range(end - len(inside), end)):
                problems.append("the lines below %r are not the block right before its removal" % below)
        if line.startswith(b"Modify attributes of "):
            done = b"File %s deleted!\r\n" % line_path(line)
            if done in lines and lines.index(done) < index:
                problems.append("%r comes after %r" % (line, done))
    return problems


def exact(expected, actual):
    if expected == actual:
        return []
    diff = difflib.unified_diff(show_lines(expected), show_lines(actual), "expected", "actual", lineterm="", n=2)
    return ["output differs:"] + ["    " + line for line in diff]


def lines(expected, actual):
    want = expected.splitlines(keepends=True)
    got = actual.splitlines(keepends=True)
    problems = []
    if want[-1:] != got[-1:]:
        problems.append("last line: expected %r, got %r" % (want[-1:], got[-1:]))
    missing = collections.Counter(want) - collections.Counter(got)
    extra = collections.Counter(got) - collections.Counter(want)
    problems += ["missing line %r" % line for line in missing.elements()]
    problems += ["unexpected line %r" % line for line in extra.elements()]
    problems += order_problems(got)
    if problems:
        problems += ["actual output:"] + ["    " + line for line in show_lines(actual)]
    return problems


def tail(tails, actual):
    for end in tails:
        if actual.endswith(end):
            head = actual[:len(actual) - len(end)].splitlines(keepends=True)
            if head and end not in SUMMARIES and ITEM.match(head[-1]):
                head.pop()
            if all(PROGRESS.match(line) for line in head):
                return []
    return ["output: progress lines then one of %s expected, got %s" % (show(tails), show(actual))]


def tail_in_flight(tails, actual):
    """Progress lines and failures, each one's item line then its message,
    in any order, then the summary: several threads may each fail a step
    they had in hand."""
    for end in tails:
        summary = next((s for s in SUMMARIES if end.endswith(s)), b"")
        if not actual.endswith(summary):
            continue
        if summary == end:
            if tail([end], actual) == []:
                return []
            continue
        messages = [e[:len(e) - len(summary)] for e in tails if e.endswith(summary) and e != summary]
        body = actual[:len(actual) - len(summary)]
        failed = 0
        while body:
            line = body[:body.find(b"\n") + 1] if b"\n" in body else body
            if PROGRESS.match(line) or ITEM.match(line):
                body = body[len(line):]
                continue
            message = next((m for m in messages if body.startswith(m)), None)
            if message is None:
                break
            body = body[len(message):]
            failed += 1
        if not body and failed:
            return []
    return ["output: progress lines and failures (%s) in any order, then the summary expected, got %s"
            % (show(tails), show(actual))]


def break_(actual):
    for echo in SIGNAL_ECHOES:
        actual = actual.replace(echo, b"")
    head, found, after = actual.partition(BREAK)
    problems = []
    if not found or BREAK in after:
        problems.append("the break message is not there once")
    else:
        if head and not head.endswith(b"\n"):
            problems.append("the break message does not start a line")
        if not all(PROGRESS.match(line) or ANSWERED.match(line) for line in head.splitlines(keepends=True)):
            problems.append("more than progress lines and answered prompts come before the break message")
        if after:
            problems.append("%r follows the break message" % after[:200])
    problems += ["a summary line %r follows the break" % summary for summary in SUMMARIES if summary in actual]
    if problems:
        problems += ["actual output (%d bytes), its end:" % len(actual)]
        problems += ["    " + line for line in show_lines(actual[-400:])]
    return problems


def regex(pattern, actual):
    if re.fullmatch(pattern, actual, re.S):
        return []
    return ["output %s does not match %s" % (show(actual), show(pattern))]


def compare(kind, expected, actual, tails=None):
    """Problems with `actual` (the output after the banner) for a row."""
    if kind == "exact":
        return exact(expected, actual)
    if kind == "lines":
        return lines(expected, actual)
    if kind == "tail":
        return tail(tails or [expected], actual)
    if kind == "tail_in_flight":
        return tail_in_flight(tails or [expected], actual)
    if kind == "break":
        return break_(actual)
    if kind == "regex":
        return regex(expected, actual)
    raise ValueError("no such compare: %r" % kind)


def signal_of(name):
    """The number of a signal named as the tables do: "SIGINT", or "SIG34"."""
    return getattr(signal, name) if hasattr(signal, name) else int(name[3:])


def status_matches(expected, returncode, signal_status=None):
    """Whether a process that ended with `returncode` (subprocess's: minus the
    signal number for a death by signal) ended as the row says. A platform
    may end by a signal otherwise (`signal_status`: name -> returncode)."""
    if isinstance(expected, (tuple, list)):
        return any(status_matches(e, returncode, signal_status) for e in expected)
    if isinstance(expected, str):
        return returncode == (signal_status or {}).get(expected, -signal_of(expected))
    return returncode == expected & 0xFF


def describe_status(returncode):
    if isinstance(returncode, str):
        return "killed by " + returncode
    if returncode is not None and returncode < 0:
        number = -returncode
        name = signal.Signals(number).name if number in signal.Signals._value2member_map_ else "SIG%d" % number
        return "%d (%s)" % (returncode, name)
    return str(returncode)
