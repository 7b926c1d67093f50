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

// A run's few distinct shared texts by number, so that a row keeps its text
// in one byte: each text is numbered in the order it first came, at most
// MAX of them a run.
class TextCodes {
public:
    static constexpr std::size_t MAX = 256;

    // The number of `text`, numbered now when new; none once MAX other texts
    // have their numbers.
    std::optional<std::uint8_t> code(const SharedText& text);
    const SharedText& text(std::uint8_t code) const { return _texts[code]; }
    std::size_t size() const { return _texts.size(); }
    void clear() { _texts.clear(); }

private:
    std::vector<SharedText> _texts;
};

}  // namespace tamso
