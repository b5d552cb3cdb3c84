"""`async with` over Python async context managers from a native body."""

import asyncio

import pytest

import coro_probe as probe


class Manager:
    """Records how it is entered and left; `suppress` is its __aexit__ answer."""

    def __init__(self, suppress=False, exit_error=None, enter_error=None):
        self.calls = []
        self.suppress = suppress
        self.exit_error = exit_error
        self.enter_error = enter_error

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.calls.append("enter")
        if self.enter_error:
            raise self.enter_error
        return "resource"

    async def __aexit__(self, exc_type, exc, tb):
        await asyncio.sleep(0)
        self.calls.append(("exit", exc_type, exc, tb))
        if self.exit_error:
            raise self.exit_error
        return self.suppress


def run(manager, awaitable):
    log = []
    result = asyncio.run(probe.with_manager(manager, awaitable, log))
    return result, log


def test_body_result_after_a_clean_exit():
    m = Manager()
    result, log = run(m, asyncio.sleep(0, "value"))
    assert result == ("result", "value") and log == [("entered", "resource")]
    assert m.calls == ["enter", ("exit", None, None, None)]


@pytest.mark.parametrize("answer", [False, None, 0, ""])
def test_body_error_reaches_exit_and_goes_on_when_not_suppressed(answer):
    m = Manager(suppress=answer)
    error = ValueError("in the body")

    async def fails():
        raise error

    with pytest.raises(ValueError) as raised:
        run(m, fails())
    assert raised.value is error
    _, exc_type, exc, tb = m.calls[1]
    assert (exc_type, exc) == (ValueError, error)
    # The traceback grows as the error travels on; the one __aexit__ saw is its tail.
    chain = []
    node = error.__traceback__
    while node is not None:
        chain.append(node)
        node = node.tb_next
    assert tb is not None and any(t is tb for t in chain)


@pytest.mark.parametrize("answer", [True, 1, "yes"])
def test_true_exit_answer_suppresses_the_error(answer):
    async def fails():
        raise KeyError("gone")

    m = Manager(suppress=answer)
    assert run(m, fails())[0] == ("suppressed", None)
    assert m.calls[1][1] is KeyError


def test_exit_error_replaces_the_outcome_with_the_body_error_as_context():
    body_error = ValueError("body")
    exit_error = OSError("close failed")

    async def fails():
        raise body_error

    with pytest.raises(OSError) as raised:
        run(Manager(exit_error=exit_error), fails())
    assert raised.value is exit_error and exit_error.__context__ is body_error
    # After a body that returned, the exit error replaces the result.
    with pytest.raises(OSError):
        run(Manager(exit_error=OSError("x")), asyncio.sleep(0))


def test_failed_entry_never_exits():
    m = Manager(enter_error=ConnectionError("no browser"))
    log = []
    body = asyncio.sleep(0)
    with pytest.raises(ConnectionError):
        asyncio.run(probe.with_manager(m, body, log))
    assert m.calls == ["enter"] and log == []
    body.close()


def test_cancellation_in_the_body_exits_with_cancelled_error_and_reaches_the_caller():
    async def main():
        m = Manager()
        task = asyncio.create_task(probe.with_manager(m, asyncio.sleep(10), []))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        exit_call = m.calls[1]
        assert exit_call[1] is asyncio.CancelledError and isinstance(exit_call[2], asyncio.CancelledError)

    asyncio.run(main())


class NoExit:
    async def __aenter__(self):
        return 1


class SyncEnter:
    def __aenter__(self):
        return 1

    async def __aexit__(self, *exc):
        return False


@pytest.mark.parametrize("manager, message", [
    (5, "^'int' object does not support the asynchronous context manager protocol$"),
    (NoExit(), r"^'NoExit' object does not support the asynchronous context manager protocol \(missed __aexit__ method\)$"),
    (SyncEnter(), "^'async with' received an object from __aenter__ that does not implement __await__: int$"),
])
def test_objects_that_are_no_async_context_manager_are_refused(manager, message):
    awaitable = asyncio.sleep(0)
    with pytest.raises(TypeError, match=message):
        probe.with_manager(manager, awaitable, []).send(None)
    awaitable.close()


def test_methods_are_looked_up_on_the_type():
    m = Manager()
    m.__aenter__ = None  # an instance attribute does not count, as in Python
    assert run(m, asyncio.sleep(0, 1))[0] == ("result", 1)
