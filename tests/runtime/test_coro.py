"""The native coroutine type: what asyncio and the interpreter's own
coroutine protocol expect of it, driven by hand and on real event loops."""

import asyncio
import collections.abc
import gc
import traceback
import types
import warnings
import weakref

import pytest

import coro_probe as probe


@types.coroutine
def exchange(log, *tokens, result="result"):
    """Yields each token to whoever drives the await and records what it
    was sent back; its finally shows whether it was closed."""
    try:
        for token in tokens:
            log.append(("sent", (yield token)))
    except BaseException as e:
        log.append(("inner got", e))
        raise
    finally:
        log.append("inner closed")
    return result


@types.coroutine
def recovering_inner(log):
    try:
        yield "waiting"
    except ValueError as e:
        log.append(("inner got", e))
        yield "recovered"
    return "inner done"


def finish(coro, value=None):
    with pytest.raises(StopIteration) as stop:
        coro.send(value)
    return stop.value.value


def test_it_is_a_coroutine_to_asyncio_and_the_abcs():
    c = probe.immediate(1)
    assert isinstance(c, collections.abc.Coroutine) and isinstance(c, collections.abc.Awaitable)
    assert asyncio.iscoroutine(c)
    assert (c.__qualname__, c.__name__) == ("immediate", "immediate")
    guarded = probe.guarded(None, [])
    assert (guarded.__qualname__, guarded.__name__) == ("Probe.guarded", "guarded")
    assert "Probe.guarded" in repr(guarded)
    c.close()
    guarded.close()


@pytest.mark.parametrize("value", [None, 0, (1, 2), (), ValueError("as a value"), [None]])
def test_body_that_never_suspends_completes_on_first_send(value):
    assert finish(probe.immediate(value)) is value


def test_finished_or_closed_coroutine_cannot_be_reused():
    c = probe.immediate(1)
    finish(c)
    for again in (lambda: c.send(None), lambda: c.throw(KeyError("x")), lambda: probe.await_one(c).send(None)):
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            again()
    assert c.close() is None
    closed = probe.immediate(2)
    closed.close()
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        closed.send(None)


def test_just_started_coroutine_accepts_only_none_and_a_throw_ends_it_unrun():
    c = probe.immediate(1)
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        c.send(1)
    assert finish(c) == 1
    log = []
    c = probe.guarded(None, log)
    error = KeyError("early")
    with pytest.raises(KeyError) as raised:
        c.throw(error)
    assert raised.value is error and log == []
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


def test_await_delegates_like_yield_from():
    log = []
    inner = exchange(log, "first", "second")
    c = probe.await_one(inner)
    assert c.send(None) == "first"
    assert c.cr_await is inner and c.cr_suspended and not c.cr_running
    assert c.send("a") == "second"
    assert finish(c, "b") == "result"
    assert log == [("sent", "a"), ("sent", "b"), "inner closed"]
    assert c.cr_await is None


def test_plain_iterators_from_await_are_driven_with_next():
    class Awaitable:
        def __await__(self):
            return iter(["x", "y"])

    c = probe.await_one(Awaitable())
    assert [c.send(None), c.send(None)] == ["x", "y"]
    assert finish(c) is None


def test_thrown_exception_reaches_the_inner_awaitable_first():
    log = []
    c = probe.await_one(recovering_inner(log))
    assert c.send(None) == "waiting"
    error = ValueError("thrown")
    assert c.throw(error) == "recovered"
    assert log == [("inner got", error)]
    assert finish(c) == "inner done"


def test_error_escaping_the_inner_awaitable_runs_the_body_handlers_and_keeps_its_identity():
    log, inner_log = [], []
    c = probe.guarded(exchange(inner_log, "token"), log)
    c.send(None)
    error = LookupError("from the caller")
    with pytest.raises(LookupError) as raised:
        c.throw(error)
    assert raised.value is error
    assert inner_log == [("inner got", error), "inner closed"]
    assert log == [("caught", error), "cleanup"]


def test_deprecated_three_argument_throw_and_bad_throws():
    c = probe.await_one(exchange([], "t"))
    c.send(None)
    with pytest.raises(TypeError, match="exceptions must be classes or instances deriving from BaseException, not int"):
        c.throw(1)
    with pytest.warns(DeprecationWarning, match=r"the \(type, exc, tb\) signature of throw\(\) is deprecated"):
        with pytest.raises(ValueError, match="^v$"):
            c.throw(ValueError, "v", None)


def test_throw_into_an_iterator_without_throw_raises_at_the_body():
    log = []

    class Awaitable:
        def __await__(self):
            return iter(["x"])

    c = probe.guarded(Awaitable(), log)
    c.send(None)
    with pytest.raises(KeyError):
        c.throw(KeyError("k"))
    assert log[0][0] == "caught" and isinstance(log[0][1], KeyError)


def test_python_error_keeps_object_and_traceback_through_the_body():
    error = ValueError("original")

    async def failing():
        raise error

    log = []
    with pytest.raises(ValueError) as raised:
        probe.guarded(failing(), log).send(None)
    assert raised.value is error and log == [("caught", error), "cleanup"]
    assert "failing" in [frame.name for frame in traceback.extract_tb(error.__traceback__)]


@pytest.mark.parametrize("kind, error, message", [
    ("runtime", RuntimeError, "^native failure$"),
    ("value", ValueError, "^bad value$"),
    ("stop", RuntimeError, "^coroutine raised StopIteration$"),
])
def test_cpp_exceptions_become_python_errors(kind, error, message):
    with pytest.raises(error, match=message) as raised:
        probe.raise_cpp(kind).send(None)
    if kind == "stop":
        assert isinstance(raised.value.__cause__, StopIteration)


@pytest.mark.parametrize("awaitable, message", [
    (5, "^object int can't be used in 'await' expression$"),
    (type("BadAwait", (), {"__await__": lambda self: 5})(), "^__await__\\(\\) returned non-iterator of type 'int'$"),
])
def test_objects_that_cannot_be_awaited_are_refused(awaitable, message):
    log = []
    with pytest.raises(TypeError, match=message):
        probe.guarded(awaitable, log).send(None)
    assert log[0][0] == "caught" and log[-1] == "cleanup"


def test_close_runs_the_cleanup_of_inner_awaitable_and_body():
    log, inner_log = [], []
    c = probe.guarded(exchange(inner_log, "t"), log)
    c.send(None)
    assert c.close() is None
    assert inner_log[-1] == "inner closed"
    assert log[0][0] == "caught" and isinstance(log[0][1], GeneratorExit) and log[-1] == "cleanup"
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


@pytest.mark.parametrize("mode, outcome", [
    ("return", 7),
    ("none", None),
    ("await", RuntimeError("coroutine ignored GeneratorExit")),
    ("raise", KeyError("after exit")),
])
def test_close_follows_what_the_body_does_with_generator_exit(mode, outcome):
    log = []
    c = probe.on_exit(exchange([], "t"), mode, log)
    c.send(None)
    if isinstance(outcome, BaseException):
        with pytest.raises(type(outcome), match=str(outcome).strip("'")):
            c.close()
    else:
        assert c.close() == outcome
    assert log == ["GeneratorExit"]
    c.close()


def test_collecting_a_suspended_coroutine_runs_its_cleanup():
    log, inner_log = [], []
    c = probe.guarded(exchange(inner_log, "t"), log)
    c.send(None)
    del c
    gc.collect()
    assert log[-1] == "cleanup" and inner_log[-1] == "inner closed"


def test_cycle_through_the_awaited_future_is_collected():
    loop = asyncio.new_event_loop()
    try:
        log = []
        future = loop.create_future()

        async def waits():
            try:
                await future
            finally:
                log.append("inner closed")

        c = probe.await_calls(waits, 1)
        c.send(None)
        future.add_done_callback(lambda f, keep=c: None)
        collected = weakref.ref(c)
        del c, future
        gc.collect()
        assert collected() is None and log == ["inner closed"]
    finally:
        loop.close()


def test_never_awaited_coroutine_warns_like_the_interpreter():
    with pytest.warns(RuntimeWarning, match="^coroutine 'immediate' was never awaited$"):
        probe.immediate(1)
        gc.collect()


def test_arguments_are_checked_by_the_call_itself():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="^text must be str, not int$"):
            probe.checked(1)
        gc.collect()
    assert finish(probe.checked("ok")) == "ok"


def test_reentering_a_running_coroutine_or_awaiting_it_twice_is_refused():
    holder = []

    class Reenter:
        def __await__(self):
            return self

        def __next__(self):
            return holder[0].send(None)

    holder.append(probe.await_one(Reenter()))
    with pytest.raises(ValueError, match="^coroutine already executing$"):
        holder[0].send(None)

    c = probe.await_one(exchange([], "t"))
    c.send(None)
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        probe.await_one(c).send(None)

    async def python_awaits():
        await c

    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        python_awaits().send(None)
    c.close()


def test_nested_native_bodies_pass_results_and_cpp_exceptions():
    c = probe.nested(exchange([], "deep", result=None), 50)
    assert c.send(None) == "deep"
    assert finish(c) == 50
    c = probe.nested_raise(exchange([], "t"))
    c.send(None)
    assert finish(c) == "child index out of range"


def test_runaway_chains_raise_recursion_error_and_free_without_crashing():
    chain = probe.immediate(1)
    for _ in range(100_000):
        chain = probe.await_one(chain)
    with warnings.catch_warnings():
        # The links below the limit never started, and say so when freed.
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(RecursionError):
            chain.send(None)
        del chain
        unstarted = probe.immediate(1)
        for _ in range(100_000):
            unstarted = probe.await_one(unstarted)
        del unstarted
        gc.collect()


# --- on real event loops ---------------------------------------------------


def test_asyncio_run_create_task_gather_and_wait_for_accept_it():
    async def main():
        loop = asyncio.get_running_loop()
        later = loop.create_future()
        loop.call_later(0.01, later.set_result, "later")
        task = loop.create_task(probe.await_one(later))
        results = await asyncio.gather(task, probe.immediate(1), probe.await_one(asyncio.sleep(0.001, "slept")))
        waited = await asyncio.wait_for(probe.await_each([asyncio.sleep(0, "a"), asyncio.sleep(0, "b")]), 5)
        return results, waited

    value = object()
    assert asyncio.run(probe.immediate(value)) is value
    assert asyncio.run(main()) == (["later", 1, "slept"], ["a", "b"])


def test_errors_in_both_directions_on_a_loop():
    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        error = ConnectionError("from the future")
        loop.call_soon(future.set_exception, error)
        log = []
        with pytest.raises(ConnectionError) as raised:
            await probe.guarded(future, log)
        assert raised.value is error and log == [("caught", error), "cleanup"]

        async def fails():
            await asyncio.sleep(0)
            raise KeyError("python side")

        caught, after = await probe.recovering(fails(), asyncio.sleep(0, "went on"))
        assert isinstance(caught, KeyError) and after == "went on"

        task = asyncio.ensure_future(probe.raise_cpp("value", asyncio.sleep(0)))
        with pytest.raises(ValueError, match="bad value"):
            await task

    asyncio.run(main())


def test_cancellation_mid_await_runs_the_cleanup_and_reaches_the_caller():
    async def main():
        loop = asyncio.get_running_loop()
        log = []
        task = asyncio.create_task(probe.guarded(loop.create_future(), log))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert isinstance(log[0][1], asyncio.CancelledError) and log[-1] == "cleanup"

        # A guard for ordinary errors does not swallow the cancellation.
        then = asyncio.sleep(0)
        task = asyncio.create_task(probe.recovering(asyncio.sleep(10), then))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()
        then.close()

    asyncio.run(main())


def test_wait_for_time_out_cancels_the_native_body():
    async def main():
        log = []
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(probe.guarded(asyncio.sleep(10), log), 0.01)
        assert isinstance(log[0][1], asyncio.CancelledError) and log[-1] == "cleanup"

    asyncio.run(main())


def test_native_awaits_python_that_awaits_native():
    async def middle(n):
        if n == 0:
            return await probe.await_one(asyncio.sleep(0, "bottom"))
        return await probe.await_one(middle(n - 1))

    assert asyncio.run(probe.await_one(middle(20))) == "bottom"
    assert asyncio.run(probe.nested(asyncio.sleep(0), 30)) == 30


def test_cancellation_passes_through_every_layer():
    async def main():
        loop = asyncio.get_running_loop()
        outer_log, inner_log, middle_log = [], [], []

        async def middle():
            try:
                return await probe.guarded(loop.create_future(), inner_log)
            except asyncio.CancelledError:
                middle_log.append("cancelled")
                raise

        task = asyncio.create_task(probe.guarded(middle(), outer_log))
        await asyncio.sleep(0)
        task.cancel("stop")
        with pytest.raises(asyncio.CancelledError):
            await task
        assert inner_log[-1] == outer_log[-1] == "cleanup" and middle_log == ["cancelled"]
        assert inner_log[0][1] is outer_log[0][1] and inner_log[0][1].args == ("stop",)

    asyncio.run(main())


def test_many_suspensions_inside_one_body():
    assert asyncio.run(probe.sleep_zero(2000)) is None
    assert asyncio.run(probe.nested_many(2000)) == 2000
