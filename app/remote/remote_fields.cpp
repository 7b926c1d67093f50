// The remote tool layer's fields: the field tables, their builders, the
// groups the kinds share and each kind's own table.
#include "remote/remote_tools.hpp"

#include "remote/remote_tools_internal.hpp"

#include <cmath>

#include "core/num_text.hpp"
#include "driver/smu_driver.hpp"
#include "pulse/sequence_core.hpp"

namespace tamso {

using input_check::DURATION_S_MAX;
using input_check::ICC_MIN_ACCEPTED;
using input_check::INTERVAL_MS_MAX;
using input_check::PULSE_MS_MAX;
using input_check::SETTLE_MS_MAX;

// ---- Field tables ------------------------------------------------------------------------

FieldTable::FieldTable(std::initializer_list<Entry> entries) {
    // Going through put means that a name listed twice leaves one entry: the first one's place
    // with the last one's field.
    for (const auto& [name, field] : entries) put(name, field);
}

// Keeps names unique and the order stable. A known name has its field replaced where it stands, a
// new one goes to the end: putting a, b and then a again leaves a, b with the newer a.
void FieldTable::put(const std::string& name, FieldPtr field) {
    for (auto& e : entries_) {
        if (e.first == name) {
            e.second = std::move(field);
            return;
        }
    }
    entries_.emplace_back(name, std::move(field));
}

// On a shared name the other table's field wins but keeps this table's position. The fields are
// shared by pointer, not copied.
void FieldTable::merge(const FieldTable& other) {
    for (const auto& [name, field] : other) put(name, field);
}

// The pointer is not owned by the caller: it lasts only while some table or FieldPtr holds the
// field, and a put under the same name may release it. An unknown name gives null.
const Field* FieldTable::find(const std::string& name) const {
    for (const auto& e : entries_)
        if (e.first == name) return e.second.get();
    return nullptr;
}

// For callers that count on the field being there: an unknown name throws instead of giving null.
const Field& FieldTable::at(const std::string& name) const {
    const Field* f = find(name);
    if (!f) throw Error("no field '" + name + "' in this table");
    return *f;
}

std::vector<std::string> FieldTable::names() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

namespace {

// Stores a double limit as a JSON integer, so 60000.0 is written as 60000. The cast drops any
// fraction (2.5 becomes 2), so it suits whole limits only.
Record whole(double v) { return Record(static_cast<std::int64_t>(v)); }

// Keeps the given order and each value's own JSON type, so numbers, texts and null can stand in
// one list.
Record choice_list(std::initializer_list<Record> values) {
    Record out = Record::array();
    for (const auto& v : values) out.push_back(v);
    return out;
}

// The field becomes const here, which is what lets many tables hold the same one: a change means
// making a new field and putting it in place of the old.
FieldPtr make(Field f) { return std::make_shared<const Field>(std::move(f)); }

FieldPtr enum_field(const std::string& desc, Record choices, const std::string& unit = "") {
    Field f;
    f.type = "enum";
    f.desc = desc;
    f.unit = unit;
    f.choices = std::move(choices);
    return make(std::move(f));
}

FieldPtr bool_field(const std::string& desc) {
    Field f;
    f.type = "boolean";
    f.desc = desc;
    return make(std::move(f));
}

// Without hi the upper limit stays unset and the field states only its minimum, as n_pulses in
// epsc_fields does.
FieldPtr count_field(const std::string& desc, std::int64_t lo, std::optional<std::int64_t> hi) {
    Field f;
    f.type = "integer";
    f.desc = desc;
    f.lo = lo;
    if (hi) f.hi = *hi;
    return make(std::move(f));
}

// Changes ASCII letters only and works on its own copy: "vg" gives "VG", and digits, underscores
// and other bytes stay as they are.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

// Built on the first call and shared from then on. Each value converts by itself, so 0.025 is
// stored as a floating number and 1 as an integer.
const Record& NPLC_CHOICES() {
    static const Record c = choice_list({0.025, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 25, 50, 100});
    return c;
}

// Null is itself one of the choices and means AUTO, which is why the range field does not set
// nullable.
const Record& RANGE_CHOICES() {
    static const Record c = choice_list({nullptr, 0.01, 0.001, 1e-05, 1e-06});
    return c;
}

const Record& SEQUENCE_ROLES() {
    static const Record c = choice_list({ROLE_PULSE, ROLE_CONST, ROLE_OFF});
    return c;
}

// The limits are symmetric around 0. The "volts" role marks voltage levels, also on the list and
// pulse_list fields below; _step has the same unit but no role, being a difference between levels.
FieldPtr _volts(const std::string& desc) {
    Field f;
    f.type = "number";
    f.desc = desc;
    f.unit = "V";
    f.lo = -V_OUT_MAX;
    f.hi = V_OUT_MAX;
    f.role = "volts";
    return make(std::move(f));
}

// The largest step is the whole span from -V_OUT_MAX to V_OUT_MAX: with a V_OUT_MAX of 10 it would
// be 20. The lower limit is given as 0, so the added text has to say that 0 itself is not a valid
// step.
FieldPtr _step(const std::string& desc) {
    Field f;
    f.type = "number";
    f.desc = desc + " Must be > 0.";
    f.unit = "V";
    f.lo = 0.0;
    f.hi = 2 * V_OUT_MAX;
    return make(std::move(f));
}

// The range holds magnitudes, so negative-current limits use it too and are entered as positive
// numbers. Those fields pass nullable, where null means the same limit as for positive current.
FieldPtr _icc(const std::string& desc, bool nullable) {
    Field f;
    f.type = "number";
    f.desc = desc;
    f.unit = "A";
    f.lo = ICC_MIN_ACCEPTED;
    f.hi = ICC_MAX;
    f.nullable = nullable;
    f.role = "compliance";
    return make(std::move(f));
}

// The choices are the numbers 1 and 2, not texts; 1 is Ch. A and 2 is Ch. B.
FieldPtr _channel(const std::string& desc) { return enum_field(desc, choice_list({1, 2})); }

FieldPtr _ms(const std::string& desc) {
    Field f;
    f.type = "number";
    f.desc = desc;
    f.unit = "ms";
    f.lo = 0.0;
    f.hi = whole(SETTLE_MS_MAX);
    return make(std::move(f));
}

// hi is a Record so that the caller decides how the limit is written, for example as an integer
// through whole. The lower limit is 0 for every field made here, so those that must be above 0 say
// so in their text.
FieldPtr _secs(const std::string& desc, const Record& hi) {
    Field f;
    f.type = "number";
    f.desc = desc;
    f.unit = "s";
    f.lo = 0.0;
    f.hi = hi;
    return make(std::move(f));
}

// A cycle with start -1 and stop 2 runs 0, 2, -1, 0, which is why start and stop must lie on
// either side of 0.
const FieldPtr& SWEEP_TYPE() {
    static const FieldPtr f = enum_field(
        "single: start to stop once. double: start to stop and back. cycle: 0 to stop, to start, "
        "back to 0; needs start < 0 < stop.",
        choice_list({"single", "double", "cycle"}));
    return f;
}

// The same key, sweep_type, but without cycle: _fet_fields uses this one and iv_fields the longer
// list.
const FieldPtr& FET_SWEEP_TYPE() {
    static const FieldPtr f = enum_field("single: start to stop once. double: start to stop and back.",
                                         choice_list({"single", "double"}));
    return f;
}

// Each run table below takes this group in, directly or through _sensed, so a change to a name,
// text or choice here shows in all of them.
const FieldTable& SENSE() {
    static const FieldTable t{
        {"range", enum_field("Current sense range in A, or null for AUTO. Pick the smallest range above "
                             "the largest current you expect.",
                             RANGE_CHOICES(), "A")},
        {"nplc", enum_field("Integration time in mains cycles. 1 or more rejects mains hum; below 1 is for "
                            "transients only.",
                            NPLC_CHOICES())},
        {"autozero", bool_field("Re-zero the current reading before each point. Slower, steadier at low "
                                "current.")},
    };
    return t;
}

// wait_ms counts once before the sweep, settle_ms at every point: 50 ms over 200 points adds 10 s
// to the run.
const FieldTable& DWELL() {
    static const FieldTable t{
        {"wait_ms", _ms("Hold at the first set-point before the sweep starts.")},
        {"settle_ms", _ms("Dwell between setting each point and reading it. Multiplies by every point.")},
    };
    return t;
}

// Shared by the kinds that pulse at a fixed interval, in seconds. With 0.01 s pulses and a
// read_settle of 0.02 s, an interval of 0.01 is the least allowed, but one above 0.03 is needed to
// hold the settling and the read as well.
const FieldTable& PULSE_TIMING() {
    static const FieldTable t{
        {"v_read", _volts("Read voltage, held between pulses and at each read.")},
        {"pulse_interval", _secs("Start of one pulse to the start of the next. Must be at least the widest "
                                 "pulse, and should also hold read_settle and the read.",
                                 INTERVAL_S_MAX)},
        {"read_settle", _secs("Wait after each pulse before reading.", PULSE_S_MAX)},
    };
    return t;
}

const FieldTable& PULSE_ITEM() {
    // The lambda runs once, on the first call, and gives room to fill in the plain fields before
    // the table is built.
    static const FieldTable t = [] {
        Field width;
        width.type = "number";
        width.desc = "Width; omitted = pulse_width.";
        // Milliseconds here, while pulse_width and pulse_interval, which stand in for an omitted
        // value, are in seconds: a width_ms of 5 equals a pulse_width of 0.005.
        width.unit = "ms";
        width.lo = 0.0;
        width.hi = whole(PULSE_MS_MAX);
        // Copied to take over the type, unit and lower limit, so the text and the upper limit must
        // both be set anew. A property added to width above this line reaches interval too.
        Field interval = width;
        interval.desc = "Start to next start; omitted = pulse_interval.";
        interval.hi = whole(INTERVAL_MS_MAX);
        Field label;
        label.type = "string";
        label.desc = "Free text saved with the point.";
        return FieldTable{
            {"v", _volts("Amplitude on the read channel.")},
            {"v2", _volts("Amplitude on the other channel; used only when both channels are pulse.")},
            {"width_ms", make(width)},
            {"interval_ms", make(interval)},
            {"label", make(label)},
        };
    }();
    return t;
}

// Builds the table for either way round of a transistor sweep: swept and stepped are the prefixes
// of the argument names. With "vg" and "vd" the keys are vg_start, vg_stop, vg_step and vd_list,
// and the texts say VG and VD.
FieldTable _fet_fields(const std::string& swept, const std::string& stepped) {
    const std::string SWEPT = upper(swept);
    const std::string STEPPED = upper(stepped);
    Field list;
    list.type = "list";
    list.desc = STEPPED + " values; one full sweep per value.";
    list.unit = "V";
    // The voltage limits describe the values in the list, while max_items below limits how many
    // there are; three values mean three full sweeps.
    list.lo = -V_OUT_MAX;
    list.hi = V_OUT_MAX;
    list.role = "volts";
    list.max_items = FET_STEPS_MAX;
    FieldTable t{
        {"drain_channel", _channel("Drain channel: 1 = Ch. A, 2 = Ch. B.")},
        {"gate_channel", _channel("Gate channel; must differ from drain.")},
        {"sweep_type", FET_SWEEP_TYPE()},
        {swept + "_start", _volts("First " + SWEPT + " of each sweep.")},
        {swept + "_stop", _volts("Last " + SWEPT + " of each sweep.")},
        {swept + "_step", _step(SWEPT + " increment.")},
        {stepped + "_list", make(list)},
        {"drain_compliance", _icc("Drain current limit.")},
        {"drain_neg_compliance", _icc("Drain negative-current limit; null = same as drain_compliance.", true)},
        {"gate_compliance", _icc("Gate current limit.")},
        {"gate_neg_compliance", _icc("Gate negative-current limit; null = same as gate_compliance.", true)},
    };
    // Merged last so the shared settings follow the kind's own fields. No name occurs in both, so
    // nothing is replaced.
    t.merge(SENSE());
    t.merge(DWELL());
    return t;
}

// The read-channel group of the pulsed kinds; only the channel's text differs between them. A
// neg_compliance of 0.001 stands for a limit at -0.001 A.
FieldTable _sensed(const std::string& channel_desc) {
    FieldTable t{
        {"channel", _channel(channel_desc)},
        {"compliance", _icc("Current limit on the read channel.")},
        {"neg_compliance", _icc("Negative-current limit as a positive magnitude; null = same as compliance.", true)},
    };
    // Brings the sense settings along, so a table that merges this group does not merge SENSE
    // itself.
    t.merge(SENSE());
    return t;
}

// The keys are fixed and only the text of gate_base_v varies, since each kind holds the gate for a
// different stretch of the run. The channel and limit matter only with three_terminal on.
FieldTable _gate(const std::string& bias_desc) {
    return FieldTable{
        {"three_terminal", bool_field("Hold a gate on the other channel for the whole run.")},
        {"gate_channel", _channel("Gate channel, when three_terminal; must differ from channel.")},
        {"gate_base_v", _volts(bias_desc)},
        {"gate_compliance", _icc("Gate current limit, when three_terminal.")},
    };
}

// ---- Each kind's own fields --------------------------------------------------------------

namespace detail {

// With compliance 0.01 and neg_compliance null the current is limited to 0.01 A both ways; setting
// neg_compliance to 0.001 tightens the negative side alone. The table is returned by value, so a
// caller can put other fields in it without changing the shared groups.
FieldTable iv_fields() {
    FieldTable t{
        {"channel", _channel("Output channel: 1 = Ch. A, 2 = Ch. B.")},
        {"sweep_type", SWEEP_TYPE()},
        {"v_start", _volts("First voltage.")},
        {"v_stop", _volts("Last voltage.")},
        {"v_step", _step("Voltage increment.")},
        {"n_sweeps", count_field("How many times to repeat the sweep.", 1, N_SWEEPS_MAX)},
        {"compliance", _icc("Current limit (both polarities unless neg_compliance is set).")},
        {"neg_compliance",
         _icc("Separate limit for negative current, as a positive magnitude; null = same as compliance.", true)},
    };
    t.merge(SENSE());
    t.merge(DWELL());
    return t;
}

// Lists its gate fields itself instead of merging _gate, because the gate voltage is called
// gate_bias here and not gate_base_v.
FieldTable it_fields() {
    FieldTable t{
        {"channel", _channel("Output channel: 1 = Ch. A, 2 = Ch. B.")},
        {"bias", _volts("Voltage held for the whole run.")},
        {"dt", _secs("Sample interval. Must be > 0.", INTERVAL_S_MAX)},
        {"duration", _secs("Run length.", whole(DURATION_S_MAX))},
        {"compliance", _icc("Current limit.")},
        {"neg_compliance", _icc("Negative-current limit as a positive magnitude; null = same as compliance.", true)},
        {"three_terminal", bool_field("Also hold a gate bias on the other channel.")},
        {"gate_channel", _channel("Gate channel, when three_terminal.")},
        {"gate_bias", _volts("Gate voltage, when three_terminal.")},
        {"gate_compliance", _icc("Gate current limit, when three_terminal.")},
    };
    t.merge(SENSE());
    return t;
}

// duration starts after the program pulse, so the pulse comes on top: a prog_width of 1 and a
// duration of 100 make at least 101 s. A dt of 200 would be refused by the rule in its text, being
// longer than that duration.
FieldTable retention_fields() {
    FieldTable t{
        {"v_prog", _volts("Program pulse (SET or RESET), applied once first.")},
        {"prog_width", _secs("Program pulse width. Must be > 0.", PULSE_S_MAX)},
        {"v_read", _volts("Read voltage held while sampling.")},
        {"dt", _secs("Sample interval. Must be > 0 and no longer than duration.", INTERVAL_S_MAX)},
        {"duration", _secs("How long to sample after the program pulse. Must be > 0.", whole(DURATION_S_MAX))},
    };
    t.merge(_sensed("Channel the device is programmed and read on."));
    t.merge(_gate("Gate voltage held from before the program pulse to the last sample, when three_terminal."));
    return t;
}

// 1000 cycles make 2000 pulses and 2000 reads. The two pulses have widths of their own, so
// pulse_interval is measured against the wider one: with 0.01 and 0.05 it must be at least 0.05.
FieldTable endurance_fields() {
    FieldTable t{
        {"cycles", count_field("SET/RESET cycles; each is two pulses, each read.", 1, ENDURANCE_CYCLES_MAX)},
        {"v_set", _volts("SET pulse amplitude.")},
        {"set_width", _secs("SET pulse width. Must be > 0.", PULSE_S_MAX)},
        {"v_reset", _volts("RESET pulse amplitude.")},
        {"reset_width", _secs("RESET pulse width. Must be > 0.", PULSE_S_MAX)},
    };
    t.merge(PULSE_TIMING());
    t.merge(_sensed("Channel the device is pulsed and read on."));
    t.merge(_gate("Gate voltage held for the whole run, when three_terminal."));
    return t;
}

// The pulses add up to cycles times the sum of both counts: 50 up, 50 down and 10 cycles give
// 1000. One pulse_width serves both directions.
FieldTable ltp_fields() {
    FieldTable t{
        {"pot_count", count_field("Potentiation pulses (at v_set) per cycle.", 1, LTP_COUNT_MAX)},
        {"dep_count", count_field("Depression pulses (at v_reset) per cycle.", 1, LTP_COUNT_MAX)},
        {"cycles", count_field("How many potentiation+depression pairs.", 1, LTP_CYCLES_MAX)},
        {"v_set", _volts("Potentiation pulse amplitude.")},
        {"v_reset", _volts("Depression pulse amplitude.")},
        {"pulse_width", _secs("Pulse width. Must be > 0.", PULSE_S_MAX)},
        {"pulse_target", enum_field("Which electrode the train goes to; gate needs three_terminal. The current "
                                    "is always read on channel.",
                                    choice_list({"drain", "gate"}))},
    };
    t.merge(PULSE_TIMING());
    t.merge(_sensed("Read (drain) channel."));
    // What gate_base_v means depends on pulse_target: the level the gate returns to between its
    // pulses, or a constant bias while the drain is pulsed.
    t.merge(_gate("Gate rest level between gate pulses, or its static bias when the drain is pulsed; when "
                  "three_terminal."));
    return t;
}

FieldTable sequence_fields() {
    Field items;
    items.type = "pulse_list";
    items.desc = "The pulses, in order: one object per pulse. Only v is required.";
    items.role = "volts";
    items.max_items = SEQUENCE_ROWS_MAX;
    // The one field in these tables marked as required: without items there is no sequence to run.
    items.required = true;
    const auto& timing = PULSE_TIMING();
    FieldTable t{
        {"items", make(items)},
        {"read_channel", _channel("Channel the current is read on; must not be off.")},
        {"ch1_role", enum_field("Ch. A: pulse follows items, constant holds other_base_v (if it is not the read "
                                "channel), off is not driven.",
                                SEQUENCE_ROLES())},
        {"ch2_role", enum_field("Ch. B, as ch1_role.", SEQUENCE_ROLES())},
        {"pulse_width", _secs("Width for items without width_ms. Must be > 0.", PULSE_S_MAX)},
        {"pulse_interval", _secs("Interval for items without interval_ms. Must be at least the widest pulse.",
                                 INTERVAL_S_MAX)},
    };
    // Only two fields are taken from the timing group. Merging all of it would replace this
    // table's pulse_interval, whose text speaks of items without interval_ms.
    for (const auto& [name, field] : timing)
        if (name == "read_settle") t.put(name, field);
    // A second pass, because PULSE_TIMING lists v_read first and here it has to follow
    // read_settle. A name that is not found adds nothing and raises no error, so a rename in the
    // group must be repeated in both loops.
    for (const auto& [name, field] : timing)
        if (name == "v_read") t.put(name, field);
    t.put("other_base_v",
          _volts("Voltage on the non-read channel when it is constant, or its rest level when pulsed."));
    t.put("other_compliance", _icc("Current limit on the non-read channel."));
    t.put("compliance", _icc("Current limit on the read channel."));
    t.put("neg_compliance", _icc("Negative-current limit on the read channel as a positive magnitude; null = "
                                 "same as compliance.",
                                 true));
    // SENSE is merged directly because _sensed would also bring a channel field, and here
    // read_channel has that part.
    t.merge(SENSE());
    return t;
}

// A delay runs from one pulse's end to the next one's start. With start 0.1, width 0.01 and a
// delay of 0.02, the second pulse lasts from 0.13 to 0.14, so duration must reach at least 0.14;
// with a step of 0.005 these times are all whole numbers of steps.
FieldTable epsc_fields() {
    Field delays;
    delays.type = "list";
    delays.desc = "Gap between one pulse's end and the next one's start; each a whole number of steps. More "
                  "than one value runs one trace per value (a PPF sweep), which needs n_pulses = 2.";
    delays.unit = "s";
    delays.lo = 0.0;
    delays.hi = INTERVAL_S_MAX;
    // n_pulses has no upper limit of its own: what bounds it is that every pulse must end inside
    // duration. Three delays mean three traces, and then n_pulses must be 2.
    FieldTable t{
        {"read_ch", _channel("Channel the current trace is read on.")},
        {"gate_ch", _channel("Gate channel, when three_terminal.")},
        {"three_terminal", bool_field("Use a second channel as the gate.")},
        {"pulse_on", enum_field("Electrode the pulses go to; gate needs three_terminal.",
                                choice_list({"drain", "gate"}))},
        {"v_read", _volts("Read (drain) bias, held for the whole trace.")},
        {"v_gate", _volts("Gate rest level, when three_terminal.")},
        {"amp", _volts("Pulse amplitude on the pulsed electrode.")},
        {"width", _secs("Pulse width. A whole number of steps.", PULSE_S_MAX)},
        {"start", _secs("First pulse onset, from the start of the trace. A whole number of steps.", INTERVAL_S_MAX)},
        {"step", _secs("Sample interval of the trace. Must be > 0.", INTERVAL_S_MAX)},
        {"duration", _secs("Length of each trace; every pulse must end inside it.", whole(DURATION_S_MAX))},
        {"delays", make(delays)},
        {"n_pulses", count_field("Pulses per trace.", 1, std::nullopt)},
        {"wait", _secs("Delay before the first trace.", INTERVAL_S_MAX)},
        {"compliance", _icc("Current limit on the read channel.")},
        {"neg_compliance", _icc("Negative-current limit as a positive magnitude; null = same as compliance.", true)},
    };
    t.merge(SENSE());
    return t;
}

}  // namespace detail

}  // namespace tamso
