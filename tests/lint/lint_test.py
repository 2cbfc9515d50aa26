#!/usr/bin/python3
"""scripts/test lint on a copy of the work tree: clean as it stands, and
failing, with the linter named, when a fault is planted in a copy: an
error in the workflow, a broken link or anchor in the Markdown.

    lint_test.py
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import work_tree  # noqa: E402

WORKFLOW = os.path.join(".github", "workflows", "windows.yml")
# The npm packages the linters run, installed once by the scripts; shared
# with the copies rather than installed again.
NODE_MODULES = os.path.join("tests", "npm-tools", "node_modules")


def copy_of_tree(folder):
    """The work tree's files in `folder`, as a git repository of its own,
    sharing the installed npm packages."""
    work_tree.snapshot(folder)
    os.symlink(os.path.join(ROOT, NODE_MODULES), os.path.join(folder, NODE_MODULES))


def lint(folder):
    return subprocess.run([os.path.join(folder, "scripts", "test"), "lint"], capture_output=True,
                          text=True, timeout=600)


def replace(relative, old, new):
    def change(folder):
        path = os.path.join(folder, relative)
        with open(path, encoding="utf-8") as source:
            text = source.read()
        assert old in text, (relative, old)
        with open(path, "w", encoding="utf-8") as target:
            target.write(text.replace(old, new, 1))
    return change


class Lint(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quenlow-lint-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_the_tree_is_clean(self):
        copy_of_tree(self.folder)
        linted = lint(self.folder)
        self.assertEqual(linted.returncode, 0, linted.stdout + linted.stderr)
        self.assertRegex(linted.stdout, r"total: \d+ passed, 0 failed")

    def test_a_planted_fault_fails_and_names_its_linter(self):
        cases = [
            ("a job that needs no such job", replace(WORKFLOW, "needs: build", "needs: biuld"),
             "actionlint", "biuld"),
            ("an expression of no such context",
             replace(WORKFLOW, "path: dist/release/", "path: ${{ github.nothing }}"),
             "actionlint", "nothing"),
            ("a runner of no such label", replace(WORKFLOW, "runs-on: windows-latest",
                                                  "runs-on: windows-lastest"),
             "actionlint", "windows-lastest"),
            ("a runtime job's matrix property misspelt", replace(
                WORKFLOW, "name: runtime-release-${{ matrix.python }}",
                "name: runtime-release-${{ matrix.pyhton }}"), "actionlint", "pyhton"),
            ("a runtime job that needs no such job", replace(
                WORKFLOW, "needs: package-runtime", "needs: package-runtimes"),
             "actionlint", "package-runtimes"),
            ("the example job's step output of no such step", replace(
                WORKFLOW, "steps.example-python.outputs", "steps.example-pyhton.outputs"),
             "actionlint", "example-pyhton"),
            ("the users' workflow in a manual, with a step output of no such step",
             replace("docs/ci.md", "${{ secrets.APP_SIGNING_KEY }}",
                     "${{ steps.key.outputs.value }}"), "actionlint", "property \"key\""),
            ("a link to no such manual", replace("README.md", "(docs/installer.md)",
                                                 "(docs/install.md)"),
             "links", "README.md:"),
            ("an anchor of no heading", replace(
                "README.md", "docs/testing.md#testing-on-windows",
                "docs/testing.md#testing-under-windows"), "links", "has no heading"),
            ("a manual's link to a file moved away", replace(
                "docs/packaging.md", "(../BENCHMARKS.md)", "(BENCHMARKS.md)"),
             "links", "docs/packaging.md:"),
            ("an anchor in its own file", replace(
                "docs/testing.md", "(#testing-on-windows)", "(#testing-on-wine)"),
             "links", "#testing-on-wine"),
            ("an image that is not there", replace(
                "README.md", "docs/message-box.png", "docs/message-box.jpg"),
             "links", "no such file"),
        ]
        for label, change, linter, shown in cases:
            with self.subTest(case=label):
                folder = os.path.join(self.folder, label.replace(" ", "-"))
                copy_of_tree(folder)
                change(folder)
                linted = lint(folder)
                self.assertNotEqual(linted.returncode, 0, linted.stdout)
                self.assertIn(f"lint: {linter} found problems", linted.stderr)
                self.assertIn(shown, linted.stdout)


class Pointers(unittest.TestCase):
    def test_every_manual_the_scripts_name_exists(self):
        texts = {}
        for module in ("quenlow.packager", "quenlow.verification", "quenlow.assembly",
                       "quenlow.project"):
            shown = subprocess.run([sys.executable, "-P", "-m", module, "--help"],
                                   capture_output=True, text=True, cwd=ROOT,
                                   env=dict(os.environ, PYTHONPATH=ROOT))
            self.assertEqual(shown.returncode, 0, shown.stderr)
            texts[module + " --help"] = shown.stdout
        for script in ("package", "runtime", "verify-release", "release", "test", "test-kit"):
            with open(os.path.join(ROOT, "scripts", script), encoding="utf-8") as source:
                texts["scripts/" + script] = source.read()
        for where, text in texts.items():
            named = re.findall(r"docs/[\w-]+\.md", text)
            with self.subTest(where=where):
                self.assertTrue(named, "names no manual")
                for manual in named:
                    self.assertTrue(os.path.isfile(os.path.join(ROOT, manual)), manual)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
