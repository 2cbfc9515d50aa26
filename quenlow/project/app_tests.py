"""scripts/release test [PROJECT] [-- PYTEST-ARGS...]: the application's own
tests, run inside its release, under Wine, as the release runs.

  - The tests are the project's tests/ folder (the key `tests` names
    another). Their packages are the project's [dependency-groups] test
    (PEP 735), locked beside the main lock as pylock.test.toml (PEP 751's
    name for a second lock), for the same CPython on Windows x64, with the
    main lock's versions as constraints, so that a package both need is
    the release's own version.
  - The release ZIP in dist/ is unpacked into a throwaway prefix, as
    `scripts/release run` unpacks it. The test packages go into a folder
    of their own there, never into the runtime or any release file.
  - pytest runs with the release's own runtime\\python.exe, its flags
    (-E -s -B), the variables Quenlow.exe sets (TCL_LIBRARY, TK_LIBRARY),
    the studio first on the path as for app.py, on a display of its own.
    Its output is shown as it comes, and its exit status is the command's.
  - After the run, every file of the unpacked release is checked against
    the ZIP by its digest: a test that changed the release fails the run.
"""
import argparse
import hashlib
import os
import select
import shutil
import subprocess
import sys
import tempfile
import tomllib

from packaging.requirements import InvalidRequirement, Requirement

from ..refusal import Refusal
from .. import digest, script_entry, tools
from ..assembly import requirements
from ..wine import prefix as wine
from ..wine import started as under_wine
from ..wine import window_watch
from ..runtime import cache_root
from . import config, lock

GROUP = "test"
LOCK_NAME = "pylock.test.toml"
TESTS_FOLDER = "tests"
TESTS_PLACE = ("users", "Public", "quenlow-tests")
# pytest run as app.py is: the studio first on the path. -p no:cacheprovider:
# nothing written beside the tests. The run's own hook, outside the release,
# writes pytest's status into the file that sys.argv[3] names when pytest
# finishes its session: a process that ends without it crashed. Its exit
# status alone cannot tell: abort() ends a process with 3 on Windows, and 3
# is also pytest's own internal error.
BOOTSTRAP = (
    "import sys; sys.path[:0] = [sys.argv[1], sys.argv[2]]; import pytest; "
    "finished = sys.argv[3]; "
    "Finished = type('Finished', (), {'pytest_sessionfinish': lambda self, session, exitstatus: "
    "open(finished, 'w').write(str(int(exitstatus)))}); "
    "sys.exit(pytest.main(['-p', 'no:cacheprovider', *sys.argv[4:]], plugins=[Finished()]))")
FINISHED_NAME = "pytest-finished"
# What Windows' status says of a crash, by the low byte that Wine's exit
# status keeps.
CRASHES = {3: "abort(), or a fatal error of the C runtime", 5: "0xC0000005, an access violation",
           0xFD: "0xC00000FD, a stack overflow", 0x09: "0xC0000409, a failed security check"}


def parse_arguments(arguments):
    parser = argparse.ArgumentParser(
        prog=script_entry.shown_name("scripts/release test"),
        usage="%(prog)s [-h] [PROJECT] [-- PYTEST-ARGS...]",
        epilog="Everything after -- is passed on to pytest.",
        description="Run the application's own tests (tests/, with [dependency-groups] test) "
                    "inside its release under Wine, by the release's own python.exe.")
    parser.add_argument("project", nargs="?", metavar="PROJECT",
                        help="the project file or its folder (default: this folder)")
    # Split at "--" first: argparse would take the first of pytest's
    # arguments for PROJECT when no PROJECT is given.
    ours, pytest = (arguments[:arguments.index("--")], arguments[arguments.index("--") + 1:]) \
        if "--" in arguments else (arguments, [])
    return parser.parse_args(ours), pytest


def test_group(project):
    """[requirement] of [dependency-groups] test; refuses what is not."""
    with open(project.file, "rb") as source:
        groups = tomllib.load(source).get("dependency-groups", {})
    group = groups.get(GROUP) if isinstance(groups, dict) else None
    if not isinstance(group, list) or not group:
        raise Refusal(f"{project.file}: [dependency-groups] {GROUP} is missing or empty; list "
                      "the tests' packages there, pytest at least (PEP 735)")
    for item in group:
        if not isinstance(item, str):
            raise Refusal(f"{project.file}: [dependency-groups] {GROUP}: {item!r} is not a "
                          "requirement string (include-group is not read here)")
        try:
            Requirement(item)
        except InvalidRequirement as error:
            raise Refusal(f"{project.file}: [dependency-groups] {GROUP}: {item!r} is not a "
                          f"requirement ({error})") from None
    if not any(Requirement(item).name.lower() == "pytest" for item in group):
        raise Refusal(f"{project.file}: [dependency-groups] {GROUP} does not list pytest, "
                      "which runs the tests")
    return group


def release_zip(project):
    """The release ZIP of the project's version, in dist/."""
    if not os.path.isfile(project.archive):
        raise Refusal(f"{project.dist}: no {os.path.basename(project.archive)}, the release of "
                      f"version {project.version}; run scripts/release first")
    return project.archive


def main_lock(project):
    """(the main lock's packages, its SHA-256), or ([], None) without one."""
    if not os.path.isfile(project.lock):
        return [], None
    with open(project.lock, "rb") as source:
        data = source.read()
    try:
        return tomllib.loads(data.decode("utf-8")).get("packages", []), \
            hashlib.sha256(data).hexdigest()
    except (tomllib.TOMLDecodeError, UnicodeDecodeError):
        raise Refusal(f"{project.lock}: not a TOML file") from None


def recorded_for(project, group):
    """What the test lock records of what it was made from."""
    _, digest = main_lock(project)
    recorded = {"group": GROUP, "python": project.python, "dependencies": list(group),
                "constraints": f"pylock.toml sha256:{digest}" if digest else "none"}
    if project.values.get("test-wheels"):
        recorded["test-wheels"] = os.path.relpath(project.values["test-wheels"], project.folder)
    return recorded


# What a refusal of the tests' packages adds: where they come from.
FROM_WHERE = ("the tests' packages are resolved from the registry, unless the project file's "
              "test-wheels names a folder of their wheels (wheels serves the application's "
              "alone)")


def test_lock(project, group, scratch):
    """(the path of the tests' lock to install from, the project's
    pylock.test.toml to put it in place of once the tests ran, or None):
    made again, in `scratch`, when the project's does not match what it
    would be made from."""
    path = os.path.join(project.folder, LOCK_NAME)
    wanted = recorded_for(project, group)
    if os.path.isfile(path):
        try:
            with open(path, "rb") as source:
                if tomllib.load(source).get("tool", {}).get("quenlow") == wanted:
                    return path, None
        except (tomllib.TOMLDecodeError, UnicodeDecodeError):
            pass
    uv, problem = requirements.ensure_uv()
    if problem:
        raise Refusal(problem)
    wanted_file = os.path.join(scratch, "test-requirements.in")
    with open(wanted_file, "w", encoding="utf-8") as out:
        out.write("".join(item + "\n" for item in group))
    pinned, _ = main_lock(project)
    constraints = os.path.join(scratch, "release-versions.txt")
    with open(constraints, "w", encoding="utf-8") as out:
        # A folder's package is locked without a version: nothing to hold.
        out.write("".join(f"{package['name']}=={package['version']}\n" for package in pinned
                          if package.get("version")))
    compiled = os.path.join(scratch, LOCK_NAME)
    options = requirements.target_options(project.python, project.values.get("test-wheels"),
                                          os.path.join(cache_root(), "uv"))
    environment = requirements.uv_environment()
    label = f"locking [dependency-groups] {GROUP} of {project.file}"
    ran = tools.run([uv, "pip", "compile", wanted_file, "-c", constraints, "--format",
                     "pylock.toml", "--no-header", "--quiet", "-o", compiled, *options],
                    label, tool="uv", check=False, env=environment)
    if ran.returncode != 0:
        raise Refusal(f"{requirements.uv_refusal(label, ran)}; {FROM_WHERE}")
    with open(compiled, "rb") as source:
        document = tomllib.load(source)
    document.setdefault("tool", {})["quenlow"] = wanted
    # Its own name: uv reads only a file named as PEP 751 names a lock.
    staged = os.path.join(scratch, "staged", LOCK_NAME)
    os.makedirs(os.path.dirname(staged))
    lock.write_whole(document, staged)
    print(f"locked {len(document.get('packages', []))} distribution(s) for the tests, for "
          f"{path} once they ran", flush=True)
    return staged, path


def digests(folder):
    """{relative name: SHA-256} of every file below `folder`."""
    found = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            found[os.path.relpath(path, folder).replace(os.sep, "/")] = digest.sha256_of(path)
    return found


def follow(tester, watch):
    """pytest's exit status, its output shown as it comes, and each box
    the watcher reports told as it shows."""
    while True:
        readable, _, _ = select.select([tester.stdout], [], [], 0.2)
        if readable:
            block = os.read(tester.stdout.fileno(), 1 << 16)
            if not block:
                break
            sys.stdout.buffer.write(block)
            sys.stdout.flush()
        elif tester.poll() is not None:
            # Ended, and nothing more to read. Its pipe may never close: a
            # wineserver that this run's Wine started for the prefix
            # inherits it and outlives the run.
            break
        for shown in watch.poll(0):
            if shown.kind == "box":
                print(f"{shown.told}; answered it with OK, as its button would: nobody sees "
                      "this display", flush=True)
    return tester.wait()


def run_tests(loader, archive, packages, tests, arguments, scratch):
    """pytest's exit status, run by the unpacked release's python.exe in
    a throwaway prefix made in `scratch`; refuses when the run changed a
    file of the release."""
    with under_wine.placed_release(loader, archive, own_display=True, scratch=scratch) as placed:
        drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        place = os.path.join(drive_c, *TESTS_PLACE)
        shutil.copytree(packages, os.path.join(place, "packages"))
        shutil.copytree(tests, os.path.join(place, "tests"))
        before = digests(placed.folder)
        windows = placed.program.rpartition("\\")[0]
        placed_tests = "C:\\" + "\\".join(TESTS_PLACE)
        command, variables = under_wine.python_command(
            loader, placed.program, "-c", BOOTSTRAP, windows + "\\studio",
            placed_tests + "\\packages", placed_tests + "\\" + FINISHED_NAME,
            placed_tests + "\\tests", *arguments)
        print(f"running the tests with {windows}\\runtime\\python.exe -E -s -B", flush=True)
        # A box that a test shows would wait for ever on a display nobody
        # sees: each is printed with its text and answered with OK.
        watch = window_watch.start(window_watch.build(), loader, wine.environment(),
                                   press_ok=True)
        tester = tools.start(
            command, "running the application's tests",
            tool="wine", env=wine.environment(variables), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=place)
        try:
            status = follow(tester, watch)
        finally:
            tools.stop(tester)
            tools.stop(watch.process, grace_seconds=5)
        after = digests(placed.folder)
        changed = sorted(name for name in set(before) | set(after)
                         if before.get(name) != after.get(name))
        if changed:
            raise Refusal("the tests changed the release's files: " + ", ".join(changed[:10])
                          + (f" and {len(changed) - 10} more" if len(changed) > 10 else ""))
        print(f"the release's {len(before)} files are unchanged after the tests")
        if not os.path.isfile(os.path.join(place, FINISHED_NAME)):
            said = CRASHES.get(status)
            print(f"the tests' interpreter crashed: it ended with exit status {status}"
                  + (f" ({said})" if said else "") + " before pytest finished its session",
                  file=sys.stderr)
        return status


def main(arguments):
    args, pytest_arguments = parse_arguments(arguments)
    project = config.read(args.project)
    group = test_group(project)
    tests = project.values.get("tests") or os.path.join(project.folder, TESTS_FOLDER)
    if not os.path.isdir(tests):
        raise Refusal(f"{tests}: no such folder of tests to run; scripts/release init writes "
                      "tests/ with one, and the project file's key tests names another folder")
    if project.dependencies and not os.path.isfile(project.lock):
        raise Refusal(f"{project.lock} is missing: run scripts/release first")
    archive = release_zip(project)
    if "runtime/python.exe" not in under_wine.zip_names(archive):
        raise Refusal(f"{archive}: its runtime has no python.exe to run the tests with")
    loader = under_wine.needed_programs(False, own_display=True)
    # dist/ may hold several releases: the one tested is named.
    print(f"testing {archive}: {project.name} {project.version}", flush=True)
    work = tempfile.mkdtemp(prefix="quenlow-test-")
    try:
        lock_path, keep_as = test_lock(project, group, work)
        packages = os.path.join(work, "test-packages")
        os.makedirs(packages)
        _, refusals, _ = requirements.install(lock_path, packages, project.python,
                                              project.values.get("test-wheels"), work)
        if refusals:
            raise Refusal("\n".join(refusals) + f"\n{FROM_WHERE}")
        status = run_tests(loader, archive, packages, tests, pytest_arguments, work)
        if keep_as:
            os.replace(lock_path, keep_as)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)
