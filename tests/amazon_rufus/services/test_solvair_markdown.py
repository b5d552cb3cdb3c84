"""The Markdown-like text fallback: line breaks, the line scan with fences,
headings, flat lists and pipe tables, and the road to display blocks."""

import re

import pytest
from hypothesis import given, settings, strategies as st

from quarlo.amazon_rufus.services.solvair import AnswerReportFormatter


@pytest.fixture(scope="module")
def fmt():
    return AnswerReportFormatter()


def T(t):
    return {"kind": "text", "text": t}


def H(level, t):
    return {"kind": "heading", "level": level, "text": t}


def L(t):
    return {"kind": "list_item", "text": t}


def TB(header, *rows):
    return {"kind": "table", "header": header, "rows": list(rows)}


def lines(*parts):
    return "\n".join(parts)


@pytest.mark.parametrize("text, expected", [
    ("a\r\nb", [T("a\nb")]),
    ("a\rb", [T("a\nb")]),
    ("a\nb", [T("a\nb")]),
    ("a\u2028b", [T("a\u2028b")]),
    (lines("Intro", "```text", "print(1)", "", "```", "after"), [T("Intro\n```text\nprint(1)\n\n```\nafter")]),
    (lines("x", "", "````py", "# not a heading", "- no item", "", "| a | b |", "|---|---|"),
     [T("x"), T("````py\n# not a heading\n- no item\n\n| a | b |\n|---|---|")]),
    (lines("#Title", "####### Title", "#"), [T("#Title\n####### Title\n#")]),
    ("  ## Title  ", [H(2, "Title")]),
    ("###### six\u3000", [H(6, "six")]),
    (lines("- a", "", "- b"), [L("a"), L("b")]),
    (lines("1. a", "2) b", "3.c"), [L("a"), L("b"), T("3.c")]),
    ("\uff11\uff12. full-width digits", [L("full-width digits")]),
    ("\u0661) arabic-indic", [L("arabic-indic")]),
    (lines("- a", "  more words"), [L("a more words")]),
    (lines("- a", "plain", "  more"), [L("a more"), T("plain")]),
    (lines("- top", "  - nested"), [L("top"), L("nested")]),
    (lines("* * *", "-item", "\u2022item", "\u2022 item"), [L("* *"), T("-item\n\u2022item"), L("item")]),
    (lines("| a | b |", "| --- | :---: |", "| 1 | 2 |"), [TB(["a", "b"], ["1", "2"])]),
    (lines("a | b", "---|---", "1 | 2"), [TB(["a", "b"], ["1", "2"])]),
    (lines("| a | b |", "| -- | -- |", "| 1 | 2 |"), [T("| a | b |\n| -- | -- |\n| 1 | 2 |")]),
    (lines("| a | b |", "| --- | --- |"), [TB(["a", "b"])]),
    (lines("| a | b |", "| --- | --- |", "| 1 | 2 |", "| --- | --- |", "| 3 | 4 |"),
     [TB(["a", "b"], ["1", "2"]), T("| --- | --- |\n| 3 | 4 |")]),
    (lines("| a | b |", "|---|---|", "# x | y", "- x | y"), [TB(["a", "b"], ["# x", "y"], ["- x", "y"])]),
    (lines("- a | b", "|---|---|"), [TB(["- a", "b"])]),
    (lines("Some words", "| a | b |", "| --- | --- |"), [T("Some words"), TB(["a", "b"])]),
    (lines("| a | b |", "|---|---|", "| 1 | 2 |", "", "| c | d |", "|---|---|"), [TB(["a", "b"], ["1", "2"]), TB(["c", "d"])]),
    (lines("- x", "| a | b |", "words"), [L("x"), T("| a | b |\nwords")]),
    (lines("- x", "  | a | b |"), [L("x | a | b |")]),
    (lines("para  ", "   inner", "last"), [T("para\n   inner\nlast")]),
    (" \t\u3000\n\n\u00a0", []),
    ("", []),
])
def test_text_scan(fmt, text, expected):
    assert fmt._build_text_fallback_blocks(text) == expected


def test_record_key_order(fmt):
    records = fmt._build_text_fallback_blocks(lines("# h", "- i", "p", "", "|a|b|", "|---|---|", "|1|2|"))
    assert [list(r) for r in records] == [["kind", "level", "text"], ["kind", "text"], ["kind", "text"],
                                          ["kind", "header", "rows"]]
    structured = fmt._to_structured_blocks(records)
    assert [list(b) for b in structured] == [["type", "text", "level"], ["type", "text"], ["type", "text"],
                                             ["type", "text", "cells"], ["type", "text", "cells"]]


@pytest.mark.parametrize("text, expected", [
    ("", [""]), ("a", ["a"]), ("a\n", ["a", ""]), ("a\r\n\rb\n", ["a", "", "b", ""]),
    ("a\x0bb\x0cc\x85d", ["a\x0bb\x0cc\x85d"]),
])
def test_line_break_unification(fmt, text, expected):
    assert fmt._normalize_text_lines(text) == expected


def test_conversion_to_structured_blocks(fmt):
    records = [H(3, "h"), L("i"), TB(["a", "b"], ["1", "2"], "bad"), T("p"), {"kind": "heading"},
               {"kind": "table", "header": "x", "rows": None}, {"kind": "other", "text": "o"}, "junk"]
    assert fmt._to_structured_blocks(records) == [
        {"type": "heading", "text": "h", "level": 3},
        {"type": "list_item", "text": "i"},
        {"type": "table_row", "text": "a | b", "cells": ["a", "b"]},
        {"type": "table_row", "text": "1 | 2", "cells": ["1", "2"]},
        {"type": "paragraph", "text": "p"},
        {"type": "heading", "text": "", "level": 2},
        {"type": "table_row", "text": "", "cells": []},
        {"type": "paragraph", "text": "o"},
        {"type": "paragraph", "text": ""},
    ]


@pytest.mark.parametrize("text, blocks", [
    (lines("- a", "", "- b"), [{"type": "list", "items": ["a", "b"]}]),
    (lines("| a | b |", "| --- | --- |"), [{"type": "text", "text": "a | b"}]),
    (lines("|a|b|", "|---|---|", "|1|2|3|", "", "|c|d|", "|---|---|"),
     [{"type": "table", "header": ["a", "b"], "rows": [["1", "2 | 3"], ["c", "d"]]}]),
    (lines("# Big", "text"), [{"type": "heading", "text": "Big", "level": 1}, {"type": "text", "text": "text"}]),
])
def test_text_road_ends_in_display_blocks(fmt, text, blocks):
    assert fmt._build_answer_blocks(text, None) == blocks
    assert fmt._build_answer_blocks(text, []) == blocks


def test_answer_rendered_from_text(fmt):
    text = lines("## 概述", "这款产品**很好**。", "", "1. 耐用", "2. 便宜", "   而且轻", "", "| 项目 | 值 |", "|---|---|",
                 "| 重量 | 1kg |", "", "```", "  code", "```")
    assert fmt.format_data({"answers": [{"text": text}]}).split("\n")[4:] == [
        "#### 概述", "", "这款产品**很好**。", "", "- 耐用", "- 便宜 而且轻", "", "| 项目 | 值 |", "| --- | --- |",
        "| 重量 | 1kg |", "", "```", "  code", "```",
    ]


@pytest.mark.parametrize("cells, expected", [
    (["---"], True), ([":---:", "---:", ":----"], True), ([" --- "], True),
    ([], False), (["--"], False), (["---", "x"], False), (["::---"], False), ([3], False),
])
def test_delimiter_row(fmt, cells, expected):
    assert fmt._is_markdown_delimiter_row(cells) is expected


@pytest.mark.parametrize("start, expected", [
    (0, (TB(["a", "b"], ["1", "2"]), 3)),
    (1, None),
    (2, None),
    (9, None),
    (-1, None),
    (0.5, (TB(["a", "b"], ["1", "2"]), 3)),
])
def test_table_parser(fmt, start, expected):
    assert fmt._parse_markdown_table(["|a|b|", "|---|---|", "|1|2|", "", "x"], start) == expected


@pytest.mark.parametrize("call, message", [
    (lambda f: f._build_text_fallback_blocks(b"x"), "text must be str, not bytes"),
    (lambda f: f._normalize_text_lines(None), "text must be str, not NoneType"),
    (lambda f: f._parse_markdown_heading(1), "line must be str, not int"),
    (lambda f: f._parse_markdown_list_item(None), "line must be str, not NoneType"),
    (lambda f: f._parse_markdown_table("x", 0), "lines must be list, not str"),
    (lambda f: f._parse_markdown_table([], "0"), "start_index must be int, not str"),
    (lambda f: f._is_markdown_delimiter_row(("---",)), "cells must be list, not tuple"),
    (lambda f: f._to_structured_blocks({}), "blocks must be list, not dict"),
])
def test_argument_kinds_are_checked(fmt, call, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        call(fmt)


def test_replaced_recognisers_are_used_by_the_scan():
    fmt = AnswerReportFormatter()
    seen = []
    fmt._parse_markdown_heading = lambda line: seen.append(line) or (
        {"kind": "heading", "level": 1, "text": line[1:]} if line.startswith("!") else None)
    fmt._is_markdown_delimiter_row = lambda cells: cells == ["=", "="]
    text = lines("!bang", "a | b", "= | =", "1 | 2", "- x", "  y")
    assert fmt._build_text_fallback_blocks(text) == [H(1, "bang"), TB(["a", "b"], ["1", "2"]), L("x y")]
    assert seen == ["!bang", "a | b", "- x", "  y"]

    other = AnswerReportFormatter()
    other._normalize_text_lines = lambda text: text.split(";")
    other._parse_markdown_table = lambda lines_, i: ({"kind": "table", "header": ["t"], "rows": []}, i)
    assert other._build_text_fallback_blocks("one;two") == [{"kind": "table", "header": ["t"], "rows": []}] * 2


# The Part's patterns, as the interpreter's re reads them.
HEADING = re.compile(r"^(#{1,6})\s+(.*)$")
BULLET = re.compile(r"^([-*•])\s+(.*)$")
NUMBERED = re.compile(r"^\d+[.)]\s+(.*)$")
DELIMITER = re.compile(r"^:?-{3,}:?$")

line_chars = st.sampled_from(list("#-*•.):|a 1\t") + ["\u3000", "\u00a0", "\u0661", "\uff15", "\x1c", "\x85",
                                                            "\u2028", "\n", "\x0b", "é"])
markdown_lines = st.text(line_chars, max_size=12)


@settings(max_examples=400, deadline=None)
@given(markdown_lines)
def test_recognisers_agree_with_the_interpreters_patterns(line):
    fmt = AnswerReportFormatter()
    t = line.strip()
    m = HEADING.match(t)
    assert fmt._parse_markdown_heading(line) == (H(len(m.group(1)), m.group(2).strip()) if m else None)
    m = BULLET.match(t)
    n = NUMBERED.match(t)
    expected = L(m.group(2).strip()) if m else L(n.group(1).strip()) if n else None
    assert fmt._parse_markdown_list_item(line) == expected
    parts = [p.strip() for p in line.split("|")]
    if parts and parts[0] == "":
        parts = parts[1:]
    if parts and parts[-1] == "":
        parts = parts[:-1]
    row = parts if "|" in line and len(parts) >= 2 and any(p not in ("", "-") for p in parts) else None
    assert fmt._parse_pipe_row(line) == row
    cells = [p for p in line.split("|")]
    assert fmt._is_markdown_delimiter_row(cells) == (bool(cells) and all(DELIMITER.match(c.strip()) for c in cells))
