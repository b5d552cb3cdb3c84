"""A plain-Python builder of Keepa csv history rows, for comparisons and the
benchmark: the same rows as quarlo.keepa.tarvel.format_csv_history_rows,
written the straightforward way."""

SERIES = [
    ("AMAZON", "price", 2), ("NEW", "price", 2), ("USED", "price", 2), ("SALES", "rank", 2),
    ("LISTPRICE", "price", 2), ("COLLECTIBLE", "price", 2), ("REFURBISHED", "price", 2),
    ("NEW_FBM_SHIPPING", "shipping_price", 3), ("LIGHTNING_DEAL", "price", 2), ("WAREHOUSE", "price", 2),
    ("NEW_FBA", "price", 2), ("COUNT_NEW", "count", 2), ("COUNT_USED", "count", 2),
    ("COUNT_REFURBISHED", "count", 2), ("COUNT_COLLECTIBLE", "count", 2), ("EXTRA_INFO_UPDATES", "event", 2),
    ("RATING", "rating", 2), ("COUNT_REVIEWS", "count", 2), ("BUY_BOX_SHIPPING", "shipping_price", 3),
    ("USED_NEW_SHIPPING", "shipping_price", 3), ("USED_VERY_GOOD_SHIPPING", "shipping_price", 3),
    ("USED_GOOD_SHIPPING", "shipping_price", 3), ("USED_ACCEPTABLE_SHIPPING", "shipping_price", 3),
    ("COLLECTIBLE_NEW_SHIPPING", "shipping_price", 3), ("COLLECTIBLE_VERY_GOOD_SHIPPING", "shipping_price", 3),
    ("COLLECTIBLE_GOOD_SHIPPING", "shipping_price", 3), ("COLLECTIBLE_ACCEPTABLE_SHIPPING", "shipping_price", 3),
    ("REFURBISHED_SHIPPING", "shipping_price", 3), ("EBAY_NEW_SHIPPING", "shipping_price", 3),
    ("EBAY_USED_SHIPPING", "shipping_price", 3), ("TRADE_IN", "price", 2), ("RENTAL", "price", 2),
    ("BUY_BOX_USED_SHIPPING", "shipping_price", 3), ("PRIME_EXCL", "price", 2), ("COUNT_NEW_FBA", "count", 2),
    ("COUNT_NEW_FBM", "count", 2),
]


def parse_number(value):
    if value is None or isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, str) and value.strip():
        try:
            return float(value)
        except ValueError:
            return None
    return None


def is_valid_time(value):
    number = parse_number(value)
    return number is not None and number > 0


def money(value, decimals):
    number = parse_number(value)
    if number is None or number == -1:
        return None
    amount = number / 10**decimals
    return int(amount) if decimals == 0 else round(amount, decimals)


def history_rows(product, *, asin, code, decimals, times):
    """`times` is the (seconds, milliseconds, utc) conversions."""
    seconds, milliseconds, utc = times
    csv = product.get("csv")
    if not isinstance(csv, list):
        return []
    rows = []
    for index, series in enumerate(csv):
        if not isinstance(series, list) or not series:
            continue
        name, kind, size = SERIES[index] if index < len(SERIES) else (f"CSV_{index}", "value", 2)
        for start in range(0, len(series), size):
            point = series[start:start + size]
            time = point[0]
            row = {"asin": asin, "csvIndex": index, "csvName": name, "valueKind": kind, "keepaTime": time}
            if is_valid_time(time):
                row["unixSeconds"] = seconds(time)
                row["unixMilliseconds"] = milliseconds(time)
                row["utc"] = utc(time)
            if len(point) >= 2:
                value = point[1]
                row["value"] = value
                if kind in ("price", "shipping_price"):
                    row["price"] = value
                    row["priceAmount"] = money(value, decimals)
                    row["currencyCode"] = code
                    row["currencyDecimals"] = decimals
                elif kind == "rating":
                    row["ratingX10"] = value
                    number = parse_number(value)
                    row["rating"] = None if number is None or number < 0 else number / 10
                elif kind == "rank":
                    row["rank"] = None if value == -1 else value
                elif kind == "count":
                    row["count"] = None if value == -1 else value
                elif kind == "event":
                    number = parse_number(value)
                    if number is not None:
                        row["fetchedOfferCount"] = abs(number)
                        row["hasMoreOffers"] = number < 0
            if size == 3 and len(point) >= 3:
                row["shipping"] = point[2]
                row["shippingAmount"] = money(point[2], decimals)
            if index in (28, 29):
                row["sourceReliability"] = "low"
            rows.append(row)
    return rows
