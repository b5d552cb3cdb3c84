"""Runs the benchmarks: every bench/bench_*.py, or those named, each in a
fresh interpreter. Each prints its figures as ratios against a baseline
measured in the same run."""

import subprocess
import sys
from pathlib import Path


def main(names: list[str]) -> int:
    here = Path(__file__).resolve().parent
    benches = sorted(here.glob("bench_*.py"))
    if names:
        benches = [b for b in benches if any(n in b.stem for n in names)]
    failed = 0
    for bench in benches:
        print(f"== {bench.stem}", flush=True)
        failed |= subprocess.call([sys.executable, str(bench)]) != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
