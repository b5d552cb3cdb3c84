"""The quarlo native modules at work, on embedded defaults.

Every step in examples/steps runs in the order of its file name, in one
temporary configuration folder. The system keychain is never touched: the
credential store falls back to its encrypted file. Pass --keep to leave the
folder in place and look at the files afterwards.
"""

import argparse
import importlib.util
import os
import sys
import tempfile
from pathlib import Path


class Demo:
    """What every step gets: the folders it may use and a way to report."""

    def __init__(self, root: Path, config_dir: Path):
        self.root = root
        self.config_dir = config_dir

    def say(self, text: str = "") -> None:
        print(text, flush=True)

    def show(self, label: str, value) -> None:
        print(f"  {label}: {value}", flush=True)


def _steps():
    folder = Path(__file__).resolve().parent / "steps"
    for path in sorted(folder.glob("[0-9]*.py")):
        spec = importlib.util.spec_from_file_location(f"demo_step_{path.stem}", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        yield path.stem, module


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true", help="keep the demo folder")
    args = parser.parse_args()

    import keyring
    import keyring.backends.fail

    keyring.set_keyring(keyring.backends.fail.Keyring())

    root = Path(tempfile.mkdtemp(prefix="quarlo-demo-"))
    config_dir = root / "config"
    os.environ["QUARLO_CONFIG_DIR"] = str(config_dir)
    import quarlo.config

    quarlo.config.CONFIG_DIR = config_dir
    demo = Demo(root, config_dir)
    demo.say(f"quarlo demo in {root}")
    try:
        for name, step in _steps():
            demo.say()
            demo.say(f"== {step.TITLE}")
            step.run(demo)
    finally:
        if args.keep:
            demo.say(f"\nfiles kept in {root}")
        else:
            import shutil

            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
