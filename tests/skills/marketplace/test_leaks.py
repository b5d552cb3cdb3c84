import io
import zipfile

from support.leaks import assert_no_growth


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

    # The interpreter's own caches and free lists vary by a few KiB from run
    # to run: what counts is that nothing grows with the rounds.
    farquil._build_skill_dir("s", content, "1")
    assert_no_growth(operation, rounds=200, per_round_bytes=24)
