import os
from pathlib import Path

import pytest

from quarlo.skills.discovery.detector import SkillDetector
from support.skills import fake_executable

ALL_USER_LEVEL = [
    ("claude", ".claude/skills"),
    ("openclaw", ".openclaw/skills"),
    ("codex", ".codex/skills"),
    ("opencode", ".config/opencode/skills"),
    ("workbuddy", ".workbuddy/skills"),
    ("trae-cn", ".trae-cn/skills"),
    ("agents", ".agents/skills"),
]


@pytest.fixture
def detector():
    return SkillDetector()


@pytest.fixture
def project(tmp_path):
    folder = tmp_path / "project"
    folder.mkdir()
    return folder


@pytest.fixture
def empty_path(tmp_path, monkeypatch):
    """A search path holding only the folder that the test fills."""
    folder = tmp_path / "bin"
    folder.mkdir()
    monkeypatch.setenv("PATH", str(folder))
    return folder


@pytest.mark.parametrize(
    "preferred, expected",
    [
        ("codex", ("codex", ".codex/skills")),
        ("opencode", ("opencode", ".opencode/skills")),
        ("trae-cn", ("trae-cn", ".trae-cn/skills")),
        # Anything but an exact runtime name falls back to the first runtime present.
        ("Codex", ("agents", ".agents/skills")),
        ("", ("agents", ".agents/skills")),
        ("ruspane", ("agents", ".agents/skills")),
        ("trae", ("agents", ".agents/skills")),
        (None, ("agents", ".agents/skills")),
    ],
)
def test_one_install_target(detector, project, preferred, expected):
    (project / ".agents").mkdir()
    (project / ".config" / "opencode").mkdir(parents=True)
    runtime, folder = detector.detect_install_target(project, preferred)
    assert (runtime, folder) == (expected[0], project / expected[1])
    assert not (project / expected[1]).exists()


def test_first_runtime_present_wins_and_claude_is_the_default(detector, project, home):
    assert detector.detect_install_target(cwd=project) == ("claude", project / ".claude" / "skills")
    assert detector.detect_install_target() == ("claude", home / ".claude" / "skills")
    (project / ".agents").mkdir()
    (project / ".codex").mkdir()
    assert detector.detect_install_target(str(project)) == ("codex", project / ".codex" / "skills")
    assert detector.detect_available_install_targets(project) == [
        ("codex", project / ".codex" / "skills"),
        ("agents", project / ".agents" / "skills"),
    ]


def test_opencode_folders_differ_by_operation(detector, project, home):
    (project / ".opencode").mkdir()
    assert detector.detect_available_install_targets(project) == []
    assert detector.detect_install_targets(project) == [("opencode", project / ".opencode" / "skills")]
    (home / ".config" / "opencode").mkdir(parents=True)
    assert detector.detect_install_targets(home, ["opencode"]) == [("opencode", home / ".opencode" / "skills")]
    assert detector.detect_install_targets(home) == [("opencode", home / ".config" / "opencode" / "skills")]


def test_named_runtimes(detector, project, home):
    assert detector.detect_install_targets(project, []) == [("claude", project / ".claude" / "skills")]
    assert detector.detect_install_targets(project, [" Codex ", "codex", "agents"]) == [
        ("codex", project / ".codex" / "skills"),
        ("agents", project / ".agents" / "skills"),
    ]
    everything = detector.detect_install_targets(project, ["codex", "all", "nonsense"])
    assert everything == detector.detect_all_install_targets()
    assert everything == [(name, home / rel) for name, rel in ALL_USER_LEVEL]
    assert detector.detect_install_targets(project, ["ruspane"]) == []


@pytest.mark.parametrize("entry", ["trae", "claud", "", "  "])
def test_a_name_of_no_runtime_is_refused(detector, project, entry):
    (project / ".claude").mkdir()
    with pytest.raises(ValueError) as err:
        detector.detect_install_targets(project, ["codex", entry])
    assert str(err.value) == "未知的 Agent 运行时: " + entry.strip()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.detect_install_target(preferred_runtime=1), "preferred_runtime must be str or None, not int"),
        (lambda d: d.detect_install_targets(preferred_runtimes="codex"), "preferred_runtimes must be list or None, not str"),
        (lambda d: d.detect_install_targets(preferred_runtimes=["all", 3]), "preferred_runtimes item must be str, not int"),
        (lambda d: d._dedupe_targets(()), "targets must be list, not tuple"),
        (lambda d: d.detect_install_target(cwd=5), "cwd must be str, os.PathLike or None, not int"),
    ],
)
def test_argument_kinds(detector, call, message):
    with pytest.raises(TypeError) as err:
        call(detector)
    assert str(err.value) == message


def test_installed_runtimes_by_folder_or_executable(detector, home, empty_path):
    assert detector.detect_global_install_targets() == []
    fake_executable(empty_path, "trae-cn")
    assert detector.detect_global_install_targets() == []
    fake_executable(empty_path, "trae")
    fake_executable(empty_path, "opencode")
    (home / ".codex").mkdir()
    assert detector.detect_global_install_targets() == [
        ("codex", home / ".codex" / "skills"),
        ("opencode", home / ".config" / "opencode" / "skills"),
        ("trae-cn", home / ".trae-cn" / "skills"),
    ]
    assert not (home / ".trae-cn").exists()


def test_ruspane_accounts_only_on_windows(detector, home, project, monkeypatch):
    root = home / ".ruspane"
    for name in ["9", "10", "abc", "\u0661\u0662"]:
        (root / name).mkdir(parents=True)
    (root / "123").write_text("a file")
    assert detector._ruspane_targets() == []
    assert detector.detect_install_targets(project) == [("claude", project / ".claude" / "skills")]
    monkeypatch.setattr("sys.platform", "win32")
    accounts = [("ruspane", root / n / "skills") for n in ["10", "9", "\u0661\u0662"]]
    assert detector._ruspane_targets() == accounts
    assert detector.detect_install_targets(project) == accounts
    assert detector.detect_install_targets(project, ["ruspane", "codex"]) == accounts + [
        ("codex", project / ".codex" / "skills")
    ]
    assert detector.detect_all_install_targets()[-3:] == accounts


def test_a_ruspane_file_stops_the_listing_on_windows(detector, home, windows):
    (home / ".ruspane").write_text("not a folder")
    with pytest.raises(NotADirectoryError):
        detector.detect_all_install_targets()


@pytest.mark.parametrize(
    "path, runtime",
    [
        ("~/.codex/skills/vorn-feedback", "codex"),
        ("~/.config/opencode/skills/vorn-feedback", "opencode"),
        ("~/.claude/skills/vorn-feedback", "claude"),
        ("~/.Codex/skills/vorn-feedback", "codex"),
        ("/work/.agents/project/.claude/skills/s", "agents"),
        ("/work/.agents/x/.codex/skills/s", "codex"),
        ("/p/.opencode/skills/s", "claude"),
        ("/p/skills/.TRAE-CN", "trae-cn"),
        ("/p/.ruspane/1/skills/s", "ruspane"),
        ("/p/codex/skills/s", "claude"),
    ],
)
def test_runtime_of_a_skill_folder(detector, path, runtime):
    assert detector._infer_runtime(Path(path)) == runtime
    assert detector._infer_runtime(path) == runtime


def test_repeated_targets(detector):
    p = Path("/x/skills")
    pairs = [("claude", p), ("codex", p), ("claude", Path("/x/skills")), ("claude", "/x/./skills")]
    assert detector._dedupe_targets(pairs) == [pairs[0], pairs[1], pairs[3]]


def test_subclass_replaces_a_step(project):
    class Quiet(SkillDetector):
        def _ruspane_targets(self):
            return [("ruspane", Path("/accounts/1/skills"))]

    assert Quiet().detect_install_targets(project) == [("ruspane", Path("/accounts/1/skills"))]
