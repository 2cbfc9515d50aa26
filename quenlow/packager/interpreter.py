"""What the packaged runtime/pythonw.exe is, from its PE headers.

The launcher can only report that Windows "could not start" an interpreter
that is not a program for this machine, so the packager looks first, at
the four header fields that say so (pe.read_headers): a truncated or
foreign file gets a clear answer rather than a parser's warning.
"""
from ..runtime.cpython_names import MACHINE_AMD64
from ..runtime.pe import read_headers

MACHINE_NOTES = {
    0x014C: "x86 (32-bit): it runs under WOW64, but a 32-bit runtime is unusual",
    0xAA64: "ARM64: it cannot start on x86-64 Windows",
    0x01C4: "ARM (32-bit): it cannot start on x86-64 Windows",
}
SUBSYSTEM_GUI = 2
SUBSYSTEM_NOTES = {
    3: "the console subsystem: a console window would open on every start",
}


def check_interpreter(path, label):
    """(refusals, warnings) for the interpreter at `path`, shown as `label`."""
    found = read_headers(path)
    if isinstance(found, str):
        return [f"{label}: {found}"], []
    machine, subsystem = found
    warnings = []
    if machine != MACHINE_AMD64:
        note = MACHINE_NOTES.get(machine, "not an x86-64 program")
        warnings.append(f"{label} is built for machine {machine:#06x}, {note}")
    if subsystem != SUBSYSTEM_GUI:
        note = SUBSYSTEM_NOTES.get(subsystem, "not the Windows GUI subsystem")
        warnings.append(f"{label} is for subsystem {subsystem}, {note}")
    return [], warnings
