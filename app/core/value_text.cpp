// Value text: the representation form of record values and the JSON text.
#include "core/value_text.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "core/num_text.hpp"
#include "core/unicode_text.hpp"

namespace tamso {

namespace {

using detail::decode_at;
using detail::Decoded;
using detail::is_printable;
using detail::kReprChars;
using detail::repr_chars;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Writes exactly `digits` hex digits, highest first, padded with zeros: 0x1f with 4 digits gives
// 001f. Bits above those digits are dropped, so the caller picks a width that holds the value.
void append_hex(std::string& out, unsigned value, int digits) {
    static const char* const hex = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) out += hex[(value >> (4 * i)) & 0xF];
}

// True when a record key is written as a bare integer: the canonical decimal
// form of an integer (no leading zeros, no plus, not "-0").
bool is_integer_key(const std::string& k) {
    // The digits are not limited in number, so an integer too long for 64 bits still counts. An
    // empty key and a lone "-" have no digit and are refused before k[i] is read.
    std::size_t i = 0;
    if (i < k.size() && k[i] == '-') ++i;
    if (i >= k.size()) return false;
    // A leading zero is good only as the whole key "0". The size includes the sign, so "-0" is
    // refused here along with "007".
    if (k[i] == '0') return k.size() == 1;
    for (; i < k.size(); ++i)
        if (!is_ascii_digit(k[i])) return false;
    return true;
}

void write_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t pos = 0; pos < s.size();) {
        const Decoded d = decode_at(s, pos);
        // A byte that starts no valid sequence is written as the low
        // surrogate that stands for an undecodable byte, so nothing is lost
        // and the line stays plain ASCII.
        const char32_t cp = d.ok ? d.cp : 0xDC00 + static_cast<unsigned char>(s[pos]);
        // Moved on before the switch, because the short escapes there continue the loop from
        // inside it.
        pos += d.ok ? d.len : 1;
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            out += "\\u";
            append_hex(out, cp, 4);
        } else {
            const char32_t c = cp - 0x10000;
            out += "\\u";
            append_hex(out, 0xD800 + (c >> 10), 4);
            out += "\\u";
            append_hex(out, 0xDC00 + (c & 0x3FF), 4);
        }
    }
    out += '"';
}

// An integer in decimal, as std::to_string writes it.
template <class Int>
void append_integer(std::string& out, Int v) {
    // The longest 64-bit integers take 20 characters, sign included, so to_chars always has room.
    // It writes no terminator; the returned pointer marks the end.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

void append_json_real(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-Infinity" : "Infinity";
    } else {
        char buf[kReprChars];
        out.append(buf, repr_chars(buf, v));
    }
}

void append_json_integer(std::string& out, std::int64_t v) { append_integer(out, v); }
void append_json_integer(std::string& out, std::uint64_t v) { append_integer(out, v); }

namespace {

void write_json_value(std::string& out, const Record& v) {
    using T = Record::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded: out += "null"; return;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case T::number_integer: append_integer(out, v.get<std::int64_t>()); return;
        case T::number_unsigned: append_integer(out, v.get<std::uint64_t>()); return;
        case T::number_float: append_json_real(out, v.get<double>()); return;
        case T::string: write_json_string(out, v.get_ref<const std::string&>()); return;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write_json_value(out, item);
            }
            out += ']';
            return;
        }
        case T::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                write_json_string(out, key);
                out += ": ";
                write_json_value(out, item);
            }
            out += '}';
            return;
        }
        // JSON has no byte strings, so the bytes become a list of numbers: 0x01 0xff gives [1,
        // 255].
        case T::binary: {
            out += '[';
            bool first = true;
            for (const auto byte : v.get_binary()) {
                if (!first) out += ", ";
                first = false;
                out += std::to_string(static_cast<unsigned>(byte));
            }
            out += ']';
            return;
        }
    }
    // Reached only when type() matches none of the cases above, each of which returns.
    out += "null";
}

// Without recursion, so that a value nested however deep (a client can send
// one) is written without exhausting the stack.
void repr_value_into(std::string& out, const Record& root, bool bare_int_keys) {
    using T = Record::value_t;
    // A list or object that has been opened but not closed, with the next item to write. Both
    // members refer into the root value, which must not change while it is being written.
    struct Frame {
        const Record* container;
        Record::const_iterator it;
    };
    std::vector<Frame> open;
    const Record* next = &root;
    // Each pass writes the pending value, if there is one, then takes one step in the innermost
    // open container. For [1, [2]]: "[" is written and 1 becomes pending; "1, " and the inner list
    // becomes pending; "[" and 2 becomes pending; "2]"; then "]", and the next pass finds nothing
    // open and returns.
    for (;;) {
        if (next) {
            const Record& v = *next;
            // Cleared so that the pass after a closing bracket, which has no new value, does not
            // write the old one again.
            next = nullptr;
            switch (v.type()) {
                case T::null:
                case T::discarded: out += "None"; break;
                case T::boolean: out += py_bool(v.get<bool>()); break;
                case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
                case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
                case T::number_float: out += fmt_repr(v.get<double>()); break;
                case T::string: out += repr_string(v.get_ref<const std::string&>()); break;
                case T::array:
                    out += '[';
                    open.push_back({&v, v.begin()});
                    break;
                case T::object:
                    out += '{';
                    open.push_back({&v, v.begin()});
                    break;
                case T::binary:
                    out += "b'";
                    for (const auto byte : v.get_binary()) {
                        out += "\\x";
                        append_hex(out, byte, 2);
                    }
                    out += '\'';
                    break;
            }
        }
        if (open.empty()) return;
        // This reference stays good only while `open` does not grow. A push happens only at the
        // start of a pass, before the reference is taken, and the pop below is followed at once by
        // continue.
        Frame& f = open.back();
        if (f.it == f.container->end()) {
            out += f.container->is_array() ? ']' : '}';
            open.pop_back();
            continue;
        }
        // The iterator has not yet moved past this item, so it equals begin() only for the first
        // one, which gets no separator.
        if (f.it != f.container->begin()) out += ", ";
        if (f.container->is_object()) {
            const std::string& key = f.it.key();
            out += bare_int_keys && is_integer_key(key) ? key : repr_string(key);
            out += ": ";
        }
        // The address is taken before the iterator moves on; the item itself is written in the
        // next pass.
        next = &*f.it;
        ++f.it;
    }
}

}  // namespace

std::string plain_value(const Record& v) {
    // Only a text at the top level goes out unquoted; inside a list it is quoted as usual, so
    // ["a"] gives ['a'].
    if (v.is_string()) return v.get<std::string>();
    return repr_value(v);
}

// ---- Representation form ------------------------------------------------------

std::string repr_value(const Record& v) {
    std::string out;
    repr_value_into(out, v, true);
    return out;
}

std::string literal_value(const Record& v) {
    std::string out;
    repr_value_into(out, v, false);
    return out;
}

std::string excerpt(std::string_view text, std::size_t max_chars) {
    // clipped leaves a text alone when it is short enough, so equality here means that the quoted
    // form, with its quotes and escapes, has at most max_chars characters.
    const auto fits = [max_chars](const std::string& quoted) { return clipped(quoted, max_chars) == quoted; };
    std::string whole = repr_string(text);
    if (fits(whole)) return whole;
    // A character quotes as at most a few, so the start that fits is found
    // within the first max_chars characters.
    std::string best = repr_string(std::string_view());
    // With max_chars 10 and a run of NUL bytes, one quotes to 6 characters, two to 10 and three to
    // 14, so two are kept.
    for (std::size_t pos = 0, n = 0; pos < text.size() && n < max_chars; ++n) {
        const detail::Decoded d = detail::decode_at(text, pos);
        pos += d.ok ? d.len : 1;
        // Quoted anew from the start each time, because a later character can change the outer
        // quotes: it's is put in double quotes until a double quote joins it, and then in single
        // quotes with the apostrophe escaped.
        std::string quoted = repr_string(text.substr(0, pos));
        if (!fits(quoted)) break;
        best = std::move(quoted);
    }
    // The mark comes on top of the limit, so a cut result can have max_chars + 1 characters.
    return best + "\u2026";
}

// Unlike excerpt, this cuts the finished text, so a closing quote or bracket can be lost.
std::string excerpt_value(const Record& v, std::size_t max_chars) { return clipped(repr_value(v), max_chars); }

std::string repr_string(std::string_view text) {
    // Single quotes unless the text holds a single quote and no double quote.
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';

    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        if (!d.ok) {
            // An undecodable byte shows as the low surrogate that stands for it.
            out += "\\udc";
            append_hex(out, static_cast<unsigned char>(text[pos]), 2);
            ++pos;
            continue;
        }
        const char32_t cp = d.cp;
        // Only the quote chosen above is escaped; the other kind is printable and is copied as it
        // is.
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (is_printable(cp)) {
            out.append(text.substr(pos, d.len));
        } else if (cp < 0x100) {
            // The digits are those of the code point, not of its bytes: U+0085, two bytes in
            // UTF-8, shows as \x85.
            out += "\\x";
            append_hex(out, cp, 2);
        } else if (cp < 0x10000) {
            out += "\\u";
            append_hex(out, cp, 4);
        } else {
            out += "\\U";
            append_hex(out, cp, 8);
        }
        pos += d.len;
    }
    out += quote;
    return out;
}

std::string py_bool(bool b) { return b ? "True" : "False"; }

// ---- JSON text form -------------------------------------------------------------

std::string write_json(const Record& v) {
    std::string out;
    write_json_value(out, v);
    return out;
}

void append_json(std::string& out, const Record& v) { write_json_value(out, v); }

}  // namespace tamso
