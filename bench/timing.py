"""Timing shared by the benchmarks."""

import gc
import time


def best_of(rounds, *fns):
    """The least time of each function over `rounds` rounds, the functions
    taking turns, so that a busy machine slows both alike; the cyclic
    collector is off while a function runs, as timeit does."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for fn, spent in zip(fns, times):
            gc.collect()
            gc.disable()
            try:
                t = time.perf_counter()
                fn()
                spent.append(time.perf_counter() - t)
            finally:
                gc.enable()
    return [min(spent) for spent in times]
