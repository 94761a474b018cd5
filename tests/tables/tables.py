"""Reads the project's tables by name (builds, environments, kernels, ...,
the files of this folder, and the classifier's tables (outcomes,
reasons, machines, conditions, errors), which ship with it in kernel-ci/) for the Python scripts, as tables.sh
does for the shell ones: text files of one row a line, blank-separated
columns, and comment lines that begin with '#'. The comment line just
above the first row names the columns; the last column runs to the end of
the line, as written."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SHIPPED = ("outcomes", "reasons", "machines", "conditions", "errors")


def table_file(name):
    """The file of table NAME."""
    return HERE.parent.parent / "kernel-ci" / name if name in SHIPPED else HERE / name


def table(name):
    """The rows of table NAME, each a dict by column name. A row with
    fewer columns than the names ends the script, saying so."""
    path = table_file(name)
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
