"""The release tooling: what takes the launcher to a user's machine.

    project/       scripts/release: a whole signed release from a project file
    assembly/      scripts/runtime: a runtime assembled from CPython's signed parts
    packager/      scripts/package: a runtime shipped with the application, in one pass
    runtime/       what both read in a runtime: its one view, examination, names and PE facts
    walk           the one walk of a folder: links, other files, names not UTF-8, order
    archive        the distribution ZIP's entries, times and modes
    installer      the Windows Installer package beside the ZIP (wixl, msibuild)
    archive_names  names and path lengths that Windows can hold
    sbom           the CycloneDX bill of materials beside the archive
    signing        the release's keys, and signing with osslsigncode
    authenticode   Authenticode in one place: where a signature sits, the image without
                   it and its maker's image, the trust bundle, osslsigncode verify read
                   one way, the signer
    record         the release record (.buildinfo)
    placing        every release file put in place together, or none
    digest         the SHA-256 of a file or a text, worked out one way
    verification   the checks of scripts/verify-release
    script_entry   how a script's pass ends on bad input: a refusal, never a traceback
    options        the scripts' options and a project file's keys, from one table
    tools          every program quenlow/ runs, run one way: bounded, refused by name
    refusal        the one refusal of quenlow/
    progress       the progress line of a long step, on a terminal only

The scripts under scripts/ are the entry points; they run the modules as
`python3 -m quenlow.<name>` (release.project, quenlow.assembly,
release.packager, quenlow.verification) with the project's root on the path. Which script
uses which module: docs/architecture.md.
"""
