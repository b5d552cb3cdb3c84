"""Awaits inside one native coroutine body against the same loop written as
a Python `async def`, measured in the same run on the same event loop.

Two chains: awaiting an already-completed future (no suspension: the cost
of the await itself) and awaiting asyncio.sleep(0) (one trip through the
event loop per await, which dominates both). The ratio is native time over
Python time, from the fastest of interleaved rounds (the least disturbed
by other work on the machine) and from the medians; at most 1.0 means the
native body is no slower. Each chain runs at two lengths to show how the
cost grows.
"""

import asyncio
import statistics
import time

import coro_probe as probe

ROUNDS = 15
LENGTHS = (10_000, 100_000)


async def python_future_chain(future, n):
    last = None
    for _ in range(n):
        last = await future
    return last


async def python_sleep_chain(n):
    for _ in range(n):
        await asyncio.sleep(0)


def timed(loop, coro):
    start = time.perf_counter()
    loop.run_until_complete(coro)
    return time.perf_counter() - start


def main():
    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()
        future.set_result("done")
        chains = {
            "completed future": (lambda n: probe.await_same(future, n), lambda n: python_future_chain(future, n)),
            "asyncio.sleep(0)": (probe.sleep_zero, python_sleep_chain),
        }
        print(f"{'chain':18} {'awaits':>8} {'native ns/await':>16} {'python ns/await':>16} "
              f"{'ratio (fastest)':>16} {'ratio (median)':>15}")
        for name, (native, python) in chains.items():
            for n in LENGTHS:
                rounds = ROUNDS if n < 100_000 else max(5, ROUNDS // 3)
                t_native, t_python = [], []
                for i in range(rounds):
                    # Interleaved, alternating which goes first.
                    pair = [(t_native, native), (t_python, python)]
                    for times, make in pair if i % 2 == 0 else pair[::-1]:
                        times.append(timed(loop, make(n)))
                print(f"{name:18} {n:8d} {1e9 * min(t_native) / n:16.1f} {1e9 * min(t_python) / n:16.1f} "
                      f"{min(t_native) / min(t_python):16.2f} "
                      f"{statistics.median(t_native) / statistics.median(t_python):15.2f}")
    finally:
        loop.close()


if __name__ == "__main__":
    main()
