"""scripts/package: a runtime folder, taken as it is, shipped with the
application. Which script uses which module: docs/architecture.md.

    main           the one pass: every check, then the writes
    interpreter    the runtime's pythonw.exe, read from its PE headers
    bytecode       caches that stay valid in the archive, and compiling them
    stdlib_zip     --stdlib-zip: the standard library in runtime/python3XY.zip
    program_signing  --sign-runtime: every program file its maker left unsigned, signed
    wine           the runtime's own python.exe run through Wine

What it shares with scripts/runtime, the examination above all, is in
quenlow/runtime/; the release's files (the archive, the installer, the
signatures, the record, the bill of materials, the manifests) are
quenlow/'s own modules, which scripts/verify-release reads too.
"""
