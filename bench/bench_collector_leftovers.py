"""What failed SellerSprite collector calls leave behind in one process.

Not a speed figure: the browser and the site's pauses set the pace. In one
interpreter, 20 login-status calls whose browser launch fails (the browser
build is missing) and 20 whose task is cancelled while the page loads (a
stalled page of the local stand-in site, with a real headless Chromium).
Printed: the driver and browser processes still alive, unreaped children,
and open file descriptors against the count before the first call, whose
goal is zero each; the time a call took is shown beside the baseline of one
call that launches and ends normally.
"""

import asyncio
import gc
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

ROUNDS = 20


def main() -> int:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
    from support import chromium
    from support.sellersprite_site import SellerSpriteSite

    from quarlo.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions
    from quarlo.seller_sprite_legacy.scraping import scraper as module

    root = Path(tempfile.mkdtemp(prefix="quarlo-bench-collector-"))
    mark = chromium.new_mark()
    os.environ.update(chromium.browsers_path(root / "browsers", mark))
    module.CONFIG_DIR = root / "config"
    run = {"options": SellerSpriteCollectOptions(), "run_id": "bench", "run_dir": root / "run"}

    with SellerSpriteSite() as site:
        collector = site.point(module.SellerSpriteScraper(headless=True, timeout_ms=20000))

        async def normal():
            await collector.login_status_async(**run)

        async def failed_launches():
            browsers = os.environ["PLAYWRIGHT_BROWSERS_PATH"]
            os.environ["PLAYWRIGHT_BROWSERS_PATH"] = str(root / "no-browsers")
            try:
                for _ in range(ROUNDS):
                    try:
                        await collector.login_status_async(**run)
                    except Exception:
                        pass
                    else:
                        raise AssertionError("the launch was expected to fail")
            finally:
                os.environ["PLAYWRIGHT_BROWSERS_PATH"] = browsers

        async def cancelled_calls():
            site.state.stalled.add("/v3/keyword-miner")
            for _ in range(ROUNDS):
                seen = len(site.seen("/v3/keyword-miner"))
                task = asyncio.ensure_future(collector.login_status_async(**run))
                while len(site.seen("/v3/keyword-miner")) == seen:
                    await asyncio.sleep(0.01)
                task.cancel()
                try:
                    await task
                except asyncio.CancelledError:
                    pass
            site.release_stalled()

        def timed(body) -> float:
            start = time.perf_counter()
            asyncio.run(body())
            return time.perf_counter() - start

        baseline = timed(normal)
        fds = chromium.open_fds()
        failed = timed(failed_launches) / ROUNDS
        cancelled = timed(cancelled_calls) / ROUNDS
        gc.collect()
        processes = chromium.left_behind(mark)
        zombies = chromium.zombie_children()
        fds_after = chromium.settled_fds(fds)
    shutil.rmtree(root, ignore_errors=True)

    print(f"one normal call (launch, page, close): {baseline:.2f} s")
    print(f"{ROUNDS} failed launches: {failed:.2f} s a call ({failed / baseline:.2f}x the normal call)")
    print(f"{ROUNDS} cancelled calls: {cancelled:.2f} s a call ({cancelled / baseline:.2f}x the normal call)")
    print(f"left after {2 * ROUNDS} failed calls: {len(processes)} driver or browser processes, "
          f"{len(zombies)} unreaped children, {fds_after - fds:+d} open file descriptors ({fds} before)")
    return 0 if not processes and not zombies and fds_after == fds else 1


if __name__ == "__main__":
    sys.exit(main())
