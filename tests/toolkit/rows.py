"""One row schema for the end-to-end tables: the scenarios (tests/e2e/scenarios.py)
and the fault cases (tests/faults/cases.py). Every field means the same in
both; a row gives only the fields it needs, the rest take the defaults of
FIELDS (a table's own constructor may set others for its rows). Output
comparisons and exit statuses are those of tests/toolkit/output.py, trees
those of tests/toolkit/trees.py.

What is run
  name     unique in its table: the test's id (pytest -k NAME picks it)
  group    the condition the row belongs to (fault table)
  argv     the arguments after the program name (str; bytes 128-255 written
           as os.fsdecode gives them), or a function of the work folder
  line     instead of argv: the whole command line, given to the program
           through plim_faulty --line (the tokenizer sees it unchanged)
  faults   run plim_faulty with these faults first (see plim_faulty.cpp):
           CALL[@NAME]:N[+]:CODE, joined by commas (or a function of the
           work folder giving them)
  cwd      the program's folder, below the work folder
  env      variables added to the program's environment
  timeout  seconds before the run is killed (None: the table's own)

The tree
  tree     entries in the work folder before the run, in the tree notation:
           "DIR/", "FILE", "FILE=text", "ro FILE", "LINK -> target"
           ({outside} in a target names the outside folder)
  encoding how texts become bytes: "latin-1" (characters 0-255 are the
           bytes 0-255) or "utf-8" (names in other scripts), for the
           scenario table; the fault table writes names as os.fsencode does
  setup    function(work, outside) run after the tree is built
  trees    the named tree(s) below work; everything else in work must stay
  user     "nobody": run as uid/gid 65534 through setpriv, named trees chowned
  setup_owned  function(work, outside) run after the chown
  fs       "ro": work is a tmpfs, remounted read-only before the run;
           "tmpfs": work is a tmpfs;
  fallback the fields that replace the row's when mounting fails (with fs)
  mounts   (kind, source, target) mounted inside work before the run, target
           below work: ("bind", "outside/DIR", "TREE/MNT") binds a folder or
           file of the scratch folder there; ("tmpfs", "F.TXT", "TREE/MNT")
           mounts a tmpfs there holding those entries (comma-separated, in
           the tree notation). The row is skipped where mounting is refused.
  during   function(work, outside) that starts another process changing the
           tree and returns a function that stops it and returns notes

Standard input, output and the terminal
  modes    "tty" (standard output on the terminal), "piped" (standard
           output a pipe into `cat`, whose output is the terminal: a key is
           sent only once its prompt shows there) and/or "redirected"
           (standard output to a file): the scenario table runs each row
           once in each of its modes, on a pseudo-terminal
  stdin    None: the terminal where the row runs on one, else /dev/null;
           bytes: a file holding them; ("pipe", bytes): a pipe holding
           them; ("pipe", argv): a pipe from that command ({scratch} in
           argv: the row's scratch folder, where "stdout" is the output
           in mode "redirected"); ("open", path):
           that file; "closed": no fd 0
  stdout   "closed": no fd 1 (the output is then not looked at: raw_output);
           ("head", N): a pipe to `head -c N`, which then goes away (the
           output is what head passed on)
  stderr   "closed": no fd 2 (standard error is then not looked at);
           "terminal": the terminal, with a script (in mode "tty" what it
           shows is then the output, in "redirected" the count alone)
  count    (files, directories): with stderr "terminal" in mode
           "redirected", the terminal shows the count's lines, the last one
           these totals; None: it shows nothing
  script   what the terminal does, in order (None: no terminal, fault table):
           bytes: a key, sent when the program waits at its next prompt
           ("key",): wait until the program waits for a key
           ("text", t): wait for t on the screen, after the text the step
           before waited for
           ("send", b); ("sleep", s); ("hangup",): close the master side;
           ("signal", n): send signal n to the program;
           ("mode", "cooked"): the terminal's mode is as before the run;
           ("mode", "raw"): canonical mode and echo are off
  shell    with script: the terminal runs an interactive job-control shell
           (bash), which is given the command line first; the output is the
           whole screen (raw_output) and the status the shell's
  job      with script: the program is the foreground job of a parent that
           never sets the terminal's mode (tests/toolkit/terminal.py
           job_parent), which writes [stopped] when it stops and continues
           it at the next key typed

What must come out
  expect   the output after the banner (or a function of the work folder)
  compare  "exact", "lines", "tail" (with `tails`, any one of them), "break"
           or "regex"
  tails    for "tail": the ends of which the output must have one
  raw_output  True: the output is taken whole, with no banner before it
  status   exit status (-1 is 255), a signal name, or a tuple of these
  left     the tree left behind, in the tree notation (parents implied);
           SAME: as before; None or ANY: not checked. The scenario table
           compares the whole folder with it (kinds, texts, modes); the
           fault table the paths below the named trees
  consistent  False: skip the check that what is reported gone is gone and
           nothing else is (fault table)
  slack    how many may be gone unreported (a run killed between a deletion
           and its line)
  check    function(work, outside, body, status) returning more problems
  modes_after  {path below the scratch folder: mode}: modes the run is
           expected to change (a Wine difference), checked and put back
           before the outside folders are compared
  outside_changes  why the outside folder must change (Wine deleting
           through a link); without it, it must not
  rounds   run the program that many times, on a fresh tree from `setup`
           each, its output to a file, sent signal `kill` once that file
           holds `kill_after` bytes; every round is checked, the last as
           any row
  ends_within  seconds the program may take to end once sent `kill`: a
           round still running then is a problem (and is killed)
  notes    said with the result

What the machine must give (else the row is skipped, with the reason)
  jail     True: the row might lead the program out of its tree, so it runs
           where only its scratch folder can change (a mount namespace with
           every other file system read-only; under Wine with a Wine server
           of its own started in it: tests/toolkit/jail.py), and is never
           run without it. The runner refuses an unmarked scenario row whose
           arguments or tree could lead out.
  ahead    True: the row is about the look-ahead, which runs only with two
           processors or more
  immutable  True: the row makes a file immutable (chattr +i)
  root     True: the row's set-up needs root (device nodes)
  root_absent  a name that must not exist in this machine's "/" (any case):
           every drive letter names "/" on POSIX
  nofile   the limit of descriptors the program runs with
  no_proc  run in a mount namespace of its own with an empty /proc
  inside   shell text run in the jail's namespace right before the program
           (its folder current), e.g. a /dev or /proc of its own mounted;
           or a function of the work folder giving it; only with jail
  inherited  (count, limit): the program starts with `count` descriptors
           open beyond 0-2 and RLIMIT_NOFILE's soft limit at `limit`
  no_fchmodat2  True: the program runs with fchmodat2 refused (ENOSYS) by a
           seccomp filter, as on a kernel before Linux 6.6
  linux_only  why the row needs Linux's own calls (the stand-in's
           kernel_linux.cpp): it is not run on the portable build
           (--portable); a row about the look-ahead (ahead) is not either

Under Wine
  under_wine  the fields that differ when the row runs on plim.exe under
           Wine; the fault table runs only the rows that have it
  wine_differs  why Wine itself behaves differently here: the row is not
           run under Wine (scenario table)
"""

import copy

SAME = "same"
ANY = "any"

# field: default
FIELDS = {
    "name": None, "group": None, "argv": (), "line": None, "faults": None, "cwd": "", "env": {},
    "timeout": None,
    "tree": (), "encoding": "latin-1", "setup": None, "trees": ("TREE",), "user": None, "setup_owned": None,
    "fs": None, "fallback": None, "mounts": (), "during": None,
    "modes": (), "stdin": None, "stdout": None, "stderr": None, "count": None, "script": None, "shell": False,
    "job": False,
    "expect": "", "compare": "exact", "tails": None, "raw_output": False, "status": 0, "left": None,
    "consistent": True, "slack": 0, "check": None, "modes_after": {}, "outside_changes": None,
    "rounds": None, "kill": None, "kill_after": None, "ends_within": None, "notes": (),
    "jail": False, "ahead": False, "immutable": False, "root": False, "root_absent": None, "nofile": None,
    "no_proc": False, "inside": None, "inherited": None, "no_fchmodat2": False, "linux_only": None,
    "under_wine": None, "wine_differs": None,
}


def checked(name, fields, where="row"):
    """The fields, after checking that each is one of FIELDS."""
    unknown = sorted(set(fields) - set(FIELDS))
    if unknown:
        raise TypeError("%s of %s: no such field: %s" % (where, name, ", ".join(unknown)))
    return fields


def row(name, **fields):
    """A row with every field: the given ones, the rest at their defaults."""
    checked(name, fields)
    for key in ("under_wine", "fallback"):
        checked(name, fields.get(key) or {}, key)
    made = {key: copy.copy(default) for key, default in FIELDS.items()}
    made.update(fields, name=name)
    return made


def check_names(table):
    """The table's rows, after checking that no two share a name."""
    seen = set()
    twice = sorted({r["name"] for r in table if r["name"] in seen or seen.add(r["name"])})
    if twice:
        raise ValueError("rows named twice: %s" % ", ".join(twice))
    return table
