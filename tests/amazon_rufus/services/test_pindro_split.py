"""The splitter gives what shlex.split gives, and reads Bash's $'...'."""

import shlex

import pytest
from hypothesis import example, given, settings, strategies as st

from quarlo.amazon_rufus.domain.exceptions import InvalidRufusCurlError
from quarlo.amazon_rufus.services.pindro import RufusPindro

P = RufusPindro()


def reference(text):
    """POSIX splitting, else the compatibility mode, else a refusal."""
    try:
        return shlex.split(text, posix=True)
    except ValueError:
        try:
            return shlex.split(text, posix=False)
        except ValueError as error:
            return ("refused", str(error))


def native(text):
    try:
        return P._split_tokens(text)
    except InvalidRufusCurlError as error:
        assert str(error) == "curl quoting 格式无效"
        return ("refused", str(error.__cause__))


pieces = st.sampled_from([
    "'", '"', "\\", " ", "\t", "\r", "\n", "  ", "a", "bc", "-H", "$", "^", "#", "é", "中", "\u00a0", "\u3000",
    "\x00", "\U0001f600", "\\'", '\\"', "\\\\", "''", '""', "'a b'", '"a \\" b"', "=", ":",
])
texts = st.lists(pieces, max_size=30).map("".join).filter(lambda t: "$'" not in t)


@settings(max_examples=600, deadline=None)
@given(texts)
@example("a '' b")
@example("'abc'def")
@example("ab'c d'")
@example('x "a\\nb\\"c\\\\d" y')
@example("a\\")
@example("a \"b")
@example("\"a\"b'c d' e\\")
def test_matches_shlex_in_both_modes(text):
    assert native(text) == reference(text)


@pytest.mark.parametrize("quoted, token", [
    (r"$'it\'s'", "it's"),
    (r"$'a\\b\"c'", 'a\\b"c'),
    (r"$'\n\r\t\a\b\e\E\f\v\?'", "\n\r\t\x07\x08\x1b\x1b\x0c\x0b?"),
    (r"$'\u0021 \u00e9 \u4e2d\u6587 \U0001F600 \u41'", "! é 中文 😀 A"),
    # Single bytes: UTF-8 runs as UTF-8, any other byte as its character.
    (r"$'\xc3\xa9 \xe9 \x41\x4 \101\7'", "é é A\x04 A\x07"),
    (r"$'\xe4\xb8\xad\xe9'", "中é"),
    # Escapes Bash does not know, and malformed ones, stay as written.
    (r"$'\q \x \u \ud800 \U00110000'", r"\q \x \u \ud800 \U00110000"),
    # Raw text beyond ASCII, as Chrome leaves it, passes unchanged.
    ("$'café 中文 \\'x\\''", "café 中文 'x'"),
    ("pre$'mid'post", "premidpost"),
    ("$''", ""),
    ("\\$'x'", "$x"),
    ("\"$'x'\"", "$'x'"),
])
def test_ansi_c_quoting(quoted, token):
    assert P._split_tokens(f"-d {quoted} end") == ["-d", token, "end"]


@pytest.mark.parametrize("text", ["$'open", "$'ends in escape\\"])
def test_unclosed_ansi_c_quoting_falls_back_to_the_compatibility_mode(text):
    assert P._split_tokens(text) == shlex.split(text, posix=False)
