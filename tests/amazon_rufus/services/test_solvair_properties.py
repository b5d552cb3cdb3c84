"""Whatever the answers hold, the report renders and keeps its line rules."""

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from quarlo.amazon_rufus.services.solvair import AnswerReportFormatter

FMT = AnswerReportFormatter()
SPACE = " \t\u3000\u00a0\u2003\x1c\x1f\x85"
BREAKS = ["\n", "\r\n", "\r", "\x0b", "\x0c", "\u2028", "\u2029", "\x1e"]

pieces = st.sampled_from([
    "# ", "## ", "####### ", "#", "- ", "* ", "• ", "1. ", "12) ", "３. ", "  ", "    - ", "```", "```py", "~~~",
    "|", " | ", "---", ":---:", "--", "-", ":", "> ", ">>", "**", "[x](y)", "`", "\\|", "\t",
    "word", "中文", "é", "\x1b[31m", "\x07", "\x00", "\x7f", "\x9b", "\u200b", "\ufeff", "\ud800",
]) | st.text(st.sampled_from(list("ab1#|-*:` ") + list(SPACE)), max_size=6)
markdown_line = st.lists(pieces, max_size=8).map("".join)
markdown_text = st.builds(
    lambda parts, seps: "".join(p + s for p, s in zip(parts, seps)),
    st.lists(markdown_line, max_size=25),
    st.lists(st.sampled_from(BREAKS), min_size=25, max_size=25),
)
field = st.one_of(st.none(), st.booleans(), st.integers(-3, 3), st.floats(allow_nan=True), markdown_line,
                  st.lists(st.integers(), max_size=2), st.dictionaries(st.text(max_size=2), st.integers(), max_size=2))
structured = st.lists(st.one_of(
    st.fixed_dictionaries({"type": st.sampled_from(["heading", "paragraph", "list_item", "table_row", "image", "Heading"])},
                          optional={"text": st.one_of(field, markdown_text), "level": field,
                                    "cells": st.one_of(field, st.lists(field, max_size=4))}),
    field,
), max_size=12)
link = st.one_of(field, st.fixed_dictionaries({}, optional={k: field for k in ("asin", "title", "href", "source", "description")}))
answer = st.one_of(field, st.fixed_dictionaries({}, optional={
    "text": st.one_of(markdown_text, field), "blocks": st.one_of(structured, field), "isSuccess": field,
    "summaryText": st.one_of(markdown_text, field), "productLinks": st.one_of(st.lists(link, max_size=3), field),
    "recommendedAsins": st.one_of(st.lists(link, max_size=3), field),
}))
question = st.one_of(field, markdown_line, st.fixed_dictionaries({}, optional={"question": field, "text": field}))
document = st.fixed_dictionaries({"answers": st.lists(answer, min_size=1, max_size=4)}, optional={
    "questions": st.one_of(st.lists(question, max_size=5), field),
    "upload_payload": st.one_of(field, st.fixed_dictionaries({"records": st.lists(
        st.one_of(field, st.fixed_dictionaries({"questions": st.lists(question, max_size=3)})), max_size=2)})),
})

CONTROLS = {chr(c) for c in [*range(0x20), *range(0x7F, 0xA0)]} - {"\n", "\t"}


def check_report(text, answers):
    lines = text.split("\n")
    assert lines[0].startswith("## 第 1 题：")
    assert text.count("\n## 第 ") >= len(answers) - 1
    assert not text.endswith("\n")
    assert lines[-1] != ""
    assert all(line == line.rstrip() for line in lines)
    assert all(not (a == "" and b == "") for a, b in zip(lines, lines[1:]))
    assert not CONTROLS.intersection(text)
    assert not any(c in text for c in "\u2028\u2029")


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(document)
def test_every_document_renders_within_the_line_rules(data):
    check_report(FMT.format_data(data), data["answers"])


@settings(max_examples=300, deadline=None)
@given(markdown_text, st.one_of(structured, st.none()))
def test_every_markdown_text_renders(text, blocks):
    records = FMT._build_text_fallback_blocks(text)
    for record in records:
        assert list(record)[0] == "kind" and record.get("text", "x") != ""
    display = FMT._build_answer_blocks(text.strip(), blocks)
    lines = FMT._render_blocks(display)
    assert all(isinstance(line, str) for line in lines)
    # A body that has text renders something, unless only white space is left.
    if text.strip() and not blocks:
        assert "".join(lines).strip() or not text.strip(SPACE)


@pytest.mark.parametrize("text", [
    "\n".join("  " * (i % 300) + "- item" for i in range(10000)),
    "\n".join("#" * (i % 9) + " " + ">" * i for i in range(2000)),
    "```\n" + "```py\n" * 1 + "\n".join("| a | b |" for _ in range(20000)),
    "- a\n" + "\n".join("   continued" for _ in range(50000)),
    "|" * 100000,
    "\n".join("| " + " | ".join("c" * 3 for _ in range(i % 50 + 2)) + " |" if i != 1 else "|---|---|" for i in range(5000)),
    "[" * 100000 + "]" * 100000,
    "\r" * 50000 + "x" + "\u2028" * 50000,
])
def test_deeply_nested_and_huge_texts_render(text):
    data = {"answers": [{"text": text}, {"blocks": [{"type": "list_item", "text": text}] * 3}]}
    check_report(FMT.format_data(data), data["answers"])


def test_deeply_nested_values_do_not_overflow_the_stack():
    nested = []
    for _ in range(100000):
        nested = [nested]
    data = {"answers": [{"text": "x", "blocks": nested, "productLinks": nested, "summaryText": "s"}],
            "questions": nested}
    assert FMT.format_data(data).startswith("## 第 1 题：第 1 题")


class ThroughEveryStep(AnswerReportFormatter):
    """Replaces steps with themselves, so that every call goes through the
    instance with interpreter objects instead of the native road."""

    def _render_blocks(self, blocks):
        return super()._render_blocks(blocks)

    def _parse_markdown_heading(self, line):
        return super()._parse_markdown_heading(line)

    def _parse_pipe_row(self, line):
        return super()._parse_pipe_row(line)

    def _normalize_row_cells(self, row, width):
        return super()._normalize_row_cells(row, width)

    def _collapse_blank_lines(self, text):
        return super()._collapse_blank_lines(text)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(document)
def test_the_native_road_and_the_road_through_every_step_agree(data):
    assert FMT.format_data(data) == ThroughEveryStep().format_data(data)
