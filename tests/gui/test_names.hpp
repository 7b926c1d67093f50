// A row's name as a parameterised test's name shows it: its letters and
// digits, each word begun in upper case ("FET output" becomes "FETOutput",
// "I-t" "IT", "EPSC/PPF" "EPSCPPF", "at the set-up's drain" "AtTheSetUpsDrain"),
// so that each row of a table runs as a test of its own under the name a
// reader knows it by.
#pragma once

#include <cctype>
#include <string>

namespace tamso::testing {

inline std::string test_name_of(const std::string& row) {
    std::string out;
    bool word_start = true;
    for (const char c : row) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) {
            out += word_start ? static_cast<char>(std::toupper(u)) : c;
            word_start = false;
        } else if (c != '\'') {
            word_start = true;
        }
    }
    return out.empty() ? std::string("Row") : out;
}

}  // namespace tamso::testing
