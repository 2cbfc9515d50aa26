"""The script library that Tcl/Tk 9 carries in a ZIP appended to its DLL,
found the way Tcl's own zipfs finds it when it mounts the DLL at
//zipfs:/lib/tcl, so that a library Tcl could not read is refused here:
  - the end-of-central-directory record is the last one in the file,
    searched for backwards from the end over the whole file. Whatever
    follows it (an Authenticode signature, appended after the library) is
    passed over, but a record's signature bytes inside what follows would
    be taken for the archive's;
  - the central directory ends where that record starts, and the
    archive's offsets count from the file's offset that makes them meet
    (the DLL's own bytes come first);
  - every directory entry must point at a local header before the
    directory.
Python's zipfile reads the members once the archive is cut out by that
rule; it searches only the last 64 KiB, so it would miss a library
behind a longer signature, and Tcl would not.
"""
import io
import struct
import zipfile
import zlib

END_SIGNATURE = b"PK\x05\x06"
END_RECORD = struct.Struct("<4sHHHHIIH")
CENTRAL_SIGNATURE = 0x02014B50
CENTRAL_HEADER = struct.Struct("<IHHHHHHIIIHHHHHII")
LOCAL_SIGNATURE = b"PK\x03\x04"
LOCAL_HEADER_BYTES = 30
# Anything past this is no script library: it is not read.
MAX_MEMBER_BYTES = 1 << 20


def locate(data):
    """(the appended archive's bytes as Tcl reads them, None), or (None,
    why Tcl would find no archive)."""
    end = data.rfind(END_SIGNATURE, 0, max(0, len(data) - END_RECORD.size + len(END_SIGNATURE)))
    if end < 0:
        return None, "no ZIP archive is appended to it"
    _, _, _, _, count, directory_size, directory_offset, comment_length = \
        END_RECORD.unpack_from(data, end)
    if count == 0:
        return None, "the archive appended to it is empty"
    if directory_offset > end or directory_size > end - directory_offset:
        return None, "the archive's directory is truncated"
    directory = end - directory_size
    base = directory - directory_offset
    position = directory
    for _ in range(count):
        if position + CENTRAL_HEADER.size > end:
            return None, "the archive's directory is truncated"
        fields = CENTRAL_HEADER.unpack_from(data, position)
        if fields[0] != CENTRAL_SIGNATURE:
            return None, "a directory entry of the archive has the wrong signature"
        name_length, extra_length, comment = fields[10], fields[11], fields[12]
        local = base + fields[16]
        if local > directory - LOCAL_HEADER_BYTES or \
                data[local:local + 4] != LOCAL_SIGNATURE:
            return None, "a member's local header is not where the directory says"
        position += CENTRAL_HEADER.size + name_length + extra_length + comment
    if position - directory < directory_size:
        return None, "the archive's directory holds more than its entries"
    return data[base:end + END_RECORD.size + comment_length], None


def member_text(path, member):
    """(the text of `member` in the library appended to the DLL at `path`,
    None), or (None, why Tcl could not read it)."""
    try:
        with open(path, "rb") as source:
            data = source.read()
    except OSError as error:
        return None, f"cannot be read ({error.strerror})"
    archive, problem = locate(data)
    if problem:
        return None, problem
    try:
        with zipfile.ZipFile(io.BytesIO(archive)) as opened, opened.open(member) as source:
            return source.read(MAX_MEMBER_BYTES).decode("latin-1"), None
    except KeyError:
        return None, f"the archive appended to it holds no {member}"
    # A damaged archive raises what its reading stumbles on.
    except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, NotImplementedError,
            ValueError, zlib.error) as error:
        return None, f"the archive appended to it cannot be read ({error})"
