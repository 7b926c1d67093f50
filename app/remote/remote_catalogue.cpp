/*
 * Builds the list of tool descriptions a client reads, with a name, a text, an input schema and
 * behaviour hints for each tool. build_tools puts the entries together through tool(), taking the
 * schemas and sentences of the measurement kinds from the remote tools layer and making the others
 * with _obj. The small functions above it hold pieces that several entries share.
 */
#include "remote/remote_catalogue.hpp"

#include "remote/remote_tools.hpp"

namespace tamso {

// Names tools and the state 'running' in plain text, so a tool renamed in build_tools has to be
// renamed here too.
const char* const INSTRUCTIONS =
    "Controls one Tamso I-V Vantor source-measure unit on a lab bench. Every run is shown live on the bench PC's "
    "screen and saved there. Call dry_run_<kind> first to check parameters and see the set-points; run_<kind> "
    "starts the run and returns a run_id at once; then call wait until state is no longer 'running', and result / "
    "get_data for the outcome. Only one run at a time. Voltages are volts, currents amps, times seconds unless a "
    "field name ends in _ms.";

namespace {

// Built on the first call and then kept, so it does not depend on the order in which files set up
// their globals. Callers copy it into their schemas.
const Record& RUN_ID() {
    static const Record r = {{"type", "string"}, {"description", "As returned by run_<kind>."}};
    return r;
}

// These hints only describe a tool to the client; nothing in this code enforces them.
const Record& RO() {
    static const Record r = {{"readOnlyHint", true}, {"destructiveHint", false}};
    return r;
}

// Used for the run_ tools and abort. Not idempotent, because repeating a run_ call asks for
// another run and does not return the earlier one.
const Record& ACTS() {
    static const Record r = {
        {"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", false}, {"openWorldHint", false}};
    return r;
}

Record tool(const std::string& name, const std::string& description, Record schema, const Record& annotations) {
    Record t = Record::object();
    t["name"] = name;
    t["description"] = description;
    t["inputSchema"] = std::move(schema);
    t["annotations"] = annotations;
    return t;
}

Record run_id_only() {
    Record props = Record::object();
    props["run_id"] = RUN_ID();
    return _obj(std::move(props), {"run_id"});
}

}  // namespace

Record _obj(Record props, const std::vector<std::string>& required) {
    Record s = Record::object();
    s["type"] = "object";
    s["properties"] = std::move(props);
    // Started as an array so that an empty list is written as [] and not as null.
    Record req = Record::array();
    for (const auto& r : required) req.push_back(r);
    s["required"] = std::move(req);
    s["additionalProperties"] = false;
    return s;
}

Record build_tools() {
    Record tools = Record::array();
    tools.push_back(tool("instrument_status",
                         "Is the instrument connected, which one, is a run active, and what limits this bench "
                         "applies to remote runs.",
                         _obj(), RO()));
    // Each kind adds two entries beside the six fixed ones, so nine kinds make 24 tools. Both
    // entries get the same schema, so arguments written for the dry run fit the real run
    // unchanged.
    for (const char* kind : KINDS) {
        const Record schema = input_schema(kind);
        const std::string& sentence = DESCRIPTIONS(kind);
        tools.push_back(tool(std::string("dry_run_") + kind,
                             sentence +
                                 " Checks the parameters and returns the set-points and point count without touching "
                                 "the instrument. Omitted fields take the default shown in the schema.",
                             schema, RO()));
        tools.push_back(tool(std::string("run_") + kind,
                             sentence +
                                 " Starts the run on the bench and returns a run_id immediately; follow it with "
                                 "wait. Applies voltage to whatever is connected.",
                             schema, ACTS()));
    }

    Record wait_props = Record::object();
    wait_props["run_id"] = RUN_ID();
    Record timeout = Record::object();
    timeout["type"] = "number";
    timeout["minimum"] = 0;
    timeout["maximum"] = WAIT_MAX_S;
    // Must stay within WAIT_MAX_S, or the schema would offer a default above its own maximum.
    timeout["default"] = 30;
    timeout["description"] = "Return early when the run ends.";
    wait_props["timeout_s"] = std::move(timeout);
    tools.push_back(tool("wait",
                         "Block until the run ends or the timeout passes, then report state and progress. Call "
                         "again while state is 'running'.",
                         _obj(std::move(wait_props), {"run_id"}), RO()));
    tools.push_back(tool("status", "State and progress of a run, at once.", run_id_only(), RO()));
    tools.push_back(tool("result",
                         "Outcome of a run: state, parameters, warnings and errors, saved files on the bench PC.",
                         run_id_only(), RO()));

    Record data_props = Record::object();
    data_props["run_id"] = RUN_ID();
    data_props["offset"] = Record{{"type", "integer"}, {"minimum", 0}, {"default", 0}};
    // Offset and limit have defaults, so a call with run_id alone describes the first page at its
    // full size.
    data_props["limit"] = Record{{"type", "integer"}, {"minimum", 1}, {"maximum", PAGE_MAX}, {"default", PAGE_MAX}};
    // Has no default, unlike the two above: giving it is what asks for the reduced view in place
    // of a page.
    data_props["max_points"] =
        Record{{"type", "integer"},
               {"minimum", 2},
               {"maximum", PAGE_MAX},
               {"description", "Instead of a page: the whole run reduced to at most this many points, keeping peaks."}};
    tools.push_back(tool("get_data", "Measured points of a run: a page, or a reduced view of all of them.",
                         _obj(std::move(data_props), {"run_id"}), RO()));
    // Takes no run_id, since it acts on whichever remote run is in progress.
    tools.push_back(tool("abort",
                         "Stop the remote run in progress. The output is switched off and the partial data saved.",
                         _obj(), ACTS()));
    return tools;
}

}  // namespace tamso
