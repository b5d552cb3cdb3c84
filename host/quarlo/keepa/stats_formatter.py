"""Stand-in for the host's Keepa statistics formatter.

`format_stats_for_product` reads a product's `stats` object into a few main
fields and four small tables. Inside `with recorded_calls() as calls:` each
call appends (product, site, domain_id) to `calls`.
"""

from dataclasses import dataclass, field

from quarlo.keepa._recorder import Recorder

_recorder = Recorder()
recorded_calls = _recorder.recorded_calls


@dataclass
class FormattedStatsExport:
    main_fields: dict = field(default_factory=dict)
    price_type_rows: list = field(default_factory=list)
    extreme_rows: list = field(default_factory=list)
    buy_box_seller_rows: list = field(default_factory=list)
    offer_snapshot_rows: list = field(default_factory=list)


def format_stats_for_product(product, *, site="US", domain_id=None):
    _recorder.record(product, site, domain_id)
    stats = product.get("stats")
    if not isinstance(stats, dict):
        return None
    asin = product.get("asin")
    current = stats.get("current") if isinstance(stats.get("current"), list) else []
    export = FormattedStatsExport()
    export.main_fields = {
        "statsOutOfStockPercentage30": stats.get("outOfStockPercentage30"),
        "statsBuyBoxSellerId": stats.get("buyBoxSellerId"),
    }
    for index, value in enumerate(current):
        export.price_type_rows.append({"asin": asin, "csvIndex": index, "current": value})
    for name in ("min", "max"):
        if name in stats:
            export.extreme_rows.append({"asin": asin, "extreme": name, "value": stats[name]})
    history = stats.get("buyBoxSellerIdHistory")
    if isinstance(history, list):
        for i in range(0, len(history) - 1, 2):
            export.buy_box_seller_rows.append({"asin": asin, "keepaTime": history[i], "sellerId": history[i + 1]})
    if "totalOfferCount" in stats:
        export.offer_snapshot_rows.append({"asin": asin, "totalOfferCount": stats["totalOfferCount"]})
    return export
