"""Display blocks and their rendering; structured answer blocks gathered
into lists, tables and text; the pipe row rule and row fitting."""

import pytest

from quarlo.amazon_rufus.services.solvair import AnswerReportFormatter


@pytest.fixture
def fmt():
    return AnswerReportFormatter()


def heading(text, level):
    return {"type": "heading", "text": text, "level": level}


def text(t):
    return {"type": "text", "text": t}


@pytest.mark.parametrize("blocks, lines", [
    ([], []),
    ([heading("H", 1)], ["### H"]),
    ([heading("H", 2)], ["#### H"]),
    ([heading("H", 3)], ["##### H"]),
    ([heading("H", 4)], ["###### H"]),
    ([heading("H", 6)], ["###### H"]),
    ([heading("H", 99)], ["###### H"]),
    ([heading("H", -5)], ["# H"]),
    ([heading("H", 10**30)], ["###### H"]),
    ([heading("H", "5")], ["#### H"]),
    ([heading("H", None)], ["#### H"]),
    ([{"type": "heading", "level": 1}], ["###"]),
    ([heading(None, 1)], ["### None"]),
    ([{"type": "list", "items": ["a", " b ", ""]}], ["- a", "-  b ", "- "]),
    ([{"type": "list"}], []),
    ([{"type": "table", "header": ["A", "B"], "rows": [["x", "y"]]}], ["| A | B |", "| --- | --- |", "| x | y |"]),
    ([{"type": "table", "header": ["A", "", "C"], "rows": [["x", "", 3], "skipped"]}],
     ["| A |  | C |", "| --- | --- | --- |", "| x |  | 3 |"]),
    ([{"type": "table", "header": [], "rows": [["x"]]}], []),
    ([text("one\ntwo")], ["one\ntwo"]),
    ([text("  pad  ")], ["pad"]),
    ([{"type": "other", "text": 5}, {"text": "no type"}], ["5", "", "no type"]),
    ([text("a"), heading("b", 1), {"type": "list", "items": ["c"]}], ["a", "", "### b", "", "- c"]),
    # a block that yields nothing keeps the separator before it
    ([text("a"), text(""), text("b")], ["a", "", "", "b"]),
])
def test_rendering(fmt, blocks, lines):
    assert fmt._render_blocks(blocks) == lines


def test_render_refuses_a_non_list(fmt):
    with pytest.raises(TypeError, match="^blocks must be list, not dict$"):
        fmt._render_blocks({})


def para(t):
    return {"type": "paragraph", "text": t}


def item(t):
    return {"type": "list_item", "text": t}


def row(t=None, cells=None):
    block = {"type": "table_row"}
    if t is not None:
        block["text"] = t
    if cells is not None:
        block["cells"] = cells
    return block


def listing(*items):
    return {"type": "list", "items": list(items)}


def table(header, *rows):
    return {"type": "table", "header": header, "rows": list(rows)}


@pytest.mark.parametrize("blocks, expected", [
    ([], []),
    ([item("a"), para(""), item("b")], [listing("a", "b")]),
    ([item("a"), {"type": "image", "text": "i"}, item("b")], [listing("a", "b")]),
    ([item("a"), row(), item("b")], [listing("a"), listing("b")]),
    ([row("a | b"), row("c | d"), item("x"), row("e | f"), row("g | h")],
     [table(["a", "b"], ["c", "d"]), listing("x"), table(["e", "f"], ["g", "h"])]),
    ([para("p"), row("a | b"), para("q")], [text("p"), text("a | b"), text("q")]),
    ([row("a | b"), para(""), {"type": "x"}, "junk", None, row("c | d")], [table(["a", "b"], ["c", "d"])]),
    ([row("a | b | c"), row("x"), row(cells=["c1", "c2", "c3", "c4", "c5"])],
     [text("a | b | c"), text("x"), text("c1 | c2 | c3 | c4 | c5")]),
    ([row("a | b | c"), row(cells=["c1", "c2", "c3", "c4", "c5"])], [table(["a", "b", "c"], ["c1", "c2", "c3 | c4 | c5"])]),
    ([row(cells=["a", "b", "c"]), row(cells=["x"])], [table(["a", "b", "c"], ["x", "", ""])]),
    ([row(cells=["h"]), row(cells=["x", "y", "z"])], [table(["h"], ["x | y | z"])]),
    ([row(cells=[""])], [text("")]),
    ([row(cells=[None])], [text("")]),
    ([row(cells=["", "x"])], [text(" | x")]),
    ([heading("  Title  ", 4)], [heading("Title", 4)]),
    ([item("a"), heading(" ", 1), item("b")], [listing("a", "b")]),
    ([row(cells=[], t="x | y")], [text("x | y")]),
    ([row(cells=[" A ", 3]), row(cells=["", None])], [table(["A", "3"], ["", ""])]),
    ([row("a | b"), row("just words")], [text("a | b"), text("just words")]),
    ([row("| a |")], [text("| a |")]),
    ([row("x", cells=["c1", "c2"]), row("y", cells="bad")], [text("c1 | c2"), text("y")]),
    ([{"type": "Heading", "text": "x"}, {"type": " paragraph", "text": "y"}, {"text": "z"}], []),
    ([para(42), para(True), para(0)], [text("42"), text("True")]),
])
def test_structured_blocks(fmt, blocks, expected):
    assert fmt._build_structured_answer_blocks(blocks) == expected


@pytest.mark.parametrize("level, expected", [
    (4, 4), (0, 1), (-3, 1), (9, 6), (True, 1), (False, 1), ("3", 2), (2.0, 2), (None, 2), (10**40, 6), (-(10**40), 1),
])
def test_structured_heading_levels(fmt, level, expected):
    [block] = fmt._build_structured_answer_blocks([heading("T", level)])
    assert block == heading("T", expected) and type(block["level"]) is int
    assert list(block) == ["type", "text", "level"]


def test_table_header_is_kept_as_given_and_rows_fit_to_it(fmt):
    header = ["a", "b", "c"]
    [block] = fmt._build_structured_answer_blocks([row(cells=header), row(cells=["1", "2", "3", "4"])])
    assert block["header"] == header and block["rows"] == [["1", "2", "3 | 4"]]
    assert list(block) == ["type", "header", "rows"]


@pytest.mark.parametrize("line, cells", [
    ("| a | b |", ["a", "b"]),
    ("a | b", ["a", "b"]),
    ("a||b", ["a", "", "b"]),
    ("|| a | b ||", ["", "a", "b", ""]),
    ("|---|:---:|", ["---", ":---:"]),
    ("| - | x |", ["-", "x"]),
    ("\u3000a\u00a0|\u2003b", ["a", "b"]),
    ("| a |", None),
    ("|", None),
    ("||", None),
    ("| - | - |", None),
    ("| | - |", None),
    ("no bar", None),
    ("", None),
])
def test_pipe_row_rule(fmt, line, cells):
    assert fmt._parse_pipe_row(line) == cells


@pytest.mark.parametrize("row_, width, expected", [
    (["a", "b"], 2, ["a", "b"]),
    (["a"], 3, ["a", "", ""]),
    (["a", "b", "c", "d"], 2, ["a", "b | c | d"]),
    (["a", "b"], 1, ["a | b"]),
    (["a", "b"], 2.7, ["a", "b"]),
])
def test_row_fitting(fmt, row_, width, expected):
    out = fmt._normalize_row_cells(row_, width)
    assert out == expected
    assert (out is row_) == (len(row_) == int(width))


@pytest.mark.parametrize("block, expected", [
    (row("a | b"), ["a", "b"]),
    (row("x | y", cells=["only"]), ["only"]),
    (row(cells=[]), None),
    (row(), None),
    (row(5), None),
    (row(" a | b "), ["a", "b"]),
])
def test_reading_a_structured_row(fmt, block, expected):
    assert fmt._normalize_structured_row(block) == expected


@pytest.mark.parametrize("call, message", [
    (lambda f: f._build_structured_answer_blocks(None), "structured_blocks must be list, not NoneType"),
    (lambda f: f._normalize_structured_row([]), "block must be dict, not list"),
    (lambda f: f._normalize_row_cells("ab", 2), "row must be list, not str"),
    (lambda f: f._normalize_row_cells(["a"], "2"), "width must be int, not str"),
    (lambda f: f._parse_pipe_row(None), "line must be str, not NoneType"),
])
def test_argument_kinds_are_checked(fmt, call, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        call(fmt)


def test_row_helpers_can_be_replaced(fmt):
    fmt._parse_pipe_row = lambda line: ["P", line]
    fmt._normalize_row_cells = lambda r, w: ["fit", str(w)]
    blocks = fmt._build_structured_answer_blocks([row("x"), row("y")])
    assert blocks == [table(["P", "x"], ["fit", "2"])]
    fmt._normalize_structured_row = lambda block: None
    assert fmt._build_structured_answer_blocks([row("x")]) == [text("x")]
