import json

import pytest

from quarlo.skills import packaging
from quarlo.skills.packaging import SkillReleaseManifestError
from support.skills import make_skill


def templates(root, names, manifest=None):
    root.mkdir(parents=True, exist_ok=True)
    for name in names:
        make_skill(root, name)
    if manifest is not None:
        (root / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")
    return root


def entry(**flags):
    return {"tier": "core", "reason": "shipped", **flags}


@pytest.mark.parametrize(
    "content, message",
    [
        (b"{nope", "Skill 发版清单 JSON 无效: {path}"),
        (b"[]", "Skill 发版清单根节点必须是对象"),
        (b"{}", "Skill 发版清单必须包含 skills 对象"),
        (b'{"skills": []}', "Skill 发版清单必须包含 skills 对象"),
        (b'{"skills": {}, "default": null}', "Skill 发版清单 default 必须是对象"),
        (b'{"skills": {}, "default": [true]}', "Skill 发版清单 default 必须是对象"),
    ],
)
def test_manifests_that_are_refused(tmp_path, content, message):
    (tmp_path / "manifest.json").write_bytes(content)
    with pytest.raises(SkillReleaseManifestError) as err:
        packaging.load_release_manifest(tmp_path)
    assert str(err.value) == message.format(path=tmp_path / "manifest.json")
    assert isinstance(err.value, ValueError)
    if content == b"{nope":
        assert isinstance(err.value.__cause__, json.JSONDecodeError)


def test_loading(tmp_path):
    with pytest.raises(SkillReleaseManifestError) as err:
        packaging.load_release_manifest(tmp_path)
    assert str(err.value) == "未找到 Skill 发版清单: " + str(tmp_path / "manifest.json")
    manifest = {"skills": {"a": True}, "extra": [1], "default": {"wheel": 1}}
    (tmp_path / "manifest.json").write_text(json.dumps(manifest))
    assert packaging.load_release_manifest(str(tmp_path)) == manifest
    (tmp_path / "manifest.json").write_bytes(b'{"skills": {"\xff": 1}}')
    with pytest.raises(UnicodeDecodeError):
        packaging.load_release_manifest(tmp_path)


def test_current_profile(home, monkeypatch):
    assert packaging.current_profile() == "dev"
    assert packaging.current_profile("internal") == "internal"
    monkeypatch.setenv("QUARLO_SKILL_PROFILE", " \t ")
    assert packaging.current_profile(default="x") == "x"
    monkeypatch.setenv("QUARLO_SKILL_PROFILE", "  binary-full \n")
    assert packaging.current_profile() == "binary-full"
    monkeypatch.setenv("QUARLO_SKILL_PROFILE", "Whatever")
    assert packaging.current_profile() == "Whatever"


@pytest.mark.parametrize(
    "profile, artifact, result",
    [
        ("python-release", "sdist", "source"),
        ("python-release", "wheel", "wheel"),
        ("binary-minimal", "binary", "binary"),
        ("binary-full", "binary", "binary_full"),
        ("dev", "anything", None),
        ("internal", "", None),
        ("Dev", "binary", "未知 Skill 构建 profile: Dev"),
        ("binary-full", "wheel", "profile 'binary-full' 不支持产物类型 'wheel'"),
        ("python-release", "binary", "profile 'python-release' 不支持产物类型 'binary'"),
    ],
)
def test_profile_keys(profile, artifact, result):
    if result is None or not result.startswith(("未知", "profile ")):
        assert packaging._profile_key(profile, artifact) == result
    else:
        with pytest.raises(SkillReleaseManifestError) as err:
            packaging._profile_key(profile, artifact=artifact)
        assert str(err.value) == result


def test_admission_precedence(tmp_path):
    manifest = {
        "default": {"binary": True},
        "skills": {"own-zero": {"binary": 0}, "no-flag": {}, "not-object": True, "own-true": {"binary": "yes"}},
    }
    allowed = lambda name, **kw: packaging.skill_allowed(  # noqa: E731
        name, profile="binary-minimal", artifact="binary", manifest=manifest, **kw
    )
    assert [allowed(n) for n in ["own-zero", "no-flag", "missing", "not-object", "own-true"]] == [
        False, True, True, True, True
    ]
    assert packaging.skill_allowed("own-zero", profile="binary-full", artifact="binary", manifest=manifest) is False
    for profile in ["dev", "internal"]:
        assert packaging.skill_allowed("anything", profile=profile, artifact="?", templates_dir=tmp_path / "none")


def test_admission_manifest_sources_and_errors(tmp_path):
    templates(tmp_path, ["a"], {"skills": {"a": entry(wheel=True)}})
    # An empty manifest argument reads the file.
    assert packaging.skill_allowed("a", profile="python-release", artifact="wheel", manifest={}, templates_dir=tmp_path)
    cases = [
        ({"skills": {}, "default": None}, "Skill 发版清单 default 必须是对象"),
        ({"skills": [1]}, "Skill 发版清单必须包含 skills 对象"),
    ]
    for manifest, message in cases:
        with pytest.raises(SkillReleaseManifestError) as err:
            packaging.skill_allowed("a", profile="binary-full", artifact="binary", manifest=manifest)
        assert str(err.value) == message
    # The manifest is read before the profile is looked at.
    with pytest.raises(SkillReleaseManifestError, match="未找到 Skill 发版清单"):
        packaging.skill_allowed("a", profile="nope", artifact="binary", templates_dir=tmp_path / "none")
    with pytest.raises(SkillReleaseManifestError, match="未找到 Skill 发版清单"):
        packaging.selected_skill_names(profile="nope", artifact="binary", templates_dir=tmp_path / "none")
    with pytest.raises(TypeError, match="manifest must be dict or None, not list"):
        packaging.skill_allowed("a", profile="dev", artifact="x", manifest=[])
    with pytest.raises(TypeError, match="artifact must be str, not NoneType"):
        packaging.selected_skill_names(artifact=None)


def test_selection(tmp_path, home, monkeypatch):
    root = templates(tmp_path / "t", ["b", "a", ".hidden"])
    assert packaging.selected_skill_names(artifact="wheel", templates_dir=root) == [".hidden", "a", "b"]
    (root / "manifest.json").write_text(json.dumps({"skills": {"a": {"wheel": 1}, "zombie": {"wheel": 1}}}))
    monkeypatch.setenv("QUARLO_SKILL_PROFILE", "python-release")
    assert packaging.selected_skill_names(profile="", artifact="wheel", templates_dir=root) == ["a"]
    assert packaging.selected_skill_names(profile="dev", artifact="wheel", templates_dir=root) == [".hidden", "a", "b"]
    with pytest.raises(SkillReleaseManifestError, match="未知 Skill 构建 profile: Dev"):
        packaging.selected_skill_names(profile="Dev", artifact="wheel", templates_dir=root)
    empty = templates(tmp_path / "empty", [], {"skills": {}})
    assert packaging.selected_skill_names(profile="Dev", artifact="wheel", templates_dir=empty) == []


def test_release_check(tmp_path):
    root = templates(tmp_path, ["b", "a", "blank", "via-default", "quiet", "__pycache__"])
    (root / "via-default" / "SKILL.md").unlink()
    (root / "via-default" / "data" / "VERSION.json").unlink()
    (root / "quiet" / "SKILL.md").unlink()
    (root / "odd").mkdir()
    manifest = {
        "default": {"binary": True, "wheel": False},
        "skills": {
            "a": True,
            "c": entry(),
            "blank": {"tier": " \u3000", "reason": None, "source": False},
            "via-default": {"tier": 0, "reason": "core"},
            "quiet": entry(source=False, wheel=0, binary=False, binary_full=False),
            "odd": entry(wheel=True),
        },
    }
    (root / "manifest.json").write_text(json.dumps(manifest))
    assert packaging.validate_release_manifest(root) == [
        "模板目录未在 manifest 声明: __pycache__",
        "模板目录未在 manifest 声明: b",
        "manifest 声明了不存在的模板目录: c",
        "a: manifest 条目必须是对象",
        "blank: tier 不能为空",
        "odd: 发版准入 Skill 必须包含 SKILL.md",
        "odd: 发版准入 Skill 必须包含 data/VERSION.json",
        "via-default: 发版准入 Skill 必须包含 SKILL.md",
        "via-default: 发版准入 Skill 必须包含 data/VERSION.json",
    ]
