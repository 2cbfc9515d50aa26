"""How a script's Python pass ends: on bad input or a tool that failed,
every line of the refusal on stderr after the script's name and exit
status 1, never a traceback. An OS error (a folder that cannot be read,
a full disk) ends the same way. SIGINT, SIGTERM and SIGHUP end the pass
through the same cleanups as an error, each script's `finally`: its
scratch, staging and half-made output are removed, and the exit status
is 128 + the signal's number (130, 143, 129)."""
import os
import re
import signal
import sys

from .refusal import Refusal

# Set by the `quenlow` command for itself and the stages it starts: each
# script's name is then shown as the command's (`quenlow release`), not as
# a checkout's wrapper (scripts/release).
COMMAND_VARIABLE = "QUENLOW_COMMAND"
COMMAND_NAMES = {"scripts/release": "quenlow release", "scripts/runtime": "quenlow runtime",
                 "scripts/package": "quenlow package", "scripts/verify-release": "quenlow verify"}

SUBCOMMAND = re.compile(r"scripts/release (init|run|test-key|test)\b")


def shown_name(script):
    """`script` ("scripts/release init") as the user started it: the same
    under a checkout's wrapper, "quenlow init" under the command."""
    if not os.environ.get(COMMAND_VARIABLE):
        return script
    if script.startswith("scripts/release "):
        return "quenlow " + script[len("scripts/release "):]
    return COMMAND_NAMES.get(script, script)


def shown_text(text):
    """`text` with each wrapper's name given as the command's, under the
    command: advice such as "run scripts/release test-key DIR" names what
    the user can run."""
    if not os.environ.get(COMMAND_VARIABLE):
        return text
    text = SUBCOMMAND.sub(r"quenlow \1", text)
    for script, command in COMMAND_NAMES.items():
        text = text.replace(script, command)
    return text

STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def stop(number, _frame):
    # Further signals while the cleanups run would cut them short.
    for signum in STOP_SIGNALS + (signal.SIGINT,):
        signal.signal(signum, signal.SIG_IGN)
    sys.exit(128 + number)


def run(main, script):
    """Runs `main`, reporting a Refusal or an OSError as `script`'s refusal."""
    # Any path that is still not UTF-8 is shown with escapes, never a crash.
    sys.stdout.reconfigure(errors="backslashreplace")
    sys.stderr.reconfigure(errors="backslashreplace")
    for signum in STOP_SIGNALS:
        signal.signal(signum, stop)
    try:
        main()
    except Refusal as refusal:
        for line in shown_text(str(refusal)).splitlines():
            print(f"{shown_name(script)}: {line}", file=sys.stderr)
        sys.exit(1)
    except OSError as error:
        print(f"{shown_name(script)}: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(128 + signal.SIGINT)
