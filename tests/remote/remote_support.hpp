// What the remote tool layer's tests share: values decoded from JSON text,
// as a client's request would bring them, and the text of a refusal.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/num_text.hpp"
#include "core/records.hpp"
#include "remote/remote_tools.hpp"

namespace remote_test {

// A value as a JSON parser decodes it: 3 whole, 3.0 and 1e3 real.
inline tamso::Record J(const std::string& text) { return tamso::Record::parse(text); }

// The message of the ToolError `f` raises; a marker when it raises none.
inline std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const tamso::ToolError& e) {
        return e.what();
    }
    return "<no ToolError>";
}

// JSON text with whole and real numbers told apart (1 against 1.0), for
// comparing records by their exact form.
inline std::string form(const tamso::Record& v) { return tamso::write_json(v); }

}  // namespace remote_test
