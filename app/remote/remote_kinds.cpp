// The remote measurement kinds: one table gives each kind its fields, its
// defaults, its description and its check, so that these cannot drift apart.
#include "remote/remote_tools_internal.hpp"

#include <functional>
#include <stdexcept>

#include "cli/cli_defaults.hpp"
#include "core/num_text.hpp"

namespace tamso {

namespace {

// The sequence tool's defaults: the command line's table with its role map
// given as the two role fields.
const Record& sequence_tool_defaults() {
    // Built on the first call and kept for the life of the program, so the reference handed out
    // stays valid. Reading SEQUENCE_DEFAULTS inside the function also keeps this clear of the
    // order in which source files initialise their globals.
    static const Record t = [] {
        const Record& cli = SEQUENCE_DEFAULTS->values();
        Record out = Record::object();
        for (const auto& [key, value] : cli.items())
            if (key != "role") out[key] = value;
        // A role map {"1": a, "2": b} becomes ch1_role = a and ch2_role = b. _to_cli does the
        // reverse before the check runs, so these names must change in both places together.
        out["ch1_role"] = cli.at("role").at("1");
        out["ch2_role"] = cli.at("role").at("2");
        return out;
    }();
    return t;
}

struct KindEntry {
    std::string name;
    FieldTable fields;
    // Yields a reference, so a lambda stored here must spell out its return type as const Record&.
    // Without it the lambda would return a copy and the caller's reference would dangle. Being a
    // function, it also leaves the defaults unread until they are asked for.
    std::function<const Record&()> defaults;
    std::string description;
    std::function<CheckResult(RunParams&)> check;
};

// A new kind needs a row here and its name at the same position in KINDS. Rows may share parts:
// both FET kinds use FET_DEFAULTS and differ in the swept voltage, and "it" and "retention" share
// check_time_series, told apart by its flag.
const std::vector<KindEntry>& kind_table() {
    static const std::vector<KindEntry> t = [] {
        std::vector<KindEntry> k{
            {"iv", detail::iv_fields(), [] () -> const Record& { return IV_DEFAULTS->values(); },
             "Sweep the voltage on one channel and measure the current.", detail::check_iv},
            {"it", detail::it_fields(), [] () -> const Record& { return IT_DEFAULTS->values(); },
             "Hold one voltage and sample the current over time.",
             [](RunParams& p) { return detail::check_time_series(p, false); }},
            {"fet_output", _fet_fields("vds", "vgs"), [] () -> const Record& { return FET_DEFAULTS->values(); },
             "FET output curves: sweep Vds, one sweep per Vgs value.",
             [](RunParams& p) { return detail::check_fet(p, "vds"); }},
            {"fet_transfer", _fet_fields("vgs", "vds"), [] () -> const Record& { return FET_DEFAULTS->values(); },
             "FET transfer curves: sweep Vgs, one sweep per Vds value.",
             [](RunParams& p) { return detail::check_fet(p, "vgs"); }},
            {"retention", detail::retention_fields(), [] () -> const Record& { return RETENTION_DEFAULTS->values(); },
             "Memristor retention: one program pulse, then read the conductance every dt for duration.",
             [](RunParams& p) { return detail::check_time_series(p, true); }},
            {"endurance", detail::endurance_fields(), [] () -> const Record& { return ENDURANCE_DEFAULTS->values(); },
             "Memristor endurance: alternate SET and RESET pulses for cycles, reading after each pulse.",
             detail::check_endurance},
            {"ltp", detail::ltp_fields(), [] () -> const Record& { return LTP_DEFAULTS->values(); },
             "Synaptic LTP/LTD: pot_count pulses at v_set then dep_count at v_reset, reading after each, repeated "
             "cycles times.",
             detail::check_ltp},
            {"sequence", detail::sequence_fields(), sequence_tool_defaults,
             "Play an arbitrary pulse train given as items, reading after each pulse. The items are saved as a CSV "
             "beside the data on the bench PC.",
             detail::check_sequence},
            {"epsc", detail::epsc_fields(), [] () -> const Record& { return EPSC_DEFAULTS->values(); },
             "EPSC/PPF: sample the current trace while n_pulses short pulses are applied; several delays make a "
             "paired-pulse sweep.",
             detail::check_epsc},
        };
        // The lengths are compared first because the loop below indexes KINDS by the table's
        // positions. A throw here leaves the static uninitialised, so the next call builds the
        // table again and fails the same way.
        if (k.size() != KINDS.size()) throw std::logic_error("the kind table and KINDS differ in length");
        for (std::size_t n = 0; n < k.size(); ++n)
            if (k[n].name != KINDS[n]) throw std::logic_error("the kind table and KINDS differ at " + k[n].name);
        return k;
    }();
    return t;
}

// The kind's entry; ToolError for any other text (matched exactly).
const KindEntry& entry(const std::string& kind) {
    for (const auto& e : kind_table())
        if (e.name == kind) return e;
    // The client's text goes through excerpt before it enters the message, and the names listed
    // come from KINDS, which the table has been checked against.
    throw ToolError("unknown measurement " + excerpt(kind) + "; one of " +
                    detail::joined(std::vector<std::string>(KINDS.begin(), KINDS.end()), ", "));
}

}  // namespace

const std::vector<std::pair<std::string, FieldTable>>& FIELDS() {
    static const std::vector<std::pair<std::string, FieldTable>> t = [] {
        std::vector<std::pair<std::string, FieldTable>> out;
        for (const auto& e : kind_table()) out.emplace_back(e.name, e.fields);
        return out;
    }();
    return t;
}

const FieldTable& _kind(const std::string& kind) { return entry(kind).fields; }

// Unlike FIELDS, which holds its own copies, this refers to the shared defaults, so a caller that
// wants to change values copies them first, as prepare does.
const Record& DEFAULTS(const std::string& kind) { return entry(kind).defaults(); }

const std::string& DESCRIPTIONS(const std::string& kind) { return entry(kind).description; }

// The check gets the caller's p itself and may alter it. What the check throws passes through
// here; _run_cli_check translates it.
CheckResult _check_kind(const std::string& kind, RunParams& p) { return entry(kind).check(p); }

}  // namespace tamso
