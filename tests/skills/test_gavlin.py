import os
import stat
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

from quarlo.skills import packaging
from quarlo.skills.services import gavlin
from quarlo.skills.services.gavlin import RULE_MARKER, RuleInjector

MARKER = "<!-- QUARLO_RULE:feedback_auto_submit -->"


def shipped_rule():
    source = packaging.get_builtin_templates_dir() / "vorn-feedback" / "data" / "FEEDBACK_RULE.md"
    return source.read_text(encoding="utf-8").strip()


def block(rule, eol="\n"):
    return ("\n\n" + MARKER + "\n\n" + rule + "\n").replace("\n", eol).encode()


@pytest.fixture
def templates(tmp_path):
    """A templates folder whose feedback rule the test writes."""
    folder = tmp_path / "templates"
    (folder / "vorn-feedback" / "data").mkdir(parents=True)
    return folder


def write_rule(templates, text):
    (templates / "vorn-feedback" / "data" / "FEEDBACK_RULE.md").write_text(text, encoding="utf-8")


def test_constants():
    assert RULE_MARKER == MARKER and len(RULE_MARKER) == 41
    assert gavlin.RUNTIME_CONFIG_FILES == {
        "claude": "CLAUDE.md", "openclaw": "AGENTS.md", "codex": "AGENTS.md", "opencode": "AGENTS.md"
    }
    assert gavlin._RULE_SOURCE_RELATIVE == Path("vorn-feedback/data/FEEDBACK_RULE.md")
    lines = gavlin._DEFAULT_RULE_CONTENT.split("\n")
    assert len(lines) == 23 and lines[-1] == ""
    assert lines[0] == "## 【铁律】工具调用失败自动反馈"
    assert lines[13] == '   - `reason`：基于上下文推断的原因（不确定时标注"推测"）'
    assert lines[21] == "- 同一失败在 5 分钟内已提交过反馈（凭 `feedback_uuid` 去重）"


def test_inject_the_shipped_rule_once(home):
    injector = RuleInjector()
    assert injector.templates_dir == packaging.get_builtin_templates_dir()
    claude = injector.inject("claude", home / ".claude" / "skills")
    assert claude == home / ".claude" / "CLAUDE.md"
    assert claude.read_bytes() == block(shipped_rule())
    assert injector.inject("claude", str(home / ".claude" / "skills")) == claude
    assert claude.read_bytes() == block(shipped_rule())
    assert injector.inject("codex", home / ".codex" / "skills") == home / ".codex" / "AGENTS.md"


@pytest.mark.parametrize("runtime", ["Claude", "", "agents", "trae-cn", "ruspane"])
def test_runtimes_without_an_instruction_file(home, runtime):
    assert RuleInjector().inject(runtime, home / ".agents" / "skills") is None
    assert list(home.iterdir()) == []


@pytest.mark.parametrize(
    "earlier, eol",
    [
        (b"# Mine\n", "\n"),
        (b"# Mine", "\n"),
        (b"# Mine\r\nline two\r\n", "\r\n"),
        (b"\xef\xbb\xbf# with a byte-order mark\n", "\n"),
        (b"", "\n"),
    ],
)
def test_earlier_content_stays_byte_for_byte(tmp_path, templates, earlier, eol):
    write_rule(templates, "\n\n  Rule line one\nRule line two\n\n")
    path = tmp_path / "agent" / "AGENTS.md"
    path.parent.mkdir()
    path.write_bytes(earlier)
    assert RuleInjector(templates).inject("codex", tmp_path / "agent" / "skills") == path
    assert path.read_bytes() == earlier + block("Rule line one\nRule line two", eol)


def test_a_marker_anywhere_leaves_the_file_alone(tmp_path, templates):
    path = tmp_path / "CLAUDE.md"
    for text in ["typed by hand x" + MARKER + "y, old rule", MARKER]:
        path.write_text(text, encoding="utf-8")
        assert RuleInjector(templates).inject("claude", tmp_path / "skills") == path
        assert path.read_text(encoding="utf-8") == text


def test_unreadable_files_are_errors_and_stay_unchanged(tmp_path, templates):
    path = tmp_path / "CLAUDE.md"
    path.write_bytes(b"caf\xe9\n")
    with pytest.raises(UnicodeDecodeError):
        RuleInjector(templates).inject("claude", tmp_path / "skills")
    assert path.read_bytes() == b"caf\xe9\n"
    path.unlink()
    (templates / "vorn-feedback" / "data" / "FEEDBACK_RULE.md").mkdir()
    with pytest.raises(IsADirectoryError):
        RuleInjector(templates).inject("claude", tmp_path / "skills")
    assert not path.exists()


def test_rule_sources(tmp_path, templates, home, monkeypatch):
    # No source file: the built-in text.
    target = tmp_path / "a" / "CLAUDE.md"
    RuleInjector(tmp_path / "nowhere").inject("claude", tmp_path / "a" / "skills")
    assert target.read_bytes() == block(gavlin._DEFAULT_RULE_CONTENT.strip())
    # A source of white space alone: nothing to write, not the built-in text.
    write_rule(templates, " \n\t\u3000\n")
    assert RuleInjector(str(templates)).inject("claude", tmp_path / "b" / "skills") is None
    assert not (tmp_path / "b").exists()
    # The built-in folder is the one named when the injector was made.
    write_rule(templates, "from the override")
    monkeypatch.setenv("QUARLO_BUILTIN_TEMPLATES_DIR", str(templates))
    injector = RuleInjector()
    monkeypatch.delenv("QUARLO_BUILTIN_TEMPLATES_DIR")
    assert injector.templates_dir == templates
    injector.inject("opencode", tmp_path / "c" / "skills")
    assert (tmp_path / "c" / "AGENTS.md").read_bytes() == block("from the override")


def test_relative_skills_folder_gives_a_relative_path(tmp_path, templates, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_rule(templates, "r")
    assert RuleInjector(templates).inject("claude", "skills") == Path("CLAUDE.md")
    assert (tmp_path / "CLAUDE.md").read_bytes() == block("r")


def test_mode_and_linked_files_are_kept(tmp_path, templates):
    write_rule(templates, "r")
    path = tmp_path / "CLAUDE.md"
    path.write_text("mine\n")
    os.chmod(path, 0o640)
    RuleInjector(templates).inject("claude", tmp_path / "skills")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    dotfiles = tmp_path / "dotfiles" / "AGENTS.md"
    dotfiles.parent.mkdir()
    dotfiles.write_text("shared\n")
    (tmp_path / "codex").mkdir()
    os.symlink(dotfiles, tmp_path / "codex" / "AGENTS.md")
    RuleInjector(templates).inject("codex", tmp_path / "codex" / "skills")
    assert (tmp_path / "codex" / "AGENTS.md").is_symlink()
    assert dotfiles.read_bytes() == b"shared\n" + block("r")
    assert sorted(os.listdir(tmp_path / "dotfiles")) == ["AGENTS.md"]


def test_a_new_file_on_windows_gets_windows_line_ends(tmp_path, templates, windows):
    write_rule(templates, "one\ntwo")
    path = RuleInjector(templates).inject("claude", tmp_path / "skills")
    assert path.read_bytes() == block("one\ntwo", "\r\n")


def test_argument_kinds(tmp_path):
    with pytest.raises(TypeError, match="target_runtime must be str, not NoneType"):
        RuleInjector(tmp_path).inject(None, tmp_path)
    with pytest.raises(TypeError, match="templates_dir must be str, os.PathLike or None, not int"):
        RuleInjector(3)


_lines = st.lists(
    st.tuples(st.text(st.characters(blacklist_categories=["Cs"], blacklist_characters="\r\n"), max_size=20),
              st.sampled_from(["\n", "\r\n", "\r", ""])),
    max_size=8,
)


@settings(max_examples=60, deadline=None)
@given(_lines)
def test_injecting_twice_gives_the_bytes_of_once(tmp_path_factory, lines):
    folder = tmp_path_factory.mktemp("agent")
    earlier = "".join(a + b for a, b in lines).encode("utf-8")
    path = folder / "CLAUDE.md"
    path.write_bytes(earlier)
    injector = RuleInjector(folder / "no-templates")
    injector.inject("claude", folder / "skills")
    once = path.read_bytes()
    injector.inject("claude", folder / "skills")
    assert path.read_bytes() == once
    assert once.startswith(earlier)
    assert once.count(MARKER.encode()) == 1
    assert os.listdir(folder) == ["CLAUDE.md"]
