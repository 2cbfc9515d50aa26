#!/usr/bin/python3
"""How fast the interpreter starts from an unpacked archive, against the
folders it was packaged from.

Makes a runtime from this machine's own interpreter and standard library,
with caches compiled the usual way (timestamp-based), and an application
folder without caches. Packages them twice, without and with
--compile-with, and unpacks each with `unzip`, which applies the archive's
times as local time, as unpack tools do. Then times one fixed import set
with -B -I, all five starts in turn in each round, and writes the times.

usage: startup_benchmark.py WORK STANDIN LAUNCHER RUNS RESULTS
"""
import os
import shutil
import subprocess
import sys
import sysconfig
import time

WORK, STANDIN, LAUNCHER, RUNS, RESULTS = sys.argv[1:6]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDARD_MODULES = ["asyncio", "json", "email", "http.client", "argparse", "logging", "unittest",
                    "xml.dom.minidom", "decimal", "zipfile", "tarfile", "sqlite3",
                    "urllib.request", "inspect", "dataclasses", "typing"]
# The standard library's own tests hold files that do not compile on
# purpose, and no application imports them.
LEFT_OUT = shutil.ignore_patterns("test", "tests", "idle_test", "__pycache__", "site-packages",
                                  "dist-packages", "EXTERNALLY-MANAGED")
APPLICATION_MODULES = 40


def make_runtime(folder):
    """bin/python3.X and lib/python3.X with lib-dynload, where the copied
    interpreter finds its prefix, plus the stand-in as pythonw.exe."""
    version = "python%d.%d" % sys.version_info[:2]
    os.makedirs(os.path.join(folder, "bin"))
    shutil.copy(os.path.realpath(sys.executable), os.path.join(folder, "bin", version))
    shutil.copytree(sysconfig.get_paths()["stdlib"], os.path.join(folder, "lib", version),
                    ignore=LEFT_OUT)
    shutil.copy(STANDIN, os.path.join(folder, "pythonw.exe"))
    for library in ("tcl8.6", "tk8.6"):
        os.makedirs(os.path.join(folder, "tcl", library))
    python = os.path.join(folder, "bin", version)
    subprocess.run([python, "-I", "-m", "compileall", "-q", "-j", "0",
                    os.path.join(folder, "lib", version)], check=True)
    return python


def make_application(folder):
    """studio/app.py and a package of generated modules, without caches."""
    package = os.path.join(folder, "quenlow_app")
    os.makedirs(package)
    with open(os.path.join(folder, "app.py"), "w") as app:
        app.write("import quenlow_app\n")
    with open(os.path.join(package, "__init__.py"), "w") as init:
        init.write("".join(f"from . import module_{n:02}\n" for n in range(APPLICATION_MODULES)))
    for n in range(APPLICATION_MODULES):
        with open(os.path.join(package, f"module_{n:02}.py"), "w") as module:
            for k in range(60):
                module.write(f"class Shape{k}:\n"
                             f"    '''Shape number {k} of module {n}.'''\n"
                             f"    def __init__(self, size={k}):\n"
                             f"        self.size = size\n"
                             f"    def area(self, scale=1.0):\n"
                             f"        return [self.size * scale * i for i in range({k} + 3)]\n\n"
                             f"def helper_{k}(items):\n"
                             f"    return {{key: value for key, value in enumerate(items) if key % {k + 2}}}\n\n")


def package(runtime, studio, out, *options):
    environment = dict(os.environ, QUENLOW_EXE=LAUNCHER, SOURCE_DATE_EPOCH="1700000000")
    subprocess.run([os.path.join(ROOT, "scripts", "package"), "--runtime", runtime,
                    "--studio", studio, "--out", out, *options],
                   env=environment, check=True, stdout=subprocess.DEVNULL)


def unpack(archive, folder):
    subprocess.run(["unzip", "-q", archive, "-d", folder], check=True)
    # The archive holds Windows files, which carry no executable bit.
    os.chmod(interpreter_in(folder), 0o755)
    return folder


def interpreter_in(root):
    return os.path.join(root, "runtime", "bin", "python%d.%d" % sys.version_info[:2])


def timed_start(python, studio=None):
    """Seconds for one start that imports the standard set, and the
    application's package when `studio` is given."""
    code = "import " + ", ".join(STANDARD_MODULES)
    if studio:
        code = f"import sys; sys.path.insert(0, {studio!r}); import quenlow_app; " + code
    began = time.perf_counter()
    subprocess.run([python, "-B", "-I", "-c", code], check=True)
    return time.perf_counter() - began


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    inputs = os.path.join(WORK, "in")
    python = make_runtime(os.path.join(inputs, "runtime"))
    make_application(os.path.join(inputs, "studio"))
    # The reference: the same application, its caches compiled the usual way.
    shutil.copytree(os.path.join(inputs, "studio"), os.path.join(inputs, "studio-compiled"))
    subprocess.run([python, "-I", "-m", "compileall", "-q",
                    os.path.join(inputs, "studio-compiled")], check=True)
    plain = os.path.join(WORK, "plain.zip")
    compiled = os.path.join(WORK, "compiled.zip")
    package(os.path.join(inputs, "runtime"), os.path.join(inputs, "studio"), plain)
    package(os.path.join(inputs, "runtime"), os.path.join(inputs, "studio"), compiled,
            "--compile-with", python)
    plain_root = unpack(plain, os.path.join(WORK, "plain"))
    compiled_root = unpack(compiled, os.path.join(WORK, "compiled"))
    starts = [(python,),
              (interpreter_in(plain_root),),
              (python, os.path.join(inputs, "studio-compiled")),
              (interpreter_in(plain_root), os.path.join(plain_root, "studio")),
              (interpreter_in(compiled_root), os.path.join(compiled_root, "studio"))]
    for start in starts:
        timed_start(*start)  # warm the page cache for each
    with open(RESULTS + ".partial", "w") as results:
        results.write("# seconds: standard set before packaging, unpacked; with the "
                      "application before packaging, unpacked, unpacked from --compile-with\n")
        for _ in range(int(RUNS)):
            results.write(" ".join(f"{timed_start(*start):.6f}" for start in starts) + "\n")
    os.replace(RESULTS + ".partial", RESULTS)


if __name__ == "__main__":
    main()
