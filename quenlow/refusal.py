"""The one refusal of quenlow/: input that cannot be released, or a tool
that failed, told in the user's words. Every script's pass raises it, and
script_entry reports it: each line after the script's name, exit status
1, never a traceback. A step that gathers all its findings first may
return them as a list of lines, and raise one Refusal of them all."""


class Refusal(Exception):
    """Why the step cannot go on, one finding per line."""


def of(findings):
    """A Refusal of every line in `findings`."""
    return Refusal("\n".join(findings))
