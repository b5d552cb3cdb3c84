"""Stand-in host SellerSprite settings.

`load_settings()` reads the environment: QUARLO_SELLER_SPRITE_USERNAME,
QUARLO_SELLER_SPRITE_PASSWORD, QUARLO_SELLER_SPRITE_ACCOUNT (the default
account's name), QUARLO_SELLER_SPRITE_ACCOUNTS (the pool as a JSON list of
{"name", "username", "password"}) and QUARLO_SELLER_SPRITE_ACCOUNT_CACHE_TTL
(seconds).
"""

import json
import os
from dataclasses import dataclass, field


@dataclass
class SellerSpriteSettings:
    account_name: str | None = "default"
    accounts: list = field(default_factory=list)
    username: str | None = None
    password: str | None = field(default=None, repr=False)
    account_cache_ttl_seconds: float = 600


def load_settings() -> SellerSpriteSettings:
    pool = os.environ.get("QUARLO_SELLER_SPRITE_ACCOUNTS")
    return SellerSpriteSettings(
        account_name=os.environ.get("QUARLO_SELLER_SPRITE_ACCOUNT") or "default",
        accounts=json.loads(pool) if pool else [],
        username=os.environ.get("QUARLO_SELLER_SPRITE_USERNAME"),
        password=os.environ.get("QUARLO_SELLER_SPRITE_PASSWORD"),
        account_cache_ttl_seconds=float(os.environ.get("QUARLO_SELLER_SPRITE_ACCOUNT_CACHE_TTL") or 600),
    )
