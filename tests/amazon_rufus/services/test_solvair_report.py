"""The sectioned report of a whole Rufus run: questions, sub-sections,
link lines, section joining and blank-line tidying."""

import pytest

from quarlo.amazon_rufus.services import solvair
from quarlo.amazon_rufus.services.solvair import AnswerReportFormatter


@pytest.fixture
def fmt():
    return AnswerReportFormatter()


def report(fmt, answers, **data):
    return fmt.format_data({"answers": answers, **data})


def test_worked_example_byte_for_byte(fmt):
    data = {
        "questions": ["Q1", "Q2"],
        "answers": [
            {
                "productLinks": [{"asin": "A1", "title": "T1", "href": "H1"}],
                "text": "P",
                "recommendedAsins": [{"asin": "A2", "title": "T2", "source": "S2"}],
                "summaryText": "M",
            },
            {"isSuccess": False},
        ],
    }
    expected = (
        "## 第 1 题：Q1\n\n### 相关产品\n\n- A1 - T1\n  H1\n\n### 答案\n\nP\n\n"
        "### 推荐 ASIN\n\n- A2 - T2 (S2)\n\n### 总结\n\nM\n\n"
        "## 第 2 题：Q2\n\n### 答案\n\n第 2 题未获取到答案"
    )
    assert fmt.format_data(data) == expected
    assert len(expected.split("\n")) == 24


def test_module_and_class_documentation():
    assert solvair.__doc__ == "Amazon Rufus 答案报告格式化服务。"
    assert AnswerReportFormatter.__doc__ == "将 Rufus 全量结果投影为前端风格的终端报告。"
    assert "格式化 manager 返回的完整数据。" in AnswerReportFormatter.format_data.__doc__


@pytest.mark.parametrize("data", [
    {}, {"answers": []}, {"answers": {"a": 1}}, {"answers": "text"}, {"answers": None},
    {"answers": [], "questions": ["Q"]},
])
def test_nothing_to_report_gives_the_empty_text(fmt, data):
    assert fmt.format_data(data) == ""


@pytest.mark.parametrize("value, given", [(None, "NoneType"), ([], "list"), ("x", "str")])
def test_data_that_is_not_a_dictionary_is_refused(fmt, value, given):
    with pytest.raises(TypeError, match=f"^data must be dict, not {given}$"):
        fmt.format_data(value)
    with pytest.raises(TypeError, match="^text must be str, not NoneType$"):
        fmt._build_answer_blocks(None, [])


def headings(text):
    return [line for line in text.split("\n") if line.startswith("## ")]


@pytest.mark.parametrize("data, expected", [
    # no question anywhere: the fallback text
    ({}, ["第 1 题", "第 2 题"]),
    # strings are trimmed; a dictionary's truthy "question" wins over "text"
    ({"questions": ["  A  ", {"question": "B", "text": "C"}]}, ["A", "B"]),
    ({"questions": [{"text": " C "}, {"question": 7}]}, ["C", "7"]),
    # a blank "question" is chosen before trimming: the item has no text
    ({"questions": [{"question": "  ", "text": "C"}, "D"]}, ["第 1 题", "D"]),
    # only blank questions: the first upload record is read
    ({"questions": ["", "  "], "upload_payload": {"records": [{"questions": ["U1", "U2"]}]}}, ["U1", "U2"]),
    # a question list with text hides the upload record
    ({"questions": ["Q"], "upload_payload": {"records": [{"questions": ["U1", "U2"]}]}}, ["Q", "第 2 题"]),
    # only the first upload record counts, and it must be a dictionary
    ({"upload_payload": {"records": ["x", {"questions": ["U2"]}]}}, ["第 1 题", "第 2 题"]),
    ({"upload_payload": {"records": [{"questions": "U"}]}}, ["第 1 题", "第 2 题"]),
    ({"upload_payload": []}, ["第 1 题", "第 2 题"]),
    # more questions than answers: the extra ones are not shown
    ({"questions": ["A", "B", "C"]}, ["A", "B"]),
])
def test_question_texts_and_their_sources(fmt, data, expected):
    text = report(fmt, [{"text": "x"}, {"text": "y"}], **data)
    assert headings(text) == [f"## 第 {i} 题：{q}" for i, q in enumerate(expected, 1)]


def test_a_blank_or_invalid_question_keeps_every_later_question_in_place(fmt):
    text = report(fmt, [{"text": "a"}, {"text": "b"}, {"text": "c"}, {"text": "d"}],
                  questions=["A", "", None, "D"])
    assert headings(text) == ["## 第 1 题：A", "## 第 2 题：第 2 题", "## 第 3 题：第 3 题", "## 第 4 题：D"]
    assert fmt._normalize_question_list(["A", " ", 3, {"question": "B"}, {}]) == ["A", "", "", "B", ""]
    assert fmt._normalize_question_list("A") == []
    assert fmt._question_at(["A", ""], 2) == "第 2 题"
    assert fmt._question_at(["A"], 1.9) == "A"
    assert fmt._question_at(["A"], 0) == "第 0 题"


NO_ANSWER = ["", "### 答案", "", "第 1 题未获取到答案"]


@pytest.mark.parametrize("answer, body", [
    (None, NO_ANSWER),
    ("text", NO_ANSWER),
    ({}, NO_ANSWER),
    ({"text": "   "}, NO_ANSWER),
    # only a summary: no answer sub-section at all
    ({"summaryText": "S"}, ["", "### 总结", "", "S"]),
    # a failed answer without text ignores its blocks
    ({"isSuccess": False, "blocks": [{"type": "paragraph", "text": "B"}]}, NO_ANSWER),
    ({"isSuccess": False, "blocks": [{"type": "paragraph", "text": "B"}], "summaryText": "S"},
     ["", "### 总结", "", "S"]),
    # only the boolean false counts as failed
    ({"isSuccess": 0, "blocks": [{"type": "paragraph", "text": "B"}]}, ["", "### 答案", "", "B"]),
    ({"isSuccess": False, "text": "T"}, ["", "### 答案", "", "T"]),
    # structured blocks win over the text
    ({"text": "long text", "blocks": [{"type": "paragraph", "text": "B"}]}, ["", "### 答案", "", "B"]),
    # unusable structured blocks: the body comes from the text
    ({"text": "T", "blocks": [{"type": "image", "text": "B"}]}, ["", "### 答案", "", "T"]),
    ({"text": "T", "blocks": {"type": "paragraph", "text": "B"}}, ["", "### 答案", "", "T"]),
    # a lone table row of one empty cell renders nothing: the no-answer line
    ({"blocks": [{"type": "table_row", "cells": [""]}]}, NO_ANSWER),
    # summary spanning lines, numbers as field text
    ({"text": 42, "summaryText": "a\nb"}, ["", "### 答案", "", "42", "", "### 总结", "", "a", "b"]),
])
def test_sub_sections_of_one_answer(fmt, answer, body):
    assert report(fmt, [answer]).split("\n") == ["## 第 1 题：第 1 题"] + body


@pytest.mark.parametrize("item, product, recommended", [
    ({"asin": "A", "source": "S"}, ["- A"], ["- A (S)"]),
    ({"source": "S"}, [], ["- (S)"]),
    ({"href": "H"}, ["- H", "  H"], ["- H", "  H"]),
    ({"description": "D"}, ["  D"], ["  D"]),
    ({"asin": " A ", "title": "T", "href": "H", "description": "D", "source": "S"},
     ["- A - T", "  H", "  D"], ["- A - T (S)", "  H", "  D"]),
    ({"title": "  ", "href": "H"}, ["  H"], ["  H"]),
    ({"asin": 0, "title": None, "href": False}, [], []),
    ("  B0X  ", ["- B0X"], ["- B0X"]),
    ("   ", [], []),
    (None, [], []),
    (3, [], []),
])
def test_link_lines(fmt, item, product, recommended):
    assert fmt._format_product_links([item]) == product
    assert fmt._format_recommended_asins([item]) == recommended
    assert fmt._format_link_items([item], include_source=True) == recommended
    assert fmt._format_link_items({"x": item}, include_source=True) == []


def test_link_sub_sections_appear_only_with_lines(fmt):
    text = report(fmt, [{"text": "x", "productLinks": [None, " "], "recommendedAsins": "B0X"}])
    assert "###" not in text.replace("### 答案", "")
    text = report(fmt, [{"text": "x", "productLinks": ["P"], "recommendedAsins": [{"asin": "R"}]}])
    assert text.split("\n")[2:] == ["### 相关产品", "", "- P", "", "### 答案", "", "x", "", "### 推荐 ASIN", "", "- R"]


def test_include_source_is_keyword_only_and_required(fmt):
    with pytest.raises(TypeError):
        fmt._format_link_items([], True)
    with pytest.raises(TypeError):
        fmt._format_link_items([])


@pytest.mark.parametrize("text, expected", [
    ("a  \n\n\n\nb\t\n", "a\n\nb"),
    ("a\r\nb\rc\x0bd\x0ce\x1cf\x1dg\x1eh\x85i\u2028j\u2029k", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk"),
    ("a\x1fb", "a\x1fb"),  # the unit separator is no line boundary
    ("\n\n  \na", "\na"),
    ("  indented  \n \u3000\n\u00a0", "  indented"),
    ("", ""),
    ("\n\n", ""),
])
def test_blank_line_tidying(fmt, text, expected):
    assert fmt._collapse_blank_lines(text) == expected


def test_answer_text_is_tidied_and_sections_are_separated_by_one_empty_line(fmt):
    text = report(fmt, [{"text": "```\ncode  \r\n\n\n\nmore\n```"}, {"text": "b"}])
    assert text.split("\n") == [
        "## 第 1 题：第 1 题", "", "### 答案", "", "```", "code", "", "more", "```", "",
        "## 第 2 题：第 2 题", "", "### 答案", "", "b",
    ]


def test_terminal_control_characters_never_reach_the_report(fmt):
    answer = {
        "text": "\x1b[2J\x1b]0;title\x07red\x9b31m text\x00\x7f",
        "summaryText": "tab\tkept\x08",
        "productLinks": [{"asin": "B0\x1bX", "title": "T\u200bx"}],
    }
    text = report(fmt, [answer], questions=["Q\x1b[1m"])
    assert text.split("\n") == [
        "## 第 1 题：Q[1m", "", "### 相关产品", "", "- B0X - T\u200bx", "", "### 答案", "",
        "[2J]0;titlered31m text", "", "### 总结", "", "tab\tkept",
    ]


def test_steps_are_called_through_the_instance(fmt):
    calls = []

    class Traced(AnswerReportFormatter):
        def _question_at(self, questions, index):
            calls.append(("question", index))
            return super()._question_at(questions, index)

        def _render_blocks(self, blocks):
            calls.append(("render", len(blocks)))
            return [line.upper() for line in super()._render_blocks(blocks)]

    traced = Traced()
    traced._format_product_links = lambda raw: ["- PATCHED"]
    text = traced.format_data({"answers": [{"text": "a"}, {"text": "b"}]})
    assert calls == [("question", 1), ("render", 1), ("question", 2), ("render", 1)]
    assert text.split("\n")[:9] == ["## 第 1 题：第 1 题", "", "### 相关产品", "", "- PATCHED", "", "### 答案", "", "A"]


def test_one_instance_serves_many_documents_without_keeping_them(fmt):
    from support.leaks import assert_no_leak

    data = {"questions": ["Q"], "answers": [{"text": "# t\n\n- a\n- b\n\n| a | b |\n|---|---|\n| 1 | 2 |",
                                             "productLinks": [{"asin": "A"}], "summaryText": "S"}]}
    first = fmt.format_data(data)
    assert_no_leak(lambda: fmt.format_data(data))
    assert fmt.format_data(data) == first and fmt.__dict__ == {}
