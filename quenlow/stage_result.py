"""What a stage hands the release that runs it.

scripts/release runs scripts/runtime, scripts/package and verify-release
each as a process of its own, so that a stage's output shows as it comes
and a stopped stage cleans up after itself. What the summary needs from
a stage (its warnings, its signatures, the files it wrote, its checks)
comes back as a StageResult, written by the stage as JSON into the file
that the variable VARIABLE names; the printed lines are for the reader
only, and no summary is made by matching them. A stage run by hand has
no such variable and hands over nothing.
"""
import dataclasses
import json
import os

from .refusal import Refusal

VARIABLE = "QUENLOW_STAGE_RESULT"


@dataclasses.dataclass(frozen=True)
class StageResult:
    """warnings: each a sentence, without "warning: ".
    signatures: one line per signature made, as the summary shows it.
    files: the paths written, as the stage named them.
    checks: verify-release's (name, passed) pairs."""
    warnings: tuple = ()
    signatures: tuple = ()
    files: tuple = ()
    checks: tuple = ()


def hand_over(result):
    """Writes `result` into the file VARIABLE names, whole, when it names one."""
    path = os.environ.get(VARIABLE)
    if not path:
        return
    partial = f"{path}.partial-{os.getpid()}"
    with open(partial, "w", encoding="utf-8") as out:
        json.dump(dataclasses.asdict(result), out)
    os.replace(partial, path)


def taken_from(path, stage):
    """The StageResult that the stage `stage` left at `path`. A stage that
    ended with 0 and left none, or left one that is not a result, is a
    fault of that stage, refused rather than summed up as a stage that
    had nothing to say."""
    try:
        with open(path, encoding="utf-8") as source:
            fields = json.load(source)
        return StageResult(**{field.name: tuple(tuple(item) if isinstance(item, list) else item
                                                for item in fields[field.name])
                              for field in dataclasses.fields(StageResult)})
    except FileNotFoundError:
        raise Refusal(f"the {stage} stage ended with 0 but handed over no result") from None
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise Refusal(f"the {stage} stage's result {path} cannot be read ({error})") from None


def named_setting(in_project_file, as_option):
    """A setting as the user names it where they are: `in_project_file`
    (a key of the project file) in a stage that scripts/release runs,
    whose environment carries VARIABLE, else `as_option` (the script's
    own option, for a user of scripts/runtime or scripts/package)."""
    return f"{in_project_file} in the project file" if VARIABLE in os.environ else as_option
