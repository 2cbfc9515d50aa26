"""Every program and DLL of a runtime's parts checked for its Authenticode
signature with osslsigncode, before anything is assembled from them.

A part is usable when it is covered, in one of these ways:
  - its own signature verifies (the image is the one that was signed), its
    chain ends at a trusted root, and its signer is one that is expected
    for it: the Python Software Foundation for CPython's own binaries,
    Microsoft for the Visual C++ runtime's DLLs, which CPython
    redistributes as Microsoft signed them;
  - or it came in a container whose integrity is proven as a whole: an MSI
    whose own signature verifies by the expected signer, a ZIP whose
    SHA-256 CPython's signed index gives (cpython_index.py), or an input
    the user pinned with --sha256. CPython ships some PEs unsigned (Tcl's
    build helper, Tix's DLL, Tcl/Tk 9's DLLs), and only their container
    vouches for them.
A PE in a container that carries a signature all the same must still
verify: a broken signature is a changed file, whatever covers it.

The trust store is the system's plus the roots that Windows trusts for
code signing (quenlow/authenticode.py's code_signing_bundle), and the
ones given with --trust.

Revocation is not checked here, as nowhere at build time
(quenlow/authenticode.py says why).
"""
import os

from .. import authenticode, tools
from ..runtime.components import VISUAL_CPP_RUNTIME
from ..runtime.cpython_names import is_pe_name

FOUNDATION = "Python Software Foundation"
MICROSOFT = "Microsoft Corporation"
# What check_file found.
VERIFIED, UNSIGNED, OTHER_SIGNER, BROKEN = "verified", "unsigned", "other signer", "broken"


def trust_bundle(scratch, extra_roots):
    """One CA file: the system's roots, Windows' code-signing roots and the
    ones given with --trust."""
    return authenticode.code_signing_bundle(os.path.join(scratch, "trusted-roots.pem"),
                                            *extra_roots)


def check_file(path, shown, expected, bundle, scratch):
    """(signer organisation or None, problem or None, kind) for one image,
    where `expected` is the set of organisations allowed to have signed it.
    The kind is VERIFIED, UNSIGNED, OTHER_SIGNER (a good signature by
    someone not expected) or BROKEN."""
    returncode, output = authenticode.run_verify(path, bundle, f"checking the signature of {shown}")
    problem = authenticode.verdict(output, returncode)
    if problem == "is not signed":
        return None, f"{shown} {problem}: nothing shows who built it", UNSIGNED
    signer = authenticode.signer_certificate(path, scratch)
    name = authenticode.organization(signer) if signer else None
    if problem:
        return name, f"{shown} {problem}" + (f" (signed by {name})" if name else ""), BROKEN
    if name not in expected:
        return name, (f"{shown} is signed by {name}, not by {' or '.join(sorted(expected))}"
                      " (name the signer with --signer to accept it)"), OTHER_SIGNER
    return name, None, VERIFIED


def expected_signers(name, signers):
    """Who may have signed the file called `name`: the --signer names when
    given, else the Foundation, and Microsoft for the Visual C++ runtime."""
    if signers:
        return set(signers)
    if VISUAL_CPP_RUNTIME.fullmatch(name.rpartition("/")[2].lower()):
        return {MICROSOFT}
    return {FOUNDATION}


def verifier(signers, extra_roots, scratch):
    """(refusals, verify): `verify(path, shown, expected=None)` gives
    check_file's (signer, problem, kind), with the trust the options name;
    the refusals say why there is none."""
    problem = authenticode.check_windows_roots()
    if problem:
        return [problem], None
    for path in extra_roots:
        try:
            if not authenticode.certificates_in(path):
                return [f"--trust {path}: no PEM certificate in it"], None
        except (OSError, ValueError) as error:
            return [f"--trust {path}: cannot be read as PEM certificates ({error})"], None
    bundle = trust_bundle(scratch, extra_roots)

    def verify(path, shown, expected=None):
        return check_file(path, shown, expected or expected_signers(shown, signers), bundle,
                          scratch)
    return [], verify


def check(files, verify, covers=None):
    """(refusals, {signer: count}, {cover: count}) for `files`, [(shown
    name, path)], of which every PE is checked with `verify` (verifier's).
    `covers` ({shown name: what vouches for it}) names the files that came
    in a verified container: unsigned, they are counted by their cover
    instead of refused."""
    covers = covers or {}
    refusals, counts, covered = [], {}, {}
    images = [(shown, path) for shown, path in files if is_pe_name(shown)]
    found = tools.each_at_once(lambda image: verify(image[1], image[0]), images)
    for (shown, path), (signer, problem, kind) in zip(images, found):
        cover = covers.get(shown)
        # Unsigned, or signed by another than expected, inside a container
        # that vouches for it: the container covers it.
        if cover and kind in (UNSIGNED, OTHER_SIGNER):
            covered[cover] = covered.get(cover, 0) + 1
        elif problem:
            refusals.append(problem)
        else:
            counts[signer] = counts.get(signer, 0) + 1
    return refusals, counts, covered
