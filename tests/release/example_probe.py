"""The real-runtime tests' studio\\app.py when they start the example
application (examples/studio, copied beside this file with its app.py as
example_app.py): it builds the example's window as the example would, and
records, as JSON in the file QUENLOW_TEST_RECORD names, what Wine can
show of it: the process's AppUserModelID read back, the window's icon and
Quenlow.exe's as pixel digests, and what each Windows call said. With
QUENLOW_TEST_PLANT_CRASH set it then raises, as a bug would.
"""
import ctypes
import hashlib
import json
import os
import sys
from ctypes import wintypes

import example_app
import windows_shell

WM_GETICON = 0x007F
ICON_BIG = 1
DIB_RGB_COLORS = 0


class ICONINFO(ctypes.Structure):
    _fields_ = [("fIcon", wintypes.BOOL), ("xHotspot", wintypes.DWORD),
                ("yHotspot", wintypes.DWORD), ("hbmMask", wintypes.HBITMAP),
                ("hbmColor", wintypes.HBITMAP)]


class BITMAP(ctypes.Structure):
    _fields_ = [("bmType", wintypes.LONG), ("bmWidth", wintypes.LONG),
                ("bmHeight", wintypes.LONG), ("bmWidthBytes", wintypes.LONG),
                ("bmPlanes", wintypes.WORD), ("bmBitsPixel", wintypes.WORD),
                ("bmBits", ctypes.c_void_p)]


class BITMAPINFOHEADER(ctypes.Structure):
    _fields_ = [("biSize", wintypes.DWORD), ("biWidth", wintypes.LONG),
                ("biHeight", wintypes.LONG), ("biPlanes", wintypes.WORD),
                ("biBitCount", wintypes.WORD), ("biCompression", wintypes.DWORD),
                ("biSizeImage", wintypes.DWORD), ("biXPelsPerMeter", wintypes.LONG),
                ("biYPelsPerMeter", wintypes.LONG), ("biClrUsed", wintypes.DWORD),
                ("biClrImportant", wintypes.DWORD)]


user32 = ctypes.WinDLL("user32")
gdi32 = ctypes.WinDLL("gdi32")
shell32 = ctypes.WinDLL("shell32")
user32.SendMessageW.restype = ctypes.c_void_p
user32.SendMessageW.argtypes = (wintypes.HWND, wintypes.UINT, wintypes.WPARAM, wintypes.LPARAM)
user32.GetIconInfo.argtypes = (wintypes.HICON, ctypes.POINTER(ICONINFO))
user32.GetDC.restype = wintypes.HDC
gdi32.GetObjectW.argtypes = (wintypes.HANDLE, ctypes.c_int, ctypes.c_void_p)
gdi32.GetDIBits.argtypes = (wintypes.HDC, wintypes.HBITMAP, wintypes.UINT, wintypes.UINT,
                            ctypes.c_void_p, ctypes.POINTER(BITMAPINFOHEADER), wintypes.UINT)
shell32.ExtractIconExW.argtypes = (wintypes.LPCWSTR, ctypes.c_int,
                                   ctypes.POINTER(wintypes.HICON),
                                   ctypes.POINTER(wintypes.HICON), wintypes.UINT)


def icon_digest(icon):
    """[width, height, SHA-256 of the colour pixels] of an HICON, or None."""
    if not icon:
        return None
    info = ICONINFO()
    if not user32.GetIconInfo(icon, ctypes.byref(info)) or not info.hbmColor:
        return None
    bitmap = BITMAP()
    gdi32.GetObjectW(info.hbmColor, ctypes.sizeof(bitmap), ctypes.byref(bitmap))
    header = BITMAPINFOHEADER(ctypes.sizeof(BITMAPINFOHEADER), bitmap.bmWidth,
                              -bitmap.bmHeight, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = ctypes.create_string_buffer(bitmap.bmWidth * bitmap.bmHeight * 4)
    dc = user32.GetDC(None)
    gdi32.GetDIBits(dc, info.hbmColor, 0, bitmap.bmHeight, pixels, ctypes.byref(header),
                    DIB_RGB_COLORS)
    user32.ReleaseDC(None, dc)
    return [bitmap.bmWidth, bitmap.bmHeight, hashlib.sha256(pixels.raw).hexdigest()]


def first_icon_of(path):
    large = wintypes.HICON()
    shell32.ExtractIconExW(path, 0, ctypes.byref(large), None, 1)
    return large.value


root = example_app.build(sys.argv)
root.update()
hwnd = windows_shell.frame_handle(root)
record = {
    "argv": sys.argv,
    "title": root.title(),
    "notes": root.windows_notes,
    "app_user_model_id": windows_shell.app_user_model_id(),  # [ID, why not]
    "launcher": windows_shell.launcher_path(),
    "window_icon": icon_digest(user32.SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0)),
    "launcher_icon": icon_digest(first_icon_of(windows_shell.launcher_path())),
    "interpreter_icon": icon_digest(first_icon_of(sys.executable)),
}
with open(os.environ["QUENLOW_TEST_RECORD"], "w", encoding="utf-8") as out:
    json.dump(record, out, ensure_ascii=False, indent=1)
if os.environ.get("QUENLOW_TEST_PLANT_CRASH"):
    raise RuntimeError("planted by the test: " + os.environ["QUENLOW_TEST_PLANT_CRASH"])
root.destroy()
