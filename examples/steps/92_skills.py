"""Skills on this machine, in a temporary home: the built-in templates pruned
for a wheel build, one skill put into the central store and linked into the
skills folders of two agent runtimes, the installed skills discovered, and
the feedback rule injected twice (added once)."""

import os
import shutil
from contextlib import contextmanager
from pathlib import Path

from quarlo.skills import packaging
from quarlo.skills.discovery.detector import SkillDetector
from quarlo.skills.link.linker import SkillsLinker
from quarlo.skills.services.gavlin import RULE_MARKER, RuleInjector

TITLE = "Skills: templates packaged, a skill linked into two agents, discovered, the feedback rule injected"


@contextmanager
def temporary_home(home: Path):
    names = ["HOME", "USERPROFILE", "QUARLO_CENTRAL_SKILLS_DIR", "QUARLO_SKILLS_DIR", "QUARLO_SKILL_PROFILE"]
    saved = {name: os.environ.get(name) for name in names}
    os.environ["HOME"] = os.environ["USERPROFILE"] = str(home)
    for name in names[2:]:
        os.environ.pop(name, None)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def run(demo):
    home = demo.root / "home"
    home.mkdir()
    with temporary_home(home):
        builtin = packaging.get_builtin_templates_dir()
        build_tree = demo.root / "build" / "templates"
        shutil.copytree(builtin, build_tree)
        (build_tree / "scratch-skill").mkdir()
        kept = packaging.prune_templates_dir(build_tree, profile=packaging.RELEASE_PROFILE, artifact="wheel",
                                             manifest_templates_dir=builtin)
        demo.show("wheel build keeps", kept)
        demo.show("release check problems", packaging.validate_release_manifest(builtin))
        datas = packaging.collect_skill_datas(templates_dir=builtin)
        demo.show("one-file build data files", len(datas))

        store = packaging.get_central_skills_dir()
        central = store / "vorn-feedback"
        shutil.copytree(builtin / "vorn-feedback", central)
        demo.show("central store", store)

        detector = SkillDetector()
        linker = SkillsLinker()
        injector = RuleInjector()
        for runtime, skills_dir in detector.detect_install_targets(home, ["claude", "codex"]):
            result = linker.link("vorn-feedback", central, skills_dir)
            healthy = linker.is_link_valid(result.link_path, central)
            demo.show(f"linked for {runtime}", f"{result.link_path} ({result.method}, healthy: {healthy})")

        for record in detector.discover(cwd=home):
            demo.show("discovered", f"{record.name} {record.version} for {record.runtime}")

        skills_dir = home / ".claude" / "skills"
        first = injector.inject("claude", skills_dir)
        once = first.read_bytes()
        second = injector.inject("claude", skills_dir)
        demo.show("rule injected into", first)
        demo.show("second injection changed the file", second.read_bytes() != once)
        demo.show("marker count", first.read_text(encoding="utf-8").count(RULE_MARKER))
