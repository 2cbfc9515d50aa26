"""The options of scripts/runtime and scripts/package, and the keys of a
project file's [tool.quenlow] table, from one table, so that the two can
never drift apart: every option that a project can set is a key of the
same name without its dashes (quenlow/project/config.py).

A flag is a boolean, a repeatable option a list, and a path, in a
project file, is relative to the file. The scripts' parsers are made
from the same rows (add_arguments), so a row added here is both an
option and a key.
"""
import argparse
from dataclasses import dataclass

from . import jsign
from .runtime import unneeded

# What a value is: how argparse takes it and what type a key must have.
TEXT, PATH, FLAG, TEXTS, PATHS = "text", "path", "flag", "texts", "paths"
# A project file's number of seconds, above 0 and at most a day.
SECONDS = "seconds"
# Which script an option belongs to.
RUNTIME, PACKAGE = "scripts/runtime", "scripts/package"
# scripts/release's own: a project file's key that no other script takes.
RELEASE = "scripts/release"


@dataclass(frozen=True)
class Option:
    name: str             # the option without its dashes: "sign-pkcs12"
    kind: str             # TEXT, PATH, FLAG, TEXTS or PATHS
    scripts: tuple        # the scripts that take it; () for a project file's key alone
    help: str
    metavar: str = None
    key: str = ""         # its key in [tool.quenlow]: its name unless set; None for none
    must_exist: bool = True   # a PATH or PATHS that must be there before any work
    group: str = None     # the help's heading, for the signing options

    @property
    def flag(self):
        return "--" + self.name

    @property
    def attribute(self):
        """Its name in argparse's namespace."""
        return self.name.replace("-", "_")

    @property
    def key_name(self):
        return self.name if self.key == "" else self.key

    @property
    def repeatable(self):
        return self.kind in (TEXTS, PATHS)

    @property
    def is_path(self):
        return self.kind in (PATH, PATHS)


SIGNING = "signing the release (Authenticode, SHA-256)"
BOTH = (RUNTIME, PACKAGE)

OPTIONS = (
    # scripts/runtime: where CPython's parts come from.
    Option("embeddable", PATH, (RUNTIME,), metavar="ZIP",
           help="CPython's python-X.Y.Z-embed-amd64.zip, or a folder of its files"),
    Option("tcltk", PATH, (RUNTIME,), metavar="FILE",
           help="CPython's tcltk.msi, a wheel or ZIP of its files, or a folder"),
    Option("download", TEXT, (RUNTIME,), metavar="X.Y[.Z]", key="python",
           help="instead: the newest release of a line, or one release, through CPython's "
                "signed index (its full package, else its embeddable package with tcltk.msi)"),
    Option("base-url", TEXT, (RUNTIME,), metavar="URL",
           help="CPython's release folder, where its index is, or a mirror of it "
                "(default %(default)s)"),
    Option("cache", PATH, (RUNTIME,), metavar="DIR", must_exist=False,
           help="where --download keeps what it fetched (default "
                "$XDG_CACHE_HOME/quenlow/cpython)"),
    Option("runtime", PATH, (RUNTIME,), metavar="DIR", key=None,
           help="a runtime folder you have, copied to --out with --requirements added, "
                "instead of assembling one"),
    Option("requirements", PATH, (RUNTIME,), metavar="FILE", key=None,
           help="the application's packages: a requirements file, every version pinned with "
                "its hashes, or a pylock.toml, installed for the runtime's CPython on "
                "Windows x64"),
    Option("wheels", PATH, (RUNTIME,), metavar="DIR",
           help="take the wheels from this folder only, offline"),
    Option("sha256", TEXTS, (RUNTIME,), metavar="DIGEST",
           help="pin the input files: each must have one of these digests"),
    Option("signer", TEXTS, (RUNTIME,), metavar="NAME",
           help="the organisation that must have signed every program and DLL (default: the "
                "Python Software Foundation, and Microsoft for the Visual C++ runtime)"),
    Option("trust", PATHS, (RUNTIME,), metavar="PEM",
           help="roots to trust besides the system's and Windows' code-signing roots"),
    Option("visual-cpp-runtime", PATHS, (RUNTIME,), metavar="FILE",
           help="a wheel, ZIP or folder of Microsoft's Visual C++ runtime DLLs (the "
                "msvc-runtime wheel): those the runtime's packages import and the runtime "
                "lacks are added beside pythonw.exe, each checked as signed by Microsoft"),
    # Both: which extensions the application needs.
    Option("needed-module", TEXTS, BOTH, metavar="MODULE",
           help="an extension module in site-packages, or a package of them, that the "
                "application imports: refused, not warned about, when a DLL it imports is "
                "missing (repeatable)"),
    Option("strict", FLAG, BOTH,
           help="refuse every extension in site-packages that imports a Visual C++ runtime "
                "DLL the runtime lacks, needed or not"),
    # scripts/package: the archive and the installer.
    Option("studio", PATH, (PACKAGE,), metavar="DIR",
           help="folder with app.py (becomes studio/)"),
    Option("compile-with", PATH, (PACKAGE,), metavar="PYTHON",
           help="an interpreter of the runtime's version, to compile the modules that lack "
                "a valid cache (into the archive only)"),
    Option("compile-with-runtime", FLAG, (PACKAGE,),
           help="compile those modules with the runtime's own python.exe, run through Wine "
                "(Debian's wine64)"),
    Option("msi", FLAG, (PACKAGE,),
           help="also write FILE.msi, a Windows Installer package of the same entries"),
    Option("associate", TEXTS, (PACKAGE,), metavar=".EXT=DESCRIPTION",
           help="with --msi: a project file type that opens in Quenlow (repeatable)"),
    Option("stdlib-zip", FLAG, (PACKAGE,),
           help="put the runtime's pure-Python standard library into runtime/python3XY.zip: "
                "far fewer files to unpack or install"),
    Option("keep", TEXTS, BOTH, metavar="NAME",
           help="keep NAME, which a windowless Tk application never runs and the runtime "
                "leaves out by default (with scripts/package, --stdlib-zip): "
                f"{', '.join(unneeded.NAMES)} (repeatable)"),
    Option("keep-folder", TEXTS, (PACKAGE,), metavar="NAME",
           help="with --stdlib-zip: leave runtime/Lib/NAME a folder (repeatable)"),
    Option("zip-package", TEXTS, (PACKAGE,), metavar="NAME",
           help="with --stdlib-zip: archive runtime/Lib/NAME although it holds other files "
                "than modules, which must then never be read as files (repeatable)"),
    # scripts/package: what the release is, as the installer, its file names
    # and the package managers show it; scripts/release takes them from the
    # project file.
    Option("version", TEXT, (PACKAGE,), metavar="VERSION", key=None,
           help="the release's version (PEP 440, MAJOR[.MINOR[.BUILD]]): the installer's "
                "ProductVersion, the record's, the manifests' (default: the launcher's; "
                "scripts/release takes [project] version)"),
    Option("product-name", TEXT, (PACKAGE,), metavar="NAME",
           help="the application's name in Installed apps, the Start menu and the install "
                "folder (default: Quenlow; scripts/release takes [project] name)"),
    Option("publisher", TEXT, (PACKAGE,), metavar="NAME",
           help="who publishes it, as Installed apps and the manifests show (default: the "
                "product name)"),
    Option("upgrade-code", TEXT, (PACKAGE,), metavar="UUID",
           help="the installer's UpgradeCode: one for every release of the application, "
                "never changed, so that each release replaces the one before it (default: "
                "Quenlow's own; scripts/release init writes a new one)"),
    Option("release-url", TEXT, (PACKAGE,), metavar="URL",
           help="the https folder URL the release's files will be downloaded from, ending "
                "with /; {version} in it is replaced (recorded)"),
    Option("manifests", FLAG, (PACKAGE,),
           help="with --release-url and --msi: also write FILE.manifests/, winget's and "
                "Scoop's manifests of this release"),
    Option("license", TEXT, (PACKAGE,), metavar="NAME",
           help="with --manifests: the license they name, e.g. MIT"),
    Option("homepage", TEXT, (PACKAGE,), metavar="URL",
           help="with --manifests: the project's home page"),
    Option("checkver-url", TEXT, (PACKAGE,), metavar="URL",
           help="with --manifests: a page listing the releases, where Scoop looks for new "
                "versions"),
    # scripts/package: signing (quenlow/signing.py).
    Option("sign-pkcs12", PATH, (PACKAGE,), metavar="FILE", group=SIGNING,
           help="certificate and key in a PKCS#12 file"),
    Option("sign-password-file", PATH, (PACKAGE,), metavar="FILE", group=SIGNING,
           help="the PKCS#12 password (or set QUENLOW_SIGN_PASSWORD)"),
    Option("sign-pkcs11-module", PATH, (PACKAGE,), metavar="LIBRARY", group=SIGNING,
           help="the PKCS#11 module of the token that holds the key"),
    Option("sign-key", TEXT, (PACKAGE,), metavar="URI", group=SIGNING,
           help="the key on the token, a pkcs11: URI"),
    Option("sign-cert", PATH, (PACKAGE,), metavar="FILE", group=SIGNING,
           help="the token key's certificate, or with --sign-store the certificate of a key "
                "whose store keeps none (PEM or DER)"),
    Option("sign-pin-file", PATH, (PACKAGE,), metavar="FILE", group=SIGNING,
           help="the token's PIN (or set QUENLOW_SIGN_PIN)"),
    Option("sign-store", TEXT, (PACKAGE,), metavar="KIND", group=SIGNING,
           help="instead: sign with jsign, through a key store of this kind: "
                f"{jsign.store_names()}"),
    Option("sign-keystore", TEXT, (PACKAGE,), metavar="KEYSTORE", group=SIGNING,
           help="with --sign-store: the store, as its kind names it: a file, a token's name, "
                "the account's endpoint or region, a key ring"),
    Option("sign-alias", TEXT, (PACKAGE,), metavar="NAME", group=SIGNING,
           help="with --sign-store: the key's name in the store (its alias, key id, or "
                "account/profile)"),
    Option("sign-credential-file", PATH, (PACKAGE,), metavar="FILE", group=SIGNING,
           help="with --sign-store: the store's credential, a password, PIN, access token or "
                "API key (or set QUENLOW_SIGN_CREDENTIAL)"),
    Option("sign-key-credential-file", PATH, (PACKAGE,), metavar="FILE", group=SIGNING,
           help="with --sign-store: the key's own secret where the store asks for one, "
                "eSigner's TOTP secret (or set QUENLOW_SIGN_KEY_CREDENTIAL)"),
    Option("sign-chain", PATH, (PACKAGE,), metavar="FILE", group=SIGNING,
           help="intermediate certificates to embed (PEM)"),
    Option("sign-ca", PATH, (PACKAGE,), metavar="FILE", group=SIGNING,
           help="a root to trust when verifying what was signed, not embedded (PEM)"),
    Option("timestamp-url", TEXT, (PACKAGE,), metavar="URL", group=SIGNING,
           help="an RFC 3161 time-stamp server"),
    Option("sign-url", TEXT, (PACKAGE,), metavar="URL", group=SIGNING,
           help="the signature's \"more information\" link"),
    Option("sign-again", FLAG, (PACKAGE,), group=SIGNING,
           help="sign every file afresh: take no signature made before from the cache, "
                "where a file signed with the same certificate is otherwise kept"),
    Option("sign-runtime", FLAG, (PACKAGE,), group=SIGNING,
           help="also sign every program file of runtime/ and studio/ that its maker left "
                "unsigned; makers' signatures are kept and must verify, but one whose chain ends "
                "at a retired root is replaced"),
    # A project file's keys alone: the secrets' environment variables, which
    # scripts/release reads and hands on as QUENLOW_SIGN_PASSWORD, _PIN,
    # _CREDENTIAL or _KEY_CREDENTIAL.
    Option("sign-password-env", TEXT, (), metavar="VARIABLE", group=SIGNING,
           help="the environment variable that holds the PKCS#12 password"),
    Option("sign-pin-env", TEXT, (), metavar="VARIABLE", group=SIGNING,
           help="the environment variable that holds the token's PIN"),
    Option("sign-credential-env", TEXT, (), metavar="VARIABLE", group=SIGNING,
           help="the environment variable that holds the --sign-store credential"),
    Option("sign-key-credential-env", TEXT, (), metavar="VARIABLE", group=SIGNING,
           help="the environment variable that holds the key's own secret"),
    # A project file's keys alone: scripts/release's start stage, which
    # starts the ZIP under Wine and must see the application's window.
    Option("skip-start", FLAG, (RELEASE,),
           help="leave out the start stage, for an application whose first window waits for "
                "what the stage cannot give (a sign-in, a device); it runs unless this is "
                "true"),
    Option("tests", PATH, (RELEASE,), metavar="DIR",
           help="the application's tests, which scripts/release test runs inside the release "
                "with [dependency-groups] test (default: tests)"),
    Option("start-seconds", SECONDS, (RELEASE,), metavar="SECONDS",
           help="how long the start stage waits for the application's first window "
                "(default 240)"),
    # A project that is its own package ([build-system]): the function
    # that starts it, for the studio/app.py that the release writes.
    Option("entry-point", TEXT, (RELEASE,), metavar="MODULE:FUNCTION",
           help="the function that starts the application, as package.module:function, for "
                "a project that is its own package (default: the one target of "
                "[project.gui-scripts], else of [project.scripts])"),
    Option("test-wheels", PATH, (RELEASE,), metavar="DIR",
           help="a folder of wheels that the tests' packages ([dependency-groups] test) are "
                "locked from instead of the registry (wheels serves the application's)"),
)


def of_script(script):
    return tuple(option for option in OPTIONS if script in option.scripts)


def keys():
    """{key: Option} of a project file's [tool.quenlow] table."""
    return {option.key_name: option for option in OPTIONS if option.key_name is not None}


def flag_of(attribute):
    """The option whose argparse attribute is `attribute`, as it is typed."""
    return "--" + attribute.replace("_", "-")


def signing_options():
    return tuple(option for option in OPTIONS if option.group == SIGNING and option.scripts)


def add_arguments(parser, script, required=(), defaults=None):
    """Adds `script`'s options to `parser`: those in `required` must be
    given, and `defaults` {name: value} sets a TEXT's or PATH's default."""
    defaults = defaults or {}
    groups = {}
    for option in of_script(script):
        target = parser
        if option.group:
            if option.group not in groups:
                groups[option.group] = parser.add_argument_group(option.group)
            target = groups[option.group]
        if option.kind == FLAG:
            target.add_argument(option.flag, action="store_true", help=option.help)
        elif option.repeatable:
            target.add_argument(option.flag, action="append", default=[],
                                metavar=option.metavar, help=option.help)
        else:
            target.add_argument(option.flag, metavar=option.metavar, help=option.help,
                                required=option.name in required,
                                default=defaults.get(option.name))


def command_line(script, values):
    """The arguments of `script` for `values` {option name: value}: a flag
    when true, a repeatable option once per item, the rest once."""
    arguments = []
    for option in of_script(script):
        value = values.get(option.name)
        if value is None or value is False or value == []:
            continue
        if option.kind == FLAG:
            arguments.append(option.flag)
        elif option.repeatable:
            for item in value:
                arguments += [option.flag, str(item)]
        else:
            arguments += [option.flag, str(value)]
    return arguments


def suppressed(parser, *names):
    """Hidden options that the shell entry points pass."""
    for name in names:
        parser.add_argument("--" + name, required=True, help=argparse.SUPPRESS)
