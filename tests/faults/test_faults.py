"""The fault and bad-input cases of cases.py, one test each, on the native
program and its fault seam (--plim and --faulty) or on plim.exe under Wine
(--wine: the rows that say how they run there).

  pytest tests/faults/test_faults.py --plim build/plim --faulty build/plim_faulty [-k NAME]
  pytest tests/faults/test_faults.py --wine build-win32/plim.exe
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from toolkit import runner  # noqa: E402


def pytest_generate_tests(metafunc):
    wine = bool(metafunc.config.getoption("wine"))
    cases = [case for case in runner.cases.CASES if not wine or case["under_wine"] is not None]
    metafunc.parametrize("case", cases, ids=[case["name"] for case in cases])


def test_case(target, case, request):
    runner.run_or_fail(request, target, runner.FAULT_TABLE, case)
