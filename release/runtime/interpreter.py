"""What the packaged runtime/pythonw.exe is, read from its PE headers.

The launcher can only report that Windows "could not start" an interpreter
that is not a program for this machine, so the packager looks first. The
headers are read with struct rather than pefile: only four fields are
needed, a truncated or foreign file must give a clear answer rather than a
parser's warning or exception, and the packager then needs nothing beyond
Python itself.
"""
import struct

from .names import MACHINE_AMD64

PE_OFFSET_FIELD = 0x3C          # e_lfanew in the MS-DOS header
COFF_HEADER = struct.Struct("<4sHHIIIHH")   # signature, machine, ..., optional size, characteristics
SECTION_HEADER_SIZE = 40
SUBSYSTEM_OFFSET = 68           # in the optional header, the same in PE32 and PE32+
OPTIONAL_MAGICS = {0x10B: "PE32", 0x20B: "PE32+"}
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000

MACHINE_NOTES = {
    0x014C: "x86 (32-bit): it runs under WOW64, but a 32-bit runtime is unusual",
    0xAA64: "ARM64: it cannot start on x86-64 Windows",
    0x01C4: "ARM (32-bit): it cannot start on x86-64 Windows",
}
SUBSYSTEM_GUI = 2
SUBSYSTEM_NOTES = {
    3: "the console subsystem: a console window would open on every start",
}
# Enough for the MS-DOS header, the stub and the PE headers of any
# ordinary image; the section table is checked against the file's size.
HEADER_READ = 4096


def read_headers(path):
    """(machine, subsystem) of the image at `path`, or a string saying why
    it is not a Windows program that could be started."""
    with open(path, "rb") as image:
        head = image.read(HEADER_READ)
        size = image.seek(0, 2)
        if len(head) < PE_OFFSET_FIELD + 4 or head[:2] != b"MZ":
            return "not a Windows program (no MZ header)"
        offset = struct.unpack_from("<I", head, PE_OFFSET_FIELD)[0]
        image.seek(offset)
        headers = image.read(COFF_HEADER.size + SUBSYSTEM_OFFSET + 2)
    if len(headers) < COFF_HEADER.size or headers[:4] != b"PE\0\0":
        return "not a Windows program (no PE header)"
    _, machine, sections, _, _, _, optional_size, characteristics = \
        COFF_HEADER.unpack_from(headers)
    if optional_size < SUBSYSTEM_OFFSET + 2 or len(headers) < COFF_HEADER.size + SUBSYSTEM_OFFSET + 2:
        return "its PE headers are truncated"
    if offset + COFF_HEADER.size + optional_size + sections * SECTION_HEADER_SIZE > size:
        return "its PE headers are truncated"
    magic, = struct.unpack_from("<H", headers, COFF_HEADER.size)
    if magic not in OPTIONAL_MAGICS:
        return f"not a Windows program (optional header magic {magic:#x})"
    if not characteristics & IMAGE_FILE_EXECUTABLE_IMAGE or characteristics & IMAGE_FILE_DLL:
        return "a library or object file, not a program"
    subsystem, = struct.unpack_from("<H", headers, COFF_HEADER.size + SUBSYSTEM_OFFSET)
    return machine, subsystem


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
