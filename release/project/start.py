"""The start stage, scripts/release's last: the ZIP just made and verified
is started as `scripts/release run --screenshot` starts it, under Wine on
a display of its own, and the release is refused unless the application
proves it starts:

  - its first window shows within start-seconds (default 240);
  - asked then to close, as its close button would ask it, it ends, and
    Quenlow.exe ends with 0.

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
from ..packager import wine
from . import run

DEFAULT_SECONDS = 240


@dataclasses.dataclass(frozen=True)
class StartResult:
    """What the start stage hands the release's summary."""
    window: str           # the window's caption
    image: str            # the process that showed it, as pythonw.exe
    seconds: float        # from the launcher's start to the window
    screenshot: str       # where the screenshot is, once published
    wine: str             # the Wine it ran under, as it names itself


def check_tools():
    """The Wine loader, once every program the stage runs is here;
    refuses before any work."""
    return run.needed_programs(True, own_display=True)


def failure(started, seconds):
    """The refusal's lines for a start that did not prove the release."""
    lines = []
    if started.window is None:
        lines.append(f"no window of the application showed within {seconds:g} s"
                     if started.status is None else
                     "the application ended before any window of it showed")
    if started.status is None:
        lines.append("Quenlow.exe did not end when the application was asked to close, and "
                     "was stopped")
    elif started.status != 0:
        lines.append(f"Quenlow.exe ended with exit status {started.status}")
    for box in started.boxes:
        lines.append(box.told)
    for path, last in started.last_words:
        lines.append(f"{path}, which a message box named, ends:")
        lines += [f"  {line}" for line in last]
    if started.python_said:
        lines.append("run once more by the release's runtime\\python.exe, with Quenlow.exe's "
                     "flags, the application's standard error ends:")
        lines += [f"  {line}" for line in started.python_said]
    if started.window is None and not started.boxes:
        lines.append("nothing showed: no window, no message box; an application whose first "
                     "window waits for what this stage cannot give can set skip-start = true")
    return lines


def stage(loader, archive, screenshot, seconds, scratch):
    """Starts the release ZIP `archive` and refuses it unless its window
    showed and Quenlow.exe then ended with 0; the screenshot goes to
    `screenshot`. A StartResult."""
    started = run.run_release(loader, archive, [], shown_on=None, screenshot=screenshot,
                              close_after=seconds, window_seconds=seconds, scratch=scratch)
    if started.window is None or started.status != 0:
        raise Refusal("\n".join(f"the start stage: {line}"
                                for line in failure(started, seconds)))
    return StartResult(started.window.caption, started.window.image, started.window.after,
                       screenshot, wine.version(loader))


def published_screenshot(project_folder, release_base):
    """Where the start stage's screenshot of the release NAME-VERSION-win64
    is kept: beside dist/, in start/."""
    return os.path.join(project_folder, "start", f"{release_base}.png")
