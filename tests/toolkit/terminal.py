"""The program on a pseudo-terminal: the terminal's side of the pair, what
the program is doing, whether it waits for a key, and a row's script played
on it (Session: the one driver of every table)."""

import fcntl
import os
import pty
import resource
import select
import signal
import struct
import subprocess
import termios
import time

TERMINAL = "terminal"   # for Session's stdin, stdout, stderr: the terminal itself
DRAIN_TIMEOUT = 2.0     # seconds to collect the terminal's last output after the exit


def open_pty(rows=25, columns=80, noflsh=False):
    """A pseudo-terminal whose output arrives as the program wrote it (no CR
    added to LF). Returns (master, slave, the slave's mode)."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST          # the program's own CR LF arrive unchanged
    if noflsh:
        attrs[3] |= termios.NOFLSH      # a signal key must not discard output already written
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    return master, slave, termios.tcgetattr(slave)


def as_terminal_child(terminal_fd):
    """For preexec_fn: a session of its own with the terminal behind
    `terminal_fd` as its controlling terminal, no core files, and the
    signals a terminal sends at their defaults."""
    def setup():
        os.setsid()
        fcntl.ioctl(terminal_fd, termios.TIOCSCTTY, 0)
        plain_child()
    return setup


# A parent with job control that leaves the terminal's mode alone, unlike a
# shell, which puts back its own mode when a job stops: what the terminal
# shows while the job is stopped is then the job's own doing. It runs its
# arguments as the foreground job, writes STOPPED_MARK when the job stops,
# and at the next byte typed (a line, if the terminal is back in canonical
# mode) makes it the foreground job again and continues it. It ends as the
# job did.
STOPPED_MARK = "[stopped]"
JOB_PARENT = """
import os, signal, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)  # to hand the terminal on from the background
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execvp(sys.argv[1], sys.argv[1:])
os.setpgid(pid, pid)
os.tcsetpgrp(0, pid)
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        break
    os.tcsetpgrp(0, os.getpgrp())
    os.write(1, %r)
    os.read(0, 1)
    os.tcsetpgrp(0, pid)
    os.kill(pid, signal.SIGCONT)
code = os.waitstatus_to_exitcode(status)
if code < 0:
    signal.signal(-code, signal.SIG_DFL)
    os.kill(os.getpid(), -code)
sys.exit(code)
""" % STOPPED_MARK.encode()


def job_parent(command, python):
    """`command` run as the foreground job of JOB_PARENT, started by `python`;
    the parent needs the terminal as its controlling terminal (as_terminal_child)."""
    return [python, "-c", JOB_PARENT] + list(command)


def plain_child():
    """For preexec_fn: no core files, the signals the program handles at their defaults."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(number, signal.SIG_DFL)


def queued_input(fd):
    """Bytes typed on the terminal that the program has not read yet."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.TIOCINQ, b"\0" * 4))[0]


def is_raw(fd):
    return not termios.tcgetattr(fd)[3] & (termios.ICANON | termios.ECHO)


def process_state(pid):
    """The state letter of a process (S: sleeping), or "?"."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return "?"


def mode_problems(before, after):
    names = ["iflag", "oflag", "cflag", "lflag", "ispeed", "ospeed"]
    problems = ["terminal mode not restored: %s was %#o, is %#o" % (name, old, new)
                for name, old, new in zip(names, before, after) if old != new]
    problems += ["terminal mode not restored: cc[%d] was %r, is %r" % (index, old, new)
                 for index, (old, new) in enumerate(zip(before[6], after[6])) if old != new]
    return problems


class Session:
    """One run of a command on a pseudo-terminal that is its controlling
    terminal: its output so far, and the steps of a row's script (the
    `script` field of tests/toolkit/rows.py) played as the program asks.

    stdin, stdout, stderr: TERMINAL, or a file descriptor or file to use;
    stdout may also be ("through", argv): a pipe into that command, whose
    output is the terminal (`| cat`).
    settle: None to tell that the program waits for a key by its process
    sleeping; else the seconds without output that stand for it (Wine, whose
    process is not the one that reads). prompts: (the texts that end a
    prompt, a function that makes the screen plain) to count the prompts
    shown before a key step sends its key, or None where the output is not
    on the terminal. program: a function giving the pid that the keys are
    for (a shell's foreground job), or None while there is none."""

    def __init__(self, command, cwd, env, stdin=TERMINAL, stdout=TERMINAL, stderr=TERMINAL, columns=80,
                 noflsh=False, settle=None, prompts=None, program=None):
        self.master, self.slave, self.mode_before = open_pty(columns=columns, noflsh=noflsh)
        self.screen = bytearray()
        self.last_output = time.monotonic()
        self.eof = False
        self.master_open = True
        self.settle = settle
        self.prompts = prompts
        self.answered = 0
        self.seen = 0       # where the next ("text", t) step looks from
        self.reader = None
        if isinstance(stdout, tuple) and stdout[0] == "through":
            self.reader = subprocess.Popen(stdout[1], stdin=subprocess.PIPE, stdout=self.slave,
                                           preexec_fn=plain_child)
            stdout = self.reader.stdin
        streams = [self.slave if s == TERMINAL else s for s in (stdin, stdout, stderr)]
        try:
            self.proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=streams[0], stdout=streams[1],
                                         stderr=streams[2], preexec_fn=as_terminal_child(self.slave))
        finally:
            if self.reader:
                self.reader.stdin.close()
        self.program = program or (lambda: self.proc.pid)

    def read_screen(self, timeout):
        if self.eof or not self.master_open:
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

    def ended(self):
        return self.proc.poll() is not None and (self.reader is None or self.reader.poll() is not None)

    def waits_for_key(self, at_prompt):
        """The terminal is raw, every key sent is read, the program is
        idle, and (at_prompt, where prompts are counted) a prompt not
        answered yet is on the screen."""
        if not self.idle_in_raw(at_prompt):
            return False
        # Seen twice a moment apart: the program that has just read the last
        # key may not have put the terminal back yet.
        time.sleep(0.01)
        return self.idle_in_raw(at_prompt)

    def idle_in_raw(self, at_prompt):
        if not is_raw(self.slave) or queued_input(self.slave):
            return False
        pid = self.program()
        if pid is None:
            return False
        if self.settle is None:
            if process_state(pid) != "S":
                return False
        elif time.monotonic() - self.last_output < self.settle:
            return False
        if at_prompt and self.prompts:
            ends, plain = self.prompts
            screen = plain(bytes(self.screen))
            if sum(screen.count(end) for end in ends) <= self.answered:
                return False
        return True

    def wait_for(self, ready, deadline, interval):
        """Reads the screen until ready() or the end of the program or the
        deadline; whether ready() came."""
        while not ready():
            if self.ended() or time.monotonic() > deadline:
                self.read_screen(0)     # what it wrote last
                return ready()
            self.read_screen(interval)
        return True

    def step(self, step, deadline):
        """Plays one step; a problem, or None."""
        if isinstance(step, bytes):             # a key at the program's next prompt
            if not self.wait_for(lambda: self.waits_for_key(True), deadline, 0.005):
                return "not sent"
            os.write(self.master, step)
            self.answered += 1
            return None
        kind = step[0]
        if kind == "key":
            self.wait_for(lambda: self.waits_for_key(False), deadline, 0.005)
        elif kind == "text":
            text = os.fsencode(step[1]) if isinstance(step[1], str) else step[1]
            if not self.wait_for(lambda: self.screen.find(text, self.seen) >= 0, deadline, 0.01):
                return "never saw %r" % step[1]
            self.seen = self.screen.find(text, self.seen) + len(text)
        elif kind == "send":
            os.write(self.master, os.fsencode(step[1]) if isinstance(step[1], str) else step[1])
        elif kind == "signal":
            os.kill(self.program() or self.proc.pid, step[1])
        elif kind == "mode":
            return self.mode_step(step[1])
        elif kind == "hangup":
            self.read_screen(0)
            os.close(self.master)
            self.master_open = False
        elif kind == "sleep":
            end = time.monotonic() + step[1]
            while time.monotonic() < end:
                self.read_screen(0.01)
        else:
            raise ValueError("no such step: %r" % (step,))
        return None

    def mode_step(self, want):
        """Problems with the terminal's mode now: "cooked" as before the run, or "raw"."""
        seen = bytes(self.screen[max(0, self.seen - 20):self.seen]).decode("latin-1")
        if want == "raw":
            return None if is_raw(self.slave) else "after %r: the terminal is not raw" % seen
        problems = mode_problems(self.mode_before, termios.tcgetattr(self.slave))
        return "; ".join("after %r: %s" % (seen, problem) for problem in problems) or None

    def play(self, script, timeout):
        """Plays the script, then waits for the end of the program (killed
        after `timeout` seconds from the start) and reads the terminal's
        last output; notes on anything odd."""
        notes = []
        deadline = time.monotonic() + timeout
        steps = list(script)
        while steps and not self.ended() and time.monotonic() <= deadline:
            problem = self.step(steps[0], deadline)
            if problem == "not sent":
                break
            steps.pop(0)
            if problem:
                notes.append(problem)
        self.close_slave()
        if not self.wait_for(lambda: False, deadline, 0.005) and not self.ended():
            notes.append("timed out after %gs (terminal %s, process state %s)"
                         % (timeout, "raw" if self.master_open and is_raw(self.master) else "canonical",
                            process_state(self.proc.pid)))
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if self.reader:
            self.reader.wait()
        if steps:
            notes.append("steps not played (the program ended, or the time ran out): %r" % steps)
        drain_until = time.monotonic() + DRAIN_TIMEOUT
        while self.master_open and not self.eof and time.monotonic() < drain_until:
            self.read_screen(0.05)
        return notes

    def close_slave(self):
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None

    def finish(self):
        """Closes the terminal; problems with its mode (not looked at after a hangup)."""
        self.close_slave()
        if not self.master_open:
            return []
        mode_after = termios.tcgetattr(self.master)
        os.close(self.master)
        self.master_open = False
        return mode_problems(self.mode_before, mode_after)
