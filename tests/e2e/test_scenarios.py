"""The end-to-end scenarios of scenarios.py, each row in each of its modes,
on the native program (--plim) or on plim.exe under Wine (--wine).

  pytest tests/e2e/test_scenarios.py --plim build/plim [-k NAME]
  pytest tests/e2e/test_scenarios.py --wine build-win32/plim.exe
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from toolkit import runner  # noqa: E402


def pytest_generate_tests(metafunc):
    cases = [(row, mode) for row in runner.scenarios.SCENARIOS for mode in row["modes"]]
    metafunc.parametrize("row,mode", cases, ids=["%s-%s" % (row["name"], mode) for row, mode in cases])


def test_scenario(target, row, mode, request):
    runner.run_or_fail(request, target, runner.SCENARIO_TABLE, row, mode)
