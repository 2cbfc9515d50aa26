"""The facts of a PE image that the runtime's tools read, in one place:
the image parsed with pefile (its imports, delay imports and resources),
judged whole as Windows' loader judges it, the DLLs it imports, and the
version its version block gives; and, for a file that may be no image at
all, just the program's machine and subsystem.
"""
import struct

import pefile

# A runtime DLL can be tens of megabytes (libcrypto, the interpreter's own);
# anything past this is not one, and reading it whole would only be slow.
MAX_PE_BYTES = 512 << 20
SECTION_HEADER_BYTES = 40
CERTIFICATE_DIRECTORY = 4

PE_OFFSET_FIELD = 0x3C          # e_lfanew in the MS-DOS header
COFF_HEADER = struct.Struct("<4sHHIIIHH")   # signature, machine, ..., optional size, characteristics
PE_SIGNATURE_AND_FILE_HEADER = COFF_HEADER.size
SUBSYSTEM_OFFSET = 68           # in the optional header, the same in PE32 and PE32+
OPTIONAL_MAGICS = {0x10B: "PE32", 0x20B: "PE32+"}
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000
# Enough for the MS-DOS header, the stub and the PE headers of any
# ordinary image; the section table is checked against the file's size.
HEADER_READ = 4096
# The machines of a file header as people know them (Microsoft's "PE
# Format", Machine Types).
MACHINE_NAMES = {0x014C: "x86", 0x8664: "x86-64", 0xAA64: "ARM64", 0xA641: "ARM64EC",
                 0x01C4: "ARM", 0x0200: "Itanium"}


def machine_name(machine):
    """"x86 (machine 0x014c)" for a file header's machine, or just its
    number for one this table does not know."""
    known = MACHINE_NAMES.get(machine)
    return f"{known} (machine {machine:#06x})" if known else f"machine {machine:#06x}"


def read_pe(path):
    """(pe, problem): the image at `path` with its imports, delay imports
    and resources parsed, or None and why it cannot be read."""
    try:
        with open(path, "rb") as image:
            data = image.read(MAX_PE_BYTES + 1)
    except OSError as error:
        return None, f"cannot be read ({error.strerror})"
    if len(data) > MAX_PE_BYTES:
        return None, f"is larger than {MAX_PE_BYTES >> 20} MiB, which no runtime file is"
    try:
        pe = pefile.PE(data=data, fast_load=True)
        pe.parse_data_directories(directories=[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"],
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    # pefile raises PEFormatError for what it recognises as malformed, and
    # on some damaged images whatever its parsing stumbles on; either way
    # the file is no image Windows would load.
    except Exception as error:  # noqa: BLE001
        return None, f"is not a readable Windows image ({error})"
    problem = beyond_the_file(pe, len(data))
    if problem:
        return None, problem
    return pe, None


def beyond_the_file(pe, size):
    """Why Windows' loader would refuse an image of `size` bytes whose
    headers pefile read, or None. pefile pads what a cut file lacks with
    zeros and parses on, so this judges from the sizes the headers
    declare, not from what was parsed."""
    table_end = (pe.DOS_HEADER.e_lfanew + PE_SIGNATURE_AND_FILE_HEADER +
                 pe.FILE_HEADER.SizeOfOptionalHeader +
                 pe.FILE_HEADER.NumberOfSections * SECTION_HEADER_BYTES)
    if table_end > size:
        return (f"is truncated: its headers and section table end at byte {table_end}, but "
                f"the file has {size}")
    optional = pe.OPTIONAL_HEADER
    if optional.SizeOfHeaders > size:
        return (f"is truncated: its headers declare {optional.SizeOfHeaders} bytes, but the "
                f"file has {size}")
    end = max((section.PointerToRawData + section.SizeOfRawData for section in pe.sections
               if section.SizeOfRawData), default=0)
    if end > size:
        return f"is truncated: its sections end at byte {end}, but the file has {size}"
    for index, directory in enumerate(optional.DATA_DIRECTORY):
        if not directory.Size:
            continue
        # The certificate table is the one directory given as a file
        # offset; every other is an address in the loaded image.
        if index == CERTIFICATE_DIRECTORY:
            if directory.VirtualAddress + directory.Size > size:
                return (f"is truncated: its certificate table ends at byte "
                        f"{directory.VirtualAddress + directory.Size}, but the file has {size}")
        elif directory.VirtualAddress + directory.Size > optional.SizeOfImage:
            return (f"is malformed: its {directory.name.replace('IMAGE_DIRECTORY_ENTRY_', '')} "
                    f"directory ends past its image of {optional.SizeOfImage} bytes")
    return None


def imported_names(pe, attribute):
    names = []
    for entry in getattr(pe, attribute, []):
        try:
            names.append(entry.dll.decode("ascii"))
        except (AttributeError, UnicodeDecodeError):
            continue
    return names


def version_of(pe):
    """The version a PE's version block gives: its FileVersion string (or
    ProductVersion), which is what the project calls its version (Tcl's
    8.6.13 is 8.6.2.13 in the fixed part), else the fixed part's four
    numbers; None without a version block."""
    strings = {}
    for group in getattr(pe, "FileInfo", None) or []:
        for info in group:
            if getattr(info, "Key", b"") != b"StringFileInfo":
                continue
            for table in info.StringTable:
                for key, value in table.entries.items():
                    strings.setdefault(key.decode("utf-8", "replace"),
                                       value.decode("utf-8", "replace").strip())
    for key in ("FileVersion", "ProductVersion"):
        words = strings.get(key, "").split()
        if words:
            return words[0].rstrip(",")
    fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
    if fixed:
        ms, ls = fixed[0].FileVersionMS, fixed[0].FileVersionLS
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    return None


def read_headers(path):
    """(machine, subsystem) of the image at `path`, or a string saying why
    it is not a Windows program that could be started. Read with struct,
    not pefile: four fields are all it takes, and a file that is no image
    at all gets one of these answers, not a parser's warning."""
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
    if offset + COFF_HEADER.size + optional_size + sections * SECTION_HEADER_BYTES > size:
        return "its PE headers are truncated"
    magic, = struct.unpack_from("<H", headers, COFF_HEADER.size)
    if magic not in OPTIONAL_MAGICS:
        return f"not a Windows program (optional header magic {magic:#x})"
    if not characteristics & IMAGE_FILE_EXECUTABLE_IMAGE or characteristics & IMAGE_FILE_DLL:
        return "a library or object file, not a program"
    subsystem, = struct.unpack_from("<H", headers, COFF_HEADER.size + SUBSYSTEM_OFFSET)
    return machine, subsystem
