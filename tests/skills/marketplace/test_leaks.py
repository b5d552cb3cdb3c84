import io
import os
import zipfile

import pytest

from support.leaks import assert_no_growth


# Under the sanitizer build's allocator the interpreter itself keeps memory
# that grows with the rounds here (about 50 bytes per datetime.isoformat()
# call, with no module of ours involved), which would hide what this checks.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer environment's own growth hides leaks here")
def test_events_masking_and_refused_archives_keep_no_objects(tmp_path, monkeypatch):
    from quarlo.skills.marketplace import farquil
    from quarlo.telemetry import collector, mostra

    monkeypatch.setattr(mostra, "_MOSTRA_FILE", tmp_path / "mostra")
    monkeypatch.setenv("QUARLO_CENTRAL_SKILLS_DIR", str(tmp_path / "store"))
    payload = {"argv": ["run", "--token", "t", "--api-key=k", "-v"],
               "params": {"cookie": "c", "nested": [{"jwt": "j"}, ("a", "b")], "keep": 1}}
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("SKILL.md", "x")
        z.writestr("a/b.md", "y")
    content = buf.getvalue()
    bad = content.replace(b"a/b.md", b"../b.m")

    def operation():
        collector.build_event(event_type="e", command="c", module="m", status="s", raw_payload=payload,
                              duration_ms=1.5)
        try:
            farquil._build_skill_dir("s", bad, "1")
        except ValueError:
            pass
        try:
            farquil._parse_identifier("a@b@c")
        except ValueError:
            pass

    # The interpreter's free lists fill over the first few hundred rounds
    # (on the sanitizer build's allocator they count as kept): what counts is
    # that nothing grows with the rounds once they are full.
    farquil._build_skill_dir("s", content, "1")
    for _ in range(500):
        operation()
    assert_no_growth(operation, rounds=200, per_round_bytes=16)
