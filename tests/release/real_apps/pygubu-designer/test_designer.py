"""pygubu-designer's main window, inside its release: run by
`scripts/release test` with the release's own python.exe under Wine."""
from pygubu.component.builderobject import CLASS_MAP
from pygubudesigner import main


def test_the_designer_window_offers_the_widgets_of_its_all_extra():
    main.init_plugin_widgets()
    from pygubudesigner.services.main_window import MainWindow

    app = MainWindow()
    try:
        app.mainwindow.update()
        assert app.mainwindow.title().startswith("Pygubu Designer")
        # tkintertable and ttkwidgets come as source distributions only,
        # built into wheels by the release: their widgets must be offered.
        offered = {name.partition(".")[0] for name in CLASS_MAP}
        assert {"tkintertable", "ttkwidgets", "customtkinter", "tksheet"} <= offered, offered
    finally:
        app.mainwindow.destroy()
