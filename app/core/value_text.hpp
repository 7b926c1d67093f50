// Value text: how a record value is written into a text as it stands (the
// representation form messages and metadata use) and the one-line JSON text
// the command line prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace tamso {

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

// The most characters (quotes and escapes included) of a text that a
// message quotes from a file, a reply or a request.
inline constexpr std::size_t EXCERPT_CHARS = 80;
// A short quotation of text for a message: its quoted form (repr_string)
// when that has at most max_chars characters, else the quoted form of the
// longest start of the text that fits, followed by "…" to show that it was
// cut. A thousand NUL bytes quote as a few "\x00", never as all of them.
std::string excerpt(std::string_view text, std::size_t max_chars = EXCERPT_CHARS);
// The same for a value of a request or a parameter file: its printed form
// (repr_value), cut after max_chars characters with "…".
std::string excerpt_value(const Record& v, std::size_t max_chars = EXCERPT_CHARS);
// "True" / "False".
std::string py_bool(bool b);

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
