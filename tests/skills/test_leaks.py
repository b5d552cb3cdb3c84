import os

import pytest

from quarlo.skills import packaging
from quarlo.skills.discovery.detector import SkillDetector
from quarlo.skills.services.gavlin import RULE_MARKER, RuleInjector
from support.leaks import assert_no_leak
from support.skills import make_skill


@pytest.fixture
def tree(home, tmp_path):
    skills = home / ".claude" / "skills"
    make_skill(skills, "a")
    make_skill(skills, "broken", None)
    (skills / "broken" / "data" / "VERSION.json").write_text("[1]")
    make_skill(skills, "bad", None)
    (skills / "bad" / "data" / "VERSION.json").write_bytes(b"\xff")
    templates = tmp_path / "templates"
    make_skill(templates, "a")
    (templates / "manifest.json").write_text('{"default": {}, "skills": {"a": {"tier": " ", "wheel": true}}}')
    (home / ".claude" / "CLAUDE.md").write_text("mine " + RULE_MARKER)
    return home, templates


def _refused(call):
    try:
        call()
    except (ValueError, TypeError):
        pass


ROADS = {
    "discover": lambda home, t: SkillDetector().discover(),
    "targets": lambda home, t: SkillDetector().detect_install_targets(home, ["codex", " Agents", "codex"]),
    "release check": lambda home, t: packaging.validate_release_manifest(t),
    "manifest": lambda home, t: (
        packaging.skill_allowed("a", profile="python-release", artifact="wheel", manifest={}, templates_dir=t),
        _refused(lambda: packaging.skill_allowed("a", profile="binary-full", artifact="wheel", templates_dir=t)),
        _refused(lambda: packaging.load_release_manifest(home)),
    ),
    "inject": lambda home, t: RuleInjector(t).inject("claude", home / ".claude" / "skills"),
    "refusals": lambda home, t: (
        _refused(lambda: SkillDetector().detect_install_targets(home, ["nope"])),
        _refused(lambda: SkillDetector().discover(3)),
    ),
}


# Under the sanitizer build's plain allocator the interpreter's own bounded
# caches (path and text helpers) keep filling the traced memory for a few
# thousand calls, which hides what these calls keep; objects are counted on
# the release build.
@pytest.mark.skipif(os.environ.get("PYTHONMALLOC") == "malloc", reason="traced memory is counted on the release build")
@pytest.mark.parametrize("road", ROADS)
def test_skill_operations_keep_no_objects(tree, road):
    home, templates = tree

    assert_no_leak(lambda: ROADS[road](home, templates), rounds=300, per_round_bytes=8)
