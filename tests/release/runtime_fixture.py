"""Small Windows images for the runtime checks, built with the project's
mingw-w64 toolchain: DLLs and .pyd files with a version block (windres)
and import tables against named DLLs (dlltool import libraries), and a
runtime folder made of them that the packager accepts.

Each image holds nothing but a table of the functions it imports and an
entry point, so it imports exactly the DLLs it is told to.
"""
import atexit
import contextlib
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

TOOL_PREFIX = "x86_64-w64-mingw32-"
CACHE = tempfile.mkdtemp(prefix="quenlow-pe-fixtures-")
atexit.register(shutil.rmtree, CACHE, True)

PYTHON_VERSION = "%d.%d.%d" % sys.version_info[:3]
PYTHON_DLL = "python%d%d.dll" % sys.version_info[:2]
TCL_LEVEL = "8.6.13"
OPENSSL = "3.0.13"
SQLITE = "3.45.1"
# The delay-import descriptor is 32 bytes; GNU ld makes one but leaves the
# data directory entry that points at it empty, so the fixture sets it.
DELAY_IMPORT_DIRECTORY = 13
DELAY_DESCRIPTOR_BYTES = 32

VERSION_SCRIPT = """1 VERSIONINFO
FILEVERSION {fixed}
PRODUCTVERSION {fixed}
FILEOS 0x40004
FILETYPE 2
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "FileVersion", "{version}"
      VALUE "ProductName", "{product}"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
"""


def run(*command, cwd):
    subprocess.run(command, cwd=cwd, check=True, capture_output=True)


def symbol_for(dll):
    """A function name for `dll`'s import library, unique to it."""
    return "F_" + hashlib.sha256(dll.lower().encode()).hexdigest()[:12]


def build_pe(name, imports=(), delay_imports=(), version=None, product="fixture"):
    """The path of a DLL named `name` that imports one function from each
    DLL of `imports`, delay-loads one from each of `delay_imports`, and
    has a version block when `version` is given. Built once per run."""
    key = hashlib.sha256(repr((name, tuple(imports), tuple(delay_imports), version,
                               product)).encode()).hexdigest()[:16]
    work = os.path.join(CACHE, key)
    image = os.path.join(work, name)
    if os.path.exists(image):
        return image
    os.makedirs(work)
    libraries, symbols = [], []
    for number, (dll, delayed) in enumerate([(dll, False) for dll in imports] +
                                            [(dll, True) for dll in delay_imports]):
        symbol = symbol_for(dll)
        symbols.append(symbol)
        with open(os.path.join(work, f"{number}.def"), "w") as definition:
            definition.write(f"LIBRARY {dll}\nEXPORTS\n{symbol}\n")
        library = f"lib{number}.a"
        run(TOOL_PREFIX + "dlltool", "-d", f"{number}.def", "-y" if delayed else "-l", library,
            cwd=work)
        libraries.append(library)
    source = "".join(f"extern void {symbol}(void);\n" for symbol in symbols)
    source += "void *volatile imported[] = {" + ", ".join(
        f"(void *){symbol}" for symbol in symbols) + ("" if symbols else "0") + "};\n"
    source += "void *__delayLoadHelper2(void *d, void *f) { return 0; }\n"
    source += "int __stdcall Entry(void *h, unsigned r, void *p) { return 1; }\n"
    with open(os.path.join(work, "image.c"), "w") as out:
        out.write(source)
    objects = ["image.c"]
    if version:
        numbers = (version.split(".") + ["0"] * 4)[:4]
        with open(os.path.join(work, "version.rc"), "w") as script:
            script.write(VERSION_SCRIPT.format(fixed=",".join(numbers), version=version,
                                               product=product))
        run(TOOL_PREFIX + "windres", "version.rc", "-O", "coff", "-o", "version.o", cwd=work)
        objects.append("version.o")
    run(TOOL_PREFIX + "gcc", "-shared", "-nostdlib", "-Wl,-e,Entry", "-o", name, *objects,
        *libraries, cwd=work)
    if delay_imports:
        set_delay_directory(image)
    return image


def build_program(name, source):
    """The path of a Windows console program named `name`, compiled from
    the C `source`. Built once per run."""
    key = hashlib.sha256(repr((name, source)).encode()).hexdigest()[:16]
    work = os.path.join(CACHE, key)
    image = os.path.join(work, name)
    if not os.path.exists(image):
        os.makedirs(work)
        with open(os.path.join(work, "program.c"), "w") as out:
            out.write(source)
        run(TOOL_PREFIX + "gcc", "-o", name, "program.c", cwd=work)
    return image


def set_delay_directory(image):
    import pefile
    listed = subprocess.run([TOOL_PREFIX + "nm", image], capture_output=True, text=True,
                            check=True).stdout
    addresses = [int(line.split()[0], 16) for line in listed.splitlines()
                 if "__DELAY_IMPORT_DESCRIPTOR_" in line]
    pe = pefile.PE(image)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[DELAY_IMPORT_DIRECTORY]
    entry.VirtualAddress = min(addresses) - pe.OPTIONAL_HEADER.ImageBase
    entry.Size = DELAY_DESCRIPTOR_BYTES * (len(addresses) + 1)
    data = bytes(pe.write())
    pe.close()
    with open(image, "wb") as out:
        out.write(data)


def with_machine(image, machine):
    """The bytes of `image` with its COFF header's machine changed."""
    with open(image, "rb") as source:
        data = bytearray(source.read())
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    struct.pack_into("<H", data, offset + 4, machine)
    return bytes(data)


SHARED_RUNTIME = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))), "shared", "runtimes", "cpython-3.8.20-win64")


def real_runtime():
    """(folder, None) for a real CPython for Windows: the one
    QUENLOW_TEST_RUNTIME names, else the shared one beside the project;
    or (None, why there is none)."""
    named = os.environ.get("QUENLOW_TEST_RUNTIME")
    if named:
        if not os.path.isfile(os.path.join(named, "pythonw.exe")):
            return None, f"QUENLOW_TEST_RUNTIME={named} holds no pythonw.exe"
        return os.path.abspath(named), None
    if os.path.isfile(os.path.join(SHARED_RUNTIME, "pythonw.exe")):
        return SHARED_RUNTIME, None
    return None, (f"no real runtime: set QUENLOW_TEST_RUNTIME to a CPython for Windows laid "
                  f"out as runtime\\, or provide {SHARED_RUNTIME}")


def place(runtime, relative, image):
    target = os.path.join(runtime, *relative.split("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(image, target)
    return target


def write(runtime, relative, data):
    target = os.path.join(runtime, *relative.split("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as out:
        out.write(data)
    return target


@contextlib.contextmanager
def changed(folder, change):
    """`folder` with `change` made, put back as it was afterwards."""
    saved = folder.rstrip("/") + ".saved"
    shutil.copytree(folder, saved, symlinks=True)
    try:
        change()
        yield
    finally:
        shutil.rmtree(folder)
        os.rename(saved, folder)


def standin_inputs(folder, standin):
    """The packager's inputs in `folder`: runtime/ with the stand-in
    interpreter `standin` as pythonw.exe and empty Tcl/Tk script folders,
    and studio/ with an app.py. Returns `folder`."""
    for library in ("tcl8.6", "tk8.6"):
        os.makedirs(os.path.join(folder, "runtime", "tcl", library))
    os.makedirs(os.path.join(folder, "studio"))
    shutil.copy(standin, os.path.join(folder, "runtime", "pythonw.exe"))
    with open(os.path.join(folder, "studio", "app.py"), "w") as app:
        app.write("print('hello from Quenlow')\n")
    return folder


def tkinter_pyd(tcl="tcl86t.dll", tk="tk86t.dll", python=PYTHON_DLL, extra=()):
    return build_pe("_tkinter.pyd", imports=[tcl, tk, python, "kernel32.dll", *extra])


TCL9_LEVEL = "9.0.4"
TKINTER_FOR_TK9 = "3.14.7"


def with_library(image, member, text):
    """The bytes of the PE at `image` with a ZIP appended that holds
    `member` with `text`: how Tcl/Tk 9 carries its script library."""
    import io
    import zipfile
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as opened:
        opened.writestr(member, text)
        opened.writestr(member.rpartition("/")[0] + "/pkgIndex.tcl", "# the index\n")
    with open(image, "rb") as source:
        return source.read() + archive.getvalue()


def tk9_parts(tkinter_version=TKINTER_FOR_TK9, tcl_level=TCL9_LEVEL, library_level=TCL9_LEVEL):
    """{relative name below runtime/: bytes} of Tcl/Tk 9 as CPython 3.14.7
    ships it: _tkinter.pyd of `tkinter_version`, tcl90.dll and tcl9tk90.dll
    of `tcl_level` with libraries requiring `library_level` appended, and
    the zlib1.dll and libtommath.dll they import."""
    def read(image):
        with open(image, "rb") as source:
            return source.read()
    tcl = build_pe("tcl90.dll", imports=["kernel32.dll", "zlib1.dll", "libtommath.dll"],
                   version=tcl_level, product="Tcl")
    tk = build_pe("tcl9tk90.dll", imports=["kernel32.dll", "gdi32.dll"], version=tcl_level,
                  product="Tk")
    return {
        "DLLs/_tkinter.pyd": read(build_pe("_tkinter.pyd", imports=[
            "tcl90.dll", "tcl9tk90.dll", "libtommath.dll", PYTHON_DLL, "kernel32.dll"],
            version=tkinter_version, product="Python")),
        "DLLs/tcl90.dll": with_library(tcl, "tcl_library/init.tcl",
                                       f"package require -exact tcl {library_level}\n"),
        "DLLs/tcl9tk90.dll": with_library(tk, "tk_library/tk.tcl",
                                          f"package require -exact tk  {library_level}\n"),
        "DLLs/zlib1.dll": read(build_pe("zlib1.dll", imports=["kernel32.dll"], version="1.3.1",
                                        product="zlib")),
        "DLLs/libtommath.dll": read(build_pe("libtommath.dll", imports=["kernel32.dll"])),
    }


def tk9_runtime(runtime, **levels):
    """The coherent runtime at `runtime` turned to Tcl/Tk 9: its Tcl/Tk 8.6
    DLLs and script libraries taken out, tk9_parts(**levels) put in."""
    for name in ("tcl86t.dll", "tk86t.dll"):
        os.remove(os.path.join(runtime, "DLLs", name))
    shutil.rmtree(os.path.join(runtime, "tcl"))
    for relative, data in tk9_parts(**levels).items():
        write(runtime, relative, data)


def coherent_runtime(runtime):
    """Lays out, over the runtime folder at `runtime` (which holds
    pythonw.exe), CPython's Windows layout in miniature: its DLL, _tkinter
    with Tcl/Tk 8.6.13 and their script libraries, _ssl with OpenSSL and
    the Visual C++ runtime, SQLite, and one distribution."""
    place(runtime, PYTHON_DLL, build_pe(PYTHON_DLL, imports=[
        "kernel32.dll", "vcruntime140.dll", "api-ms-win-crt-runtime-l1-1-0.dll"],
        version=PYTHON_VERSION, product="Python"))
    place(runtime, "python3.dll", build_pe("python3.dll", imports=[PYTHON_DLL]))
    place(runtime, "vcruntime140.dll", build_pe("vcruntime140.dll", imports=["kernel32.dll"],
                                                version="14.38.33135.0",
                                                product="Microsoft Visual C++"))
    place(runtime, "DLLs/_tkinter.pyd", tkinter_pyd())
    place(runtime, "DLLs/tcl86t.dll", build_pe("tcl86t.dll", imports=["kernel32.dll",
                                                                      "user32.dll"],
                                               version=TCL_LEVEL, product="Tcl"))
    place(runtime, "DLLs/tk86t.dll", build_pe("tk86t.dll", imports=["tcl86t.dll", "gdi32.dll"],
                                              version=TCL_LEVEL, product="Tk"))
    place(runtime, "DLLs/_ssl.pyd", build_pe("_ssl.pyd", imports=[
        "libcrypto-3.dll", "libssl-3.dll", PYTHON_DLL, "vcruntime140.dll", "ws2_32.dll"]))
    place(runtime, "DLLs/libcrypto-3.dll", build_pe("libcrypto-3.dll", imports=[
        "vcruntime140.dll", "advapi32.dll", "crypt32.dll"], version=OPENSSL, product="OpenSSL"))
    place(runtime, "DLLs/libssl-3.dll", build_pe("libssl-3.dll", imports=[
        "libcrypto-3.dll", "vcruntime140.dll"], version=OPENSSL, product="OpenSSL"))
    place(runtime, "DLLs/_sqlite3.pyd", build_pe("_sqlite3.pyd", imports=[
        "sqlite3.dll", PYTHON_DLL]))
    place(runtime, "DLLs/sqlite3.dll", build_pe("sqlite3.dll", imports=["kernel32.dll"],
                                                version=SQLITE, product="SQLite"))
    write(runtime, "tcl/tcl8.6/init.tcl",
          f"# init.tcl\r\npackage require -exact Tcl {TCL_LEVEL}\r\n".encode())
    write(runtime, "tcl/tk8.6/tk.tcl", f"package require -exact Tk  {TCL_LEVEL}\r\n".encode())
    write(runtime, "Lib/site-packages/demo_widgets-1.2.0.dist-info/METADATA",
          b"Metadata-Version: 2.1\nName: demo_widgets\nVersion: 1.2.0\nLicense: MIT\n")


def machine_stdlib(runtime, compiled_as=None):
    """Copies this machine's standard library into `runtime`/Lib, leaving
    out the test suites, what is built for Linux (lib-dynload, config-*,
    the _sysconfigdata modules' links) and installed distributions, and
    returns the number of files copied. With `compiled_as`, a Windows
    folder, the caches are made anew as a Windows runtime's are: compiled
    there, so that their code names a path this machine does not have."""
    import sysconfig
    stdlib = sysconfig.get_paths()["stdlib"]

    def ignored(folder, names):
        left_out = {"test", "tests", "idle_test", "lib-dynload", "site-packages",
                    "dist-packages"}
        if compiled_as:
            left_out.add("__pycache__")
        if os.path.realpath(folder) == os.path.realpath(stdlib):
            left_out |= {name for name in names if name.startswith("config-")}
        return {name for name in names if name in left_out
                or os.path.islink(os.path.join(folder, name))}
    target = os.path.join(runtime, "Lib")
    shutil.copytree(stdlib, target, ignore=ignored, dirs_exist_ok=True)
    if compiled_as:
        subprocess.run([sys.executable, "-m", "compileall", "-q", "-j", "0", "-d", compiled_as,
                        target], check=True, capture_output=True)
    return sum(len(files) for _, _, files in os.walk(target))


def maker_key():
    """(PKCS#12 file, password) of a throwaway self-signed code-signing
    key, made once: a maker's signature that no root vouches for."""
    folder = os.path.join(CACHE, "maker-key")
    p12 = os.path.join(folder, "maker.p12")
    if not os.path.isfile(p12):
        os.makedirs(folder, exist_ok=True)
        key, cert = os.path.join(folder, "maker.key"), os.path.join(folder, "maker.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "30", "-subj", "/CN=Fixture Maker/O=Fixture Maker",
                        "-addext", "extendedKeyUsage=codeSigning"], check=True,
                       capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12,
                        "-passout", "pass:fixture"], check=True, capture_output=True)
    return p12, "fixture"


def signed(image, p12=None, password=None):
    """The bytes of the PE at `image` signed with osslsigncode, by
    `p12` (with `password`) or else by maker_key()'s throwaway key."""
    if p12 is None:
        p12, password = maker_key()
    out = tempfile.mktemp(suffix=".signed", dir=CACHE)
    subprocess.run(["osslsigncode", "sign", "-pkcs12", p12, "-pass", password, "-h", "sha256",
                    "-time", "1700000000", "-in", image, "-out", out], check=True,
                   capture_output=True)
    with open(out, "rb") as source:
        data = source.read()
    os.remove(out)
    return data
