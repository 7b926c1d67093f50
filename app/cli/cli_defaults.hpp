// The parameter defaults tables: the vocabulary of each measurement kind's
// run parameters, in a fixed key order, with every key's kind of value and
// its default. The command line starts every run from a copy of its kind's
// table, a parameter file may name only that table's keys (and is checked
// against the kinds recorded here), and the remote tool layer takes the same
// tables as the defaults of its tools.
//
// The tables are built once, on first use, and never change afterwards. Use
// them by name: `IV_DEFAULTS->values()`, or pass `IV_DEFAULTS` where a
// `const DefaultsTable&` is wanted. The names are constant-initialised
// handles, so they may be used from any other unit's start-up code.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace tamso {

// The kind of value a key holds.
enum class ParamKind {
    Integer,    // a count (any number is taken; the checks and engines cut it to a whole number)
    Real,       // a number
    Bool,       // true or false
    Text,       // a word such as "single" (the checks judge the word)
    Channel,    // a channel number; the checks refuse anything but 1 or 2 with their own message
    RealList,   // a list of numbers
    RoleTable,  // the sequence's channel roles: an object keyed by channel numbers
    ItemList,   // the sequence's pulses: a list of objects, each with a number "v"
};

// One key of a table: its kind, whether the empty value is allowed, and
// its default.
struct ParamSpec {
    std::string key;
    ParamKind kind;
    bool nullable = false;  // empty means auto range / symmetric compliance
    Record value;           // the default
};

class DefaultsTable {
public:
    DefaultsTable(std::string name, std::vector<ParamSpec> entries);

    // "IV_DEFAULTS", for messages.
    const std::string& name() const { return name_; }
    // The keys and default values, in the table's order.
    const Record& values() const { return values_; }
    // A fresh copy of values(): the start of every run's parameters.
    RunParams copy() const { return values_; }
    const std::vector<ParamSpec>& specs() const { return specs_; }
    const ParamSpec* spec(const std::string& key) const;
    bool has(const std::string& key) const { return spec(key) != nullptr; }

    // This table's entries followed by `more`, without the keys in `drop`.
    DefaultsTable extended(std::string name, const std::vector<ParamSpec>& more,
                           const std::vector<std::string>& drop = {}) const;

private:
    std::string name_;
    std::vector<ParamSpec> specs_;
    Record values_;
};

// A constant-initialised name for a table that is built on first use.
struct DefaultsRef {
    const DefaultsTable& (*get)();
    operator const DefaultsTable&() const { return get(); }
    const DefaultsTable* operator->() const { return &get(); }
    const DefaultsTable& operator*() const { return get(); }
};

namespace detail {
const DefaultsTable& iv_defaults();
const DefaultsTable& it_defaults();
const DefaultsTable& fet_defaults();
const DefaultsTable& retention_defaults();
const DefaultsTable& mem_common();
const DefaultsTable& endurance_defaults();
const DefaultsTable& ltp_defaults();
const DefaultsTable& sequence_defaults();
const DefaultsTable& epsc_defaults();
}  // namespace detail

inline constexpr DefaultsRef IV_DEFAULTS{&detail::iv_defaults};
inline constexpr DefaultsRef IT_DEFAULTS{&detail::it_defaults};
inline constexpr DefaultsRef FET_DEFAULTS{&detail::fet_defaults};
inline constexpr DefaultsRef RETENTION_DEFAULTS{&detail::retention_defaults};
// The part the pulsed tables share; no command uses it directly.
inline constexpr DefaultsRef MEM_COMMON{&detail::mem_common};
inline constexpr DefaultsRef ENDURANCE_DEFAULTS{&detail::endurance_defaults};
inline constexpr DefaultsRef LTP_DEFAULTS{&detail::ltp_defaults};
inline constexpr DefaultsRef SEQUENCE_DEFAULTS{&detail::sequence_defaults};
inline constexpr DefaultsRef EPSC_DEFAULTS{&detail::epsc_defaults};

// ---- Other constants of the runner --------------------------------------------------

// USB vendor id of the Teensy boards the instrument is built on: the only
// ports the runner probes.
inline constexpr int TEENSY_VID = 5824;  // 0x16C0
// An identification answer that contains this text is the instrument.
inline constexpr const char* VANTOR_IDN = "Tamso-IV-Vantor";
// The preferred leading columns of the runner's points CSV.
inline const std::array<std::string, 6> CSV_ORDER = {"sweep", "idx", "t", "v_set", "v_mon", "i"};

// ---- Kind checks ---------------------------------------------------------------------

// What is wrong with `v` as the value of `spec`'s key, as a text that names
// the key ("v_stop must be a number, not \"2\""); no value when it fits.
// Channel keys take anything here: the checks refuse a channel that is not
// 1 or 2 with their own message.
std::optional<std::string> param_kind_problem(const ParamSpec& spec, const Record& v);

}  // namespace tamso
