"""A test of the example application, run inside its release by
`scripts/release test`: the release's own python.exe imports app.py from
the studio, builds its window for a project, and reads it back from Tk."""
import app


def test_the_window_shows_the_project_it_was_given(tmp_path):
    project = tmp_path / "My Project.qlw"
    project.write_text("the project's text\n", encoding="utf-8")
    root = app.build(["app.py", str(project)])
    try:
        root.update()
        assert root.title() == f"My Project.qlw - {app.TITLE}"
        editor = next(child for child in root.winfo_children() if child.winfo_class() == "Text")
        assert editor.get("1.0", "end-1c") == "the project's text\n"
    finally:
        root.destroy()


def test_the_window_carries_the_release_s_name_and_id():
    """The release writes quenlow-release.json beside app.py: the window's
    title and its taskbar identity are the application's own."""
    import windows_shell
    described = windows_shell.release_description()
    assert described, "no quenlow-release.json beside app.py"
    assert app.TITLE == described["name"]
    assert windows_shell.APP_USER_MODEL_ID == described["app_user_model_id"]
    assert " " not in windows_shell.APP_USER_MODEL_ID


def test_a_project_that_cannot_be_read_is_said_so_in_the_window(tmp_path):
    missing = tmp_path / "gone.qlw"
    root = app.build(["app.py", str(missing)])
    try:
        editor = next(child for child in root.winfo_children() if child.winfo_class() == "Text")
        assert "cannot be opened" in editor.get("1.0", "end-1c")
    finally:
        root.destroy()
