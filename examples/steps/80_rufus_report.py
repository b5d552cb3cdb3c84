"""The report of a small Rufus question run, as the terminal shows it."""

from quarlo.amazon_rufus.services.solvair import AnswerReportFormatter

TITLE = "Rufus answer report"

RUN = {
    "questions": ["这款保温杯适合带去户外吗？", {"question": "和同价位的产品相比怎么样？"}, "有哪些常见的差评？"],
    "answers": [
        {
            "isSuccess": True,
            "text": (
                "## 户外使用\n"
                "这款保温杯采用 **304 不锈钢**，适合露营和徒步。\n\n"
                "1. 保温 12 小时\n"
                "2. 杯盖防漏\n"
                "   带提手，方便挂在背包上\n\n"
                "| 容量 | 重量 |\n"
                "| --- | --- |\n"
                "| 500ml | 320g |\n"
                "| 750ml | 410g |"
            ),
            "productLinks": [{"asin": "B0DEMO0001", "title": "Insulated Bottle 500ml",
                              "href": "https://www.amazon.com/dp/B0DEMO0001"}],
            "recommendedAsins": [{"asin": "B0DEMO0002", "title": "Trail Bottle 750ml", "source": "rufus"}],
            "summaryText": "适合户外，750ml 款更适合长途。",
        },
        {
            "blocks": [
                {"type": "heading", "text": "价格对比", "level": 1},
                {"type": "list_item", "text": "同价位中保温时间最长"},
                {"type": "list_item", "text": "配件较少"},
                {"type": "table_row", "cells": ["品牌", "价格"]},
                {"type": "table_row", "cells": ["本品", "$24.99"]},
                {"type": "table_row", "cells": ["竞品", "$27.50", "含杯套"]},
            ],
            # A remote answer may carry terminal escapes; none reach the terminal.
            "text": "\x1b[2J被结构化内容取代的文本",
        },
        {"isSuccess": False},
    ],
}


def run(demo):
    report = AnswerReportFormatter().format_data(RUN)
    for line in report.split("\n"):
        demo.say("  " + line if line else "")
    demo.show("lines", len(report.split("\n")))
