"""scripts/release run [--screenshot FILE] [ZIP|MSI] [ARGS...]: the release
started as a user would, under Wine, on an Xvfb display of its own and in
a throwaway prefix, both gone at the end whatever happens.

A ZIP is unpacked into C:\\users\\Public\\Quenlow and its Quenlow.exe
started there. An MSI is installed per user, as a double-click installs
it, started from its Start-menu shortcut's target ([INSTALLDIR]Quenlow.exe,
in INSTALLDIR), then removed. ARGS go to Quenlow.exe unchanged, the
caller's environment is passed on, and the launcher's exit status is the
command's.

Quirk: a program that Explorer starts gets no standard handles, but under
Wine 8 a standard handle that is a regular file stops CPython at start-up
("init_sys_streams: ... Invalid handle"), so the output of a run sent to
a file killed the application. Here the launcher's input is a pipe and
its output /dev/null, whatever the caller's are: neither is a regular
file, and nothing the application prints reaches the caller's log, as
nothing does on Windows.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

from ..refusal import Refusal
from .. import tools
from ..packager import wine

UNPACKED = ("users", "Public", "Quenlow")
WINDOW_WAIT_SECONDS = 120
PAINT_SECONDS = 2


def parse_arguments(arguments):
    parser = argparse.ArgumentParser(
        prog="scripts/release run",
        description="Start a release as a user would, under Wine, on a display and in a "
                    "prefix of its own: a ZIP unpacked, or an MSI installed per user.")
    parser.add_argument("--screenshot", metavar="FILE",
                        help="save the screen as a PNG once the application's window shows, "
                             "then close the window as its close button would")
    parser.add_argument("release", nargs="?", metavar="ZIP|MSI",
                        help="the release (default: the one ZIP in ./dist)")
    parser.add_argument("arguments", nargs=argparse.REMAINDER, metavar="ARGS",
                        help="passed to Quenlow.exe unchanged")
    return parser.parse_args(arguments)


def chosen_release(given):
    if given:
        path = os.path.abspath(given)
    else:
        found = sorted(glob.glob(os.path.join("dist", "Quenlow-*-win64.zip")))
        if len(found) != 1:
            raise Refusal("give the release to run: ./dist holds "
                                 + (f"{len(found)} ZIPs" if found else "no Quenlow-*-win64.zip"))
        path = os.path.abspath(found[0])
    if not os.path.isfile(path):
        raise Refusal(f"{path}: no such file")
    if path.lower().endswith(".zip"):
        try:
            with zipfile.ZipFile(path) as opened:
                if "Quenlow.exe" not in opened.namelist():
                    raise Refusal(f"{path}: no Quenlow.exe at its top")
        except zipfile.BadZipFile:
            raise Refusal(f"{path}: not a ZIP archive") from None
    elif not path.lower().endswith(".msi"):
        raise Refusal(f"{path}: neither a release ZIP nor an MSI")
    return path


def needed_programs(screenshot):
    loader = wine.loader()
    if loader is None:
        raise Refusal(f"Wine is not installed: Debian's {wine.PACKAGE} package brings it")
    needed = ["Xvfb"] + (["import", "convert", "xwininfo"] if screenshot else [])
    missing = [name for name in needed if shutil.which(name) is None]
    if missing:
        raise Refusal(f"{', '.join(missing)} not found: Debian's xvfb, imagemagick and "
                      "x11-utils bring them")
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


def screenshot_when_shown(process, path):
    """Saves the screen once a window is mapped, or says why not."""
    deadline = time.monotonic() + WINDOW_WAIT_SECONDS
    while time.monotonic() < deadline and process.poll() is None:
        shown = tools.run(["xwininfo", "-root", "-children"], "looking for a window",
                          check=False, lenient=True)
        if any(line.strip().startswith("0x") and '"' in line and "has no name" not in line
               for line in shown.stdout.splitlines()):
            time.sleep(PAINT_SECONDS)
            tools.run(["import", "-window", "root", path], f"saving the screen to {path}")
            # Xvfb draws no desktop: the black around the windows is cut away.
            tools.run(["convert", path, "-trim", "+repage", "-bordercolor", "black",
                       "-border", "12", path], f"trimming {path}")
            print(f"saved {path}")
            return True
        time.sleep(0.2)
    print("warning: no window showed, so no screenshot was saved", file=sys.stderr)
    return False


def main(arguments):
    args = parse_arguments(arguments)
    release = chosen_release(args.release)
    loader = needed_programs(args.screenshot)
    screenshot = os.path.abspath(args.screenshot) if args.screenshot else None
    work = tempfile.mkdtemp(prefix="quenlow-run-")
    display = launcher = None
    try:
        os.environ["WINEPREFIX"] = os.path.join(work, "prefix")
        # Wine makes a wine-XXXXXX folder of its own in TMPDIR and leaves it.
        os.environ["TMPDIR"] = os.path.join(work, "tmp")
        os.makedirs(os.environ["TMPDIR"])
        display, os.environ["DISPLAY"] = start_display(work)
        problem = wine.ensure_prefix(loader)
        if problem:
            raise Refusal(problem)
        program, folder, removal = place(release, os.environ["WINEPREFIX"], loader)
        print(f"starting {program}" + "".join(f" {item}" for item in args.arguments), flush=True)
        launcher = tools.start([*wine.without_randomization(), loader, program,
                                *args.arguments], f"starting {program}", tool="wine",
                               env=wine.environment(), stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder)
        if screenshot and screenshot_when_shown(launcher, screenshot):
            # No one can close a window on a display of its own: it is asked
            # to close, as its close button would (taskkill without /F
            # posts WM_CLOSE).
            run_windows(loader, ["taskkill", "/IM", "pythonw.exe"], "closing the window")
        status = launcher.wait()
        print(f"Quenlow.exe ended with exit status {status}")
        if removal:
            removed = run_windows(loader, removal, f"removing {release}")
            print("removed the installed release" if removed == 0 else
                  f"warning: msiexec /x ended with {removed}")
        sys.exit(status)
    finally:
        tools.stop(launcher)
        server = os.path.join(os.path.dirname(loader), "wineserver")
        if os.path.isfile(server):
            tools.run([server, "-k"], "ending the prefix's Wine", tool="wineserver",
                      check=False, lenient=True)
        tools.stop(display)
        shutil.rmtree(work, ignore_errors=True)
