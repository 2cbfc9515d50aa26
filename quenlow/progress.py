"""The progress of a long step (a download, the compile under Wine, an
installer's install and removal): on a terminal, one line redrawn in place;
in a log, nothing, or with logged(), one line every LOG_SECONDS, so that a
log holds what happened and shows that a long step still moves.

scripts/release reads its stages' output through a pipe, and passes
QUENLOW_PROGRESS=terminal on to them when its own output is a terminal.
"""
import os
import sys
import time

VARIABLE = "QUENLOW_PROGRESS"
LOG_SECONDS = 5
last_logged = {}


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


def logged(label, done, total):
    """show() on a terminal; in a log, a line of `done` of `total` at most
    every LOG_SECONDS for each `label`, and only when `done` moved since
    the last: an installer that stages its files first stands at 0 for a
    while, and a log that said so every few seconds says nothing new."""
    if on_terminal():
        show(label, done, total)
        return
    now = time.monotonic()
    since, told = last_logged.setdefault(label, (now, done))
    if now - since >= LOG_SECONDS and done != told:
        last_logged[label] = (now, done)
        print(f"{label} {done}/{total}", flush=True)


def restart(label):
    """Forgets what was logged for `label`: a step of the same name begins
    again (a second install of one package)."""
    last_logged.pop(label, None)
