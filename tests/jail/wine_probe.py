#!/usr/bin/env python3
"""The jail's probe under Wine, tried both ways: with the jail's own server
plim.exe fails on a folder outside the writable one and leaves it as it
was; pointed at a server started outside the namespace (the jail's server
folder left reachable, a server for its prefix already running) plim.exe
clears that folder, and the probe must say so. Also that a server started
outside for the very prefix the jail uses is not reached by the jail's own.

  wine_probe.py build-win32/plim.exe

Exit 77 (skipped) where no mount namespace can be had or Wine is missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from toolkit import jail, trees, wine  # noqa: E402


def outside_server(scratch, template):
    """A server started outside the namespace for the prefix and server
    folder a jail in `scratch` would use; returns its environment."""
    wine_dir = os.path.join(scratch, ".wine")
    os.makedirs(os.path.join(wine_dir, "tmp"))
    subprocess.run(["cp", "-a", template, os.path.join(wine_dir, "prefix")], check=True)
    env = dict(os.environ, WINEPREFIX=os.path.join(wine_dir, "prefix"), TMPDIR=os.path.join(wine_dir, "tmp"),
               WINEDEBUG="-all")
    subprocess.run(["wineserver", "-p"], env=env, check=True)
    deadline = time.monotonic() + 30
    while not any("socket" in names for _, _, names in os.walk(env["TMPDIR"])):
        if time.monotonic() > deadline:
            sys.exit("the server started outside made no socket")
        time.sleep(0.1)
    return env


def main():
    exe = os.path.abspath(sys.argv[1])
    if not shutil.which("wine") or not shutil.which("wineserver"):
        print("SKIP: no Wine here")
        sys.exit(77)
    reason = jail.refused()
    if reason:
        print("SKIP: %s" % reason)
        sys.exit(77)
    env, end_template = wine.make_prefix(os.environ)
    template = env["WINEPREFIX"]
    failed = 0
    # (what is tried, whether the jail makes its own server, a server started outside first, holds)
    rows = [("own server", True, False, True),
            ("own server, one started outside for its prefix", True, True, True),
            ("pointed at a server started outside", False, True, False)]
    try:
        for name, own, started_outside, holds in rows:
            scratch = tempfile.mkdtemp(prefix="plim-jail-test-")
            server_env = None
            try:
                if started_outside:
                    server_env = outside_server(scratch, template)
                reason = jail.wine_refused(template, exe, own_server=own, scratch=scratch)
            finally:
                if server_env:
                    subprocess.run(["wineserver", "-k"], env=server_env)
                trees.remove(scratch)
            ok = (reason is None) == holds
            failed += not ok
            print("%s %s: %s" % ("ok  " if ok else "FAIL", name, reason or "the jail holds"))
    finally:
        end_template()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
