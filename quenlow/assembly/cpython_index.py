"""CPython's signed index for Windows, as Python's install manager reads it:
the newest build of a CPython line, with the SHA-256 of its package, from a
source whose every byte the Python Software Foundation signed.

    {base}/index-windows.json       the first page: {"versions": [entry...],
                                    "next": the next page's URL, relative}
    {base}/index-windows.json.cat   an Authenticode catalog over the pages

An entry has an "id" (pythoncore-3.14-64, the GIL build for 64-bit Windows;
pythoncore-3.14t-64 is the free-threaded one, pythonembed-3.14-64 the
embeddable package), a "sort-version", a "url" and a "hash" {"sha256"}. The
full pythoncore package is CPython's installer layout, Tcl/Tk included; the
embeddable one has no Tcl/Tk.

The catalog is PKCS #7 SignedData over a certificate trust list (CTL): its
members are the pages' digests. osslsigncode verifies its signature but
hashes only the file types it knows (PE, MSI, CAB) with -catalog, not JSON,
so the members are read here from the trust list with asn1crypto and each
page's SHA-256 is looked up among them. A page that the first catalog does
not list must have a catalog of its own, at its URL with ".cat" appended.
"""
import datetime
import json
import os
import urllib.parse

from asn1crypto import algos, core
from packaging.version import InvalidVersion, Version

from ..refusal import Refusal
from ..digest import sha256_of
from . import parts, signatures

INDEX_NAME = "index-windows.json"
CATALOG_SUFFIX = ".cat"
# A longer chain of pages than this is a loop that changes its names.
MAX_PAGES = 64
MAX_PAGE_BYTES = 64 << 20
CTL_CONTENT_TYPE = "1.3.6.1.4.1.311.10.1"
# The member attribute that holds a member's digest (SPC_INDIRECT_DATA).
INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
FULL_PACKAGE = "pythoncore-{line}-64"
EMBEDDABLE_PACKAGE = "pythonembed-{line}-64"


class AttributeValues(core.SetOf):
    _child_spec = core.Any


class Attribute(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("values", AttributeValues)]


class Attributes(core.SetOf):
    _child_spec = Attribute


class TrustedSubject(core.Sequence):
    _fields = [("subject_identifier", core.OctetString),
               ("subject_attributes", Attributes, {"optional": True})]


class TrustedSubjects(core.SequenceOf):
    _child_spec = TrustedSubject


class SubjectUsage(core.SequenceOf):
    _child_spec = core.ObjectIdentifier


class ChoiceOfTime(core.Choice):
    _alternatives = [("utc_time", core.UTCTime), ("general_time", core.GeneralizedTime)]


class AnyAlgorithm(core.Sequence):
    _fields = [("algorithm", core.ObjectIdentifier), ("parameters", core.Any, {"optional": True})]


class CertificateTrustList(core.Sequence):
    """Microsoft's CTL, as its catalogs carry it."""
    _fields = [
        ("version", core.Integer, {"default": 0}),
        ("subject_usage", SubjectUsage),
        ("list_identifier", core.OctetString, {"optional": True}),
        ("sequence_number", core.Integer, {"optional": True}),
        ("this_update", ChoiceOfTime),
        ("next_update", ChoiceOfTime, {"optional": True}),
        ("subject_algorithm", AnyAlgorithm),
        ("trusted_subjects", TrustedSubjects, {"optional": True}),
        ("extensions", core.Any, {"explicit": 0, "optional": True}),
    ]


class EncapsulatedCtl(core.Sequence):
    _fields = [("content_type", core.ObjectIdentifier),
               ("content", CertificateTrustList, {"explicit": 0})]


class CatalogSignedData(core.Sequence):
    _fields = [("version", core.Integer), ("digest_algorithms", core.Any),
               ("content", EncapsulatedCtl), ("rest", core.Any, {"optional": True})]


class CatalogContentInfo(core.Sequence):
    _fields = [("content_type", core.ObjectIdentifier),
               ("content", CatalogSignedData, {"explicit": 0})]


class IndirectData(core.Sequence):
    """SpcIndirectDataContent: what was hashed, and its DigestInfo."""
    _fields = [("data", core.Any), ("message_digest", algos.DigestInfo)]


def catalog_members(data, label):
    """(this update as a datetime, {lower-case hex digest}) of the catalog's
    DER `data`: each member's identifier and the digest its indirect data
    gives."""
    try:
        info = CatalogContentInfo.load(data)
        encapsulated = info["content"]["content"]
        if encapsulated["content_type"].dotted != CTL_CONTENT_TYPE:
            raise ValueError(f"its content is {encapsulated['content_type'].dotted}, not a "
                             "certificate trust list")
        trust_list = encapsulated["content"]
        digests = set()
        for subject in trust_list["trusted_subjects"]:
            digests.add(subject["subject_identifier"].native.hex())
            for attribute in subject["subject_attributes"] or []:
                if attribute["type"].dotted == INDIRECT_DATA:
                    for value in attribute["values"]:
                        indirect = IndirectData.load(value.dump())
                        digests.add(indirect["message_digest"]["digest"].native.hex())
        updated = trust_list["this_update"].native
    # asn1crypto raises ValueError or TypeError on what does not fit the
    # structures, and IndexError or KeyError on what ends too soon.
    except (ValueError, TypeError, IndexError, KeyError) as error:
        raise Refusal(f"{label}: not a catalog whose members can be read ({error})") from None
    return updated, digests


def fetch(url, target, label, missing_ok=False, max_bytes=MAX_PAGE_BYTES):
    """`url` fetched to `target`; a refusal names what is missing, unless
    `missing_ok`: then None for an HTTP 404. A page or catalog is read
    whole, so one larger than `max_bytes` is refused."""
    ok, why = parts.download(url, target)
    if not ok and why == 404 and missing_ok:
        return None
    if not ok and why == 404:
        raise Refusal(f"{label} {url} is not there (HTTP 404)")
    if not ok:
        raise Refusal(f"{label} {url} could not be fetched ({why})")
    if max_bytes and os.path.getsize(target) > max_bytes:
        raise Refusal(f"{label} {url} is larger than {max_bytes >> 20} MiB, which no "
                          "index is")
    return target


def verified_catalog(url, scratch, verify, signers, missing_ok=False):
    """(signer, this update, {digest}) of the catalog at `url`, whose
    signature must verify and be the Foundation's (or a --signer's); with
    `missing_ok`, (None, None, set()) when there is none."""
    target = fetch(url, os.path.join(scratch, f"catalog-{len(os.listdir(scratch))}.cat"),
                   "the index's catalog", missing_ok)
    if target is None:
        return None, None, set()
    expected = set(signers) or {signatures.FOUNDATION}
    signer, problem, _ = verify(target, f"the index's catalog {url}", expected)
    if problem:
        raise Refusal(problem.replace(" (name the signer with --signer to accept it)", "")
                          + ": the index cannot be trusted")
    with open(target, "rb") as source:
        updated, digests = catalog_members(source.read(), f"the index's catalog {url}")
    return signer, updated, digests


def read_index(base_url, scratch, verify, signers):
    """([entry...] of every page, a description of the index for the
    report). Every page's SHA-256 must be a member of a verified catalog."""
    first = urllib.parse.urljoin(parts.checked_url(base_url), INDEX_NAME)
    signer, updated, members = verified_catalog(first + CATALOG_SUFFIX, scratch, verify,
                                                signers)
    entries, seen, url = [], [], first
    while url:
        if url in seen:
            raise Refusal(f"the index's page {url} names as its next page {url} again "
                              f"(after {', '.join(seen)}): its next links run in a loop")
        if len(seen) == MAX_PAGES:
            raise Refusal(f"the index runs past {MAX_PAGES} pages from {first}: its next "
                              "links do not end")
        seen.append(url)
        page = fetch(url, os.path.join(scratch, f"page-{len(seen)}.json"), "the index's page")
        digest = sha256_of(page)
        if digest not in members:
            _, _, own = verified_catalog(url + CATALOG_SUFFIX, scratch, verify, signers,
                                         missing_ok=True) if url != first else (None, None, set())
            if digest not in own:
                raise Refusal(f"the index's page {url} is not the one the catalog's signer "
                                  f"signed: its SHA-256 {digest} is in no verified catalog")
        try:
            with open(page, encoding="utf-8") as source:
                loaded = json.load(source)
            entries += [entry for entry in loaded["versions"] if isinstance(entry, dict)]
            following = loaded.get("next")
        except (OSError, ValueError, KeyError, TypeError) as error:
            raise Refusal(f"the index's page {url} is not an index page ({error})") from None
        url = urllib.parse.urljoin(url, following) if following else None
    when = updated.date().isoformat() if isinstance(updated, datetime.datetime) else str(updated)
    return entries, f"{first}, {len(seen)} page(s), signed by {signer}, dated {when}"


def version_of(entry):
    try:
        return Version(str(entry.get("sort-version")))
    except InvalidVersion:
        return None


def lines_of(entries):
    """The X.Y lines the index has full or embeddable 64-bit GIL builds of."""
    lines = set()
    for entry in entries:
        identifier = str(entry.get("id", ""))
        for kind in ("pythoncore-", "pythonembed-"):
            line = identifier[len(kind):-len("-64")]
            if identifier.startswith(kind) and identifier.endswith("-64") and \
                    line.replace(".", "").isdigit() and line.count(".") == 1:
                lines.add(line)
    return sorted(lines, key=lambda line: tuple(int(part) for part in line.split(".")))


def choose(entries, wanted):
    """The entry for `wanted` (X.Y: the newest release of the line, X.Y.Z or
    a pre-release such as 3.15.0a8: that one): the full package, else the
    embeddable one. Pre-releases are chosen only by their own version."""
    parts_wanted = wanted.split(".")
    line = ".".join(parts_wanted[:2])
    for template in (FULL_PACKAGE, EMBEDDABLE_PACKAGE):
        identifier = template.format(line=line)
        found = [(version_of(entry), entry) for entry in entries
                 if entry.get("id") == identifier and version_of(entry) is not None]
        if len(parts_wanted) == 2:
            found = [(version, entry) for version, entry in found if not version.is_prerelease]
        else:
            found = [(version, entry) for version, entry in found if version == Version(wanted)]
        if found:
            return max(found, key=lambda pair: pair[0])[1]
    known = lines_of(entries)
    if line not in known:
        raise Refusal(f"--download {wanted}: the index has no CPython {line} for 64-bit "
                          f"Windows; its lines are {', '.join(known) or 'none'}")
    releases = sorted({str(version_of(entry)) for entry in entries
                       if entry.get("id") in (FULL_PACKAGE.format(line=line),
                                              EMBEDDABLE_PACKAGE.format(line=line))
                       and version_of(entry) is not None}, key=Version)
    raise Refusal(f"--download {wanted}: not in the index, whose CPython {line} builds are "
                      f"{', '.join(releases)} (a security-only release publishes no Windows "
                      "binaries; a pre-release is taken only by its own version)")


def entry_url(entry, base_url):
    """The entry's download URL; one under CPython's own release folder is
    fetched from --base-url's mirror of it instead."""
    url = str(entry.get("url", ""))
    if url.startswith(parts.DEFAULT_BASE_URL):
        return urllib.parse.urljoin(parts.checked_url(base_url), url[len(parts.DEFAULT_BASE_URL):])
    return url


def fetch_entry(entry, base_url, cache):
    """The entry's package in the cache, its SHA-256 the index's: one
    already there is used when it matches; a new download that does not is
    removed and refused."""
    digest = str((entry.get("hash") or {}).get("sha256", "")).lower()
    url = entry_url(entry, base_url)
    name = urllib.parse.urlparse(url).path.rpartition("/")[2]
    shown = f"{entry.get('id')} {entry.get('sort-version')}"
    if len(digest) != 64 or not name:
        raise Refusal(f"the index's entry {shown} gives no SHA-256 and file to check its "
                          "download against")
    folder = os.path.join(cache, "index", digest)
    target = os.path.join(folder, name)
    if os.path.isfile(target) and sha256_of(target) == digest:
        return target, False
    os.makedirs(folder, exist_ok=True)
    partial = f"{target}.unchecked-{os.getpid()}"
    try:
        fetch(url, partial, f"the index's entry {shown}:", max_bytes=None)
        found = sha256_of(partial)
        if found != digest:
            raise Refusal(f"the index's entry {shown}: {url} has the SHA-256 {found}, not "
                              f"the index's {digest}: it is not the package the index names")
        os.replace(partial, target)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
    return target, True
