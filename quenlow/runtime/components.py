"""What the runtime's binaries are, as a vulnerability scanner names them:
one product per library (OpenSSL, SQLite, zlib, expat, ...), whichever
files carry it, with the version the binaries themselves state, how it
was found, and which product needs which.

A product is found by a file's name (libcrypto-1_1.dll is OpenSSL), or,
for a library compiled into another binary, by the version string the
library compiles into it (zlib's "inflate 1.3.1 Copyright" in
python38.dll, expat's "expat_2.6.3" in pyexpat.pyd). A version comes from
the file's version block or from such a string; a product found without
one gets none, never a guess. What needs what comes from the import
tables (_ssl.pyd imports libssl-1_1.dll, so CPython needs OpenSSL) and
from what is compiled in (python38.dll carries zlib).

The CPE vendor and product are the ones NVD files each product's
vulnerabilities under.
"""
import re

from ..digest import sha256_of

CPYTHON = "cpython"
TCL_DLL = re.compile(r"tcl(\d)(\d+)t?g?\.dll")
# Tk 9 for Tcl 9 is tcl9tk90.dll; Tk 8.6 is tk86t.dll.
TK_DLL = re.compile(r"(?:tcl\d)?tk(\d)(\d+)t?g?\.dll")
# The Visual C++ runtime's DLLs: shipped with applications or with the
# Visual C++ Redistributable, never with Windows ("Redistributing Visual
# C++ Files", and the files the redistributable installs).
VISUAL_CPP_RUNTIME = re.compile(
    r"(vcruntime140(_1)?d?|msvcp140d?(_\w+)?|concrt140d?|vccorlib140d?|vcomp140d?|mfcm?140\w*)\.dll")
# The same DLLs as delvewheel renames them into a wheel's <name>.libs\
# (numpy's msvcp140-<hash>.dll), so that no other copy is taken for them:
# still the Visual C++ runtime.
VISUAL_CPP_FILE = re.compile(VISUAL_CPP_RUNTIME.pattern[:-len(r"\.dll")]
                             + r"(-[0-9a-f]{8,})?\.dll")
VISUAL_CPP = "vcruntime"
# (ref, name shown, NVD's CPE vendor and product or None, the files that
# are the product, by lower-case base name)
BY_FILE = (
    ("openssl", "OpenSSL", ("openssl", "openssl"), re.compile(r"lib(crypto|ssl)([-_].*)?\.dll")),
    ("sqlite", "SQLite", ("sqlite", "sqlite"), re.compile(r"sqlite3\.dll")),
    ("libffi", "libffi", ("libffi_project", "libffi"), re.compile(r"libffi([-_].*)?\.dll")),
    ("zlib", "zlib", ("zlib", "zlib"), re.compile(r"zlib\d*\.dll")),
    ("expat", "expat", ("libexpat_project", "libexpat"), re.compile(r"(lib)?expat\w*\.dll")),
    ("bzip2", "bzip2", ("bzip", "bzip2"), re.compile(r"(lib)?bz(ip)?2\w*\.dll")),
    ("xz", "xz", ("tukaani", "xz"), re.compile(r"liblzma\w*\.dll")),
    ("mpdecimal", "mpdecimal", None, re.compile(r"(lib)?mpdec\w*\.dll")),
    # Tcl 9's big-number library, which tcl90.dll imports.
    ("libtommath", "libtommath", ("libtom", "libtommath"), re.compile(r"(lib)?tommath\.dll")),
    ("tcl", "Tcl", ("tcl", "tcl"), TCL_DLL),
    ("tk", "Tk", ("tcl", "tk"), TK_DLL),
    (CPYTHON, "CPython", ("python", "python"),
     re.compile(r"python\d*\.dll|pythonw?\.exe|.*\.pyd")),
    (VISUAL_CPP, "Visual C++ runtime", None, VISUAL_CPP_FILE),
)
# Libraries compiled into other binaries: (ref, the version string they
# compile in, with the version as its group, and a text the binary must
# also hold where the version string alone is too plain to tell).
EMBEDDED = (
    ("zlib", re.compile(rb"(?:in|de)flate (\d+\.\d+(?:\.\d+)*) Copyright"), None),
    ("expat", re.compile(rb"expat_(\d+\.\d+\.\d+)"), None),
    ("bzip2", re.compile(rb"(\d+\.\d+\.\d+), \d{1,2}-[A-Z][a-z]{2}-\d{4}\x00"), None),
    # LZMA_VERSION_STRING and MPD_VERSION are bare "5.2.2" and "2.4.2".
    ("xz", re.compile(rb"\x00(5\.\d+\.\d+)\x00"), b"liblzma"),
    ("mpdecimal", re.compile(rb"\x00([1-9]\.\d+\.\d+)\x00"), b"libmpdec"),
)
# Tk calls Tcl through Tcl's stubs table, which Tcl hands it when it is
# loaded, so no import table shows that Tk needs Tcl.
NEEDED_THROUGH_STUBS = {"tk": ("tcl",)}
NAMES = {ref: name for ref, name, _, _ in BY_FILE}
CPES = {ref: cpe for ref, _, cpe, _ in BY_FILE}
ORDER = [ref for ref, _, _, _ in BY_FILE]


def owner(relative):
    """The product the file at `relative` (lower case, below runtime/) is,
    or None. An extension outside site-packages is CPython's own."""
    base = relative.rpartition("/")[2]
    for ref, _, _, pattern in BY_FILE:
        if pattern.fullmatch(base):
            if ref == CPYTHON and base.endswith(".pyd") and "site-packages/" in relative:
                return None
            return ref
    return None


def kind_of(ref):
    """The table's ref of a product: vcruntime for vcruntime@14.42.34438.0,
    one of the Visual C++ runtime's versions."""
    return ref.partition("@")[0]


def nvd_version(ref, version):
    """The version as NVD writes it: SQLite's version block says
    3.35.5.0 for SQLite 3.35.5."""
    if ref == "sqlite":
        return re.sub(r"^(\d+\.\d+\.\d+)\.0$", r"\1", version)
    return version


def embedded_in(data):
    """[(ref, version or None, matched text)] of the libraries compiled
    into the binary `data`. A version string that gives two versions
    gives none."""
    found = []
    for ref, pattern, marker in EMBEDDED:
        if marker is not None and marker not in data:
            continue
        matches = list(pattern.finditer(data))
        if not matches:
            continue
        versions = {match.group(1) for match in matches}
        text = matches[0].group(0).strip(b"\x00").decode("ascii", "replace")
        found.append((ref, versions.pop().decode() if len(versions) == 1 else None, text))
    return found


def new_product(ref, name=None):
    return {"ref": ref, "name": name or NAMES[kind_of(ref)], "version": None,
            "cpe": CPES.get(kind_of(ref)), "occurrences": set(), "identity": None,
            "sha256": None, "needs": set()}


def identify(images, versions, own_dll):
    """({ref: product}, {relative: ref}) for the PEs in `images`
    ({relative: (entry, path, data)}), with `versions` ({relative: version
    from its version block}) and the interpreter's DLL `own_dll`. A product
    is a dict: ref, name, version, cpe (vendor, product) or None,
    occurrences (entry names), identity (technique, value), sha256 of the
    file its version came from, and needs (refs). The second dict is the
    product each file is."""
    products, owners = {}, {}
    # Each version of the Visual C++ runtime is a product of its own when
    # the runtime carries more than one (a wheel's own copy beside the
    # interpreter's).
    visual_cpp_versions = {versions.get(relative) for relative in images
                           if owner(relative) == VISUAL_CPP and versions.get(relative)}
    for relative, (entry, path, _) in sorted(images.items()):
        ref = owner(relative)
        version = versions.get(relative)
        if ref is None:
            if version is None or not relative.endswith(".dll"):
                continue
            # A library no table knows, under its file's name: one product
            # however many packages carry that name at that version.
            base = relative.rpartition("/")[2]
            ref = f"dll:{base}@{version}"
            products.setdefault(ref, new_product(ref, entry.rpartition("/")[2]))
        elif ref == VISUAL_CPP and version and len(visual_cpp_versions) > 1:
            ref = f"{VISUAL_CPP}@{version}"
        if ref not in products:
            products[ref] = new_product(ref)
        product = products[ref]
        owners[relative] = ref
        product["occurrences"].add(entry)
        # CPython's version is its interpreter DLL's; any other product's
        # that of its first file with a version block (libcrypto before
        # libssl).
        takes_version = relative == own_dll if ref == CPYTHON else product["version"] is None
        if version and takes_version:
            product["version"] = nvd_version(ref, version)
            product["identity"] = ("binary-analysis", f"version block of {entry}: {version}")
            product["sha256"] = sha256_of(path)
    for relative, (entry, _, data) in sorted(images.items()):
        for ref, version, text in embedded_in(data):
            product = products.setdefault(ref, new_product(ref))
            product["occurrences"].add(entry)
            if product["version"] is None and version:
                product["version"] = version
                product["identity"] = ("binary-analysis", f"\"{text}\" in {entry}")
            if owners.get(relative, ref) != ref:
                products[owners[relative]]["needs"].add(ref)
    for product in products.values():
        if product["identity"] is None:
            product["identity"] = ("filename", ", ".join(sorted(product["occurrences"])))
    return products, owners


def link_imports(products, owners, imports):
    """Adds to each product the products whose files its files import:
    `imports` is {relative: [lower-case names of the files it imports, as
    found in the runtime]}."""
    for relative, imported in imports.items():
        importer = owners.get(relative)
        if importer is None:
            continue
        for dll in imported:
            needed = owners.get(dll)
            if needed and needed != importer:
                products[importer]["needs"].add(needed)
    for ref, needed in NEEDED_THROUGH_STUBS.items():
        if ref in products:
            products[ref]["needs"].update(other for other in needed if other in products)


def ordered(products):
    """The products in the table's order, then the others by name."""
    return sorted(products.values(), key=lambda product: (
        ORDER.index(kind_of(product["ref"])) if kind_of(product["ref"]) in ORDER else len(ORDER),
        product["name"].lower(), product["ref"]))
