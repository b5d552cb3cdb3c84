"""The daily quota of a guarded MCP tool: each call reserved before it runs
and settled after it, a failing call given back, and a call refused once
the day's limit is used, with the snapshot that each response carries."""

import asyncio

TITLE = "MCP daily quotas"


async def guarded(limiter, tool_name, tool):
    """What the host's MCP tool wrapper does around one tool call."""
    decision = await limiter.before_call(tool_name)
    if not decision.allowed:
        return decision.error_response
    try:
        response = tool()
    except Exception as error:
        await limiter.after_exception(decision.ticket)
        return {"success": False, "data": None, "error": {"code": "TOOL_RAISED", "message": str(error)}}
    return await limiter.after_call(decision.ticket, response)


def ok():
    return {"success": True, "data": {"keywords": 120}}


def fails():
    return {"success": False, "data": None, "error": {"code": "SELLER_SPRITE_RESPONSE_MISSING", "message": "..."}}


def raises():
    raise RuntimeError("browser closed")


def quota_text(response):
    q = response.get("quota")
    if q is None:
        return "no quota entry (tool not guarded)"
    return f"used {q['used']}/{q['limit']}, remaining {q['remaining']}, failures {q['failures']}, reset {q['reset_at']}"


def run(demo):
    from quarlo.mcp import context, quota

    limiter = quota.get_quota_limiter()
    for name, policy in limiter.policies.items():
        demo.show("guarded tool", f"{name}: service {policy.service}, {policy.daily_limit} calls a Beijing day")
    demo.show("quota database", limiter.store.db_path)

    async def road():
        with context.serving(email=" Seller@Example.com "):
            demo.show("caller", limiter._resolve_identity())
            response = await guarded(limiter, "seller_sprite_run", ok)
            demo.show("call that succeeds", quota_text(response))
            response = await guarded(limiter, "seller_sprite_run", fails)
            demo.show("call that reports failure (refunded)", quota_text(response))
            response = await guarded(limiter, "seller_sprite_run", raises)
            demo.show("call that raises (refunded)", f"{response['error']['message']}; "
                      + quota_text({"quota": await limiter.quota_snapshot("seller_sprite_run")}))
            while True:
                response = await guarded(limiter, "seller_sprite_run", ok)
                if not response["success"]:
                    break
                demo.show("call that succeeds", quota_text(response))
            demo.show("call refused", f"{response['error']['code']}: {response['error']['message']}")
            demo.show("its snapshot", quota_text(response))
            response = await guarded(limiter, "keepa_product", ok)
            demo.show("unguarded tool", quota_text(response))
        with context.serving():
            response = await guarded(limiter, "seller_sprite_run", ok)
            demo.show("caller without identity", f"{response['error']['code']}: {response['error']['message']}")

    asyncio.run(road())
