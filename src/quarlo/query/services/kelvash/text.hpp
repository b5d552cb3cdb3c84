// Text rules of the intent matcher: normalised text, tokens and the score of
// one field value against the query.
//
// Text is held as code points, so equality, substring tests and token order
// are those of Python str, lone surrogates included.
#pragma once

#include "quarlo/runtime.hpp"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kelvash {

// A new reference from the C API, or the pending Python error thrown.
inline nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

using Text = std::u32string;
using TextView = std::u32string_view;

// `re.sub(r"\s+", "", value.strip().lower())` into `out`.
void normalize(nb::handle value, Text& out);

// The code points of a str, unchanged.
Text code_points(nb::handle value);

// A str holding `text`.
nb::object to_str(TextView text);

// Calls `emit(TextView)` for each match of the token pattern
// `[A-Za-z0-9_]+|[\u4e00-\u9fff]{2,}`, left to right. The two alternatives
// are runs of disjoint character classes, so the pattern's matches are
// exactly the maximal runs of the first class and the maximal runs of two
// or more of the second.
template <typename Emit>
void for_each_token(TextView text, Emit&& emit) {
    auto word = [](char32_t c) {
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
    };
    auto ideograph = [](char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; };
    std::size_t i = 0, n = text.size();
    while (i < n) {
        std::size_t start = i;
        if (word(text[i])) {
            while (i < n && word(text[i])) ++i;
            emit(text.substr(start, i - start));
        } else if (ideograph(text[i])) {
            while (i < n && ideograph(text[i])) ++i;
            if (i - start >= 2) emit(text.substr(start, i - start));
        } else {
            ++i;
        }
    }
}

// The normalised query with its token set, built once per call. The tokens
// point into `text`, so a Query is never copied or moved.
struct Query {
    explicit Query(Text normalized);
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // Whether `value` can occur in the text: no longer, and every code point
    // among the text's (a filter with false positives, never false negatives).
    bool may_contain(TextView value) const;
    // A filter bit for a token, from its first code point and length.
    static std::uint64_t head_bit(TextView token) { return std::uint64_t{1} << ((token[0] * 7 + token.size()) % 64); }

    const Text text;
    std::unordered_set<TextView> tokens;
    std::bitset<4096> chars;         // code points of the text, folded
    std::uint64_t token_heads = 0;   // head bits of the tokens
};

// How one normalised field value meets the query: the first rule that
// applies, with the token counts for the overlap rule.
struct TextMatch {
    enum Kind { none, equal, substring, overlap } kind = none;
    std::size_t shared = 0;  // distinct value tokens that the query has
    std::size_t count = 0;   // distinct value tokens
};

// `scratch` is reused between calls to spare allocations.
TextMatch match_text(TextView value, const Query& query, std::vector<TextView>& scratch);

// The score of a match with the given weight, in the interpreter's integer
// and float arithmetic: equal gives the weight, substring max(weight - 15, 1),
// overlap max(1, int(weight * (shared / count))).
nb::object text_score(const TextMatch& match, nb::handle weight);

}  // namespace kelvash
