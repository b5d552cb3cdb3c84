import os
import sys

import pytest

_SKILL_VARIABLES = (
    "QUARLO_CENTRAL_SKILLS_DIR",
    "QUARLO_BUILTIN_TEMPLATES_DIR",
    "QUARLO_SKILL_PROFILE",
    "QUARLO_SKILLS_DIR",
    "LOCALAPPDATA",
)


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh home folder (also the working folder) with no skill variables set."""
    folder = tmp_path / "home"
    folder.mkdir()
    monkeypatch.setenv("HOME", str(folder))
    monkeypatch.setenv("USERPROFILE", str(folder))
    for name in _SKILL_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(folder)
    return folder


@pytest.fixture
def windows(monkeypatch):
    """The Windows branches, taken on this machine's paths."""
    monkeypatch.setattr(sys, "platform", "win32")


def make_skill(folder, name, version="1.0.0", *, skill_md=True):
    skill = folder / name
    (skill / "data").mkdir(parents=True)
    if skill_md:
        (skill / "SKILL.md").write_text(f"# {name}\n", encoding="utf-8")
    if version is not None:
        (skill / "data" / "VERSION.json").write_text(
            '{"version": "%s", "name": "%s"}' % (version, name), encoding="utf-8"
        )
    return skill


def fake_executable(folder, name):
    folder.mkdir(parents=True, exist_ok=True)
    exe = folder / name
    exe.write_text("#!/bin/sh\nexit 0\n")
    os.chmod(exe, 0o755)
    return exe
