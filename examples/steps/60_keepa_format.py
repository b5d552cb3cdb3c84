"""One Keepa product (history, offers, variations, coupons, images) and one
best-sellers list formatted into the export's tables."""

from quarlo.keepa.lomwick import format_best_sellers_export
from quarlo.keepa.tarvel import format_product_export

TITLE = "Keepa formatters: a product and a best-sellers list as export tables"

T = 7_000_000  # Keepa minutes since 2011-01-01T00:00Z

PRODUCT = {
    "asin": "B0DEMO0001",
    "domainId": 1,
    "title": "Insulated steel water bottle, 750 ml",
    "lastUpdate": T,
    "listedSince": T - 400_000,
    "packageWeight": 410,
    "packageHeight": 265,
    "eanList": ["4006381333931"],
    "images": [{"l": "71demoA.jpg", "m": "41demoA.jpg"}],
    "imagesCSV": "71demoA.jpg,71demoB.jpg",
    "categoryTree": [{"catId": 1055398, "name": "Home & Kitchen"}, {"catId": 3206325011, "name": "Water Bottles"}],
    "coupon": [300, -15],
    "stats": {"current": [1999, 2099, -1, 2870], "outOfStockPercentage30": 0, "totalOfferCount": 2},
    "csv": [
        [T - 2000, 2499, T - 1000, 2299, T, 1999],  # Amazon price
        [T - 2000, 2599, T, 2099],  # new price
        None,
        [T - 2000, 5120, T - 1000, 3300, T, 2870],  # sales rank
        *[None] * 12,
        [T - 2000, 44, T, 45],  # rating times ten
        [T - 2000, 1510, T, 1602],  # review count
        [T - 2000, 2499, 0, T, 1999, 499],  # buy box price and shipping
    ],
    "offers": [{"sellerId": "ADEMO1", "condition": 1, "isFBA": True, "isPrime": True},
               {"sellerId": "ADEMO2", "condition": 1, "isFBA": False}],
    "liveOffersOrder": [1, 0],
    "variations": [{"asin": "B0DEMO0002", "attributes": [{"dimension": "Color", "value": "Blue"}]},
                   {"asin": "B0DEMO0003", "attributes": [{"dimension": "Color", "value": "Sand"}]}],
}

BEST_SELLERS = {"domainId": 1, "lastUpdate": T, "categoryId": 3206325011,
                "asinList": ["B0DEMO0001", "B0DEMO0004", "B0DEMO0005", "B0DEMO0006"]}


def run(demo):
    export = format_product_export([PRODUCT], site="US")
    row = export.products[0]
    demo.say("  product export:")
    demo.show("tables", ", ".join(f"{name} {len(rows)}" for name, rows in export.to_dict().items()))
    demo.show("product", f"{row['asin']}: {row['categoryPathName']}, {row['imagesCount']} images, "
                         f"{row['packageWeightKg']} kg, {row['packageHeightCm']} cm")
    demo.show("current", f"Amazon {row['currentAmazonPrice']} {row['currentAmazonPriceCurrency']}, "
                         f"buy box {row['currentBuyBoxPrice']}, rank {row['currentSalesRank']}, "
                         f"rating {row['currentRating']}")
    demo.show("coupons", f"{row['couponOneTimeAmount']} {row['couponOneTimeCurrency']} off once, "
                         f"{row['couponSNSPercent']}% off subscribe and save")
    for history in export.csv_history[:2] + export.csv_history[-1:]:
        demo.show("history", f"{history['csvName']} at {history['utc']}: "
                             f"{history.get('priceAmount', history.get('rank'))}"
                             + (f" + {history['shippingAmount']} shipping" if "shippingAmount" in history else ""))
    for offer in export.offers:
        demo.show("offer", f"{offer['sellerId']} rank {offer['liveOfferRank']}, FBA {offer['isFBA']}")
    demo.show("variations", "; ".join(f"{v['asin']} {v['attributesText']}" for v in export.variations))

    best = format_best_sellers_export(BEST_SELLERS, site="US")
    summary = best.list_rows[0]
    demo.say("  best sellers:")
    demo.show("list", f"{summary['asinCount']} ASINs of {summary['categoryUrl']}, updated {summary['lastUpdateUtc']}")
    demo.show("top", ", ".join(f"#{r['bestSellerRank']} {r['asin']}" for r in best.asin_rows[:3]))
