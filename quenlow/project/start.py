"""The start stage, scripts/release's last: the ZIP just made and verified
is started as `scripts/release run --screenshot` starts it, under Wine on
a display of its own, and the release is refused unless the application
proves it starts:

  - its first window shows, and is painted and settled as its user would
    see it (quenlow/wine/started.py's Settling: no paint pending in it or
    its visible children, the same in two captures, answering messages),
    within start-seconds (default 240); the screenshot is taken then;
  - no message box shows before that: the user would see it first;
  - asked then to close, as its close button would ask it, it ends, and
    Quenlow.exe ends with 0. A box shown while it closes is a warning.

A refusal says what the stage saw: the launcher's exit status, the text of
every message box that showed, and the last lines of each file a box
named (the example application's crash report, say), never only "timed
out". The screenshot is kept beside dist/, in start/, where the summary
names it: it is no file of the release. skip-start = true leaves the
stage out, for an application whose first window waits for what the
stage cannot give.
"""
import dataclasses
import os

from ..refusal import Refusal
from ..wine import prefix as wine
from ..wine import started as under_wine
from ..wine import window_watch

DEFAULT_SECONDS = 240


@dataclasses.dataclass(frozen=True)
class StartResult:
    """What the start stage hands the release's summary."""
    window: str           # the window's caption
    image: str            # the process that showed it, as pythonw.exe
    seconds: float        # from the launcher's start to the window's first map
    screenshot: str       # where the screenshot is, once published
    wine: str             # the Wine it ran under, as it names itself
    settled: float = 0.0  # from the launcher's start to the window painted and settled
    # Every message box that showed, each as one line with its text.
    boxes: tuple = ()
    # Of those, the ones shown while the application closed.
    closing_boxes: tuple = ()
    # Each import of the release that lands on a Wine stub, as the start
    # named it: a warning of the summary.
    wine_gaps: tuple = ()


def check_tools():
    """The Wine loader, once every program the stage runs is here;
    refuses before any work."""
    return under_wine.needed_programs(True, own_display=True)


def failure(started, seconds):
    """The refusal's lines for a start that did not prove the release."""
    lines = []
    early = early_boxes(started)
    if started.window is not None and started.settled is None:
        shown = (f"the application's {window_watch.called(started.window.caption)} showed "
                 f"after {started.window.after:.1f} s")
        if started.asked_to_close is None and started.status is not None:
            lines.append(f"{shown}, but the application ended before it was painted and "
                         "settled")
        else:
            lines.append(f"{shown} but was not painted and settled within {seconds:g} s ("
                         + (", ".join(started.unsettled) if started.unsettled else
                            "never captured")
                         + ")" + (f"; its last capture: {started.last_capture}"
                                  if started.last_capture else ""))
    if early and started.settled is not None:
        lines.append("a message box showed before the window was painted and settled: the "
                     "user would see it first")
    if started.window is None:
        lines.append(f"no window of the application showed within {seconds:g} s"
                     if started.status is None else
                     "the application ended before any window of it showed")
    if started.status is None:
        lines.append("Quenlow.exe did not end when the application was asked to close, and "
                     "was stopped")
    elif started.status != 0:
        lines.append(f"Quenlow.exe ended with exit status {started.status}")
        if started.settled is not None and started.asked_to_close is not None \
                and not started.last_words:
            lines.append(f"the application's window showed as its user sees it, and it ended "
                         f"with {started.status} once it was asked to close, as a user closes it: "
                         f"it failed as it closed, or its entry point returns {started.status} "
                         "after a normal close, which needs a studio/app.py of its own that "
                         "ends with 0 then")
    for box in started.boxes:
        lines.append(box.told)
    for path, last in started.last_words:
        lines.append(f"{path}, which a message box named, ends:")
        lines += [f"  {line}" for line in last]
    ended_first = started.window is None and started.status == 0
    if ended_first:
        lines.append("an entry point that ends at once is the likely cause: app.py must start "
                     "the application's window and wait in its main loop")
    if started.python_said:
        lines.append("run once more by the release's runtime\\python.exe, with Quenlow.exe's "
                     "flags, what the application wrote ends:")
        lines += [f"  {line}" for line in started.python_said]
    elif ended_first and started.python_said is not None:
        lines.append("run once more by the release's runtime\\python.exe, with Quenlow.exe's "
                     "flags, the application wrote nothing")
    if started.window is None and not started.boxes and not ended_first:
        lines.append("nothing showed: no window, no message box; an application whose first "
                     "window waits for what this stage cannot give can set skip-start = true")
    return lines


def early_boxes(started):
    """The boxes that showed before the window was painted and settled."""
    return [box for box in started.boxes
            if started.settled is None or box.after <= started.settled]


def closing_boxes(started):
    """The boxes that showed once the application was asked to close."""
    return [box for box in started.boxes
            if started.asked_to_close is not None and box.after >= started.asked_to_close]


def stage(loader, archive, screenshot, seconds, scratch, kept_capture):
    """Starts the release ZIP `archive` and refuses it unless its window
    was painted and settled with no box before it, and Quenlow.exe then
    ended with 0; the screenshot goes to `screenshot`. A StartResult. The
    last capture of a window that never settled is kept at `kept_capture`,
    out of `scratch`, which goes with the refused release, and named."""
    started = under_wine.run_release(loader, archive, [], shown_on=None, screenshot=screenshot,
                                     close_after=seconds, window_seconds=seconds,
                                     scratch=scratch, capture_to=kept_capture)
    if started.window is None or started.status != 0 or started.settled is None or \
            early_boxes(started):
        raise Refusal("\n".join(f"the start stage: {line}"
                                for line in failure(started, seconds)))
    return StartResult(started.window.caption, started.window.image, started.window.after,
                       screenshot, wine.version(loader), started.settled,
                       tuple(box.told for box in started.boxes),
                       tuple(box.told for box in closing_boxes(started)),
                       tuple(started.wine_gaps))


def published_screenshot(project_folder, release_base):
    """Where the start stage's screenshot of the release NAME-VERSION-win64
    is kept: beside dist/, in start/."""
    return os.path.join(project_folder, "start", f"{release_base}.png")


def kept_capture(project_folder, release_base):
    """Where the last capture of a window that never settled is kept, for
    the user to look at: beside the screenshot's place."""
    return os.path.join(project_folder, "start", f"{release_base}.last-capture.png")
