"""Trees for the end-to-end scenarios: build them, read them back, compare.

Notation of one entry (paths relative to the folder, "/" separated):
  "DIR/"             a directory
  "FILE"             a file whose text is its own path and a newline (UTF-8)
  "FILE=text"        a file with that text (latin-1)
  "ro FILE[=text]"   the same, read-only (owner write bit clear)
  "LINK -> target"   a symbolic link; "{outside}" in target names the outside folder
Parent directories are implied. Nothing is ever followed through a link.
"""

import hashlib
import os
import stat


def parse(entries, outside):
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
            node = ("file", text.encode("latin-1"), read_only)
        else:
            path, node = entry, ("file", (entry + "\n").encode("utf-8"), read_only)
        tree[path] = node
        parent = os.path.dirname(path)
        while parent:
            tree.setdefault(parent, ("dir",))
            parent = os.path.dirname(parent)
    return tree


def build(root, tree):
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


def snapshot(root):
    """The tree below root, read without following links, in parse()'s form."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            path = os.path.relpath(full, root)
            info = os.lstat(full)
            if stat.S_ISLNK(info.st_mode):
                tree[path] = ("link", os.readlink(full))
            elif stat.S_ISDIR(info.st_mode):
                tree[path] = ("dir",)
            else:
                with open(full, "rb") as f:
                    tree[path] = ("file", f.read(), not info.st_mode & stat.S_IWUSR)
    return tree


def checksum(root):
    """A digest of every name, kind, mode bit, text and link target below root."""
    digest = hashlib.sha256()
    for path, node in sorted(snapshot(root).items()):
        mode = os.lstat(os.path.join(root, path)).st_mode
        digest.update(repr((path, mode, node)).encode())
    return digest.hexdigest()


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
    """Remove a scenario folder, read-only entries included."""
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames:
            full = os.path.join(dirpath, name)
            if not os.path.islink(full):
                os.chmod(full, 0o755)
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for name in filenames:
            os.unlink(os.path.join(dirpath, name))
        for name in dirnames:
            full = os.path.join(dirpath, name)
            if os.path.islink(full):
                os.unlink(full)
            else:
                os.rmdir(full)
    os.rmdir(root)
