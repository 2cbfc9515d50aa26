"""A release's version (PEP 440, as the project file writes it) and the
ProductVersion that Windows Installer compares, derived once.

Windows Installer orders products by MAJOR.MINOR.BUILD alone, a major and
a minor part up to 255 and a build part up to 65,535; a fourth part is
ignored ("ProductVersion", Microsoft's Windows Installer reference). A
major upgrade replaces an installed product only when the new one's
version is higher, so the mapping must keep the order of releases:

    1        -> 1.0.0          1.2      -> 1.2.0          1.2.3 -> 1.2.3

Every other form of PEP 440 is refused before any work, naming the rule:
  - a pre-release, post-release or development release (1.0rc1, 1.0.post1,
    1.0.dev2): Windows Installer has no place for it, so 1.0rc1 and 1.0
    would be one version, and neither could update the other;
  - an epoch (1!2.0) or a local version (1.0+ubuntu1), for the same reason;
  - a fourth release part (1.2.3.4), which Windows Installer ignores;
  - a part over its limit.
"""
from dataclasses import dataclass

from packaging.version import InvalidVersion, Version

MAJOR_LIMIT = 255
MINOR_LIMIT = 255
BUILD_LIMIT = 65535


@dataclass(frozen=True)
class ReleaseVersion:
    text: str               # as the project file writes it: "1.2"
    installer_version: str  # Windows Installer's ProductVersion: "1.2.0"


def rule(given, why):
    return (f"version {given}: {why}; Windows Installer compares MAJOR.MINOR.BUILD only "
            f"(each release must be higher there than the one before it)")


def parsed(given):
    """(ReleaseVersion, None), or (None, the refusal naming the rule)."""
    try:
        version = Version(given)
    except InvalidVersion:
        return None, f"version {given}: not a version as PEP 440 writes one (e.g. 1.2.3)"
    if version.local is not None:
        return None, rule(given, "a local version (+...) has no place in the installer, so it "
                                 "would be the same version as the release it is local to")
    if version.epoch:
        return None, rule(given, "an epoch (N!) has no place in the installer, so this release "
                                 "would compare wrongly with those before it")
    if version.is_prerelease or version.is_postrelease:
        kind = ("a development release" if version.is_devrelease else
                "a pre-release" if version.pre else "a post-release")
        return None, rule(given, f"{kind} has no place in the installer, so it would be the "
                                 f"same version as {version.base_version}; release it as the next "
                                 "build instead (e.g. 1.2.4)")
    if len(version.release) > 3:
        return None, rule(given, "a fourth part is ignored by the installer, so this release "
                                 "would be the same version as "
                                 + ".".join(map(str, version.release[:3])))
    major, minor, build = (list(version.release) + [0, 0])[:3]
    if major > MAJOR_LIMIT or minor > MINOR_LIMIT or build > BUILD_LIMIT:
        return None, rule(given, f"the installer holds a major and a minor part up to "
                                 f"{MAJOR_LIMIT} and a build part up to {BUILD_LIMIT:,}")
    return ReleaseVersion(given, f"{major}.{minor}.{build}"), None
