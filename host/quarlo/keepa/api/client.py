"""Stand-in host Keepa API client: answers from tables set on the class
instead of calling the Keepa API.

    KeepaApiClient.statuses = [{"tokensLeft": 5}, KeepaApiError("...")]
    KeepaApiClient.responses = {"/product": {...} or an exception or a callable(params)}

`statuses` is used up in order (an exception in it is raised), then
`status` answers; every call of every instance is logged in `calls`, the
exit with the exception it saw.
"""

import asyncio
import copy

from quarlo.keepa.domain.exceptions import KeepaApiError

# Bound at import, so a test that replaces asyncio.sleep sees only the
# runner's own waits.
_pause = asyncio.sleep

DEFAULT_STATUS = {"tokensLeft": 1200, "refillIn": 30000, "refillRate": 20, "tokensConsumed": 0,
                  "tokenFlowReduction": 0.0, "timestamp": 1700000000000}


class KeepaApiClient:
    calls: list = []
    statuses: list = []
    status = DEFAULT_STATUS
    responses: dict = {}

    def __init__(self, *, api_key):
        self.api_key = api_key
        self.closed = False
        type(self).calls.append(("init", api_key))

    async def __aenter__(self):
        type(self).calls.append(("enter",))
        await _pause(0)
        return self

    async def __aexit__(self, exc_type, exc, tb):
        self.closed = True
        type(self).calls.append(("exit", exc))
        return False

    async def token_status(self):
        type(self).calls.append(("token_status",))
        await _pause(0)
        answer = type(self).statuses.pop(0) if type(self).statuses else type(self).status
        if isinstance(answer, BaseException):
            raise answer
        return copy.deepcopy(answer)

    async def get_json(self, endpoint, params):
        type(self).calls.append(("get_json", endpoint, params))
        await _pause(0)
        answer = type(self).responses.get(endpoint)
        if answer is None:
            raise KeepaApiError(f"Keepa API 没有 {endpoint} 的应答", endpoint=endpoint)
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer):
            return answer(params)
        return copy.deepcopy(answer)

    @classmethod
    def reset(cls):
        cls.calls = []
        cls.statuses = []
        cls.status = DEFAULT_STATUS
        cls.responses = {}
