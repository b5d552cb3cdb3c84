"""Stand-in host skills manager.

`_install_central` copies the given template into the central skill store
and links it into the runtime's skills folder under `cwd`; every call is
recorded in `SkillsManager.calls`, and `fail` makes it raise that error.
"""

import os
import shutil
from dataclasses import asdict, dataclass
from pathlib import Path

from quarlo.skills.packaging import get_central_skills_dir

_RUNTIME_FOLDERS = {"claude": ".claude/skills", "codex": ".codex/skills", "agents": ".agents/skills"}


@dataclass
class InstallItem:
    runtime: str
    link_path: str
    target_path: str

    def to_dict(self) -> dict:
        return asdict(self)


@dataclass
class InstallBatch:
    installs: list


class SkillsManager:
    calls: list = []
    fail: BaseException | None = None

    def _install_central(self, skill_name, *, template_dir, link_targets=None, cwd, runtime=None, force=False):
        type(self).calls.append(dict(skill_name=skill_name, template_dir=Path(template_dir),
                                     template_files=sorted(str(p.relative_to(template_dir))
                                                           for p in Path(template_dir).rglob("*")),
                                     link_targets=link_targets, cwd=cwd, runtime=runtime, force=force))
        if type(self).fail is not None:
            raise type(self).fail
        target = get_central_skills_dir() / skill_name
        if Path(template_dir).resolve() != target.resolve():
            shutil.copytree(template_dir, target, dirs_exist_ok=True)
        runtime_name = runtime or "claude"
        link = Path(cwd) / _RUNTIME_FOLDERS.get(runtime_name, f".{runtime_name}/skills") / skill_name
        link.parent.mkdir(parents=True, exist_ok=True)
        if link.is_symlink() or link.exists():
            link.unlink()
        os.symlink(target, link)
        return InstallBatch([InstallItem(runtime_name, str(link), str(target))])

    @classmethod
    def reset(cls):
        cls.calls = []
        cls.fail = None
