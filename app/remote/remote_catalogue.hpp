// The tools the remote endpoint offers, in their fixed order, and the
// identity and instructions a client reads when it connects.
#pragma once

#include <string>
#include <vector>

#include "core/records.hpp"

namespace tamso {

inline constexpr const char* SERVER_NAME = "tamso-iv-vantor";
inline constexpr const char* SERVER_VERSION = "1";
extern const char* const INSTRUCTIONS;

// The input schema of a tool without a measurement kind: type, properties,
// required (present even when empty), additionalProperties false.
Record _obj(Record props = Record::object(), const std::vector<std::string>& required = {});

// The 24 tools as MCP Tool objects (name, description, inputSchema,
// annotations): instrument_status, then dry_run_ and run_ of every kind in
// KINDS order, then wait, status, result, get_data, abort.
Record build_tools();

}  // namespace tamso
