"""The `quenlow` command: one entry point for every step, as the checkout's
scripts/ give them.

    quenlow init [FOLDER]         a new project
    quenlow release [PROJECT]     the whole signed release, into dist/
    quenlow run [ZIP|MSI]         a release started under Wine
    quenlow test [PROJECT]        the application's tests inside its release
    quenlow test-key DIR          a throwaway signing key
    quenlow runtime ...           a runtime alone (scripts/runtime)
    quenlow package ...           a runtime and a studio packaged (scripts/package)
    quenlow verify ARCHIVE        a release checked against its record
    quenlow doctor                the programs this machine has for it

Each command checks the programs it will run before any work
(quenlow/host.py). The launcher comes with the tool (quenlow/shipped.py);
a checkout that has not been built passes its own with --launcher.
"""
import os
import sys

from . import host, script_entry, shipped
from .refusal import Refusal

USAGE = __doc__.split("\n\n")[1]
# Command: (the module whose main() runs it, takes its arguments as a list).
MODULES = {
    "init": "quenlow.project.init", "release": "quenlow.project.main",
    "run": "quenlow.project.run", "test": "quenlow.project.app_tests",
    "test-key": "quenlow.project.test_key", "runtime": "quenlow.assembly.main",
    "package": "quenlow.packager.main", "verify": "quenlow.verification",
    "doctor": "quenlow.host",
}
TAKES_A_LIST = {"init", "run", "test", "test-key", "doctor"}
WANTS_LAUNCHER = {"release", "package"}


def asked_for_help(arguments):
    return any(argument in ("-h", "--help") for argument in arguments)


def launcher_arguments(arguments):
    """`arguments` with the shipped launcher, unless they name one."""
    if any(argument == "--launcher" or argument.startswith("--launcher=")
           for argument in arguments):
        return arguments
    launcher = shipped.program(shipped.LAUNCHER)
    if launcher is None:
        raise Refusal("this installation holds no built Quenlow.exe (or not the one its "
                      "record names): install the tool from its wheel, or in a checkout run "
                      "scripts/build first")
    stale = shipped.stale_in_checkout()
    if stale:
        raise Refusal(stale)
    return ["--launcher", launcher, *arguments]


def dispatch(command, arguments):
    import importlib
    module = importlib.import_module(MODULES[command])
    if not asked_for_help(arguments):
        host.check(host.programs_of(command, arguments))
    if command in WANTS_LAUNCHER and not asked_for_help(arguments):
        arguments = launcher_arguments(arguments)
    if command in TAKES_A_LIST:
        return module.main(arguments)
    sys.argv = [f"quenlow {command}", *arguments]
    return module.main()


def main():
    # The stages that a release starts name themselves as this command does.
    os.environ[script_entry.COMMAND_VARIABLE] = "1"
    arguments = sys.argv[1:]
    if not arguments or arguments[0] in ("-h", "--help"):
        print(f"usage: quenlow COMMAND [ARGUMENTS]\n\n{USAGE}\n\n"
              "`quenlow COMMAND --help` says more of each; the manual: docs/shipping.md.")
        sys.exit(0 if arguments else 2)
    if arguments[0] == "--version":
        print(f"quenlow {(shipped.built() or {}).get('version', 'not built')}")
        sys.exit(0)
    command, rest = arguments[0], arguments[1:]
    if command not in MODULES:
        print(f"quenlow: no command {command!r}; the commands: {', '.join(MODULES)}",
              file=sys.stderr)
        sys.exit(2)
    # The wrapper's name that the command's own code reports as: it is
    # shown as the command's (script_entry.shown_name).
    wrappers = {shown.split()[1]: script for script, shown in script_entry.COMMAND_NAMES.items()}
    name = wrappers.get(command, f"scripts/release {command}")
    status = [0]

    def run():
        status[0] = dispatch(command, rest) or 0
    script_entry.run(run, name)
    sys.exit(status[0])
