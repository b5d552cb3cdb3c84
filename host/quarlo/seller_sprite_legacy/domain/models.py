"""Stand-in host SellerSprite domain records."""

from dataclasses import dataclass


@dataclass(frozen=True)
class SellerSpriteCollectOptions:
    """One SellerSprite collection request."""

    keyword: str = ""
    site: str = "us"
    period: str = "30d"
    asin: str | None = None
    frequency_phrase_count: int = 1
    trend_limit: int = 0
    trend_tabs: str = "all"
    url: str = ""
