"""The end-to-end tests' studio/app.py, run by the real interpreter that the
launcher starts. It writes what it was given and what it found, as JSON,
to the file QUENLOW_TEST_RECORD names, outside the install, and exits
with the code QUENLOW_TEST_ENDING gives (0 when unset).

The launcher passes -E, which hides PYTHON* variables from the
interpreter, not the environment from the script.
"""
import ctypes
import json
import os
import sys

record = {"argv": sys.argv, "executable": sys.executable, "version": sys.version,
          "path": sys.path, "cwd": os.getcwd(),
          "flags": {"ignore_environment": sys.flags.ignore_environment,
                    "no_user_site": sys.flags.no_user_site,
                    "dont_write_bytecode": sys.flags.dont_write_bytecode,
                    "isolated": sys.flags.isolated},
          "TCL_LIBRARY": os.environ.get("TCL_LIBRARY"),
          "TK_LIBRARY": os.environ.get("TK_LIBRARY")}
import quenlow_sibling  # noqa: E402  (beside this script, in studio\)

record["sibling"] = quenlow_sibling.WHERE
kernel32 = ctypes.WinDLL("kernel32")
kernel32.GetCommandLineW.restype = ctypes.c_wchar_p
record["command_line"] = kernel32.GetCommandLineW()

# Where the modules a real application imports came from: a folder's
# source or cache, or the standard library's archive.
import asyncio  # noqa: E402
import email.message  # noqa: E402
import sqlite3  # noqa: E402
import tkinter  # noqa: E402

record["modules"] = {
    module.__name__: {"loader": type(module.__spec__.loader).__name__,
                      "file": getattr(module, "__file__", None),
                      "cached": getattr(module, "__cached__", None)}
    for module in (json, email.message, sqlite3, asyncio, tkinter)}
record["sqlite"] = sqlite3.sqlite_version

root = tkinter.Tk()
root.title("Quenlow")
tkinter.Label(root, text="Quenlow", font=("TkDefaultFont", 16, "bold"), padx=24,
              pady=12).pack()
tkinter.Label(root, text="CPython %s with Tk %s, started by Quenlow.exe"
              % (sys.version.split()[0], root.getvar("tk_patchLevel")), padx=24).pack()
tkinter.Label(root, text="arguments: " + (" | ".join(sys.argv[1:]) or "none"), padx=24,
              pady=12).pack()
tkinter.Button(root, text="Close", command=root.destroy).pack(pady=(0, 16))
root.update()
record["tcl_patchlevel"] = root.tk.call("info", "patchlevel")
record["tk_patchlevel"] = root.getvar("tk_patchLevel")
# Where Tcl and Tk found their script libraries: the launcher's folders, or
# for Tcl/Tk 9 the archives inside their DLLs.
record["tcl_library"] = root.tk.eval("set tcl_library")
record["tk_library"] = root.tk.eval("set tk_library")
record["tk_window"] = root.winfo_exists() == 1
# The demo keeps the window open a while for its screenshot.
hold = float(os.environ.get("QUENLOW_TEST_HOLD_SECONDS") or 0)
if hold:
    root.after(int(hold * 1000), root.destroy)
    root.mainloop()
else:
    root.destroy()

with open(os.environ["QUENLOW_TEST_RECORD"], "w", encoding="utf-8") as out:
    json.dump(record, out, ensure_ascii=False, indent=1)
sys.exit(int(os.environ.get("QUENLOW_TEST_ENDING") or 0))
