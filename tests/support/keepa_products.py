"""Hand-made Keepa objects that exercise every column of the formatters."""

T = 7_000_000  # a Keepa time: minutes since 2011-01-01T00:00Z


def product():
    """A product object with something for every derived key."""
    csv = [None] * 37
    csv[0] = [T, 1500, T + 10, 1299]
    csv[2] = []
    csv[3] = [T, -1, T + 10, 0]
    csv[7] = [T, 999, 0, T + 10, 899]
    csv[11] = [T, -1.0]
    csv[15] = [T, -20, T + 10, 0, T + 20, "x"]
    csv[16] = [T, 45, T + 10, -1]
    csv[18] = [T, 2500, 0, T + 10, 2400, 499]
    csv[28] = [T, 100, 50]
    csv[29] = [0]
    csv[34] = [T, 3]
    csv[35] = [T, 2, T + 30]  # a trailing time stamp without its value
    csv[36] = [T, 7]
    current = [-1] * 30
    current[1], current[3], current[16], current[18] = 1999, 0, 45, 2400
    return {
        "currencyCode": "XXX",
        "asin": "B0TEST0001",
        "domainId": 1,
        "title": "Test product",
        "trackingSince": T - 100_000,
        "listedSince": T - 50_000,
        "lastUpdate": T,
        "lastPriceChange": 0,
        "lastStockUpdate": -1,
        "lastSoldUpdate": "7000001",
        "competitivePriceThreshold": 2599,
        "suggestedLowerPrice": -1,
        "variableClosingFee": None,
        "publicationDate": 20200115,
        "releaseDate": 202013,
        "packageHeight": 152,
        "packageLength": "152",
        "packageWidth": 0,
        "itemHeight": -1,
        "itemLength": None,
        "itemWidth": 0.04,
        "packageWeight": 1234,
        "itemWeight": 5,
        "eanList": ["0123", "4567"],
        "upcList": [12, None],
        "gtinList": [],
        "frequentlyBoughtTogether": "B1",
        "fbaFees": {"pickAndPackFee": 315, "lastUpdate": T + 100},
        "images": [{"l": "a.jpg", "m": "b.jpg"}, {"l": "  ", "m": "c.jpg"}, "x", {"l": None}],
        "imagesCSV": "a.jpg,d.jpg, ,c.jpg,/e.jpg,https://x.test/y.jpg",
        "categoryTree": [{"catId": 1, "name": "A"}, {"catId": 2}, "x", {"name": "C"}],
        "variations": [
            {"asin": "B1", "image": "v.jpg",
             "attributes": [{"dimension": "Color", "value": "Red"}, {"dimension": "", "name": "Size", "value": 10},
                            {"name": "X"}]},
            {"asin": ""},
            {},
            "y",
        ],
        "aPlus": [{"module": {"image": "A.JPG", "images": ["a.png", "b.gif"], "imageAlt": ""}}],
        "videos": [{}],
        "hazardousMaterials": [],
        "deals": [{}],
        "coupon": [500, -10],
        "stats": {"current": current, "outOfStockPercentage30": 12, "min": [], "totalOfferCount": 4},
        "csv": csv,
        "offers": [
            {"sellerId": "S1", "condition": 1, "isFBA": True, "isPrime": True, "isAmazon": False, "isMAP": False,
             "shipsFromChina": False},
            None,
            {"sellerId": "S3"},
        ],
        "liveOffersOrder": [2, 0],
    }


def best_sellers():
    return {"domainId": 3, "lastUpdate": T, "categoryId": "", "asinList": ["B1", "B2", 3], "extra": 1}
