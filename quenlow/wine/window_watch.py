"""The window watcher: window_watch.c, built here with Debian's mingw-w64
and run under Wine beside a started release, in its prefix and on its
display. It reports each top-level window as it shows, with the process
that owns it, and each message box with its text; given press_ok, it
answers each box as its OK button would.

X11 shows a Wine window's caption, never a message box's text, so the
text is read where Windows keeps it: the box's own static control, by the
Windows API, from a Windows program.
"""
import dataclasses
import os
import select
import subprocess
import time

from .. import tools
from ..refusal import Refusal
from . import built

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "window_watch.c")
PROGRAM = "window_watch.exe"
# What shows no application: Wine's own shell, the launcher (whose only
# window is its message box) and the watcher.
NOT_THE_APPLICATION = ("explorer.exe", "quenlow.exe", PROGRAM, "?")
ESCAPES = {"t": "\t", "n": "\n", "r": "\r", "\\": "\\"}


@dataclasses.dataclass(frozen=True)
class Shown:
    """One window as it first showed: a message box has its text."""
    kind: str       # "window" or "box"
    image: str      # the owning process's file name, as pythonw.exe
    caption: str
    text: str | None
    # Seconds since the watch began.
    after: float
    # A window's handle, as the watcher's state lines name it.
    handle: str | None = None

    @property
    def told(self):
        """The box as one line of a report: its text's lines run together."""
        return f"{self.image} showed a message box, \"{self.caption}\": " + \
            " ".join((self.text or "").split())

    @property
    def is_application(self):
        return self.kind == "window" and self.image.lower() not in NOT_THE_APPLICATION


@dataclasses.dataclass(frozen=True)
class State:
    """A shown window's state: whether it answers messages, whether it and
    its visible children have painted (no update region left), and where
    it is on the screen, as (left, top, right, bottom)."""
    handle: str
    answers: bool
    painted: bool
    place: tuple
    after: float
    kind: str = "state"
    is_application = False

    @property
    def size(self):
        return self.place[2] - self.place[0], self.place[3] - self.place[1]


def called(caption):
    """How a window is named in a report: by its caption, or as untitled
    (Thonny's first-run dialog has none)."""
    return f'window "{caption}"' if caption else "untitled window"


def build():
    """The watcher's path: built once into the cache (built.py)."""
    return built.program(SOURCE, PROGRAM, ["-luser32"])


def unescaped(text):
    found, at = [], 0
    while at < len(text):
        if text[at] == "\\" and at + 1 < len(text) and text[at + 1] in ESCAPES:
            found.append(ESCAPES[text[at + 1]])
            at += 2
        else:
            found.append(text[at])
            at += 1
    return "".join(found)


def parsed(line, after):
    """A Shown from one of the watcher's lines, or None."""
    fields = line.split("\t")
    if fields[0] == "window" and len(fields) == 4:
        return Shown("window", unescaped(fields[1]), unescaped(fields[2]), None, after,
                     fields[3].lower())
    if fields[0] == "state" and len(fields) == 5 and fields[2] in ("answers", "hung") and \
            fields[3] in ("painted", "pending"):
        place = fields[4].split()
        if len(place) == 4 and all(part.lstrip("-").isdigit() for part in place):
            return State(fields[1].lower(), fields[2] == "answers", fields[3] == "painted",
                         tuple(int(part) for part in place), after)
        return None
    if fields[0] == "box" and len(fields) == 4:
        return Shown("box", unescaped(fields[1]), unescaped(fields[2]),
                     unescaped(fields[3]), after)
    return None


@dataclasses.dataclass
class Watch:
    """A running watcher: poll() gives what showed since the last call,
    and each shown window's State as it changes."""
    process: subprocess.Popen
    started: float
    pending: bytes = b""

    def poll(self, seconds=0.0):
        """[Shown or State] that the watcher reported, waiting up to `seconds`."""
        readable, _, _ = select.select([self.process.stdout], [], [], seconds)
        if not readable:
            return []
        block = os.read(self.process.stdout.fileno(), 1 << 16)
        *lines, self.pending = (self.pending + block).split(b"\n")
        after = time.monotonic() - self.started
        return [shown for shown in (parsed(line.decode("utf-8", "backslashreplace"), after)
                                    for line in lines) if shown]


# How long the watcher may take to say it runs: a Wine start, and the
# prefix's wineserver with it.
READY_SECONDS = 120


def start(program, loader, environment, press_ok):
    """The watcher started under Wine with `environment` (its prefix and
    display), once it said it runs; stop it with tools.stop(watch.process).

    Quirk: the first Wine program of a new prefix starts its wineserver,
    which ends, removing its folder under TMPDIR, when its last program
    does. A second program started while the first is still coming up was
    seen to fail with "wine: chdir to …/server-…: No such file or
    directory" (release test, once in a suite run), so the caller's next
    program waits for the watcher's "ready"."""
    if not os.path.isfile(program):
        raise Refusal(f"no window watcher at {program}")
    process = tools.start([loader, program, *(["--press-ok"] if press_ok else [])],
                          "watching the release's windows", tool="wine", env=environment,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    watch = Watch(process, time.monotonic())
    deadline = time.monotonic() + READY_SECONDS
    while b"\n" not in watch.pending:
        left = deadline - time.monotonic()
        readable = select.select([process.stdout], [], [], max(left, 0))[0] if left > 0 else []
        block = os.read(process.stdout.fileno(), 1 << 16) if readable else b""
        if not block:
            tools.stop(process)
            raise Refusal("the window watcher did not start under Wine"
                          + (f" within {READY_SECONDS} s" if left <= 0 else
                             f" (exit status {process.poll()})"))
        watch.pending += block
    first, _, watch.pending = watch.pending.partition(b"\n")
    if first.strip() != b"ready":
        watch.pending = first + b"\n" + watch.pending
    watch.started = time.monotonic()
    return watch
