"""Xiyou request bodies built from the loose input a person or agent types."""

import json

TITLE = "Xiyou request bodies from loose input"


def run(demo):
    from quarlo.xiyou.api import payloads
    from quarlo.xiyou.domain.exceptions import XiyouConfigError

    views = [
        ("reverse keyword lookup", payloads.make_reverse_keyword_payload,
         {"site": " 英国站 ", "asin": " b0c1x2y3z4 ", "view_mode": "Trends-View", "keyword_type": "AD",
          "page": "2", "pageSize": "20", "cycle_period": "近3个月"}),
        ("ASIN comparison", payloads.make_asin_compare_payload,
         {"country": "jp", "asins": "b0aaa, b0bbb,,B0AAA", "view_mode": "自然TOP10视图",
          "start_month": "2024-2", "end_month": "2024-05"}),
    ]
    for label, build, params in views:
        demo.say(f"{label}, from {json.dumps(params, ensure_ascii=False)}")
        demo.say(json.dumps(build(params), ensure_ascii=False, indent=2))
    try:
        payloads.make_keyword_historical_traffic_payload({"keyword": "earbuds", "start_date": "2024-02-30",
                                                          "end_date": "2024-03-01"})
    except XiyouConfigError as refused:
        demo.show("a day that does not exist is refused", refused)
