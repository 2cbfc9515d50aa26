"""The software bill of materials beside the archive, ARCHIVE.cdx.json, in
CycloneDX 1.6 JSON: what a release holds, for the vulnerability scanners
that organisations run over what they deploy (Dependency-Track, Grype,
Trivy).

It is deterministic: the components come in a fixed order, the keys are
sorted, the time is the archive's, and the serial number is a UUIDv5 of
the rest of the document, so the same inputs give the same bytes.

It is validated with CycloneDX's reference library (npm's
@cyclonedx/cyclonedx-library, with the validator packages it names),
installed under release/cyclonedx by the scripts.
"""
import json
import os
import re
import subprocess
import time
import uuid

SPEC_VERSION = "1.6"
SCHEMA = "http://cyclonedx.org/schema/bom-1.6.schema.json"
# The namespace of the serial number; any fixed UUID would do.
SERIAL_NAMESPACE = uuid.UUID("0c7d9a52-8f3e-5b61-a4d2-7e19c3b05f88")
LAUNCHER_REF = "launcher"
APPLICATION_REF = "quenlow"
VALIDATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cyclonedx", "validate.js")
# A CPE's version part holds these unescaped; anything else is left out
# rather than written as a CPE that names nothing.
CPE_VERSION = re.compile(r"[0-9A-Za-z][0-9A-Za-z._-]*")


def path_beside(archive):
    return archive + ".cdx.json"


def cpe(vendor, product, version):
    if not CPE_VERSION.fullmatch(version):
        return None
    return f"cpe:2.3:a:{vendor}:{product}:{version}:*:*:*:*:*:*:*"


def hashes(digest):
    return [{"alg": "SHA-256", "content": digest}]


def library(ref, name, version, digest, known=None, description=None):
    component = {"type": "library", "bom-ref": ref, "name": name, "version": version,
                 "hashes": hashes(digest)}
    if known:
        found = cpe(*known, version)
        if found:
            component["cpe"] = found
    if description:
        component["description"] = description
    return component


def purl_name(name):
    """A PyPI project's name as purl writes it: PEP 503's normal form."""
    return re.sub(r"[-_.]+", "-", name).lower()


def components(facts, version, commit, launcher_digest):
    found = [{"type": "application", "bom-ref": LAUNCHER_REF, "name": "Quenlow.exe",
              "version": version, "description": "the launcher, the archive's Quenlow.exe",
              "hashes": hashes(launcher_digest),
              "properties": [{"name": "quenlow:commit", "value": commit}]}]
    if facts["cpython"]:
        entry, level, digest = facts["cpython"]
        found.append(library("cpython", "CPython", level, digest, ("python", "python"),
                             f"the interpreter, {entry}"))
    for key, name, product in (("tcl", "Tcl", "tcl"), ("tk", "Tk", "tk")):
        if facts[key]:
            entry, level, digest = facts[key]
            found.append(library(key, name, level, digest, ("tcl", product), entry))
    for item in facts["libraries"]:
        product = item["product"]
        found.append(library(f"dll:{item['entry']}", item["name"], item["version"],
                             item["sha256"], product[:2] if product else None, item["entry"]))
    for name, dist_version, license_text in facts["distributions"]:
        component = {"type": "library", "bom-ref": f"pypi:{purl_name(name)}@{dist_version}",
                     "name": name, "version": dist_version,
                     "purl": f"pkg:pypi/{purl_name(name)}@{dist_version}"}
        if license_text:
            component["licenses"] = [{"license": {"name": license_text}}]
        found.append(component)
    found.append({"type": "application", "bom-ref": "studio", "name": "Quenlow application",
                  "version": version, "description": "the application's Python sources, studio/"})
    return found


def build(facts, version, commit, epoch, launcher_digest):
    """The bill of materials' text."""
    listed = components(facts, version, commit, launcher_digest)
    bom = {
        "$schema": SCHEMA,
        "bomFormat": "CycloneDX",
        "specVersion": SPEC_VERSION,
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "component": {"type": "application", "bom-ref": APPLICATION_REF,
                          "name": "Quenlow", "version": version},
            "tools": {"components": [{"type": "application", "name": "scripts/package",
                                      "group": "Quenlow", "version": version}]},
        },
        "components": listed,
        "dependencies": [{"ref": APPLICATION_REF,
                          "dependsOn": [component["bom-ref"] for component in listed]}],
    }
    content = json.dumps(bom, sort_keys=True, ensure_ascii=False)
    bom["serialNumber"] = f"urn:uuid:{uuid.uuid5(SERIAL_NAMESPACE, content)}"
    return json.dumps(bom, sort_keys=True, indent=2, ensure_ascii=False) + "\n"


def launcher_digest(bom):
    """The SHA-256 the BOM gives for the launcher, or None."""
    for component in bom.get("components") or []:
        if isinstance(component, dict) and component.get("bom-ref") == LAUNCHER_REF:
            for item in component.get("hashes") or []:
                if isinstance(item, dict) and item.get("alg") == "SHA-256":
                    return item.get("content")
    return None


def validate(path):
    """None when the file at `path` is valid CycloneDX 1.6 JSON by the
    reference library's schema, else why not."""
    if not os.path.isdir(os.path.join(os.path.dirname(VALIDATOR), "node_modules")):
        return ("the CycloneDX library is not installed: run scripts/verify-release, which "
                "installs it into release/cyclonedx")
    try:
        ran = subprocess.run(["node", VALIDATOR, path], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=300)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"the CycloneDX validator did not run ({error})"
    if ran.returncode != 0:
        return (ran.stdout.strip() or ran.stderr.strip() or "invalid").splitlines()[0][:500]
    return None
