"""A jail for a run that might leave its tree: a mount namespace of its own in
which every file system is read-only but the scratch folder (and what is
mounted below it), so that should the program get out it changes nothing
else. Root only; where it cannot be set up a row is skipped, never run
without it.

  command(scratch, argv)     argv run jailed, in the current folder
  refused()                  why no jail can be had here, or None

Under Wine the deletions are made by the Wine server, not by plim.exe: a
server running outside the namespace would make them on the real file
system. So a Wine run gets a server of its own, started inside the
namespace: a copy of a prefix and a TMPDIR in the scratch folder, the
TMPDIR a tmpfs mounted in the namespace, where no server from outside can
have put its socket. Before the row runs, plim.exe is run there on a probe
folder outside the scratch folder: it must fail and leave the folder as it
was, or the row is not run and its scratch folder holds the reason.

  wine_command(scratch, template, exe, probe, argv)   argv (a wine command) run jailed
  make_probe() / remove_probe(probe)                 the probe folder
  wine_refused(template, exe, own_server=True)       why a Wine jail cannot be had, or None
  wine_refusal(scratch)                              why a jailed Wine run did not run, or None
"""

import os
import subprocess
import tempfile

from . import trees

# $1 the scratch folder; the rest runs in the folder the caller is in. The
# scratch folder is bound onto itself first, so that it stays writable when
# everything else (its own file system included) is made read-only.
NAMESPACE = r'''set -e
scratch=$(cd "$1" && pwd -P); shift; here=$(pwd -P)
mount --make-rprivate /
mount --rbind "$scratch" "$scratch"
sed 's/^[^ ]* [^ ]* [^ ]* [^ ]* \([^ ]*\) .*/\1/; s/\\\([0-7][0-7][0-7]\)/\\0\1/g' /proc/self/mountinfo |
while read -r point; do
    point=$(printf '%b.' "$point"); point=${point%.}
    case "$point/" in "$scratch"/*) continue ;; esac
    # A mount whose folder was removed outside meanwhile is out of reach.
    mount -o remount,bind,ro "$point" 2>/dev/null || [ ! -e "$point" ] || mount -o remount,bind,ro "$point"
done
'''

JAIL = NAMESPACE + 'cd "$here"; exec "$@"\n'

# After the namespace: $1 the prefix to copy, $2 plim.exe, $3 the probe
# folder, $4 "own" or "shared" (the server's folder left as the caller made
# it: only to show that the probe catches a server from outside), then the
# wine command. Exit status 125 and scratch/.jail-refused when the probe
# finds the jail does not hold.
WINE_RUN = r'''template=$1 exe=$2 probe=$3 server=$4; shift 4
wine_dir=$scratch/.wine
refuse() { printf '%s\n' "$1" > "$scratch/.jail-refused"; exit 125; }
mkdir -p "$wine_dir/tmp"
if [ "$server" = own ]; then
    mount -t tmpfs -o mode=700,size=64m tmpfs "$wine_dir/tmp"
fi
if [ ! -d "$wine_dir/prefix" ]; then
    cp -a "$template" "$wine_dir/prefix"
    # Debian's Wine names its server's folder in the prefix: a new one is made.
    rm -f "$wine_dir/prefix/wineserver"
fi
export WINEPREFIX="$wine_dir/prefix" TMPDIR="$wine_dir/tmp" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
before=$(ls -lAR --time-style=full-iso "$probe") || refuse "the probe folder $probe is missing"
probe_win=$(printf 'Z:%s' "$probe" | tr / '\\')
set +e
wine "$exe" "$probe_win\\P" </dev/null >"$wine_dir/probe.out" 2>&1
probe_status=$?
set -e
after=$(ls -lAR --time-style=full-iso "$probe" 2>/dev/null) || after=gone
if [ "$after" != "$before" ]; then
    wineserver -k 2>/dev/null || true
    refuse "plim.exe in the jail changed $probe outside it: the Wine server does not run jailed"
fi
grep -q PLIM "$wine_dir/probe.out" || refuse "plim.exe did not run in the jail: $(head -c 300 "$wine_dir/probe.out")"
[ "$probe_status" -ne 0 ] || refuse "plim.exe in the jail cleared $probe outside it without an error"
cd "$here"
set +e
# The command's standard error is the caller's; the shell's own (its word
# on a command that a signal ended) goes to a file, not into the output.
exec 3>&2 2>"$wine_dir/shell.err"
sh -c 'exec "$@" 2>&3 3>&-' command "$@"
status=$?
wineserver -k 2>/dev/null
exit $status
'''

WINE_JAIL = NAMESPACE + WINE_RUN


def command(scratch, argv):
    return ["unshare", "--mount", "--", "sh", "-c", JAIL, "jail", scratch] + list(argv)


def wine_command(scratch, template, exe, probe, argv, own_server=True):
    return (["unshare", "--mount", "--", "sh", "-c", WINE_JAIL, "jail", scratch, template, exe, probe,
             "own" if own_server else "shared"] + list(argv))


def make_probe():
    """A folder outside any scratch folder, P/K.TXT in it, for a jailed run to fail on."""
    probe = tempfile.mkdtemp(prefix="plim-jail-probe-")
    os.makedirs(os.path.join(probe, "P"))
    with open(os.path.join(probe, "P", "K.TXT"), "w") as f:
        f.write("must stay\n")
    return probe


def remove_probe(probe):
    trees.remove(probe)


def wine_refusal(scratch):
    """Why a jailed Wine run did not run (the probe found the jail leaks), or None."""
    try:
        with open(os.path.join(scratch, ".jail-refused")) as f:
            return f.read().strip()
    except OSError:
        return None


def refused():
    """Why a run that must be jailed cannot run here, or None: inside the jail
    the scratch folder must be writable and a folder outside it not."""
    if os.geteuid() != 0:
        return "needs root to make a mount namespace"
    scratch = tempfile.mkdtemp(prefix="plim-jail-")
    probe = make_probe()
    try:
        result = subprocess.run(command(scratch, ["sh", "-c", 'touch ok && ! touch "$1/x" 2>/dev/null', "sh",
                                                  probe]), cwd=scratch, capture_output=True)
        if result.returncode == 0 and os.path.exists(os.path.join(scratch, "ok")) \
                and not os.path.lexists(os.path.join(probe, "x")):
            return None
        return "no mount namespace with a read-only file system here: %s" % (
            result.stderr.decode(errors="replace").strip() or "refused")
    finally:
        trees.remove(scratch)
        remove_probe(probe)


def wine_refused(template, exe, own_server=True, scratch=None):
    """Why a jailed run of plim.exe cannot be had here, or None: the probe run
    alone in a jail of its own. `scratch` is the writable folder to use (a
    fresh one when None, removed after)."""
    reason = refused()
    if reason:
        return reason
    made = scratch is None
    scratch = scratch or tempfile.mkdtemp(prefix="plim-jail-")
    probe = make_probe()
    try:
        result = subprocess.run(wine_command(scratch, template, exe, probe, ["true"], own_server),
                                cwd=scratch, capture_output=True, timeout=300)
        reason = wine_refusal(scratch)
        if reason:
            return reason
        if result.returncode != 0:
            return "no Wine jail here: %s" % (result.stderr.decode(errors="replace").strip() or "refused")
        return None
    finally:
        if made:
            trees.remove(scratch)
        remove_probe(probe)
