"""The studio/app.py of the Tk-packages test and the demo, run by the real
interpreter that Quenlow.exe starts: it uses the packages that Tk
applications pick, as an application would, and writes what each gave,
as JSON, to the file QUENLOW_TEST_RECORD names (when it is set).

Each step's result, or the error it raised, is written as soon as it is
known: a windowless interpreter shows no traceback, and a process that a
missing function aborts leaves the steps it passed on record. The steps
QUENLOW_TEST_STEPS names (comma-separated) run; all of them by default.
"""
import json
import os
import sys
import traceback

RECORD = os.environ.get("QUENLOW_TEST_RECORD")
STEPS = [step for step in (os.environ.get("QUENLOW_TEST_STEPS") or "").split(",") if step]
record = {"executable": sys.executable, "steps": {}}


def write():
    if RECORD:
        with open(RECORD, "w", encoding="utf-8") as out:
            json.dump(record, out, indent=1, default=str)


def step(function):
    """Runs `function` when it is asked for; records what it returned, or
    the last line of the error it raised."""
    name = function.__name__
    if STEPS and name not in STEPS:
        return None
    record["steps"][name] = "started"
    write()
    try:
        record["steps"][name] = function()
    except BaseException:  # noqa: B902  (what failed is the finding)
        record["steps"][name] = {"error": traceback.format_exc().strip().splitlines()[-1]}
    write()
    return None


@step
def platform_through_wmi():
    import platform
    release, version, _, _ = platform.win32_ver()
    kernel = sys.getwindowsversion()
    return {"system": platform.system(), "release": release, "version": version,
            "uname_system": platform.uname().system, "machine": platform.machine(),
            "kernel": f"{kernel.major}.{kernel.minor}.{kernel.build}"}


@step
def requests_and_certifi():
    import certifi
    import requests
    prepared = requests.Request("POST", "https://example.invalid/api", json={"a": 1}).prepare()
    return {"version": requests.__version__, "body": prepared.body.decode(),
            "content_type": prepared.headers["Content-Type"],
            "certifi_bundle": os.path.isfile(certifi.where())}


@step
def cryptography_round_trip():
    import cryptography
    from cryptography.fernet import Fernet
    from cryptography.hazmat.primitives import hashes
    key = Fernet.generate_key()
    token = Fernet(key).encrypt(b"Quenlow")
    digest = hashes.Hash(hashes.SHA256())
    digest.update(b"Quenlow")
    return {"version": cryptography.__version__, "decrypted": Fernet(key).decrypt(token).decode(),
            "sha256": digest.finalize().hex()}


@step
def tqdm_progress():
    import io

    import tqdm
    shown = io.StringIO()
    for _ in tqdm.tqdm(range(3), file=shown, ncols=40):
        pass
    return {"version": tqdm.__version__, "finished": "3/3" in shown.getvalue()}


@step
def keyring_backend():
    import keyring
    backend = keyring.get_keyring()
    return {"backend": f"{type(backend).__module__}.{type(backend).__name__}"}


@step
def pywin32_api():
    import pythoncom
    import pywintypes
    import win32api
    import win32com.client
    files = win32com.client.Dispatch("Scripting.FileSystemObject")
    return {"version": win32api.GetVersion(), "pythoncom": pythoncom.__file__,
            "pywintypes": pywintypes.__file__,
            "windows_folder_exists": bool(files.FolderExists(win32api.GetWindowsDirectory()))}


def loaded_from(dll):
    """Where the DLL loaded by the name `dll` came from, or None."""
    import ctypes
    from ctypes import wintypes
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.GetModuleHandleW.restype = wintypes.HMODULE
    kernel32.GetModuleHandleW.argtypes = [wintypes.LPCWSTR]
    kernel32.GetModuleFileNameW.argtypes = [wintypes.HMODULE, wintypes.LPWSTR, wintypes.DWORD]
    module = kernel32.GetModuleHandleW(dll)
    if not module:
        return None
    buffer = ctypes.create_unicode_buffer(1024)
    kernel32.GetModuleFileNameW(module, buffer, len(buffer))
    return buffer.value


@step
def pywin32_mapi():
    from win32comext.mapi import mapi
    return {"module": mapi.__file__, "msvcp140": loaded_from("msvcp140.dll")}


@step
def sounddevice_portaudio():
    """sounddevice's wheel carries PortAudio for every platform and loads
    the one for this machine."""
    import sounddevice
    return {"version": sounddevice.__version__, "library": sounddevice._libname,
            "loaded": loaded_from(os.path.basename(sounddevice._libname))}


@step
def numpy_computes():
    import numpy
    solved = numpy.linalg.solve(numpy.array([[3.0, 1.0], [1.0, 2.0]]), numpy.array([9.0, 8.0]))
    values = numpy.array([1 + 2j, 3 - 4j], dtype=numpy.complex64)
    spectrum = numpy.fft.fft(numpy.array([1.0, 0.0, -1.0, 0.0]))
    return {"version": numpy.__version__, "solved": solved.tolist(),
            "abs": numpy.abs(values).tolist(), "real": values.real.tolist(),
            "imag": values.imag.tolist(), "fft": [[value.real, value.imag] for value in spectrum]}


def tk_root():
    """A Tk root that can take drops (tkinterdnd2), else a plain one."""
    try:
        from tkinterdnd2 import TkinterDnD
        return TkinterDnD.Tk()
    except ImportError:
        import tkinter
        return tkinter.Tk()


@step
def tk_window_with_packages():
    import tkinter
    from tkinter import ttk

    root = tk_root()
    root.title("Quenlow")
    found = {"tk_patchlevel": root.getvar("tk_patchLevel")}
    try:
        from tkinterdnd2 import DND_FILES
        target = tkinter.Label(root, text="drop files here", padx=24, pady=12)
        target.pack()
        target.drop_target_register(DND_FILES)
        found["tkdnd"] = root.tk.call("package", "present", "tkdnd")
    except ImportError as error:
        found["tkdnd"] = {"error": str(error)}
    try:
        import sv_ttk
        sv_ttk.set_theme("dark")
        ttk.Button(root, text="Themed").pack(pady=8)
        found["theme"] = ttk.Style().theme_use()
    except ImportError as error:
        found["theme"] = {"error": str(error)}
    try:
        import matplotlib
        matplotlib.use("TkAgg")
        from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg
        from matplotlib.figure import Figure
        figure = Figure(figsize=(3, 2), dpi=80, facecolor="white")
        axes = figure.add_axes((0, 0, 1, 1))
        axes.set_axis_off()
        axes.fill_between([0, 1], [0, 0], [1, 1], color="#e63946")
        axes.set_xlim(0, 1)
        axes.set_ylim(0, 1)
        canvas = FigureCanvasTkAgg(figure, master=root)
        canvas.draw()
        canvas.get_tk_widget().pack()
        import numpy
        pixels = numpy.asarray(canvas.buffer_rgba())
        found["matplotlib"] = {"version": matplotlib.__version__,
                               "backend": matplotlib.get_backend(),
                               "size": [figure.bbox.width, figure.bbox.height],
                               "pixel": pixels[80, 120, :3].tolist()}
    except ImportError as error:
        found["matplotlib"] = {"error": str(error)}
    root.update()
    found["window"] = root.winfo_exists() == 1
    hold = float(os.environ.get("QUENLOW_TEST_HOLD_SECONDS") or 0)
    if hold:
        root.after(int(hold * 1000), root.destroy)
        root.mainloop()
    else:
        root.destroy()
    return found


sys.exit(int(os.environ.get("QUENLOW_TEST_ENDING") or 0))
