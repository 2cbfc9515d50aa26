"""When the lines a runtime is built on stop getting fixes: a dated table,
so that a report can warn about a runtime that ships unfixed
vulnerabilities to users, and so that a new project starts on a line
that still gets them.

CPython's end of life: the devguide's "Status of Python versions"
(release-cycle.json, python/devguide), as of 2026-12-01. OpenSSL: the
OpenSSL Library's "Release Strategy" page (openssl-library.org/policies/
releasestrat), as of the same day. A line missing here is either newer
than the table or never shipped with CPython for Windows; it gets no
warning, never a guess.

CPython's Windows binaries: a line ships installers and the embeddable
package from its X.Y.0 final release until its last regular bugfix
release, around the next-but-one line's X.Y.0; after that its security
releases are source only (the devguide's "Development cycle", and each
line's release PEP). The first and the last binary release and their
dates are the release PEPs' "Actual" entries: PEP 494 (3.6), 537 (3.7),
569 (3.8), 596 (3.9), 619 (3.10), 664 (3.11), 693 (3.12), 719 (3.13),
745 (3.14). 3.13.16 on 2026-10-06 is PEP 719's "final regular bugfix
release with binary installers"; 3.14.14 on 2027-10-05 is PEP 745's
expected one, the table's only date still to come. 3.15 has no final
release yet, so it is not in the table: no project starts on it and no
runtime of it is warned of.
"""
import datetime
import re

TABLE_DATE = datetime.date(2026, 12, 1)
CPYTHON = {
    "3.6": datetime.date(2021, 12, 23),
    "3.7": datetime.date(2023, 6, 27),
    "3.8": datetime.date(2024, 10, 7),
    "3.9": datetime.date(2025, 10, 31),
    "3.10": datetime.date(2026, 10, 31),
    "3.11": datetime.date(2027, 10, 31),
    "3.12": datetime.date(2028, 10, 31),
    "3.13": datetime.date(2029, 10, 31),
    "3.14": datetime.date(2030, 10, 31),
    "3.15": datetime.date(2031, 10, 31),
}
# {line: (the X.Y.0 release's date, the last release with Windows
# binaries, its date)}.
CPYTHON_BINARIES = {
    "3.6": (datetime.date(2016, 12, 23), "3.6.8", datetime.date(2018, 12, 24)),
    "3.7": (datetime.date(2018, 6, 27), "3.7.9", datetime.date(2020, 8, 17)),
    "3.8": (datetime.date(2019, 10, 14), "3.8.10", datetime.date(2021, 5, 3)),
    "3.9": (datetime.date(2020, 10, 5), "3.9.13", datetime.date(2022, 5, 17)),
    "3.10": (datetime.date(2021, 10, 4), "3.10.11", datetime.date(2023, 4, 5)),
    "3.11": (datetime.date(2022, 10, 24), "3.11.9", datetime.date(2024, 4, 2)),
    "3.12": (datetime.date(2023, 10, 2), "3.12.10", datetime.date(2025, 4, 8)),
    "3.13": (datetime.date(2024, 10, 7), "3.13.16", datetime.date(2026, 10, 6)),
    "3.14": (datetime.date(2025, 10, 7), "3.14.14", datetime.date(2027, 10, 5)),
}
OPENSSL = {
    "1.0.2": datetime.date(2019, 12, 31),
    "1.1.0": datetime.date(2019, 9, 11),
    "1.1.1": datetime.date(2023, 9, 11),
    "3.0": datetime.date(2026, 9, 7),
    "3.1": datetime.date(2025, 3, 14),
    "3.2": datetime.date(2025, 11, 23),
    "3.3": datetime.date(2026, 4, 9),
    "3.4": datetime.date(2026, 10, 22),
    "3.5": datetime.date(2030, 4, 8),
}


def cpython_line(version):
    """'3.13' for '3.13.2', or None."""
    found = re.match(r"(\d+)\.(\d+)", version or "")
    return f"{found.group(1)}.{found.group(2)}" if found else None


def openssl_line(version):
    """The support line of an OpenSSL version: 1.1.1 for 1.1.1w (the old
    scheme's letters are fixes), 3.0 for 3.0.15."""
    found = re.match(r"(\d+)\.(\d+)\.(\d+)", version or "")
    if not found:
        return None
    major, minor, patch = found.groups()
    return f"{major}.{minor}.{patch}" if major in ("0", "1") else f"{major}.{minor}"


def line_key(line):
    return tuple(int(part) for part in line.split("."))


def newest_line_with_binaries(today=None):
    """The newest CPython line whose Windows binaries are out and still
    coming on `today`: what a new project starts on."""
    today = today or datetime.date.today()
    shipping = [line for line, (first, _, last) in CPYTHON_BINARIES.items()
                if first <= today <= last]
    return max(shipping, key=line_key) if shipping else None


def binaries_warning(cpython_version, today):
    """The warning for a runtime whose line's last Windows binaries are
    out, or None: its security fixes since reach only the source."""
    line = cpython_line(cpython_version)
    if line not in CPYTHON_BINARIES:
        return None
    _, last, released = CPYTHON_BINARIES[line]
    if today <= released:
        return None
    newest = newest_line_with_binaries(today)
    return (f"CPython {line} shipped its last Windows binaries in {last} on "
            f"{released.isoformat()}: its security fixes since reach only the source, never "
            f"CPython {cpython_version}'s users"
            + (f"; the newest line that still ships them is {newest}" if newest else ""))


def warnings(cpython_version, openssl_version, today=None):
    """[warning] for each line past its end of life on `today`, and for a
    CPython line whose Windows binaries ended but whose life has not."""
    today = today or datetime.date.today()
    found = []
    line = cpython_line(cpython_version)
    if line in CPYTHON and today <= CPYTHON[line]:
        binaries = binaries_warning(cpython_version, today)
        if binaries:
            found.append(binaries)
    for label, line, table in (("CPython", cpython_line(cpython_version), CPYTHON),
                               ("OpenSSL", openssl_line(openssl_version), OPENSSL)):
        if line is None:
            continue
        ended = table.get(line)
        if ended is None:
            continue  # newer than the table, or never shipped for Windows
        if today > ended:
            found.append(f"{label} {line} reached its end of life on {ended.isoformat()}: "
                         f"{label} {cpython_version if label == 'CPython' else openssl_version}"
                         " gets no more security fixes, and users would run it unfixed")
    return found
