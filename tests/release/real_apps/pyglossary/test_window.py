"""PyGlossary's Tk window, inside its release: run by `scripts/release
test` with the release's own python.exe under Wine."""
import os
import sys


def test_its_data_is_where_windows_installs_it_and_its_window_shows():
    from pyglossary import core

    # The wheel's data scheme, installed at sys.prefix as Windows installs it.
    assert os.path.normcase(core.dataDir) == os.path.normcase(
        os.path.join(sys.prefix, "share", "pyglossary"))
    assert os.path.isfile(os.path.join(core.dataDir, "config.json"))

    from pyglossary.ui.ui_tk.ui import UI

    window = UI(progressbar=False)
    try:
        window.update()
        assert window.rootWin.title() == "PyGlossary (Tkinter)"
    finally:
        window.rootWin.destroy()
