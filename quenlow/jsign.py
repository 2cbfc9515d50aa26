"""jsign, the signer for keys that never leave a token, an HSM or a cloud
signing service: since June 2023 (the CA/Browser Forum's ballots CSC-13
and CSC-17) every publicly trusted code-signing key lives there, and most
of those services reach osslsigncode through no PKCS#11 library on Linux.

jsign is one jar, fetched by Maven at the version pinned in
jsign-artifact.txt, checked against its SHA-256 there, kept in the cache
and run by Java 17. It signs PE files and MSI packages in place, any
number in one run, so the JVM starts once for all the files of a release.
It takes its secrets as file:NAME, which here is always a pipe that only
it reads (quenlow/signing.py): never as an argument or a variable.

QUENLOW_JSIGN names a program to run in place of `java -jar` and the
pinned jar, as QUENLOW_UV does for uv.
"""
import os
import re
import shutil
from dataclasses import dataclass

from . import tools
from .digest import sha256_of
from .runtime import cache_root, keep_in_cache

HERE = os.path.dirname(os.path.abspath(__file__))
PIN = os.path.join(HERE, "jsign-artifact.txt")
JSIGN_VARIABLE = "QUENLOW_JSIGN"
# Maven's own copy goal; version 2.8 copies the jar without reading its
# parent POM, which 3.x insists on and a registry's mirror may not hold.
MAVEN_COPY = "org.apache.maven.plugins:maven-dependency-plugin:2.8:copy"
PIN_LINE = re.compile(r"(?P<group>[\w.-]+):(?P<artifact>[\w.-]+):(?P<version>[\w.-]+)"
                      r" sha256:(?P<sha256>[0-9a-f]{64})")


@dataclass(frozen=True)
class Store:
    """A kind of key store, by the name its users know it by."""
    name: str                # the value of --sign-store
    storetype: str           # jsign's --storetype
    keystore: str            # what --sign-keystore names, in the help and refusals
    credential: str          # what the credential is; "" when the store needs none
    needs_certificate: bool  # the store holds only the key: --sign-cert gives the certificate
    keystore_is_file: bool = False
    keystore_optional: bool = False    # the store has a default, or takes the only device
    credential_optional: bool = False  # the store can find its credentials itself
    # Its certificates last days, not years: unstamped, a signature would
    # stop verifying before users had the release.
    needs_timestamp: bool = False
    # A second secret, for the key itself (eSigner: the TOTP secret of its
    # one-time passwords).
    needs_key_credential: bool = False


STORES = (
    Store("pkcs12", "PKCS12", "the .p12 or .pfx file", "its password", False,
          keystore_is_file=True),
    Store("pkcs11", "PKCS11", "the SunPKCS11 configuration file of the token's library",
          "the token's PIN", False, keystore_is_file=True),
    Store("yubikey", "YUBIKEY", "the YubiKey's name, when several are plugged in",
          "the PIV PIN", False, keystore_optional=True),
    Store("piv", "PIV", "the card's name, when several are plugged in", "the PIN", False,
          keystore_optional=True),
    Store("openpgp", "OPENPGP", "the card's name, when several are plugged in", "the PIN",
          False, keystore_optional=True),
    Store("opensc", "OPENSC", "the token's name, when several are plugged in", "the PIN", False,
          keystore_optional=True),
    Store("nitrokey", "NITROKEY", "the Nitrokey's name", "the PIN", False,
          keystore_optional=True),
    Store("etoken", "ETOKEN", "the SafeNet eToken's name", "the PIN", False,
          keystore_optional=True),
    Store("artifact-signing", "TRUSTEDSIGNING",
          "the account's regional endpoint, e.g. weu.codesigning.azure.net",
          "a Microsoft Entra access token", False, needs_timestamp=True),
    Store("azure-key-vault", "AZUREKEYVAULT", "the key vault's name or URL",
          "a Microsoft Entra access token", False),
    Store("aws-kms", "AWS", "the AWS region, e.g. eu-west-3",
          "ACCESS_KEY|SECRET_KEY[|SESSION_TOKEN]", True, credential_optional=True),
    Store("google-cloud-kms", "GOOGLECLOUD",
          "the key ring, projects/P/locations/L/keyRings/R", "an access token", True),
    Store("hashicorp-vault", "HASHICORPVAULT", "the Vault's transit URL", "a Vault token", True),
    Store("oracle-cloud", "ORACLECLOUD", "not used: the key's OCID is --sign-alias",
          "CONFIG_FILE[|PROFILE], else OCI's own variables", True, credential_optional=True,
          keystore_optional=True),
    Store("digicert-one", "DIGICERTONE", "DigiCert ONE's URL, unless the default",
          "API_KEY|CLIENT_CERTIFICATE.p12|ITS_PASSWORD", False, keystore_optional=True),
    Store("esigner", "ESIGNER", "eSigner's URL, unless the default", "USERNAME|PASSWORD",
          False, keystore_optional=True, needs_key_credential=True),
    Store("signserver", "SIGNSERVER", "the SignServer's URL", "USERNAME|PASSWORD", False,
          credential_optional=True),
    Store("signpath", "SIGNPATH", "the organization's id", "an API token", False,
          keystore_optional=True),
    Store("garasign", "GARASIGN", "Garantir's URL", "USERNAME|PASSWORD|CLIENT_CERTIFICATE",
          False),
)
BY_NAME = {store.name: store for store in STORES}


@dataclass(frozen=True)
class Pinned:
    group: str
    artifact: str
    version: str
    sha256: str

    @property
    def coordinates(self):
        return f"{self.group}:{self.artifact}:{self.version}"

    @property
    def jar_name(self):
        return f"{self.artifact}-{self.version}.jar"


def pinned():
    """The Pinned jsign of jsign-artifact.txt."""
    with open(PIN) as pin:
        for line in pin:
            found = PIN_LINE.fullmatch(line.strip())
            if found:
                return Pinned(**found.groupdict())
    raise ValueError(f"{PIN} pins no jsign")


def store_names():
    return ", ".join(store.name for store in STORES)


def fetched_jar(pin):
    """(the pinned jar in the cache, None), fetched by Maven the first time
    and checked against its SHA-256 before it is kept; or (None, why)."""
    folder = os.path.join(cache_root(), "tools", f"jsign-{pin.version}")
    jar = os.path.join(folder, pin.jar_name)
    if os.path.isfile(jar):
        # Checked again at every run: a jar changed in the cache is run by
        # nobody.
        if sha256_of(jar) == pin.sha256:
            return jar, None
        return None, (f"{jar}: its SHA-256 is not the one jsign-artifact.txt pins; remove "
                      "it and it is fetched again")
    partial = f"{folder}.partial-{os.getpid()}"
    try:
        ran = tools.run(["mvn", "-B", "-q", MAVEN_COPY, f"-Dartifact={pin.coordinates}",
                         f"-DoutputDirectory={partial}"], f"fetching the pinned jsign "
                        f"{pin.version}", check=False)
        got = os.path.join(partial, pin.jar_name)
        if ran.returncode != 0 or not os.path.isfile(got):
            why = tools.last_lines(ran.output) or "Maven failed"
            return None, f"fetching the pinned jsign {pin.version}: Maven could not ({why})"
        found = sha256_of(got)
        if found != pin.sha256:
            return None, (f"fetching the pinned jsign {pin.version}: the jar's SHA-256 is "
                          f"{found}, not the pinned {pin.sha256}; it is not run")
        keep_in_cache(partial, folder, lambda: os.path.isfile(jar))
    finally:
        shutil.rmtree(partial, ignore_errors=True)
    return jar, None


def command():
    """(the words that start jsign, None), or (None, why it cannot be run)."""
    named = os.environ.get(JSIGN_VARIABLE)
    if named:
        if not os.path.isfile(named) or not os.access(named, os.X_OK):
            return None, f"{JSIGN_VARIABLE}={named}: not a program that can be run"
        return [named], None
    if shutil.which("java") is None:
        return None, ("jsign cannot be run: Java is not installed (Debian's "
                      "default-jre-headless package brings it)")
    jar, problem = fetched_jar(pinned())
    return (None, problem) if problem else (["java", "-jar", jar], None)


# A Java exception's line, "java.io.IOException: why", or its cause's.
EXCEPTION = re.compile(r"(?:Caused by: )?(?:[a-z_$][\w$]*\.)+[A-Z][\w$]*: (?P<why>.+)")


JAVA_CLASS = re.compile(r"\bjava[x]?\.[\w.$]+")


def said(output, secrets=()):
    """What jsign said, without Java's stack: its own line and the reasons
    under it, secrets masked. A reason that is only another exception's
    words ("…: javax.crypto.BadPaddingException: Given final block not
    properly padded") is Java's inside, not the user's to act on."""
    words = []
    for line in output.splitlines():
        line = line.strip()
        found = EXCEPTION.fullmatch(line)
        if line.startswith("jsign:"):
            words.append(line[len("jsign:"):].strip())
        elif found and found.group("why") not in words and \
                not JAVA_CLASS.search(found.group("why")):
            words.append(found.group("why"))
    text = ": ".join(words) if words else tools.last_lines(output)
    for secret in secrets:
        if secret:
            text = text.replace(secret, "***")
    return text
