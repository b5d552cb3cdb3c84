import json
import os
from pathlib import Path

import pytest

from quarlo.skills import packaging
from quarlo.skills.packaging import SkillReleaseManifestError
from support.skills import make_skill


def tree(root):
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*"))


def with_junk(root, name):
    skill = make_skill(root, name)
    (skill / "data" / "__pycache__").mkdir()
    (skill / "data" / "__pycache__" / "x.pyc").write_bytes(b"\0")
    (skill / "notes.pyo").write_bytes(b"\0")
    (skill / "tool.PYC").write_bytes(b"\0")
    (skill / ".DS_Store").write_bytes(b"\0")
    (skill / ".pyc").write_bytes(b"\0")
    return skill


@pytest.fixture
def source(tmp_path):
    root = tmp_path / "source"
    for name in ["ship", "internal-only", ".hidden"]:
        make_skill(root, name)
    manifest = {"skills": {"ship": {"wheel": True, "binary": True}, "internal-only": {"wheel": False}}}
    (root / "manifest.json").write_text(json.dumps(manifest))
    return root


def test_a_missing_target_is_left_alone(tmp_path):
    assert packaging.prune_templates_dir(tmp_path / "none", profile="nope", artifact="x") == []


def test_dev_keeps_every_template_and_drops_junk(tmp_path):
    target = tmp_path / "target"
    with_junk(target, "a")
    (target / ".hidden").mkdir()
    (target / "__pycache__").mkdir()
    (target / "manifest.json").write_text("{}")
    kept = packaging.prune_templates_dir(target, artifact="wheel", manifest_templates_dir=tmp_path / "nothing")
    assert kept == [".hidden", "a"]
    assert tree(target) == [".hidden", "a", "a/.pyc", "a/SKILL.md", "a/data", "a/data/VERSION.json", "a/tool.PYC",
                            "manifest.json"]


def test_release_prune_keeps_what_the_source_admits(tmp_path, source):
    target = tmp_path / "target"
    for name in ["ship", "internal-only", "stray"]:
        with_junk(target, name)
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "keep.txt").write_text("mine")
    os.symlink(tmp_path / "outside", target / "internal-only" / "linked")
    (target / "manifest.json").write_text("{}")
    kept = packaging.prune_templates_dir(str(target), profile="python-release", artifact="wheel",
                                         manifest_templates_dir=source)
    assert kept == ["ship"]
    assert tree(target) == ["manifest.json", "ship", "ship/.pyc", "ship/SKILL.md", "ship/data",
                            "ship/data/VERSION.json", "ship/tool.PYC"]
    assert (tmp_path / "outside" / "keep.txt").read_text() == "mine"


def test_admitted_but_missing_from_the_target(tmp_path, source):
    target = tmp_path / "target"
    (target / "other").mkdir(parents=True)
    assert packaging.prune_templates_dir(target, profile="binary-minimal", artifact="binary",
                                         manifest_templates_dir=source) == []
    assert tree(target) == []


@pytest.mark.parametrize(
    "profile, artifact, message",
    [
        ("binary-minimal", "wheel", "profile 'binary-minimal' 不支持产物类型 'wheel'"),
        ("Dev", "wheel", "未知 Skill 构建 profile: Dev"),
        ("binary-full", "binary", "未找到 Skill 模板: {empty}"),
    ],
)
def test_refusals_touch_nothing(tmp_path, profile, artifact, message):
    empty = tmp_path / "empty"
    empty.mkdir()
    (empty / "manifest.json").write_text('{"skills": {}}')
    target = tmp_path / "target"
    with_junk(target, "a")
    before = tree(target)
    with pytest.raises(SkillReleaseManifestError) as err:
        packaging.prune_templates_dir(target, profile=profile, artifact=artifact, manifest_templates_dir=empty)
    assert str(err.value) == message.format(empty=empty)
    assert tree(target) == before


def test_a_bad_source_manifest_is_reported_once_the_junk_is_gone(tmp_path):
    source = tmp_path / "source"
    make_skill(source, "ship")
    (source / "manifest.json").write_text("{nope")
    target = tmp_path / "target"
    with_junk(target, "ship")
    make_skill(target, "other")
    with pytest.raises(SkillReleaseManifestError, match="JSON 无效"):
        packaging.prune_templates_dir(target, profile="python-release", artifact="wheel", manifest_templates_dir=source)
    assert tree(target) == ["other", "other/SKILL.md", "other/data", "other/data/VERSION.json", "ship", "ship/.pyc",
                            "ship/SKILL.md", "ship/data", "ship/data/VERSION.json", "ship/tool.PYC"]


def test_profile_comes_from_the_environment(tmp_path, source, home, monkeypatch):
    target = tmp_path / "target"
    for name in ["ship", "internal-only"]:
        make_skill(target, name)
    monkeypatch.setenv("QUARLO_SKILL_PROFILE", "binary-minimal")
    assert packaging.prune_templates_dir(target, artifact="binary", manifest_templates_dir=source) == ["ship"]


def test_packaging_list(tmp_path, home, monkeypatch):
    root = tmp_path / "t"
    with_junk(root, "s")
    (root / "s" / "data" / "a").mkdir()
    (root / "s" / "data" / "a" / "b.txt").write_text("x")
    (root / "s" / "data" / "a-b.txt").write_text("x")
    os.symlink(root / "s" / "data" / "a", root / "s" / "data" / "folder-link")
    make_skill(root, "full-only")
    manifest = {"default": {"binary": False}, "skills": {"s": {"binary": True}, "full-only": {"binary_full": True}}}
    (root / "manifest.json").write_text(json.dumps(manifest))
    monkeypatch.setenv("QUARLO_SKILL_PROFILE", "binary-full")
    pairs = packaging.collect_skill_datas(templates_dir=root)
    dest = str(Path("quarlo/skills/templates/s"))
    assert pairs == [
        (str(root / "s" / ".pyc"), dest),
        (str(root / "s" / "SKILL.md"), dest),
        (str(root / "s" / "data" / "VERSION.json"), dest + "/data"),
        (str(root / "s" / "data" / "a" / "b.txt"), dest + "/data/a"),
        (str(root / "s" / "data" / "a-b.txt"), dest + "/data"),
        (str(root / "s" / "tool.PYC"), dest),
        (str(root / "manifest.json"), "quarlo/skills/templates"),
    ]
    names = {Path(p).parent.name for p, _ in packaging.collect_skill_datas(profile="binary-full", templates_dir=root)}
    assert "full-only" in names
    (root / "manifest.json").unlink()
    dev = packaging.collect_skill_datas(profile="dev", templates_dir=root)
    assert [d for _, d in dev].count("quarlo/skills/templates/full-only") == 1 and dev[-1][1].endswith("/s")


def test_packaging_list_order_on_windows(tmp_path, windows):
    root = tmp_path / "t"
    make_skill(root, "s")
    assert [Path(p).name for p, _ in packaging.collect_skill_datas(profile="dev", templates_dir=root)] == [
        "VERSION.json", "SKILL.md"
    ]


@pytest.mark.parametrize(
    "rel, packable",
    [
        ("s/SKILL.md", True),
        ("s/.DS_Store", False),
        ("s/x.pyc", False),
        ("s/x.pyo", False),
        ("s/.pyc", True),
        ("s/x.PYC", True),
        ("s/__pycache__/notes.txt", False),
        ("s/missing.txt", False),
        ("s", False),
        ("s/file-link", True),
    ],
)
def test_packable_files(tmp_path, rel, packable):
    (tmp_path / "s" / "__pycache__").mkdir(parents=True)
    for name in ["SKILL.md", ".DS_Store", "x.pyc", "x.pyo", ".pyc", "x.PYC", "__pycache__/notes.txt"]:
        (tmp_path / "s" / name).write_text("x")
    os.symlink(tmp_path / "s" / "SKILL.md", tmp_path / "s" / "file-link")
    assert packaging._is_packable_file(tmp_path / rel) is packable


def test_junk_under_a_cache_root_and_windows_case(tmp_path, windows):
    root = tmp_path / "__pycache__" / "t"
    (root / "__PyCache__").mkdir(parents=True)
    (root / "keep.md").write_text("x")
    assert packaging._is_packable_file(root / "keep.md") is False
    packaging._remove_packaging_junk(root)
    assert not (root / "__PyCache__").exists()


def test_removing_a_link_removes_only_the_link(tmp_path):
    make_skill(tmp_path, "real")
    os.symlink(tmp_path / "real", tmp_path / "link")
    packaging._remove_tree(tmp_path / "link")
    assert not os.path.lexists(tmp_path / "link") and (tmp_path / "real" / "SKILL.md").exists()
    packaging._remove_tree(str(tmp_path / "real"))
    assert not (tmp_path / "real").exists()
