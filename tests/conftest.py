"""The options of the end-to-end tables (which build they run on) and the
target every row of a run shares."""

import os
import shutil
import sys

import pytest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from toolkit import runner  # noqa: E402


def pytest_addoption(parser):
    parser.addoption("--plim", help="the native program")
    parser.addoption("--faulty", help="the native program with the fault seam (plim_faulty)")
    parser.addoption("--wine", metavar="PATH_TO_EXE", help="the Win32 program, run with wine")
    parser.addoption("--portable", action="store_true",
                     help="--plim and --faulty are the portable build (-DPLIM_PORTABLE=ON): rows that need "
                          "Linux's own calls are skipped")
    parser.addoption("--build", help="a configured native build folder (install and package tests)")
    parser.addoption("--win32-build", help="a configured Win32 build folder (its ZIP package)")
    parser.addoption("--keep", action="store_true", help="keep the folders of failed rows")
    parser.addoption("--table", action="store_true", help="print the rows' results as a Markdown table")


def start_target(request, plim, faulty, exe):
    """A target for the programs given (tests/toolkit/runner.py), ended after the run."""
    if exe and not shutil.which("wine"):
        pytest.skip("no Wine on this machine")
    for program in (plim, faulty, exe):
        if program and not os.path.isfile(program):
            pytest.exit("no program at %s" % program, returncode=2)
    made = runner.start(plim, faulty, exe)
    request.addfinalizer(lambda: runner.end(made))
    return made


@pytest.fixture(scope="session")
def target(request):
    """The native program (--plim, and --faulty for the fault seam) or plim.exe under Wine (--wine)."""
    plim, faulty, exe = (request.config.getoption(name) for name in ("plim", "faulty", "wine"))
    if bool(plim) == bool(exe):
        pytest.exit("give --plim (and --faulty for the fault table) or --wine", returncode=2)
    made = start_target(request, plim, faulty, exe)
    made["portable"] = request.config.getoption("portable")
    return made


def pytest_terminal_summary(terminalreporter, config):
    lines = config.stash.get(runner.TABLE_LINES, [])
    if config.getoption("table") and lines:
        terminalreporter.write_line("")
        for line in ["| condition | case | printed (after the banner) | exit | outside unchanged | pass |",
                     "|---|---|---|---|---|---|"] + lines:
            terminalreporter.write_line(line)
