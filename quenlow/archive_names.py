"""The names and paths an archive may hold so that it unpacks on Windows
exactly as packaged.

Linux takes almost any name; Windows does not. A name Windows cannot hold
makes the extraction fail part-way, and two names that Windows sees as one
make one file overwrite the other. Every rule here reports all the entries
it finds, not only the first.
"""
import unicodedata

# Characters Windows does not allow in a file name, besides the control
# characters; a backslash would also be read as a folder separator there.
FORBIDDEN_CHARACTERS = set('<>:"/\\|?*')

# Device names that no folder can hold, in any case and with any
# extension. Windows also reserves COM and LPT with the superscript digits
# that Latin-1 has (U+00B9, U+00B2, U+00B3), as it reads them as 1, 2, 3.
RESERVED_DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} | {
    port + digit for port in ("COM", "LPT") for digit in "0123456789\u00b9\u00b2\u00b3"}

# MAX_PATH is 260 characters with the terminating NUL. Explorer and most
# unpack tools work without long-path support, so a longer path fails.
MAX_PATH_CHARACTERS = 259
# CreateDirectoryW leaves room for an 8.3 file name in a folder's path:
# MAX_PATH less 12, and that with the NUL.
MAX_FOLDER_CHARACTERS = 247
# The shortest install folder a user is likely to have; an archive that
# does not fit even there is refused.
SHORTEST_INSTALL_FOLDER = "C:\\Q"
# Below this, usual places such as C:\Users\<name>\Downloads\<archive
# name> no longer fit, so the user is warned.
COMFORTABLE_INSTALL_FOLDER = 64


def character_problem(name):
    """Why Windows cannot store `name` as it is, or None."""
    if any(ch in FORBIDDEN_CHARACTERS or ord(ch) < 32 for ch in name):
        return "the name holds a character Windows cannot store"
    if name in (".", "..") or name.endswith((" ", ".")):
        return "Windows cannot hold a name that ends in a blank or a dot"
    if is_reserved_device_name(name):
        return "a device name that Windows reserves in every folder"
    return None


def is_reserved_device_name(name):
    """Whether Windows reads `name` as a device. Windows looks only at what
    comes before the first dot, with trailing blanks dropped: `nul.txt`,
    `CON .py` and `com1.tar.gz` are devices; `CONFIG.py` is not."""
    stem = name.split(".", 1)[0].rstrip(" ")
    return stem.upper() in RESERVED_DEVICE_NAMES


def windows_case_key(name):
    """The form in which NTFS compares names: each UTF-16 code unit through
    its upcase table, which holds the simple one-to-one uppercase mappings.
    That is not full case folding: "ß" and "SS" stay different names, and a
    character outside the Basic Multilingual Plane is compared as it is."""
    def upcase(ch):
        upper = ch.upper()
        return upper if len(upper) == 1 and ord(ch) < 0x10000 else ch
    return "".join(upcase(ch) for ch in name)


def utf16_length(text):
    """Windows counts path lengths in UTF-16 code units."""
    return len(text.encode("utf-16-le")) // 2


def split_entry(entry_name):
    """(parent folder entry, name) of an archive entry such as "a/b/" or "a/c"."""
    path = entry_name.rstrip("/")
    parent, _, name = path.rpartition("/")
    return parent, name


def find_case_collisions(entry_names):
    """Refusals for names in one folder that differ only in case, and
    warnings for names that differ only in Unicode normalisation: distinct
    names on Windows, but they look alike to a user."""
    refusals, warnings = [], []
    by_case = {}
    by_look = {}
    for entry_name in entry_names:
        parent, name = split_entry(entry_name)
        key = windows_case_key(name)
        by_case.setdefault((parent, key), []).append(entry_name)
        look = unicodedata.normalize("NFC", key)
        by_look.setdefault((parent, look), set()).add(key)
    for (_, _), names in sorted(by_case.items()):
        if len(names) > 1:
            refusals.append(" and ".join(names) + ": names that differ only in case; "
                            "Windows holds one of them")
    for (parent, look), keys in sorted(by_look.items()):
        if len(keys) > 1:
            names = sorted(entry for key in keys for entry in by_case[(parent, key)])
            warnings.append(" and ".join(ascii(name) for name in names) +
                            ": names that differ only in Unicode normalisation; "
                            "Windows keeps both, but they look alike")
    return refusals, warnings


def windows_path(entry_name):
    return entry_name.rstrip("/").replace("/", "\\")


def install_folder_room(entry_name):
    """How long the install folder may be for this entry to unpack: the
    path limit less the entry's own path and the separator before it."""
    limit = MAX_FOLDER_CHARACTERS if entry_name.endswith("/") else MAX_PATH_CHARACTERS
    return limit - utf16_length(windows_path(entry_name)) - 1


def check_path_lengths(entry_names):
    """(refusals, warnings, report) for the archive's longest path. The
    report names that path and the longest install folder it allows."""
    tightest = min(entry_names, key=lambda name: (install_folder_room(name), name))
    room = install_folder_room(tightest)
    path = windows_path(tightest)
    report = (f"longest path: {path} ({utf16_length(path)} characters); the archive "
              f"unpacks into an install folder of at most {room} characters")
    refusals, warnings = [], []
    if room < len(SHORTEST_INSTALL_FOLDER):
        refusals.append(f"{path}: too long for Windows even under {SHORTEST_INSTALL_FOLDER}"
                        f"\\ ({utf16_length(path)} characters; Explorer unpacks at most "
                        f"{MAX_PATH_CHARACTERS} in all)")
    elif room < COMFORTABLE_INSTALL_FOLDER:
        warnings.append(f"{path}: leaves only {room} characters for the install folder; "
                        "unpacked into a deeper folder, the archive will fail to extract")
    return refusals, warnings, report
