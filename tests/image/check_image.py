#!/usr/bin/python3
"""Reads the built Quenlow.exe with a real PE reader and checks what a user
and Windows see before any of its code runs: the image properties, the
protections a security review expects to be effective, the imports, the
version block and the icon.

usage: check_image.py QUENLOW_EXE ICON_PNG_FOLDER VERSION
"""
import struct
import sys
import unittest

import pefile

IMAGE_PATH, PNG_FOLDER, VERSION = sys.argv[1:4]
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]
US_ENGLISH = 0x0409
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Code and data outside the resources must stay within this.
OUTSIDE_RESOURCES_LIMIT = 8 * 1024

pe = pefile.PE(IMAGE_PATH)


def resources():
    """{(type, id): [(language, bytes)]} of the image's resources."""
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for entry in kind.directory.entries:
            for language in entry.directory.entries:
                data = language.data.struct
                raw = pe.get_data(data.OffsetToData, data.Size)
                found.setdefault((kind.id, entry.id), []).append((language.id, raw))
    return found


def png_header(data):
    """(width, height, bit depth, colour type) from a PNG's IHDR chunk."""
    assert data[:8] == PNG_SIGNATURE, "not a PNG stream"
    length, chunk = struct.unpack(">I4s", data[8:16])
    assert chunk == b"IHDR" and length == 13
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, depth, colour


class ImageProperties(unittest.TestCase):
    def test_pe32_plus_for_x86_64(self):
        self.assertEqual(pe.FILE_HEADER.Machine, 0x8664)  # AMD64
        self.assertEqual(pe.OPTIONAL_HEADER.Magic, 0x20B)  # PE32+

    def test_gui_subsystem_5_2(self):
        self.assertEqual(pe.OPTIONAL_HEADER.Subsystem, 2)
        self.assertEqual(pe.OPTIONAL_HEADER.MajorSubsystemVersion, 5)
        self.assertEqual(pe.OPTIONAL_HEADER.MinorSubsystemVersion, 2)

    def test_dll_characteristics_exactly_aslr_high_entropy_dep(self):
        self.assertEqual(pe.OPTIONAL_HEADER.DllCharacteristics, 0x160)

    def test_base_relocations_not_stripped(self):
        # With the flag set, Windows could not move the image and ASLR
        # would be void despite DYNAMIC_BASE.
        self.assertFalse(pe.FILE_HEADER.Characteristics & 0x0001)

    def test_imports_only_from_the_system_kernel(self):
        # user32.dll is loaded only when a message box is needed, and the
        # C runtime not at all.
        dlls = sorted(entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT)
        self.assertEqual(dlls, ["kernel32.dll"])
        self.assertFalse(hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT"))

    def test_no_link_timestamp(self):
        self.assertEqual(pe.FILE_HEADER.TimeDateStamp, 0)

    def test_code_and_data_outside_resources_within_limit(self):
        rsrc = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".rsrc"]
        self.assertEqual(len(rsrc), 1)
        # A signed image's certificate table is the signature, not the image.
        signature = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].Size
        outside = len(pe.__data__) - rsrc[0].SizeOfRawData - signature
        self.assertLessEqual(outside, OUTSIDE_RESOURCES_LIMIT)


# The flags and the two directories a Windows security review reads.
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
HIGH_ENTROPY_VA, DYNAMIC_BASE, NX_COMPAT = 0x0020, 0x0040, 0x0100
SECTION_EXECUTE, SECTION_WRITE = 0x20000000, 0x80000000
IMAGE_REL_BASED_ABSOLUTE, IMAGE_REL_BASED_DIR64 = 0, 10
BASERELOC, EXCEPTION, SECURITY, TLS = 5, 3, 4, 9
FOUR_GIB = 1 << 32


def section_at(rva):
    """The section whose memory holds `rva`, or None."""
    for section in pe.sections:
        if section.VirtualAddress <= rva < section.VirtualAddress + \
                max(section.Misc_VirtualSize, section.SizeOfRawData):
            return section
    return None


def is_executable(rva):
    section = section_at(rva)
    return section is not None and bool(section.Characteristics & SECTION_EXECUTE)


def directory(index):
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[index]


class SecurityReview(unittest.TestCase):
    """What Windows and its review tools (winchecksec, BinSkim) need for the
    image's protections to be real rather than merely flagged."""

    def setUp(self):
        self.flags = pe.OPTIONAL_HEADER.DllCharacteristics
        self.base = pe.OPTIONAL_HEADER.ImageBase
        self.end = self.base + pe.OPTIONAL_HEADER.SizeOfImage

    def test_dynamic_base_has_a_relocation_table_to_move_by(self):
        # Windows loads an executable without relocations at its preferred
        # base every time, whatever DllCharacteristics claims.
        self.assertTrue(self.flags & DYNAMIC_BASE, "DYNAMIC_BASE is not set")
        self.assertFalse(pe.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED,
                         "IMAGE_FILE_RELOCS_STRIPPED is set: Windows cannot move the image")
        self.assertGreater(directory(BASERELOC).Size, 0,
                           "DYNAMIC_BASE is set but the base relocation directory is "
                           "empty: ASLR is not effective")
        blocks = getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
        fixups = [entry for block in blocks for entry in block.entries
                  if entry.type != IMAGE_REL_BASED_ABSOLUTE]
        self.assertTrue(fixups, "the base relocation table holds no fix-up")

    def test_every_relocation_is_a_dir64_into_the_image(self):
        for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
            page = block.struct.VirtualAddress
            self.assertIsNotNone(section_at(page),
                                 f"relocation block for page {page:#x} lies in no section")
            for entry in block.entries:
                if entry.type == IMAGE_REL_BASED_ABSOLUTE:
                    continue  # padding to a 32-bit boundary
                with self.subTest(rva=hex(entry.rva)):
                    self.assertEqual(entry.type, IMAGE_REL_BASED_DIR64,
                                     f"relocation at {entry.rva:#x} is of type {entry.type}, "
                                     "not DIR64, the only kind an x64 image needs")
                    self.assertIsNotNone(section_at(entry.rva),
                                         f"relocation at {entry.rva:#x} lies in no section")
                    value = pe.get_qword_at_rva(entry.rva)
                    self.assertTrue(self.base <= value < self.end,
                                    f"relocation at {entry.rva:#x} fixes up {value:#x}, "
                                    f"outside the image ({self.base:#x} to {self.end:#x})")

    def test_high_entropy_base_is_usable(self):
        self.assertTrue(self.flags & HIGH_ENTROPY_VA, "HIGH_ENTROPY_VA is not set")
        self.assertTrue(pe.FILE_HEADER.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE,
                        "HIGH_ENTROPY_VA without LARGE_ADDRESS_AWARE: Windows ignores it")
        self.assertGreaterEqual(self.base, FOUR_GIB,
                                f"HIGH_ENTROPY_VA with a preferred base of {self.base:#x}, "
                                "below 4 GiB")

    def test_data_execution_prevention_holds(self):
        self.assertTrue(self.flags & NX_COMPAT, "NX_COMPAT is not set")
        for section in pe.sections:
            name = section.Name.rstrip(b"\0").decode()
            both = SECTION_WRITE | SECTION_EXECUTE
            self.assertNotEqual(section.Characteristics & both, both,
                                f"section {name} is both writable and executable")
        entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
        self.assertTrue(is_executable(entry),
                        f"the entry point {entry:#x} is not in an executable section")

    def test_nothing_runs_before_the_entry_point(self):
        self.assertEqual(directory(TLS).Size, 0,
                         "the image has a TLS directory, whose callbacks run before "
                         "the entry point")

    def test_unwind_data_covers_the_code(self):
        # The x64 calling convention requires a function-table entry for
        # every function that allocates stack or calls out; without one a
        # stack walk (crash dumps, debuggers, profilers) treats it as a leaf.
        self.assertGreater(directory(EXCEPTION).Size, 0,
                           "the exception directory is empty: no unwind data")
        functions = getattr(pe, "DIRECTORY_ENTRY_EXCEPTION", [])
        self.assertTrue(functions, "the exception directory lists no function")
        ranges = [(f.struct.BeginAddress, f.struct.EndAddress, f.struct.UnwindData)
                  for f in functions]
        for begin, end, unwind in ranges:
            with self.subTest(function=hex(begin)):
                self.assertLess(begin, end, f"function entry {begin:#x} is empty")
                self.assertTrue(is_executable(begin) and is_executable(end - 1),
                                f"function entry {begin:#x}-{end:#x} is not in an "
                                "executable section")
                self.assertIsNotNone(section_at(unwind),
                                     f"unwind data of {begin:#x} at {unwind:#x} lies in "
                                     "no section")
        # The system finds an entry by binary search.
        for (_, end, _), (begin, _, _) in zip(ranges, ranges[1:]):
            self.assertLessEqual(end, begin, f"function entries at {begin:#x} are not "
                                 "sorted or overlap")
        entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
        self.assertTrue(any(begin <= entry < end for begin, end, _ in ranges),
                        f"no function entry covers the entry point {entry:#x}")


class Resources(unittest.TestCase):
    def setUp(self):
        self.found = resources()

    def test_no_manifest(self):
        self.assertNotIn(RT_MANIFEST, {kind for kind, _ in self.found})

    def test_only_the_expected_resources(self):
        expected = {(RT_VERSION, 1), (RT_GROUP_ICON, 1)}
        expected |= {(RT_ICON, i) for i in range(1, 8)}
        self.assertEqual(set(self.found), expected)
        for key, languages in self.found.items():
            self.assertEqual([lang for lang, _ in languages], [US_ENGLISH], key)


class VersionResource(unittest.TestCase):
    def test_fixed_file_info(self):
        major, minor, patch = (int(part) for part in VERSION.split("."))
        fixed = pe.VS_FIXEDFILEINFO[0]
        self.assertEqual(fixed.Signature, 0xFEEF04BD)
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS),
                         (major << 16 | minor, patch << 16))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS),
                         (fixed.FileVersionMS, fixed.FileVersionLS))
        self.assertEqual(fixed.FileFlagsMask, 0x3F)
        self.assertEqual(fixed.FileFlags, 0)
        self.assertEqual(fixed.FileOS, 0x40004)
        self.assertEqual(fixed.FileType, 1)
        self.assertEqual(fixed.FileSubtype, 0)
        self.assertEqual((fixed.FileDateMS, fixed.FileDateLS), (0, 0))

    def test_one_us_english_string_table_with_six_entries_in_order(self):
        tables = [table for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
                  for table in info.StringTable]
        self.assertEqual([table.LangID for table in tables], [b"040904b0"])
        entries = [(k.decode(), v.decode()) for k, v in tables[0].entries.items()]
        self.assertEqual(entries, [
            ("FileDescription", "Quenlow"),
            ("FileVersion", VERSION),
            ("InternalName", "Quenlow"),
            ("OriginalFilename", "Quenlow.exe"),
            ("ProductName", "Quenlow"),
            ("ProductVersion", VERSION),
        ])

    def test_translation(self):
        variables = [var for info in pe.FileInfo[0] if info.Key == b"VarFileInfo"
                     for var in info.Var]
        self.assertEqual(len(variables), 1)
        self.assertEqual(variables[0].entry, {b"Translation": "0x0409 0x04b0"})


class Icon(unittest.TestCase):
    def setUp(self):
        found = resources()
        self.group = found[(RT_GROUP_ICON, 1)][0][1]
        self.images = {i: found[(RT_ICON, i)][0][1] for i in range(1, 8)}

    def group_entries(self):
        reserved, kind, count = struct.unpack("<HHH", self.group[:6])
        self.assertEqual((reserved, kind), (0, 1))
        self.assertEqual(len(self.group), 6 + 14 * count)
        return [struct.unpack("<BBBBHHIH", self.group[6 + 14 * i:20 + 14 * i])
                for i in range(count)]

    def test_group_lists_seven_32_bit_images_with_ids_1_to_7(self):
        entries = self.group_entries()
        self.assertEqual(len(entries), 7)
        for size, (width, height, colours, reserved, planes, bits, length, icon_id) in zip(
                ICON_SIZES, entries):
            with self.subTest(size=size):
                self.assertEqual((width, height), (size % 256, size % 256))
                self.assertEqual((colours, reserved, planes, bits), (0, 0, 1, 32))
                self.assertEqual(icon_id, ICON_SIZES.index(size) + 1)
                self.assertEqual(length, len(self.images[icon_id]))

    def test_images_are_the_committed_rgba_pngs(self):
        for icon_id, size in enumerate(ICON_SIZES, start=1):
            with self.subTest(size=size):
                data = self.images[icon_id]
                self.assertEqual(png_header(data), (size, size, 8, 6))  # RGBA
                with open(f"{PNG_FOLDER}/quenlow-{size}.png", "rb") as committed:
                    self.assertEqual(data, committed.read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
