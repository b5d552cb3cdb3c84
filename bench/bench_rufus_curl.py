"""Reading a copied Rufus curl command of about 100 KB (Chrome's bash form,
continued over lines, with a large cookie and a large JSON body), then 2, 4 and
8 times as large.

The baseline is the interpreter's shlex.split of the same text, measured in
the same run: the tokenising alone, without anything the parse does after
it. The figure is the whole parse (line joining, splitting, headers, cookie,
JSON body, URL checks) as a multiple of that baseline; the time per 100 KB
shows how the cost grows with the text (shlex's own grows faster than
linearly).
"""

import json
import random
import shlex

from timing import best_of

from quarlo.amazon_rufus.services.pindro import RufusPindro

BASE_BYTES = 100_000
ROUNDS = 3

WORDS = ("bottle insulated hiking 户外 保温杯 steel lid handle review price compare warranty "
         "café camp trail 500ml 750ml").split()


def curl_text(scale):
    rng = random.Random(20261219)
    target = BASE_BYTES * scale
    cookie = "; ".join(f"c{i}={rng.getrandbits(128):032x}" for i in range(target * 35 // 100 // 40))
    history = []
    size = 0
    while size < target * 66 // 100:
        turn = {"role": rng.choice(["user", "assistant"]),
                "text": " ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 25))),
                "asins": [f"B0{rng.getrandbits(32):08X}" for _ in range(rng.randint(0, 3))]}
        history.append(turn)
        size += len(json.dumps(turn, ensure_ascii=False).encode())
    body = json.dumps({"question": "Is this bottle good for hiking?", "marketplaceId": "ATVPDKIKX0DER",
                       "history": history}, ensure_ascii=False, separators=(",", ":"))
    body = "'" + body + "'"
    lines = ["curl 'https://www.amazon.com/rufus/cl/streaming'"]
    lines += [f"-H 'x-demo-{i}: {rng.getrandbits(64):016x}'" for i in range(30)]
    lines += ["-H 'content-type: application/json'", f"-b '{cookie}'", f"--data-raw {body}"]
    return " \\\n  ".join(lines) + "\n"


def main():
    pindro = RufusPindro()
    print(f"{'size':>6} {'KB':>7} {'parse ms':>9} {'shlex ms':>9} {'x shlex':>8} {'ms/100KB':>9} {'growth':>7}")
    first = None
    for scale in (1, 2, 4, 8):
        text = curl_text(scale)
        kb = len(text.encode()) / 1000
        parsed = pindro.parse(text)
        assert parsed.payload_template["history"] and len(parsed.headers) == 31
        parse_s, shlex_s = best_of(ROUNDS, lambda: pindro.parse(text), lambda: shlex.split(text))
        per = 100 * 1000 * parse_s / kb
        first = first or per
        print(f"{scale:>5}x {kb:7.0f} {1000 * parse_s:9.2f} {1000 * shlex_s:9.1f} {parse_s / shlex_s:8.3f} "
              f"{per:9.3f} {per / first:7.2f}")


if __name__ == "__main__":
    main()
