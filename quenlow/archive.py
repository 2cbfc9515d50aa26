"""The distribution ZIP as Windows unpack tools read it: entries in a fixed
order with fixed times and permissions, names in UTF-8, file bytes
streamed unchanged."""
import os
import re
import sys
import time
import zipfile

from . import shipped, tools
from .runtime.cpython_names import is_pe_name

# A ZIP entry's MS-DOS time counts years from 1980 in 7 bits and seconds
# in two-second steps.
ZIP_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC, the earliest time an entry holds
ZIP_LATEST = 4354819198  # 2107-12-31 23:59:58 UTC, the latest
FILE_MODE = 0o100644
FOLDER_MODE = 0o040755
MSDOS_DIRECTORY = 0x10
# Where the archive's program files are that --sign-runtime signs and
# verify-release checks; Quenlow.exe, at the top, is signed on its own.
PROGRAM_FOLDERS = ("runtime/", "studio/")


def is_program_entry(name):
    """Whether the entry `name` is named as a program file (.exe, .dll,
    .pyd) under runtime/ or studio/; its headers decide whether it is one."""
    return name.startswith(PROGRAM_FOLDERS) and is_pe_name(name)


def archive_time(project):
    """(seconds, problem): SOURCE_DATE_EPOCH when set, otherwise the date of
    the last commit, in seconds since 1970, as the time of every entry and
    of an untimestamped signature; or (None, why it cannot be). With no
    project (an installed tool), the date of its shipped launcher's commit."""
    text = os.environ.get("SOURCE_DATE_EPOCH")
    if text is None and project is None:
        text = str((shipped.built() or {}).get("commit-time", ""))
    if text is None:
        ran = tools.run(["git", "-C", project, "log", "-1", "--format=%ct"],
                        "reading the last commit's date", check=False)
        if ran.returncode != 0:
            return None, "no SOURCE_DATE_EPOCH and no commit to take the date from"
        text = ran.stdout.strip()
    if not re.fullmatch(r"[0-9]+", text or ""):
        return None, f"SOURCE_DATE_EPOCH must be whole seconds since 1970, not {text!r}"
    too_late = (f"SOURCE_DATE_EPOCH {text if len(text) <= 20 else text[:20] + '…'} is later "
                f"than a ZIP entry can hold: entry times run from {ZIP_EPOCH} (1980-01-01) to "
                f"{ZIP_LATEST + 1} (2107-12-31 23:59:59 UTC)")
    # The length first, which also spares int() a number too long to read.
    if len(text.lstrip("0")) > len(str(ZIP_LATEST)):
        return None, too_late
    # A ZIP entry holds its time in two-second steps: say so, rather than
    # let the writer drop the odd second unseen. Earlier times become 1980,
    # the earliest an entry holds.
    seconds = max(int(text) - int(text) % 2, ZIP_EPOCH)
    if seconds > ZIP_LATEST:
        return None, too_late
    return seconds, None


def entry_info(name, is_folder, date_time):
    info = zipfile.ZipInfo(name, date_time)
    info.create_system = 3  # Unix, so the permission bits below are read
    if is_folder:
        info.external_attr = FOLDER_MODE << 16 | MSDOS_DIRECTORY
    else:
        info.external_attr = FILE_MODE << 16
        info.compress_type = zipfile.ZIP_DEFLATED
    return info


class Progress:
    """A line on a terminal, and silence otherwise."""

    def __init__(self, total):
        self.total = total
        self.shown = 0.0
        self.live = sys.stderr.isatty()

    def update(self, done):
        now = time.monotonic()
        if self.live and (now - self.shown > 0.2 or done == self.total):
            self.shown = now
            print(f"\rpackaging {done}/{self.total} entries", end="", file=sys.stderr)
            if done == self.total:
                print(file=sys.stderr)


def write_archive(partial, entries, date_time):
    progress = Progress(len(entries))
    with zipfile.ZipFile(partial, "w", compresslevel=9) as archive:
        for done, (name, path, is_folder) in enumerate(entries, start=1):
            info = entry_info(name, is_folder, date_time)
            if is_folder:
                archive.writestr(info, b"")
            else:
                large = os.path.getsize(path) >= 1 << 31
                with open(path, "rb") as source, archive.open(info, "w", force_zip64=large) as target:
                    while chunk := source.read(1 << 20):
                        target.write(chunk)
            progress.update(done)
