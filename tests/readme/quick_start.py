#!/usr/bin/env python3
"""Runs the README's first command, as a newcomer would, in a fresh clone.

The command is the first ```sh block of the clone's README.md, run with sh
from the top of the clone, so the test and the README cannot drift apart.
It must install its packages through apt-get (with sudo only when not
root), build, and end by clearing a demo tree it made itself: exit status 0,
the program's deletion lines and summary last, and nothing left in the
clone but the build folder.

apt-get and sudo are stubs first on PATH that log each call. The apt-get
stub passes "update" and "install" on to the real apt-get only when a
package to install is missing, so the run is cheap where they are present.
As root the command runs twice: as root, where sudo must not be called
(there may be none), and as an unprivileged user (uid 65534) with a sudo
that runs the command as that user. Not as root, only the second run, and
it is skipped when packages are missing (exit status 77).

  quick_start.py --source PATH_TO_CHECKOUT
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

SKIP = 77
NOBODY = 65534

APT_GET = r"""#!/bin/sh
echo "apt-get $*" >> "$QUICK_START_LOG"
if [ "$1" = update ]; then
    exit 0              # done with the install below, when anything is missing
fi
if [ "$1" = install ]; then
    for arg in "$@"; do
        case "$arg" in
        install|-*) ;;
        *)
            dpkg -s "$arg" >/dev/null 2>&1 && continue
            if [ "$(id -u)" -ne 0 ]; then
                echo "missing $arg" >> "$QUICK_START_LOG"
                exit 1
            fi
            /usr/bin/apt-get update && exec /usr/bin/apt-get "$@"
            exit 1 ;;
        esac
    done
    exit 0
fi
exec /usr/bin/apt-get "$@"
"""

SUDO_AS_ROOT = r"""#!/bin/sh
echo "sudo $*" >> "$QUICK_START_LOG"
echo "sudo called as root" >&2
exit 1
"""

SUDO_AS_USER = r"""#!/bin/sh
echo "sudo $*" >> "$QUICK_START_LOG"
exec "$@"
"""


def first_sh_block(readme):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"^```sh\n(.*?)^```", text, re.S | re.M)
    if not match:
        sys.exit("no ```sh block in %s" % readme)
    return match.group(1)


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def entries(folder):
    return set(os.listdir(folder))


def run_variant(name, source, scratch, as_user):
    """Clones, runs the command; returns a list of problems, or a reason to skip."""
    folder = os.path.join(scratch, name)
    os.mkdir(folder)
    os.chmod(folder, 0o755)
    clone = os.path.join(folder, "plim")
    subprocess.run(["git", "clone", "--quiet", source, clone], check=True)
    stubs = os.path.join(folder, "stubs")
    os.mkdir(stubs)
    os.chmod(stubs, 0o755)
    write_script(os.path.join(stubs, "apt-get"), APT_GET)
    write_script(os.path.join(stubs, "sudo"), SUDO_AS_USER if as_user else SUDO_AS_ROOT)
    log = os.path.join(folder, "calls.log")
    open(log, "w").close()
    os.chmod(log, 0o666)
    command = first_sh_block(os.path.join(clone, "README.md"))
    env = dict(os.environ, PATH=stubs + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
               QUICK_START_LOG=log, LC_ALL="C", HOME=folder)
    run = ["sh", "-c", command]
    if as_user and os.geteuid() == 0:
        for top, dirs, files in os.walk(clone):
            for entry in [top] + [os.path.join(top, e) for e in dirs + files]:
                os.lchown(entry, NOBODY, NOBODY)
        run = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"] + run
    before = entries(clone)
    print("== %s: %s" % (name, " ".join(run[:-1] + ["<README's first sh block>"])))
    sys.stdout.flush()
    result = subprocess.run(run, cwd=clone, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=1200)
    output = result.stdout
    with open(log) as f:
        calls = f.read().splitlines()

    missing = [c.split()[1] for c in calls if c.startswith("missing ")]
    if missing:
        return "packages missing and no root to install them: %s" % " ".join(missing)
    problems = []
    if result.returncode != 0:
        problems.append("exit status %d" % result.returncode)
    apt = [c for c in calls if c.startswith("apt-get ")]
    if not any(c.split()[1:2] == ["update"] for c in apt):
        problems.append("apt-get update is never run")
    installs = [i for i, c in enumerate(apt) if c.split()[1:2] == ["install"]]
    updates = [i for i, c in enumerate(apt) if c.split()[1:2] == ["update"]]
    if not installs or not updates or updates[0] > installs[0]:
        problems.append("apt-get install does not come after apt-get update: %r" % apt)
    sudo = [c for c in calls if c.startswith("sudo ")]
    if as_user and len(sudo) != len(apt):
        problems.append("not every apt-get goes through sudo: %r" % calls)
    if not as_user and sudo:
        problems.append("sudo used as root: %r" % sudo)
    if not output.endswith(b"Action  completed!\r\n"):
        problems.append("the run does not end with the summary of a clear")
    if b" deleted!\r\n" not in output or b" removed!\r\n" not in output:
        problems.append("no file deleted or directory removed")
    made = entries(clone) - before
    if made != {"build"}:
        problems.append("left in the clone beside build: %r" % sorted(made - {"build"}))
    if problems:
        problems.append("calls: %r" % calls)
        problems.append("output, its end:\n" + output[-3000:].decode("utf-8", "replace"))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True, help="the checkout to clone (its committed HEAD)")
    options = parser.parse_args()
    if subprocess.run(["git", "-C", options.source, "rev-parse", "--git-dir"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        print("SKIP: %s is not a git checkout, nothing to clone" % options.source)
        return SKIP
    is_root = os.geteuid() == 0
    scratch = tempfile.mkdtemp(prefix="plim-quick-start-")
    os.chmod(scratch, 0o755)
    failed = 0
    try:
        variants = [("root", False), ("user with sudo", True)] if is_root else [("user with sudo", True)]
        for name, as_user in variants:
            problems = run_variant(name.replace(" ", "_"), os.path.abspath(options.source), scratch, as_user)
            if isinstance(problems, str):
                print("SKIP %s: %s" % (name, problems))
                return SKIP
            print(("FAIL " if problems else "ok   ") + name)
            for problem in problems:
                print("  " + problem)
            failed += bool(problems)
    finally:
        for top, dirs, _ in os.walk(scratch):
            for d in dirs:
                path = os.path.join(top, d)
                if not os.path.islink(path):
                    os.chmod(path, stat.S_IRWXU)
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
