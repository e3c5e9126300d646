"""The scenarios of scenarios.py redirected on both builds: the bytes they
write must be the same.

Every row that runs redirected on both (none that Wine skips, none that says
what differs under Wine) runs once on the native program and once on
plim.exe under Wine, each on a fresh copy of its tree; the two outputs must
be the same bytes, names in other scripts included. Only where a row leaves
the order of its lines to the listing ("lines") may the lines come in
another order: Wine lists a directory sorted, the native stand-in in the
file system's order. Each row's own checks are test_scenarios.py's
business; this one only compares the bytes after the banner.

  pytest tests/e2e/test_cross.py --plim build/plim --wine build-win32/plim.exe [-k NAME]
"""

import difflib
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from conftest import start_target  # noqa: E402
from toolkit import output, runner  # noqa: E402

ROWS = [row for row in runner.scenarios.SCENARIOS if "redirected" in row["modes"]]


@pytest.fixture(scope="session")
def targets(request):
    plim, exe = request.config.getoption("plim"), request.config.getoption("wine")
    if not (plim and exe):
        pytest.exit("give --plim and --wine", returncode=2)
    return start_target(request, plim, None, None), start_target(request, None, None, exe)


def same_lines(one, other):
    one, other = one.splitlines(keepends=True), other.splitlines(keepends=True)
    return sorted(one) == sorted(other) and one[-1:] == other[-1:]


@pytest.mark.parametrize("row", ROWS, ids=[row["name"] for row in ROWS])
def test_same_bytes(targets, row):
    native, wine = targets
    reason = runner.skip_reason(native, row) or runner.skip_reason(wine, row)
    if not reason and row["under_wine"]:
        reason = "the builds differ here: Wine refuses what the native build does"
    if reason:
        pytest.skip(reason)
    try:
        native_bytes, wine_bytes = (runner.run_row(made, runner.SCENARIO_TABLE, row, "redirected")["body"]
                                    for made in (native, wine))
    except runner.Skip as skip:
        pytest.skip(str(skip))
    if native_bytes == wine_bytes or (row["compare"] == "lines" and same_lines(native_bytes, wine_bytes)):
        return
    diff = difflib.unified_diff(output.show_lines(native_bytes), output.show_lines(wine_bytes),
                                "native", "wine", lineterm="", n=2)
    pytest.fail("\n".join(["the builds wrote different bytes:"] + ["    " + line for line in diff]), pytrace=False)
