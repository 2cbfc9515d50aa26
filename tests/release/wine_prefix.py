"""A Wine prefix of a test's own, run through the end-to-end suite's
wine-suite, and what the tests read from it: the install folders, their
trees against the archive's, and the registry.

start(work) sets QUENLOW_WINE_STATE to a folder under `work` and boots the
prefix there; stop() ends its Wine and its display.
"""
import os
import re
import subprocess
import zipfile

from harness import ROOT

WINE_SUITE = os.path.join(ROOT, "tests", "e2e", "wine-suite")
# Wine names the user's folders after the account that runs it.
WINE_USER = os.environ.get("USER", "root")


def start(work):
    os.environ["QUENLOW_WINE_STATE"] = os.path.join(work, "wine")
    subprocess.run([WINE_SUITE, "setup"], check=True, capture_output=True)


def stop():
    subprocess.run([WINE_SUITE, "cleanup"], capture_output=True)


def wine(*arguments, **variables):
    """A Windows program run in the prefix. Its standard handles are pipes:
    under Wine 8, CPython cannot start on a regular file's. What it prints
    is read as UTF-8 with anything else replaced: Wine's own messages
    name paths in the ANSI code page (Ü is 0xDC there)."""
    return subprocess.run([WINE_SUITE, "run", *arguments], capture_output=True, text=True,
                          errors="replace", stdin=subprocess.PIPE,
                          env=dict(os.environ, **variables), timeout=600)


def filled_gaps():
    """The DLLs whose Wine 8 gaps the prefix has filled, as every prefix
    that wine-suite makes has them (quenlow/wine/gaps.py, through the
    release tooling's recipe), by name without .dll."""
    from quenlow.wine import gaps
    system32 = os.path.join(drive_c(), "windows", "system32")
    return sorted(dll for dll in gaps.filled_dlls()
                  if os.path.isfile(os.path.join(system32, f"{dll}.dll")))


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def drive_c():
    return os.path.join(os.environ["QUENLOW_WINE_STATE"], "prefix", "drive_c")


def user_install_folder(product="Quenlow"):
    return os.path.join(drive_c(), "users", WINE_USER, "AppData", "Local",
                        "Programs", product)


def machine_install_folder():
    return os.path.join(drive_c(), "Program Files", "Quenlow")


def archive_tree(archive):
    """The ZIP's entries in harness.snapshot's form: {name: bytes, or None
    for a folder}."""
    with zipfile.ZipFile(archive) as opened:
        return {info.filename: None if info.is_dir() else opened.read(info)
                for info in opened.infolist()}


def registry_value(key, name=None):
    """The value `reg query` shows, or None when there is none."""
    arguments = ["reg", "query", key] + (["/v", name] if name else ["/ve"])
    shown = wine(*arguments)
    for line in shown.stdout.replace("\r", "").splitlines():
        found = re.match(r"\s+\S.*?\s+REG_\w+\s+(.*)$", line)
        if found:
            return found.group(1)
    return None


def key_exists(key):
    return wine("reg", "query", key).returncode == 0


def msiexec(*arguments):
    return wine("msiexec", *arguments, "/qn")

