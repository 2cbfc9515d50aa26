"""Where an Authenticode signature sits in a PE image, and the image as it
was before signing.

Signing appends a certificate table (WIN_CERTIFICATE records) at the end
of the file, points the security data directory (entry 4) at it and
updates the header checksum. Nothing else changes, so removing those three
gives back the image that was signed, byte for byte.
"""
import struct

PE_OFFSET_FIELD = 0x3C
CHECKSUM_IN_OPTIONAL_HEADER = 64
# The data directories start 96 bytes into a PE32 optional header and 112
# into a PE32+ one; each entry is (virtual address, size).
DATA_DIRECTORIES = {0x10B: 96, 0x20B: 112}
SECURITY_DIRECTORY = 4


def header_offsets(image):
    """(checksum offset, security directory offset) in `image`'s bytes;
    ValueError when `image` is no PE image or too short to hold them."""
    if len(image) < PE_OFFSET_FIELD + 4 or image[:2] != b"MZ":
        raise ValueError("not a PE image")
    pe = struct.unpack_from("<I", image, PE_OFFSET_FIELD)[0]
    optional = pe + 24
    if image[pe:pe + 4] != b"PE\0\0" or len(image) < optional + 2:
        raise ValueError("not a PE image")
    magic = struct.unpack_from("<H", image, optional)[0]
    if magic not in DATA_DIRECTORIES:
        raise ValueError(f"unknown optional header magic {magic:#x}")
    if len(image) < optional + DATA_DIRECTORIES[magic] + 8 * (SECURITY_DIRECTORY + 1):
        raise ValueError("the PE headers are truncated")
    return (optional + CHECKSUM_IN_OPTIONAL_HEADER,
            optional + DATA_DIRECTORIES[magic] + 8 * SECURITY_DIRECTORY)


def certificate_table(image):
    """(file offset, size) of the certificate table; (0, 0) when unsigned."""
    _, security = header_offsets(image)
    return struct.unpack_from("<II", image, security)


def pe_checksum(image, checksum_offset):
    """The PE header checksum: the 16-bit one's-complement sum of the file
    with the checksum field taken as zero, plus the file's length."""
    data = bytes(image[:checksum_offset]) + b"\0\0\0\0" + bytes(image[checksum_offset + 4:])
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"<{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(image)


def without_signature(image):
    """`image` with its certificate table, the directory entry that points
    at it and the checksum it changed taken out."""
    checksum, security = header_offsets(image)
    offset, size = struct.unpack_from("<II", image, security)
    if size == 0:
        return bytes(image)
    if offset + size != len(image):
        raise ValueError("the certificate table is not at the end of the image")
    stripped = bytearray(image[:offset])
    struct.pack_into("<II", stripped, security, 0, 0)
    struct.pack_into("<I", stripped, checksum, pe_checksum(stripped, checksum))
    return bytes(stripped)


def first_difference(first, second):
    """The first offset at which two byte strings differ, or None."""
    for offset, (a, b) in enumerate(zip(first, second)):
        if a != b:
            return offset
    return None if len(first) == len(second) else min(len(first), len(second))
