"""scripts/release run [--headless] [--screenshot FILE] [--window-seconds SECONDS]
[--close-after SECONDS] [ZIP|MSI] [ARGS...]: the release started as a user would, under Wine, in a
throwaway prefix that is gone at the end whatever happens
(quenlow/wine/started.py places, starts and follows it).

It runs on the user's own display when DISPLAY names one (an X server, or
XWayland's): the user sees the application, uses it and closes it, and
run waits for that. Without a display, or with --headless, it runs on an
Xvfb display of its own, and there it never waits on what nobody can see:
  - a message box (the launcher's, or the application's) is printed with
    its text and answered as its OK button would answer it;
  - with --screenshot, the screen is saved once the application's window
    is painted and settled (within --window-seconds), and the application
    is then asked to close; a run that saves no screenshot ends non-zero,
    saying why, and keeps the window's last capture beside the screenshot's
    place;
  - without it, the application is asked to close after --close-after
    seconds.
ARGS go to Quenlow.exe unchanged, and the launcher's exit status is the
command's.
"""
import argparse
import glob
import os
import sys

from .. import script_entry
from ..refusal import Refusal
from ..wine import started as under_wine

# Without --screenshot, on a display of its own.
CLOSE_AFTER_SECONDS = 60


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
        prog=script_entry.shown_name("scripts/release run"),
        description="Start a release as a user would, under Wine, in a prefix of its own: a "
                    "ZIP unpacked, or an MSI installed per user. It shows on your display "
                    "when DISPLAY names one; otherwise on a display of its own, where message "
                    "boxes are printed and answered and the application is closed for you.")
    parser.add_argument("--headless", action="store_true",
                        help="run on a display of its own even when DISPLAY names one")
    parser.add_argument("--screenshot", metavar="FILE",
                        help="save the screen as a PNG once the application's window shows, "
                             "then close the window as its close button would")
    parser.add_argument("--window-seconds", metavar="SECONDS", type=seconds,
                        default=under_wine.WINDOW_WAIT_SECONDS,
                        help="with --screenshot, how long the application's window may take "
                             "to be painted and settled (default: %(default)s)")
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
        if "Quenlow.exe" not in under_wine.zip_names(path):
            raise Refusal(f"{path}: no Quenlow.exe at its top")
    elif not path.lower().endswith(".msi"):
        raise Refusal(f"{path}: neither a release ZIP nor an MSI")
    return path


def users_display(args):
    """The display the user sees, or None: DISPLAY (XWayland sets it too)."""
    return None if args.headless else (os.environ.get("DISPLAY") or None)


def main(arguments):
    args = parse_arguments(arguments)
    release = chosen_release(args.release)
    shown_on = users_display(args)
    loader = under_wine.needed_programs(args.screenshot, own_display=shown_on is None)
    screenshot = os.path.abspath(args.screenshot) if args.screenshot else None
    if shown_on is not None:
        print(f"showing it on your display {shown_on}; close the application to end the "
              "run (--headless runs it on a display of its own)", flush=True)
    started = under_wine.run_release(loader, release, args.arguments, shown_on=shown_on,
                                     screenshot=screenshot, close_after=args.close_after,
                                     window_seconds=args.window_seconds)
    for path, lines in started.last_words:
        print(f"{path}, which a message box named, ends:")
        print("\n".join(f"  {line}" for line in lines))
    if started.python_said:
        print("run by runtime\\python.exe, what the application wrote ends:")
        print("\n".join(f"  {line}" for line in started.python_said))
    status = 1 if started.status is None else started.status
    if screenshot and started.screenshot is None:
        if started.window is None and started.status is not None:
            why = (f"the application ended first, with exit status {started.status}, before any "
                   "window of it showed")
        elif started.window is not None:
            why = (f"its window showed but was not painted and settled within "
                   f"{args.window_seconds:g} s"
                   + (f" ({', '.join(started.unsettled)})" if started.unsettled else "")
                   + (f"; its last capture: {started.last_capture}" if started.last_capture
                      else ""))
        else:
            why = "no window of the application showed"
        print(f"{script_entry.shown_name('scripts/release run')}: no screenshot was saved to {screenshot}: {why}",
              file=sys.stderr)
        sys.exit(status or 1)
    sys.exit(status)
