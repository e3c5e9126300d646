"""The options of the end-to-end tables: which build they run on."""

import sys

sys.dont_write_bytecode = True


def pytest_addoption(parser):
    parser.addoption("--plim", help="the native program")
    parser.addoption("--faulty", help="the native program with the fault seam (plim_faulty)")
    parser.addoption("--wine", metavar="PATH_TO_EXE", help="the Win32 program, run with wine")
    parser.addoption("--keep", action="store_true", help="keep the folders of failed scenarios")
