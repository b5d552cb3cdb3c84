import datetime

import pytest

from quarlo.xiyou.api import payloads


@pytest.fixture
def today(monkeypatch):
    """Fixes the module's today: `today(2026, 12, 16)`."""

    def fix(year, month, day):
        fixed = datetime.date(year, month, day)
        monkeypatch.setattr(payloads, "_today", lambda: fixed)
        return fixed

    return fix


@pytest.fixture
def refused():
    """`refused(call, message)` asserts that `call()` raises
    XiyouConfigError with exactly `message` and returns the error."""

    def check(call, message):
        with pytest.raises(payloads.XiyouConfigError) as err:
            call()
        assert err.value.args == (message,)
        return err.value

    return check
