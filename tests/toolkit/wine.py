"""A Wine prefix for a run of plim.exe: made fresh (or kept at a given
place), Wine's own console and display kept out of it."""

import os
import subprocess
import tempfile

from . import trees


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


def make_prefix(base_env, folder=None, **settings):
    """The environment for Wine with a prefix ready at `folder` (a fresh
    temporary one when None), and a function that ends its server and, for
    a fresh one, removes it."""
    prefix = folder or tempfile.mkdtemp(prefix="plim-wineprefix-")
    env = dict(base_env, WINEPREFIX=prefix, WINEDEBUG="-all", **settings)
    env.pop("DISPLAY", None)
    if not os.path.isfile(os.path.join(prefix, "system.reg")):
        subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=300)
        subprocess.run(["wineserver", "-w"], env=env, timeout=300)

    def cleanup():
        subprocess.run(["wineserver", "-k"], env=env)
        if folder is None:
            trees.remove(prefix)
    return env, cleanup
