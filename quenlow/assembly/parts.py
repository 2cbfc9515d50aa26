"""Where a runtime's parts come from, each read into a scratch folder
without running anything from it: CPython's full package or embeddable ZIP
(or a folder of its files), and Tcl/Tk from CPython's tcltk.msi, a wheel
or a folder of the same files. What --download fetches, CPython's signed
index names (cpython_index.py); besides it, CPython publishes, for each
release with Windows binaries,
  {base}/X.Y.Z/amd64/tcltk.msi                 one of the installer's
                                               component packages
Security-only releases publish sources only, so it is not there.
"""
import os
import urllib.error
import urllib.parse
import urllib.request
import zipfile

from ..refusal import Refusal
from .. import installer, progress, walk

DEFAULT_BASE_URL = "https://www.python.org/ftp/python/"
DOWNLOAD_TIMEOUT_SECONDS = 120



def extract_zip(path, folder, label):
    """The ZIP at `path` unpacked into `folder`, refusing a member whose
    name would land outside it."""
    try:
        with zipfile.ZipFile(path) as opened:
            for member in opened.infolist():
                name = member.filename.replace("\\", "/")
                parts = name.split("/")
                if name.startswith("/") or ".." in parts or ":" in parts[0]:
                    raise Refusal(f"{label} {path}: member {member.filename} would be "
                                      "written outside the folder it is unpacked into")
            opened.extractall(folder)
    except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError) as error:
        raise Refusal(f"{label} {path}: not a ZIP archive ({error})") from None


def extract_msi(path, folder, label):
    """The files of the Windows Installer package at `path`, unpacked with
    msitools' msiextract (it reads the tables and cabinets; it runs no
    custom action)."""
    installer.extract(path, folder, f"reading {label} {path} as a Windows Installer package")


def files_under(folder):
    """{relative name with '/': path} of the regular files under `folder`,
    by the one walk (quenlow/walk.py): what it leaves out is refused, as a
    symbolic link would copy something else."""
    found, problems = walk.walk(folder)
    if problems:
        raise Refusal("\n".join(f"among the parts: {problem}" for problem in problems))
    return walk.files_of(found)


def unpack(given, scratch, label):
    """(folder, is_file): the part `given` (a file or a folder) readable as
    a folder; a file is unpacked into `scratch`."""
    if os.path.isdir(given):
        return given, False
    if not os.path.isfile(given):
        raise Refusal(f"{label} {given}: no such file or folder")
    folder = os.path.join(scratch, label.lstrip("-"))
    os.makedirs(folder)
    if given.lower().endswith(".msi"):
        extract_msi(given, folder, label)
    else:
        extract_zip(given, folder, label)
    return folder, True


def embeddable_files(folder, label):
    """{lower-case top-level name: (name, path)} of an embeddable ZIP's
    files. They sit at its top, or in the one folder it holds."""
    entries = os.listdir(folder)
    if len(entries) == 1 and os.path.isdir(os.path.join(folder, entries[0])):
        folder = os.path.join(folder, entries[0])
    found = {}
    for relative, path in files_under(folder).items():
        found[relative.lower()] = (relative, path)
    if "python.exe" not in found and "pythonw.exe" not in found:
        raise Refusal(f"{label}: no python.exe or pythonw.exe at its top: not CPython's "
                          "embeddable ZIP")
    return found


def checked_url(base_url):
    parsed = urllib.parse.urlparse(base_url)
    if parsed.scheme not in ("http", "https") or not parsed.netloc:
        raise Refusal(f"--base-url {base_url}: an http or https URL is needed")
    return base_url if base_url.endswith("/") else base_url + "/"


def copy_showing_progress(response, out, name):
    """The response's body into `out`, its progress shown on a terminal."""
    total = response.headers.get("Content-Length")
    total = int(total) if total and total.isdigit() else None
    done = 0
    for block in iter(lambda: response.read(1 << 20), b""):
        out.write(block)
        done += len(block)
        progress.show(f"downloading {name}: MiB",
                      round(done / (1 << 20), 1), total and round(total / (1 << 20), 1))
    progress.end()


def download(url, target):
    """`url` fetched to `target`, through a partial file renamed at the
    end; (True, None), or (False, HTTP status or reason)."""
    partial = f"{target}.partial-{os.getpid()}"
    try:
        with urllib.request.urlopen(url, timeout=DOWNLOAD_TIMEOUT_SECONDS) as response, \
                open(partial, "wb") as out:
            copy_showing_progress(response, out, os.path.basename(target))
        os.replace(partial, target)
        return True, None
    except urllib.error.HTTPError as error:
        return False, error.code
    except (urllib.error.URLError, OSError) as error:
        return False, getattr(error, "reason", error)
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def fetch_tcltk(version, base_url, cache):
    """CPython `version`'s tcltk.msi, from the cache or downloaded into it.
    Its own signature is what vouches for it and for the files it holds."""
    folder = urllib.parse.urljoin(checked_url(base_url), f"{version}/")
    url = urllib.parse.urljoin(folder, "amd64/tcltk.msi")
    target = os.path.join(cache, version, "tcltk.msi")
    if not os.path.isfile(target):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        ok, why = download(url, target)
        if not ok:
            raise Refusal(f"--download {version}: {url} could not be fetched "
                              f"({'HTTP 404' if why == 404 else why}); the index offers no full "
                              "package of this release, and without tcltk.msi its embeddable "
                              "package has no Tk")
    return target
