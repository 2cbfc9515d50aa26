"""The runtime: the private CPython for Windows that Quenlow.exe starts,
assembled from CPython's own signed parts and examined before it ships.
Which script uses which module: docs/architecture.md.

    assembly       scripts/runtime: the embeddable ZIP and the Tcl/Tk parts into runtime/
    parts          where the parts come from: a ZIP, an MSI, a wheel, a folder, a download
    signatures     every PE's Authenticode signature and signer, with osslsigncode
    end_of_life    the dated table of CPython's and OpenSSL's supported lines
    examination    every PE of the runtime with pefile: its DLLs, its Tk, its ._pth
    components     what the binaries are, the bill of materials' components, as a
                   vulnerability scanner names them
    site_packages  the distributions in site-packages, read as pip reads them
    extensions     site-packages' extension modules: their names, their wheels' DLL
                   folders, and which ones the application needs
    requirements   --requirements: the application's packages, resolved for Windows by uv
    visual_cpp     --visual-cpp-runtime: Microsoft's Visual C++ DLLs added app-local
    names          the runtime's names, worked out once: python3XY.dll and what follows
    pe             a PE's facts, read once: parsed whole, its imports, its version
    interpreter    the runtime's pythonw.exe, read from its PE headers
    bytecode       caches that stay valid in the archive, and compiling them
    stdlib_zip     --stdlib-zip: the standard library in runtime/python3XY.zip
    wine           the runtime's own python.exe run through Wine
"""
import os


def cache_root():
    """$XDG_CACHE_HOME/quenlow (~/.cache/quenlow by default): where the
    runtime's tools keep what they fetch or make once, each in a folder
    of its own (cpython/, tools/, uv/, wine-prefix/)."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quenlow")
