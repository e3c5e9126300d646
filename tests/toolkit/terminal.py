"""The program on a pseudo-terminal: the terminal's side of the pair, what
the program is doing, and whether it waits for a key."""

import fcntl
import os
import pty
import resource
import signal
import struct
import termios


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


def waits_for_key(fd, pid):
    """The program has the terminal raw, has read every key sent, and sleeps."""
    return is_raw(fd) and not queued_input(fd) and process_state(pid) == "S"


def mode_problems(before, after):
    names = ["iflag", "oflag", "cflag", "lflag", "ispeed", "ospeed"]
    problems = ["terminal mode not restored: %s was %#o, is %#o" % (name, old, new)
                for name, old, new in zip(names, before, after) if old != new]
    problems += ["terminal mode not restored: cc[%d] was %r, is %r" % (index, old, new)
                 for index, (old, new) in enumerate(zip(before[6], after[6])) if old != new]
    return problems
