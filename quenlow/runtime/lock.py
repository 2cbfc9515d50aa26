"""The runtime's pylock.toml (PEP 751): the wheels that scripts/runtime
--requirements installed, one per distribution with its SHA-256, and the
requirements file's digest. scripts/runtime writes it; both scripts read
it back, for the bill of materials and the release record."""
import os
import tomllib

import tomli_w
from packaging.utils import canonicalize_name

from .cpython_names import LOCK


def write(document, runtime):
    """The lock `document` as runtime/pylock.toml in the folder `runtime`."""
    with open(os.path.join(runtime, LOCK), "wb") as out:
        tomli_w.dump(document, out)


def read(path):
    """({(canonical name, version): wheel SHA-256}, {(canonical name,
    version): (sdist name, sdist SHA-256)} of the wheels built here from
    their source distribution, requirements digest) from a runtime's
    pylock.toml."""
    with open(path, "rb") as source:
        document = tomllib.load(source)
    wheels, sources = {}, {}
    for package in document.get("packages", []):
        name = canonicalize_name(package["name"])
        for wheel in package.get("wheels", []):
            wheels[(name, package["version"])] = wheel["hashes"]["sha256"]
        if package.get("tool", {}).get("quenlow", {}).get("built"):
            sources[(name, package["version"])] = (package["sdist"]["name"],
                                                   package["sdist"]["hashes"]["sha256"])
    digest = document.get("tool", {}).get("quenlow", {}).get("requirements-sha256")
    return wheels, sources, digest


def origins(path):
    """{(canonical name, version): where it came from} of the packages that
    the lock took from a Git repository, an archive or a folder (the
    project's own package among them), each built or taken by the release."""
    with open(path, "rb") as source:
        document = tomllib.load(source)
    return {(canonicalize_name(package["name"]), package["version"]): origin
            for package in document.get("packages", [])
            for origin in [package.get("tool", {}).get("quenlow", {}).get("from")] if origin}
