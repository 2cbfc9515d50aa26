"""The project's work tree copied into a repository of its own, for the
tests that run the project's own scripts on a tree they may change or
must find committed: the files as they stand (tracked and untracked, not
ignored), with their times, committed at a fixed date."""
import os
import shutil
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def git(*arguments, cwd):
    fixed = {"GIT_AUTHOR_DATE": "@1700000000 +0000", "GIT_COMMITTER_DATE": "@1700000000 +0000"}
    return subprocess.run(["git", "-c", "user.name=Quenlow Tests", "-c", "user.email=tests@quenlow",
                           *arguments], cwd=cwd, check=True, capture_output=True, text=True,
                          env=dict(os.environ, **fixed)).stdout


# The npm packages that the scripts install, ignored by git: a snapshot
# that runs verify-release or scripts/release takes them as they are.
INSTALLED_PACKAGES = ("tests/npm-tools/node_modules",)
# The tooling's environment (scripts/lib/common.sh), linked whole: a
# snapshot's scripts run on the same pinned packages.
TOOL_ENV = os.path.join("build", "tool-env")


def link_or_copy(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def snapshot(folder, with_packages=False):
    """The project's files as they stand, committed in a new repository at
    `folder`, which may exist already; with_packages, the installed npm
    packages beside them, linked, not committed. Returns `folder`."""
    files = git("ls-files", "-z", "--cached", "--others", "--exclude-standard", cwd=ROOT)
    os.makedirs(folder, exist_ok=True)
    for name in filter(None, files.split("\0")):
        source = os.path.join(ROOT, name)
        if os.path.isfile(source):
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            # With their times: the scripts compare the npm locks' with the
            # installed packages'.
            shutil.copy2(source, os.path.join(folder, name))
    git("init", "--quiet", cwd=folder)
    git("add", "--all", cwd=folder)
    git("commit", "--quiet", "--message", "snapshot", cwd=folder)
    for packages in INSTALLED_PACKAGES if with_packages else ():
        if os.path.isdir(os.path.join(ROOT, packages)):
            shutil.copytree(os.path.join(ROOT, packages), os.path.join(folder, packages),
                            symlinks=True, copy_function=link_or_copy)
    if with_packages and os.path.isdir(os.path.join(ROOT, TOOL_ENV)):
        os.makedirs(os.path.join(folder, "build"), exist_ok=True)
        os.symlink(os.path.join(ROOT, TOOL_ENV), os.path.join(folder, TOOL_ENV))
    return folder
