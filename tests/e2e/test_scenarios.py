"""The end-to-end scenarios of scenarios.py, each row in each of its modes,
on the native program (--plim) or on plim.exe under Wine (--wine).

  pytest tests/e2e/test_scenarios.py --plim build/plim [-k NAME]
  pytest tests/e2e/test_scenarios.py --wine build-win32/plim.exe
"""

import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402
import scenarios as table  # noqa: E402


def pytest_generate_tests(metafunc):
    cases = [(row, mode) for row in table.SCENARIOS for mode in row["modes"]]
    metafunc.parametrize("row,mode", cases, ids=["%s-%s" % (row["name"], mode) for row, mode in cases])


@pytest.fixture(scope="session")
def target(request):
    plim, exe = request.config.getoption("plim"), request.config.getoption("wine")
    if bool(plim) == bool(exe):
        pytest.exit("give --plim or --wine", returncode=2)
    program = plim or exe
    if exe and not shutil.which("wine"):
        pytest.skip("no Wine on this machine")
    if not os.path.isfile(program):
        pytest.exit("no program at %s" % program, returncode=2)
    made = run.posix_target(os.path.abspath(program)) if plim else run.wine_target(program)
    yield made
    made["cleanup"]()


def test_scenario(target, row, mode, request):
    reason = run.skip_reason(target, row)
    if reason:
        pytest.skip(reason)
    problems, _, not_run = run.run_one(target, run.for_target(target, row), mode, request.config.getoption("keep"))
    if not_run:
        pytest.skip(not_run)
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)
