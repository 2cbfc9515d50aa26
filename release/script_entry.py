"""How a script's Python pass ends: on bad input or a tool that failed,
every line of the refusal on stderr after the script's name and exit
status 1, never a traceback. An OS error (a folder that cannot be read,
a full disk) ends the same way. SIGINT, SIGTERM and SIGHUP end the pass
through the same cleanups as an error, each script's `finally`: its
scratch, staging and half-made output are removed, and the exit status
is 128 + the signal's number (130, 143, 129)."""
import signal
import sys

from .refusal import Refusal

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
        for line in str(refusal).splitlines():
            print(f"{script}: {line}", file=sys.stderr)
        sys.exit(1)
    except OSError as error:
        print(f"{script}: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(128 + signal.SIGINT)
