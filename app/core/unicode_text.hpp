// Unicode text: white space, strict UTF-8 and the clipping of texts that a
// message quotes; the character classes the number and value forms read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamso {

// ---- White space ---------------------------------------------------------
// The Unicode white space set: U+0009..U+000D, U+001C..U+001F, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool is_unicode_space(char32_t c);
// Removes Unicode white space at both ends of UTF-8 text.
std::string strip_ws(std::string_view text);

// The length of the strict UTF-8 sequence at s[i] (no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when it is not one, -1 when the
// text ends inside a sequence that is valid so far.
int utf8_sequence_length(std::string_view s, std::size_t i);
// Whether the whole text is strict UTF-8.
bool is_valid_utf8(std::string_view s);

// ---- Texts in messages -------------------------------------------------------------
// The most characters of a value a message quotes.
inline constexpr std::size_t MESSAGE_VALUE_CHARS = 200;
// `text` when it has at most max_chars characters (code points; a byte
// that is not UTF-8 counts as one), else its first max_chars followed by
// "…": a message never echoes a huge value.
std::string clipped(std::string_view text, std::size_t max_chars = MESSAGE_VALUE_CHARS);
// `text` with every byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD, so that what is written stays UTF-8.
std::string valid_utf8(std::string_view text);

namespace detail {
// One character decoded from UTF-8.
struct Decoded {
    char32_t cp = 0;
    std::size_t len = 1;
    bool ok = false;  // false: the byte at the position starts no valid sequence
};

// Decodes one character at `pos`. Overlong forms and values beyond U+10FFFF
// are refused; encoded surrogates are decoded as the code points they name
// (they are never printable, never digits and never white space, so every
// caller treats them sensibly).
Decoded decode_at(std::string_view s, std::size_t pos);
// The digit value of a decimal digit of any script, or -1.
int digit_value(char32_t c);
// False for controls, format characters, surrogates, private use,
// unassigned code points and every separator except the plain space.
bool is_printable(char32_t c);
}  // namespace detail

}  // namespace tamso
