"""What a user installs: `cmake --install` into a DESTDIR, the manual page,
the bash completion, the Debian package (built, listed, installed into a
throwaway root and removed again) and the Windows ZIP.

  pytest tests/install/test_install.py --build build [--win32-build build-win32]

--build is a configured native build folder whose plim is built.
"""

import os
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.dirname(TESTS)
sys.path.insert(0, os.path.join(TESTS, "e2e"))
from texts import USAGE  # noqa: E402

MAN_PAGE = os.path.join(SOURCE, "docs", "plim.1")
COMPLETION = os.path.join(SOURCE, "completions", "plim.bash")
# The options the program's usage lists, as the manual and the completion must give them.
OPTIONS = sorted(re.findall(r"^  (-\w+) ", USAGE, re.M))
INSTALLED = ["bin/plim", "share/bash-completion/completions/plim", "share/doc/plim/README.md",
             "share/man/man1/plim.1"]


@pytest.fixture(scope="module")
def build(request):
    folder = request.config.getoption("build")
    if not folder or not os.path.isfile(os.path.join(folder, "CMakeCache.txt")):
        pytest.exit("give --build, a configured native build folder", returncode=2)
    return os.path.abspath(folder)


def files_below(top):
    return sorted(os.path.relpath(os.path.join(folder, name), top)
                  for folder, _, names in os.walk(top) for name in names)


def clears_demo(plim, scratch, env=None):
    """Problems with `plim DEMO` on a small tree made in scratch."""
    demo = os.path.join(scratch, "demo")
    os.makedirs(os.path.join(demo, "sub"))
    for name in ("a.txt", "sub/b.txt"):
        with open(os.path.join(demo, name), "w") as f:
            f.write("x")
    run = subprocess.run([plim, "demo"], cwd=scratch, capture_output=True, env=env)
    problems = []
    if run.returncode != 0 or not run.stdout.endswith(b"Directory DEMO removed!\r\nAction  completed!\r\n"):
        problems.append("plim demo: status %d, output %r" % (run.returncode, run.stdout[-200:]))
    if os.path.exists(demo):
        problems.append("the demo tree is still there")
    return problems


@pytest.mark.parametrize("prefix", ["/usr/local", "/opt/plim 3.0"])
def test_install_into_destdir(build, tmp_path, prefix):
    destdir = str(tmp_path / "dest")
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, capture_output=True,
                   env=dict(os.environ, DESTDIR=destdir))
    root = destdir + prefix
    assert files_below(destdir) == sorted(os.path.relpath(os.path.join(root, f), destdir) for f in INSTALLED)
    with open(os.path.join(root, "share/doc/plim/README.md"), "rb") as installed, \
            open(os.path.join(SOURCE, "README.md"), "rb") as readme:
        assert installed.read() == readme.read()
    assert clears_demo(os.path.join(root, "bin/plim"), str(tmp_path)) == []


def test_manual_page_lint():
    groff = subprocess.run(["groff", "-man", "-ww", "-z", MAN_PAGE], capture_output=True, text=True)
    assert (groff.returncode, groff.stderr) == (0, "")
    if shutil.which("mandoc"):
        mandoc = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", MAN_PAGE], capture_output=True, text=True)
        assert (mandoc.returncode, mandoc.stdout + mandoc.stderr) == (0, "")
    with open(MAN_PAGE) as f:
        page = f.read()
    sections = re.findall(r"^\.SH (.*)", page, re.M)
    for wanted in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "THE PROMPT", "EXIT STATUS", "ENVIRONMENT",
                   "SAFETY", "EXAMPLES", "WINDOWS", "SEE ALSO"):
        assert wanted in sections
    assert sorted(re.findall(r"^\.TP\n\.B \\(-\w+)$", page, re.M)) == OPTIONS


def completions(word, cwd):
    """What the completion offers for `plim WORD<Tab>` in cwd."""
    script = 'source "$1"; COMP_WORDS=(plim "$2"); COMP_CWORD=1; _plim; printf "%s\\n" "${COMPREPLY[@]}"'
    run = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", COMPLETION, word], cwd=cwd,
                         capture_output=True, text=True, check=True)
    return sorted(line for line in run.stdout.split("\n") if line)


@pytest.mark.parametrize("word,offered", [
    ("-", OPTIONS),
    ("-Q", ["-Q", "-QD", "-QF"]),
    ("-QD", ["-QD"]),
    ("-x", []),
    ("", ["-odd", "old tree", "other"]),
    ("o", ["old tree", "other"]),
    ("old tree/", ["old tree/sub"]),
    ("file", []),
])
def test_completion(tmp_path, word, offered):
    for folder in ("old tree/sub", "other", "-odd"):
        os.makedirs(tmp_path / folder)
    (tmp_path / "file.txt").write_text("x")
    (tmp_path / "old tree" / "f.txt").write_text("x")
    assert completions(word, str(tmp_path)) == offered


def package(build, out, generator):
    if not shutil.which("cpack"):
        pytest.skip("no cpack on this machine")
    subprocess.run(["cpack", "-G", generator, "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
                   check=True, capture_output=True, cwd=build)
    made = [name for name in os.listdir(out) if name.endswith("." + generator.lower())]
    assert len(made) == 1, made
    return os.path.join(out, made[0])


def test_debian_package(build, tmp_path):
    if not shutil.which("dpkg-deb"):
        pytest.skip("no dpkg-deb on this machine")
    deb = package(build, str(tmp_path / "out"), "DEB")
    listing = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True, text=True).stdout
    files = sorted(line.split()[-1] for line in listing.splitlines() if not line.startswith("d"))
    assert files == ["./usr/" + f for f in INSTALLED]
    fields = subprocess.run(["dpkg-deb", "-f", deb], check=True, capture_output=True, text=True).stdout
    assert re.search(r"^Package: plim$", fields, re.M) and re.search(r"^Section: utils$", fields, re.M)
    assert not re.search(r"^(Pre-)?Depends:", fields, re.M), fields
    unpacked = str(tmp_path / "unpacked")
    subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
    ldd = subprocess.run(["ldd", os.path.join(unpacked, "usr/bin/plim")], capture_output=True, text=True)
    assert "not a dynamic executable" in ldd.stdout + ldd.stderr

    if os.geteuid() != 0:
        pytest.skip("installing the package into a throwaway root needs root (dpkg --root)")
    # A root of its own with an empty dpkg database: this machine's is never touched.
    root = str(tmp_path / "root")
    for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
        os.makedirs(os.path.join(root, folder))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    dpkg = ["dpkg", "--root=" + root, "--log=" + str(tmp_path / "dpkg.log")]
    subprocess.run(dpkg + ["-i", deb], check=True, capture_output=True)
    env = dict(os.environ, PATH=os.path.join(root, "usr/bin") + ":/usr/bin:/bin")
    assert shutil.which("plim", path=env["PATH"]) == os.path.join(root, "usr/bin/plim")
    assert clears_demo("plim", str(tmp_path), env) == []
    page = subprocess.run(["man", "--manpath=" + os.path.join(root, "usr/share/man"), "plim"],
                          capture_output=True, text=True, env=dict(env, MANPAGER="cat", MANWIDTH="80"))
    assert page.returncode == 0 and "plim [options] [[wild]path] ..." in page.stdout, page.stderr or page.stdout[:300]
    subprocess.run(dpkg + ["-r", "plim"], check=True, capture_output=True)
    assert [f for f in files_below(root) if not f.startswith("var/")] == []


def test_windows_zip(request, tmp_path):
    folder = request.config.getoption("win32_build")
    if not folder or not os.path.isfile(os.path.join(folder, "CPackConfig.cmake")):
        pytest.skip("no configured Win32 build given (--win32-build)")
    made = package(os.path.abspath(folder), str(tmp_path / "out"), "ZIP")
    with zipfile.ZipFile(made) as archive:
        names = sorted(name.split("/", 1)[1] for name in archive.namelist() if not name.endswith("/"))
        exe = [name for name in archive.namelist() if name.endswith("/plim.exe")][0]
        assert archive.read(exe)[:2] == b"MZ"
    assert names == ["README.md", "plim.exe"]
