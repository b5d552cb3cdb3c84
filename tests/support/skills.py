"""Skill folders and executables for the skills tests."""

import os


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
