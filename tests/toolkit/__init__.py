"""What the end-to-end runner, the fault suite and the benchmark share: trees
in the table notation, snapshots and checksums (trees.py), the program on a
pseudo-terminal (terminal.py), a Wine prefix (wine.py), a jail for runs that
might leave their tree, under Wine too (jail.py), and the program's output
and exit status compared with a row's (output.py)."""
