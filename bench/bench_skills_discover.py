"""Installed-skill discovery: `SkillDetector.discover` over 1,250, 2,500 and
5,000 installed skills spread over three agent runtimes (Claude Code, Codex,
OpenCode) in a temporary home, each skill a folder with SKILL.md and
data/VERSION.json.

Figures: time per call for each size, that time per skill (flat when the
cost grows linearly), and the ratio against a plain-Python scan of the same
folders that reads and parses every data/VERSION.json and makes the same
records, measured in the same run (best of several rounds, warm disk cache).
"""

import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

from quarlo.skills.discovery.detector import SkillDetector
from quarlo.skills.domain.models import SkillRecord

SIZES = (1_250, 2_500, 5_000)
RUNTIMES = {".claude/skills": "claude", ".codex/skills": "codex", ".config/opencode/skills": "opencode"}
ROUNDS = 7


def populate(home: Path, count: int) -> None:
    folders = [home / rel for rel in RUNTIMES]
    for i in range(count):
        skill = folders[i % len(folders)] / f"skill-{i:05d}"
        (skill / "data").mkdir(parents=True)
        (skill / "SKILL.md").write_text(f"# skill {i}\n", encoding="utf-8")
        version = {"version": f"1.{i % 10}.{i % 7}", "name": skill.name}
        (skill / "data" / "VERSION.json").write_text(json.dumps(version, ensure_ascii=False), encoding="utf-8")


def python_scan(home: Path) -> list:
    records = []
    for rel, runtime in RUNTIMES.items():
        folder = home / rel
        if not folder.exists():
            continue
        for skill in sorted(p for p in folder.iterdir() if p.is_dir()):
            version_file = skill / "data" / "VERSION.json"
            if version_file.exists():
                try:
                    data = json.loads(version_file.read_text(encoding="utf-8"))
                except (OSError, ValueError):
                    continue
                version = str(data.get("version", "unknown"))
            elif (skill / "data").exists():
                version = "v0.0.0"
            else:
                continue
            records.append(SkillRecord(name=skill.name, version=version, runtime=runtime, root=skill,
                                       version_file=version_file))
    return records


def best(fn, rounds=ROUNDS) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> int:
    root = Path(tempfile.mkdtemp(prefix="bench-skills-"))
    saved_home = os.environ.get("HOME")
    try:
        print(f"{'skills':>7} {'discover ms':>12} {'us/skill':>9} {'python ms':>10} {'us/skill':>9} {'ratio':>6}")
        detector = SkillDetector()
        for size in SIZES:
            home = root / f"home-{size}"
            home.mkdir()
            populate(home, size)
            os.environ["HOME"] = str(home)
            found = detector.discover(cwd=home)
            expected = python_scan(home)
            assert len(found) == len(expected) == size, (len(found), len(expected))
            assert [(r.name, r.version, r.runtime, r.root) for r in found] == [
                (r.name, r.version, r.runtime, r.root) for r in expected
            ]
            native = best(lambda: detector.discover(cwd=home))
            baseline = best(lambda: python_scan(home))
            print(f"{size:>7} {native * 1e3:>12.1f} {native / size * 1e6:>9.2f} {baseline * 1e3:>10.1f} "
                  f"{baseline / size * 1e6:>9.2f} {native / baseline:>6.2f}", flush=True)
    finally:
        if saved_home is None:
            os.environ.pop("HOME", None)
        else:
            os.environ["HOME"] = saved_home
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
