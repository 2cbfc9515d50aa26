"""When the lines a runtime is built on stop getting security fixes: a
dated table, so that a report can warn about a runtime that ships
unfixed vulnerabilities to users.

CPython: the devguide's "Status of Python versions" (release-cycle.json,
python/devguide), end-of-life dates as of 2026-12-01. OpenSSL: the
OpenSSL Library's "Release Strategy" page (openssl-library.org/policies/
releasestrat), as of the same day. A line missing here is either newer
than the table or never shipped with CPython for Windows; it gets no
warning, never a guess.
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


def warnings(cpython_version, openssl_version, today=None):
    """[warning] for each line past its end of life on `today`."""
    today = today or datetime.date.today()
    found = []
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
