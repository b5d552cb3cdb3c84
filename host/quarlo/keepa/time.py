"""Stand-in for the host's Keepa time conversions.

Keepa counts whole minutes from 2011-01-01T00:00Z. Every call can be recorded:
inside `with recorded_calls() as calls:` each conversion appends its name and
the value it was given to `calls`.
"""

from datetime import datetime, timezone

from quarlo.keepa._recorder import Recorder

KEEPA_EPOCH_MINUTES = 21_564_000  # 2011-01-01T00:00Z in minutes since the Unix epoch
TIME_KEYS = ("lastUpdate", "trackingSince", "listedSince", "lastPriceChange", "lastRatingUpdate")

_recorder = Recorder()
recorded_calls = _recorder.recorded_calls
_record = _recorder.record


def keepa_minutes_to_unix_seconds(value):
    _record("seconds", value)
    return (int(float(value)) + KEEPA_EPOCH_MINUTES) * 60


def keepa_minutes_to_unix_milliseconds(value):
    _record("milliseconds", value)
    return (int(float(value)) + KEEPA_EPOCH_MINUTES) * 60_000


def keepa_minutes_to_utc_iso(value):
    _record("utc", value)
    seconds = (int(float(value)) + KEEPA_EPOCH_MINUTES) * 60
    return datetime.fromtimestamp(seconds, timezone.utc).isoformat()


def add_keepa_time_conversions(rows):
    """Each row copied, with a "...Utc" key after every valid Keepa time of TIME_KEYS."""
    _record("rows", rows)
    out = []
    for row in rows:
        if not isinstance(row, dict):
            out.append(row)
            continue
        row = dict(row)
        for key in TIME_KEYS:
            value = row.get(key)
            if isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0:
                row[key + "Utc"] = keepa_minutes_to_utc_iso(value)
        out.append(row)
    return out
