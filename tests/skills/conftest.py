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
