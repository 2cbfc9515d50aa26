"""The progress of a long step (a download, the compile under Wine): on a
terminal, one line redrawn in place; in a log, nothing, so that a log
holds only what happened.

scripts/release reads its stages' output through a pipe, and passes
QUENLOW_PROGRESS=terminal on to them when its own output is a terminal.
"""
import os
import sys

VARIABLE = "QUENLOW_PROGRESS"


def on_terminal():
    return os.environ.get(VARIABLE) == "terminal" or sys.stdout.isatty()


def show(label, done, total=None):
    """Redraws the progress line: `done` of `total`, or `done` alone."""
    if on_terminal():
        shown = f"{done}/{total}" if total else f"{done}"
        sys.stdout.write(f"\r{label} {shown}\033[K")
        sys.stdout.flush()


def end():
    """Clears the progress line, so the next line starts clean."""
    if on_terminal():
        sys.stdout.write("\r\033[K")
        sys.stdout.flush()
