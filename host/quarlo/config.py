"""Stand-in host configuration.

CONFIG_DIR is the user's configuration folder. QUARLO_CONFIG_DIR moves it,
so the demo and child processes of the tests can use a temporary folder.
"""

import os
from pathlib import Path

__version__ = "0.0.0-standin"

CONFIG_DIR = Path(os.environ.get("QUARLO_CONFIG_DIR") or Path.home() / ".config" / "quarlo")
