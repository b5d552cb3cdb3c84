"""A check that repeating an operation does not leak interpreter objects."""

import gc
import tracemalloc


def assert_no_leak(operation, rounds: int = 2000, per_round_bytes: float = 4.0):
    """Runs `operation` `rounds` times after a warm-up and fails when the
    memory the interpreter traces grew by more than `per_round_bytes` a round
    (one leaked object costs at least 16 bytes)."""
    for _ in range(rounds // 10 + 10):
        operation()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            operation()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown <= rounds * per_round_bytes, f"{grown} bytes kept after {rounds} rounds"
