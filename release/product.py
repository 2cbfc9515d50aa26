"""What the release says about Quenlow, held once: the names the installer
registers and the package managers' manifests show. The texts come from
the launcher's version block (resources/quenlow.rc.in) where it has them;
what it cannot say (the license, the home page) the packager's options
give.
"""
import os
import re

PUBLISHER = "Quenlow"
PRODUCT_NAME = "Quenlow"
# winget's identifier is Publisher.Package; the community repository files
# it under its first letter and parts.
PACKAGE_IDENTIFIER = "Quenlow.Quenlow"
# The short name `winget install quenlow` finds it by.
MONIKER = "quenlow"


def version_strings(project):
    """{name: value} of the StringFileInfo strings in the launcher's
    resource script."""
    with open(os.path.join(project, "resources", "quenlow.rc.in"), encoding="utf-8") as script:
        return dict(re.findall(r'VALUE\s+"(\w+)",\s*"([^"]*)"', script.read()))


def friendly_name(project):
    """The FileDescription of the launcher's version block: the name the
    shell shows for it in "Open with"."""
    return version_strings(project).get("FileDescription") or PRODUCT_NAME


def texts(project, license_name, homepage):
    """The texts the manifests show: {"publisher", "name", "description",
    "license", "homepage"}."""
    strings = version_strings(project)
    return {"publisher": strings.get("CompanyName") or PUBLISHER,
            "name": strings.get("ProductName") or PRODUCT_NAME,
            "description": strings.get("FileDescription") or PRODUCT_NAME,
            "license": license_name, "homepage": homepage}
