/*
 * Pulls the Authorization value out of raw head text, compares it with an expected one, and grades
 * a head that is still arriving by the same two steps. head_stage cuts the bytes to whole lines,
 * raw_authorization reads them, and same_secret judges the result. No state is kept between calls,
 * so a growing head is scanned again from its start each time.
 */
#include "remote/remote_gate.hpp"

#include <cstddef>

namespace tamso {

namespace {

bool named_authorization(std::string_view name) {
    static constexpr std::string_view WANTED = "authorization";
    if (name.size() != WANTED.size()) return false;
    for (std::size_t k = 0; k < name.size(); ++k) {
        char c = name[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != WANTED[k]) return false;
    }
    return true;
}

}  // namespace

bool same_secret(std::string_view given, std::string_view expected) {
    // Seeding with the XOR of the sizes fails a given text that merely begins with the expected
    // one, though every compared byte agrees.
    std::size_t diff = given.size() ^ expected.size();
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const unsigned char g = k < given.size() ? static_cast<unsigned char>(given[k]) : 0;
        diff |= static_cast<std::size_t>(g ^ static_cast<unsigned char>(expected[k]));
    }
    return diff == 0;
}

std::string raw_authorization(std::string_view head) {
    std::string value;
    bool in_authorization = false;  // the line before was (part of) an Authorization field
    std::size_t at = head.find('\n');  // past the request line
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const std::size_t begin = at + 1;
        const std::size_t end = head.find('\n', begin);
        std::string_view line = head.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // The fold's line break goes back in as CR LF even if the line ended in a bare LF.
            // Folds of other fields are skipped.
            if (in_authorization) value.append("\r\n").append(line.data(), line.size());
            at = end;
            continue;
        }
        const std::size_t colon = line.find(':');
        in_authorization = colon != std::string_view::npos && named_authorization(line.substr(0, colon));
        if (in_authorization) {
            std::string_view v = line.substr(colon + 1);
            if (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            value.assign(v.data(), v.size());
        }
        at = end;
    }
    return value;
}

HeadStage head_stage(std::string_view sent, std::string_view expected) {
    if (sent.empty()) return HeadStage::silent;
    const std::size_t last_end = sent.rfind('\n');
    if (last_end == std::string_view::npos) return HeadStage::fragment;
    // The whole lines so far; of a whole head, up to its empty line.
    std::string_view lines = sent.substr(0, last_end + 1);
    // Keeping end + 2 bytes retains the last field's line break and drops the empty line, so body
    // bytes already received are not read as fields.
    if (const std::size_t end = lines.find("\r\n\r\n"); end != std::string_view::npos) lines = lines.substr(0, end + 2);
    return same_secret(raw_authorization(lines), expected) ? HeadStage::gated : HeadStage::partial;
}

}  // namespace tamso
