// Number text: the one place where numbers are parsed from text and written
// as text. Everything that formats or parses a number goes through here.
// The text forms beside them (white space, UTF-8, the representation and
// JSON forms of values) have units of their own, included here so that one
// header serves every caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/unicode_text.hpp"
#include "core/value_text.hpp"

namespace tamso {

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

namespace detail {
// The longest repr of a finite double ("-0.00012345678901234567" and the
// like), with room to spare.
inline constexpr std::size_t kReprChars = 48;
// Writes the shortest round-trip form of a finite value into `buf` (at least
// kReprChars long) and returns its length: positional with at least one
// decimal when the decimal exponent lies in [-4, 16), else the exponent form
// (one digit, the others after a point, an exponent of at least two digits).
std::size_t repr_chars(char* buf, double v);
}  // namespace detail

}  // namespace tamso
