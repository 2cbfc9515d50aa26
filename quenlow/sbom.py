"""The software bill of materials beside the archive, ARCHIVE.cdx.json, in
CycloneDX 1.6 JSON: what a release holds, for the vulnerability scanners
that organisations run over what they deploy (Dependency-Track, Grype,
Trivy).

It is deterministic: the components come in a fixed order, the keys are
sorted, the time is the archive's, and the serial number is a UUIDv5 of
the rest of the document, so the same inputs give the same bytes.

It is validated with CycloneDX's own Python library
(cyclonedx-python-lib), by its strict JSON validator: the 1.6 schema it
carries, with no property that the schema does not name.
"""
import json
import re
import time
import uuid

from .runtime.components import CPYTHON

SPEC_VERSION = "1.6"
SCHEMA = "http://cyclonedx.org/schema/bom-1.6.schema.json"
# The namespace of the serial number; any fixed UUID would do.
SERIAL_NAMESPACE = uuid.UUID("0c7d9a52-8f3e-5b61-a4d2-7e19c3b05f88")
LAUNCHER_REF = "launcher"
APPLICATION_REF = "quenlow"
STUDIO_REF = "studio"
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


def product_component(product):
    """A product the runtime carries (components.py), with its evidence as
    binary scanners give theirs: how it was identified, and where."""
    component = {"type": "library", "bom-ref": product["ref"], "name": product["name"]}
    technique, value = product["identity"]
    if product["version"]:
        component["version"] = product["version"]
        if product["cpe"]:
            found = cpe(*product["cpe"], product["version"])
            if found:
                component["cpe"] = found
    if product["sha256"]:
        component["hashes"] = hashes(product["sha256"])
    component["evidence"] = {
        "identity": [{"field": "version" if product["version"] else "name",
                      "confidence": 1.0 if technique == "binary-analysis" else 0.5,
                      "methods": [{"technique": technique,
                                   "confidence": 1.0 if technique == "binary-analysis" else 0.5,
                                   "value": value}]}],
        "occurrences": [{"location": entry} for entry in sorted(product["occurrences"])]}
    return component


def purl_name(name):
    """A PyPI project's name as purl writes it: PEP 503's normal form."""
    return re.sub(r"[-_.]+", "-", name).lower()


def components(facts, version, commit, launcher_digest, signed_files=()):
    found = [{"type": "application", "bom-ref": LAUNCHER_REF, "name": "Quenlow.exe",
              "version": version, "description": "the launcher, the archive's Quenlow.exe",
              "hashes": hashes(launcher_digest),
              "properties": [{"name": "quenlow:commit", "value": commit}]}]
    signed = signed_by_release(signed_files)
    for product in facts.products:
        component = product_component(product)
        program = signed.get(product["sha256"])
        if program:
            # The file its version came from ships signed by the release.
            component["hashes"] = hashes(program.signed_sha256)
            component["pedigree"] = maker_pedigree(program)
        found.append(component)
    for name, dist_version, license_text in facts.distributions:
        component = {"type": "library", "bom-ref": distribution_ref(name, dist_version),
                     "name": name, "version": dist_version,
                     "purl": f"pkg:pypi/{purl_name(name)}@{dist_version}"}
        if license_text:
            component["licenses"] = [{"license": {"name": license_text}}]
        wheel = facts.wheels.get((purl_name(name), dist_version))
        if wheel:
            # The wheel it was installed from (scripts/runtime --requirements).
            component["hashes"] = hashes(wheel)
        origin = facts.origins.get((purl_name(name), dist_version))
        if origin:
            component["pedigree"] = {"notes": f"not from an index: built or taken by the "
                                               f"release from {origin}"}
        source = facts.sources.get((purl_name(name), dist_version))
        if source:
            sdist_name, sdist_sha256 = source
            component["pedigree"] = {
                "ancestors": [{"type": "library", "name": name, "version": dist_version,
                               "purl": f"pkg:pypi/{purl_name(name)}@{dist_version}"
                                       f"?file_name={sdist_name}",
                               "hashes": hashes(sdist_sha256)}],
                "notes": "built by the release into a py3-none-any wheel from its source "
                         "distribution, the ancestor"}
        found.append(component)
    found.append({"type": "application", "bom-ref": STUDIO_REF, "name": "Quenlow application",
                  "version": version, "description": "the application's Python sources, studio/"})
    return found + signed_file_components(signed_files)


def signed_by_release(signed_files):
    """{maker's SHA-256, as the runtime held it: SignedFile} of the files
    the release signed."""
    return {program.original_sha256 or program.maker_sha256: program
            for program in signed_files}


def maker_pedigree(program):
    """The pedigree of a file the release signed: its maker's file, which
    only the appended signature and the header checksum it rewrote tell
    apart from the shipped one; for a file whose maker's signature had
    ended at a retired root, that file without it, and the maker's file
    as it came, dead signature and all."""
    if program.original_sha256:
        return {"ancestors": [{"type": "file", "name": program.name,
                               "hashes": hashes(program.maker_sha256)},
                              {"type": "file", "name": program.name,
                               "hashes": hashes(program.original_sha256)}],
                "notes": "the maker's file as it came (the second ancestor) carried a "
                         "signature whose chain ends at a root that today's trust stores no "
                         "longer hold; the release took it off (the first ancestor) and "
                         "added an Authenticode signature of its own"}
    return {"ancestors": [{"type": "file", "name": program.name,
                           "hashes": hashes(program.maker_sha256)}],
            "notes": "the maker's file, with an Authenticode signature added by the release"}


def signed_file_components(signed_files):
    """One component for each program file the release signed: the shipped
    bytes' SHA-256, and its maker's in its pedigree."""
    return [{"type": "file", "bom-ref": f"file:{program.name}", "name": program.name,
             "hashes": hashes(program.signed_sha256), "pedigree": maker_pedigree(program)}
            for program in sorted(signed_files, key=lambda program: program.name)]


def distribution_ref(name, version):
    return f"pypi:{purl_name(name)}@{version}"


def dependencies(facts):
    """What needs what: the release its launcher, CPython, the application
    and any library nothing else needs; each product what its files
    import or carry compiled in; the application its distributions."""
    needed = set().union(*(product["needs"] for product in facts.products))
    top = [LAUNCHER_REF] + [product["ref"] for product in facts.products
                            if product["ref"] == CPYTHON or product["ref"] not in needed]
    found = [{"ref": APPLICATION_REF, "dependsOn": sorted(set(top + [STUDIO_REF]))}]
    found += [{"ref": product["ref"], "dependsOn": sorted(product["needs"])}
              for product in facts.products]
    found.append({"ref": STUDIO_REF, "dependsOn": sorted(
        {distribution_ref(name, dist_version) for name, dist_version, _ in
         facts.distributions})})
    return found


def build(facts, version, commit, epoch, launcher_digest, signed_files=(), identity=None,
          kept=None):
    """The bill of materials' text; `version` is the launcher's, and
    `identity` the release's (its application's name and version);
    `signed_files` are the SignedFile records of what --sign-runtime signed."""
    listed = components(facts, version, commit, launcher_digest, signed_files)
    # The time-stamped signatures kept from the cache, as the record has them.
    for component in listed:
        named = "Quenlow.exe" if component["bom-ref"] == LAUNCHER_REF else \
            component.get("name") if component.get("type") == "file" else None
        if named and kept and named in kept:
            component.setdefault("properties", []).append(
                {"name": "quenlow:signature",
                 "value": f"kept from the cache, time-stamped {kept[named]}"})
    released = identity is not None and not identity.is_quenlows_own
    if released:
        studio = next(item for item in listed if item["bom-ref"] == STUDIO_REF)
        studio.update(name=identity.name, version=identity.version)
    bom = {
        "$schema": SCHEMA,
        "bomFormat": "CycloneDX",
        "specVersion": SPEC_VERSION,
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "component": {"type": "application", "bom-ref": APPLICATION_REF,
                          "name": identity.name if released else "Quenlow",
                          "version": identity.version if released else version,
                          **({"publisher": identity.publisher} if released else {})},
            "tools": {"components": [{"type": "application", "name": "scripts/package",
                                      "group": "Quenlow", "version": version}]},
        },
        "components": listed,
        "dependencies": dependencies(facts),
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
    CycloneDX library's strict validator, else why not, in one line."""
    try:
        from cyclonedx.schema import SchemaVersion
        from cyclonedx.validation.json import JsonStrictValidator
    except ImportError as error:
        return (f"the CycloneDX library, which the tooling depends on, is not installed "
                f"beside it ({error})")
    try:
        with open(path, encoding="utf-8") as source:
            text = source.read()
    except (OSError, UnicodeDecodeError) as error:
        return f"cannot be read: {error}"
    found = JsonStrictValidator(SchemaVersion.V1_6).validate_str(text)
    if found is None:
        return None
    # The library's error holds jsonschema's, whose text quotes the whole
    # schema: its message and the place it names are what say something.
    detail = getattr(found, "data", None)
    if detail is not None and hasattr(detail, "message"):
        where = getattr(detail, "json_path", "$")
        return f"the CycloneDX validator says: {where}: {detail.message}"[:500]
    return f"the CycloneDX validator says: {str(found).splitlines()[0]}"[:500]
