import os
import sys
from pathlib import Path

import pytest

from quarlo.skills.link.linker import LinkResult, SkillsLinker
from support.skills import make_skill


@pytest.fixture
def store(tmp_path):
    root = tmp_path / "store"
    make_skill(root, "vorn-feedback")
    return root


@pytest.fixture
def linker():
    return SkillsLinker()


def test_link_into_a_missing_skills_folder(linker, store, tmp_path):
    skills = tmp_path / "home" / ".claude" / "skills"
    result = linker.link("vorn-feedback", store / "vorn-feedback", skills)
    assert result == LinkResult("vorn-feedback", skills / "vorn-feedback", store / "vorn-feedback", "symlink", False)
    assert os.readlink(skills / "vorn-feedback") == str(store / "vorn-feedback")
    assert (skills / "vorn-feedback" / "SKILL.md").is_file()
    assert linker.is_link_valid(result.link_path, store / "vorn-feedback")
    result.replaced = True  # a plain mutable record
    assert result.replaced


def test_a_relative_store_path_still_leads_to_the_store(linker, store, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    skills = tmp_path / "agent" / "skills"
    result = linker.link("vorn-feedback", "store/vorn-feedback", str(skills))
    assert result.target_path == Path("store/vorn-feedback")
    assert os.readlink(result.link_path) == str(store / "vorn-feedback")
    assert linker.is_link_valid(result.link_path, "store/vorn-feedback")


def _dangling(at, tmp_path):
    os.symlink(tmp_path / "gone", at)


def _link_elsewhere(at, tmp_path):
    other = make_skill(tmp_path / "other", "kept")
    os.symlink(other, at)


def _folder(at, tmp_path):
    make_skill(at.parent, at.name)
    make_skill(tmp_path / "other", "kept")
    os.symlink(tmp_path / "other" / "kept", at / "inner-link")


def _file(at, tmp_path):
    at.write_text("a plain file")


@pytest.mark.parametrize("existing", [_dangling, _link_elsewhere, _folder, _file])
def test_an_existing_entry_needs_force(linker, store, tmp_path, existing):
    skills = tmp_path / "skills"
    skills.mkdir()
    at = skills / "vorn-feedback"
    existing(at, tmp_path)
    with pytest.raises(ValueError) as err:
        linker.link("vorn-feedback", store / "vorn-feedback", skills)
    assert str(err.value) == "目标已存在（使用 --force 覆盖）: " + str(at)
    assert os.path.lexists(at) and not (at.is_symlink() and os.readlink(at) == str(store / "vorn-feedback"))


@pytest.mark.parametrize("existing", [_dangling, _link_elsewhere, _folder])
def test_force_replaces_the_entry_and_never_what_a_link_leads_to(linker, store, tmp_path, existing):
    skills = tmp_path / "skills"
    skills.mkdir()
    existing(skills / "vorn-feedback", tmp_path)
    result = linker.link("vorn-feedback", store / "vorn-feedback", skills, force=True)
    assert result.replaced and result.method == "symlink"
    assert os.readlink(skills / "vorn-feedback") == str(store / "vorn-feedback")
    if existing is not _dangling:
        assert (tmp_path / "other" / "kept" / "SKILL.md").is_file()


def test_force_over_a_plain_file_fails_and_links_nothing(linker, store, tmp_path):
    skills = tmp_path / "skills"
    skills.mkdir()
    _file(skills / "vorn-feedback", tmp_path)
    with pytest.raises(NotADirectoryError):
        linker.link("vorn-feedback", store / "vorn-feedback", skills, force=True)
    assert (skills / "vorn-feedback").read_text() == "a plain file"
    (tmp_path / "as-file").write_text("x")
    with pytest.raises(FileExistsError):
        linker.link("vorn-feedback", store / "vorn-feedback", tmp_path / "as-file")


@pytest.mark.parametrize(
    "name",
    ["", ".", "..", "a/b", "../x", "x\\y", "CON", "com1", "Lpt9.md", "nul.txt", "x.", "-x", "_x", "a" * 129, "名字",
     "a b", "a\x00"],
)
def test_names_that_are_not_one_safe_folder_are_refused(linker, store, tmp_path, name):
    with pytest.raises(ValueError) as err:
        linker.link(name, store / "vorn-feedback", tmp_path / "skills")
    assert str(err.value) == "无效的 Skill 名称: " + name
    assert not (tmp_path / "skills").exists()


@pytest.mark.parametrize("name", ["vorn-feedback", "a.b_c-1", "COM10", "console", "a" * 128])
def test_safe_names(linker, store, tmp_path, name):
    assert linker.link(name, store / "vorn-feedback", tmp_path / "skills").link_path == tmp_path / "skills" / name


def test_unlink(linker, store, tmp_path):
    skills = tmp_path / "skills"
    assert linker.unlink(skills / "x") is False and not skills.exists()
    linker.link("vorn-feedback", store / "vorn-feedback", skills)
    assert linker.unlink(skills / "vorn-feedback") is True
    assert not os.path.lexists(skills / "vorn-feedback") and (store / "vorn-feedback" / "SKILL.md").is_file()
    _dangling(skills / "d", tmp_path)
    assert linker.unlink(str(skills / "d")) is True and not os.path.lexists(skills / "d")
    make_skill(skills, "copy")
    assert linker.unlink(skills / "copy") is True and not (skills / "copy").exists()


def test_health(linker, store, tmp_path):
    skills = tmp_path / "skills"
    skills.mkdir()
    central = store / "vorn-feedback"
    os.symlink(central, skills / "good")
    os.symlink(tmp_path / "store" / "." / "vorn-feedback", skills / "spelled")
    os.symlink(os.path.join("..", "store", "vorn-feedback"), skills / "relative")
    os.symlink(tmp_path / "gone", skills / "dangling")
    os.symlink(skills / "loop-b", skills / "loop-a")
    os.symlink(skills / "loop-a", skills / "loop-b")
    make_skill(skills, "copy")
    (skills / "empty-copy").mkdir()
    cases = [
        ("good", central, True),
        ("spelled", central, True),
        ("relative", central, True),
        ("good", tmp_path / "other", False),
        ("dangling", tmp_path / "gone", False),
        ("loop-a", skills / "loop-b", False),
        ("copy", tmp_path / "anything", True),
        ("empty-copy", central, False),
        ("missing", central, False),
    ]
    assert [linker.is_link_valid(skills / name, target) for name, target, _ in cases] == [c[2] for c in cases]


def test_windows_directory_link(linker, store, tmp_path, monkeypatch, windows):
    real_rmdir = os.rmdir

    def rmdir(path):
        # A directory link is removed by rmdir on Windows.
        if os.path.islink(path):
            return os.unlink(path)
        return real_rmdir(path)

    monkeypatch.setattr(os, "rmdir", rmdir)
    result = linker.link("vorn-feedback", store / "vorn-feedback", tmp_path / "skills")
    assert result.method == "junction" and (tmp_path / "skills" / "vorn-feedback").is_symlink()
    # Windows paths compare without regard to case.
    assert linker.is_link_valid(result.link_path, str(store / "vorn-feedback").upper())
    assert linker.unlink(result.link_path) and (store / "vorn-feedback" / "SKILL.md").is_file()


def test_windows_copy_when_links_are_refused(linker, store, tmp_path, monkeypatch, windows):
    central = store / "vorn-feedback"
    (central / "data" / "__pycache__").mkdir()
    (central / "data" / "__pycache__" / "x.pyc").write_bytes(b"\0")
    (central / "tool.pyc").write_bytes(b"\0")
    (central / "tool.pyo").write_bytes(b"\0")
    (tmp_path / "shared.txt").write_text("followed")
    os.symlink(tmp_path / "shared.txt", central / "shared.txt")
    os.chmod(central / "SKILL.md", 0o640)

    def refuse(*args, **kwargs):
        raise OSError(1314, "A required privilege is not held by the client")

    monkeypatch.setattr(os, "symlink", refuse)
    result = linker.link("vorn-feedback", central, tmp_path / "skills")
    copy = result.link_path
    assert result.method == "copy_fallback"
    assert sorted(p.relative_to(copy).as_posix() for p in copy.rglob("*")) == [
        "SKILL.md", "data", "data/VERSION.json", "shared.txt"
    ]
    assert not (copy / "shared.txt").is_symlink() and (copy / "shared.txt").read_text() == "followed"
    assert os.stat(copy / "SKILL.md").st_mode & 0o777 == 0o640
    assert linker.is_link_valid(copy, "/anything")
    assert linker.unlink(copy) and not copy.exists()
    assert (central / "tool.pyc").exists() and (central / "SKILL.md").is_file()
