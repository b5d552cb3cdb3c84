"""Checks that repeating an operation does not leak interpreter objects."""

import gc
import time
import tracemalloc

# Bounded interpreter caches keep up to a few thousand recent small objects.
# When earlier tests filled them before tracing began, each entry replaced
# during a check would count as growth; the warm-up runs traced, long enough
# to turn them over, or for a few seconds when one round is slow.
_WARM_UP_ROUNDS = 3000
_WARM_UP_SECONDS = 3.0


def _warm_up(operation, rounds: int) -> None:
    deadline = time.monotonic() + _WARM_UP_SECONDS
    for done in range(max(rounds, _WARM_UP_ROUNDS)):
        operation()
        if done >= rounds and time.monotonic() > deadline:
            break


def _settled(measure, attempts: int = 3):
    """Runs a measurement until it passes, at most `attempts` times: threads
    left running by other tests also allocate while tracing is on, and a
    real leak fails every attempt."""
    for attempt in range(attempts):
        try:
            return measure()
        except AssertionError:
            if attempt == attempts - 1:
                raise


def assert_no_leak(operation, rounds: int = 2000, per_round_bytes: float = 4.0):
    _settled(lambda: _assert_no_leak(operation, rounds, per_round_bytes))


def assert_no_growth(operation, rounds: int = 2000, per_round_bytes: float = 4.0):
    _settled(lambda: _assert_no_growth(operation, rounds, per_round_bytes))


def _assert_no_leak(operation, rounds, per_round_bytes):
    """Runs `operation` `rounds` times after a traced warm-up and
    fails when the memory the interpreter traces grew by more than
    `per_round_bytes` a round, beyond a fixed 4 KiB for one-off allocations
    (one leaked object costs at least 16 bytes a round)."""
    tracemalloc.start()
    try:
        _warm_up(operation, rounds)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            operation()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown <= 4096 + rounds * per_round_bytes, f"{grown} bytes kept after {rounds} rounds"


def _assert_no_growth(operation, rounds, per_round_bytes):
    """Like assert_no_leak, for builds whose caches take a fixed amount once
    tracing starts (the sanitizer build's allocator): fails only when what
    is kept grows with the number of rounds, comparing a stretch of `rounds`
    against one of three times as many, after the traced warm-up."""
    for _ in range(rounds // 10 + 10):
        operation()
    gc.collect()
    tracemalloc.start()
    try:
        _warm_up(operation, rounds)
        gc.collect()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            operation()
        gc.collect()
        middle = tracemalloc.get_traced_memory()[0]
        for _ in range(3 * rounds):
            operation()
        gc.collect()
        end = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    grown = (end - middle) - (middle - start)
    assert grown <= 2 * rounds * per_round_bytes, f"{grown} more bytes kept after {2 * rounds} more rounds"
