"""Rufus requests as the browsers copy them, read into one request each.

The files in curl_copies/ are shaped like the browsers' "Copy as cURL"
output for one made-up Rufus request: Chrome's bash and cmd forms, the same
with a body that Chrome writes in ANSI-C quoting ($'...'), Firefox's POSIX
form (ANSI-C with \\xHH and \\uXXXX for non-ASCII text) and its Windows form.
"""

import re
from pathlib import Path

import pytest

from quarlo.amazon_rufus.domain.models import ParsedCurlRufusRequest
from quarlo.amazon_rufus.services.pindro import RufusPindro

COPIES = Path(__file__).resolve().parent / "curl_copies"
URL = "https://www.amazon.com/rufus/cl/streaming"
COOKIES = ('session-id=131-0000000-0000000; ubid-main=132-0000000-0000000; i18n-prefs=USD; '
           'session-token="Zm9v/YmFy+YmF6="; csm-hit=tb:s-DEMO|1734567890123&t:1734567890456')
CHROME_UA = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
             "Chrome/131.0.0.0 Safari/537.36")
CHROME_HEADERS = {
    "accept": "text/event-stream",
    "accept-language": "en-US,en;q=0.9",
    "anti-csrftoken-a2z": "hKx0DEMOtoken1234",
    "content-type": "application/json",
    "origin": "https://www.amazon.com",
    "priority": "u=1, i",
    "referer": "https://www.amazon.com/dp/B0DEMO0001",
    "sec-ch-ua": '"Chromium";v="131", "Not_A Brand";v="24"',
    "sec-ch-ua-mobile": "?0",
    "sec-ch-ua-platform": '"Linux"',
    "user-agent": CHROME_UA,
}
FIREFOX_HEADERS = {
    "User-Agent": "Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0",
    "Accept": "text/event-stream",
    "Accept-Language": "en-US,en;q=0.5",
    "Accept-Encoding": "gzip, deflate, br, zstd",
    "Content-Type": "application/json",
    "anti-csrftoken-a2z": "hKx0DEMOtoken1234",
    "Origin": "https://www.amazon.com",
    "Connection": "keep-alive",
    "Referer": "https://www.amazon.com/dp/B0DEMO0001",
    "Sec-Fetch-Dest": "empty",
    "Sec-Fetch-Mode": "cors",
    "Sec-Fetch-Site": "same-origin",
    "Priority": "u=4",
}
PLAIN_BODY = {"question": "Is this bottle good for hiking?", "asin": "B0DEMO0001", "conversationId": "c-7f3e",
              "marketplaceId": "ATVPDKIKX0DER", "clientContext": {"page": "dp", "discount": "20%off"}}
QUOTED_BODY = {"question": "What's the best bottle for a hike? I'd like one under $30!",
               "note": 'a "quoted" word', "locale": "Café 中文 ★"}


def request(headers, body):
    return ParsedCurlRufusRequest(url=URL, headers=headers, cookies=COOKIES, payload_template=body)


EXPECTED = {
    "chrome_bash": request(CHROME_HEADERS, PLAIN_BODY),
    "chrome_cmd": request(CHROME_HEADERS, PLAIN_BODY),
    "chrome_bash_ansi": request(CHROME_HEADERS, QUOTED_BODY),
    "chrome_cmd_ansi": request(CHROME_HEADERS, QUOTED_BODY),
    "firefox_posix": request(FIREFOX_HEADERS, QUOTED_BODY),
    "firefox_windows": request(FIREFOX_HEADERS, QUOTED_BODY),
}


def one_line(text):
    # What a user gets by joining the copied lines by hand.
    return " ".join(line.rstrip().rstrip("\\^").rstrip() for line in text.splitlines())


def powershell(text):
    return text.replace(" \\\n", " `\n")


VARIANTS = {
    "as copied": lambda t: t,
    "CRLF from a clipboard": lambda t: t.replace("\n", "\r\n"),
    "one line": one_line,
    "blank lines and tabs between lines": lambda t: re.sub(r"([\\^])\n", "\\1\n\n\t", t),
}


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("name", EXPECTED)
def test_each_copy_reads_as_its_request(name, variant):
    text = VARIANTS[variant]((COPIES / f"{name}.txt").read_text(encoding="utf-8"))
    assert RufusPindro().parse(text) == EXPECTED[name]


def test_bash_powershell_and_cmd_copies_of_one_request_agree():
    pindro = RufusPindro()
    bash = (COPIES / "chrome_bash.txt").read_text(encoding="utf-8")
    results = [pindro.parse(bash), pindro.parse(powershell(bash)),
               pindro.parse((COPIES / "chrome_cmd.txt").read_text(encoding="utf-8"))]
    assert results[0] == results[1] == results[2]
    # Header order is the copy's order, not only the same set.
    assert list(results[2].headers) == list(CHROME_HEADERS)

