#!/usr/bin/env python3
"""Times PLIM against the tools a user would pick instead, on the same trees.

Each tree is generated once as a template in a temporary folder; every timed
run gets a fresh copy of it (cp -a, then sync, neither timed) at the same
place on the same file system. The tools alternate run by run, in an order
shuffled each run. For each tree it prints the median wall time of every
tool, PLIM's ratio to each peer and the peak resident memory, measured by
/usr/bin/time (a child's own getrusage would count the memory of the Python
process that forked it).

    bench/bench.py [--scale quick|normal|full] [--runs N] [--trees a,b,...]
    bench/bench.py --syscalls a        # strace -f -c counts per deleted file
    bench/bench.py --trees none --wildcard 100000   # only the wildcard comparison
    bench/bench.py --trees none --deep 10000,100000  # only the deep chains
"""
import argparse
import os
import pty
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOP = "tree"            # on disk and on every command line; PLIM upper-cases it
LONG_NAME = 30          # bytes a level in the long-path trees
TIME = "/usr/bin/time"
PEERS = ("rm -rf", "rm -rv >file", "find -delete", "xargs -P15 rm")
DEFAULT_JOBS_MAX = 16   # plim's threads when PLIM_JOBS is not set: one a processor, at most this
# The parallel peer: rm -rf on the top's entries, 16 at a time in 15
# processes, then the emptied top itself.
PARALLEL_RM = ("find %s -mindepth 1 -maxdepth 1 -print0 | xargs -0 -P15 -n16 rm -rf && rmdir %s" % (TOP, TOP))


# ---------------------------------------------------------------------------
# Trees

def write_files(folder, count, read_only_every=0):
    for i in range(count):
        path = os.path.join(folder, "f%06d.dat" % i)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, b"x" * 64)
        os.close(fd)
        if read_only_every and i % read_only_every == 0:
            os.chmod(path, 0o444)


def tree_dirs(folder, dirs, files_per_dir, read_only_every=0):
    for d in range(dirs):
        sub = os.path.join(folder, "d%04d" % d)
        os.mkdir(sub)
        write_files(sub, files_per_dir, read_only_every)


def tree_chain(folder, depth, files_per_level):
    here = folder
    for _ in range(depth):
        write_files(here, files_per_level)
        here = os.path.join(here, "c")
        os.mkdir(here)


def tree_chains(folder, chains, depth, files_per_dir):
    """`chains` chains of `depth` directories side by side, `files_per_dir` in each."""
    for c in range(chains):
        here = os.path.join(folder, "k%04d" % c)
        for _ in range(depth):
            os.mkdir(here)
            write_files(here, files_per_dir)
            here = os.path.join(here, "c")


def write_large_files(folder, count, size):
    block = b"x" * (1 << 20)
    for i in range(count):
        with open(os.path.join(folder, "L%04d.dat" % i), "wb") as f:
            for _ in range(size // len(block)):
                f.write(block)


def tree_below(folder, levels, dirs, files_per_dir):
    """Tree (a)'s kind, `dirs` x `files_per_dir`, below `levels` directories of LONG_NAME bytes."""
    for level in range(levels):
        folder = os.path.join(folder, "%02d" % level + "n" * (LONG_NAME - 2))
        os.mkdir(folder)
    tree_dirs(folder, dirs, files_per_dir)


# Files a directory holds in the generated tree (g): (directories out of
# 4,600, fewest files, most files), drawn within a class on a log scale,
# more of them near the fewest (about 71,000 files in all); the
# classes of /usr/share on a Debian machine with a build toolchain (4,597
# directories, 63,379 entries), its three largest as they are.
G_FILE_CLASSES = ((966, 0, 0), (727, 1, 1), (926, 2, 2), (574, 3, 3), (717, 4, 9), (617, 10, 99), (67, 100, 999))
G_LARGEST = (18086, 2427, 1420)
# Directories at each depth below the top, 1 to 12.
G_DEPTHS = (118, 1309, 767, 894, 819, 398, 171, 75, 37, 8, 4, 2)
# The widest parents, by the depth of their subdirectories: /usr/share/doc
# (a subdirectory a package, each of a few files) and /usr/share/locale at
# depth 2, a source tree's packages at depth 4 and perl's unicore/lib at 5.
G_WIDEST = {2: (936, 198), 4: (145,), 5: (73,)}


def tree_shaped_like_usr_share(folder, k=1):
    """A generated tree of the shape of /usr/share, the same on every machine:
    many directories of 0-3 files, a few large ones, depth up to 12, the
    subdirectories gathered under a few parents (a parent drawn in proportion
    to the subdirectories it has already, plus one) and a few parents of
    hundreds of subdirectories as /usr/share has them, 6% of the entries
    symbolic links, files of 100 bytes to 20 KB and one in a hundred up to
    500 KB. `k` divides the number of directories and files."""
    rng = random.Random(12)
    levels = [[folder]]
    weights = [[1]]
    for count in G_DEPTHS:
        above, chances = levels[-1], weights[-1]
        level, level_weights = [], []
        widest = [p for p, width in enumerate(G_WIDEST.get(len(levels), ())) for _ in range(width // k)]
        for parent in set(widest):
            chances[parent] = 0  # no more than their width
        for i in range(max(1, count // k)):
            if i < len(widest):
                parent = widest[i]
            else:
                parent = rng.choices(range(len(above)), chances)[0]
                chances[parent] += 1
            path = os.path.join(above[parent], "d%04d" % i)
            os.mkdir(path)
            level.append(path)
            level_weights.append(1)
        levels.append(level)
        weights.append(level_weights)
    dirs = [d for level in levels[1:] for d in level]
    counts = []
    for share, low, high in G_FILE_CLASSES:
        for _ in range(max(1, share // k)):
            counts.append(low if low == high else int(round(low * (high / low) ** (rng.random() ** 1.5))))
    rng.shuffle(counts)
    # The largest at depth 2, as man/man1 is, not below the widest parents.
    largest = levels[2][-len(G_LARGEST):]
    for size, path in zip(G_LARGEST, largest):
        write_shaped_files(path, size // k, rng)
    for path, count in zip([d for d in dirs if d not in largest], counts):
        write_shaped_files(path, count, rng)


def write_shaped_files(folder, count, rng):
    for i in range(count):
        path = os.path.join(folder, "f%05d" % i)
        if rng.random() < 0.06:
            os.symlink("../f%05d" % rng.randrange(100), path)
            continue
        size = int(100 * 200 ** rng.random()) if rng.random() >= 0.01 else int(20000 * 25 ** rng.random())
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, b"x" * size)
        os.close(fd)


def tree_copied(folder, source):
    subprocess.run(["cp", "-a", os.path.join(source, "."), folder], check=True)


def real_tree_big_enough(source, files=20000):
    count = 0
    for _, _, filenames in os.walk(source):
        count += len(filenames)
        if count >= files:
            return True
    return False


def tree_g(g_source, k):
    """(description, builder) of tree (g): a copy of `g_source`, else the generated tree."""
    if g_source:
        return "copy of %s" % g_source, lambda f: tree_copied(f, g_source)
    return "generated, the shape of /usr/share", lambda f: tree_shaped_like_usr_share(f, k)


def tree_table(scale, g_source=None, chain_levels=120):
    """(key, description, files, builder) for every tree of the scale;
    tree (g) a copy of `g_source` when given, else generated."""
    k = 10 if scale == "quick" else 1
    g_description, g_build = tree_g(g_source, k)
    n = 100000 // k
    wide = 10000 // k
    rows = [
        ("a", "%d dirs x 1000 files" % (100 // k), n, lambda f: tree_dirs(f, 100 // k, 1000)),
        ("b", "flat, %d files" % n, n, lambda f: write_files(f, n)),
        ("c", "%d chains x 10 levels x 10 files" % (1000 // k), 100000 // k,
         lambda f: tree_chains(f, 1000 // k, 10, 10)),
        ("c120", "chain %d deep x 3 files" % chain_levels, 3 * chain_levels,
         lambda f: tree_chain(f, chain_levels, 3)),
        ("d", "as a, 10% read-only", n, lambda f: tree_dirs(f, 100 // k, 1000, 10)),
        ("f", "%d files x 10 MB" % (100 // k), 100 // k, lambda f: write_large_files(f, 100 // k, 10 << 20)),
        ("g", g_description, 70000 // k, g_build),
        # The same wide tree near the top and 30 levels of long names down
        # (paths of about 950 bytes): the cost per entry of a long path.
        ("w3", "%d files at depth 3" % wide, wide, lambda f: tree_below(f, 3, 10, wide // 10)),
        ("w30", "%d files at depth 30" % wide, wide, lambda f: tree_below(f, 30, 10, wide // 10)),
        ("e10k", "as a, 10 dirs x 1000", 10000, lambda f: tree_dirs(f, 10, 1000)),
        ("e10k-flat", "as b, 10000 files", 10000, lambda f: write_files(f, 10000)),
    ]
    if scale == "quick":
        rows = [r for r in rows if not r[0].startswith("e")]
    if scale == "full":
        rows.append(("e1m", "as a, 1000 dirs x 1000", 1000000, lambda f: tree_dirs(f, 1000, 1000)))
    return rows


def count_entries(path):
    """(files, directories) of the tree at path, a link counted as a file."""
    files = dirs = 0
    for folder, dirnames, filenames in os.walk(path):
        links = [d for d in dirnames if os.path.islink(os.path.join(folder, d))]
        dirs += len(dirnames) - len(links)
        files += len(filenames) + len(links)
    return files, dirs + 1


def write_path_list(path, list_path):
    """The floor's list of the tree at path (named TOP from its parent): 'f'
    or 'd' and the path of every file, link and directory, each ended by a
    NUL byte."""
    parent = os.path.dirname(path)
    with open(list_path, "wb") as out:
        out.write(b"d" + os.fsencode(TOP) + b"\0")
        for folder, dirnames, filenames in os.walk(path):
            here = os.fsencode(os.path.relpath(folder, parent))
            for name in dirnames:
                kind = b"f" if os.path.islink(os.path.join(folder, name)) else b"d"
                out.write(kind + here + b"/" + os.fsencode(name) + b"\0")
            for name in filenames:
                out.write(b"f" + here + b"/" + os.fsencode(name) + b"\0")


# ---------------------------------------------------------------------------
# Runs

def fresh_copy(template, work):
    target = os.path.join(work, TOP)
    subprocess.run(["cp", "-a", os.path.join(template, TOP), target], check=True)
    os.sync()
    return target


def remove_leftover(path):
    if os.path.lexists(path):
        subprocess.run(["chmod", "-R", "u+w", path], check=False)
        shutil.rmtree(path, ignore_errors=True)


def run_measured(argv, cwd, output, scratch, cpus=None, preexec=None, env=None):
    """Runs argv in cwd with standard output to a file ("file"), a
    pseudo-terminal ("pty"), /dev/null ("null", or None) or read back as
    the floor's own times ("floor"), on the processors `cpus` when given,
    `preexec` run in the child first, `env` added to the environment.
    Returns (seconds, CPU seconds, peak RSS in KiB, exit status)."""
    rss_path = os.path.join(scratch, "rss.txt")
    full = [TIME, "-f", "%M", "-o", rss_path] + argv
    if cpus:
        full = ["taskset", "-c", cpus] + full
    environment = dict(os.environ, **env) if env else None
    # The last run's output is truncated here, before the clock starts.
    out_path = os.path.join(scratch, "out.txt")
    out = open(out_path, "wb") if output in ("file", "floor") else subprocess.DEVNULL
    start = time.perf_counter()
    if output == "pty":
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.execvpe(full[0], full, environment or os.environ)
            finally:
                os._exit(127)
        while True:
            try:
                if not os.read(master, 65536):
                    break
            except OSError:  # EIO once the child side is closed
                break
        _, status, usage = os.wait4(pid, 0)
        os.close(master)
        status = os.waitstatus_to_exitcode(status)
    else:
        child = subprocess.Popen(full, cwd=cwd, stdout=out, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL, preexec_fn=preexec, env=environment)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = status = os.waitstatus_to_exitcode(status)
    elapsed = time.perf_counter() - start
    if output in ("file", "floor"):
        out.close()
    with open(rss_path) as f:
        rss = f.read().split()[-1]
    # The CPU time of time and what it waited for, to the microsecond (time
    # itself gives hundredths).
    cpu_seconds = usage.ru_utime + usage.ru_stime
    if output == "floor":
        # The removal alone, without reading the list.
        with open(out_path) as f:
            elapsed, cpu_seconds = (float(v) for v in f.read().split()[:2])
    return elapsed, cpu_seconds, int(rss), status


def cpu_count(cpus):
    """Processors in a taskset list such as 0,1 or 0-3,8; all the process may use when None."""
    if not cpus:
        return len(os.sched_getaffinity(0))
    count = 0
    for part in cpus.split(","):
        low, _, high = part.partition("-")
        count += int(high or low) - int(low) + 1
    return count


def default_jobs(cpus):
    """The threads plim walks with when PLIM_JOBS is not set."""
    return min(cpu_count(cpus), DEFAULT_JOBS_MAX)


def floor_label(jobs):
    return "floor j%d" % jobs


def peers(args, with_pty, list_path=None):
    """(label, argv, output, environment) of every tool timed on a tree."""
    tools = [
        ("plim >file", [args.plim, TOP], "file", None),
        ("plim j1 >file", [args.plim, TOP], "file", {"PLIM_JOBS": "1"}),
        ("plim j15 >file", [args.plim, TOP], "file", {"PLIM_JOBS": "15"}),
        ("rm -rf", ["rm", "-rf", TOP], None, None),
        ("rm -rv >file", ["rm", "-rv", TOP], "file", None),
        ("find -delete", ["find", TOP, "-delete"], None, None),
        ("xargs -P15 rm", ["sh", "-c", PARALLEL_RM], None, None),
    ]
    if list_path:
        for jobs in sorted({default_jobs(args.cpus), 15}):
            tools.append((floor_label(jobs), [args.floor, str(jobs), list_path], "floor", None))
    if args.baseline:
        tools.append(("base >file", [args.baseline, TOP], "file", None))
        tools.append(("base j1 >file", [args.baseline, TOP], "file", {"PLIM_JOBS": "1"}))
    if args.plim_only:
        return [tool for tool in tools if tool[0].startswith(("plim", "base")) and tool[0] != "plim j15 >file"]
    if with_pty:
        tools.append(("plim >null", [args.plim, TOP], "null", None))
        tools.append(("plim >pty", [args.plim, TOP], "pty", None))
        tools.append(("rm -rv >pty", ["rm", "-rv", TOP], "pty", None))
    return tools


def bench_tree(args, work, fs, key, description, files, build):
    template = os.path.join(work, "template-" + key)
    os.makedirs(os.path.join(template, TOP))
    build(os.path.join(template, TOP))
    files, dirs = count_entries(os.path.join(template, TOP))
    list_path = os.path.join(work, "list-" + key)
    write_path_list(os.path.join(template, TOP), list_path)
    tools = peers(args, key == args.pty_tree and fs == args.fs_label, list_path)
    times = {label: [] for label, _, _, _ in tools}
    cpu = {label: [] for label, _, _, _ in tools}
    rss = {label: 0 for label, _, _, _ in tools}
    failed = set()
    # A fresh order each run (the same for every invocation of the tree): in
    # a fixed rotation each tool always follows the same one and carries what
    # it left behind (one build timed twice came out 13% apart on two
    # processors, the faster always just after the parallel rm).
    shuffle = random.Random(key)
    runs = args.e1m_runs if key == "e1m" and args.e1m_runs else args.runs
    for run in range(runs):
        order = tools[:]
        shuffle.shuffle(order)
        for label, argv, output, env in order:
            target = fresh_copy(template, work)
            seconds, cpu_seconds, peak, status = run_measured(argv, work, output, work, args.cpus, env=env)
            if status != 0 or os.path.lexists(target):
                failed.add(label)
                print("  %s: exit status %d, tree %s" %
                      (label, status, "left behind" if os.path.lexists(target) else "gone"), file=sys.stderr)
                remove_leftover(target)
            times[label].append(seconds)
            cpu[label].append(cpu_seconds)
            rss[label] = max(rss[label], peak)
    shutil.rmtree(template)
    os.remove(list_path)
    medians = {label: statistics.median(v) for label, v in times.items()}
    cpu_medians = {label: statistics.median(v) for label, v in cpu.items()}
    row = {"key": key, "fs": fs, "description": description, "files": files, "dirs": dirs,
           "medians": medians, "cpu": cpu_medians, "rss": rss, "failed": failed, "runs": runs,
           "jobs": default_jobs(args.cpus)}
    print_tree(row)
    return row


def ratio(row, tool, peer):
    return row["medians"][tool] / row["medians"][peer]


def cpu_ratio(row, tool, peer):
    """CPU time of tool over peer's; 0 when the peer's is too small to measure."""
    return row["cpu"][tool] / row["cpu"][peer] if row["cpu"][peer] > 0 else 0.0


def print_tree(row):
    print("\n(%s) on %s, %s: %d files, %d directories, %d runs, plim's default %d threads" %
          (row["key"], row["fs"], row["description"], row["files"], row["dirs"], row["runs"], row["jobs"]))
    print("  %-14s %9s %9s %9s %9s %9s" % ("tool", "median s", "CPU s", "us/file", "CPU us/f", "peak KiB"))
    for label, seconds in row["medians"].items():
        print("  %-14s %9.3f %9.3f %9.2f %9.2f %9d%s" % (
            label, seconds, row["cpu"][label], seconds * 1e6 / row["files"], row["cpu"][label] * 1e6 / row["files"],
            row["rss"][label], "  FAILED" if label in row["failed"] else ""))
    floor = floor_label(row["jobs"])
    lines = [("plim >file", PEERS + (floor, "base >file")), ("plim j15 >file", ("xargs -P15 rm", "floor j15")),
             ("plim j1 >file", ("rm -rf", "plim >file", "base j1 >file")), ("plim >null", ("plim >file",)),
             ("plim >pty", ("plim >file", "rm -rv >pty"))]
    for tool, peers_here in lines:
        peers_here = [p for p in peers_here if p in row["medians"]]
        if tool in row["medians"] and peers_here:
            print("  %-14s %s" % (tool + " /", "  ".join("%s %.2f" % (peer, ratio(row, tool, peer))
                                                          for peer in peers_here)))
    sys.stdout.flush()


# ---------------------------------------------------------------------------
# Summary

def markdown(header, rows):
    print("| %s |" % " | ".join(header))
    print("|---|---|%s" % ("---:|" * (len(header) - 2)))
    for cells in rows:
        print("| %s |" % " | ".join(cells))


def print_summary(rows, cpus=None):
    jobs = default_jobs(cpus)
    floor = floor_label(jobs)
    floors = [floor] if jobs == 15 else [floor, "floor j15"]
    base = any("base >file" in r["medians"] for r in rows)
    where = " on processors %s" % cpus if cpus else ""
    name = lambda r: "(%s) %s" % (r["key"], r["description"])  # noqa: E731

    print("\nMedian wall time (CPU time) in seconds%s; plim: %d threads (its default here), j1 and j15: "
          "PLIM_JOBS=1 and 15; floor jN: the floor program with N threads" % (where, jobs))
    tools = ["plim >file", "plim j1 >file", "plim j15 >file", "rm -rf", "rm -rv >file", "find -delete",
             "xargs -P15 rm"] + floors + (["base >file"] if base else [])
    markdown(["tree", "fs", "files", "dirs"] + tools,
             [[name(r), r["fs"], "%d" % r["files"], "%d" % r["dirs"]] +
              ["%.3f (%.3f)" % (r["medians"][t], r["cpu"][t]) for t in tools] for r in rows])

    print("\nRatios of median wall times in the same runs")
    pairs = [("plim >file", "rm -rf"), ("plim >file", "rm -rv >file"), ("plim >file", "find -delete"),
             ("plim >file", "xargs -P15 rm"), ("plim >file", floor)]
    if jobs != 15:
        pairs += [("plim >file", "floor j15"), ("plim j15 >file", "floor j15"), ("plim j15 >file", "xargs -P15 rm")]
    pairs += [("plim j1 >file", "rm -rf")] + ([("plim >file", "base >file")] if base else [])
    short = lambda t: t.replace(" >file", "")  # noqa: E731
    markdown(["tree", "fs"] + ["%s / %s" % (short(a), short(b)) for a, b in pairs],
             [[name(r), r["fs"]] + ["%.2f" % ratio(r, a, b) for a, b in pairs] for r in rows])

    print("\nCPU time per file in microseconds (user and system, all threads)")
    tools = ["plim >file", "plim j1 >file", "plim j15 >file", "rm -rf", "xargs -P15 rm"]
    markdown(["tree", "fs"] + [short(t) for t in tools] + ["plim / rm -rf", "j1 / rm -rf"],
             [[name(r), r["fs"]] + ["%.2f" % (r["cpu"][t] * 1e6 / r["files"]) for t in tools] +
              ["%.2f" % cpu_ratio(r, "plim >file", "rm -rf"), "%.2f" % cpu_ratio(r, "plim j1 >file", "rm -rf")]
              for r in rows])

    terminal = [r for r in rows if "plim >pty" in r["medians"]]
    if terminal:
        print("\nOutput: plim to a file, to /dev/null and to a pseudo-terminal, median wall time in seconds")
        markdown(["tree", "fs", "plim >file", "plim >null", "plim >pty", "rm -rv >pty", ">pty / >file",
                  ">null / >file", "plim >pty / rm -rv >pty"],
                 [[name(r), r["fs"]] + ["%.3f" % r["medians"][t] for t in
                                        ("plim >file", "plim >null", "plim >pty", "rm -rv >pty")] +
                  ["%.2f" % ratio(r, "plim >pty", "plim >file"), "%.2f" % ratio(r, "plim >null", "plim >file"),
                   "%.2f" % ratio(r, "plim >pty", "rm -rv >pty")] for r in terminal])

    print("\nPeak resident memory in KiB (largest of the runs)")
    tools = ["plim >file", "plim j1 >file", "plim j15 >file", "rm -rf", "rm -rv >file", "find -delete"]
    markdown(["tree", "fs"] + tools + ["plim >pty"],
             [[name(r), r["fs"]] + ["%d" % r["rss"][t] for t in tools] +
              ["%d" % r["rss"]["plim >pty"] if "plim >pty" in r["rss"] else "-"] for r in rows])
    check_real_tree_targets(rows, cpus)
    check_targets(rows, cpus)


# One-directory trees: against the floor, not the parallel peer.
FLAT_TREES = ("b", "e10k-flat")


def check(text, value, limit):
    print("  %s %.2f (<= %.2f %s)" % (text, value, limit, ok(value <= limit)))


def check_real_tree_targets(rows, cpus):
    """The targets of a scheduler for real trees, each met or missed."""
    print("\nTargets")
    jobs = default_jobs(cpus)
    floor = floor_label(jobs)
    two = cpus is not None and cpu_count(cpus) == 2
    main_fs = rows[0]["fs"]
    for r in rows:
        at = "(%s) %s%s:" % (r["key"], r["fs"], " on processors " + cpus if cpus else "")
        if r["fs"] == "tmpfs" and not cpus:
            if r["key"] in FLAT_TREES:
                check(at + " plim / %s" % floor, ratio(r, "plim >file", floor), 1.1)
            else:
                check(at + " plim / xargs -P15 rm", ratio(r, "plim >file", "xargs -P15 rm"), 1.0)
            if r["key"] in ("a", "c", "d"):
                check(at + " plim / floor j15", ratio(r, "plim >file", "floor j15"), 1.3)
            if r["key"] == "g":
                check(at + " plim / rm -rf", ratio(r, "plim >file", "rm -rf"), 0.35)
                check(at + " plim / %s" % floor, ratio(r, "plim >file", floor), 2.0)
            if r["key"] in ("w30", "c120"):
                check(at + " plim / rm -rf", ratio(r, "plim >file", "rm -rf"), 1.0)
        if r["fs"] == "ext4" and r["key"] in ("a", "g"):
            check(at + " plim / rm -rf", ratio(r, "plim >file", "rm -rf"), 0.5)
        if two and r["fs"] == main_fs:
            check(at + " plim / rm -rf", ratio(r, "plim >file", "rm -rf"), 1.0 if r["key"] in FLAT_TREES else 0.8)
        if "plim >pty" in r["medians"]:
            check(at + " plim >pty / plim >file", ratio(r, "plim >pty", "plim >file"), 1.5)
            check(at + " plim >null / plim >file", ratio(r, "plim >null", "plim >file"), 1.0)
        if r["key"] == "e1m":
            check(at + " plim peak RSS / rm -rf's", r["rss"]["plim >file"] / r["rss"]["rm -rf"], 1.0)
        if r["fs"] == main_fs and r["cpu"]["rm -rf"] >= 0.05:
            check(at + " plim CPU time per file / rm -rf's", cpu_ratio(r, "plim >file", "rm -rf"), 1.3)


# plim / rm -rf at most, for a parallel clearing: on a tmpfs by tree, on
# ext4 and on two processors for every tree.
PARALLEL_TMPFS = {"a": 0.35, "c": 0.35, "d": 0.35, "f": 0.5, "b": 0.75, "e10k": 0.8}
PARALLEL_EXT4 = 0.8
PARALLEL_TWO_CPUS = 0.9


def parallel_target(row, cpus):
    if cpus and len(cpus.split(",")) == 2:
        return PARALLEL_TWO_CPUS
    if row["fs"] == "ext4":
        return PARALLEL_EXT4
    return PARALLEL_TMPFS.get(row["key"]) if row["fs"] == "tmpfs" else None


def check_targets(rows, cpus=None):
    print("\nEarlier targets")
    for row in rows:
        limit = parallel_target(row, cpus)
        if limit is not None:
            rf = ratio(row, "plim >file", "rm -rf")
            print("  (%s) %s%s, parallel: plim/rm -rf %.2f (<= %.2f %s), plim/xargs -P15 rm %.2f" %
                  (row["key"], row["fs"], " on processors " + cpus if cpus else "", rf, limit, ok(rf <= limit),
                   ratio(row, "plim >file", "xargs -P15 rm")))
        if row["fs"] == "tmpfs" and row["key"] in ("a", "b", "d"):
            rf = ratio(row, "plim >file", "rm -rf")
            rv = ratio(row, "plim >file", "rm -rv >file")
            print("  (%s) tmpfs: plim/rm -rf %.2f (<= 0.80 %s), plim/rm -rv %.2f (<= 0.75 %s)" %
                  (row["key"], rf, ok(rf <= 0.80), rv, ok(rv <= 0.75)))
        if row["fs"] == "ext4" and row["key"] == "a":
            rf = ratio(row, "plim >file", "rm -rf")
            print("  (a) ext4: plim/rm -rf %.2f (<= 1.00 %s)" % (rf, ok(rf <= 1.0)))
        if "base >file" in row["medians"]:
            rb = ratio(row, "plim >file", "base >file")
            print("  (%s) %s: plim/baseline %.2f" % (row["key"], row["fs"], rb))
    wide = {row["key"]: row for row in rows if row["key"] in ("w3", "w30") and row["fs"] == rows[0]["fs"]}
    if len(wide) == 2:
        per_entry = (wide["w30"]["medians"]["plim >file"] / wide["w30"]["files"]) / \
                    (wide["w3"]["medians"]["plim >file"] / wide["w3"]["files"])
        print("  (w30) / (w3) plim time per entry %.2f (<= 1.20 %s)" % (per_entry, ok(per_entry <= 1.2)))
    # The memory of the walk of one thread.
    peak = max(row["rss"]["plim j1 >file"] for row in rows)
    print("  PLIM_JOBS=1 peak RSS %d KiB (<= 2150 %s)" % (peak, ok(peak <= 2150)))
    by_key = {row["key"]: row for row in rows if row["fs"] == rows[0]["fs"]}
    series = [by_key[k] for k in ("e10k", "a", "e1m") if k in by_key]
    if len(series) >= 2:
        small, large = series[0], series[-1]
        grow = large["rss"]["plim j1 >file"] / small["rss"]["plim j1 >file"]
        print("  PLIM_JOBS=1 peak RSS %d -> %d files: x%.3f (within 10%% %s)" %
              (small["files"], large["files"], grow, ok(abs(grow - 1) <= 0.10)))
        for tool in ("plim >file", "rm -rf", "rm -rv >file", "find -delete"):
            per_small = small["medians"][tool] / small["files"]
            per_large = large["medians"][tool] / large["files"]
            print("  %-13s time per file %d -> %d files: %.2f -> %.2f us (x%.2f)" %
                  (tool, small["files"], large["files"], per_small * 1e6, per_large * 1e6, per_large / per_small))
    failed = [(row["key"], t) for row in rows for t in row["failed"]]
    if failed:
        print("  FAILED runs: %s" % ", ".join("(%s) %s" % f for f in failed))


def ok(flag):
    return "met" if flag else "MISSED"


# ---------------------------------------------------------------------------
# System calls per deleted file

def strace_counts(argv, cwd, output, scratch, env=None):
    # A full trace rather than strace -c: an older strace leaves calls it has
    # no name for (fchmodat2) out of its summary.
    trace = os.path.join(scratch, "strace.txt")
    out = open(os.path.join(scratch, "out.txt"), "wb") if output == "file" else subprocess.DEVNULL
    subprocess.call(["strace", "-f", "-qq", "-o", trace] + argv, cwd=cwd, stdout=out,
                    stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                    env=dict(os.environ, **env) if env else None)
    if output == "file":
        out.close()
    counts = {}
    call = re.compile(r"^(?:\d+ +)?([a-z_0-9]+)\(")
    with open(trace) as f:
        for line in f:
            m = call.match(line)
            if m:
                name = {"syscall_0x1c4": "fchmodat2"}.get(m.group(1), m.group(1))
                counts[name] = counts.get(name, 0) + 1
    os.remove(trace)
    return counts


def bench_syscalls(args, work, rows_wanted):
    if not shutil.which("strace"):
        sys.exit("--syscalls needs strace (apt-get install -y strace)")
    for key, description, _, build in rows_wanted:
        template = os.path.join(work, "template-" + key)
        os.makedirs(os.path.join(template, TOP))
        build(os.path.join(template, TOP))
        files, dirs = count_entries(os.path.join(template, TOP))
        print("\n(%s) %s: %d files, %d directories: system calls per deleted file" %
              (key, description, files, dirs))
        table = {}
        tools = peers(args, False)
        for label, argv, output, env in tools:
            fresh_copy(template, work)
            table[label] = strace_counts(argv, work, output, work, env)
            remove_leftover(os.path.join(work, TOP))
        names = sorted({n for c in table.values() for n in c},
                       key=lambda n: -max(c.get(n, 0) for c in table.values()))
        print("  %-16s" % "call" + "".join("%14s" % label for label, _, _, _ in tools))
        for name in names:
            if max(c.get(name, 0) for c in table.values()) < files / 1000:
                continue
            print("  %-16s" % name + "".join("%14.3f" % (table[label].get(name, 0) / files)
                                               for label, _, _, _ in tools))
        print("  %-16s" % "all calls" + "".join("%14.3f" % (sum(table[label].values()) / files)
                                                for label, _, _, _ in tools))
        shutil.rmtree(template)


# ---------------------------------------------------------------------------
# A wildcard over many names in one directory

def bench_wildcard(args, work):
    """plim 'tree/e*' against rm -r tree/e* over that many lower-case
    directory names: every match is typed back upper-cased, so each is
    looked up ignoring case in the one large directory."""
    count = args.wildcard
    template = os.path.join(work, "template-wildcard")
    os.makedirs(os.path.join(template, TOP))
    for i in range(count):
        os.mkdir(os.path.join(template, TOP, "e%06d" % i))
    # Run from inside the directory, so that rm's arguments fit the limit.
    names = ["e%06d" % i for i in range(count)]
    tools = [
        ("plim 'e*' >file", [args.plim, "e*"], "file"),
        ("rm -r e*", ["rm", "-r"] + names, None),
    ]
    times = {label: [] for label, _, _ in tools}
    rss = {label: 0 for label, _, _ in tools}
    for run in range(args.runs):
        for label, argv, output in (tools if run % 2 == 0 else tools[::-1]):
            target = fresh_copy(template, work)
            seconds, _, peak, status = run_measured(argv, target, output, work, args.cpus)
            if status != 0 or os.listdir(target):
                print("  %s: exit status %d, %d names left" % (label, status, len(os.listdir(target))),
                      file=sys.stderr)
            remove_leftover(target)
            times[label].append(seconds)
            rss[label] = max(rss[label], peak)
    shutil.rmtree(template)
    medians = {label: statistics.median(v) for label, v in times.items()}
    print("\nWildcard over %d lower-case directory names in one directory, %d runs" % (count, args.runs))
    for label, seconds in medians.items():
        print("  %-16s %9.3f s %9d KiB" % (label, seconds, rss[label]))
    share = medians["plim 'e*' >file"] / medians["rm -r e*"]
    print("  plim / rm -r     %9.2f (<= 2.00 %s)" % (share, ok(share <= 2.0)))


# ---------------------------------------------------------------------------
# Deep chains: one directory inside the other, a file at the bottom

def make_chain(folder, depth):
    """TOP and depth - 1 levels of "c" below it, made a descriptor at a time:
    no path text reaches the bottom of a deep one."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(depth):
            name = TOP if level == 0 else "c"
            os.mkdir(name, dir_fd=fd)
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        os.close(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    finally:
        os.close(fd)


def remove_chain(folder):
    """What a failed run left of a chain, from the bottom up, a descriptor at a time."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    names = []
    while True:
        entries = [e for e in os.scandir(fd) if e.is_dir(follow_symlinks=False)]
        for entry in os.scandir(fd):
            if not entry.is_dir(follow_symlinks=False):
                os.unlink(entry.name, dir_fd=fd)
        if not entries:
            break
        below = os.open(entries[0].name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
        names.append(entries[0].name)
    for name in reversed(names):
        above = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = above
        os.rmdir(name, dir_fd=fd)
    os.close(fd)


def default_limits():
    # What a fresh login gives: an 8 MiB stack and 1,024 descriptors.
    resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


def bench_deep(args, work, depth, runs):
    """PLIM against rm on a chain `depth` deep, output to /dev/null (a line
    holds the whole path, so the output grows with the square of the depth)."""
    tools = [
        ("plim", [args.plim, TOP]),
        ("rm -rf", ["rm", "-rf", TOP]),
        ("rm -rv", ["rm", "-rv", TOP]),
    ]
    times = {label: [] for label, _ in tools}
    rss = {label: 0 for label, _ in tools}
    failed = set()
    for run in range(runs):
        shift = run % len(tools)
        for label, argv in tools[shift:] + tools[:shift]:
            make_chain(work, depth)
            os.sync()
            seconds, _, peak, status = run_measured(argv, work, None, work, args.cpus, default_limits)
            if status != 0 or os.path.lexists(os.path.join(work, TOP)):
                failed.add(label)
                print("  %s: exit status %d" % (label, status), file=sys.stderr)
                remove_chain(work)
            times[label].append(seconds)
            rss[label] = max(rss[label], peak)
    medians = {label: statistics.median(v) for label, v in times.items()}
    print("\nChain %d deep, output to /dev/null, 8 MiB stack, 1,024 descriptors, %d runs" % (depth, runs))
    for label, seconds in medians.items():
        print("  %-8s %9.3f s %9d KiB%s" % (label, seconds, rss[label], "  FAILED" if label in failed else ""))
    share = medians["plim"] / medians["rm -rv"]
    print("  plim / rm -rv %.2f (<= 1.50 %s), plim / rm -rf %.2f" %
          (share, ok(share <= 1.5), medians["plim"] / medians["rm -rf"]))
    sys.stdout.flush()


# ---------------------------------------------------------------------------
# Wine

def bench_wine(args, work):
    prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.expanduser("~"), ".cache", "plim-bench-wine")
    env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=prefix)
    if not os.path.isdir(prefix):
        print("\nCreating the Wine prefix %s (once)" % prefix)
        os.makedirs(os.path.dirname(prefix), exist_ok=True)
        subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not os.path.isdir(prefix):
            print("  wineboot made no prefix: the Wine comparison is skipped")
            return
    # A server kept running, so that no run pays for starting it.
    subprocess.run(["wineserver", "-p"], env=env)
    dirs = max(1, args.wine_files // 1000)
    template = os.path.join(work, "template-wine")
    os.makedirs(os.path.join(template, TOP))
    tree_dirs(os.path.join(template, TOP), dirs, 1000)
    tools = [
        ("plim.exe >file", ["wine", args.plim_exe, TOP]),
        ("cmd /c rd /s /q", ["wine", "cmd", "/c", "rd", "/s", "/q", TOP]),
    ]
    try:
        for _, argv in tools:  # warm-up: DLLs read from disk once
            os.makedirs(os.path.join(work, TOP, "w"))
            subprocess.run(argv, cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL)
            remove_leftover(os.path.join(work, TOP))
        times = {label: [] for label, _ in tools}
        for run in range(args.wine_runs):
            for label, argv in (tools if run % 2 == 0 else tools[::-1]):
                target = fresh_copy(template, work)
                out = open(os.path.join(work, "out.txt"), "wb")
                start = time.perf_counter()
                subprocess.run(argv, cwd=work, env=env, stdout=out, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
                times[label].append(time.perf_counter() - start)
                out.close()
                if os.path.lexists(target):
                    print("  %s left the tree behind" % label, file=sys.stderr)
                    remove_leftover(target)
    finally:
        subprocess.run(["wineserver", "-k"], env=env, check=False)
        shutil.rmtree(template, ignore_errors=True)
    medians = {label: statistics.median(v) for label, v in times.items()}
    print("\nWine, tree (a) at %d dirs x 1000 files, %d runs" % (dirs, args.wine_runs))
    for label, seconds in medians.items():
        print("  %-16s %9.3f s" % (label, seconds))
    print("  plim.exe / rd    %9.2f" % (medians["plim.exe >file"] / medians["cmd /c rd /s /q"]))


# ---------------------------------------------------------------------------

def fs_type(path):
    result = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else "?"


def can_make_folder(path):
    try:
        os.rmdir(tempfile.mkdtemp(prefix="pb-probe-", dir=path))
        return True
    except OSError:
        return False


def default_dir():
    """BENCH_DIR when given; else a writable tmpfs (what the tools cost, not
    the disk's): the temporary folder's or /dev/shm; else the temporary
    folder."""
    if os.environ.get("BENCH_DIR"):
        return os.environ["BENCH_DIR"]
    for candidate in (tempfile.gettempdir(), "/dev/shm"):
        if os.path.isdir(candidate) and fs_type(candidate) == "tmpfs" and can_make_folder(candidate):
            return candidate
    return tempfile.gettempdir()


def default_ext4_dir():
    for candidate in (tempfile.gettempdir(), "/var/tmp", os.path.expanduser("~")):
        if os.path.isdir(candidate) and os.access(candidate, os.W_OK) and fs_type(candidate) in ("ext2/ext3", "ext4"):
            return candidate
    return None


def build_floor(path):
    """The floor program at path, compiled from bench/floor.c when missing or older."""
    source = os.path.join(HERE, "floor.c")
    if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(source):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        compiler = os.environ.get("CC", "cc")
        subprocess.run([compiler, "-O2", "-pthread", "-o", path, source], check=True)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--plim", default=os.path.join(ROOT, "build-release", "plim"))
    parser.add_argument("--baseline", help="another build of plim, timed beside it (bench/run.sh --baseline-ref)")
    parser.add_argument("--plim-exe", default=os.path.join(ROOT, "build-win32", "plim.exe"),
                        help="timed under Wine against cmd /c rd /s /q on tree a")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--e1m-runs", type=int,
                        help="runs of the 1,000,000-file tree (default --runs; a fresh copy takes half a minute)")
    parser.add_argument("--cpus", help="run every tool on these processors only (taskset -c, e.g. 0,1 or 0)")
    parser.add_argument("--scale", choices=["quick", "normal", "full"], default="normal",
                        help="quick: trees a-d at a tenth; full adds the 1,000,000-file tree e1m")
    parser.add_argument("--trees", help="comma-separated keys to run (a,b,c,c120,d,f,g,w3,w30,e10k,e10k-flat,e1m)")
    parser.add_argument("--g-tree", choices=["generated", "copy"], default="generated",
                        help="tree g: generated in the shape of /usr/share, the same on every machine (default), "
                             "or a copy of --g-source when that holds 20,000 files or more")
    parser.add_argument("--g-source", default="/usr/share", help="the real tree copied for --g-tree copy")
    parser.add_argument("--floor", default=os.path.join(ROOT, "build-bench", "floor"),
                        help="the floor program, built from bench/floor.c with the system compiler when older")
    parser.add_argument("--pty-tree", default="a", help="the tree on which plim also writes to a pty")
    parser.add_argument("--no-native", action="store_true", help="skip the native trees")
    parser.add_argument("--no-wine", action="store_true")
    parser.add_argument("--plim-only", action="store_true",
                        help="time plim and the baseline alone, by default and with PLIM_JOBS=1, without the "
                             "summary: a shorter series to compare two builds")
    parser.add_argument("--wine-files", type=int, default=100000, help="size of tree a under Wine")
    parser.add_argument("--wine-runs", type=int, default=3)
    parser.add_argument("--wildcard", type=int, default=100000, metavar="NAMES",
                        help="names in the wildcard comparison (0: skip it)")
    parser.add_argument("--deep", default="10000,100000", metavar="DEPTHS",
                        help="chains this deep against rm (none: skip them)")
    parser.add_argument("--deep-runs", default="5,1", metavar="RUNS",
                        help="runs of each chain in --deep, in its order")
    parser.add_argument("--syscalls", metavar="TREES",
                        help="instead of timing, count system calls per file with strace on these trees")
    parser.add_argument("--dir", default=default_dir(),
                        help="where the trees are made (default: a writable tmpfs, else the temporary folder)")
    parser.add_argument("--ext4-dir", default=default_ext4_dir(),
                        help="a folder on ext4 where trees (a) and (b) are timed too (none: skip)")
    parser.add_argument("--ext4-trees", default="a,b,g")
    args = parser.parse_args()
    if not os.access(TIME, os.X_OK):
        sys.exit("%s is needed for the peak memory (apt-get install -y time)" % TIME)
    args.plim = os.path.abspath(args.plim)
    args.plim_exe = os.path.abspath(args.plim_exe)
    args.floor = build_floor(os.path.abspath(args.floor))
    g_source = None
    if args.g_tree == "copy":
        if real_tree_big_enough(args.g_source):
            g_source = args.g_source
        else:
            print("%s holds fewer than 20,000 files: tree (g) is the generated one" % args.g_source)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    args.fs_label = {"ext2/ext3": "ext4"}.get(fs_type(args.dir), fs_type(args.dir))

    places = [(args.dir, args.fs_label, None)]
    if args.ext4_dir and args.ext4_dir != "none" and not args.trees and not args.syscalls:
        places.append((args.ext4_dir, "ext4", args.ext4_trees.split(",")))
    print("plim: %s%s" % (args.plim, "\nbaseline: %s" % args.baseline if args.baseline else ""))
    rows = []
    for index, (folder, label, only) in enumerate(places):
        work = tempfile.mkdtemp(prefix="pb-", dir=folder)
        try:
            table = tree_table(args.scale, g_source)
            full_table = tree_table("full", g_source)
            if args.syscalls:
                bench_syscalls(args, work, [t for t in full_table if t[0] in args.syscalls.split(",")])
                return
            if args.trees:
                table = [t for t in full_table if t[0] in args.trees.split(",")]
            if only:
                table = [t for t in full_table if t[0] in only]
            print("folder: %s (%s)" % (work, label))
            if not args.no_native:
                for key, description, files, build in table:
                    rows.append(bench_tree(args, work, label, key, description, files, build))
            if index == 0 and not args.no_native and args.wildcard:
                bench_wildcard(args, work)
            if index == 0 and not args.no_native and args.deep != "none":
                runs = [int(r) for r in args.deep_runs.split(",")]
                for depth, deep_runs in zip([int(d) for d in args.deep.split(",")], runs + runs[-1:] * 9):
                    bench_deep(args, work, depth, deep_runs)
            if index == 0 and not args.no_wine:
                if shutil.which("wine") and os.path.exists(args.plim_exe):
                    bench_wine(args, work)
                else:
                    print("\nWine or %s missing: the Wine comparison is skipped" % args.plim_exe)
        finally:
            remove_leftover(work)
    if rows and not args.plim_only:
        print_summary(rows, args.cpus)


if __name__ == "__main__":
    main()
