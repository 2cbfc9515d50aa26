"""scripts/release run [--headless] [--screenshot FILE] [--close-after SECONDS]
[ZIP|MSI] [ARGS...]: the release started as a user would, under Wine, in a
throwaway prefix that is gone at the end whatever happens.

It runs on the user's own display when DISPLAY names one (an X server, or
XWayland's): the user sees the application, uses it and closes it, and
run waits for that. Without a display, or with --headless, it runs on an
Xvfb display of its own, and there it never waits on what nobody can see:
  - a message box (the launcher's, or the application's) is printed with
    its text and answered as its OK button would answer it;
  - with --screenshot, the screen is saved once the application's window
    shows, and the application is then asked to close;
  - without it, the application is asked to close after --close-after
    seconds.
Asked to close means WM_CLOSE to its windows, as the close button sends.
One that has not ended CLOSE_GRACE_SECONDS later is stopped.

A ZIP is unpacked into C:\\users\\Public\\Quenlow and its Quenlow.exe
started there. An MSI is installed per user, as a double-click installs
it, started from its Start-menu shortcut's target ([INSTALLDIR]Quenlow.exe,
in INSTALLDIR), then removed. ARGS go to Quenlow.exe unchanged, the
caller's environment is passed on, and the launcher's exit status is the
command's.

What shows is read by the window watcher (release/wine/window_watch.py),
a Windows program run beside the release. The prefix has Wine 8's gaps
filled (release/wine/gaps.py), and each import of the release's PEs that
would still land on a Wine stub is named before the start.

Quirk: a program that Explorer starts gets no standard handles, but under
Wine 8 a standard handle that is a regular file stops CPython at start-up
("init_sys_streams: ... Invalid handle"), so the output of a run sent to
a file killed the application. Here the launcher's input is a pipe and
its output /dev/null, whatever the caller's are: neither is a regular
file, and nothing the application prints reaches the caller's log, as
nothing does on Windows.
"""
import argparse
import contextlib
import dataclasses
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

from ..refusal import Refusal
from .. import tools
from ..packager import wine
from ..wine import gaps, window_watch

UNPACKED = ("users", "Public", "Quenlow")
# How long a window may take to show for --screenshot: a large application
# under Wine, compiling nothing, shows within a minute here.
WINDOW_WAIT_SECONDS = 120
# Without --screenshot, on a display of its own.
CLOSE_AFTER_SECONDS = 60
CLOSE_GRACE_SECONDS = 30
PAINT_SECONDS = 2


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1
    if not 0 < value <= 24 * 3600:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds up to a day")
    return value


def parse_arguments(arguments):
    parser = argparse.ArgumentParser(
        prog="scripts/release run",
        description="Start a release as a user would, under Wine, in a prefix of its own: a "
                    "ZIP unpacked, or an MSI installed per user. It shows on your display "
                    "when DISPLAY names one; otherwise on a display of its own, where message "
                    "boxes are printed and answered and the application is closed for you.")
    parser.add_argument("--headless", action="store_true",
                        help="run on a display of its own even when DISPLAY names one")
    parser.add_argument("--screenshot", metavar="FILE",
                        help="save the screen as a PNG once the application's window shows, "
                             "then close the window as its close button would")
    parser.add_argument("--close-after", metavar="SECONDS", type=seconds,
                        default=CLOSE_AFTER_SECONDS,
                        help="on a display of its own and without --screenshot, ask the "
                             "application to close after this long (default: %(default)s)")
    parser.add_argument("release", nargs="?", metavar="ZIP|MSI",
                        help="the release (default: the one ZIP in ./dist)")
    parser.add_argument("arguments", nargs=argparse.REMAINDER, metavar="ARGS",
                        help="passed to Quenlow.exe unchanged")
    return parser.parse_args(arguments)


def release_zips(folder):
    return sorted(glob.glob(os.path.join(folder, "*-win64.zip")))


def chosen_release(given):
    if given:
        path = os.path.abspath(given)
    else:
        found = release_zips("dist")
        if len(found) != 1:
            raise Refusal("give the release to run: ./dist holds "
                                 + (f"{len(found)} ZIPs" if found else "no NAME-VERSION-win64.zip"))
        path = os.path.abspath(found[0])
    if os.path.isdir(path):
        # A project's folder, as scripts/release and its test command take.
        found = release_zips(os.path.join(path, "dist"))
        raise Refusal(f"{path}: a folder, not a release: give the ZIP or MSI to run"
                      + (f", e.g. {found[-1]}" if found else ""))
    if not os.path.isfile(path):
        raise Refusal(f"{path}: no such file")
    if path.lower().endswith(".zip"):
        if "Quenlow.exe" not in zip_names(path):
            raise Refusal(f"{path}: no Quenlow.exe at its top")
    elif not path.lower().endswith(".msi"):
        raise Refusal(f"{path}: neither a release ZIP nor an MSI")
    return path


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
    needed = ([window_watch.COMPILER] + (["Xvfb"] if own_display else []) +
              (["import", "convert"] if screenshot else []))
    missing = [name for name in needed if shutil.which(name) is None]
    if missing:
        raise Refusal(f"{', '.join(missing)} not found: Debian's gcc-mingw-w64-x86-64, xvfb "
                      "and imagemagick bring them")
    return loader


def users_display(args):
    """The display the user sees, or None: DISPLAY (XWayland sets it too)."""
    return None if args.headless else (os.environ.get("DISPLAY") or None)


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
    status = run_windows(loader, ["msiexec", "/i", msi, "/qn"], f"installing {release}")
    user = os.environ.get("USER") or "root"
    profile = os.path.join(drive_c, "users", user)
    folder = os.path.join(profile, "AppData", "Local", "Programs", "Quenlow")
    shortcut = os.path.join(profile, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                            "Programs", "Quenlow.lnk")
    if status != 0 or not os.path.isfile(os.path.join(folder, "Quenlow.exe")):
        raise Refusal(f"{release}: msiexec could not install it per user (exit status "
                             f"{status})")
    if not os.path.isfile(shortcut):
        raise Refusal(f"{release}: the installer made no Start-menu shortcut")
    windows_folder = f"C:\\users\\{user}\\AppData\\Local\\Programs\\Quenlow"
    return windows_folder + "\\Quenlow.exe", folder, ["msiexec", "/x", msi, "/qn"]


def save_screen(path):
    time.sleep(PAINT_SECONDS)
    tools.run(["import", "-window", "root", path], f"saving the screen to {path}")
    # Xvfb draws no desktop: the black around the windows is cut away.
    tools.run(["convert", path, "-trim", "+repage", "-bordercolor", "black",
               "-border", "12", path], f"trimming {path}")
    print(f"saved {path}")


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
    # The last lines of Python's standard error when the application, after
    # a failed start, was run again by runtime\python.exe (python_words).
    python_said: list = dataclasses.field(default_factory=list)


def close_application(loader, image):
    """Asks the application to close as its close button would: taskkill
    without /F posts WM_CLOSE to the image's top-level windows."""
    run_windows(loader, ["taskkill", "/IM", image], "closing the application")


def watch_release(launcher, watch, loader, *, press_ok, screenshot, close_after,
                  window_seconds):
    """Follows a started launcher to its end: prints each box and the
    application's first window as they show, saves the screenshot, and
    asks the application to close when it is time. A Started."""
    started = Started()
    began = time.monotonic()
    asked_at = None
    while launcher.poll() is None:
        for shown in watch.poll(0.2):
            if shown.kind == "box":
                started.boxes.append(shown)
                print(shown.told)
                if press_ok:
                    print("answered it with OK, as its button would: nobody sees this display")
            elif shown.is_application and started.window is None:
                started.window = shown
                print(f"the application's {window_watch.called(shown.caption)} ({shown.image}) "
                      f"showed after {shown.after:.1f} s", flush=True)
                if screenshot and asked_at is None:
                    save_screen(screenshot)
                    started.screenshot = screenshot
                    close_application(loader, shown.image)
                    asked_at = time.monotonic()
        now = time.monotonic()
        if asked_at is None and press_ok:
            limit = window_seconds if screenshot else close_after
            if now - began > limit:
                if screenshot:
                    print("warning: no window showed, so no screenshot was saved",
                          file=sys.stderr)
                print(f"asking the application to close after {limit:g} s, as its close "
                      "button would: nobody can see this display"
                      + ("" if screenshot else " (--close-after)"), flush=True)
                close_application(loader, started.window.image if started.window
                                  else "pythonw.exe")
                asked_at = now
        if asked_at is not None and now - asked_at > CLOSE_GRACE_SECONDS:
            print(f"warning: the application did not end within {CLOSE_GRACE_SECONDS} s of "
                  "being asked to close, so it was stopped", file=sys.stderr)
            tools.stop(launcher)
            return started
    started.status = launcher.returncode
    return started


def start_release(loader, program, arguments, folder, *, press_ok, screenshot, close_after,
                  window_seconds, watcher):
    """Starts the placed release's Quenlow.exe with `arguments` and follows
    it to its end beside the window watcher: a Started."""
    print(f"starting {program}" + "".join(f" {item}" for item in arguments), flush=True)
    watch = window_watch.start(watcher, loader, wine.environment(), press_ok)
    launcher = None
    try:
        launcher = tools.start([*wine.without_randomization(), loader, program, *arguments],
                               f"starting {program}", tool="wine", env=wine.environment(),
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=folder)
        if press_ok or screenshot:
            started = watch_release(launcher, watch, loader, press_ok=press_ok,
                                    screenshot=screenshot, close_after=close_after,
                                    window_seconds=window_seconds)
        else:
            started = Started(status=launcher.wait())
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


def last_words(boxes, prefix):
    """[(Windows path, its last lines)] of each file that a message box
    named and that is there in the prefix: where an application (the
    example's crash report, say) left its own account of what happened."""
    found = []
    for box in boxes:
        for named in NAMED_FILE.findall(box.text or ""):
            named = named.rstrip(" .")
            drive, _, rest = named.partition(":\\")
            if drive.lower() != "c":
                continue
            path = os.path.join(prefix, "drive_c", *rest.split("\\"))
            if os.path.isfile(path) and named not in [seen for seen, _ in found]:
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
    """The last lines of what the application wrote to its standard error,
    run once more as Quenlow.exe runs it but by runtime\python.exe, which
    has one, where pythonw.exe has none: a traceback that a windowless
    start loses. [] when the release has no python.exe, or the run outlives
    PYTHON_WORDS_SECONDS (it did not fail that way)."""
    if not os.path.isfile(os.path.join(placed.folder, "runtime", "python.exe")):
        return []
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
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, cwd=placed.folder)
        try:
            _, said = python.communicate(timeout=PYTHON_WORDS_SECONDS)
        except subprocess.TimeoutExpired:
            return []
    finally:
        tools.stop(python)
        tools.stop(watch.process, grace_seconds=5)
    lines = [line for line in said.decode("utf-8", "backslashreplace").splitlines()
             if line.strip()]
    return lines[-LAST_WORDS_LINES:] if python.returncode != 0 else []


@contextlib.contextmanager
def environment_of_run(work):
    """The run's own Wine prefix and TMPDIR in this process's environment,
    and DISPLAY as it was, all put back at the end."""
    saved = {name: os.environ.get(name) for name in ("WINEPREFIX", "TMPDIR", "DISPLAY")}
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


@dataclasses.dataclass(frozen=True)
class Placed:
    """A release placed in a throwaway prefix, as a user places it."""
    work: str       # the run's own folder: its prefix, its TMPDIR, its helpers
    program: str    # the Windows path of the Quenlow.exe to start
    folder: str     # the release's folder, on Linux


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
            for line in gaps.release_lines(folder):
                print(line)
            try:
                yield Placed(work, program, folder)
            finally:
                if removal:
                    removed = run_windows(loader, removal, f"removing {release}")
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
                window_seconds=WINDOW_WAIT_SECONDS, scratch=None):
    """Starts `release` (a ZIP or an MSI) as a user would, placed in a
    throwaway prefix, on the display `shown_on` or, when it is None, on one
    of its own, and follows it to its end: a Started, with the last words
    of what its boxes named."""
    with placed_release(loader, release, own_display=shown_on is None,
                        scratch=scratch) as placed:
        watcher = window_watch.build(placed.work)
        started = start_release(loader, placed.program, arguments, placed.folder,
                                press_ok=shown_on is None, screenshot=screenshot,
                                close_after=close_after, window_seconds=window_seconds,
                                watcher=watcher)
        started.last_words = last_words(started.boxes, os.environ["WINEPREFIX"])
        status = 1 if started.status is None else started.status
        print(f"Quenlow.exe ended with exit status {status}" +
              (" (it was stopped)" if started.status is None else ""))
        if started.status not in (0, None) and not started.last_words:
            started.python_said = python_words(loader, placed, arguments, watcher)
        return started


def main(arguments):
    args = parse_arguments(arguments)
    release = chosen_release(args.release)
    shown_on = users_display(args)
    loader = needed_programs(args.screenshot, own_display=shown_on is None)
    screenshot = os.path.abspath(args.screenshot) if args.screenshot else None
    if shown_on is not None:
        print(f"showing it on your display {shown_on}; close the application to end the "
              "run (--headless runs it on a display of its own)", flush=True)
    started = run_release(loader, release, args.arguments, shown_on=shown_on,
                          screenshot=screenshot, close_after=args.close_after)
    if screenshot and started.screenshot is None and shown_on is not None:
        print("warning: no window showed, so no screenshot was saved", file=sys.stderr)
    for path, lines in started.last_words:
        print(f"{path}, which a message box named, ends:")
        print("\n".join(f"  {line}" for line in lines))
    if started.python_said:
        print("run by runtime\\python.exe, the application's standard error ends:")
        print("\n".join(f"  {line}" for line in started.python_said))
    sys.exit(1 if started.status is None else started.status)
