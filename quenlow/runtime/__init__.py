"""The runtime: the private CPython for Windows that Quenlow.exe starts.
What both scripts/runtime (quenlow/assembly/) and scripts/package
(quenlow/packager/) read in it, with the same code, so that a runtime
the one writes passes the other with no new word. Which script uses which
module: docs/architecture.md.

    view           the one view of a runtime: its files by Windows' names, its
                   interpreter DLL, built once from a folder or the archive
    examination    every PE of the runtime with pefile: its DLLs, its Tk, its ._pth
    tcl_archive    Tcl/Tk 9's script library inside its DLL, found as Tcl finds it
    extensions     site-packages' extension modules: their names, their wheels' DLL
                   folders, and which ones the application needs
    site_packages  the distributions in site-packages, read as pip reads them
    components     what the binaries are, the bill of materials' components, as a
                   vulnerability scanner names them
    end_of_life    the dated table of CPython's and OpenSSL's supported lines
    lock           runtime/pylock.toml: the wheels scripts/runtime installed
    cpython_names  CPython's names for its files, worked out once: python3XY.dll and
                   what follows
    pe             a PE's facts, read once: parsed whole, its imports, its version
"""
import os
import shutil


def cache_root():
    """$XDG_CACHE_HOME/quenlow (~/.cache/quenlow by default): where the
    runtime's tools keep what they fetch or make once, each in a folder
    of its own (cpython/, tools/, uv/, wine-prefix/)."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quenlow")


def keep_file_in_cache(source, path):
    """A copy of the file `source` put at `path` in the cache, whole or not
    at all: copied beside it, then renamed into place."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    partial = f"{path}.partial-{os.getpid()}"
    shutil.copyfile(source, partial)
    os.replace(partial, path)


def keep_in_cache(partial, folder, complete):
    """Renames `partial`, made whole beside `folder`, to `folder`: an entry
    of the cache, put in place at once. When another run put one there
    meanwhile (`complete()` says so), theirs stands, and the caller
    removes `partial` as it would on any failure."""
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    try:
        os.rename(partial, folder)
    except OSError:
        if not complete():
            raise
