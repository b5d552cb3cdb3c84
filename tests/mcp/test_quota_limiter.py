import asyncio

import pytest

from quarlo.mcp import quota
from quarlo.mcp.quota import QuotaDecision, QuotaLimiter, QuotaPolicy, QuotaTicket, QuotaUnavailableError
from support.quota import clock, complete, rows, run  # noqa: F401  (fixture)

POLICY = QuotaPolicy("seller_sprite_run", "seller_sprite", 5)
POLICIES = {"seller_sprite_run": POLICY}
ANN = "email:ann@x"


class MemoryStore:
    """A store of the limiter's protocol that really suspends on the event
    loop, records its calls and can be told to fail."""

    def __init__(self, limit=5):
        self.limit = limit
        self.used = 0
        self.calls = []
        self.reserve_error = self.refund_error = None
        self.reserve_result = None

    def _snapshot(self, policy):
        return {"service": policy.service, "limit": self.limit, "used": self.used,
                "remaining": max(0, self.limit - self.used), "failures": 0, "reset_at": "r"}

    async def reserve(self, policy, identity):
        self.calls.append(("reserve", policy, identity))
        await asyncio.sleep(0)
        if self.reserve_error:
            raise self.reserve_error
        if self.reserve_result is not None:
            return self.reserve_result
        if self.used >= self.limit:
            return False, self._snapshot(policy)
        self.used += 1
        return True, self._snapshot(policy)

    async def refund_failure(self, policy, identity):
        self.calls.append(("refund_failure", policy, identity))
        await asyncio.sleep(0)
        if self.refund_error:
            raise self.refund_error
        self.used = max(0, self.used - 1)
        return self._snapshot(policy)

    async def snapshot(self, policy, identity):
        self.calls.append(("snapshot", policy, identity))
        return self.reserve_result if self.reserve_result is not None else self._snapshot(policy)


@pytest.fixture
def store():
    return MemoryStore()


def limiter_for(store, identity=ANN, policies=POLICIES):
    return QuotaLimiter(policies=policies, store=store, identity_resolver=lambda: identity)


def test_unguarded_tool_passes_without_identity_or_store(store):
    limiter = QuotaLimiter(policies=POLICIES, store=object(), identity_resolver=lambda: 1 / 0)
    decision = run(limiter.before_call("other_tool"))
    assert decision == QuotaDecision(allowed=True, ticket=None, error_response=None)
    response = {"success": False}
    assert run(limiter.after_call(None, response)) is response and response == {"success": False}
    assert run(limiter.after_exception(None)) is None


@pytest.mark.parametrize("identity", [None, ""])
def test_caller_without_identity_is_refused_without_touching_the_store(store, clock, identity):
    clock.at("2025-01-01T12:00:00+00:00")
    decision = run(limiter_for(store, identity).before_call("seller_sprite_run"))
    assert decision.allowed is False and decision.ticket is None
    assert decision.error_response == {
        "success": False, "data": None,
        "error": {"code": "MCP_QUOTA_IDENTITY_MISSING", "message": "无法识别当前 MCP 调用用户，已阻断受限服务调用"},
        "quota": {"service": "seller_sprite", "limit": 5, "used": 0, "remaining": 5, "failures": 0,
                  "reset_at": "2025-01-02T00:00:00+08:00"}}
    assert store.calls == []


@pytest.mark.parametrize("error, message", [
    (QuotaUnavailableError("disk gone"), "限额服务不可用：disk gone"),
    (QuotaUnavailableError(), "限额服务不可用："),
    (type("Sub", (QuotaUnavailableError,), {})("sub"), "限额服务不可用：sub"),
])
def test_unavailable_store_refuses_the_call(store, error, message):
    store.reserve_error = error
    decision = run(limiter_for(store).before_call("seller_sprite_run"))
    assert decision.allowed is False
    assert decision.error_response["error"] == {"code": "MCP_QUOTA_UNAVAILABLE", "message": message}
    assert decision.error_response["quota"]["used"] == 0 and decision.error_response["quota"]["limit"] == 5


def test_other_store_errors_and_malformed_answers_reach_the_caller(store):
    store.reserve_error = RuntimeError("bug")
    with pytest.raises(RuntimeError):
        run(limiter_for(store).before_call("seller_sprite_run"))
    store.reserve_error = None
    store.reserve_result = (True, {}, "extra")
    with pytest.raises(ValueError):
        run(limiter_for(store).before_call("seller_sprite_run"))


def test_exhausted_quota_is_refused_with_the_stores_snapshot(store):
    store.used = 5
    kept = {"service": "seller_sprite", "limit": 5, "used": 5, "remaining": 0, "failures": 0, "reset_at": "r"}
    store.reserve_result = (0, kept)
    decision = run(limiter_for(store).before_call("seller_sprite_run"))
    assert decision.allowed is False
    assert decision.error_response["error"] == {"code": "MCP_QUOTA_EXCEEDED", "message": "已超出当前服务的每日调用限额"}
    assert decision.error_response["quota"] is kept


def test_reserved_call_gets_a_ticket_and_is_settled(store):
    limiter = limiter_for(store)
    decision = run(limiter.before_call(tool_name="seller_sprite_run"))
    assert decision.allowed is True and decision.error_response is None
    ticket = decision.ticket
    assert ticket == QuotaTicket(POLICY, ANN, {"service": "seller_sprite", "limit": 5, "used": 1, "remaining": 4,
                                               "failures": 0, "reset_at": "r"})
    response = {"success": True, "data": [1], "quota": "old"}
    assert run(limiter.after_call(ticket, response)) is response
    assert response["quota"] is ticket.snapshot and store.used == 1
    assert [c[0] for c in store.calls] == ["reserve"]


@pytest.mark.parametrize("success, refunded", [(False, True), (True, False), (None, False), (0, False),
                                               ("false", False), ("missing", False)])
def test_only_success_false_refunds_the_call(store, success, refunded):
    limiter = limiter_for(store)
    ticket = run(limiter.before_call("seller_sprite_run")).ticket
    response = {} if success == "missing" else {"success": success}
    out = run(limiter.after_call(ticket, response=response))
    assert out is response
    assert [c[0] for c in store.calls].count("refund_failure") == (1 if refunded else 0)
    assert out["quota"]["used"] == (0 if refunded else 1)
    if not refunded:
        assert out["quota"] is ticket.snapshot


def test_refund_errors(store):
    limiter = limiter_for(store)
    ticket = run(limiter.before_call("seller_sprite_run")).ticket
    store.refund_error = QuotaUnavailableError("down")
    response = {"success": False}
    assert run(limiter.after_call(ticket, response))["quota"] is ticket.snapshot
    assert run(limiter.after_exception(ticket)) is None
    store.refund_error = RuntimeError("bug")
    response = {"success": False}
    with pytest.raises(RuntimeError):
        run(limiter.after_call(ticket, response))
    assert "quota" not in response
    with pytest.raises(RuntimeError):
        run(limiter.after_exception(ticket))


def test_after_exception_refunds_the_ticket(store):
    limiter = limiter_for(store)
    ticket = run(limiter.before_call("seller_sprite_run")).ticket
    assert run(limiter.after_exception(ticket=ticket)) is None
    assert store.used == 0 and store.calls[-1] == ("refund_failure", POLICY, ANN)


def test_quota_snapshot(store):
    limiter = limiter_for(store)
    assert run(limiter.quota_snapshot("seller_sprite_run"))["used"] == 0
    assert store.calls[-1] == ("snapshot", POLICY, ANN)
    run(limiter.quota_snapshot("seller_sprite_run", "email:bob@x"))
    assert store.calls[-1][2] == "email:bob@x"
    run(limiter.quota_snapshot("seller_sprite_run", identity=""))
    assert store.calls[-1][2] == ANN
    with pytest.raises(ValueError) as caught:
        run(limiter.quota_snapshot("nope"))
    assert str(caught.value) == "未配置限额策略：nope"
    with pytest.raises(ValueError) as caught:
        run(limiter_for(store, None).quota_snapshot("seller_sprite_run"))
    assert str(caught.value) == "无法识别当前 MCP 调用用户，无法读取额度"
    store.reserve_result = [1]
    with pytest.raises(TypeError) as caught:
        run(limiter.quota_snapshot("seller_sprite_run"))
    assert str(caught.value) == "snapshot must be dict or None, not list"
    store.snapshot = lambda policy, identity: asyncio.sleep(0)
    assert run(limiter.quota_snapshot("seller_sprite_run")) is None


def test_quota_snapshot_lets_an_unavailable_store_through(store):
    async def down(policy, identity):
        raise QuotaUnavailableError("down")

    store.snapshot = down
    with pytest.raises(QuotaUnavailableError):
        run(limiter_for(store).quota_snapshot("seller_sprite_run"))


def test_identity_resolvers_of_every_shape(store, mcp_request):
    class WithResolve:
        def resolve(self):
            return "email:object@x"

    class CallableWithResolve(WithResolve):
        def __call__(self):
            return "email:called@x"

    for resolver, expected in ((lambda: "email:fn@x", "email:fn@x"), (WithResolve(), "email:object@x"),
                               (CallableWithResolve(), "email:object@x")):
        limiter = QuotaLimiter(policies=POLICIES, store=store, identity_resolver=resolver)
        assert limiter.identity_resolver is resolver and limiter._resolve_identity() == expected
    limiter = QuotaLimiter(policies=POLICIES, store=store, identity_resolver=0)
    assert isinstance(limiter.identity_resolver, quota.QuotaIdentityResolver)
    assert limiter.identity_resolver is not QuotaLimiter(policies={}, store=store).identity_resolver
    with mcp_request(email="Ann@X"):
        assert run(limiter.before_call("seller_sprite_run")).ticket.identity == "email:ann@x"

    bad = QuotaLimiter(policies=POLICIES, store=store, identity_resolver=lambda: 42)
    with pytest.raises(TypeError) as caught:
        run(bad.before_call("seller_sprite_run"))
    assert str(caught.value) == "identity must be str or None, not int"
    failing = QuotaLimiter(policies=POLICIES, store=store, identity_resolver=lambda: {}["x"])
    with pytest.raises(KeyError):
        run(failing.quota_snapshot("seller_sprite_run"))


def test_constructor_and_call_shapes(store):
    with pytest.raises(TypeError):
        QuotaLimiter(POLICIES, store)
    with pytest.raises(TypeError):
        QuotaLimiter(policies=POLICIES)
    with pytest.raises(TypeError) as caught:
        QuotaLimiter(policies=list(POLICIES.items()), store=store)
    assert str(caught.value) == "policies must be dict, not list"
    limiter = limiter_for(store)
    assert limiter.policies is POLICIES and limiter.store is store
    for call, message in ((lambda: limiter.before_call(None), "tool_name must be str, not NoneType"),
                          (lambda: limiter.quota_snapshot(1), "tool_name must be str, not int"),
                          (lambda: limiter.quota_snapshot("t", b"id"), "identity must be str or None, not bytes"),
                          (lambda: limiter.after_call(None, [("success", False)]), "response must be dict, not list")):
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message
    assert store.calls == []


def test_limiter_operations_work_as_tasks_and_can_be_cancelled(store):
    limiter = limiter_for(store)

    async def main():
        decisions = await asyncio.gather(*(asyncio.create_task(limiter.before_call("seller_sprite_run"))
                                           for _ in range(7)))
        assert [d.allowed for d in decisions] == [True] * 5 + [False] * 2

        blocked = asyncio.Event()

        async def never(policy, identity):
            blocked.set()
            await asyncio.Event().wait()

        store.reserve = never
        task = asyncio.create_task(limiter.before_call("seller_sprite_run"))
        await blocked.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    coroutine = limiter.after_exception(None)
    assert asyncio.iscoroutine(coroutine)
    coroutine.close()
    asyncio.run(main())


def test_guarded_calls_on_the_real_store(tmp_path, clock):
    from quarlo.mcp.quota import SQLiteQuotaStore

    db = tmp_path / "q.sqlite3"
    limiter = QuotaLimiter(policies={"t": QuotaPolicy("t", "svc", 2)}, store=SQLiteQuotaStore(db),
                           identity_resolver=lambda: ANN)

    async def guarded(outcome):
        decision = await limiter.before_call("t")
        if not decision.allowed:
            return decision.error_response
        try:
            if outcome == "raise":
                raise RuntimeError("tool failed")
            response = {"success": outcome == "ok", "data": None}
        except RuntimeError:
            await limiter.after_exception(decision.ticket)
            return "raised"
        return await limiter.after_call(decision.ticket, response)

    assert asyncio.run(guarded("ok"))["quota"]["used"] == 1
    assert asyncio.run(guarded("raise")) == "raised"
    failed = asyncio.run(guarded("fail"))
    assert failed["quota"]["used"] == 1 and failed["quota"]["failures"] == 2
    assert asyncio.run(guarded("ok"))["quota"]["remaining"] == 0
    refused = asyncio.run(guarded("ok"))
    assert refused["error"]["code"] == "MCP_QUOTA_EXCEEDED" and refused["quota"]["used"] == 2
    assert asyncio.run(limiter.quota_snapshot("t")) == refused["quota"]
    assert [(r["calls"], r["failures"]) for r in rows(db)] == [(2, 2)]


def test_limiter_keeps_no_objects_behind():
    from support.leaks import assert_no_growth

    class Instant:
        """A store whose operations answer without suspending."""

        def __init__(self):
            self.used = 0

        async def reserve(self, policy, identity):
            self.used += 1
            return self.used % 2 == 1, {"used": self.used}

        async def refund_failure(self, policy, identity):
            if self.used % 3 == 0:
                raise QuotaUnavailableError("down")
            return {"used": self.used}

        async def snapshot(self, policy, identity):
            return {"used": self.used}

    policies = {"t": QuotaPolicy("t", "svc", 3)}
    limiter = QuotaLimiter(policies=policies, store=Instant(), identity_resolver=lambda: ANN)
    nobody = QuotaLimiter(policies=policies, store=object(), identity_resolver=lambda: None)

    def road():
        decision = complete(limiter.before_call("t"))
        complete(limiter.after_call(decision.ticket, {"success": False}))
        complete(limiter.after_exception(decision.ticket))
        complete(nobody.before_call("t"))
        complete(limiter.before_call("unguarded"))
        complete(limiter.quota_snapshot("t"))
        try:
            complete(nobody.quota_snapshot("t"))
        except ValueError:
            pass

    assert_no_growth(road)
