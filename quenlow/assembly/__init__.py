"""scripts/runtime: a runtime folder assembled from CPython's own signed
parts, and the application's packages installed into it. Which script
uses which module: docs/architecture.md.

    main           the one pass: every check, then one write into --out
    parts          where the parts come from: a ZIP, an MSI, a wheel, a folder, a download
    cpython_index  CPython's signed index: which release, which files, their digests
    signatures     who must have signed which of the parts, and what else may cover them
    requirements   --requirements: the application's packages, resolved for Windows by uv
    visual_cpp     --visual-cpp-runtime: Microsoft's Visual C++ DLLs added app-local

What it shares with scripts/package, the examination above all, is in
quenlow/runtime/.
"""
