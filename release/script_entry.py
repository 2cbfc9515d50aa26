"""How a script's Python pass ends when its input is bad: every line of
the refusal on stderr after the script's name, and exit status 1, never a
traceback. An OS error (a folder that cannot be read, a full disk) ends
the same way; an interruption with 130."""
import sys


def run(main, script, refusals):
    """Runs `main`, reporting the exception types in `refusals` and
    OSError as `script`'s refusal."""
    # Any path that is still not UTF-8 is shown with escapes, never a crash.
    sys.stdout.reconfigure(errors="backslashreplace")
    sys.stderr.reconfigure(errors="backslashreplace")
    try:
        main()
    except refusals as refusal:
        for line in str(refusal).splitlines():
            print(f"{script}: {line}", file=sys.stderr)
        sys.exit(1)
    except OSError as error:
        print(f"{script}: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
