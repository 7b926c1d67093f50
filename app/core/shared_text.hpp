// A short text that repeats on many points (a search's status, a phase's
// name) kept once for the whole program and referred to by one pointer: a
// point holds 8 bytes for it instead of a string of its own (32 bytes and
// more). The texts are the few an engine gives; each distinct text is kept
// for the life of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_codes.hpp"

namespace tamso {

class SharedText {
public:
    SharedText() = default;  // the empty text
    SharedText(std::string_view text);  // NOLINT: a text converts
    SharedText(const std::string& text) : SharedText(std::string_view(text)) {}  // NOLINT
    SharedText(const char* text) : SharedText(std::string_view(text)) {}        // NOLINT

    const std::string& str() const;
    operator const std::string&() const { return str(); }  // NOLINT: reads as the text
    bool empty() const { return str().empty(); }

    friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
    friend bool operator!=(const SharedText& a, std::string_view b) { return a.str() != b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

private:
    const std::string* _text = nullptr;  // null: the empty text
};

// A text's key among a run's texts: a text is kept once, so the same text
// is the same string, and a run's few texts are told apart by address.
struct TextAddress {
    std::uintptr_t operator()(const SharedText& text) const {
        return reinterpret_cast<std::uintptr_t>(&text.str());
    }
};

// A run's few distinct shared texts by number, so that a row keeps its text
// in one byte.
using TextCodes = ByteCodes<SharedText, TextAddress>;

}  // namespace tamso
