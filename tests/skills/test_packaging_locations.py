import os
import sys
from pathlib import Path

import pytest

from quarlo.skills import packaging


def test_central_store_by_platform_and_override(home, monkeypatch):
    assert packaging.get_central_skills_dir() == home / ".quarlo" / "skills"
    monkeypatch.setenv("LOCALAPPDATA", str(home / "never-read"))
    assert packaging.get_central_skills_dir() == home / ".quarlo" / "skills"
    monkeypatch.setenv("QUARLO_CENTRAL_SKILLS_DIR", "  ~/store \t")
    assert packaging.get_central_skills_dir() == home / "store"
    monkeypatch.setenv("QUARLO_CENTRAL_SKILLS_DIR", "relative/store")
    assert packaging.get_central_skills_dir() == Path("relative/store")
    monkeypatch.setenv("QUARLO_CENTRAL_SKILLS_DIR", " \u3000 ")
    assert packaging.get_central_skills_dir() == home / ".quarlo" / "skills"
    assert not (home / ".quarlo").exists()


def test_central_store_on_windows(home, monkeypatch, windows):
    monkeypatch.setenv("LOCALAPPDATA", " ~/AppData/Local ")
    assert packaging.get_central_skills_dir() == Path("~/AppData/Local/quarlo/skills")
    monkeypatch.setenv("QUARLO_CENTRAL_SKILLS_DIR", str(home / "override"))
    assert packaging.get_central_skills_dir() == home / "override"
    monkeypatch.delenv("QUARLO_CENTRAL_SKILLS_DIR")
    monkeypatch.delenv("LOCALAPPDATA")
    assert packaging.get_central_skills_dir() == home / "quarlo" / "skills"


def test_builtin_templates_ship_beside_the_module(home, monkeypatch):
    beside = Path(packaging.__file__).resolve().parent / "templates"
    assert packaging.get_builtin_templates_dir() == beside
    assert (beside / "manifest.json").is_file()
    assert (beside / "vorn-feedback" / "data" / "FEEDBACK_RULE.md").is_file()
    assert packaging.validate_release_manifest() == []
    # A frozen build's data folder wins only when it holds the templates.
    frozen = home / "frozen"
    monkeypatch.setattr(sys, "_MEIPASS", str(frozen), raising=False)
    assert packaging.get_builtin_templates_dir() == beside
    (frozen / "quarlo" / "skills" / "templates").mkdir(parents=True)
    assert packaging.get_builtin_templates_dir() == frozen / "quarlo" / "skills" / "templates"
    monkeypatch.setenv("QUARLO_BUILTIN_TEMPLATES_DIR", "~/missing")
    assert packaging.get_builtin_templates_dir() == home / "missing"
    assert packaging.list_template_dirs() == []


def test_template_listing_order_links_and_files(home):
    root = home / "templates"
    for name in ["b-skill", "a-skill", "Zeta", ".cache"]:
        (root / name).mkdir(parents=True)
    (root / "manifest.json").write_text("{}")
    os.symlink(home / "elsewhere-skill", root / "linked")
    os.symlink(home / "gone", root / "dangling")
    (home / "elsewhere-skill").mkdir()
    names = [p.name for p in packaging.list_template_dirs(root)]
    assert names == [".cache", "Zeta", "a-skill", "b-skill", "linked"]
    assert packaging.list_template_dirs(templates_dir=str(root))[0] == root / ".cache"
    assert packaging.list_template_dirs(Path("templates")) == [Path("templates") / n for n in names]


def test_template_listing_on_windows_ignores_case(home, windows):
    for name in ["b", "A", "c"]:
        (home / "t" / name).mkdir(parents=True)
    assert [p.name for p in packaging.list_template_dirs(home / "t")] == ["A", "b", "c"]


def test_template_listing_errors(home):
    (home / "file").write_text("x")
    with pytest.raises(NotADirectoryError):
        packaging.list_template_dirs(home / "file")
    with pytest.raises(TypeError, match="templates_dir must be str, os.PathLike or None, not int"):
        packaging.list_template_dirs(3)
