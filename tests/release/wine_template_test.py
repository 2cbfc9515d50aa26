#!/usr/bin/python3
"""Every Wine prefix the release tooling makes is a copy of one pristine
prefix per Wine build and recipe (quenlow/wine/prefix.py): made once into
the cache, even for two starts at once, whole or not at all, and made again
when the recipe changes. A copy is a prefix like one made from nothing: the
fills of Wine's gaps and the crash settings are there.

    wine_template_test.py

Without Wine the test says why and exits with 77.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
from quenlow.wine import prefix as wine

SKIPPED = 77
# One prefix made the way every caller makes it; RECIPE changes the recipe.
MAKE = ("import os, sys; from quenlow.wine import prefix as wine; "
        "wine.RECIPE_VERSION = os.environ.get('RECIPE', wine.RECIPE_VERSION); "
        "problem = wine.ensure_prefix(wine.loader()); print(problem or 'ready'); "
        "sys.exit(1 if problem else 0)")


class Template(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quenlow-wine-template-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.cache = os.path.join(self.work, "cache")
        # Wine's boot starts winemenubuilder, which writes menus and icons
        # into the home folder unless the recipe turns it off.
        self.home = self.make_folder("home")

    def make(self, name, **variables):
        return subprocess.Popen(
            [sys.executable, "-P", "-c", MAKE], stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL,
            env=dict(os.environ, PYTHONPATH=harness.ROOT, XDG_CACHE_HOME=self.cache,
                     HOME=self.home, WINEPREFIX=os.path.join(self.work, name),
                     TMPDIR=self.make_folder(f"tmp-{name}"), **variables))

    def make_folder(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    def templates(self):
        folder = os.path.join(self.cache, "quenlow", "wine-templates")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def test_two_starts_at_once_make_one_template_and_a_new_recipe_another(self):
        first, second = self.make("first"), self.make("second")
        said = [process.communicate(timeout=600)[0] for process in (first, second)]
        self.assertEqual([first.returncode, second.returncode], [0, 0], said)
        self.assertEqual(sum(text.count("making the Wine prefix") for text in said), 1, said)
        made = self.templates()
        self.assertEqual(len([name for name in made if not name.endswith(".lock")]), 1, made)
        self.assertFalse([name for name in made if ".partial-" in name], made)
        for name in ("first", "second"):
            prefix = os.path.join(self.work, name)
            self.assertTrue(wine.is_ready(prefix))
            self.assertFalse(os.path.lexists(os.path.join(prefix, "wineserver")))
            system32 = os.path.join(prefix, "drive_c", "windows", "system32")
            self.assertTrue(os.path.isfile(os.path.join(system32, "builtin_ucrtbase.dll")))
            with open(os.path.join(prefix, "system.reg"), encoding="utf-8",
                      errors="replace") as registry:
                self.assertIn('"Debugger"=""', registry.read())
            # Off in the prefix itself, whatever a program's environment says.
            with open(os.path.join(prefix, "user.reg"), encoding="utf-8",
                      errors="replace") as registry:
                self.assertIn('"winemenubuilder.exe"=""', registry.read())
        # A copy runs: Wine's own reg reads the crash settings back.
        shown = subprocess.run(
            [wine.loader(), "reg", "query", "HKCU\\Software\\Wine\\WineDbg", "/v",
             "ShowCrashDialog"], capture_output=True, text=True, timeout=300,
            env=dict(os.environ, WINEPREFIX=os.path.join(self.work, "first"),
                     TMPDIR=self.make_folder("tmp-query"), WINEDEBUG="-all",
                     WINEDLLOVERRIDES=wine.DLL_OVERRIDES))
        self.assertIn("0x0", shown.stdout, shown.stdout + shown.stderr)
        self.assertEqual([os.path.join(parent, name) for parent, folders, files in
                          os.walk(self.home) for name in folders + files], [],
                         "making the prefix wrote into the home folder")
        # Another recipe: another template, beside the first.
        changed = self.make("changed", RECIPE="a changed recipe")
        said = changed.communicate(timeout=600)[0]
        self.assertEqual(changed.returncode, 0, said)
        self.assertIn("making the Wine prefix", said)
        self.assertEqual(len([name for name in self.templates()
                              if not name.endswith(".lock")]), 2)


class OneRecipe(unittest.TestCase):
    def test_the_suites_prefix_has_the_tooling_s_overrides(self):
        with open(os.path.join(harness.ROOT, "tests", "e2e", "wine-suite")) as script:
            said = [line for line in script.read().splitlines()
                    if line.startswith("export WINEDLLOVERRIDES=")]
        self.assertEqual(said, [f'export WINEDLLOVERRIDES="{wine.DLL_OVERRIDES}"'])


if __name__ == "__main__":
    if wine.loader() is None:
        print("skipped: no Wine (Debian's wine64) on this machine")
        sys.exit(SKIPPED)
    unittest.main(argv=sys.argv[:1], verbosity=2)
