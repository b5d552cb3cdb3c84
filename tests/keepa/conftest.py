import pytest

from quarlo.keepa import lomwick, tarvel


@pytest.fixture
def cheap_conversions(monkeypatch):
    """C functions in place of the stand-in's time conversions, whose datetime
    objects would cloud what a leak check measures."""
    for module in (tarvel, lomwick):
        for name, fn in (("keepa_minutes_to_unix_seconds", float), ("keepa_minutes_to_unix_milliseconds", float),
                         ("keepa_minutes_to_utc_iso", repr)):
            monkeypatch.setattr(module, name, fn)
