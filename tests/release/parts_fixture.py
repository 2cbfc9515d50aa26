"""The parts of a runtime as CPython publishes them, in miniature, for the
tests of scripts/runtime: small images built here (runtime_fixture.py),
signed by the tests' throwaway root, laid out as CPython's embeddable ZIP,
its full package and tcltk.msi, and the catalog of a signed index.
Imported after harness, which puts the project on the path."""
import datetime
import hashlib
import os
import shutil
import subprocess
import zipfile

from asn1crypto import core

import pki as test_pki
import runtime_fixture as fixture
from quenlow.assembly import cpython_index

PYTHON_DLL = fixture.PYTHON_DLL
VERSION = fixture.PYTHON_VERSION


def sign(pki, image, target, p12=None):
    """`image` signed by the test signer of `pki` (or the one in `p12`)
    into `target`, which osslsigncode will not write over."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.exists(target):
        os.remove(target)
    subprocess.run(["osslsigncode", "sign", "-pkcs12", p12 or pki.signer_p12, "-pass",
                    test_pki.PASSWORD, "-h", "sha256", "-in", image, "-out", target],
                   check=True, capture_output=True)
    return target


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def embeddable_parts(pki, folder, python_dll=PYTHON_DLL, version=VERSION):
    """CPython's embeddable ZIP in miniature, every PE signed."""
    stem = python_dll[:-len(".dll")]
    images = {
        "python.exe": fixture.build_pe("python.exe", imports=[python_dll, "kernel32.dll"]),
        "pythonw.exe": fixture.build_pe("pythonw.exe", imports=[python_dll, "kernel32.dll"]),
        python_dll: fixture.build_pe(python_dll, imports=["kernel32.dll", "vcruntime140.dll"],
                                     version=version, product="Python"),
        "python3.dll": fixture.build_pe("python3.dll", imports=[python_dll]),
        "vcruntime140.dll": fixture.build_pe("vcruntime140.dll", imports=["kernel32.dll"],
                                             version="14.42.34226.3",
                                             product="Microsoft Visual C++"),
        "_ssl.pyd": fixture.build_pe("_ssl.pyd", imports=["libcrypto-3.dll", python_dll]),
        "libcrypto-3.dll": fixture.build_pe("libcrypto-3.dll", imports=["kernel32.dll"],
                                            version="3.0.15", product="OpenSSL"),
    }
    for name, image in images.items():
        sign(pki, image, os.path.join(folder, name))
    with zipfile.ZipFile(os.path.join(folder, f"{stem}.zip"), "w") as library:
        library.writestr("os.pyc", b"bytecode")
    write(os.path.join(folder, f"{stem}._pth"), f"{stem}.zip\r\n.\r\n".encode())
    write(os.path.join(folder, "LICENSE.txt"), b"licence\n")
    return folder


def tcltk_parts(pki, folder, tkinter_imports=PYTHON_DLL):
    """tcltk.msi's files in miniature, as the MSI lays them out."""
    level = fixture.TCL_LEVEL
    sign(pki, fixture.tkinter_pyd(python=tkinter_imports), os.path.join(folder, "DLLs",
                                                                    "_tkinter.pyd"))
    sign(pki, fixture.build_pe("tcl86t.dll", imports=["kernel32.dll"], version=level,
                          product="Tcl"), os.path.join(folder, "DLLs", "tcl86t.dll"))
    sign(pki, fixture.build_pe("tk86t.dll", imports=["tcl86t.dll"], version=level, product="Tk"),
         os.path.join(folder, "DLLs", "tk86t.dll"))
    write(os.path.join(folder, "Lib", "tkinter", "__init__.py"), b"import _tkinter\n")
    write(os.path.join(folder, "Lib", "tkinter", "__pycache__", "__init__.cpython-313.pyc"),
          b"stale")
    write(os.path.join(folder, "tcl", "tcl8.6", "init.tcl"),
          f"package require -exact Tcl {level}\r\n".encode())
    write(os.path.join(folder, "tcl", "tk8.6", "tk.tcl"),
          f"package require -exact Tk {level}\r\n".encode())
    write(os.path.join(folder, "tcl", "tcl8", "8.6", "http-2.9.8.tm"), b"# http\n")
    write(os.path.join(folder, "tcl", "tcl86t.lib"), b"an import library")
    return folder


def tk9_tcltk_parts(pki, folder, **levels):
    """tcltk's files for CPython 3.14.7 and later in miniature: Tcl/Tk 9
    with their libraries appended to their DLLs, each PE signed, and the
    tcl/ folder that tkinter-embed carries beside."""
    for name in ("tcl86t.dll", "tk86t.dll", "_tkinter.pyd"):
        os.remove(os.path.join(folder, "DLLs", name))
    shutil.rmtree(os.path.join(folder, "tcl"))
    unsigned = os.path.join(folder, "unsigned")
    for relative, data in fixture.tk9_parts(**levels).items():
        write(os.path.join(unsigned, relative), data)
        sign(pki, os.path.join(unsigned, relative), os.path.join(folder, *relative.split("/")))
    shutil.rmtree(unsigned)
    write(os.path.join(folder, "tcl", "libtcl9.0.4.zip"), b"PK\x05\x06" + bytes(18))
    write(os.path.join(folder, "tcl", "tk9.0", "demos", "widget"), b"# demo\n")
    write(os.path.join(folder, "tcl", "tcl9.0", "init.tcl"), b"package require -exact tcl 9.0.4\n")
    return folder


def zipped(folder, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with zipfile.ZipFile(target, "w") as archive:
        for parent, _, files in os.walk(folder):
            for name in files:
                path = os.path.join(parent, name)
                archive.write(path, os.path.relpath(path, folder))
    return target


def make_tcltk_msi(folder, target, work):
    """The files under `folder` in a Windows Installer package, with the
    folders of CPython's tcltk.msi, built by wixl."""
    counter = iter(range(1, 100000))

    def element(path, indent):
        lines = []
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            number = next(counter)
            if os.path.isdir(full):
                lines.append(f'{indent}<Directory Id="d{number}" Name="{name}">')
                lines += element(full, indent + "  ")
                lines.append(f"{indent}</Directory>")
            else:
                lines.append(f'{indent}<Component Id="c{number}" Guid="*"><File Id="f{number}" '
                             f'Name="{name}" Source="{os.path.relpath(full, folder)}" KeyPath="yes"/>'
                             '</Component>')
        return lines

    body = "\n".join(element(folder, "        "))
    refs = "\n".join(f'      <ComponentRef Id="c{n}"/>' for n in range(1, next(counter))
                     if f'Component Id="c{n}"' in body)
    source = f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Tcl/Tk" Language="1033" Version="3.13.9" Manufacturer="Tests"
           UpgradeCode="12345678-1234-1234-1234-123456789012">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="tcltk.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="INSTALLDIR" Name="Python">
{body}
      </Directory>
    </Directory>
    <Feature Id="tcltk" Level="1">
{refs}
    </Feature>
  </Product>
</Wix>
"""
    wxs = os.path.join(work, "tcltk.wxs")
    with open(wxs, "w") as out:
        out.write(source)
    # wixl finds sources only by paths relative to where it runs.
    built = subprocess.run(["wixl", "-o", target, wxs], capture_output=True, text=True,
                           cwd=folder)
    assert built.returncode == 0, built.stderr
    return target


def full_package(pki, folder, python_dll, version, unsigned=("DLLs/tcl86t.dll",)):
    """CPython's full package (the install manager's pythoncore ZIP, the
    installer's layout) in miniature, every PE signed but `unsigned`, with
    the developers' folders and the test suite that a runtime leaves out."""
    level = fixture.TCL_LEVEL
    images = {
        "python.exe": fixture.build_pe("python.exe", imports=[python_dll, "kernel32.dll"]),
        "pythonw.exe": fixture.build_pe("pythonw.exe", imports=[python_dll, "kernel32.dll"]),
        python_dll: fixture.build_pe(python_dll, imports=["kernel32.dll", "vcruntime140.dll"],
                                     version=version, product="Python"),
        "vcruntime140.dll": fixture.build_pe("vcruntime140.dll", imports=["kernel32.dll"],
                                             version="14.42.34226.3",
                                             product="Microsoft Visual C++"),
        "DLLs/_tkinter.pyd": fixture.tkinter_pyd(python=python_dll),
        "DLLs/tcl86t.dll": fixture.build_pe("tcl86t.dll", imports=["kernel32.dll"],
                                            version=level, product="Tcl"),
        "DLLs/tk86t.dll": fixture.build_pe("tk86t.dll", imports=["tcl86t.dll"], version=level,
                                           product="Tk"),
        "Scripts/pip.exe": fixture.build_pe("pip.exe", imports=["kernel32.dll"]),
        "tcl/nmake/x86_64-w64-mingw32-nmakehlp.exe": fixture.build_pe(
            "nmakehlp.exe", imports=["kernel32.dll"]),
        # What a windowless Tk application never runs, left out by default.
        "DLLs/_ctypes_test.pyd": fixture.build_pe("_ctypes_test.pyd", imports=[python_dll]),
        "Lib/venv/scripts/nt/venvlauncher.exe": fixture.build_pe(
            "venvlauncher.exe", imports=["kernel32.dll"]),
    }
    for name, image in images.items():
        target = os.path.join(folder, *name.split("/"))
        if name in unsigned:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(image, target)
        else:
            sign(pki, image, target)
    for name, text in (("Lib/os.py", "# os\n"), ("Lib/tkinter/__init__.py", "import _tkinter\n"),
                       ("Lib/test/test_os.py", "# a test\n"),
                       ("Lib/site-packages/pip/__init__.py", "# pip\n"),
                       ("Lib/idlelib/idle.py", "# IDLE\n"), ("Lib/idlelib/Icons/idle.ico", "ico"),
                       ("Lib/turtledemo/__main__.py", "# demos\n"),
                       ("Lib/ensurepip/_bundled/pip-25.0-py3-none-any.whl", "wheel"),
                       ("Lib/venv/__init__.py", "# venv\n"),
                       ("Lib/__phello__/__init__.py", "# hello\n"),
                       ("include/Python.h", "/* a header */\n"),
                       ("tcl/tcl8.6/init.tcl", f"package require -exact Tcl {level}\r\n"),
                       ("tcl/tk8.6/tk.tcl", f"package require -exact Tk {level}\r\n"),
                       ("LICENSE.txt", "licence\n")):
        write(os.path.join(folder, *name.split("/")), text.encode())
    return folder


class SignerInfos(core.SetOf):
    _child_spec = core.Any


class DigestAlgorithms(core.SetOf):
    _child_spec = cpython_index.AnyAlgorithm


class UnsignedCatalogData(core.Sequence):
    _fields = [("version", core.Integer), ("digest_algorithms", DigestAlgorithms),
               ("content", cpython_index.EncapsulatedCtl), ("signer_infos", SignerInfos)]


class UnsignedCatalog(core.Sequence):
    _fields = [("content_type", core.ObjectIdentifier),
               ("content", UnsignedCatalogData, {"explicit": 0})]


SHA256 = "2.16.840.1.101.3.4.2.1"
# The catalog's usage (szOID_CATALOG_LIST) and member digest algorithm
# (szOID_CATALOG_LIST_MEMBER), as Microsoft's catalogs give them.
CATALOG_LIST = "1.3.6.1.4.1.311.12.1.1"
CATALOG_LIST_MEMBER = "1.3.6.1.4.1.311.12.1.3"


def catalog(pki, files, target, signed=True):
    """An Authenticode catalog at `target` whose members are the SHA-256
    digests of `files`: a trust list written with asn1crypto, signed by
    osslsigncode with the test signer (or left unsigned)."""
    subjects = []
    for path in files:
        with open(path, "rb") as source:
            subjects.append({"subject_identifier": hashlib.sha256(source.read()).digest()})
    trust_list = {"subject_usage": [CATALOG_LIST], "list_identifier": b"\x5a" * 16,
                  "this_update": cpython_index.ChoiceOfTime(
                      name="utc_time",
                      value=datetime.datetime(2026, 12, 1, tzinfo=datetime.timezone.utc)),
                  "subject_algorithm": {"algorithm": CATALOG_LIST_MEMBER,
                                        "parameters": core.Null()},
                  "trusted_subjects": subjects}
    unsigned = UnsignedCatalog({
        "content_type": "1.2.840.113549.1.7.2",
        "content": {"version": 1,
                    "digest_algorithms": [{"algorithm": SHA256, "parameters": core.Null()}],
                    "content": {"content_type": cpython_index.CTL_CONTENT_TYPE,
                                "content": trust_list},
                    "signer_infos": []}})
    if not signed:
        write(target, unsigned.dump())
        return target
    write(target + ".unsigned", unsigned.dump())
    sign(pki, target + ".unsigned", target)
    os.remove(target + ".unsigned")
    return target
