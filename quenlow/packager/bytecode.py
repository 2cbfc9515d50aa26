"""The interpreter's bytecode caches, made to stay valid after the archive.

A cache compiled the usual way records its source's modification time and
size. The archive gives every entry one fixed time, and unpack tools apply
ZIP times as local time, so after unpacking every such cache looks stale:
the interpreter compiles every module from source at every start, and as
the launcher passes -B, it never writes a cache that would help the next.

So a cache that is fresh on the build machine goes into the archive as an
unchecked hash-based cache (PEP 552): only its 16-byte header changes, and
the interpreter loads it without looking at the source's time. Hash-based
caches are kept as they are. Everything else is stored unchanged, and the
packager says which modules will be slow.
"""
import _imp
import collections
import dataclasses
import hashlib
import json
import os
import re
import struct
import subprocess
import threading

from ..runtime import cache_root, keep_file_in_cache, view
from ..runtime.cpython_names import cache_tag
from .. import progress, stage_result, tools
from ..wine import prefix as wine

HEADER_SIZE = 16
FLAG_HASH_BASED = 0b01
# Hash-based, with the check-source bit (0b10) clear.
UNCHECKED_HASH_FLAGS = FLAG_HASH_BASED
# "<module>.<tag>.pyc", or ".opt-N.pyc" for the caches of -O and -OO.
CACHE_NAME = re.compile(r"(?P<stem>[^.]+)\.(?P<tag>[A-Za-z]+-?[0-9]+)(?:\.opt-[12])?\.pyc")
# The magic number of each release's final bytecode, as the interpreter
# writes it in the first two bytes of every cache (importlib's table).
MAGIC_BY_VERSION = {"3.6": 3379, "3.7": 3394, "3.8": 3413, "3.9": 3425, "3.10": 3439,
                    "3.11": 3495, "3.12": 3531, "3.13": 3571}
VERSION_BY_MAGIC = {magic: version for version, magic in MAGIC_BY_VERSION.items()}
# The entry script is run as __main__ from its path, which never uses a cache.
ENTRY_SCRIPT = "studio/app.py"
LARGEST_SHOWN = 5


def magic_bytes(number):
    return struct.pack("<H", number) + b"\r\n"


def magic_number(magic):
    """The number in a well-formed magic, or None for a file that is not a
    cache at all."""
    if len(magic) != 4 or magic[2:] != b"\r\n":
        return None
    return struct.unpack("<H", magic[:2])[0]


def describe_magic(magic):
    number = magic_number(magic)
    version = VERSION_BY_MAGIC.get(number)
    return f"Python {version} (magic {number})" if version else f"magic {number}"


def source_of(cache_entry):
    """The source entry a cache in __pycache__ belongs to, or None when the
    file's name is not a cache's."""
    folder, _, name = cache_entry.rpartition("/")
    parent, _, pycache = folder.rpartition("/")
    found = CACHE_NAME.fullmatch(name)
    if pycache != "__pycache__" or not found:
        return None
    return f"{parent}/{found['stem']}.py", found["tag"]


def read_header(path):
    with open(path, "rb") as cache:
        return cache.read(HEADER_SIZE)


def runtime_interpreter(runtime, cache_headers):
    """(version, magic, how it was found) for the Runtime's interpreter.
    Its python3XY.dll decides, as it is the interpreter; without one, the
    magic number most of the runtime's caches carry."""
    counted = collections.Counter(
        cache_headers[file.entry][:4] for file in runtime.files.values()
        if file.entry in cache_headers and magic_number(cache_headers[file.entry][:4]))
    cached = counted.most_common(1)[0][0] if counted else None
    if runtime.version and runtime.version.startswith("3."):
        number = MAGIC_BY_VERSION.get(runtime.version)
        magic = magic_bytes(number) if number else cached
        return runtime.version, magic, f"from {view.PREFIX}{runtime.interpreter_dll}"
    if cached:
        version = VERSION_BY_MAGIC.get(magic_number(cached))
        return version, cached, "from the magic number of its caches"
    return None, None, "no pythonXY.dll and no caches in the runtime"


def classify(cache_entry, path, header, runtime_magic, sources):
    """What a file in __pycache__ is: (kind, detail). Kinds: "other" (not a
    cache, or of another interpreter), "hash" (hash-based, kept), "fresh"
    (a timestamp cache that matches its source), "stale"."""
    if len(header) < HEADER_SIZE:
        return "other", "its header is truncated"
    magic, flags = header[:4], struct.unpack("<I", header[4:8])[0]
    if magic_number(magic) is None:
        return "other", "not a cache (no magic number)"
    if runtime_magic is not None and magic != runtime_magic:
        return "other", f"a cache for {describe_magic(magic)}, not the runtime's"
    if flags & FLAG_HASH_BASED:
        return "hash", None
    if flags:
        return "other", f"a cache with unknown flags {flags:#x}"
    source = sources.get(source_of(cache_entry)[0])
    if source is None:
        return "other", "a cache without its source, which is never loaded"
    mtime, size = struct.unpack("<II", header[8:16])
    status = os.stat(source)
    if (mtime, size) == (int(status.st_mtime) & 0xFFFFFFFF, status.st_size & 0xFFFFFFFF):
        return "fresh", source
    return "stale", "its source changed after it was compiled"


def unchecked_hash_cache(cache_path, source_path):
    """The bytes of a fresh timestamp cache as an unchecked hash-based one.
    The hash is the one the interpreter computes, keyed by the cache's own
    magic number; only the header changes."""
    with open(cache_path, "rb") as cache:
        data = cache.read()
    with open(source_path, "rb") as source:
        key = int.from_bytes(data[:4], "little")
        digest = _imp.source_hash(key, source.read())
    return data[:4] + struct.pack("<I", UNCHECKED_HASH_FLAGS) + digest + data[HEADER_SIZE:]


def plan(entries, runtime, scratch):
    """Looks at every cache and module among `entries` (name, path,
    is_folder), the archive's, whose runtime is the Runtime `runtime`.
    Returns (replacements, slow, unchanged, interpreter): replacement
    files written under `scratch` for caches made hash-based, {source
    entry: reason} for the modules that will be compiled at every start,
    {cache entry: why} for the files in __pycache__ stored as they are,
    and the runtime's (version, magic, how, tag)."""
    sources = {name: path for name, path, is_folder in entries
               if not is_folder and name.endswith(".py")}
    caches = {name: path for name, path, is_folder in entries
              if not is_folder and "/__pycache__/" in name}
    headers = {name: read_header(path) for name, path in caches.items()}
    version, magic, how = runtime_interpreter(runtime, headers)
    found, replacements, unchanged = {}, {}, {}
    for name, path in sorted(caches.items()):
        if source_of(name) is None:
            unchanged[name] = "not a cache"
            continue
        kind, detail = classify(name, path, headers[name], magic, sources)
        found[name] = kind
        if kind == "fresh":
            replacements[name] = write_scratch(scratch, name, unchecked_hash_cache(path, detail))
        elif kind in ("stale", "other"):
            unchanged[name] = detail
    tag = tag_in_use(version, magic, found)
    cached_sources = {source_of(name)[0] for name in found}
    slow = {}
    for source in sorted(sources):
        if source == ENTRY_SCRIPT:
            continue
        reason = slow_reason(source, tag, found, source in cached_sources)
        if reason:
            slow[source] = reason
    return replacements, slow, unchanged, (version, magic, how, tag)


def describe_unchanged(unchanged, replaced):
    """Warnings for the files in __pycache__ that go into the archive as
    they are, grouped by what is wrong with them; those that `replaced`
    holds were compiled afresh and are left out."""
    grouped = collections.defaultdict(list)
    for name, detail in sorted(unchanged.items()):
        if name not in replaced:
            grouped[detail].append(name)
    warnings = []
    for detail, names in sorted(grouped.items()):
        shown = ", ".join(names[:LARGEST_SHOWN]) + (", ..." if len(names) > LARGEST_SHOWN else "")
        warnings.append(f"{len(names)} file(s) in __pycache__ stored unchanged, {detail}: {shown}")
    return warnings


def tag_in_use(version, magic, found):
    """The tag in the runtime's cache names: cpython-3XY for a known
    version, otherwise the one its own caches carry. classify() gave the
    kinds counted here only to caches of the runtime's magic."""
    if version:
        return cache_tag(version)
    if magic is None:
        return None
    tags = collections.Counter(source_of(name)[1] for name, kind in found.items()
                               if kind in ("hash", "fresh", "stale"))
    return tags.most_common(1)[0][0] if tags else None


def slow_reason(source, tag, found, has_any_cache):
    """Why `source` will be compiled at every start, or None when the
    runtime's interpreter will load its cache. `has_any_cache` tells
    whether some cache, for whatever interpreter, names it."""
    folder, _, name = source.rpartition("/")
    stem = name[:-len(".py")]
    kind = found.get(f"{folder}/__pycache__/{stem}.{tag}.pyc") if tag else None
    if kind in ("hash", "fresh"):
        return None
    if kind == "stale":
        return "stale cache"
    if has_any_cache:
        return "cache for another interpreter"
    return "no cache"


def write_scratch(scratch, entry_name, data):
    path = os.path.join(scratch, "converted", *entry_name.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    return path


def slow_warning(slow):
    """The warning for a release that compiles modules at every start, or
    None: with -B, and where an install cannot be written to (a
    per-machine install), no start leaves a cache for the next."""
    if not slow:
        return None
    return (f"{len(slow)} module(s) have no cache the runtime can use, so the release compiles "
            "them from source at every start, as the launcher passes -B and a per-machine "
            "install cannot be written to: package with "
            + stage_result.named_setting("compile-with-runtime = true (the default)",
                                         "--compile-with-runtime"))


def describe_slow(slow, sizes, interpreter):
    """The report on what will be slow, and how to fix it."""
    version, magic, how, _ = interpreter
    named = f"Python {version}" if version else (describe_magic(magic) if magic else "unknown")
    lines = [f"runtime interpreter: {named} ({how})"]
    if not slow:
        lines.append("bytecode: every module has a cache the runtime loads without its source")
        return lines
    counts = collections.Counter(name.split("/", 1)[0] for name in slow)
    reasons = collections.Counter(slow.values())
    largest = sorted(slow, key=lambda name: (-sizes[name], name))[:LARGEST_SHOWN]
    lines.append(
        f"bytecode: {counts['runtime']} module(s) under runtime/ and {counts['studio']} under "
        "studio/ will be compiled from source at every start (" +
        ", ".join(f"{count} {reason}" for reason, count in sorted(reasons.items())) + ")")
    lines.append("  largest: " + ", ".join(f"{name} ({sizes[name]} bytes)" for name in largest))
    interpreter_name = f"a Python {version}" if version else "an interpreter of the runtime's version"
    lines.append("  to fix: package with "
                 + stage_result.named_setting("compile-with-runtime = true",
                                              "--compile-with-runtime")
                 + " (the runtime's own python.exe, under Wine), or "
                 + stage_result.named_setting('compile-with = "PYTHON"', "--compile-with PYTHON")
                 + f", {interpreter_name}, or ship the runtime with caches compiled for it")
    return lines


COMPILER = r"""
import json, py_compile, sys
jobs = json.load(sys.stdin)
failed = {}
for done, (source, target, shown) in enumerate(jobs, 1):
    try:
        py_compile.compile(source, cfile=target, dfile=shown, doraise=True,
                           invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)
    except py_compile.PyCompileError as error:
        failed[shown] = error.msg.strip()
    if done % STEP == 0 or done == len(jobs):
        print("progress", done, len(jobs), file=sys.stderr, flush=True)
json.dump(failed, sys.stdout)
"""
# Progress is shown every this many modules: a runtime has hundreds, and
# under Wine each takes a few milliseconds.
PROGRESS_STEP = 100

IDENTIFY = ("import importlib.util, sys; print(importlib.util.MAGIC_NUMBER.hex(), "
            "sys.implementation.cache_tag, '%d.%d' % sys.version_info[:2])")

# Before 3.11 the compiler writes a frozenset constant in the order of its
# strings' hashes, which change from run to run unless the seed is fixed,
# so two packagings would differ. -E and -I would ignore PYTHONHASHSEED
# too; the interpreter's other variables are cleared here instead, and -s
# and -S keep the machine's own site-packages and .pth files out. -B,
# because the compiler imports json and py_compile from its own library,
# which for --compile-with-runtime is the runtime being packaged: the
# caches it would write there would change the input.
HASH_SEED = "0"
FLAGS = ("-B", "-s", "-S")


@dataclasses.dataclass(frozen=True)
class Compiler:
    """The interpreter that compiles."""
    # How it is started: a list of arguments.
    command: list
    # The option it came from, for messages.
    label: str
    # Whether it is a Windows program, run under Wine, that wants Windows paths.
    windows: bool
    # The environment it runs in.
    environment: dict


def compiler(command, label, windows=False, variables=None):
    """The Compiler for `command`, in `variables` (else this process's
    environment) without the PYTHON* variables and with a fixed hash seed."""
    environment = {name: value for name, value in (variables or os.environ).items()
                   if not name.startswith("PYTHON")}
    environment["PYTHONHASHSEED"] = HASH_SEED
    return Compiler(list(command), label, windows, environment)


def tool_of(python):
    """The compiler's name in a refusal: Wine, or the Linux interpreter."""
    return "wine" if python.windows else "python"


def compiler_path(python, path):
    return wine.windows_path(path) if python.windows else path


def first_line(text, status):
    lines = [line.strip() for line in text.strip().splitlines() if line.strip()]
    return lines[0] if lines else f"exit status {status}, no message"


def identify(python, cwd):
    """(magic, cache tag, version) of the interpreter `python`, or a string
    saying why it cannot be used."""
    label = python.label
    ran = tools.run(python.command + [*FLAGS, "-c", IDENTIFY], f"{label}: asking the "
                    "interpreter its version", tool=tool_of(python), check=False, input="",
                    env=python.environment, cwd=cwd, lenient=True)
    fields = ran.stdout.split()
    if ran.returncode != 0:
        said = first_line(ran.stderr or ran.stdout, ran.returncode)
        return f"{label}: the interpreter does not start: {said}"
    if len(fields) != 3:
        return f"{label}: not a Python interpreter that reports its bytecode"
    return bytes.fromhex(fields[0]), fields[1], fields[2]


def run_compiler(python, jobs, cwd):
    """(failed {entry: message}, None) or (None, why the compiler failed),
    showing its progress as it goes."""
    script = COMPILER.replace("STEP", str(PROGRESS_STEP))
    print(f"bytecode: compiling {len(jobs)} module(s) with {python.label}", flush=True)
    step = f"{python.label}: compiling {len(jobs)} module(s)"
    running = tools.start(python.command + [*FLAGS, "-c", script], step,
                          tool=tool_of(python), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=python.environment, cwd=cwd,
                          text=True, errors="replace")
    # Its progress is read as it comes, so its limit is kept by a timer
    # that ends its whole process group.
    seconds = tools.limit(tool_of(python))
    watchdog = threading.Timer(seconds, tools.kill_group, (running,))
    watchdog.start()
    try:
        return read_compiler(running, python, jobs, step, seconds, watchdog)
    finally:
        watchdog.cancel()
        tools.stop(running)


def read_compiler(running, python, jobs, step, seconds, watchdog):
    """run_compiler's answer, read from the running compiler."""
    # The compiler reads all of its input before it writes anything, and
    # what it writes to standard output is small, so reading its progress
    # to the end first cannot block either side.
    try:
        running.stdin.write(json.dumps(jobs))
        running.stdin.close()
    except BrokenPipeError:
        pass
    messages = []
    for line in running.stderr:
        words = line.split()
        if len(words) == 3 and words[0] == "progress":
            progress.show("bytecode: compiled", words[1], words[2])
        else:
            messages.append(line)
    progress.end()
    output = running.stdout.read()
    running.wait()
    if watchdog.finished.is_set() and running.returncode < 0:
        raise tools.refusal(tool_of(python), step, f"did not finish within {seconds} s and "
                            "was stopped", "".join(messages))
    if running.returncode < 0:
        raise tools.refusal(tool_of(python), step, f"was killed by signal {-running.returncode}",
                            "".join(messages))
    if running.returncode != 0:
        return None, (f"{python.label}: the compiler failed: "
                      f"{''.join(messages).strip() or 'exit status ' + str(running.returncode)}")
    try:
        return json.loads(output), None
    except ValueError:
        return None, f"{python.label}: the compiler gave no result"


def compile_modules(python, slow, sources, interpreter, scratch):
    """(replacements, refusals, how many were compiled now): unchecked
    hash-based caches for the modules in `slow`, compiled by `python`
    (compiler()), which must be of the runtime's version, or taken from the
    cache where compiled before. Each becomes __pycache__/<module>.<tag>.pyc
    in the archive."""
    version, magic, _, _ = interpreter
    label = python.label
    # An empty folder to run in: with -c, the current one is first on
    # sys.path, and nothing there may shadow the standard library.
    cwd = os.path.join(scratch, "compiler")
    os.makedirs(cwd, exist_ok=True)
    found = identify(python, cwd)
    if isinstance(found, str):
        return {}, [found], 0
    their_magic, tag, their_version = found
    if magic is None and version is None:
        return {}, [f"{label}: the runtime's interpreter version is unknown (no "
                    "pythonXY.dll and no caches), so no interpreter can be matched to it"], 0
    if (magic is not None and their_magic != magic) or (magic is None and their_version != version):
        runtime = describe_magic(magic) if magic else f"Python {version}"
        return {}, [f"{label}: it is Python {their_version} "
                    f"({describe_magic(their_magic)}), not the runtime's {runtime}"], 0
    jobs, replacements, kept = [], {}, {}
    for source in sorted(slow):
        folder, _, name = source.rpartition("/")
        cache = f"{folder}/__pycache__/{name[:-len('.py')]}.{tag}.pyc"
        target = os.path.join(scratch, "compiled", *cache.split("/"))
        replacements[cache] = target
        key = compiled_key(sources[source], source, their_magic, tag)
        if take_compiled(key, target, their_magic, sources[source], source):
            continue
        kept[target] = key
        jobs.append((compiler_path(python, sources[source]), compiler_path(python, target),
                     source))
    if not jobs:
        return replacements, [], 0
    failed, problem = run_compiler(python, jobs, cwd)
    if problem:
        return {}, [problem], 0
    if failed:
        return {}, [f"{name}: does not compile: {message}"
                    for name, message in sorted(failed.items())], 0
    for target, key in kept.items():
        keep_compiled(key, target)
    return replacements, [], len(jobs)


def compiled_key(source, shown, magic, tag):
    """What a module's cache depends on, and nothing else: an unchecked
    hash-based cache is the source's bytes compiled by an interpreter of
    this magic number and cache tag, under the name `shown` the archive
    gives it, with the hash seed fixed."""
    digest = hashlib.sha256(magic + b"\0" + tag.encode() + b"\0" + shown.encode() + b"\0"
                            + HASH_SEED.encode() + b"\0")
    with open(source, "rb") as opened:
        digest.update(opened.read())
    return digest.hexdigest()


def compiled_path(key):
    return os.path.join(cache_root(), "bytecode", key[:2], f"{key}.pyc")


def take_compiled(key, target, magic, source, shown):
    """Whether a cache compiled before for `key` was copied to `target`.
    Taken only when it is a whole unchecked hash-based cache of this magic
    whose header holds the hash of `source`'s bytes and whose code names
    `shown`: the key alone does not tell that the file under it is this
    module's, and another module's cache (a file copied over, a cache
    others can write to) would import as this one without a word."""
    path = compiled_path(key)
    try:
        with open(path, "rb") as cached:
            data = cached.read()
        with open(source, "rb") as opened:
            source_bytes = opened.read()
    except OSError:
        return False
    header = data[:HEADER_SIZE]
    if len(data) <= HEADER_SIZE or header[:4] != magic or \
            struct.unpack("<I", header[4:8])[0] != UNCHECKED_HASH_FLAGS:
        return False
    # The interpreter's keyed hash of the source, as unchecked_hash_cache
    # writes it; the code object's file name is marshalled as its UTF-8.
    if header[8:16] != _imp.source_hash(int.from_bytes(magic, "little"), source_bytes) or \
            shown.encode("utf-8", "surrogatepass") not in data[HEADER_SIZE:]:
        return False
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as out:
        out.write(data)
    return True


def keep_compiled(key, target):
    """The cache just compiled at `target` kept for `key`, whole or not at
    all."""
    keep_file_in_cache(target, compiled_path(key))
