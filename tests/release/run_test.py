#!/usr/bin/python3
"""Tests scripts/release run on releases of the stand-in interpreter, each
run in a throwaway prefix of its own:

    run_test.py QUENLOW_EXE STANDIN_INTERPRETER

  - on a display of its own (--headless), a release whose application
    fails shows the launcher's message box: run prints its text, answers
    it with OK and ends with the launcher's 1, from the ZIP and the MSI;
  - an application that never ends by itself is asked to close at
    --close-after, as its close button would, and the launcher's 0 is
    run's;
  - with DISPLAY naming a display (one the test starts), the application
    shows there, where the test sees it and closes it as a user would.
The start stage of scripts/release, on the same ZIP: a window that shows
and closes with 0 passes; no window, an exit with 1, a crash and an
application that never ends are refused with what showed.
The stand-in's QUENLOW_TEST_ENDING says how the application ends.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

import harness
import runtime_fixture
from harness import ROOT
from quenlow.project import start
from quenlow.refusal import Refusal

LAUNCHER, STANDIN = (os.path.abspath(path) for path in sys.argv[1:3])
LOADER = "/usr/lib/wine/wine64"
# Longer than a run here ever takes: a new prefix, the install, the start.
RUN_TIMEOUT = 300
# How long a window that showed may take to be painted.
PAINT_SECONDS = 30
STOPPED = ("Quenlow stopped unexpectedly. Please keep the ZIP for troubleshooting and reopen "
           "the application.")
work = None
releases = {}
releases_with_python = {}


def setUpModule():
    global work
    work = tempfile.mkdtemp(prefix="quenlow-run-test-")
    inputs = runtime_fixture.standin_inputs(os.path.join(work, "in"), STANDIN)
    archive = os.path.join(work, "dist", "Quenlow-1.0-win64.zip")
    os.makedirs(os.path.dirname(archive))
    made = harness.package("--runtime", os.path.join(inputs, "runtime"), "--studio",
                           os.path.join(inputs, "studio"), "--out", archive, "--msi",
                           launcher=LAUNCHER)
    if made.returncode != 0:
        raise RuntimeError(made.stdout + made.stderr)
    releases["ZIP"] = archive
    releases["MSI"] = archive[:-len(".zip")] + ".msi"
    # With a runtime\python.exe (the stand-in again), which a run starts
    # once more to read what the application wrote.
    shutil.copy(STANDIN, os.path.join(inputs, "runtime", "python.exe"))
    with_python = os.path.join(work, "with-python", "Quenlow-1.0-win64.zip")
    os.makedirs(os.path.dirname(with_python))
    made = harness.package("--runtime", os.path.join(inputs, "runtime"), "--studio",
                           os.path.join(inputs, "studio"), "--out", with_python,
                           launcher=LAUNCHER)
    if made.returncode != 0:
        raise RuntimeError(made.stdout + made.stderr)
    releases_with_python["ZIP"] = with_python


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


def run_command(*arguments):
    return [os.path.join(ROOT, "scripts", "release"), "run", *arguments]


def run_environment(temporary, **variables):
    return harness.environment_with({"TMPDIR": temporary, **variables})


class Run(unittest.TestCase):
    def setUp(self):
        self.temporary = tempfile.mkdtemp(dir=work)

    def run_release(self, *arguments, **variables):
        return subprocess.run(run_command(*arguments), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT,
                              env=run_environment(self.temporary, **variables))

    def assertNothingLeft(self):
        self.assertEqual(os.listdir(self.temporary), [], "the display or prefix was left")

    def test_the_launchers_box_is_printed_and_answered_on_a_display_of_its_own(self):
        for kind, release in sorted(releases.items()):
            with self.subTest(kind):
                began = time.monotonic()
                # A limit far beyond the test's: the box ends the run, not it.
                ran = self.run_release("--headless", "--close-after", "3600", release,
                                       QUENLOW_TEST_ENDING="exit 1", DISPLAY=":999")
                took = time.monotonic() - began
                self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
                self.assertIn(f'Quenlow.exe showed a message box, "Quenlow": {STOPPED}\n',
                              ran.stdout)
                self.assertIn("answered it with OK", ran.stdout)
                self.assertIn("Quenlow.exe ended with exit status 1\n", ran.stdout)
                self.assertNotIn("asking the application to close", ran.stdout)
                self.assertNotIn("Traceback", ran.stderr)
                self.assertLess(took, RUN_TIMEOUT)
                if kind == "MSI":
                    self.assertIn("removed the installed release", ran.stdout)
                    counts = [line for line in ran.stdout.splitlines() if ": files " in line]
                    self.assertTrue(counts, ran.stdout)
                    self.assertEqual(len(counts), len(set(counts)), counts)
                self.assertNothingLeft()

    def test_a_run_of_the_msi_leaves_nothing_in_the_home_folder(self):
        """Wine's winemenubuilder would write the installer's shortcut as a
        .desktop file, a menu and icons into ~/.local/share, each naming a
        prefix that is gone: the recipe turns it off. The cache is kept
        outside the home here, so the home must be left empty."""
        home = tempfile.mkdtemp(dir=work)
        ran = self.run_release("--headless", "--close-after", "5", releases["MSI"],
                               QUENLOW_TEST_ENDING="window", HOME=home,
                               XDG_CACHE_HOME=tempfile.mkdtemp(dir=work))
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertIn("removed the installed release", ran.stdout)
        self.assertEqual([os.path.join(parent, name) for parent, folders, files in os.walk(home)
                          for name in folders + files], [])
        self.assertNothingLeft()

    def test_what_is_not_a_release_is_refused_by_what_it_is(self):
        project = os.path.join(work, "a-project")
        os.makedirs(os.path.join(project, "dist"), exist_ok=True)
        zip_path = os.path.join(project, "dist", "Quenlow-1.0-win64.zip")
        with open(zip_path, "wb"):
            pass
        empty = tempfile.mkdtemp(dir=work)
        for given, expected in (
                (project, f"{project}: a folder, not a release: give the ZIP or MSI to run, "
                          f"e.g. {zip_path}\n"),
                (empty, f"{empty}: a folder, not a release: give the ZIP or MSI to run\n"),
                (os.path.join(empty, "gone.zip"), f"{empty}/gone.zip: no such file\n")):
            with self.subTest(given=given):
                ran = self.run_release("--headless", given)
                self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
                self.assertEqual(ran.stderr, f"scripts/release: {expected}")
                self.assertNothingLeft()

    def test_an_application_that_never_ends_is_closed_at_the_limit(self):
        ran = self.run_release("--headless", "--close-after", "5", releases["ZIP"],
                               QUENLOW_TEST_ENDING="window")
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertRegex(ran.stdout, r'the application\'s window "Stand-in window" '
                                     r'\(pythonw\.exe\) showed after \d+\.\d s')
        self.assertIn("asking the application to close after 5 s, as its close button would",
                      ran.stdout)
        self.assertIn("Quenlow.exe ended with exit status 0\n", ran.stdout)
        self.assertNotIn("message box", ran.stdout)
        # The prefix's first line names the Wine it was made with.
        self.assertRegex(ran.stdout, r"(?m)^wine: the Wine prefix \S+, copied from its "
                                     r"template, with wine-\d+\.\d+")
        self.assertNothingLeft()

    def test_a_screenshot_that_was_never_taken_is_no_success(self):
        screenshot = os.path.join(work, "never-taken.png")
        said = "the builder runs from the source tree"
        ran = self.run_release("--headless", "--screenshot", screenshot,
                               releases_with_python["ZIP"], QUENLOW_TEST_ENDING="exit 0",
                               QUENLOW_TEST_SAY=said)
        self.assertNotEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertIn(f"scripts/release run: no screenshot was saved to {screenshot}: the "
                      "application ended first, with exit status 0, before any window of it "
                      "showed", ran.stderr)
        # What the application printed, read by runtime\python.exe.
        self.assertIn("what the application wrote ends:\n  " + said, ran.stdout)
        self.assertFalse(os.path.exists(screenshot))
        self.assertNothingLeft()

    def test_the_screenshot_waits_for_the_window_to_be_painted_and_settled(self):
        screenshot = os.path.join(work, "late.png")
        ran = self.run_release("--headless", "--screenshot", screenshot, releases["ZIP"],
                               QUENLOW_TEST_ENDING="window after 10")
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        mapped = float(re.search(r"showed after (\d+\.\d) s", ran.stdout).group(1))
        settled = float(re.search(r"painted and settled after (\d+\.\d) s",
                                  ran.stdout).group(1))
        self.assertGreaterEqual(settled - mapped, 9.5, ran.stdout)
        self.assertGreater(image_spread(screenshot), 0.0, "the screenshot is one flat colour")
        self.assertNothingLeft()

    def test_a_window_in_one_colour_is_painted_and_one_never_painted_is_not(self):
        screenshot = os.path.join(self.temporary, "..", "blank.png")
        ran = self.run_release("--headless", "--screenshot", screenshot, releases["ZIP"],
                               QUENLOW_TEST_ENDING="window blank")
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertRegex(ran.stdout, r"its window was painted and settled after \d+\.\d s "
                                     r"\(drawn in one colour\)")
        self.assertTrue(os.path.isfile(screenshot))
        self.assertNothingLeft()
        # Mapped, then blocked before its first paint: its update region
        # stays and it never answers, so no screenshot, whatever it shows.
        screenshot = os.path.abspath(os.path.join(self.temporary, "..", "unpainted.png"))
        ran = self.run_release("--headless", "--screenshot", screenshot, "--window-seconds",
                               "10", releases["ZIP"], QUENLOW_TEST_ENDING="window unpainted")
        self.assertNotEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        found = re.search(rf"scripts/release run: no screenshot was saved to {re.escape(screenshot)}"
                          r": its window showed but was not painted and settled within 10 s "
                          r"\(its paint still pending, not answering messages[^)]*\); its last "
                          r"capture: (\S+)\n", ran.stderr)
        self.assertIsNotNone(found, ran.stderr)
        self.assertEqual(found.group(1), os.path.splitext(screenshot)[0] + ".last-capture.png")
        with open(found.group(1), "rb") as picture:
            self.assertEqual(picture.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertFalse(os.path.exists(screenshot))
        self.assertNotIn("Traceback", ran.stderr)
        self.assertNothingLeft()

    def test_a_display_given_shows_the_application_there_until_the_user_closes_it(self):
        with harness.display() as shown_on:
            running = subprocess.Popen(run_command(releases["ZIP"]), text=True,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL,
                                       env=run_environment(self.temporary, DISPLAY=shown_on,
                                                           QUENLOW_TEST_ENDING="window"))
            try:
                self.wait_for_window(shown_on, running)
                screenshot = os.path.join(self.temporary, "..", "users-display.png")
                self.assertGreater(self.painted_spread(shown_on, screenshot), 0.0,
                                   "the screenshot shows nothing")
                self.close_as_the_user_would(shown_on)
                stdout, stderr = running.communicate(timeout=RUN_TIMEOUT)
            finally:
                if running.poll() is None:
                    running.kill()
                    running.wait()
        self.assertEqual(running.returncode, 0, stdout + stderr)
        self.assertIn(f"showing it on your display {shown_on}", stdout)
        self.assertIn("Quenlow.exe ended with exit status 0\n", stdout)
        self.assertNothingLeft()

    def painted_spread(self, shown_on, screenshot):
        """The standard deviation of the display's pixels, once the window
        is painted or the time is up. Quirk: Wine's X window is in the
        tree as soon as it is mapped, before Wine paints it, so a
        screenshot taken then, on a busy machine, is one flat colour."""
        deadline = time.monotonic() + PAINT_SECONDS
        while True:
            subprocess.run(["import", "-display", shown_on, "-window", "root", screenshot],
                           check=True, timeout=60)
            spread = float(subprocess.run(["convert", screenshot, "-format",
                                           "%[fx:standard_deviation]", "info:"], check=True,
                                          capture_output=True, text=True, timeout=60).stdout)
            if spread > 0.0 or time.monotonic() > deadline:
                return spread
            time.sleep(0.5)

    def wait_for_window(self, shown_on, running):
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline and running.poll() is None:
            tree = subprocess.run(["xwininfo", "-display", shown_on, "-root", "-tree"],
                                  capture_output=True, text=True, timeout=30).stdout
            if '"Stand-in window"' in tree:
                return
            time.sleep(0.5)
        self.fail("the application's window never showed on the display given: "
                  + (running.communicate()[0] if running.poll() is not None else "timed out"))

    def close_as_the_user_would(self, shown_on):
        # The close button posts WM_CLOSE; taskkill without /F does the same,
        # in run's own throwaway prefix. Quirk: Wine 8 finds a prefix's
        # server under TMPDIR, so the run's own TMPDIR is needed to reach it.
        prefix = glob.glob(os.path.join(self.temporary, "quenlow-run-*", "prefix"))
        self.assertEqual(len(prefix), 1, prefix)
        closed = subprocess.run(
            [LOADER, "taskkill", "/IM", "pythonw.exe"], capture_output=True, text=True,
            timeout=60, env=harness.environment_with({
                "WINEPREFIX": prefix[0], "TMPDIR": os.path.join(os.path.dirname(prefix[0]),
                                                                "tmp"),
                "DISPLAY": shown_on, "WINEDEBUG": "-all"}))
        self.assertEqual(closed.returncode, 0, closed.stdout + closed.stderr)


def image_spread(path):
    """The standard deviation of a picture's pixels: 0 for one flat colour."""
    return float(subprocess.run(["convert", path, "-format", "%[fx:standard_deviation]",
                                 "info:"], check=True, capture_output=True, text=True,
                                timeout=60).stdout)


class LastWords(unittest.TestCase):
    def test_only_files_the_run_wrote_are_shown(self):
        from quenlow.wine import started as under_wine, window_watch
        prefix = tempfile.mkdtemp(dir=work)
        studio = os.path.join(prefix, "drive_c", "users", "Public", "Quenlow", "studio")
        os.makedirs(studio)
        module, log = os.path.join(studio, "tool.py"), os.path.join(studio, "crash.log")
        for path, text in ((module, "def run():\n    raise ValueError\n"),
                           (log, "what went wrong\n")):
            with open(path, "w") as out:
                out.write(text)
        began = time.time()
        os.utime(module, (began - 3600, began - 3600))
        box = window_watch.Shown(
            "box", "pythonw.exe", "Error", 'Traceback: File "C:\\users\\Public\\Quenlow\\'
            'studio\\tool.py", line 2; details in C:\\users\\Public\\Quenlow\\studio\\'
            "crash.log", 1.0)
        self.assertEqual(under_wine.last_words([box], prefix, began - 1),
                         [("C:\\users\\Public\\Quenlow\\studio\\crash.log",
                           ["what went wrong"])])


class WhatTheRerunWrote(unittest.TestCase):
    """The re-run's words as a refusal shows them: a traceback whole."""

    def traceback_of(self, depth):
        """A real traceback of a failure `depth` calls deep, as lines."""
        script = os.path.join(tempfile.mkdtemp(dir=work), "deep.py")
        with open(script, "w") as out:
            out.write("".join(f"def step_{at}():\n    return step_{at + 1}()\n"
                              for at in range(depth)))
            out.write(f"def step_{depth}():\n    raise LookupError('{depth} calls deep')\n"
                      "step_0()\n")
        ran = subprocess.run([sys.executable, script], capture_output=True, text=True)
        self.assertNotEqual(ran.returncode, 0)
        return ran.stderr.splitlines()

    def test_a_traceback_is_kept_from_its_header_or_cut_in_its_middle(self):
        from quenlow.wine import started as under_wine
        noise = [f"starting up, step {at}" for at in range(40)]
        whole = self.traceback_of(30)
        told = under_wine.account_of(noise + whole)
        self.assertEqual(told, whole)
        self.assertEqual(told[0], "Traceback (most recent call last):")
        self.assertEqual(told[-1], "LookupError: 30 calls deep")
        longer = self.traceback_of(300)
        told = under_wine.account_of(noise + longer)
        self.assertEqual(len(told), under_wine.TRACEBACK_LINES + 1)
        self.assertEqual(told[0], "Traceback (most recent call last):")
        self.assertEqual(told[-1], "LookupError: 300 calls deep")
        cut, = [line for line in told if "left out" in line]
        left_out = int(re.fullmatch(r"\[(\d+) line\(s\) of the traceback left out\]",
                                    cut).group(1))
        self.assertEqual(left_out, len(longer) - under_wine.TRACEBACK_LINES)
        # What was kept is the traceback's own start and end, in order.
        at = told.index(cut)
        self.assertEqual(told[:at], longer[:at])
        self.assertEqual(told[at + 1:], longer[len(longer) - (len(told) - at - 1):])

    def test_words_without_a_traceback_are_their_last_lines(self):
        from quenlow.wine import started as under_wine
        said = [f"line {at}" for at in range(25)] + ["", "   "]
        told = under_wine.account_of(said)
        self.assertEqual(told, ["[5 earlier line(s) left out]"] + said[5:25])
        self.assertEqual(under_wine.account_of(said[:3]), said[:3])


class Progress(unittest.TestCase):
    def test_a_long_step_in_a_log_prints_a_line_every_few_seconds(self):
        import contextlib
        import io
        from quenlow import progress
        printed = io.StringIO()
        clock = iter([100.0, 101.0, 106.0, 107.0, 112.5])
        with mock.patch.dict(os.environ, {progress.VARIABLE: "log"}), \
                mock.patch.object(progress.sys.stdout, "isatty", return_value=False), \
                mock.patch.object(progress.time, "monotonic", lambda: next(clock)), \
                contextlib.redirect_stdout(printed):
            for done in (0, 3, 7, 9, 12):
                progress.logged("installing Probe-1.0-win64.msi: files", done, 12)
        self.assertEqual(printed.getvalue(), "installing Probe-1.0-win64.msi: files 7/12\n"
                                             "installing Probe-1.0-win64.msi: files 12/12\n")

    def test_a_count_that_stands_still_is_not_logged_again(self):
        """msiexec stages its files before it places them: the count stays
        at 0 for many seconds, and then at the total while it ends."""
        import contextlib
        import io
        from quenlow import progress
        printed = io.StringIO()
        clock = iter([200.0, 206.0, 212.0, 218.0, 224.0, 230.0, 236.0])
        with mock.patch.dict(os.environ, {progress.VARIABLE: "log"}), \
                mock.patch.object(progress.sys.stdout, "isatty", return_value=False), \
                mock.patch.object(progress.time, "monotonic", lambda: next(clock)), \
                contextlib.redirect_stdout(printed):
            for done in (0, 0, 0, 5, 5, 9, 9):
                progress.logged("removing Probe-1.0-win64.msi: files", done, 9)
        lines = printed.getvalue().splitlines()
        self.assertEqual(lines, ["removing Probe-1.0-win64.msi: files 5/9",
                                 "removing Probe-1.0-win64.msi: files 9/9"])


class StartStage(unittest.TestCase):
    """scripts/release's start stage on the stand-in's ZIP: what it hands
    the summary, and what it says when the release does not start."""

    def start(self, ending, seconds=60):
        scratch = tempfile.mkdtemp(dir=work)
        # Where the project's start/ would keep a last capture: outside the
        # scratch folder, which goes with a refused release.
        self.kept_capture = os.path.join(tempfile.mkdtemp(dir=work), "start",
                                         "Probe-1.0-win64.last-capture.png")
        screenshot = os.path.join(scratch, "start.png")
        with mock.patch.dict(os.environ, {"QUENLOW_TEST_ENDING": ending}):
            loader = start.check_tools()
            try:
                return start.stage(loader, releases["ZIP"], screenshot, seconds, scratch,
                                   self.kept_capture), screenshot, scratch
            except Refusal as refusal:
                return str(refusal), screenshot, scratch

    def test_a_window_that_shows_and_closes_with_0_passes(self):
        result, screenshot, scratch = self.start("window")
        self.assertIsInstance(result, start.StartResult, result)
        self.assertEqual((result.window, result.image), ("Stand-in window", "pythonw.exe"))
        self.assertGreater(result.seconds, 0)
        self.assertGreaterEqual(result.settled, result.seconds)
        self.assertEqual((result.boxes, result.closing_boxes), ((), ()))
        with open(screenshot, "rb") as picture:
            self.assertEqual(picture.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertGreater(image_spread(screenshot), 0.0)
        self.assertEqual(sorted(os.listdir(scratch)), ["start.png"], "the prefix was left")

    def test_a_window_that_draws_late_is_waited_for(self):
        result, screenshot, _ = self.start("window after 10")
        self.assertIsInstance(result, start.StartResult, result)
        self.assertGreaterEqual(result.settled - result.seconds, 9.5)
        self.assertGreater(image_spread(screenshot), 0.0, "the screenshot is one flat colour")

    def test_a_window_in_one_colour_passes_however_it_is_drawn(self):
        """A blank canvas, and one widget that fills its window: painted as
        Windows says it, though every capture is one colour."""
        for ending in ("window blank", "window flat child"):
            with self.subTest(ending):
                result, screenshot, _ = self.start(ending)
                self.assertIsInstance(result, start.StartResult, result)
                self.assertGreaterEqual(result.settled, result.seconds)
                with open(screenshot, "rb") as picture:
                    self.assertEqual(picture.read(8), b"\x89PNG\r\n\x1a\n")

    def test_a_window_never_painted_is_refused_with_its_last_capture_kept(self):
        result, _, scratch = self.start("window unpainted", 15)
        self.assertIsInstance(result, str, result)
        found = re.search(r'the start stage: the application\'s window "Stand-in window" showed '
                          r"after \d+\.\d s but was not painted and settled within 15 s \(its "
                          r"paint still pending, not answering messages[^)]*\); its last "
                          r"capture: (\S+)$", result, re.M)
        self.assertIsNotNone(found, result)
        # Kept where the user will look, outside the release's scratch.
        self.assertEqual(found.group(1), self.kept_capture)
        with open(found.group(1), "rb") as picture:
            self.assertEqual(picture.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertIn("the start stage: Quenlow.exe did not end when the application was asked "
                      "to close, and was stopped", result)
        self.assertEqual(os.listdir(scratch), [], "the prefix was left")

    def test_a_box_before_the_window_is_refused_and_one_as_it_closes_is_told(self):
        result, _, _ = self.start("box, window")
        self.assertIsInstance(result, str, result)
        self.assertIn("the start stage: a message box showed before the window was painted and "
                      "settled: the user would see it first", result)
        self.assertIn('pythonw.exe showed a message box, "Stand-in": a box before the window',
                      result)
        result, _, _ = self.start("window, box as it closes")
        self.assertIsInstance(result, start.StartResult, result)
        told = 'pythonw.exe showed a message box, "Stand-in": a box as it closes'
        self.assertEqual((result.boxes, result.closing_boxes), ((told,), (told,)))

    def test_a_window_that_settles_and_then_fails_as_it_closes_is_refused(self):
        """No race: the window paints and settles, and only the request to
        close makes the application end with 1."""
        result, _, scratch = self.start("window, exit 1 as it closes")
        self.assertIsInstance(result, str, result)
        lines = result.splitlines()
        self.assertIn("the start stage: Quenlow.exe ended with exit status 1", lines)
        self.assertIn(f'the start stage: Quenlow.exe showed a message box, "Quenlow": {STOPPED}',
                      lines)
        # The window did settle: the refusal is for the ending alone.
        self.assertNotIn("painted and settled", result)
        self.assertNotIn("ended before", result)
        # What the user is to look at: its ending as it closed.
        self.assertIn("the start stage: the application's window showed as its user sees it, "
                      "and it ended with 1 once it was asked to close", result)
        # Its screenshot was taken once it settled; the prefix is gone.
        self.assertEqual(os.listdir(scratch), ["start.png"], "the prefix was left")

    def test_a_release_that_does_not_start_is_refused_with_what_showed(self):
        box = f'Quenlow.exe showed a message box, "Quenlow": {STOPPED}'
        cases = [
            # (the stand-in's ending, the limit, the lines the refusal must have)
            ("exit 1", 60, ["the application ended before any window of it showed",
                            "Quenlow.exe ended with exit status 1", box]),
            ("crash", 60, ["the application ended before any window of it showed",
                           "Quenlow.exe ended with exit status 1", box]),
            ("wait", 5, ["no window of the application showed within 5 s",
                         "Quenlow.exe did not end when the application was asked to close, "
                         "and was stopped",
                         "nothing showed: no window, no message box"]),
            # A clean end, but no window: nothing proves the application,
            # and leaving the stage out would ship one that does nothing.
            ("exit 0", 60, ["the application ended before any window of it showed",
                            "an entry point that ends at once is the likely cause"]),
        ]
        for ending, seconds, expected in cases:
            with self.subTest(ending):
                result, screenshot, scratch = self.start(ending, seconds)
                self.assertIsInstance(result, str, result)
                lines = result.splitlines()
                self.assertTrue(all(line.startswith("the start stage: ") for line in lines),
                                result)
                for line in expected:
                    self.assertTrue(any(found.startswith("the start stage: " + line)
                                        for found in lines), f"{line!r} not in {result}")
                if ending == "exit 0":
                    self.assertNotIn("skip-start", result)
                self.assertEqual(os.listdir(scratch), [], "the prefix was left")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
