// Preparation of a remote request: the client's arguments merged with the
// defaults and checked layer by layer.
#include "remote/remote_tools.hpp"

#include "remote/remote_tools_internal.hpp"

#include <algorithm>

#include "cli/cli_checks.hpp"
#include "core/num_text.hpp"

namespace tamso {

using detail::joined;
using detail::string_list;

// ---- Preparation ---------------------------------------------------------------------------

RunParams& _to_cli(const std::string& kind, RunParams& p) {
    // Adds "role" but leaves ch1_role and ch2_role in place, since prepare reads p by field name
    // again for the summary.
    if (kind == "sequence") {
        Record role = Record::object();
        role["1"] = p.at("ch1_role");
        role["2"] = p.at("ch2_role");
        p["role"] = std::move(role);
    }
    return p;
}

// Gives the caller one error type for a refused request; exceptions of other types pass through
// unchanged.
CheckResult _run_cli_check(const std::string& kind, RunParams& p) {
    try {
        return _check_kind(kind, p);
    } catch (const CommandStop& e) {
        throw ToolError(e.what());
    } catch (const ValueError& e) {
        throw ToolError(e.what());
    }
}

Prepared prepare(const std::string& kind, const Record& args, const std::optional<LabLimits>& limits) {
    const FieldTable& fields = _kind(kind);
    if (!args.is_null() && !args.is_object()) throw ToolError("the arguments must be an object of named values");
    // Read in place: a refused value is never copied, however deep it is.
    static const Record none = Record::object();
    // Both arms are const lvalues, so the choice binds a reference; a temporary in either arm
    // would make it copy the arguments.
    const Record& given = args.is_null() ? none : args;

    std::vector<std::string> unknown;
    for (const auto& [name, value] : given.items()) {
        (void)value;
        if (!fields.contains(name)) unknown.push_back(name);
    }
    // Must stop here: the value check below looks up each given name with fields.at and relies on
    // its being known.
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());
        throw ToolError("unknown parameter(s) for " + kind + ": " + clipped(joined(unknown, ", ")));
    }

    // Missing and bad values are gathered so that the client gets them in one reply.
    std::vector<std::string> problems;
    for (const auto& [name, field] : fields)
        if (field->required && !given.contains(name)) problems.push_back(name + " is required");
    for (const auto& [name, value] : given.items())
        if (auto e = _check_value(name, fields.at(name), value)) problems.push_back(*e);
    if (!problems.empty()) throw ToolError(joined(problems, "; "));

    // A copy of the shared defaults. A given value replaces the default whole; nested values are
    // not merged.
    RunParams p = DEFAULTS(kind);
    for (const auto& [name, value] : given.items()) p[name] = value;
    _to_cli(kind, p);

    auto [check_summary, warnings] = _run_cli_check(kind, p);

    // Runs after the check, so the limits are applied to the parameters as the check left them.
    const auto over = _check_limits(fields, p, limits.value_or(LabLimits{}));
    if (!over.empty()) throw ToolError(joined(over, "; "));

    Record shown = Record::object();
    for (const auto& [name, field] : fields) {
        (void)field;
        // Needs an entry in p for each field by now, from the defaults or from the client.
        shown[name] = p.at(name);
    }
    Record summary = Record::object();
    summary["kind"] = kind;
    summary["params"] = std::move(shown);
    // The check's entries may replace those set above, while "warnings" is written last and so
    // wins over one of the check's.
    for (const auto& [key, value] : check_summary.items()) summary[key] = value;
    summary["warnings"] = string_list(warnings);
    return Prepared{kind, std::move(p), std::move(summary), std::move(warnings)};
}

// Takes the same path as a real request and so fails with the same errors, but never touches the
// registry.
Record dry_run(const std::string& kind, const Record& args, const std::optional<LabLimits>& limits) {
    return prepare(kind, args, limits).summary;
}

}  // namespace tamso
