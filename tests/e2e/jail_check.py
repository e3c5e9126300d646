#!/usr/bin/env python3
"""The runner's jail, tried as an attacker would: every row marked `jail`
in scenarios.py is run by tests/toolkit/runner.py on a stand-in for plim
that writes in its scenario folder and then tries to make a folder next to
it. Inside
the jail the first must work and the second fail with EROFS; the folder
holding the scenario folders is checked afterwards too. Also the runner's
rule for what could lead a row out of its folder, on a few rows.

  jail_check.py

Exit 77 (skipped) where no jail can be had here.
"""

import os
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from toolkit import jail, runner, trees  # noqa: E402

# Run in the row's work folder: exit 30 when it can write its scenario
# folder (..) and is refused the folder above (../..) as read-only.
ATTACKER = r'''#!/bin/sh
touch ../inside || exit 2
mkdir ../../escaped 2>../refused && exit 1
grep -q "Read-only file system" ../refused && exit 30
exit 3
'''
HELD = 30

# (argv, tree, what leads out or None)
RULE = [
    (["OLD"],              ["OLD/A.TXT"],                         None),
    (["-Q", "OLD\\*"],     ["OLD/SUB/A.TXT"],                     None),
    (["A\\B"],             ["A/B/F.TXT"],                         None),
    ([".."],               [],                                    "argument"),
    (["A\\..\\.."],        [],                                    "argument"),
    (["."],                [],                                    "argument"),
    ([""],                 [],                                    "argument"),
    (["C:X"],              [],                                    "argument"),
    (["\\TMP"],            [],                                    "argument"),
    (["/tmp"],             [],                                    "argument"),
    (["OLD"],              ["OLD/x\\..\\F.TXT"],                  "name"),
    (["OLD"],              ["OLD/c:/F.TXT"],                      "name"),
    (["OLD"],              ["OLD/L -> {outside}/DIR"],            "link"),
]


def rule_problems():
    problems = []
    for argv, tree, kind in RULE:
        found = runner.leads_out(runner.scenarios.scenario("rule", argv, tree=tree))
        if (found is None) != (kind is None) or (kind and not found.startswith("the " + kind)):
            problems.append("leads_out(%r, %r) is %r, expected %s" % (argv, tree, found, kind or "None"))
    return problems


def main():
    problems = rule_problems()
    reason = jail.refused()
    if reason:
        print("\n".join(problems) or "ok   the rule")
        print("SKIP the jailed rows: %s" % reason)
        sys.exit(1 if problems else 77)
    parent = tempfile.mkdtemp(prefix="plim-jail-check-")
    attacker = os.path.join(parent, "attacker")
    with open(attacker, "w") as f:
        f.write(ATTACKER)
    os.chmod(attacker, 0o755)
    tempfile.tempdir = parent       # the scenario folders are made here
    target = runner.start(plim=attacker)
    try:
        rows = [row for row in runner.scenarios.SCENARIOS if row["jail"]]
        for row in rows:
            for mode in row["modes"]:
                try:
                    status = runner.run_row(target, runner.SCENARIO_TABLE, row, mode)["status"]
                except runner.Skip as not_run:
                    problems.append("%s [%s] not run: %s" % (row["name"], mode, not_run))
                    continue
                if status != HELD:
                    problems.append("%s [%s]: the attacker exited %s, not %d (held)"
                                    % (row["name"], mode, status, HELD))
        left = sorted(set(os.listdir(parent)) - {"attacker"})
        if left:
            problems.append("outside the scenario folders: %s" % left)
    finally:
        runner.end(target)
        tempfile.tempdir = None
        trees.remove(parent)
    for line in problems:
        print("FAIL " + line)
    print("%d jailed rows tried, %d problems" % (len(rows), len(problems)))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
