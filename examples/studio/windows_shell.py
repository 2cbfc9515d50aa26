"""What Windows needs from the application so that its window is Quenlow's,
not pythonw.exe's: the taskbar identity, the relaunch command, the icon and
the DPI awareness. Quenlow.exe only starts runtime\\pythonw.exe, so every
window belongs to the interpreter's process, and all of this has to be
done from inside it.

Each call goes through ctypes, because the standard library wraps none of
them, and each fails soft: it returns why it could not be done (an older
Windows, or Wine, lacks some of them) and the application goes on. The
names are the Windows API's, so that Microsoft's documentation for each
can be found by name.
"""
import ctypes
import json
import os
import sys
from ctypes import wintypes

# Written beside app.py by the release that ships the application: its
# AppUserModelID, name, publisher and version.
DESCRIPTION = "quenlow-release.json"


def release_description(folder=os.path.dirname(os.path.abspath(__file__))):
    """What the release says of the application, or {} when it runs from
    its sources, where no release wrote it."""
    try:
        with open(os.path.join(folder, DESCRIPTION), encoding="utf-8") as source:
            described = json.load(source)
    except (OSError, ValueError):
        return {}
    return described if isinstance(described, dict) else {}


# The Start menu shortcut that the installer makes carries this ID; the
# running window must carry the same one to group with it and be pinned as
# this application, not as another that Quenlow.exe starts.
APP_USER_MODEL_ID = release_description().get("app_user_model_id")
DISPLAY_NAME = release_description().get("name")
NO_RELEASE = f"no {DESCRIPTION}: not started from a release, so Windows' own ID is kept"

HRESULT = ctypes.c_long
S_OK = 0
S_FALSE = 1
COINIT_APARTMENTTHREADED = 0x2
WM_SETICON = 0x0080
ICON_SMALL = 0
ICON_BIG = 1
VT_EMPTY = 0
VT_LPWSTR = 31
# DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 and _PER_MONITOR_AWARE,
# pseudo-handles (-4 and -3).
PER_MONITOR_AWARE_V2 = ctypes.c_void_p(-4)
PER_MONITOR_AWARE = ctypes.c_void_p(-3)
PROCESS_PER_MONITOR_DPI_AWARE = 2


class GUID(ctypes.Structure):
    _fields_ = [("Data1", wintypes.DWORD), ("Data2", wintypes.WORD), ("Data3", wintypes.WORD),
                ("Data4", ctypes.c_ubyte * 8)]


def guid(text):
    """A GUID from its registry form, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}."""
    parts = text.strip("{}").split("-")
    tail = bytes.fromhex(parts[3] + parts[4])
    return GUID(int(parts[0], 16), int(parts[1], 16), int(parts[2], 16),
                (ctypes.c_ubyte * 8)(*tail))


class PROPERTYKEY(ctypes.Structure):
    _fields_ = [("fmtid", GUID), ("pid", wintypes.DWORD)]


class PROPVARIANT(ctypes.Structure):
    """A PROPVARIANT that holds a string or nothing: its type, three
    reserved words and the union, whose largest member (a DECIMAL or two
    pointers) makes it 24 bytes on x64."""
    _fields_ = [("vt", ctypes.c_ushort), ("reserved1", ctypes.c_ushort),
                ("reserved2", ctypes.c_ushort), ("reserved3", ctypes.c_ushort),
                ("pwszVal", ctypes.c_wchar_p), ("padding", ctypes.c_void_p)]


# The System.AppUserModel properties (propkey.h), one property set.
APP_USER_MODEL = "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}"
PKEY_AppUserModel_ID = PROPERTYKEY(guid(APP_USER_MODEL), 5)
PKEY_AppUserModel_RelaunchCommand = PROPERTYKEY(guid(APP_USER_MODEL), 2)
PKEY_AppUserModel_RelaunchIconResource = PROPERTYKEY(guid(APP_USER_MODEL), 3)
PKEY_AppUserModel_RelaunchDisplayNameResource = PROPERTYKEY(guid(APP_USER_MODEL), 4)
IID_IPropertyStore = guid("{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}")
# IPropertyStore's methods after IUnknown's three.
RELEASE, GET_VALUE, SET_VALUE = 2, 5, 6


def launcher_path():
    """Quenlow.exe, beside the runtime folder of this interpreter."""
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(sys.executable))),
                        "Quenlow.exe")


def function(library, name, restype, *argtypes):
    """The named function of a system DLL, or None when this Windows (or
    Wine) does not export it."""
    try:
        found = getattr(ctypes.WinDLL(library, use_last_error=True), name)
    except (OSError, AttributeError):
        return None
    found.restype = restype
    found.argtypes = argtypes
    return found


def declare_dpi_awareness():
    """Per-monitor DPI awareness for the process, before its first window:
    without it Windows stretches Tk's window as a bitmap at 150 % and more,
    and its text blurs. Returns how it was declared, or why not.

    The interpreter's manifest declares none, so the process has to. The
    newest call is tried first (Windows 10 1703), then the Windows 8.1 one,
    then Vista's, which is system awareness only."""
    set_context = function("user32", "SetProcessDpiAwarenessContext", wintypes.BOOL,
                           ctypes.c_void_p)
    # Version 2 (Windows 10 1703) also scales the frame and dialogs; Wine 8
    # refuses it as an invalid parameter, and takes version 1.
    for context, name in ((PER_MONITOR_AWARE_V2, "per-monitor v2"),
                          (PER_MONITOR_AWARE, "per-monitor")):
        if set_context and set_context(context):
            return name
    set_awareness = function("shcore", "SetProcessDpiAwareness", HRESULT, ctypes.c_int)
    if set_awareness and set_awareness(PROCESS_PER_MONITOR_DPI_AWARE) == S_OK:
        return "per-monitor"
    # Refused because it is declared already (E_ACCESSDENIED): say what it is.
    get_awareness = function("shcore", "GetProcessDpiAwareness", HRESULT, wintypes.HANDLE,
                             ctypes.POINTER(ctypes.c_int))
    current = ctypes.c_int(-1)
    if get_awareness and get_awareness(None, ctypes.byref(current)) == S_OK and \
            current.value == PROCESS_PER_MONITOR_DPI_AWARE:
        return "per-monitor"
    set_aware = function("user32", "SetProcessDPIAware", wintypes.BOOL)
    if set_aware and set_aware():
        return "system"
    return "not declared: no DPI awareness call succeeded"


def set_app_user_model_id(app_id=APP_USER_MODEL_ID):
    """The process's explicit AppUserModelID, before its first window, so
    that the taskbar groups its windows with the Start menu shortcut.
    Returns None, or why it could not be set."""
    if not app_id:
        return NO_RELEASE
    set_id = function("shell32", "SetCurrentProcessExplicitAppUserModelID", HRESULT,
                      wintypes.LPCWSTR)
    if set_id is None:
        return "SetCurrentProcessExplicitAppUserModelID is not available"
    result = set_id(app_id)
    return None if result == S_OK else f"SetCurrentProcessExplicitAppUserModelID: {result:#x}"


def app_user_model_id():
    """(the process's explicit AppUserModelID as Windows has it, None), or
    (None, why it cannot be read)."""
    get_id = function("shell32", "GetCurrentProcessExplicitAppUserModelID", HRESULT,
                      ctypes.POINTER(ctypes.c_void_p))
    free = function("ole32", "CoTaskMemFree", None, ctypes.c_void_p)
    if get_id is None or free is None:
        return None, "GetCurrentProcessExplicitAppUserModelID is not available"
    text = ctypes.c_void_p()
    result = get_id(ctypes.byref(text))
    if result != S_OK or not text.value:
        return None, f"GetCurrentProcessExplicitAppUserModelID: {result & 0xFFFFFFFF:#010x}"
    try:
        return ctypes.wstring_at(text.value), None
    finally:
        free(text)


def frame_handle(root):
    """The HWND of a Tk toplevel's frame: the window the taskbar shows.
    Tk's own window is a child of it, so winfo_id() is not the one."""
    return int(root.wm_frame(), 16)


def set_window_icon(root, executable=None):
    """The window's big and small icons, taken from Quenlow.exe, which users
    know it by; without them the window shows Tk's feather. Returns None,
    or why not."""
    executable = executable or launcher_path()
    extract = function("shell32", "ExtractIconExW", wintypes.UINT, wintypes.LPCWSTR,
                       ctypes.c_int, ctypes.POINTER(wintypes.HICON),
                       ctypes.POINTER(wintypes.HICON), wintypes.UINT)
    send = function("user32", "SendMessageW", ctypes.c_ssize_t, wintypes.HWND, wintypes.UINT,
                    wintypes.WPARAM, wintypes.LPARAM)
    if extract is None or send is None:
        return "ExtractIconExW or SendMessageW is not available"
    large, small = wintypes.HICON(), wintypes.HICON()
    if extract(executable, 0, ctypes.byref(large), ctypes.byref(small), 1) == 0 or \
            not large.value:
        return f"{executable} has no icon to take"
    # The icons stay alive as long as the window: Windows does not copy them.
    root._quenlow_icons = (large, small)
    hwnd = frame_handle(root)
    send(hwnd, WM_SETICON, ICON_BIG, large.value)
    send(hwnd, WM_SETICON, ICON_SMALL, (small.value or large.value))
    return None


def window_property_store(hwnd):
    """(IPropertyStore pointer, None) for the window, or (None, why not)."""
    initialize = function("ole32", "CoInitializeEx", HRESULT, ctypes.c_void_p, wintypes.DWORD)
    get_store = function("shell32", "SHGetPropertyStoreForWindow", HRESULT, wintypes.HWND,
                         ctypes.POINTER(GUID), ctypes.POINTER(ctypes.c_void_p))
    if initialize is None or get_store is None:
        return None, "SHGetPropertyStoreForWindow is not available"
    initialize(None, COINIT_APARTMENTTHREADED)  # S_FALSE when Tk already did
    store = ctypes.c_void_p()
    result = get_store(hwnd, ctypes.byref(IID_IPropertyStore), ctypes.byref(store))
    if result != S_OK or not store.value:
        return None, f"SHGetPropertyStoreForWindow: {result & 0xFFFFFFFF:#010x}"
    return store, None


def method(store, index, *argtypes):
    """The `index`th entry of the COM object's function table, callable."""
    table = ctypes.cast(ctypes.cast(store, ctypes.POINTER(ctypes.c_void_p))[0],
                        ctypes.POINTER(ctypes.c_void_p))
    prototype = ctypes.WINFUNCTYPE(HRESULT, ctypes.c_void_p, *argtypes)
    return lambda *args: prototype(table[index])(store, *args)


def set_string_properties(hwnd, values):
    """Each (PROPERTYKEY, text or None) on the window's property store; None
    empties the property. Returns None, or why not."""
    store, problem = window_property_store(hwnd)
    if problem:
        return problem
    try:
        set_value = method(store, SET_VALUE, ctypes.POINTER(PROPERTYKEY),
                           ctypes.POINTER(PROPVARIANT))
        for key, text in values:
            value = PROPVARIANT(VT_EMPTY if text is None else VT_LPWSTR, 0, 0, 0, text, None)
            result = set_value(ctypes.byref(key), ctypes.byref(value))
            if result != S_OK:
                return f"IPropertyStore::SetValue: {result & 0xFFFFFFFF:#010x}"
        return None
    finally:
        method(store, RELEASE)()


def set_relaunch_properties(root, executable=None):
    """The window's relaunch command, display name and icon, pointing at
    Quenlow.exe, and its AppUserModelID: pinning the running window then
    pins Quenlow.exe, not pythonw.exe with no arguments, which starts
    nothing. The relaunch properties are set before the ID, which Windows
    reads them with; they are emptied again when the window goes, as the
    property store's contract asks. Returns None, or why not."""
    if not APP_USER_MODEL_ID:
        return NO_RELEASE
    executable = executable or launcher_path()
    hwnd = frame_handle(root)
    problem = set_string_properties(hwnd, [
        (PKEY_AppUserModel_RelaunchCommand, f'"{executable}"'),
        (PKEY_AppUserModel_RelaunchDisplayNameResource, DISPLAY_NAME or APP_USER_MODEL_ID),
        (PKEY_AppUserModel_RelaunchIconResource, f"{executable},0"),
        (PKEY_AppUserModel_ID, APP_USER_MODEL_ID)])
    if problem is None:
        root.bind("<Destroy>", lambda event: clear_relaunch_properties(hwnd)
                  if event.widget is root else None, add="+")
    return problem


def clear_relaunch_properties(hwnd):
    set_string_properties(hwnd, [(PKEY_AppUserModel_ID, None),
                                 (PKEY_AppUserModel_RelaunchCommand, None),
                                 (PKEY_AppUserModel_RelaunchDisplayNameResource, None),
                                 (PKEY_AppUserModel_RelaunchIconResource, None)])
