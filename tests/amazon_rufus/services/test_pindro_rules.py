"""How a curl text is read: options, refusals, the URL rule and the body."""

import threading

import pytest

from quarlo.amazon_rufus.domain.exceptions import InvalidRufusCurlError
from quarlo.amazon_rufus.services.pindro import RufusPindro

URL = "https://www.amazon.com/rufus/cl/streaming"
P = RufusPindro()


def parse(text):
    return P.parse(text)


def refusal(text):
    with pytest.raises(InvalidRufusCurlError) as caught:
        P.parse(text)
    return str(caught.value)


@pytest.mark.parametrize("text, message", [
    ("", "curl 不能为空"),
    (" \r\n\t\n ", "curl 不能为空"),
    ("curl 'unclosed", "curl quoting 格式无效"),
    ("curl \"also unclosed", "curl quoting 格式无效"),
    ("curl", "curl 未解析到有效 URL"),
    (f"curl {URL} --url", "curl 缺少 --url 参数值"),
    (f"curl {URL} -b a=1 -H", "curl 缺少 header 参数值"),
    (f"curl {URL} -H 'no colon here'", "header 格式无效"),
    (f"curl {URL} -H ': value'", "header key 不能为空"),
    (f"curl {URL} -H '  : value'", "header key 不能为空"),
    (f"curl {URL} --cookie", "curl 缺少 cookie 参数值"),
    (f"curl {URL} -b a=1 -d", "curl 缺少 data 参数值"),
    (f"curl {URL} -b a=1 --data-raw", "curl 缺少 data 参数值"),
    # The first faulty option ends the parse, before the URL is looked at.
    ("curl -H 'x' https://example.com", "header 格式无效"),
    ("curl -b a=1", "curl 未解析到有效 URL"),
    # A URL is checked before the cookie.
    ("curl https://example.com/rufus/cl/streaming", "curl URL 必须是 Amazon 域名"),
    (f"curl {URL}", "curl 未解析到 Cookie"),
    (f"curl {URL} -b '   '", "curl 未解析到 Cookie"),
    (f"curl {URL} -H 'Cookie:   '", "curl 未解析到 Cookie"),
    ("curl https://www.amazon.com/rufus/cl/other?p=/rufus/cl/streaming -b a=1", "curl URL 必须是 Rufus streaming 请求"),
    ("curl https:///rufus/cl/streaming -b a=1", "curl 未解析到有效 URL"),
    # The compatibility split keeps quotes, so a quoted URL is no URL.
    (f"curl '{URL}' -b a=1 \\", "curl 未解析到有效 URL"),
])
def test_refusals(text, message):
    assert refusal(text) == message


def test_a_split_without_tokens_is_refused():
    class Empty(RufusPindro):
        def _split_tokens(self, text):
            return []

    with pytest.raises(InvalidRufusCurlError, match="^curl 解析失败$"):
        Empty().parse("curl")


def test_quoting_refusal_keeps_the_splitter_error_as_cause():
    with pytest.raises(InvalidRufusCurlError) as caught:
        parse("curl 'x")
    assert isinstance(caught.value.__cause__, ValueError)
    assert str(caught.value.__cause__) == "No closing quotation"


@pytest.mark.parametrize("value", [None, b"curl", 1, type("Text", (str,), {})("curl")])
def test_only_exact_text_is_accepted(value):
    with pytest.raises(TypeError, match="raw_curl"):
        P.parse(value)


@pytest.mark.parametrize("host", [
    "amazon.com", "www.amazon.com", "WWW.AMAZON.COM", "www.amazon.ca", "www.amazon.com.mx", "www.amazon.com.br",
    "www.amazon.co.uk", "www.amazon.de", "www.amazon.fr", "www.amazon.it", "www.amazon.es", "www.amazon.nl",
    "www.amazon.se", "www.amazon.pl", "www.amazon.com.tr", "www.amazon.ae", "www.amazon.sa", "www.amazon.eg",
    "www.amazon.in", "www.amazon.sg", "www.amazon.com.au", "www.amazon.co.jp", "www.amazon.com.be",
    "www.amazon.com:443",
])
def test_store_hosts_are_accepted(host):
    url = f"https://{host}/rufus/cl/streaming?q=1#top"
    assert parse(f"curl '{url}' -b a=1").url == url


@pytest.mark.parametrize("url, message", [
    ("https://amazon.attacker.example/rufus/cl/streaming", "curl URL 必须是 Amazon 域名"),
    ("https://notamazon.co/rufus/cl/streaming", "curl URL 必须是 Amazon 域名"),
    ("https://notamazon.com/rufus/cl/streaming", "curl URL 必须是 Amazon 域名"),
    ("https://www.amazon.com.attacker.example/rufus/cl/streaming", "curl URL 必须是 Amazon 域名"),
    ("https://www.amazon.co/rufus/cl/streaming", "curl URL 必须是 Amazon 域名"),
    ("https://www.amazon.com@attacker.example/rufus/cl/streaming", "curl URL 必须是 Amazon 域名"),
    ("https://attacker.example\\@www.amazon.com/rufus/cl/streaming", "curl URL 必须是 Amazon 域名"),
    ("https://user@www.amazon.com/rufus/cl/streaming", "curl URL 必须是 Amazon 域名"),
    ("http://www.amazon.com/rufus/cl/streaming", "curl 未解析到有效 URL"),
    ("HTTP://www.amazon.com/rufus/cl/streaming", "curl 未解析到有效 URL"),
])
def test_other_hosts_and_plain_http_are_refused(url, message):
    assert refusal(f"curl '{url}' -b a=1") == message


def test_url_is_returned_as_written():
    url = "HTTPS://WWW.Amazon.COM/rufus/cl/streaming?Q=A%20b"
    assert parse(f"curl {url} -b a=1").url == url


def test_an_unbalanced_bracket_in_the_host_is_the_url_splitter_error():
    with pytest.raises(ValueError, match="IPv6") as caught:
        parse("curl 'https://[www.amazon.com/rufus/cl/streaming' -b a=1")
    assert not isinstance(caught.value, InvalidRufusCurlError)


@pytest.mark.parametrize("text, url", [
    (f"curl {URL}?first -b a=1 {URL}?second", f"{URL}?first"),
    (f"curl {URL}?bare --url {URL}?flag {URL}?after -b a=1", f"{URL}?flag"),
    (f"curl --url {URL}?one --url {URL}?two -b a=1", f"{URL}?two"),
    # An option the reader does not know is skipped alone; its value is
    # then a token of its own.
    (f"curl -e {URL}?referrer {URL}?real -b a=1", f"{URL}?referrer"),
    (f"curl -X POST --compressed {URL} -b a=1", URL),
])
def test_which_url_is_used(text, url):
    assert parse(text).url == url


def test_empty_url_flag_wins_over_later_bare_urls():
    assert refusal(f"curl --url '' {URL} -b a=1") == "curl 未解析到有效 URL"


def test_headers_keep_written_case_order_and_value_spacing():
    parsed = parse(f"curl {URL} -H 'X-One:  a ' --header 'x-one: b' -H 'X-Two:c' -H 'X-One: c' "
                   "-H 'COOKIE: from=header' -H 'Content-Length: 5' -H 'authorization: Bearer t' "
                   "-H 'Proxy-Authorization: Basic x' -H 'X-Url: https://x.example/a:b'")
    assert parsed.headers == {"X-One": "c", "x-one": "b", "X-Two": "c", "X-Url": "https://x.example/a:b"}
    assert list(parsed.headers) == ["X-One", "x-one", "X-Two", "X-Url"]
    assert parse(f"curl {URL} -H 'X: a ' -b c=1").headers == {"X": "a "}
    assert parsed.cookies == "from=header"


@pytest.mark.parametrize("options, cookies", [
    ("-b ' flag=1 ' -H 'Cookie: header=1'", "flag=1"),
    ("-H 'Cookie: header=1' --cookie flag=1", "flag=1"),
    ("-H 'Cookie: first=1' -H 'cookie: second=1'", "second=1"),
    ("-b one=1 -b two=1", "two=1"),
    ("-b one=1 -b '' -H 'Cookie: header=1'", "header=1"),
])
def test_cookie_sources(options, cookies):
    assert parse(f"curl {URL} {options}").cookies == cookies


@pytest.mark.parametrize("options, template", [
    ("--data-raw '{\"a\": 1}'", {"a": 1}),
    ("--data-raw='{\"a\": 1}'", {"a": 1}),
    ("--data-binary '{\"a\": 1}'", {"a": 1}),
    ("--data-anything='{\"a\": 1}'", {"a": 1}),
    ("-d '{\"a\": 1}' --data '{\"b\": 2}'", {"b": 2}),
    ("-d '{\"a\": 1}' --data '[1]'", {}),
    ("-d '[1, 2]'", {}),
    ("-d '\"text\"'", {}),
    ("-d 42", {}),
    ("-d 'question=hello'", {}),
    ("-d '{}'", {}),
    ("", {}),
    # Joined values of the short option are not body options.
    ("-d='{\"a\": 1}'", {}),
    # Quotes that arrive escaped are read through the escape decoding,
    # which keeps text beyond ASCII as it is.
    ("-d '{\\\"q\\\": \\\"café 中文 ✓\\\"}'", {"q": "café 中文 ✓"}),
    ("-d '{\\\"q\\\": \\\"\\u00e9\\\\n\\\"}'", {"q": "é\n"}),
    # ANSI-C quoting is read by the splitter; its marks inside double
    # quotes reach the body and are taken off there.
    ("-d $'{\"q\": \"it\\'s\"}'", {"q": "it's"}),
    ("-d \"$'{\\\"q\\\": 1}'\"", {"q": 1}),
])
def test_body_template(options, template):
    parsed = parse(f"curl {URL} -b a=1 {options}")
    assert parsed.payload_template == template
    assert type(parsed.payload_template) is dict


def test_each_empty_template_is_a_new_dict():
    first, second = parse(f"curl {URL} -b a=1"), parse(f"curl {URL} -b a=1")
    assert first.payload_template == {} and first.payload_template is not second.payload_template


def test_deep_json_is_a_recursion_error_even_on_a_small_thread_stack():
    deep = "[" * 100_000 + "]" * 100_000
    errors = []

    def run():
        try:
            parse(f"curl {URL} -b a=1 -d '{deep}'")
        except RecursionError as error:
            errors.append(error)

    # The interpreter's reader alone would overflow this stack.
    old = threading.stack_size(1 << 20)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(old)
    assert len(errors) == 1
    # Bodies of a realistic depth still parse.
    value = P._parse_payload('{"a": ' + "[" * 900 + "]" * 900 + "}")["a"]
    for _ in range(899):
        value = value[0]
    assert value == []


def test_normalize_joins_continued_lines():
    assert P._normalize("curl a \\\r\n   b `\n\n c ^\n\t d\r\n\n e\rf") == "curl a  b  c  d  e\rf"
    assert P._normalize(None) == ""
    # A cmd copy's carets are escapes; a lone one at the end stays.
    assert P._normalize('curl ^"a^&b^" ^^^"') == 'curl "a&b" ^"'
    assert P._normalize("curl a^b") == "curl a^b"
    # In a bash copy a ^" inside a quoted value is text.
    assert P._normalize("""curl 'u' -d '{"p": "^"}'""") == """curl 'u' -d '{"p": "^"}'"""


def test_constants_and_steps_are_read_through_the_instance():
    class Staging(RufusPindro):
        _STREAMING_PATH = "/rufus/staging"

        def _parse_payload(self, raw_payload):
            return {"raw": raw_payload}

    parsed = Staging().parse("curl https://www.amazon.com/rufus/staging -b a=1 -d body")
    assert parsed.payload_template == {"raw": "body"}
    pindro = RufusPindro()
    pindro._BLOCKED_HEADERS = {"cookie", "x-secret"}
    assert pindro.parse(f"curl {URL} -b a=1 -H 'X-Secret: s' -H 'Authorization: t'").headers == {"Authorization": "t"}


def test_a_step_that_shortens_the_token_list_ends_the_loop_there():
    class Truncating(RufusPindro):
        def _consume_data_value(self, tokens, index):
            del tokens[index:]
            return '{"a": 1}', index + 1

    parsed = Truncating().parse(f"curl {URL} -b a=1 -d x " + "-H " * 50)
    assert parsed.payload_template == {"a": 1} and parsed.headers == {}


def test_repeated_parses_and_refusals_keep_nothing():
    from support.leaks import assert_no_leak

    texts = [
        f"curl {URL} -H 'X: 1' -b a=1 --data-raw $'{{\"q\": \"it\\'s 中文\"}}'",
        f"curl {URL} -b a=1 -d '{{\\\"q\\\": 1}}'",
        "curl 'unclosed",
        f"curl {URL} -H 'bad'",
        "curl https://amazon.attacker.example/rufus/cl/streaming -b a=1",
        f"curl {URL} -b a=1 -d '{'[' * 2000}'",
    ]

    def run():
        for text in texts:
            try:
                P.parse(text)
            except (InvalidRufusCurlError, RecursionError):
                pass

    assert_no_leak(run, rounds=300)
