"""Puts what the tooling's wheel carries beside its modules, for
scripts/build: the Windows programs built from this commit, their record
(quenlow/shipped.py reads it), and the example a new project starts from.

    ship_programs.py LAUNCHER

LAUNCHER is the Quenlow.exe that the build made. Everything goes into
quenlow/programs/ and quenlow/example/, which git ignores.
"""
import json
import os
import shutil
import sys

from quenlow import product, record, shipped, tools
from quenlow.digest import sha256_of
from quenlow.wine import built


def main(launcher):
    root = shipped.ROOT
    commit, dirty = record.commit_state(root)
    if commit is None:
        sys.exit(f"scripts/build: {root} is not a git work tree, so the wheel's launcher "
                 "would name no commit")
    time = tools.run(["git", "-C", root, "log", "-1", "--format=%ct"],
                     "reading the commit's time").stdout.strip()
    partial = f"{shipped.FOLDER}.partial-{os.getpid()}"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    shutil.copy(launcher, os.path.join(partial, shipped.LAUNCHER))
    built.build_all(partial)
    names = [shipped.LAUNCHER] + [name for _, name, _ in built.HELPERS]
    fields = {
        "version": record.project_version(root),
        "commit": commit,
        "uncommitted-changes": bool(dirty),
        "commit-time": int(time),
        "version-strings": product.version_strings(root),
        "toolchain": dict(record.toolchain(root)),
        "programs": {name: sha256_of(os.path.join(partial, name)) for name in names},
    }
    with open(os.path.join(partial, "BUILT.json"), "w", encoding="utf-8") as out:
        json.dump(fields, out, indent=1, sort_keys=True)
        out.write("\n")
    shutil.rmtree(shipped.FOLDER, ignore_errors=True)
    os.rename(partial, shipped.FOLDER)
    example = os.path.join(shipped.PACKAGE, "example")
    shutil.rmtree(example, ignore_errors=True)
    for folder in ("studio", "tests"):
        shutil.copytree(os.path.join(root, "examples", folder), os.path.join(example, folder),
                        ignore=shutil.ignore_patterns("__pycache__"))
    print(f"quenlow/programs: {', '.join(names)} of {commit[:12]}"
          + (" (with uncommitted changes)" if dirty else ""))


if __name__ == "__main__":
    main(sys.argv[1])
