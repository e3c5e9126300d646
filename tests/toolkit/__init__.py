"""What the end-to-end tables, their runner and the benchmark share: the
tables' one row schema (rows.py), trees in the table notation, snapshots
and checksums (trees.py), the program on a pseudo-terminal, a row's script
played on it (terminal.py), a Wine prefix (wine.py), a jail for runs that
might leave their tree, under Wine too (jail.py), and the program's output
and exit status compared with a row's (output.py); and the one runner of
a row of either table (runner.py)."""
