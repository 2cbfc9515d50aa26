"""Every program that quenlow/ runs, run one way: bounded in time, each
tool by its own limit named here once, its secrets kept out of what is
reported, and every way it can fail turned into a Refusal that names the
tool, the step it ran for and its last lines of output:

  - it is not installed (or cannot be started);
  - it runs past its limit: its whole process group is killed, so that a
    child it left behind cannot hold its output open;
  - a signal kills it;
  - it prints what is not UTF-8 (except the tools that print in a Windows
    code page: Wine and the programs it runs);
  - it exits non-zero, unless the caller reads that status itself
    (osslsigncode verify's answer, uv's own refusal).

QUENLOW_TOOL_TIMEOUT=SECONDS overrides every limit, so that a test can
hang a tool cheaply. Every tool is found on PATH, except the pinned uv
(QUENLOW_UV names one to run instead; quenlow/assembly/requirements.py)
and Wine's loader (WINELOADER; quenlow/wine/prefix.py).
"""
import concurrent.futures
import os
import signal
import subprocess
from dataclasses import dataclass

from .refusal import Refusal

TIMEOUT_VARIABLE = "QUENLOW_TOOL_TIMEOUT"
# Each tool's limit, in seconds: what its slowest honest run needs here,
# with room. The compile under Wine and the installer's build are the long ones.
LIMITS = {
    "osslsigncode": 120, "openssl": 120, "git": 120, "dpkg-query": 30, "setarch": 30,
    "msiextract": 600, "msiinfo": 120, "msibuild": 600, "wixl": 1800,
    "uv": 1200, "pip": 1200, "wine": 1200, "wineserver": 300,
    "build": 900, "python": 1200, "xwininfo": 30, "import": 60, "convert": 60,
    # One run signs every file of a release; a cloud service answers each
    # signature over the network.
    "jsign": 1200, "mvn": 600,
}
DEFAULT_LIMIT = 300
# Where a missing tool comes from, for its refusal.
PACKAGES = {"osslsigncode": "osslsigncode", "openssl": "openssl", "git": "git",
            "msiextract": "msitools", "msiinfo": "msitools", "msibuild": "msitools",
            "wixl": "wixl", "libfaketime": "faketime", "faketime": "faketime", "wine": "wine64",
            "setarch": "util-linux", "xwininfo": "x11-utils", "import": "imagemagick",
            "convert": "imagemagick", "Xvfb": "xvfb", "mvn": "maven",
            "java": "default-jre-headless", "jsign": "default-jre-headless",
            "x86_64-w64-mingw32-gcc": "gcc-mingw-w64-x86-64",
            "x86_64-w64-mingw32-nm": "binutils-mingw-w64-x86-64"}
LAST_LINES = 4
# The variables that hold a signing secret: no tool's environment has them
# (the secret reaches a tool only through a pipe it reads as a file).
SECRET_VARIABLES = ("QUENLOW_SIGN_PASSWORD", "QUENLOW_SIGN_PIN", "QUENLOW_SIGN_CREDENTIAL",
                    "QUENLOW_SIGN_KEY_CREDENTIAL")


@dataclass(frozen=True)
class Ran:
    returncode: int
    stdout: str
    stderr: str

    @property
    def output(self):
        return self.stdout + self.stderr


def limit(tool):
    """The tool's limit in seconds, or QUENLOW_TOOL_TIMEOUT's."""
    given = os.environ.get(TIMEOUT_VARIABLE)
    if given is None:
        return LIMITS.get(tool, DEFAULT_LIMIT)
    if not given.isdigit() or int(given) == 0:
        raise Refusal(f"{TIMEOUT_VARIABLE}={given}: a whole number of seconds is needed")
    return int(given)


def name_of(command):
    base = os.path.basename(str(command[0]))
    if base.startswith("python"):
        return "pip" if list(command[1:3]) == ["-m", "pip"] else "python"
    return {"wine64": "wine"}.get(base, base)


def last_lines(text, secrets=()):
    """The last lines of a tool's output that say something, secrets masked."""
    for secret in secrets:
        if secret:
            text = text.replace(secret, "***")
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return " / ".join(lines[-LAST_LINES:])


def refusal(tool, step, problem, output="", secrets=()):
    said = last_lines(output, secrets)
    return Refusal(f"{step}: {tool} {problem}" + (f"; its last words: {said}" if said else ""))


def missing(tool, step, error):
    package = PACKAGES.get(tool)
    where = f" (Debian's {package} package brings it)" if package else ""
    return Refusal(f"{step}: {tool} cannot be run: {error.strerror or error}{where}")


def decoded(data, tool, step, lenient, secrets):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        if lenient:
            return data.decode("utf-8", "replace")
        raise refusal(tool, step, "printed output that is not UTF-8 text, so what it said "
                      "cannot be read", data.decode("utf-8", "replace"), secrets) from None


def without_secrets(env):
    """`env` (else this process's environment) without the secrets."""
    return {name: value for name, value in (os.environ if env is None else env).items()
            if name not in SECRET_VARIABLES}


def each_at_once(function, items):
    """[function(item) for item in items], in their order, run side by side
    over the machine's cores: each item's work is a program of its own (an
    osslsigncode check, say), so one after another would leave all but one
    core idle. The first exception any of them raises is raised."""
    items = list(items)
    workers = min(len(items), os.cpu_count() or 1)
    if workers < 2:
        return [function(item) for item in items]
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(function, items))


def kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run(command, step, *, check=True, tool=None, input=None, env=None, cwd=None,
        secrets=(), pass_fds=(), lenient=False, signal_is_answer=False):
    """Runs `command` for `step` (what it is for, in the user's words) and
    returns what it said as a Ran; raises a Refusal for every failure
    above. With check=False a non-zero exit status is the caller's to read,
    and with signal_is_answer a death by signal too (its negative status).
    `input` is text for its standard input (else it reads nothing);
    `secrets` are masked in what is reported; `lenient` decodes what is
    not UTF-8 with replacements. The environment never holds a secret."""
    tool = tool or name_of(command)
    seconds = limit(tool)
    try:
        process = subprocess.Popen([str(part) for part in command],
                                   stdin=subprocess.PIPE if input is not None
                                   else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=without_secrets(env), cwd=cwd, pass_fds=pass_fds,
                                   start_new_session=True)
    except OSError as error:
        raise missing(tool, step, error) from None
    try:
        stdout, stderr = process.communicate(
            input.encode("utf-8") if input is not None else None, timeout=seconds)
    except subprocess.TimeoutExpired:
        kill_group(process)
        stdout, stderr = process.communicate()
        raise refusal(tool, step, f"did not finish within {seconds} s and was stopped",
                      (stdout + stderr).decode("utf-8", "replace"), secrets) from None
    except BaseException:
        # An interruption here must not leave the tool running.
        kill_group(process)
        process.wait()
        raise
    if process.returncode < 0 and not signal_is_answer:
        kill_group(process)
        number = -process.returncode
        raise refusal(tool, step, f"was killed by signal {number} "
                      f"({signal.Signals(number).name})",
                      (stdout + stderr).decode("utf-8", "replace"), secrets)
    ran = Ran(process.returncode, decoded(stdout, tool, step, lenient, secrets),
              decoded(stderr, tool, step, lenient, secrets))
    if check and ran.returncode != 0:
        raise refusal(tool, step, f"failed (exit status {ran.returncode})", ran.output, secrets)
    return ran


def start(command, step, *, tool=None, env=None, pass_secrets=False, **options):
    """A tool started in a process group of its own, for the caller to
    read as it runs (subprocess.Popen's options); refuses one that cannot
    be started. stop() ends it. Only a stage of quenlow/ itself is given
    the secrets (pass_secrets), which it hands on through a pipe."""
    tool = tool or name_of(command)
    env = (os.environ if env is None else env) if pass_secrets else without_secrets(env)
    try:
        return subprocess.Popen([str(part) for part in command], start_new_session=True,
                                env=env, **options)
    except OSError as error:
        raise missing(tool, step, error) from None


def stop(process, grace_seconds=30):
    """Ends a started tool and everything it started: SIGTERM, then SIGKILL."""
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=grace_seconds)
    except ProcessLookupError:
        pass
    except subprocess.TimeoutExpired:
        kill_group(process)
        process.wait()
