/*
 * Cuts code-point text into argument tokens by one of two shell-like readings, chosen by mode. The
 * POSIX reading removes quotes and escapes as it goes, and hands a $'...' span to a helper that
 * appends to the same token and returns the position where scanning resumes. The compatibility
 * reading keeps quotes and knows no escapes. Both stop at the first incomplete quote by throwing
 * SplitError, so a caller gets the full token list or none.
 */
#include "split.hpp"

namespace pindro {

namespace {

// SplitError carries the bare pointer, so the messages must be constants that outlive the throw.
constexpr const char* kNoClosingQuotation = "No closing quotation";
constexpr const char* kNoEscapedCharacter = "No escaped character";

// Other Unicode spaces, such as U+00A0, are not separators and stay inside a word.
bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n'; }

int hex_value(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
    if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at `p`, or 0.
size_t utf8_sequence(const unsigned char* p, size_t left, char32_t& out) {
    // Needs at least one byte at p. Lead bytes C0 and C1 are left out because they could only
    // begin overlong forms. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    unsigned char b = p[0];
    size_t need;
    char32_t cp;
    char32_t min;
    if (b >= 0xC2 && b <= 0xDF) { need = 2; cp = b & 0x1F; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { need = 3; cp = b & 0x0F; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { need = 4; cp = b & 0x07; min = 0x10000; }
    else return 0;
    if (left < need) return 0;
    for (size_t k = 1; k < need; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    // The bit pattern alone is not enough: E0 80 80 decodes to 0, below its minimum of 0x800, ED
    // A0 80 to the surrogate D800, and F4 90 80 80 to 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return need;
}

// The body of one ANSI-C quoted span, from after "$'" to its closing quote.
// Escapes of single bytes (\xHH, \NNN) are gathered: a run that is UTF-8 is
// read as UTF-8, as Bash would print it; any other byte stands for the
// character of that value, which is how browsers mean \xHH.
class AnsiC {
public:
    explicit AnsiC(std::u32string& token) : token_(token) {}

    // Reads from text[i]; returns the position after the closing quote.
    size_t read(const char32_t* text, size_t size, size_t i) {
        while (true) {
            if (i >= size) throw SplitError{kNoClosingQuotation};
            char32_t c = text[i++];
            if (c == U'\'') break;
            if (c != U'\\') {
                put(c);
                continue;
            }
            // A backslash that ends the text is reported as a missing quote, since the span is
            // still open.
            if (i >= size) throw SplitError{kNoClosingQuotation};
            char32_t e = text[i++];
            switch (e) {
                case U'a': put(0x07); break;
                case U'b': put(0x08); break;
                case U'e': case U'E': put(0x1B); break;
                case U'f': put(0x0C); break;
                case U'n': put(U'\n'); break;
                case U'r': put(U'\r'); break;
                case U't': put(U'\t'); break;
                case U'v': put(0x0B); break;
                case U'\\': case U'\'': case U'"': case U'?': put(e); break;
                case U'x': {
                    // At most two digits are taken, so \xe9a is the byte 14 * 16 + 9 = 233
                    // followed by a plain "a".
                    unsigned value = 0;
                    int digits = 0;
                    while (digits < 2 && i < size && hex_value(text[i]) >= 0) value = value * 16 + hex_value(text[i++]), ++digits;
                    if (digits == 0) literal(U"\\x");
                    else byte(static_cast<unsigned char>(value));
                    break;
                }
                case U'u': case U'U': {
                    // Eight hex digits fill 32 bits exactly, so value cannot overflow before the
                    // range check.
                    int max_digits = e == U'u' ? 4 : 8;
                    size_t start = i;
                    char32_t value = 0;
                    int digits = 0;
                    while (digits < max_digits && i < size && hex_value(text[i]) >= 0)
                        value = value * 16 + static_cast<char32_t>(hex_value(text[i++])), ++digits;
                    // No digits, a surrogate or a value past Unicode: the
                    // escape stays as written.
                    if (digits == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
                        put(U'\\');
                        put(e);
                        for (size_t k = start; k < i; ++k) put(text[k]);
                    } else {
                        put(value);
                    }
                    break;
                }
                default:
                    if (e >= U'0' && e <= U'7') {
                        // The first digit is already in e, so two more may follow. \303 gives 195,
                        // and \777 gives 511, which the mask cuts to 255.
                        unsigned value = static_cast<unsigned>(e - U'0');
                        int digits = 1;
                        while (digits < 3 && i < size && text[i] >= U'0' && text[i] <= U'7')
                            value = value * 8 + static_cast<unsigned>(text[i++] - U'0'), ++digits;
                        byte(static_cast<unsigned char>(value & 0xFF));
                    } else {
                        put(U'\\');
                        put(e);
                    }
            }
        }
        // A span may end in byte escapes; without this they would be lost with the object.
        flush();
        return i;
    }

private:
    void put(char32_t c) {
        // Pending bytes come earlier in the text, so they must reach the token first. This also
        // ends the run: bytes on either side of an ordinary character are never joined into one
        // sequence.
        flush();
        token_.push_back(c);
    }
    void literal(const char32_t* s) {
        flush();
        token_.append(s);
    }
    void byte(unsigned char b) { bytes_.push_back(b); }

    // Decodes greedily from the left: C3 A9 becomes the single character U+00E9, and a lone E9,
    // not being UTF-8, becomes U+00E9 too.
    void flush() {
        if (bytes_.empty()) return;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
        size_t n = bytes_.size();
        for (size_t k = 0; k < n;) {
            char32_t cp;
            size_t len = utf8_sequence(p + k, n - k, cp);
            if (len) {
                token_.push_back(cp);
                k += len;
            } else {
                token_.push_back(p[k]);
                ++k;
            }
        }
        bytes_.clear();
    }

    // The caller's unfinished word, not a new one: a$'b'c gives the one token abc.
    std::u32string& token_;
    std::string bytes_;
};

// shlex's POSIX reading, state for state, plus $'...'.
std::vector<std::u32string> split_posix(const char32_t* text, size_t size) {
    std::vector<std::u32string> tokens;
    std::u32string token;
    // Word means a token has begun even if it holds no characters yet, which an empty string alone
    // could not tell.
    enum { Space, Word } state = Space;
    size_t i = 0;
    while (i < size) {
        char32_t c = text[i++];
        if (is_blank(c)) {
            if (state == Word) {
                tokens.push_back(std::move(token));
                // A moved-from string has unspecified content, so it is emptied before the next
                // word.
                token.clear();
                state = Space;
            }
            continue;
        }
        state = Word;
        if (c == U'\\') {
            if (i >= size) throw SplitError{kNoEscapedCharacter};
            token.push_back(text[i++]);
        } else if (c == U'\'') {
            // Single quotes have no escapes, so a backslash is kept and cannot protect a closing
            // quote.
            while (true) {
                if (i >= size) throw SplitError{kNoClosingQuotation};
                char32_t d = text[i++];
                if (d == U'\'') break;
                token.push_back(d);
            }
        } else if (c == U'"') {
            while (true) {
                if (i >= size) throw SplitError{kNoClosingQuotation};
                char32_t d = text[i++];
                if (d == U'"') break;
                if (d == U'\\') {
                    if (i >= size) throw SplitError{kNoEscapedCharacter};
                    char32_t e = text[i++];
                    // Inside double quotes only the quote and the backslash
                    // are escaped; before anything else the backslash stays.
                    if (e != U'\\' && e != U'"') token.push_back(U'\\');
                    token.push_back(e);
                    continue;
                }
                token.push_back(d);
            }
        } else if (c == U'$' && i < size && text[i] == U'\'') {
            // i stands on the quote after the dollar sign, so the span's body starts at i + 1. A
            // dollar sign before anything else is an ordinary character.
            i = AnsiC(token).read(text, size, i + 1);
        } else {
            token.push_back(c);
        }
    }
    // A word that is only quotes ("''") is still a token, an empty one.
    if (state == Word) tokens.push_back(std::move(token));
    return tokens;
}

// shlex's compatibility reading: quotes stay in the token; a quote that
// opens a token also ends it; backslashes are ordinary characters.
std::vector<std::u32string> split_compat(const char32_t* text, size_t size) {
    std::vector<std::u32string> tokens;
    size_t i = 0;
    while (i < size) {
        char32_t c = text[i++];
        if (is_blank(c)) continue;
        std::u32string token(1, c);
        // Only a quote in first place groups: 'a b'c gives 'a b' and c, while a'b c' gives a'b and
        // c'.
        if (c == U'\'' || c == U'"') {
            while (true) {
                if (i >= size) throw SplitError{kNoClosingQuotation};
                char32_t d = text[i++];
                token.push_back(d);
                if (d == c) break;
            }
        } else {
            while (i < size && !is_blank(text[i])) token.push_back(text[i++]);
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

}  // namespace

std::vector<std::u32string> split(const char32_t* text, size_t size, Mode mode) {
    return mode == Mode::Posix ? split_posix(text, size) : split_compat(text, size);
}

}  // namespace pindro
