#!/usr/bin/env python3
"""Runs the scenarios of scenarios.py redirected on both builds and compares
the bytes they wrote.

Every row that runs redirected on both (none that Wine skips, none that says
what differs under Wine) runs once on the native program and once on
plim.exe under Wine, each on a fresh copy of its tree; the two outputs must
be the same bytes, names in other scripts included. Only where a row leaves the order of its lines to the listing
("lines") may the lines come in another order: Wine lists a directory
sorted, the native stand-in in the file system's order. Each row's own
checks are run.py's business; this one only compares.

  cross.py --plim build/plim --wine build-win32/plim.exe
  cross.py ... --only NAME       one scenario (repeatable)

The bytes compared are those after the banner; each run checks the banner.
"""

import argparse
import difflib
import os
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import run  # noqa: E402
import scenarios as table  # noqa: E402
from toolkit import output  # noqa: E402


def same_lines(one, other):
    one, other = one.splitlines(keepends=True), other.splitlines(keepends=True)
    return sorted(one) == sorted(other) and one[-1:] == other[-1:]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--plim", required=True, help="the native program")
    parser.add_argument("--wine", required=True, metavar="PATH_TO_EXE", help="the Win32 program, run with wine")
    parser.add_argument("--only", action="append", default=[], metavar="NAME")
    options = parser.parse_args()
    for program in (options.plim, options.wine):
        if not os.path.isfile(program):
            sys.exit("no program at %s" % program)

    native = run.posix_target(os.path.abspath(options.plim))
    wine = run.wine_target(options.wine)
    passed = failed = skipped = 0
    try:
        for row in table.SCENARIOS:
            if "redirected" not in row["modes"] or not run.selected(row, "redirected", options.only):
                continue
            reason = run.skip_reason(native, row) or run.skip_reason(wine, row)
            if not reason and row["under_wine"]:
                reason = "the builds differ here: Wine refuses what the native build does"
            if reason:
                skipped += 1
                print("SKIP %s: %s" % (row["name"], reason))
                continue
            _, native_bytes, not_run = run.run_one(native, row, "redirected", False)
            if not not_run:
                _, wine_bytes, not_run = run.run_one(wine, row, "redirected", False)
            if not_run:
                skipped += 1
                print("SKIP %s: %s" % (row["name"], not_run))
                continue
            if native_bytes == wine_bytes:
                passed += 1
                print("same %s (%d bytes)" % (row["name"], len(native_bytes)))
                continue
            if row["compare"] == "lines" and same_lines(native_bytes, wine_bytes):
                passed += 1
                print("same %s (%d bytes, the lines in listing order)" % (row["name"], len(native_bytes)))
                continue
            failed += 1
            print("DIFF %s" % row["name"])
            diff = difflib.unified_diff(output.show_lines(native_bytes), output.show_lines(wine_bytes),
                                        "native", "wine", lineterm="", n=2)
            for line in diff:
                print("    " + line)
            sys.stdout.flush()
    finally:
        wine["cleanup"]()
    return output.tally(skipped, passed, failed, ("the same", "different"))


if __name__ == "__main__":
    sys.exit(main())
