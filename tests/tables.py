"""Reads the project's tables (tests/builds, tests/environments,
kernel-ci/outcomes, ...) for the Python scripts, as tests/tables.sh does
for the shell ones: text files of one row a line, blank-separated columns,
and comment lines that begin with '#'. The comment line just above the
first row names the columns; the last column runs to the end of the line,
as written."""

import sys
from pathlib import Path


def table(path):
    """The rows of the table at path, each a dict by column name. A row
    with fewer columns than the names ends the script, saying so."""
    rows, header, names = [], "", []
    for text in Path(path).read_text(errors="replace").splitlines():
        if text.startswith("#"):
            header = text[1:]
            continue
        if not text.strip():
            continue
        names = names or header.split()
        values = text.split(None, len(names) - 1)
        if len(values) < len(names):
            sys.exit(f"{path}: no {names[len(values)]} in `{text}`")
        rows.append(dict(zip(names, values)))
    return rows
