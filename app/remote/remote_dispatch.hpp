// What each tool does: where its work runs (the loop, the window's thread,
// the pool) and the argument checks the tools share; and the call handling
// around it that turns every answer and every failure into a tool result.
#pragma once

#include <utility>  // before Asio, whose awaitable uses std::exchange

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/records.hpp"
#include "remote/remote_bench.hpp"
#include "remote/remote_tools.hpp"

namespace tamso {

// A piece of work carried elsewhere and awaited on the loop.
using Carry = std::function<boost::asio::awaitable<Record>(std::function<Record()>)>;

// What the dispatch reaches. `gui` runs work on the window's thread (bounded
// by the bridge's time limit), `blocking` on a thread of its own; `give_up`
// tells a blocked wait that the endpoint is stopping.
struct DispatchEnv {
    RemoteBench& bench;
    RunRegistry& reg;
    LabLimits limits;
    Carry gui;
    Carry blocking;
    std::function<bool()> give_up;
};

// What a client whose call the endpoint's going cut short is told.
inline constexpr const char* CLOSING_TEXT = "remote control was turned off";

// Raised by a call cut short because the endpoint is going (a wait woken
// by Turn off while its run goes on): the endpoint answers the request as
// such, not with a tool result, and the run is left as it is.
struct EndpointClosing : std::runtime_error {
    EndpointClosing() : std::runtime_error(CLOSING_TEXT) {}
};

// "remote " + the peer's address, or "remote" without one.
std::string _client(const std::optional<std::string>& peer);
// The run_id argument: a text of at least one character, unchanged.
// ToolError "run_id is required" otherwise.
std::string _run_id(const Record& args);
// A whole-number argument; `def` when absent or null. ToolError
// key + " must be a whole number" for anything but a JSON integer.
std::optional<std::int64_t> _int(const Record& args, const std::string& key, std::optional<std::int64_t> def);

// When the request that made the call had arrived whole: a wait's time
// runs from there.
using Arrival = std::chrono::steady_clock::time_point;

// The tool's answer record, or ToolError (or any other failure).
boost::asio::awaitable<Record> dispatch(DispatchEnv& env, const std::string& name, const Record& args,
                                        const std::string& client, Arrival arrived);

// ---- Call handling ----------------------------------------------------------------

// The tool result of an answer: a text gives its text item alone; a record
// its JSON text (the command line's form) plus itself as structuredContent.
Record _text(const Record& obj, bool is_error = false);

// tools/call: a name outside `names` is refused; every ToolError becomes an
// error result with its message alone, any other failure "internal error in
// " + name + ": " + type + ": " + message. Raises only EndpointClosing.
boost::asio::awaitable<Record> call_tool(DispatchEnv& env, const std::set<std::string>& names,
                                         const std::string& name, const Record& arguments,
                                         const std::string& client, Arrival arrived);

}  // namespace tamso
