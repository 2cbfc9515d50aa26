"""What the release tests share, so that each test file says only what it
tests: the project's folders on the path, the two scripts run one way, a
folder's whole tree read one way, a release tampered with one way, and the
release's own digest.

A test file imports it first (its own folder is on the path, as Python
puts a script's folder there), then the project's modules.
"""
import contextlib
import os
import shutil
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
for folder in (HERE, os.path.join(ROOT, "tests"), ROOT):
    if folder not in sys.path:
        sys.path.insert(0, folder)

from quenlow.digest import sha256_of  # noqa: E402 (the release's own, for the tests)

__all__ = ["EPOCH", "HERE", "ROOT", "display", "environment_with", "package", "run_runtime",
           "sha256_of", "snapshot"]

# The archive time the tests give: 2023-11-14, within what a ZIP entry holds.
EPOCH = "1700000000"
# Longer than any one packaging here takes, even with a compile under Wine.
PACKAGE_TIMEOUT = 1200
RUNTIME_TIMEOUT = 1200


def environment_with(changes):
    """This process's environment with `changes`: a value of None removes
    the variable."""
    variables = dict(os.environ)
    for name, value in (changes or {}).items():
        if value is None:
            variables.pop(name, None)
        else:
            variables[name] = value
    return variables


def package(*arguments, launcher, project=None, root=ROOT, epoch=EPOCH, environment=None,
            cwd=None, timeout=PACKAGE_TIMEOUT):
    """The completed run of scripts/package with `arguments`, packaging
    `launcher`, from the project at `root` (a snapshot of it, say); with
    `project`, the packager's own pass on that project (one of another
    version, say) instead of the script. The archive time is `epoch`
    (None: no SOURCE_DATE_EPOCH at all), and `environment` changes this
    process's (environment_with)."""
    variables = environment_with({"SOURCE_DATE_EPOCH": epoch, **(environment or {})})
    if project is None:
        command = [os.path.join(root, "scripts", "package")]
        variables["QUENLOW_EXE"] = launcher
    else:
        command = [sys.executable, "-P", "-m", "quenlow.packager", "--launcher", launcher,
                   "--project", project]
        variables["PYTHONPATH"] = root
    return subprocess.run(command + list(arguments), env=variables, cwd=cwd,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=timeout)


def run_runtime(*arguments, environment=None, timeout=RUNTIME_TIMEOUT):
    """The completed run of scripts/runtime with `arguments`."""
    return subprocess.run([os.path.join(ROOT, "scripts", "runtime"), *arguments],
                          env=environment_with(environment), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=timeout)


def snapshot(folder, times=False):
    """{relative name with "/": bytes, or None for a folder, whose name
    ends in "/"} of everything under `folder`; with `times`, each value is
    (bytes or None, modification time in ns), so that a file rewritten
    with the same bytes shows too."""
    found = {}
    for parent, folders, files in os.walk(folder):
        relative = os.path.relpath(parent, folder)
        prefix = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        for name in folders:
            path = os.path.join(parent, name)
            found[prefix + name + "/"] = (None, os.lstat(path).st_mtime_ns) if times else None
        for name in files:
            path = os.path.join(parent, name)
            with open(path, "rb") as source:
                data = source.read()
            found[prefix + name] = (data, os.lstat(path).st_mtime_ns) if times else data
    return found


def tampered_release(archive, case, name, data):
    """The release `archive` copied to `case` with its entry `name` made
    `data`, and the copy's .sha256 made to match, so that verify-release's
    later checks speak; its record and bill of materials are copied as
    they are."""
    os.makedirs(os.path.dirname(case), exist_ok=True)
    with zipfile.ZipFile(archive) as source, zipfile.ZipFile(case, "w") as target:
        for info in source.infolist():
            target.writestr(info, data if info.filename == name else source.read(info))
    for suffix in (".buildinfo", ".cdx.json"):
        shutil.copy(archive + suffix, case + suffix)
    with open(case + ".sha256", "w") as listed:
        listed.write(f"{sha256_of(case)}  {os.path.basename(case)}\n")
    return case


@contextlib.contextmanager
def display():
    """A display of the test's own, on Xvfb: its DISPLAY, for a test that
    must show what a program does when a window can open."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp"],
                              pass_fds=(write,), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    try:
        with os.fdopen(read) as answer:
            number = answer.readline().strip()
        if not number.isdigit():
            raise RuntimeError("Xvfb did not start a display")
        yield f":{number}"
    finally:
        server.kill()
        server.wait()


def scripts_release(root, launcher, *arguments, cwd=None, timeout=1500, **variables):
    """scripts/release ARGUMENTS of the tree at `root` (a committed snapshot,
    from which verify rebuilds the launcher), with `launcher` as its
    Quenlow.exe and `variables` added to the environment."""
    return subprocess.run([os.path.join(root, "scripts", "release"), *arguments],
                          env=dict(os.environ, QUENLOW_EXE=launcher, **variables), cwd=cwd,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=timeout)
