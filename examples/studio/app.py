"""An example Quenlow application, the studio\\app.py that a team starts
from: a Tk window that opens the project file it is given, or an empty
one, and behaves as a Windows application should when Quenlow.exe has
started it through runtime\\pythonw.exe (docs/application.md):

  - crash reports: an uncaught exception is written to a report under
    %LOCALAPPDATA%\\Quenlow, and the user is told where (crash_report.py);
  - DPI awareness, declared before the first window, so Windows does not
    blur the window at 150 % (windows_shell.py);
  - the taskbar identity: the process's AppUserModelID is the Start menu
    shortcut's, and the window's relaunch command, name and icon are
    Quenlow.exe's, so pinning it pins Quenlow;
  - the window's icon is Quenlow.exe's, not Tk's.

Quenlow.exe passes its own arguments on unchanged: a project path, when
the user opened one.
"""
import os
import sys
import tkinter

import crash_report
import windows_shell

# The product name the release gives, or Quenlow when run from its sources.
TITLE = windows_shell.DISPLAY_NAME or "Quenlow"


def read_project(path):
    """(title, text) of the project at `path`; an unreadable one is said
    so in the window, not raised."""
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            return os.path.basename(path), source.read(1 << 20)
    except OSError as error:
        return os.path.basename(path), f"{path} cannot be opened: {error.strerror}"


def build(argv):
    """The application's window, set up, for `argv` (sys.argv). The
    Windows parts report what they could not do in `root.windows_notes`."""
    crash_report.install()
    notes = {"dpi": windows_shell.declare_dpi_awareness(),
             "app_user_model_id": windows_shell.set_app_user_model_id()}
    root = tkinter.Tk(className=TITLE)
    crash_report.install(root)
    project = argv[1] if len(argv) > 1 else None
    name, text = read_project(project) if project else ("", "")
    root.title(f"{name} - {TITLE}" if name else TITLE)
    root.geometry("560x320")
    # The status line first, so that the editor's requested height cannot
    # push it out of the window.
    status = tkinter.Label(root, anchor="w", padx=8,
                           text=project or "No project: open one with Quenlow.exe PROJECT")
    status.pack(side="bottom", fill="x")
    editor = tkinter.Text(root, wrap="word", undo=True, borderwidth=0, padx=12, pady=12)
    editor.insert("1.0", text)
    editor.pack(fill="both", expand=True)
    # The frame window exists once Tk has mapped the root.
    root.update_idletasks()
    notes["icon"] = windows_shell.set_window_icon(root)
    notes["relaunch"] = windows_shell.set_relaunch_properties(root)
    root.windows_notes = notes
    return root


def main():
    build(sys.argv).mainloop()


if __name__ == "__main__":
    main()
