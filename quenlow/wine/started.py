"""A release placed and started under Wine as its user would start it, in a
throwaway prefix that is gone at the end whatever happens: what
`scripts/release run`, the start stage (quenlow/project/start.py) and
`scripts/release test` (quenlow/project/app_tests.py) each do over it.

A ZIP is unpacked into C:\\users\\Public\\Quenlow and its Quenlow.exe
started there. An MSI is installed per user, as a double-click installs
it, into the folder its product name names, started from its Start-menu
shortcut's target ([INSTALLDIR]Quenlow.exe, in INSTALLDIR), then removed;
both show their progress, files done out of the package's. The caller's
environment is passed on, and the launcher's exit status is the run's.

What shows is read by the window watcher (window_watch.py), a Windows
program run beside the release. On a display that nobody sees, a message
box is printed with its text and answered as its OK button would answer
it. The application's first window counts as shown once it is painted and
settled (Settling), as its user would see it: painted as Windows says it
(no update region left in it or its visible children, which a window
drawn in one colour has as much as any), two captures
SETTLE_INTERVAL_SECONDS apart the same, and the window answering
messages. Asked to close means WM_CLOSE to its windows, as the close
button sends; one that has not ended
CLOSE_GRACE_SECONDS later is stopped. The prefix has Wine 8's gaps filled
where the Wine at hand has them (gaps.py), and each import of the
release's PEs that would still land on a Wine stub is named before the
start.

Quirk: a program that Explorer starts gets no standard handles, but under
Wine 8 a standard handle that is a regular file stops CPython at start-up
("init_sys_streams: ... Invalid handle"), so the output of a run sent to
a file killed the application. Here the launcher's input is a pipe and
its output /dev/null, whatever the caller's are: neither is a regular
file, and nothing the application prints reaches the caller's log, as
nothing does on Windows.
"""
import contextlib
import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

from .. import progress, tools
from . import prefix as wine
from ..refusal import Refusal
from . import built, gaps, window_watch

UNPACKED = ("users", "Public", "Quenlow")
# How long a window may take to show for --screenshot: a large application
# under Wine, compiling nothing, shows within a minute here.
WINDOW_WAIT_SECONDS = 120
CLOSE_GRACE_SECONDS = 30
# A window is shown, as its user sees it, once it is painted and settled:
# no paint pending, two captures this far apart the same, and answering
# messages.
SETTLE_INTERVAL_SECONDS = 0.5


def zip_names(path):
    """The member names of the ZIP at `path`; refuses a file that is not one."""
    try:
        with zipfile.ZipFile(path) as opened:
            return opened.namelist()
    except zipfile.BadZipFile:
        raise Refusal(f"{path}: not a ZIP archive") from None


def needed_programs(screenshot, own_display):
    loader = wine.loader()
    if loader is None:
        raise Refusal(f"Wine is not installed: Debian's {wine.PACKAGE} package brings it")
    needed = (([built.COMPILER] if built.needs_compiler() else []) +
              (["Xvfb"] if own_display else []) +
              (["import", "convert"] if screenshot else []))
    missing = [name for name in needed if shutil.which(name) is None]
    if missing:
        raise Refusal(f"{', '.join(missing)} not found: Debian's gcc-mingw-w64-x86-64, xvfb "
                      "and imagemagick bring them")
    return loader


def start_display(work):
    """(Xvfb process, DISPLAY) of a display that no one else uses."""
    read, write = os.pipe()
    process = tools.start(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                           "-screen", "0", "1280x800x24"], "starting a display to run on",
                          pass_fds=(write,), stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work)
    os.close(write)
    with os.fdopen(read) as answer:
        number = answer.readline().strip()
    if not number.isdigit():
        process.kill()
        raise Refusal("Xvfb did not start a display")
    return process, f":{number}"


def run_windows(loader, arguments, step):
    """A Windows program in the prefix, with pipes for its handles; its
    exit status."""
    ran = tools.run([*wine.without_randomization(), loader, *arguments], step, tool="wine",
                    check=False, input="", env=wine.environment(), lenient=True)
    return ran.returncode


def files_below(folder):
    return sum(len(names) for _, _, names in os.walk(folder))


def msiexec_followed(loader, arguments, step, folder, total, label, removing):
    """msiexec with `arguments`, its progress shown as the files below
    `folder` come (or, `removing`, go) out of `total`: a long install is
    minutes of silence otherwise. Its exit status."""
    began = time.monotonic()
    progress.restart(label)
    process = tools.start([*wine.without_randomization(), loader, *arguments], step,
                          tool="wine", env=wine.environment(), stdin=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def done():
        count = files_below(folder) if os.path.isdir(folder) else 0
        return total - count if removing else count

    try:
        while process.poll() is None:
            progress.logged(label, done(), total)
            time.sleep(0.5)
    finally:
        tools.stop(process)
        progress.end()
    # The last word, whatever the lines before said: msiexec may stage its
    # files before it puts them in place.
    print(f"{label} {done()}/{total} in {time.monotonic() - began:.1f} s", flush=True)
    return process.returncode


def product_name_of(msi):
    """The ProductName the package `msi` holds: its install folder's and
    its Start menu shortcut's name, read by msiinfo as a user's tools would
    (the installer's own writer is a layer above this one)."""
    exported = tools.run(["msiinfo", "export", msi, "Property"],
                         f"reading {os.path.basename(msi)}'s Property table", lenient=True)
    for line in exported.stdout.splitlines()[3:]:
        key, _, value = line.rstrip("\r").partition("\t")
        if key == "ProductName":
            return value
    raise Refusal(f"{msi}: its Property table names no ProductName")


def file_count_of(msi):
    """How many files the package `msi` installs: the rows of its File table."""
    exported = tools.run(["msiinfo", "export", msi, "File"],
                         f"reading {os.path.basename(msi)}'s File table", lenient=True)
    return max(len([line for line in exported.stdout.splitlines() if line.strip()]) - 3, 0)


def place(release, prefix, loader):
    """(Windows path of the Quenlow.exe to start, its folder on Linux, how
    to remove it or None)."""
    drive_c = os.path.join(prefix, "drive_c")
    if release.lower().endswith(".zip"):
        folder = os.path.join(drive_c, *UNPACKED)
        os.makedirs(folder)
        with zipfile.ZipFile(release) as opened:
            opened.extractall(folder)
        return "C:\\" + "\\".join(UNPACKED) + "\\Quenlow.exe", folder, None
    msi = wine.windows_path(release)
    # The install folder and the shortcut are named by the product.
    name = product_name_of(release)
    total = file_count_of(release)
    user = os.environ.get("USER") or "root"
    profile = os.path.join(drive_c, "users", user)
    folder = os.path.join(profile, "AppData", "Local", "Programs", name)
    status = msiexec_followed(loader, ["msiexec", "/i", msi, "/qn"], f"installing {release}",
                              folder, total, f"installing {os.path.basename(release)}: files",
                              removing=False)
    shortcut = os.path.join(profile, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                            "Programs", f"{name}.lnk")
    if status != 0 or not os.path.isfile(os.path.join(folder, "Quenlow.exe")):
        raise Refusal(f"{release}: msiexec could not install it per user (exit status "
                             f"{status})")
    if not os.path.isfile(shortcut):
        raise Refusal(f"{release}: the installer made no Start-menu shortcut")
    windows_folder = f"C:\\users\\{user}\\AppData\\Local\\Programs\\{name}"
    return windows_folder + "\\Quenlow.exe", folder, (["msiexec", "/x", msi, "/qn"], total)


def save_screen(path):
    tools.run(["import", "-window", "root", path], f"saving the screen to {path}")
    # Xvfb draws no desktop: the black around the windows is cut away.
    tools.run(["convert", path, "-trim", "+repage", "-bordercolor", "black",
               "-border", "12", path], f"trimming {path}")
    print(f"saved {path}")


def capture(state, path):
    """The window of `state` as the screen shows it, saved to `path`:
    (whether its area is one flat colour, a digest of its pixels)."""
    left, top = max(state.place[0], 0), max(state.place[1], 0)
    width, height = state.place[2] - left, state.place[3] - top
    tools.run(["import", "-window", "root", "-crop", f"{width}x{height}+{left}+{top}",
               "+repage", path], f"capturing the application's window into {path}")
    # %k: the number of distinct colours; %#: a digest of the pixels.
    said = tools.run(["convert", path, "-format", "%k %#", "info:"],
                     f"reading the capture {path}").stdout.split()
    return said[0] == "1", said[1]


@dataclasses.dataclass
class Settling:
    """How far the application's first window is from settled."""
    state: window_watch.State | None = None
    last: str | None = None          # the last capture's digest
    captured: int = 0
    next_at: float = 0.0
    # Whether the last capture was one flat colour: recorded, never a
    # reason, as a blank canvas is a painted window.
    flat: bool = False
    # What kept the window from settled at the last look.
    unsettled: tuple = ()

    def look(self, work, now):
        """Whether the window is painted and settled now: a capture every
        SETTLE_INTERVAL_SECONDS, kept in `work` as last-capture.png."""
        if self.state is None or now < self.next_at:
            return False
        self.next_at = now + SETTLE_INTERVAL_SECONDS
        width, height = self.state.size
        if width <= 0 or height <= 0:
            self.unsettled = ("no area on the screen",)
            return False
        self.flat, digest = capture(self.state, os.path.join(work, "last-capture.png"))
        self.captured += 1
        self.unsettled = unsettled_reasons(self.state, self.last, digest)
        self.last = digest
        return not self.unsettled


def unsettled_reasons(state, last_digest, digest):
    """What keeps a window of `state` from painted and settled, when its
    capture before had `last_digest` and this one `digest`: () when
    nothing does."""
    reasons = []
    if not state.painted:
        reasons.append("its paint still pending")
    if not state.answers:
        reasons.append("not answering messages")
    if digest != last_digest:
        reasons.append("still changing between captures")
    return tuple(reasons)


@dataclasses.dataclass
class Started:
    """What one start of a release showed, and how it ended."""
    # The launcher's exit status, or None when it had to be stopped.
    status: int | None = None
    # Every message box, in order: window_watch.Shown with its text.
    boxes: list = dataclasses.field(default_factory=list)
    # The application's first window, or None.
    window: window_watch.Shown | None = None
    screenshot: str | None = None
    # [(Windows path, its last lines)] of the files its boxes named.
    last_words: list = dataclasses.field(default_factory=list)
    # The last lines of what the application wrote to its standard output
    # and error when, after a failed start or an end before any window, it
    # was run again by runtime\python.exe (python_words).
    # None when it was not run so.
    python_said: list | None = None
    # When the launcher was started, by the wall clock: the files a box
    # names are shown only when the run wrote them.
    began: float = 0.0
    # When the first window was painted and settled, in the watch's seconds,
    # or None when it never was; and the last capture of it, when it was not.
    settled: float | None = None
    last_capture: str | None = None
    # When the application was asked to close, in the watch's seconds.
    asked_to_close: float | None = None
    # What kept the window from settled at its last look, when it never
    # settled.
    unsettled: tuple = ()
    # The information lines of the imports that land on a Wine stub.
    wine_gaps: tuple = ()


def close_application(loader, image):
    """Asks the application to close as its close button would: taskkill
    without /F posts WM_CLOSE to the image's top-level windows."""
    run_windows(loader, ["taskkill", "/IM", image], "closing the application")


def watch_release(launcher, watch, loader, *, press_ok, screenshot, close_after,
                  window_seconds, work):
    """Follows a started launcher to its end: prints each box and the
    application's first window as they show, and with `screenshot` saves
    it once the window is painted and settled (Settling), within
    `window_seconds`; asks the application to close when it is time. A
    Started."""
    started = Started()
    began = time.monotonic()
    settling = Settling()
    asked_at = None

    def ask_to_close(image):
        nonlocal asked_at
        close_application(loader, image)
        asked_at = time.monotonic()
        started.asked_to_close = asked_at - watch.started

    while launcher.poll() is None:
        for shown in watch.poll(0.2):
            if shown.kind == "box":
                started.boxes.append(shown)
                print(shown.told)
                if press_ok:
                    print("answered it with OK, as its button would: nobody sees this display")
            elif shown.kind == "state":
                if started.window is not None and shown.handle == started.window.handle:
                    settling.state = shown
            elif shown.is_application and started.window is None:
                started.window = shown
                print(f"the application's {window_watch.called(shown.caption)} ({shown.image}) "
                      f"showed after {shown.after:.1f} s", flush=True)
        now = time.monotonic()
        if screenshot and asked_at is None and started.window is not None and \
                settling.look(work, now):
            started.settled = now - watch.started
            print(f"its window was painted and settled after {started.settled:.1f} s"
                  + (" (drawn in one colour)" if settling.flat else ""), flush=True)
            save_screen(screenshot)
            started.screenshot = screenshot
            ask_to_close(started.window.image)
        if asked_at is None and press_ok:
            limit = window_seconds if screenshot else close_after
            if now - began > limit:
                if screenshot and started.window is not None:
                    started.last_capture = os.path.join(work, "last-capture.png") \
                        if settling.captured else None
                    started.unsettled = settling.unsettled
                    print(f"warning: the application's window was not painted and settled "
                          f"within {limit:g} s" + (f" ({', '.join(settling.unsettled)})"
                                                   if settling.unsettled else "")
                          + ", so no screenshot was saved", file=sys.stderr)
                elif screenshot:
                    print("warning: no window showed, so no screenshot was saved",
                          file=sys.stderr)
                print(f"asking the application to close after {limit:g} s, as its close "
                      "button would: nobody can see this display"
                      + ("" if screenshot else " (--close-after)"), flush=True)
                ask_to_close(started.window.image if started.window else "pythonw.exe")
        if asked_at is not None and now - asked_at > CLOSE_GRACE_SECONDS:
            print(f"warning: the application did not end within {CLOSE_GRACE_SECONDS} s of "
                  "being asked to close, so it was stopped", file=sys.stderr)
            tools.stop(launcher)
            return started
    started.status = launcher.returncode
    return started


def start_release(loader, program, arguments, folder, *, press_ok, screenshot, close_after,
                  window_seconds, watcher, work):
    """Starts the placed release's Quenlow.exe with `arguments` and follows
    it to its end beside the window watcher: a Started."""
    print(f"starting {program}" + "".join(f" {item}" for item in arguments), flush=True)
    watch = window_watch.start(watcher, loader, wine.environment(), press_ok)
    began = time.time()
    launcher = None
    try:
        launcher = tools.start([*wine.without_randomization(), loader, program, *arguments],
                               f"starting {program}", tool="wine", env=wine.environment(),
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=folder)
        if press_ok or screenshot:
            started = watch_release(launcher, watch, loader, press_ok=press_ok,
                                    screenshot=screenshot, close_after=close_after,
                                    window_seconds=window_seconds, work=work)
        else:
            started = Started(status=launcher.wait())
        # A second before the start: file times are whole seconds on some
        # file systems.
        started.began = began - 1
        # A box that showed as the launcher ended is still told.
        for shown in watch.poll(0.5):
            if shown.kind == "box":
                started.boxes.append(shown)
                print(shown.told)
        return started
    finally:
        tools.stop(launcher)
        tools.stop(watch.process, grace_seconds=5)


# A Windows path that a box names, such as a crash report's.
# How long the run by runtime\python.exe after a failed start may take.
PYTHON_WORDS_SECONDS = 60
NAMED_FILE = re.compile(r"[A-Za-z]:\\[^\r\n\t\"<>|?*]+")
LAST_WORDS_LINES = 20


def last_words(boxes, prefix, since=0.0):
    """[(Windows path, its last lines)] of each file that a message box
    named, that is there in the prefix and that was written since `since`
    (the wall clock's time of the start): where an application (the
    example's crash report, say) left its own account of what happened. A
    traceback's box names the release's own modules too, which the run did
    not write and which are no account of it."""
    found = []
    for box in boxes:
        for named in NAMED_FILE.findall(box.text or ""):
            named = named.rstrip(" .")
            drive, _, rest = named.partition(":\\")
            if drive.lower() != "c":
                continue
            path = os.path.join(prefix, "drive_c", *rest.split("\\"))
            if os.path.isfile(path) and os.path.getmtime(path) >= since and \
                    named not in [seen for seen, _ in found]:
                with open(path, encoding="utf-8", errors="replace") as source:
                    lines = source.read().splitlines()
                found.append((named, lines[-LAST_WORDS_LINES:]))
    return found


def python_command(loader, program, *arguments):
    """The command that runs the placed release's own runtime\python.exe,
    with Quenlow.exe's flags, on `arguments`, and the variables Quenlow.exe
    sets for it: (command, {name: value})."""
    windows = program.rpartition("\\")[0]
    variables = {"TCL_LIBRARY": windows + "\\runtime\\tcl\\tcl8.6",
                 "TK_LIBRARY": windows + "\\runtime\\tcl\\tk8.6"}
    return ([*wine.without_randomization(), loader, windows + "\\runtime\\python.exe", "-E",
             "-s", "-B", *arguments], variables)


def python_words(loader, placed, arguments, watcher):
    """The last lines of what the application wrote to its standard output
    and error, run once more as Quenlow.exe runs it but by
    runtime\python.exe, which has them, where pythonw.exe has none: a
    traceback, or the words of an entry point that ends at once, that a
    windowless start loses. None when the release has no python.exe, or
    the run outlives PYTHON_WORDS_SECONDS (it did not end that way). A
    traceback is kept whole (account_of)."""
    if not os.path.isfile(os.path.join(placed.folder, "runtime", "python.exe")):
        return None
    windows = placed.program.rpartition("\\")[0]
    command, variables = python_command(loader, placed.program, windows + "\\studio\\app.py",
                                        *arguments)
    print("running it once more by runtime\\python.exe, to read what it writes to its "
          "standard error", flush=True)
    # A box it shows would wait for ever: answered, as on the start.
    watch = window_watch.start(watcher, loader, wine.environment(), press_ok=True)
    python = None
    try:
        python = tools.start(command, "running the application by runtime\\python.exe",
                             tool="wine", env=wine.environment(variables),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, cwd=placed.folder)
        try:
            said, _ = python.communicate(timeout=PYTHON_WORDS_SECONDS)
        except subprocess.TimeoutExpired:
            return None
    finally:
        tools.stop(python)
        tools.stop(watch.process, grace_seconds=5)
    return account_of(said.decode("utf-8", "backslashreplace").splitlines())


TRACEBACK_HEADER = "Traceback (most recent call last):"
# The most lines of a traceback shown whole; a longer one loses its middle.
TRACEBACK_LINES = 120


def account_of(lines):
    """What the re-run wrote, as a refusal shows it: a traceback whole,
    from its first `Traceback (most recent call last):` (a chained one
    starts there too) to its last line, as the frame that failed and the
    error are at its end and the call that led there at its start; its
    middle cut past TRACEBACK_LINES, saying how many lines went. Without
    a traceback, the last LAST_WORDS_LINES lines, saying how many came
    before. Blank lines are left out."""
    lines = [line for line in lines if line.strip()]
    headers = [at for at, line in enumerate(lines) if line.strip() == TRACEBACK_HEADER]
    if not headers:
        left_out = len(lines) - LAST_WORDS_LINES
        if left_out <= 0:
            return lines
        return [f"[{left_out} earlier line(s) left out]"] + lines[-LAST_WORDS_LINES:]
    told = lines[headers[0]:]
    if len(told) <= TRACEBACK_LINES:
        return told
    head = TRACEBACK_LINES // 3
    tail = TRACEBACK_LINES - head
    return told[:head] + [f"[{len(told) - head - tail} line(s) of the traceback left out]"] + \
        told[-tail:]


@contextlib.contextmanager
def environment_of_run(work):
    """The run's own Wine prefix and TMPDIR in this process's environment,
    and DISPLAY as it was, all put back at the end."""
    saved = {name: os.environ.get(name) for name in ("WINEPREFIX", "TMPDIR", "DISPLAY")}
    # Quirk: tempfile reads TMPDIR once, at its first use, and keeps the
    # answer; a first use in here would keep this run's folder, gone at its
    # end, as the process's temporary folder for ever after.
    saved_tempdir = tempfile.tempdir
    os.environ["WINEPREFIX"] = os.path.join(work, "prefix")
    # Wine makes a wine-XXXXXX folder of its own in TMPDIR and leaves it,
    # and finds the prefix's server under it.
    os.environ["TMPDIR"] = os.path.join(work, "tmp")
    os.makedirs(os.environ["TMPDIR"])
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        tempfile.tempdir = saved_tempdir


@dataclasses.dataclass(frozen=True)
class Placed:
    """A release placed in a throwaway prefix, as a user places it."""
    work: str       # the run's own folder: its prefix, its TMPDIR, its helpers
    program: str    # the Windows path of the Quenlow.exe to start
    folder: str     # the release's folder, on Linux
    # Each import of the release that still lands on a Wine stub, as told.
    wine_gaps: tuple = ()


@contextlib.contextmanager
def placed_release(loader, release, *, own_display, scratch=None):
    """`release` (a ZIP or an MSI) placed in a new prefix of its own, made
    in `scratch` (else TMPDIR) with Wine's gaps filled, on a display of its
    own when `own_display`: a Placed. At the end an MSI is removed again,
    and the prefix's Wine, the display and the prefix are gone, whatever
    happened. Each import of the release that still lands on a Wine stub
    is named first: information, not a warning, as Windows has it."""
    work = tempfile.mkdtemp(prefix="quenlow-run-", dir=scratch)
    display = None
    try:
        with environment_of_run(work):
            if own_display:
                display, os.environ["DISPLAY"] = start_display(work)
            problem = wine.ensure_prefix(loader)
            if problem:
                raise Refusal(problem)
            program, folder, removal = place(release, os.environ["WINEPREFIX"], loader)
            told = tuple(gaps.release_lines(folder))
            for line in told:
                print(line)
            try:
                yield Placed(work, program, folder, told)
            finally:
                if removal:
                    arguments, total = removal
                    removed = msiexec_followed(
                        loader, arguments, f"removing {release}", folder, total,
                        f"removing {os.path.basename(release)}: files", removing=True)
                    print("removed the installed release" if removed == 0 else
                          f"warning: msiexec /x ended with {removed}")
    finally:
        server = os.path.join(os.path.dirname(loader), "wineserver")
        if os.path.isfile(server):
            tools.run([server, "-k"], "ending the prefix's Wine", tool="wineserver",
                      check=False, lenient=True, env=dict(
                          os.environ, WINEPREFIX=os.path.join(work, "prefix"),
                          TMPDIR=os.path.join(work, "tmp")))
        tools.stop(display)
        shutil.rmtree(work, ignore_errors=True)


def run_release(loader, release, arguments, *, shown_on, screenshot, close_after,
                window_seconds=WINDOW_WAIT_SECONDS, scratch=None, capture_to=None):
    """Starts `release` (a ZIP or an MSI) as a user would, placed in a
    throwaway prefix, on the display `shown_on` or, when it is None, on one
    of its own, and follows it to its end: a Started, with the last words
    of what its boxes named. The last capture of a window that never
    settled is kept at `capture_to`, else beside the screenshot asked for,
    as NAME.last-capture.png: the run's folder goes."""
    with placed_release(loader, release, own_display=shown_on is None,
                        scratch=scratch) as placed:
        watcher = window_watch.build()
        started = start_release(loader, placed.program, arguments, placed.folder,
                                press_ok=shown_on is None, screenshot=screenshot,
                                close_after=close_after, window_seconds=window_seconds,
                                watcher=watcher, work=placed.work)
        if started.last_capture and os.path.isfile(started.last_capture):
            kept = capture_to or os.path.splitext(screenshot)[0] + ".last-capture.png"
            os.makedirs(os.path.dirname(kept), exist_ok=True)
            shutil.copyfile(started.last_capture, kept)
            started.last_capture = kept
        started.last_words = last_words(started.boxes, os.environ["WINEPREFIX"], started.began)
        started.wine_gaps = placed.wine_gaps
        status = 1 if started.status is None else started.status
        print(f"Quenlow.exe ended with exit status {status}" +
              (" (it was stopped)" if started.status is None else ""))
        ended_first = started.status == 0 and started.window is None and \
            (shown_on is None or screenshot is not None)
        # A window that settled and was closed ended by its own choice; run
        # again, it would only show the window to nobody until the limit.
        closed_well = started.settled is not None and started.asked_to_close is not None
        if (started.status not in (0, None) and not started.last_words
                and not closed_well) or ended_first:
            started.python_said = python_words(loader, placed, arguments, watcher)
        return started
