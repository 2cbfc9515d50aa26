"""scripts/release [PROJECT] [--locked | --upgrade]: the whole signed
release of a project, in one pass.

Every check of every stage comes first: the project file (config.py), the
lock (lock.py), the CPython parts, the signing key and its password, the
time-stamp server and CPython's index. Then the stages, each through the
code of the script that owns it, run as that script's module:

    lock      the dependencies into pylock.toml, when it is missing or no
              longer matches (not with --locked)
    runtime   scripts/runtime: CPython through its signed index, or from the
              parts given, with the locked packages
    package   scripts/package: the ZIP, the MSI, their signatures, the record
              and the bill of materials
    verify    scripts/verify-release on what was written
    start     the ZIP started under Wine: its application's window must show,
              and Quenlow.exe end with 0 once it is closed (start.py); not
              with skip-start = true

Everything is written into a staging folder beside dist/ and moved into
dist/ only when every stage passed, so an interrupted or refused run
leaves dist/ as it was. The same inputs give the same bytes.
"""
import argparse
import contextlib
import dataclasses
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from ..refusal import Refusal
from .. import (digest, options, progress, record, script_entry, shipped, signing, stage_result,
               tools)
from ..assembly import cpython_index, parts
from ..wine import window_watch
from . import app_tests, config, init, lock, run, start, test_key

# The launcher's checkout, which verify rebuilds the launcher from; None for
# an installed tool, whose launcher comes built with the commit it records.
ROOT = shipped.checkout()
COMMANDS = {"init": init.main, "run": run.main, "test": app_tests.main,
            "test-key": test_key.main}
INDEX_TIMEOUT_SECONDS = 15


def parse_arguments(arguments):
    parser = argparse.ArgumentParser(
        prog=script_entry.shown_name("scripts/release"),
        description=script_entry.shown_text(
            "Make the whole signed release of a project: its runtime, its packages, "
            "the ZIP and the MSI, their signatures, and verify-release, into dist/ "
            "beside the project file. Also: scripts/release init [FOLDER], "
            "scripts/release run [ZIP|MSI] [ARGS...], scripts/release test-key DIR."),
        epilog="The manual: docs/shipping.md.")
    parser.add_argument("project", nargs="?", default=".", metavar="PROJECT",
                        help="the project file, or its folder (default: this folder)")
    parser.add_argument("--locked", action="store_true",
                        help="use pylock.toml as it is: refuse it when it is missing or no "
                             "longer matches the project file")
    parser.add_argument("--upgrade", action="store_true",
                        help="lock the dependencies again, to their newest versions")
    parser.add_argument("--launcher", required=True, help=argparse.SUPPRESS)
    return parser.parse_args(arguments)


def main():
    arguments = sys.argv[1:]
    if arguments and arguments[0] in COMMANDS:
        return COMMANDS[arguments[0]](arguments[1:])
    release(parse_arguments(arguments))


def signing_namespace(project):
    """The signing options as scripts/package's parser gives them."""
    return argparse.Namespace(**{option.attribute: project.values.get(option.name)
                                 for option in options.signing_options()})


def hand_on_secrets(project):
    """The secrets the project's *-env keys name, handed on under the names
    the signing code reads; refuses a variable that is not set."""
    for variable, named in project.variables.items():
        value = os.environ.get(named)
        if value is None:
            raise Refusal(f"{project.file}: {config.TABLE} names the environment "
                                 f"variable {named} for a secret, and it is not set")
        os.environ[variable] = value


def check_index(project):
    """Refuses an index that cannot be reached, when the runtime is to come
    through it: minutes before the download would find out."""
    if project.has_parts or project.values.get("runtime"):
        return
    base = project.values.get("base-url") or parts.DEFAULT_BASE_URL
    try:
        url = urllib.parse.urljoin(parts.checked_url(base), cpython_index.INDEX_NAME)
    except parts.Refusal as refusal:
        raise Refusal(str(refusal)) from None
    try:
        with urllib.request.urlopen(urllib.request.Request(url, method="HEAD"),
                                    timeout=INDEX_TIMEOUT_SECONDS):
            pass
    except (urllib.error.URLError, OSError, ValueError) as error:
        reason = getattr(error, "reason", error)
        raise Refusal(f"CPython's index {url} cannot be reached ({reason}); give the "
                             "parts with embeddable and tcltk, or base-url a mirror") from None


def check_signing(project, scratch, launcher):
    """The signing plan's refusals, before any work: a key that does not
    open, a password missing, a certificate that cannot sign. A key
    store's key signs a copy of `launcher` to show it can."""
    namespace = signing_namespace(project)
    if not signing.requested(namespace):
        return []
    _, refusals = signing.prepare(namespace, scratch, probe=launcher)
    return refusals


def check_launcher_source():
    """verify-release rebuilds the launcher from the commit the record
    names, which a work tree with changes is not: refused before the
    stages rather than by the last of them. An installed tool's launcher
    was built by scripts/build, which refuses a tree with changes."""
    if ROOT is None:
        return
    commit, dirty = record.commit_state(ROOT)
    if commit is None or dirty is None:
        raise Refusal(f"{ROOT}: not a git work tree, so the release's launcher could "
                             "not be rebuilt from its commit by verify-release")
    if dirty:
        raise Refusal(f"{ROOT} has uncommitted changes, so verify-release could not "
                             "rebuild the release's launcher from its commit: commit them, "
                             "or stash them, first")


def check_output(project):
    if os.path.lexists(project.dist) and (os.path.islink(project.dist)
                                          or not os.path.isdir(project.dist)):
        raise Refusal(f"{project.dist}: not a folder, so no release can go into it")
    if not os.access(project.folder, os.W_OK):
        raise Refusal(f"{project.folder}: not writable, so no dist/ can be made there")


def module_command(module, *arguments):
    return [sys.executable, "-P", "-m", module, *arguments]


@contextlib.contextmanager
def announced(name):
    """A stage between its `== NAME` line and its `== NAME: done in S s`,
    or `== NAME: failed after S s` when it is refused or stopped: a log
    read from the end names the stage that failed."""
    began = time.monotonic()
    print(f"== {name}", flush=True)
    try:
        yield
    except BaseException:
        print(f"== {name}: failed after {time.monotonic() - began:.1f} s", flush=True)
        raise
    print(f"== {name}: done in {time.monotonic() - began:.1f} s", flush=True)


def run_stage(name, command, staging, running):
    """Runs one stage's module, its output shown as it comes, progress
    lines included on a terminal, and returns the StageResult it handed
    over. Refuses when it fails. `running` holds the process while it
    runs, for the caller to stop on the way out."""
    with announced(name):
        return stage_process(name, command, staging, running)


def stage_process(name, command, staging, running):
    """run_stage's work, between its lines."""
    started = time.monotonic()
    handed = os.path.join(staging, "tmp", f"{name}.result.json")
    environment = dict(os.environ, **({"PYTHONPATH": ROOT} if ROOT else {}), TMPDIR=os.path.join(staging, "tmp"),
                       **{stage_result.VARIABLE: handed})
    if sys.stdout.isatty():
        environment[progress.VARIABLE] = "terminal"
    process = tools.start(command, f"the {name} stage", tool="python", pass_secrets=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, env=environment)
    running["process"] = process
    for block in iter(lambda: os.read(process.stdout.fileno(), 1 << 16), b""):
        sys.stdout.buffer.write(block)
        sys.stdout.flush()
    status = process.wait()
    running["process"] = None
    took = time.monotonic() - started
    if status != 0:
        raise Refusal(f"the {name} stage failed after {took:.1f} s (exit status "
                             f"{status}); its own words are above")
    return stage_result.taken_from(handed, name)


def start_stage(loader, project, archive, staging):
    """The start stage on the staged ZIP: a start.StartResult, or a Refusal
    with what it saw."""
    seconds = project.values.get("start-seconds") or start.DEFAULT_SECONDS
    with announced("start"):
        return start.stage(loader, archive, os.path.join(staging, "start.png"), seconds,
                           os.path.join(staging, "tmp"),
                           start.kept_capture(project.folder, project.release_base))


def runtime_arguments(project, runtime, runtime_lock=None):
    """scripts/runtime's arguments; `runtime_lock` the lock it installs
    (lock.for_runtime's), or None for none."""
    values = dict(project.values)
    if not project.has_parts:
        values["download"] = project.python
    arguments = options.command_line(options.RUNTIME, values) + ["--out", runtime]
    if runtime_lock:
        arguments += ["--requirements", runtime_lock]
    return arguments


def app_script(entry_point):
    """The studio/app.py that starts a package's `entry_point`
    ("package.module:function") and exits with what it returns, as an
    installer's script wrapper does."""
    module, _, qualified = entry_point.partition(":")
    first = qualified.split(".")[0]
    return ("# Written by the release: starts the application's entry point,\n"
            f"# {entry_point}, and exits with what it returns.\n"
            "import sys\n\n"
            f"from {module} import {first}\n\n"
            'if __name__ == "__main__":\n'
            f"    sys.exit({qualified}())\n")


def staged_studio(project, staging):
    """The studio the release ships: the project's own, or for a package
    with an entry point one that holds the app.py that starts it."""
    if not project.entry_point:
        return project.studio
    studio = os.path.join(staging, "studio")
    os.makedirs(studio)
    with open(os.path.join(studio, "app.py"), "w", encoding="utf-8", newline="\n") as out:
        out.write(app_script(project.entry_point))
    return studio


def package_arguments(project, runtime, out, launcher, studio=None):
    values = dict(project.values, studio=studio or project.studio, version=project.version)
    return options.command_line(options.PACKAGE, values) + [
        "--runtime", runtime, "--out", out, "--launcher", launcher,
        *(["--project", ROOT] if ROOT else [])]


def publish(written, dist):
    """Moves each file and folder of `written` into `dist`, each whole."""
    os.makedirs(dist, exist_ok=True)
    for name in sorted(os.listdir(written)):
        target = os.path.join(dist, name)
        if os.path.isdir(target) and not os.path.islink(target):
            shutil.rmtree(target)
        os.replace(os.path.join(written, name), target)


def describe(paths):
    lines = []
    for path in paths:
        if os.path.isdir(path):
            for parent, _, files in sorted(os.walk(path)):
                lines += describe(os.path.join(parent, name) for name in sorted(files))
            continue
        lines.append(f"  {path}  {os.path.getsize(path)} bytes  SHA-256 "
                     f"{digest.sha256_of(path)}")
    return lines


def release(args):
    project = config.read(args.project)
    relock = lock.check(project, args.locked, args.upgrade)
    check_output(project)
    hand_on_secrets(project)
    staging = tempfile.mkdtemp(prefix=".quenlow-release-", dir=project.folder)
    running = {"process": None}
    results = []
    proven = None
    try:
        os.makedirs(os.path.join(staging, "tmp"))
        refusals = check_signing(project, os.path.join(staging, "tmp"), args.launcher)
        if refusals:
            raise Refusal("\n".join(refusals))
        check_index(project)
        check_launcher_source()
        loader = None if project.values.get("skip-start") else start.check_tools()
        print(f"checked {project.file}: {project.release_base[:-len('-win64')]}, "
              f"CPython {project.python}, "
              f"{len(project.dependencies)} dependency(ies), "
              + (f"the entry point {project.entry_point}" if project.entry_point
                 else f"the studio {project.studio}")
              + (", signed" if signing.requested(signing_namespace(project)) else ", unsigned"),
              flush=True)
        staged_lock = None
        if relock:
            with announced("lock"):
                staged_lock = os.path.join(staging, "pylock.toml")
                line, warnings = lock.write(project, os.path.join(staging, "tmp"), args.upgrade,
                                            staged_lock)
                print("  " + line)
                for warning in warnings:
                    print(f"  warning: {warning}")
                results.append(stage_result.StageResult(warnings=tuple(warnings),
                                                        files=(project.lock,)))
        elif project.dependencies:
            print(f"== lock: {os.path.basename(project.lock)} is current: "
                  f"{lock.count(project)} distribution(s)", flush=True)
        runtime = os.path.join(staging, "runtime")
        written = os.path.join(staging, "dist")
        os.makedirs(written)
        out = os.path.join(written, project.release_base + ".zip")
        runtime_lock, built = lock.for_runtime(project, staged_lock or project.lock, staging)
        for line in built:
            print(f"  {line}", flush=True)
        results.append(run_stage("runtime", module_command(
            "quenlow.assembly", *runtime_arguments(project, runtime, runtime_lock)), staging,
            running))
        studio = staged_studio(project, staging)
        if project.entry_point:
            print(f"  studio/app.py: starts {project.entry_point}", flush=True)
        packaged = run_stage("package", module_command("quenlow.packager", *package_arguments(
            project, runtime, out, args.launcher, studio)), staging, running)
        results.append(packaged)
        ca = project.values.get("sign-ca")
        results.append(run_stage("verify", module_command(
            "quenlow.verification", out, *(["--project", ROOT] if ROOT else []),
            *(["--ca", ca] if ca else [])),
            staging, running))
        proven = start_stage(loader, project, out, staging) if loader else None
        published = [os.path.join(project.dist, os.path.relpath(path, written))
                     for path in packaged.files]
        publish(written, project.dist)
        if staged_lock:
            # The lock this release was made from becomes the project's.
            os.replace(staged_lock, project.lock)
        if proven:
            shown = start.published_screenshot(project.folder, project.release_base)
            os.makedirs(os.path.dirname(shown), exist_ok=True)
            os.replace(proven.screenshot, shown)
            # An earlier failed start's capture would tell of another release.
            stale = start.kept_capture(project.folder, project.release_base)
            if os.path.exists(stale):
                os.remove(stale)
            proven = dataclasses.replace(proven, screenshot=shown)
    finally:
        # A stage stopped halfway cleans up after itself on SIGTERM.
        tools.stop(running["process"])
        shutil.rmtree(staging, ignore_errors=True)
    print(f"released into {project.dist}:")
    print("\n".join(describe(sorted(published))))
    print("\n".join(summary_lines(results, proven)))


def summary_lines(results, proven):
    """The summary's signatures, warnings and start lines, from the
    stages' results: `results` the StageResults in the order the stages
    ran, `proven` the start stage's StartResult, or None when it was left
    out."""
    signatures = [line for result in results for line in result.signatures]
    warnings = [line for result in results for line in result.warnings]
    if proven is not None:
        warnings += list(proven.wine_gaps)
        warnings += [f"as the application closed, {box}" for box in proven.closing_boxes]
    # Two stages can find the same thing (a DLL a package imports is the
    # runtime's and the package's finding): each is told once.
    warnings = list(dict.fromkeys(warnings))
    lines = ["signatures:" + ("".join(f"\n  {line}" for line in signatures)
                              or " none (no signing key in the project file)"),
             "warnings:" + ("".join(f"\n  {line}" for line in warnings) or " none")]
    if proven is None:
        return lines + ["start: left out (skip-start = true)"]
    return lines + [f"start: the application's {window_watch.called(proven.window)} "
                    f"({proven.image}) showed after {proven.seconds:.1f} s and was painted and "
                    f"settled after {proven.settled:.1f} s under {proven.wine}, and Quenlow.exe "
                    f"ended with 0 once it was closed; its screenshot: {proven.screenshot}"] + \
        [f"start: message box: {box}" for box in proven.boxes]
