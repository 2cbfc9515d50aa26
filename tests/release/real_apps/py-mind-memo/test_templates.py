"""py-mind-memo's templates and manual, named in Japanese, inside its
release: run by `scripts/release test` with the release's own python.exe
under Wine."""
import json
import os


def test_its_japanese_templates_and_manual_are_read_by_their_names():
    import py_mind_memo

    assets = os.path.join(os.path.dirname(py_mind_memo.__file__), "assets")
    templates = sorted(os.listdir(os.path.join(assets, "templates")))
    assert "空のマインドマップ.json" in templates
    assert "発想を拡げる_5W1H.json" in templates
    for name in templates:
        with open(os.path.join(assets, "templates", name), encoding="utf-8") as source:
            json.load(source)
    with open(os.path.join(assets, "documents", "操作方法マニュアル.json"),
              encoding="utf-8") as source:
        json.load(source)
