"""Awaitable operations written in C++ on the host's event loop."""

import asyncio

TITLE = "Coroutine bridge: C++ bodies awaited by asyncio"


def run(demo):
    import coro_probe as native
    from pyee.asyncio import AsyncIOEventEmitter

    async def main():
        loop = asyncio.get_running_loop()
        later = loop.create_future()
        loop.call_later(0.05, later.set_result, "resolved later")
        results = await asyncio.gather(
            native.immediate("finished on its first send"),
            native.await_one(later),
            native.await_one(asyncio.sleep(0.01, "after asyncio.sleep")),
        )
        for value in results:
            demo.show("awaited", value)

        log = []
        task = asyncio.create_task(native.guarded(loop.create_future(), log))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            demo.show("cancelled mid-await", f"the body saw {type(log[0][1]).__name__} and ran its {log[-1]}")

        events = []
        emitter = AsyncIOEventEmitter()
        listener = native.listener(events)
        emitter.on("response", listener)
        emitter.emit("response", "GET /v3/keyword-miner")
        await emitter.wait_for_complete()
        emitter.remove_listener("response", listener)
        demo.show("listener ran", [step for step, _ in events])

    asyncio.run(main())
