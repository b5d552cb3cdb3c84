import pytest

from quarlo.xiyou import notify
from quarlo.xiyou.config import XiyouSettings


@pytest.fixture
def settings(tmp_path):
    """Settings whose alert configuration is tmp_path/xiyou/notify.yaml (not written yet)."""
    return XiyouSettings(notify_path=tmp_path / "xiyou" / "notify.yaml")


@pytest.fixture
def write_yaml(settings):
    """`write_yaml(text)` writes the alert configuration file."""

    def write(text, encoding="utf-8"):
        settings.notify_path.parent.mkdir(parents=True, exist_ok=True)
        data = text if isinstance(text, bytes) else text.encode(encoding)
        settings.notify_path.write_bytes(data)
        return settings.notify_path

    return write


@pytest.fixture
def clock(monkeypatch):
    """The module's wall clock, fixed: `clock.now = 1000.0`."""

    class Clock:
        now = 1_700_000_000.25

        def time(self):
            return self.now

    fixed = Clock()
    monkeypatch.setattr(notify, "time", fixed)
    return fixed
