"""Import time of each built module in a fresh interpreter.

The module's dependencies (the interpreter's and third-party packages it
uses) are imported first, so the figure is the module's own share; the
baseline is the same fresh interpreter importing only those dependencies.
"""

import os
import statistics
import subprocess
import sys
from pathlib import Path

ROUNDS = 15
PRELOAD = "import json, logging, pathlib, threading, datetime, hashlib, dataclasses, asyncio, sqlite3, zoneinfo, httpx, keyring, cryptography.hazmat.primitives.ciphers.aead, yaml"


# Modules of this system that a module imports when it loads.
SYSTEM_DEPS = {
    "quarlo.auth.storage.brenlo": ["quarlo.auth.storage.crypto"],
    "quarlo.shared.hastrel": ["quarlo.shared.http"],
    "quarlo.shared.dromet": ["quarlo.shared.http"],
    "quarlo.seller_sprite.accounts": ["quarlo.shared.hastrel"],
    "quarlo.keepa.services.quenby": ["quarlo.keepa.tarvel", "quarlo.keepa.lomwick", "quarlo.shared.hastrel", "quarlo.shared.dromet"],
    "quarlo.sif.traffic.provider": ["quarlo.sif.common"],
    "quarlo.skills.services.gavlin": ["quarlo.skills.packaging"],
    "quarlo.skills.marketplace.farquil": ["quarlo.skills.packaging", "quarlo.skills.marketplace.trobek"],
}


def built_modules():
    root = Path(os.environ["QUARLO_BUILD_DIR"])
    for so in sorted(root.glob("quarlo/**/*.so")):
        rel = so.relative_to(root).with_suffix("")
        yield ".".join(rel.parts[:-1] + (rel.name.split(".")[0],))


def timed(code: str, preload: str = "") -> float:
    script = f"{PRELOAD}\n{preload}\nimport time\nt=time.perf_counter()\n{code}\nprint(time.perf_counter()-t)"
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    return float(out.stdout.strip().splitlines()[-1])


def main():
    floor = statistics.median(timed("pass") for _ in range(ROUNDS))
    print(f"{'module':48} {'import ms':>10}")
    for name in built_modules():
        deps = [name.rpartition(".")[0]] + SYSTEM_DEPS.get(name, [])
        preload = "\n".join(f"import {d}" for d in deps)
        t = statistics.median(timed(f"import {name}", preload) for _ in range(ROUNDS))
        print(f"{name:48} {1000 * (t - floor):10.3f}")


if __name__ == "__main__":
    main()
