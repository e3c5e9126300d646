"""The options of the end-to-end tables: which build they run on."""

import sys

import pytest

sys.dont_write_bytecode = True

# The fault table's lines of results, for --table.
TABLE = pytest.StashKey()


def pytest_addoption(parser):
    parser.addoption("--plim", help="the native program")
    parser.addoption("--faulty", help="the native program with the fault seam (plim_faulty)")
    parser.addoption("--wine", metavar="PATH_TO_EXE", help="the Win32 program, run with wine")
    parser.addoption("--keep", action="store_true", help="keep the folders of failed scenarios")
    parser.addoption("--table", action="store_true", help="print the fault table's results as a Markdown table")


def pytest_terminal_summary(terminalreporter, config):
    lines = config.stash.get(TABLE, [])
    if config.getoption("table") and lines:
        terminalreporter.write_line("")
        for line in ["| condition | case | printed (after the banner) | exit | outside unchanged | pass |",
                     "|---|---|---|---|---|---|"] + lines:
            terminalreporter.write_line(line)
