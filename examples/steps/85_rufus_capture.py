"""A Rufus request copied from Chrome, and the question bank of the skill."""

import json

TITLE = "Rufus request capture and question bank"

# Chrome's "Copy as cURL (bash)" of a made-up Rufus request; the body holds
# an apostrophe and "!", so Chrome writes it in ANSI-C quoting.
CHROME_BASH = r"""curl 'https://www.amazon.com/rufus/cl/streaming' \
  -H 'accept: text/event-stream' \
  -H 'accept-language: en-US,en;q=0.9' \
  -H 'anti-csrftoken-a2z: hKx0DEMOtoken1234' \
  -H 'content-type: application/json' \
  -b 'session-id=131-0000000-0000000; ubid-main=132-0000000-0000000; session-token=DEMO' \
  -H 'origin: https://www.amazon.com' \
  -H 'referer: https://www.amazon.com/dp/B0DEMO0001' \
  -H 'user-agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36' \
  --data-raw $'{"question":"What\'s the best bottle for a hike\u0021","asin":"B0DEMO0001","locale":"zh_CN 户外"}'
"""

BANK = {
    "items": [
        {"id": 1, "description": "户外用品基础问题", "preferred_version_index": 0, "questions": [
            {"id": 12, "text": "和同价位的产品相比怎么样？", "position": 2},
            {"id": 11, "text": "这款保温杯适合带去户外吗？", "position": 1},
            {"id": 13, "text": "有哪些常见的差评？", "position": 3},
        ]},
    ],
}


def run(demo):
    from quarlo.amazon_rufus.domain.exceptions import InvalidRufusCurlError
    from quarlo.amazon_rufus.services.pindro import RufusPindro
    from quarlo.amazon_rufus.services.yelmar import YelmarService

    request = RufusPindro().parse(CHROME_BASH)
    demo.show("url", request.url)
    demo.show("headers kept", ", ".join(request.headers))
    demo.show("cookie", f"{len(request.cookies)} characters, kept out of the headers")
    demo.show("body template", json.dumps(request.payload_template, ensure_ascii=False))
    try:
        RufusPindro().parse(CHROME_BASH.replace("www.amazon.com/rufus", "amazon.attacker.example/rufus"))
    except InvalidRufusCurlError as refused:
        demo.show("the same request to another host is refused", refused)

    skills = demo.root / "skills"
    data = skills / "vorn-amazon-rufus" / "data"
    data.mkdir(parents=True)
    (data / "question_templates.json").write_text(json.dumps(BANK, ensure_ascii=False), encoding="utf-8")
    for template in YelmarService(str(skills)).load_templates():
        demo.show(f"template {template.id}", template.description)
        for question in template.questions:
            demo.say(f"    {question.position}. {question.text}")
