"""scripts/release: a whole signed release from a project file, the
application's pyproject.toml, in one command, through the stages that
scripts/runtime, scripts/package and scripts/verify-release run.

    config    the project file read and checked: [project]'s dependencies and
              [tool.quenlow]'s keys, the options' table's (quenlow/options.py)
    lock      the project's pylock.toml: its dependencies locked by uv for the
              chosen CPython on Windows x64
    main      the one pass: every check of every stage, then the stages
    init      scripts/release init: a new project from examples/studio
    run       scripts/release run: the release started as a user would, under Wine
    test_key  scripts/release test-key: a throwaway key to sign with
"""
