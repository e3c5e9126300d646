"""Trees in the notation of the test tables: build them, read them back,
compare them, remove them.

Notation of one entry (paths relative to the folder, "/" separated):
  "DIR/"             a directory
  "FILE"             a file whose text is its own path and a newline
  "FILE=text"        a file with that text
  "ro FILE[=text]"   the same, read-only (owner write bit clear)
  "LINK -> target"   a symbolic link; "{outside}" in target names the outside folder
Parent directories are implied. Nothing is ever followed through a link.
Texts become bytes through the row's encoding: "fs" (the file system's,
bytes 128-255 written as os.fsdecode gives them), "latin-1" or "utf-8".
"""

import hashlib
import os
import shutil
import stat


def encode(text, encoding):
    if isinstance(text, bytes):
        return text
    return os.fsencode(text) if encoding == "fs" else text.encode(encoding)


def parse(entries, outside, encoding="fs"):
    """Entries in notation -> {path: ("dir",) | ("file", bytes, ro) | ("link", target)}."""
    tree = {}
    for entry in entries:
        read_only = entry.startswith("ro ")
        if read_only:
            entry = entry[3:]
        if " -> " in entry:
            path, target = entry.split(" -> ", 1)
            node = ("link", target.replace("{outside}", outside))
        elif entry.endswith("/"):
            path, node = entry.rstrip("/"), ("dir",)
        elif "=" in entry:
            path, text = entry.split("=", 1)
            node = ("file", encode(text, encoding), read_only)
        else:
            path, node = entry, ("file", encode(entry + "\n", "utf-8" if encoding == "latin-1" else encoding),
                                 read_only)
        tree[path] = node
        parent = os.path.dirname(path)
        while parent:
            tree.setdefault(parent, ("dir",))
            parent = os.path.dirname(parent)
    return tree


def build(root, tree):
    """Makes the parsed tree below root (which may exist already)."""
    os.makedirs(root, exist_ok=True)
    for path in sorted(tree):
        node = tree[path]
        full = os.path.join(root, path)
        if node[0] == "dir":
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if node[0] == "link":
            os.symlink(node[1], full)
        else:
            with open(full, "wb") as f:
                f.write(node[1])
            if node[2]:
                os.chmod(full, 0o444)


def walk(root):
    """Every path below root (relative, "/" separated), never through a link."""
    found = []
    stack = [""]
    while stack:
        rel = stack.pop()
        try:
            names = os.listdir(os.path.join(root, rel) if rel else root)
        except OSError:
            continue
        for name in names:
            path = rel + "/" + name if rel else name
            found.append(path)
            if stat.S_ISDIR(os.lstat(os.path.join(root, path)).st_mode):
                stack.append(path)
    return found


def snapshot(root):
    """The tree below root, read without following links, in parse()'s form."""
    tree = {}
    for path in walk(root):
        full = os.path.join(root, path)
        info = os.lstat(full)
        if stat.S_ISLNK(info.st_mode):
            tree[path] = ("link", os.readlink(full))
        elif stat.S_ISDIR(info.st_mode):
            tree[path] = ("dir",)
        else:
            with open(full, "rb") as f:
                tree[path] = ("file", f.read(), not info.st_mode & stat.S_IWUSR)
    return tree


def under(path, trees):
    return any(path == t or path.startswith(t + "/") for t in trees)


def checksum(root, leave_out=()):
    """Digest of every name, kind, mode, owner, text and link target below
    root, but for the trees `leave_out` (paths below root)."""
    digest = hashlib.sha256()
    for path in sorted(walk(root)):
        if under(path, leave_out):
            continue
        full = os.path.join(root, path)
        info = os.lstat(full)
        digest.update(repr((path, info.st_mode, info.st_uid, info.st_gid)).encode("utf-8", "surrogateescape"))
        if stat.S_ISLNK(info.st_mode):
            digest.update(os.fsencode(os.readlink(full)))
        elif stat.S_ISREG(info.st_mode):
            with open(full, "rb") as f:
                digest.update(f.read())
    return digest.hexdigest()


def paths_below(root, trees):
    """The named trees below root and every path in them, as far as they exist."""
    paths = set()
    for t in trees:
        full = os.path.join(root, t)
        if os.path.lexists(full):
            paths.add(t)
            if os.path.isdir(full) and not os.path.islink(full):
                paths.update(t + "/" + p for p in walk(full))
    return paths


def describe(path, node):
    if node[0] == "dir":
        return path + "/"
    if node[0] == "link":
        return "%s -> %s" % (path, node[1])
    return "%s%s (%d bytes)" % ("ro " if node[2] else "", path, len(node[1]))


def differences(expected, actual):
    """Lines telling how the actual tree differs from the expected one."""
    lines = []
    for path in sorted(set(expected) | set(actual)):
        want, got = expected.get(path), actual.get(path)
        if want == got:
            continue
        if got is None:
            lines.append("  missing:    " + describe(path, want))
        elif want is None:
            lines.append("  unexpected: " + describe(path, got))
        else:
            lines.append("  changed:    %s, expected %s" % (describe(path, got), describe(path, want)))
    return lines


def remove(root):
    """Removes a folder the tests made, read-only directories and all."""
    if not os.path.lexists(root):
        return
    for folder in [root] + [os.path.join(root, p) for p in walk(root)]:
        if os.path.isdir(folder) and not os.path.islink(folder):
            try:
                os.chmod(folder, 0o755)
            except OSError:
                pass
    shutil.rmtree(root, ignore_errors=True)
