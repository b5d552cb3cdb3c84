"""Event-listener callables for Playwright's page.on / remove_listener."""

import asyncio
import gc
import inspect

import pytest
from pyee.asyncio import AsyncIOEventEmitter

import coro_probe as probe


def test_listener_looks_like_a_one_parameter_async_function():
    listener = probe.listener([])
    signature = inspect.signature(listener)
    assert str(signature) == "(response)"
    assert [p.kind for p in signature.parameters.values()] == [inspect.Parameter.POSITIONAL_OR_KEYWORD]
    assert inspect.iscoroutinefunction(listener)
    assert (listener.__name__, listener.__qualname__) == ("_capture", "Probe._capture")
    listener._pw_impl_instance_ = "set by Playwright"
    assert listener._pw_impl_instance_ == "set by Playwright" and "_pw_impl_instance_" in listener.__dict__


def test_each_call_returns_a_new_coroutine_running_the_body():
    log = []
    listener = probe.listener(log)
    first, second = listener("r1"), listener(response="r2")
    assert asyncio.iscoroutine(first) and first is not second and log == []
    asyncio.run(first)
    asyncio.run(second)
    assert log == [("start", "r1"), ("done", "r1"), ("start", "r2"), ("done", "r2")]


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, r"^Probe._capture\(\) missing 1 required positional argument: 'response'$"),
    ((1, 2), {}, r"^Probe._capture\(\) takes 1 positional argument but 2 were given$"),
    ((), {"other": 1}, r"^Probe._capture\(\) got an unexpected keyword argument 'other'$"),
    ((1,), {"response": 1}, r"^Probe._capture\(\) got multiple values for argument 'response'$"),
])
def test_calls_of_the_wrong_shape_are_refused(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        probe.listener([])(*args, **kwargs)


def test_coroutine_keeps_its_listener_alive():
    log = []
    coro = probe.listener(log)("late")
    gc.collect()
    asyncio.run(coro)
    assert log == [("start", "late"), ("done", "late")]


def test_listener_on_pyee_emitter_runs_and_can_be_removed():
    async def main():
        log = []
        emitter = AsyncIOEventEmitter()
        errors = []
        emitter.on("error", errors.append)
        listener = probe.listener(log)
        emitter.on("response", listener)
        emitter.emit("response", "first")
        emitter.emit("response", "second")
        await emitter.wait_for_complete()
        emitter.remove_listener("response", listener)
        emitter.emit("response", "ignored")
        await emitter.wait_for_complete()
        return log, errors

    log, errors = asyncio.run(main())
    assert errors == []
    assert sorted(log) == [("done", "first"), ("done", "second"), ("start", "first"), ("start", "second")]
    assert log.index(("start", "first")) < log.index(("done", "first"))


def test_playwright_handler_wrapping_passes_the_one_argument():
    from playwright._impl._impl_to_api_mapping import ImplToApiMapping

    log = []
    listener = probe.listener(log)
    wrapper = ImplToApiMapping().wrap_handler(listener)
    coro = wrapper("response", "extra argument Playwright drops")
    assert asyncio.iscoroutine(coro)
    asyncio.run(coro)
    assert log == [("start", "response"), ("done", "response")]
