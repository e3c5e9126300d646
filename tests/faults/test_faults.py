"""The fault and bad-input cases of cases.py, one test each, on the native
program and its fault seam (--plim and --faulty) or on plim.exe under Wine
(--wine: the rows that say how they run there).

  pytest tests/faults/test_faults.py --plim build/plim --faulty build/plim_faulty [-k NAME]
  pytest tests/faults/test_faults.py --wine build-win32/plim.exe
"""

import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402
from conftest import TABLE  # noqa: E402


def pytest_generate_tests(metafunc):
    cases = run.rows_for(bool(metafunc.config.getoption("wine")))
    metafunc.parametrize("case", cases, ids=[case["name"] for case in cases])


@pytest.fixture(scope="session")
def opts(request):
    plim, faulty, exe = (request.config.getoption(name) for name in ("plim", "faulty", "wine"))
    if not exe and not (plim and faulty):
        pytest.exit("give --plim and --faulty, or --wine", returncode=2)
    if exe and not shutil.which("wine"):
        pytest.skip("no Wine on this machine")
    made, end = run.start(plim, faulty, exe)
    yield made
    end()


def test_case(case, opts, request):
    case = run.as_run_here(case, opts)
    reason = run.skip_reason(case, opts.is_root, opts.asked, opts)
    if reason:
        pytest.skip(reason)
    try:
        result = run.run_case(case, opts)
    except run.Skip as skip:
        pytest.skip(str(skip))
    request.config.stash.setdefault(TABLE, []).append(run.table_line(case, result))
    for note in result["notes"]:
        print("note: " + note)
    if result["problems"]:
        pytest.fail("\n".join(result["problems"]), pytrace=False)
