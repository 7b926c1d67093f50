// libFuzzer target for the pulse-sequence reader: arbitrary bytes go through
// the file's decoding and the parser, and, raw, through the parser alone.
// A refusal is a SequenceError; anything else that escapes, a crash, a hang
// or a sanitizer report is a fault. A file that is read must hold between
// one and MAX_ROWS items, each with its amplitude, and its summary must form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pulse/pulse_sequence_csv.hpp"

namespace {

void check_items(const std::vector<tamso::SequenceItem>& items) {
    if (items.empty() || items.size() > tamso::MAX_ROWS) std::abort();
    for (const auto& item : items) {
        if (!item.is_object() || !item.contains("v") || !item.at("v").is_number()) std::abort();
        for (const char* key : {"v2", "width_ms", "interval_ms"})
            if (item.contains(key) && !item.at(key).is_number()) std::abort();
        if (item.contains("label") && !item.at("label").is_string()) std::abort();
    }
    if (tamso::summarise(items, 1.0, 100.0, 2.0).size() < 3) std::abort();
}

void parse(std::string_view text) {
    try {
        check_items(tamso::parse_sequence(text));
    } catch (const tamso::SequenceError& e) {
        if (std::string_view(e.what()).empty()) std::abort();  // a refusal always says why
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // As parse_file reads a file: strict UTF-8, one byte-order mark, line ends.
    try {
        parse(tamso::detail::decode_sequence_bytes(bytes, "fuzz.csv"));
    } catch (const tamso::SequenceError&) {
        // not UTF-8: refused with its message
    }
    // As a caller handing text in directly.
    parse(bytes);
    return 0;
}
