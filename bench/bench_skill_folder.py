"""Building a skill folder from a downloaded zip archive.

The archive (5,000 members, about 100 MB unpacked, deflated) is made in a
temporary folder at the start. Each build runs in a fresh interpreter that
reads the archive into memory, as the installer holds a download, and
reports its time and peak resident memory; times are medians of
alternating runs into fresh folders. The baseline is the interpreter's own
zipfile.ZipFile(...).extractall of the same bytes, which checks nothing
and writes no version file; the builder must stay within 1.5 times its
time. The floor is the builder's interpreter with its imports and the
download in memory, building nothing. Smaller archives show how the cost
grows.
"""

import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

SIZES = [(500, 10 * 1000 * 1000), (5000, 100 * 1000 * 1000)]
ROUNDS = 3
LIMIT = 1.5

CHILD = r"""
import io, json, os, resource, sys, time, zipfile
kind, archive, dest = sys.argv[1:4]
content = open(archive, "rb").read()
if kind in ("builder", "floor"):
    os.environ["QUARLO_CENTRAL_SKILLS_DIR"] = dest
    from quarlo.skills.marketplace import farquil
start = time.perf_counter()
if kind == "builder":
    farquil._build_skill_dir("bench-skill", content, "1.0.0")
elif kind == "extractall":
    with zipfile.ZipFile(io.BytesIO(content)) as z:
        z.extractall(os.path.join(dest, "bench-skill"))
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def make_archive(path: Path, members: int, total: int) -> None:
    """Text-like members in nested folders, compressible as skill files are."""
    rng = random.Random(7)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
    each = total // members
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("SKILL.md", b"# bench-skill\n")
        for i in range(members - 1):
            chunk = b" ".join(rng.choices(words, k=each // 5))[:each]
            z.writestr(f"part{i % 10}/sub{i % 37}/file{i}.md", chunk)


def measure(kind: str, archive: Path, tmp: Path) -> dict:
    dest = Path(tempfile.mkdtemp(dir=tmp))
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, kind, str(archive), str(dest)], check=True,
                             capture_output=True, text=True)
        return json.loads(out.stdout.strip().splitlines()[-1])
    finally:
        shutil.rmtree(dest)


def main():
    print(f"{'members':>8} {'unpacked':>9} {'zip MB':>7} {'builder s':>10} {'extractall s':>13} {'ratio':>6} "
          f"{'builder MB':>11} {'extractall MB':>14} {'over floor':>11}")
    rows = []
    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = Path(tmpdir)
        for members, total in SIZES:
            archive = tmp / f"skill-{members}.zip"
            make_archive(archive, members, total)
            runs = {"builder": [], "extractall": [], "floor": []}
            for _ in range(ROUNDS):
                for kind in runs:
                    runs[kind].append(measure(kind, archive, tmp))
            b, e, f = ({"seconds": statistics.median(r["seconds"] for r in rs), "peak_mb": max(r["peak_mb"] for r in rs)}
                       for rs in runs.values())
            ratio = b["seconds"] / e["seconds"]
            rows.append((members, b, ratio))
            print(f"{members:>8} {total / 1e6:>7.0f}MB {os.path.getsize(archive) / 1e6:>7.1f} {b['seconds']:>10.3f} "
                  f"{e['seconds']:>13.3f} {ratio:>6.2f} {b['peak_mb']:>11.1f} {e['peak_mb']:>14.1f} "
                  f"{b['peak_mb'] - f['peak_mb']:>+11.1f}")
            archive.unlink()
    (m0, b0, _), (m1, b1, r1) = rows[0], rows[-1]
    print(f"growth {m0} -> {m1} members ({m1 // m0}x): builder time x{b1['seconds'] / b0['seconds']:.1f}")
    verdict = "within" if r1 <= LIMIT else "OVER"
    print(f"builder at {m1} members: {r1:.2f} times extractall, {verdict} the {LIMIT} limit; "
          f"peak memory {b1['peak_mb']:.1f} MB")


if __name__ == "__main__":
    main()
