"""Child processes that run Python code against the same build and host."""

import os
import subprocess
import sys
import textwrap


def python(code: str, *args: str, timeout: float = 60, env: dict | None = None, check: bool = True, **kwargs):
    """Runs `code` in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True, text=True, timeout=timeout, env=full_env, **kwargs,
    )
    if check and result.returncode != 0:
        raise AssertionError(f"child failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def spawn(code: str, *args: str, env: dict | None = None, **kwargs) -> subprocess.Popen:
    """Starts `code` in a fresh interpreter and returns at once."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=full_env, **kwargs,
    )
