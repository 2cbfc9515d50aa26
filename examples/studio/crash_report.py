"""An uncaught exception, written down where the user can find it.

pythonw.exe has no console, so sys.stderr is None and a traceback goes
nowhere: the interpreter ends with 1, and all the user sees is
Quenlow.exe's "stopped unexpectedly" box. Here the traceback goes to a
report under the user's local application data, and one message box says
where it is, before the interpreter ends with 1 and the launcher's box
follows.

Exceptions in Tk callbacks never reach sys.excepthook (tkinter reports
them through report_callback_exception, to that same missing stderr), so
both are routed here.
"""
import ctypes
import datetime
import os
import sys
import traceback

REPORTS_FOLDER = os.path.join("Quenlow", "Crash Reports")
MB_OK = 0x0
MB_ICONERROR = 0x10
MB_SETFOREGROUND = 0x10000


def reports_folder():
    """%LOCALAPPDATA%\\Quenlow\\Crash Reports: the user's own, kept by
    roaming profiles off the network, and writable without elevation
    (unlike the install under Program Files)."""
    base = os.environ.get("LOCALAPPDATA") or os.path.join(os.path.expanduser("~"), "AppData",
                                                          "Local")
    return os.path.join(base, REPORTS_FOLDER)


def write_report(kind, value, tb):
    """The report's path, or None when it could not be written."""
    now = datetime.datetime.now(datetime.timezone.utc)
    folder = reports_folder()
    path = os.path.join(folder, f"crash-{now:%Y%m%d-%H%M%S}-{os.getpid()}.txt")
    # sys.getwindowsversion() asks the kernel. platform.version() goes
    # through WMI from CPython 3.12, a COM round trip that a failing process
    # should not depend on, and that kills the process under Wine 8, whose
    # propsys lacks VariantToString.
    windows = sys.getwindowsversion()
    lines = [f"Quenlow crash report, {now:%Y-%m-%d %H:%M:%S} UTC",
             f"Python {sys.version}",
             f"Windows {windows.major}.{windows.minor}.{windows.build}",
             f"Arguments: {sys.argv!r}", "",
             *traceback.format_exception(kind, value, tb)]
    try:
        os.makedirs(folder, exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write("\n".join(line.rstrip("\n") for line in lines) + "\n")
    except OSError:
        return None
    return path


def tell_the_user(path):
    """One message box, through user32 because Tk may be what failed."""
    text = ("Quenlow met an error it could not handle and will close.\n\n"
            + (f"A report was written to:\n{path}\n\nPlease keep it for troubleshooting."
               if path else "No report could be written."))
    try:
        ctypes.windll.user32.MessageBoxW(None, text, "Quenlow",
                                         MB_OK | MB_ICONERROR | MB_SETFOREGROUND)
    except (AttributeError, OSError):
        pass  # no user32: nothing more can be shown


def report(kind, value, tb):
    """sys.excepthook: written down, said, and then the interpreter ends
    with 1 as it would have."""
    if issubclass(kind, KeyboardInterrupt):
        return sys.__excepthook__(kind, value, tb)
    tell_the_user(write_report(kind, value, tb))


def install(root=None):
    """Routes uncaught exceptions, and those of `root`'s Tk callbacks, to
    the report."""
    sys.excepthook = report
    if root is not None:
        def callback_failed(kind, value, tb):
            report(kind, value, tb)
            raise SystemExit(1)
        root.report_callback_exception = callback_failed
