import logging
import os
from pathlib import Path

import pytest

from quarlo.skills.discovery.detector import SkillDetector
from quarlo.skills.domain.models import SkillRecord
from support.skills import make_skill


def found(records):
    return [(r.name, r.version, r.runtime) for r in records]


def test_versions_and_what_counts_as_a_skill(home, caplog):
    skills = home / ".claude" / "skills"
    make_skill(skills, "plain")
    versions = {
        "only-name": '{"name": "x"}',
        "number": '{"version": 2}',
        "null": '{"version": null}',
        "flag": '{"version": true}',
        "dotted": '{"version": 1.5}',
    }
    for name, text in versions.items():
        make_skill(skills, name, None)
        (skills / name / "data" / "VERSION.json").write_text(text)
    make_skill(skills, "data-only", None, skill_md=False)
    (skills / "md-only").mkdir()
    (skills / "md-only" / "SKILL.md").write_text("# x")
    (skills / "data-file").mkdir()
    (skills / "data-file" / "data").write_text("not a folder")
    broken = {
        "bad-json": b"{nope",
        "bom": b'\xef\xbb\xbf{"version": "1"}',
        "not-utf8": b'{"version": "\xff"}',
        "list": b'["1.0"]',
    }
    for name, raw in broken.items():
        make_skill(skills, name, None)
        (skills / name / "data" / "VERSION.json").write_bytes(raw)
    make_skill(skills, "version-folder", None)
    (skills / "version-folder" / "data" / "VERSION.json").mkdir()
    (skills / "a-file").write_text("ignored")
    os.symlink(home / "gone", skills / "dangling")
    make_skill(home / "elsewhere", "target", "9.9")
    os.symlink(home / "elsewhere" / "target", skills / "linked")

    with caplog.at_level(logging.DEBUG, logger="quarlo.skills.detector"):
        records = SkillDetector().discover()
    assert found(records) == [
        ("data-file", "v0.0.0", "claude"),
        ("data-only", "v0.0.0", "claude"),
        ("dotted", "1.5", "claude"),
        ("flag", "True", "claude"),
        ("linked", "9.9", "claude"),
        ("null", "None", "claude"),
        ("number", "2", "claude"),
        ("only-name", "unknown", "claude"),
        ("plain", "1.0.0", "claude"),
    ]
    assert all(isinstance(r, SkillRecord) for r in records)
    data_only = records[1]
    assert data_only.root == skills / "data-only"
    assert data_only.version_file == skills / "data-only" / "data" / "VERSION.json"
    assert not data_only.version_file.exists()
    assert records[4].root == skills / "linked"

    skipped = [r for r in caplog.records if r.name == "quarlo.skills.detector"]
    assert all(r.levelno == logging.DEBUG and r.msg == "跳过损坏的 VERSION.json: %s [%s]" for r in skipped)
    paths = sorted(str(r.args[0]) for r in skipped)
    expected = ["bad-json", "bom", "list", "not-utf8", "version-folder"]
    assert paths == [str(skills / n / "data" / "VERSION.json") for n in expected]
    reasons = {Path(str(r.args[0])).parent.parent.name: r.args[1] for r in skipped}
    assert "utf-8" in reasons["not-utf8"] and "Is a directory" in reasons["version-folder"]


def test_candidates_in_priority_order_without_repeats(home, tmp_path, monkeypatch):
    d = SkillDetector()
    user = [".claude/skills", ".openclaw/skills", ".codex/skills", ".config/opencode/skills",
            ".workbuddy/skills", ".trae-cn/skills", ".agents/skills"]
    project = tmp_path / "project"
    assert d.candidate_dirs(cwd=project) == [project / ".claude" / "skills"] + [home / u for u in user]
    # The home folder as project: its .claude/skills is one folder, listed once.
    assert d.candidate_dirs() == [Path.cwd() / ".claude" / "skills"] + [home / u for u in user[1:]]
    (home / ".codex" / "skills").mkdir(parents=True)
    listed = d.candidate_dirs("~/.codex/skills", project)
    assert listed[0] == home / ".codex" / "skills" and listed.count(home / ".codex" / "skills") == 1
    assert len(listed) == 8
    monkeypatch.setenv("QUARLO_SKILLS_DIR", "")
    assert d.candidate_dirs(cwd=project)[0] == project / ".claude" / "skills"
    monkeypatch.setenv("QUARLO_SKILLS_DIR", "relative/skills")
    assert d.candidate_dirs("", project)[0] == Path("relative/skills")
    # A skills folder that is a link to another candidate is scanned once.
    (home / ".agents").mkdir()
    os.symlink(home / ".codex" / "skills", home / ".agents" / "skills")
    assert home / ".agents" / "skills" not in d.candidate_dirs(cwd=project)


def test_skills_across_runtimes(home, monkeypatch, tmp_path):
    make_skill(home / ".claude" / "skills", "shared")
    make_skill(home / ".codex" / "skills", "shared", "2.0")
    make_skill(home / ".codex" / "skills", "Zeta")
    make_skill(home / ".codex" / "skills", "alpha")
    make_skill(home / ".config" / "opencode" / "skills", "oc")
    make_skill(home / ".ruspane" / "7" / "skills", "rp")
    extra = tmp_path / "extra"
    make_skill(extra, "mine")
    monkeypatch.setenv("QUARLO_SKILLS_DIR", str(extra))
    records = SkillDetector().discover(cwd=tmp_path / "project")
    assert found(records) == [
        ("mine", "1.0.0", "claude"),
        ("shared", "1.0.0", "claude"),
        ("Zeta", "1.0.0", "codex"),
        ("alpha", "1.0.0", "codex"),
        ("shared", "2.0", "codex"),
        ("oc", "1.0.0", "opencode"),
    ]
    records = SkillDetector().discover("~/.codex/skills", tmp_path / "project")
    assert found(records)[:3] == [("Zeta", "1.0.0", "codex"), ("alpha", "1.0.0", "codex"), ("shared", "2.0", "codex")]
    assert len(records) == 6


def test_windows_order_and_ruspane_accounts(home, windows, tmp_path):
    make_skill(home / ".codex" / "skills", "Zeta")
    make_skill(home / ".codex" / "skills", "alpha")
    make_skill(home / ".ruspane" / "7" / "skills", "rp")
    records = SkillDetector().discover(cwd=tmp_path)
    assert found(records) == [("alpha", "1.0.0", "codex"), ("Zeta", "1.0.0", "codex"), ("rp", "1.0.0", "ruspane")]


def test_a_candidate_that_cannot_be_listed_ends_discovery(home, monkeypatch):
    make_skill(home / ".claude" / "skills", "plain")
    (home / "file").write_text("x")
    monkeypatch.setenv("QUARLO_SKILLS_DIR", str(home / "file"))
    with pytest.raises(NotADirectoryError):
        SkillDetector().discover()
    with pytest.raises(TypeError, match="skills_dir must be str or None, not PosixPath"):
        SkillDetector().discover(home)


def test_a_subclass_names_the_runtimes(home):
    make_skill(home / ".codex" / "skills", "s")

    class Tagged(SkillDetector):
        def _infer_runtime(self, skill_dir):
            return "tagged " + skill_dir.parent.parent.name

    assert found(Tagged().discover(cwd=home)) == [("s", "1.0.0", "tagged .codex")]
