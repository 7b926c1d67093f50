// Number text: the one place where numbers are parsed from text and written
// as text. Everything that formats or parses a number goes through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"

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

// ---- Parsing ---------------------------------------------------------------
// The number grammar: surrounding white space ignored; optional sign; digits,
// digits and a point, digits a point and digits, or a point and digits; an
// optional exponent (e or E, optional sign, digits); a single underscore may
// stand between two digits; the words inf, infinity and nan in any case with
// an optional sign; decimal digits of any script count as their values. A
// value beyond the double range becomes an infinity, one too small zero.
// Anything else gives no value.
std::optional<double> parse_number(std::string_view text);
namespace detail {
// parse_number's general path, which reads every text of the grammar;
// parse_number takes a shorter path for plain ASCII numbers, with the same
// results.
std::optional<double> parse_number_general(std::string_view text);
}  // namespace detail
// Whole numbers in the same grammar without point or exponent (sign, digits,
// single underscores between digits, any script's digits). No value for
// anything else, and for a value outside the 64-bit range.
std::optional<std::int64_t> parse_integer(std::string_view text);

// ---- Output forms ------------------------------------------------------------
// ".6E": 1.000000E-03, -2.500000E-03, 0.000000E+00 (commands to the instrument);
// the upper-case form writes the non-finite values as NAN, INF and -INF.
std::string fmt_e6(double v);
// "+.6E": +1.000000E-03 (a tab's result CSV); +NAN, +INF, -INF.
std::string fmt_e6_signed(double v);
// "g": six significant digits, trailing zeros dropped, exponent form below
// 1e-4 or from 1e6 (after rounding to six digits): 1, 0.1, 2.5, 1e-05,
// 1.23457e+06; -0 for negative zero; nan, inf, -inf.
std::string fmt_g(double v);
// "%.Ng": as fmt_g with `digits` significant digits (1 to 17).
std::string fmt_g(double v, int digits);
// "+g": as fmt_g with a sign before every value that has none (+0.8, +nan).
std::string fmt_plus_g(double v);
// ".Nf" / "+.Nf": fixed point with exactly `decimals` digits, correctly
// rounded (ties to even on the exact binary value); nan/inf as words.
std::string fmt_fixed(double v, int decimals, bool plus = false);
// ".Ne" / "+.Ne": one digit, a point, `decimals` digits, e, sign, at least
// two exponent digits; nan/inf as words.
std::string fmt_exp(double v, int decimals, bool plus = false);
// ".NE" / "+.NE": fmt_exp with an upper-case E (1.000E-02, 1E-03) and the
// non-finite values as NAN, INF and -INF.
std::string fmt_exp_upper(double v, int decimals, bool plus = false);
// Shortest round-trip form: positional with at least one decimal when the
// decimal exponent lies in [-4, 16) (0.001, 1.0, 12.5), else exponent form
// (1e-05, 1e+16); nan, inf, -inf.
std::string fmt_repr(double v);
// A count worked out in floating point, for a message: a whole number below
// 1e16 in plain digits (1000002, 1000000000000000, -3), anything else in
// the fmt_repr form (2000000.5, 1e+16, 1e+300, inf, nan).
std::string fmt_count(double v);
// The plain form of a value written into a text as it stands: a text
// unchanged, anything else as repr_value (2.0, 1e-05, True, None, [0.0, 0.5]).
std::string plain_value(const Record& v);

// ---- Representation form -------------------------------------------------------
// How a message or a metadata value shows a value as it stands: integers in
// decimal, reals in fmt_repr, True/False, None for null, texts quoted
// ('x', or "x" when the text holds a single quote and no double quote),
// lists as [0.0, 0.5], objects as {1: 'drain'} (keys that are decimal
// integers are written bare, other keys quoted).
std::string repr_value(const Record& v);
// A value as a JSON client sent it: as repr_value, except that every object
// key is quoted, since a JSON object's keys are texts ({'1': 2}).
std::string literal_value(const Record& v);
// A text as a quoted literal, with backslash escapes for unprintable
// characters (\t \n \r, \xNN, \uNNNN, \UNNNNNNNN); printable characters
// beyond ASCII unchanged.
std::string repr_string(std::string_view text);
// "True" / "False".
std::string py_bool(bool b);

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

// ---- JSON text form (command-line output) ----------------------------------------
// One line: ", " between members and items, ": " after keys; keys in the
// record's order; integers plain, reals in fmt_repr; NaN, Infinity,
// -Infinity bare; null for empty; every character outside printable ASCII
// escaped as \uXXXX (surrogate pairs beyond the basic plane).
std::string write_json(const Record& v);
// write_json's text appended to `out`: of a value, a real, an integer.
void append_json(std::string& out, const Record& v);
void append_json_real(std::string& out, double v);
void append_json_integer(std::string& out, std::int64_t v);
void append_json_integer(std::string& out, std::uint64_t v);

}  // namespace tamso
