#!/usr/bin/env python3
"""Puts a benchmark table into the README's Performance section, between
the bench-table markers (the section and markers are added when missing).

    readme_table.py README.md TABLE.md
"""
import sys

BEGIN, END = "<!-- bench-table:begin -->", "<!-- bench-table:end -->"

readme_path, table_path = sys.argv[1], sys.argv[2]
text = open(readme_path).read()
table = open(table_path).read().strip("\n")
block = f"{BEGIN}\n{table}\n{END}"
if BEGIN in text and END in text:
    head, rest = text.split(BEGIN, 1)
    text = head + block + rest.split(END, 1)[1]
else:
    text = text.rstrip("\n") + (
        "\n\n## Performance\n\n"
        "`bench/run.sh` measures the service against its peers in one run; the latest\n"
        "figures ([chart](bench/results/latest.png)):\n\n" + block + "\n")
open(readme_path, "w").write(text)
