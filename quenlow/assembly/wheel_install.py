"""The locked wheels installed into the runtime as Windows installs them.

`uv pip install --target` puts everything a wheel carries below the one
folder it is given, in this machine's layout, not Windows': a wheel's
data scheme (PyGlossary's share/pyglossary) would land in
Lib/site-packages/share, where the package, which looks below sys.prefix
as Windows installs it, never finds it, and its scripts would become
POSIX wrappers in Lib/site-packages/bin. So uv resolves, fetches and
checks every wheel (requirements.py), and PyPA's installer, the
reference implementation of wheel installation, pinned in
installer-requirements.txt, installs each wheel that uv took by
CPython's nt scheme, relative to runtime/:

    purelib, platlib  Lib/site-packages
    scripts           Scripts
    data              the runtime's root
    headers           Include/<distribution>

A windowless Tk application never runs a package's console or GUI
scripts, so they are left out, its entry points and its .data/scripts
files alike, and RECORD lists only what was installed. --keep scripts
keeps them: each entry point becomes the installer's Windows launcher in
Scripts, whose shebang, "<launcher_dir>\\..\\python.exe" (pythonw.exe for a
GUI script), the launcher resolves beside itself, so that the launcher
finds the runtime wherever it is unpacked or installed. A file whose
scheme would put it outside runtime/ (`..` or an absolute path in the
wheel) is refused by name, with its wheel, before anything is written.
PyPA's installer leaves out a wheel's own __pycache__ files, caches that
another build made: each is told.
"""
import os
import shutil
import urllib.error
import urllib.request
import warnings
import zipfile

from ..digest import sha256_of
from ..runtime import cache_root

SCHEMES = ("purelib", "platlib", "scripts", "data", "headers")
FETCH_TIMEOUT_SECONDS = 60
INSTALLER_NAME = b"quenlow\n"
# The launchers' interpreter, found from the launcher's own folder, Scripts.
LAUNCHER_INTERPRETER = "<launcher_dir>\\..\\python.exe"


def file_name(entry):
    """A lock's wheel's or sdist's file name: its name, else its URL's or
    path's last part."""
    return entry.get("name") or (entry.get("url") or entry.get("path", "")).rstrip("/") \
        .rpartition("/")[2]


def nt_scheme(runtime, distribution):
    """{scheme: folder} of CPython's nt scheme for `distribution`, with
    runtime/ as sys.prefix."""
    site = os.path.join(runtime, "Lib", "site-packages")
    return {"purelib": site, "platlib": site, "scripts": os.path.join(runtime, "Scripts"),
            "data": runtime, "headers": os.path.join(runtime, "Include", distribution)}


def wheel_members(path):
    """(distribution, [member path]) of the wheel at `path`, from the ZIP's
    names: the distribution as its .dist-info folder names it."""
    with zipfile.ZipFile(path) as opened:
        names = opened.namelist()
    dist_info = sorted({name.split("/")[0] for name in names
                        if name.split("/")[0].endswith(".dist-info")})
    distribution = dist_info[0][:-len(".dist-info")].rpartition("-")[0] if dist_info else ""
    return distribution, names


def outside_the_runtime(path, runtime, label):
    """The refusals for the wheel at `path`: each file whose scheme would
    put it outside `runtime`."""
    try:
        distribution, names = wheel_members(path)
    except (zipfile.BadZipFile, OSError) as error:
        return [f"{label}: {os.path.basename(path)} is not a wheel ({error})"]
    root = os.path.abspath(runtime)
    scheme = nt_scheme(root, distribution)
    data = {name.split("/")[0] for name in names if name.split("/")[0].endswith(".data")}
    refusals = []
    for name in names:
        parts = name.split("/")
        if name.startswith("/") or ".." in parts or (parts[0][1:2] == ":"):
            refusals.append(f"{label}: {os.path.basename(path)} holds {name}, which would be "
                            "written outside runtime/: a wheel names its files below itself")
            continue
        if parts[0] in data and len(parts) > 2 and parts[1] in SCHEMES:
            target = os.path.abspath(os.path.join(scheme[parts[1]], *parts[2:]))
        else:
            target = os.path.abspath(os.path.join(scheme["purelib"], *parts))
        if os.path.commonpath([root, target]) != root:
            refusals.append(f"{label}: {os.path.basename(path)} holds {name}, which would be "
                            "written outside runtime/")
    return refusals


def into_cache(source, digest, cached, what, label):
    """(`cached`, None) once the file at `source`, a URL or a local path,
    is there with the SHA-256 `digest`; or (None, the refusal, naming
    `what`). Written whole or not at all."""
    if os.path.isfile(cached) and sha256_of(cached) == digest:
        return cached, None
    os.makedirs(os.path.dirname(cached), exist_ok=True)
    partial = f"{cached}.partial-{os.getpid()}"
    try:
        if os.path.isfile(source):
            shutil.copyfile(source, partial)
        else:
            try:
                with urllib.request.urlopen(source, timeout=FETCH_TIMEOUT_SECONDS) as got, \
                        open(partial, "wb") as out:
                    shutil.copyfileobj(got, out)
            except (urllib.error.URLError, OSError, ValueError) as error:
                return None, (f"{label}: {what} cannot be fetched from {source} "
                              f"({getattr(error, 'reason', error)})")
        found = sha256_of(partial)
        if found != digest:
            return None, f"{label}: {what} has SHA-256 {found}, not the lock's {digest}"
        os.replace(partial, cached)
        return cached, None
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def fetched(wheel, wheels, built, label):
    """(the local file of the lock's `wheel`, checked against its SHA-256,
    None), or (None, refusal): a wheel built here (`built`, {file name:
    path}), one from the wheels folder, or one fetched by its URL into the
    cache."""
    name, digest = wheel["name"], wheel["hashes"]["sha256"]
    if "/" in name or name.startswith("."):
        return None, f"{label}: {name}: not a wheel's file name"
    for candidate in (built.get(name), wheels and os.path.join(wheels, name)):
        if candidate and os.path.isfile(candidate) and sha256_of(candidate) == digest:
            return candidate, None
    cached = os.path.join(cache_root(), "wheels", digest, name)
    if not wheel.get("url") and not os.path.isfile(cached):
        return None, f"{label}: {name} with SHA-256 {digest} is neither built here nor at a URL"
    return into_cache(wheel.get("url", ""), digest, cached, name, label)


class WindowsDestination:
    """PyPA's installer's destination for the runtime: its
    SchemeDictionaryDestination by the nt scheme, but the scripts unless
    they are kept: those it writes into a folder that is thrown away, and
    leaves out of RECORD."""

    def __init__(self, inner, keep_scripts):
        self.inner = inner
        self.keep_scripts = keep_scripts

    def write_script(self, name, module, attr, section):
        return self.inner.write_script(name, module, attr, section)

    def write_file(self, scheme, path, stream, is_executable):
        return self.inner.write_file(scheme, path, stream, is_executable)

    def finalize_installation(self, scheme, record_file_path, records):
        kept = [(found, record) for found, record in records
                if self.keep_scripts or found != "scripts"]
        self.inner.finalize_installation(scheme, record_file_path, kept)


def install_all(installer, files, runtime, scratch, label, keep_scripts):
    """(refusals, report lines): the wheels `files` installed into
    `runtime` by the nt scheme, the scripts with `keep_scripts` only,
    every check first, nothing written when one is refused."""
    refusals = [refusal for path in files for refusal in outside_the_runtime(path, runtime,
                                                                            label)]
    if refusals:
        return refusals, []
    lines = []
    left_out = os.path.join(scratch, "left-out-scripts")
    for path in files:
        distribution, _ = wheel_members(path)
        scheme = nt_scheme(runtime, distribution)
        if not keep_scripts:
            scheme["scripts"] = left_out
        inner = installer.destinations.SchemeDictionaryDestination(
            scheme, interpreter=LAUNCHER_INTERPRETER, script_kind="win-amd64")
        try:
            with warnings.catch_warnings(record=True) as said, \
                    installer.sources.WheelFile.open(path) as source:
                warnings.simplefilter("always")
                installer.install(source, WindowsDestination(inner, keep_scripts),
                                  {"INSTALLER": INSTALLER_NAME, "REQUESTED": b""})
        except (installer.exceptions.InstallerError, ValueError, OSError,
                zipfile.BadZipFile) as error:
            # The staged runtime is thrown away with the refusal.
            return [f"{label}: {os.path.basename(path)} cannot be installed ({error})"], lines
        lines += [f"requirements: {warning.message}" for warning in said
                  if issubclass(warning.category, RuntimeWarning)]
    shutil.rmtree(left_out, ignore_errors=True)
    return [], lines
