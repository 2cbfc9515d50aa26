#!/usr/bin/python3
"""The release's version as Windows Installer will hold it
(quenlow/versions.py): a table of the PEP 440 forms taken, in the order
of their releases, whose ProductVersions must keep that order, and of the
forms refused, each by the rule it breaks.

    versions_test.py
"""
import itertools
import os
import sys
import unittest

from packaging.version import Version

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from quenlow import versions  # noqa: E402

# In the order of their releases.
TAKEN = [("0.1", "0.1.0"), ("0.9", "0.9.0"), ("0.10", "0.10.0"), ("1", "1.0.0"),
         ("1.0.1", "1.0.1"), ("1.2", "1.2.0"), ("1.2.9", "1.2.9"), ("1.2.10", "1.2.10"),
         ("1.10", "1.10.0"), ("2.0.65535", "2.0.65535"), ("255.255.65535", "255.255.65535")]
REFUSED = [
    ("1.0rc1", "a pre-release has no place in the installer, so it would be the same version "
               "as 1.0"),
    ("2.0a3", "a pre-release"),
    ("1.0.post1", "a post-release"),
    ("1.0.dev2", "a development release"),
    ("1.0+local.7", "a local version (+...)"),
    ("1!2.0", "an epoch (N!)"),
    ("1.2.3.4", "a fourth part is ignored by the installer, so this release would be the same "
                "version as 1.2.3"),
    ("256.0", "a major and a minor part up to 255 and a build part up to 65535"),
    ("1.256", "a major and a minor part up to 255"),
    ("1.0.65536", "a build part up to 65535"),
    ("one", "not a version as PEP 440 writes one"),
    ("", "not a version as PEP 440 writes one"),
]


def installer_key(text):
    return tuple(int(part) for part in text.split("."))


class Versions(unittest.TestCase):
    def test_each_form_taken_maps_to_its_product_version(self):
        for given, expected in TAKEN:
            with self.subTest(given=given):
                release, problem = versions.parsed(given)
                self.assertIsNone(problem)
                self.assertEqual((release.text, release.installer_version), (given, expected))

    def test_the_order_of_releases_is_kept(self):
        for (earlier, _), (later, _) in itertools.combinations(TAKEN, 2):
            with self.subTest(earlier=earlier, later=later):
                self.assertLess(Version(earlier), Version(later))
                self.assertLess(installer_key(versions.parsed(earlier)[0].installer_version),
                                installer_key(versions.parsed(later)[0].installer_version))

    def test_the_same_release_written_two_ways_is_one_version(self):
        self.assertEqual(versions.parsed("1.2")[0].installer_version,
                         versions.parsed("1.2.0")[0].installer_version)

    def test_each_refused_form_is_named_by_its_rule(self):
        for given, rule in REFUSED:
            with self.subTest(given=given):
                release, problem = versions.parsed(given)
                self.assertIsNone(release)
                self.assertTrue(problem.startswith(f"version {given}: "), problem)
                self.assertIn(rule.replace("65535", "65,535"), problem)


if __name__ == "__main__":
    unittest.main(verbosity=2)
