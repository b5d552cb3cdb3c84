import asyncio

import pytest

from quarlo.keepa.domain.exceptions import KeepaApiError
from quarlo.keepa.services.quenby import (
    _build_quota_warning,
    _safe_token_status,
    _wait_for_refill,
    extract_quota,
)

SHORT = "Keepa 当前可用额度不足，请稍后重试；如果持续卡住，请联系运营人员处理。"


def test_extract_quota_keeps_the_token_fields_in_their_order():
    assert extract_quota(None) == {}
    got = extract_quota({"timestamp": 1, "other": 2, "tokensLeft": None, "refillRate": 3})
    assert list(got.items()) == [("tokensLeft", None), ("refillRate", 3), ("timestamp", 1)]
    for bad in ([], type("D", (dict,), {})()):
        with pytest.raises(TypeError, match="payload"):
            extract_quota(bad)


@pytest.mark.parametrize("left,estimate,reserve,warned", [
    (100, 80, 20, None),
    (99, 80, 20, 99),
    (9, -5, 10, 9),
    (0, None, 10, None),
    ("50", 40, 20, 50),
    (" 50 ", 40, 10, None),
    (12.9, 13, 0, 12),
    (True, 2, 0, 1),
    ("abc", 1, 1, None),
    ("12.5", 100, 0, None),
    (float("nan"), 1, 1, None),
    (float("inf"), 1, 1, None),
    ([1], 1, 1, None),
    (5, 3.9, 2.2, None),
    (4, 3.9, 2.2, 4),
])
def test_budget(left, estimate, reserve, warned):
    quota = {"tokensLeft": left, "refillIn": 5000}
    warning = _build_quota_warning(before_quota=quota, estimated_tokens=estimate, reserve_tokens=reserve)
    if warned is None:
        assert warning is None
    else:
        assert warning == {"stage": "quota_precheck", "message": SHORT, "tokens_left": warned,
                           "estimated_tokens": int(estimate), "reserve_tokens": int(reserve), "refill_in_ms": 5000,
                           "refill_rate": None}
        assert list(warning) == ["stage", "message", "tokens_left", "estimated_tokens", "reserve_tokens",
                                 "refill_in_ms", "refill_rate"]


def test_budget_without_status_or_with_bad_arguments():
    assert _build_quota_warning(before_quota={}, estimated_tokens=1000, reserve_tokens=0) is None
    for kwargs, arg in [(dict(before_quota=None), "before_quota"), (dict(reserve_tokens=None), "reserve_tokens"),
                        (dict(estimated_tokens="5"), "estimated_tokens")]:
        with pytest.raises(TypeError, match=arg):
            _build_quota_warning(**{"before_quota": {}, "estimated_tokens": 1, "reserve_tokens": 1, **kwargs})


class Client:
    def __init__(self, *answers):
        self.answers = list(answers)
        self.reads = 0

    async def token_status(self):
        self.reads += 1
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer


@pytest.mark.parametrize("refill_in,wait", [
    (59000, 60.0), (0, 1.0), (-999, -999 / 1000 + 1), ("1500", 2.5), (10**7, 61.0), (float("inf"), None),
    (float("nan"), None), (10**400, None), (-1000, None), (None, None), ("soon", None), ([1], None), ("missing", None),
])
def test_refill_wait(sleeps, refill_in, wait):
    quota = {} if refill_in == "missing" else {"refillIn": refill_in}
    warnings = [{"stage": "quota_precheck"}]
    client = Client({"tokensLeft": 1})
    assert asyncio.run(_wait_for_refill(client, quota, warnings)) is None
    if wait is None:
        assert sleeps == [] and client.reads == 0 and len(warnings) == 1
    else:
        assert sleeps == [wait] and client.reads == 1
        assert warnings[1:] == [{"stage": "quota_wait", "message": "等待 Keepa 可用额度恢复后继续请求",
                                 "wait_seconds": wait}]
        assert type(warnings[1]["wait_seconds"]) is float


def test_status_read_after_the_wait_never_ends_the_job_for_an_api_error(sleeps):
    asyncio.run(_wait_for_refill(Client(KeepaApiError("down")), {"refillIn": 0}, []))
    with pytest.raises(KeyError):
        asyncio.run(_wait_for_refill(Client(KeyError("bug")), {"refillIn": 0}, []))


def test_safe_status_reads():
    warnings = []
    status = {"tokensLeft": 3}
    assert asyncio.run(_safe_token_status(Client(status), warnings)) is status
    assert asyncio.run(_safe_token_status(Client(None), warnings)) is None
    assert warnings == []
    error = KeepaApiError("refused", status_code=402)
    assert asyncio.run(_safe_token_status(Client(error), warnings)) == {}
    assert warnings == [{"stage": "token_status", "message": "读取 Keepa 可用额度状态失败，继续执行主请求",
                         "error": error.to_dict()}]
    with pytest.raises(RuntimeError):
        asyncio.run(_safe_token_status(Client(RuntimeError("x")), warnings))
    with pytest.raises(TypeError):
        asyncio.run(_safe_token_status(Client([1]), warnings))
    assert len(warnings) == 1
    # Argument checks come with the call, before anything is awaited.
    with pytest.raises(TypeError, match="warnings"):
        _safe_token_status(Client(), ())
    with pytest.raises(TypeError, match="before_quota"):
        _wait_for_refill(Client(), None, [])
