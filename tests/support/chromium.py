"""Debian's Chromium, driven by Playwright without Playwright's own download.

Playwright looks for its browser build under PLAYWRIGHT_BROWSERS_PATH, as
chromium-<revision>/chrome-linux64/chrome, the revision named by its own
browsers.json. `browsers_path(folder)` puts there a two-line script that
starts /usr/lib/chromium/chromium, so the collector keeps its exact launch
options (no executable path).

The folder also holds the `node` that PLAYWRIGHT_NODEJS_PATH names: it
starts Playwright's bundled driver with the sanitizer runtime, which the
sanitizer build preloads into the test interpreter, taken out of the
environment, so neither the driver nor the browser it launches inherits
it; and with a mark, so `browser_processes(mark)` finds every driver and
browser process that a test started and did not end.
"""

import json
import os
import secrets
from pathlib import Path

SYSTEM_CHROMIUM = Path("/usr/lib/chromium/chromium")
MARK_VARIABLE = "QUARLO_TEST_BROWSER_MARK"


def _driver_folder() -> Path:
    import playwright

    return Path(playwright.__file__).resolve().parent / "driver"


def chromium_revision() -> str:
    """The Chromium build revision the installed Playwright expects."""
    browsers = json.loads((_driver_folder() / "package" / "browsers.json").read_text())["browsers"]
    return next(b["revision"] for b in browsers if b["name"] == "chromium")


def _script(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)


def new_mark() -> str:
    return secrets.token_hex(8)


def browsers_path(folder: Path, mark: str) -> dict:
    """Makes the browser and driver shims in `folder`, the driver marked
    with `mark`; returns the environment variables that send Playwright
    to them."""
    chrome = folder / f"chromium-{chromium_revision()}" / "chrome-linux64" / "chrome"
    _script(chrome, f'#!/bin/sh\nexec {SYSTEM_CHROMIUM} "$@"\n')
    node = folder / "node"
    _script(node, "#!/bin/sh\n"
                  "unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS PYTHONMALLOC\n"
                  f"export {MARK_VARIABLE}={mark}\n"
                  f'exec {_driver_folder() / "node"} "$@"\n')
    return {"PLAYWRIGHT_BROWSERS_PATH": str(folder), "PLAYWRIGHT_NODEJS_PATH": str(node)}


def browser_processes(mark: str) -> list[int]:
    """Live processes (drivers, browsers and their helpers) carrying `mark`."""
    needle = f"{MARK_VARIABLE}={mark}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            environ = Path("/proc", entry, "environ").read_bytes()
            state = Path("/proc", entry, "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and needle in environ.split(b"\0"):
            found.append(int(entry))
    return found


def zombie_children() -> list[int]:
    """Children of this process that ended and were never waited for."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = Path("/proc", entry, "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == os.getpid():
            found.append(int(entry))
    return found


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def left_behind(mark: str, wait: float = 5.0) -> list[int]:
    """The marked processes still alive after up to `wait` seconds: a
    browser's helpers end a moment after the browser does."""
    import time

    deadline = time.monotonic() + wait
    while True:
        found = browser_processes(mark)
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def settled_fds(expected: int, wait: float = 2.0) -> int:
    """The number of open descriptors once it is back to `expected`, or
    after `wait` seconds: a server thread closes its side a moment later."""
    import time

    deadline = time.monotonic() + wait
    while (count := open_fds()) != expected and time.monotonic() < deadline:
        time.sleep(0.02)
    return count
