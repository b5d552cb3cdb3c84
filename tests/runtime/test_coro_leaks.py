"""Awaiting through the bridge keeps no references: a million awaits inside
one body, and whole coroutine lifetimes on every road, leave nothing behind."""

import asyncio
import sys
import types

import pytest

import coro_probe as probe
from support.leaks import assert_no_growth

MILLION = 1_000_000


def test_a_million_awaits_of_a_completed_future_keep_no_references():
    loop = asyncio.new_event_loop()
    try:
        value = object()
        future = loop.create_future()
        future.set_result(value)
        before = sys.getrefcount(value), sys.getrefcount(future)
        coro = probe.await_same(future, MILLION)
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value is value
        del stop, coro
        assert (sys.getrefcount(value), sys.getrefcount(future)) == before
    finally:
        loop.close()


def test_a_million_suspending_awaits_keep_no_references():
    yielded, sent, returned = object(), object(), object()

    @types.coroutine
    def once():
        got = yield yielded
        assert got is sent
        return returned

    before = [sys.getrefcount(o) for o in (yielded, sent, returned)]
    coro = probe.await_calls(once, MILLION)
    send = coro.send
    assert send(None) is yielded
    count = 1
    try:
        while True:
            assert send(sent) is yielded
            count += 1
    except StopIteration as stop:
        assert stop.value == MILLION
    assert count == MILLION
    del send, coro
    assert [sys.getrefcount(o) for o in (yielded, sent, returned)] == before


class Manager:
    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return False


@types.coroutine
def pause():
    yield None


async def fails():
    raise ValueError("x")


def run_to_end(coro, value=None):
    try:
        while True:
            coro.send(value)
    except StopIteration as stop:
        return stop.value
    except Exception as error:
        return error


@pytest.mark.parametrize("road", [
    lambda: run_to_end(probe.immediate(object())),
    lambda: run_to_end(probe.guarded(fails(), [])),
    lambda: run_to_end(probe.recovering(fails(), pause())),
    lambda: run_to_end(probe.raise_cpp("runtime", pause())),
    lambda: run_to_end(probe.nested_raise(pause())),
    lambda: run_to_end(probe.with_manager(Manager(), fails(), [])),
    lambda: run_to_end(probe.listener([])("response")),
    lambda: (lambda c: (c.send(None), c.close()))(probe.guarded(pause(), [])),
    lambda: (lambda c: (c.send(None), pytest.raises(KeyError, c.throw, KeyError("k"))))(probe.guarded(pause(), [])),
], ids=["immediate", "python error", "recovered", "cpp error", "child error", "async with", "listener", "close",
        "throw"])
def test_coroutine_lifetimes_leak_nothing(road):
    assert_no_growth(road)
