"""Thonny's workbench, inside its release: run by `scripts/release test`
with the release's own python.exe under Wine."""
import os
import sys
import tempfile

# Thonny's settings go where this run alone sees them, read when thonny
# is imported.
os.environ["THONNY_USER_DIR"] = tempfile.mkdtemp(prefix="thonny-user-")

import thonny  # noqa: E402
from thonny import workbench  # noqa: E402


def test_the_workbench_opens_an_editor_that_holds_what_is_typed(monkeypatch):
    # The workbench opens the files its command line names: pytest's are not.
    monkeypatch.setattr(sys, "argv", ["thonny"])
    thonny.prepare_thonny_user_dir()
    bench = workbench.Workbench()
    try:
        bench.update()
        assert "Thonny" in bench.title()
        notebook = bench.get_editor_notebook()
        editor = notebook.get_current_editor() or notebook.new_file()
        text = editor.get_text_widget()
        text.insert("1.0", "print('hello from the release')\n")
        bench.update()
        assert text.get("1.0", "end-1c") == "print('hello from the release')\n"
    finally:
        runner = thonny.get_runner()
        if runner is not None:
            runner.destroy_backend()
        bench.destroy()
