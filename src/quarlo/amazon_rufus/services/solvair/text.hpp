// Code-point rules of the report: white space, digits and line boundaries
// as the interpreter's own str methods and re patterns define them, applied
// to UCS-4 text so that one answer is converted once and scanned natively.
#pragma once

#include "quarlo/runtime.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvair {

using u32 = std::u32string;
using view = std::u32string_view;

// The interpreter's str.isspace / re \d / str.splitlines character sets.
inline bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }
inline bool is_digit(char32_t c) { return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)); }
// str.splitlines' boundaries, the same set as Py_UNICODE_ISLINEBREAK, tested
// inline because the tidying reads every character of the report.
inline bool is_line_break(char32_t c) {
    if (c < 0x80) return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E);
    return c == 0x85 || c == 0x2028 || c == 0x2029;
}

view trim(view s);
view rstrip(view s);
bool starts_with(view s, std::u32string_view prefix);

// Any str (subclasses included) to UCS-4, and back to an exact str.
u32 to_u32(nb::handle str);
nb::str to_py(view s);
nb::str to_py(const char* utf8);
// str.strip() of a str object; the object itself when nothing is cut.
nb::str py_trim(nb::handle str);

// Field text: "" for a falsy value, a str as it is, anything else printed
// with str(); trimmed unless `trimmed` is false.
nb::str field_text(nb::handle value, bool trimmed = true);
// The same, where a missing key is a null handle.
nb::str field_text_of(nb::handle dict, const char* key, bool trimmed = true);

// dict.get(key) without a default: a borrowed handle, null when absent.
nb::handle dict_get(nb::handle dict, const char* key);

// sep.join(items) where every item is printed with str() unless it is a str.
nb::str join_text(const char* sep, nb::handle items);

// Line feed, carriage return and CR LF unified into line feeds, then split;
// with `bars`, whether each line holds a "|" is noted there in the same pass.
std::vector<view> split_text_lines(view text, std::vector<char>* bars = nullptr);

// Recognisers of one Markdown line, on the trimmed line; `single_line`
// says the line is known to hold no line feed.
struct Heading {
    int level;
    view text;
};
std::optional<Heading> match_heading(view line, bool single_line = false);
std::optional<view> match_list_item(view line, bool single_line = false);
bool is_delimiter_cell(view cell);

// The pipe row rule: at least two trimmed cells, or nothing.
std::optional<std::vector<view>> pipe_row(view line);

// The report's blank-line tidying, on a str of any width; with
// drop_controls, without_controls applied first, in the same pass.
nb::str collapse_blank_lines(nb::handle str, bool drop_controls = false);
// Drops C0/C1 control characters other than tab, line feed and the line
// boundaries that the tidying turns into line feeds. Returns the object
// itself when it holds none.
nb::str without_controls(nb::handle str);

}  // namespace solvair
