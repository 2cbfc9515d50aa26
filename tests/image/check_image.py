#!/usr/bin/python3
"""Reads the built Quenlow.exe with a real PE reader and checks what a user
and Windows see before any of its code runs: the image properties, the
imports, the version block and the icon.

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
        outside = len(pe.__data__) - rsrc[0].SizeOfRawData
        self.assertLessEqual(outside, OUTSIDE_RESOURCES_LIMIT)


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
