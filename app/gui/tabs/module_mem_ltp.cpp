/*
 * Builds the form and plot for a pulse train with a read after each pulse, checks the form, starts
 * the run and saves its results. _collect_params turns the fields into a record in SI units;
 * _make_worker sets the codec for the reads from that record and hands it to the worker thread.
 * The records the worker reports reach _on_point, which stores each read in _collected and tells
 * the curve of its phase how much it has grown. Curves hold row numbers only and look values up in
 * _collected when redrawn, so both must be cleared together. Log, CSV and metadata texts come from
 * free functions of plain values.
 */
#include "gui/tabs/module_mem_ltp.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include <qcustomplot.h>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/plot_curve.hpp"
#include "gui/base/scroll_column.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/sense_rows.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/pace_warnings.hpp"
#include "gui/tabs/run_meta.hpp"
#include "pulse/mem_common.hpp"
#include "pulse/mem_core.hpp"

namespace tamso {

namespace {

// Log colour of the warnings; ordinary lines such as the start and end of a run are logged without
// a colour.
const QString ORANGE = QStringLiteral("orange");

// Run parameters hold times in seconds while texts show milliseconds, so 0.01 s is written as 10.
// The unit itself is added by the caller.
std::string ms_g(double seconds) { return fmt_g(seconds * 1000.0); }

}  // namespace

// ---- Texts of a run -----------------------------------------------------------------------

std::string mem_ltp_started_line(const RunParams& p) {
    // The counts are taken as 64-bit so that the total below has room: at the form's upper limits
    // it is (100000 + 100000) × 10000 = 2,000,000,000 pulses.
    const std::int64_t pot = get_int(p, "pot_count");
    const std::int64_t dep = get_int(p, "dep_count");
    const std::int64_t cycles = get_int(p, "cycles");
    std::string line = "Mem LTP/LTD started — " + ch_name(static_cast<int>(get_int(p, "channel"))) + ", " +
                       std::to_string(pot) + " pot + " + std::to_string(dep) + " dep pulses";
    if (cycles > 1)
        line += " × " + std::to_string(cycles) + " cycles (" + std::to_string((pot + dep) * cycles) + " total)";
    return line + ", " + ms_g(get_double(p, "pulse_width")) + " ms every " + ms_g(get_double(p, "pulse_interval")) +
           " ms, I cc " + iv_limit_text(get_double(p, "compliance"), get_opt_double(p, "neg_compliance"));
}

// All four times are in seconds, as in the run parameters, not in the milliseconds of the form.
// The caller supplies the predicted reading time, so this needs no window and no instrument.
std::optional<std::string> mem_ltp_interval_warning(double interval_s, double width_s, double settle_s,
                                                    double read_s) {
    return pace_warnings::interval_warning(interval_s, width_s, settle_s, read_s, "The train will run");
}

std::string mem_ltp_pace_line(double requested_s, double achieved_s, std::int64_t late) {
    return pace_warnings::late_warning(requested_s, achieved_s, late,
                                       "The relaxation time between those pulses is not the one that was asked "
                                       "for; the saved metadata records both.");
}

std::string mem_ltp_done_line(std::size_t n_reads) { return "Mem LTP/LTD done — " + std::to_string(n_reads) + " reads"; }

// The Timing section and the Measurement section both print this one text, so the requested
// interval cannot read differently in the two places.
std::string mem_ltp_interval_meta(const RunParams& p) { return ms_g(get_double(p, "pulse_interval")) + " ms"; }

// ---- Result files -------------------------------------------------------------------------

MemLtpRead mem_ltp_read_of(const PointRecord& pt) {
    // NaN marks a reading that is absent, so it cannot be mistaken for a measured zero.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    auto number = [&](const char* key) {
        const auto it = pt.find(key);
        return it != pt.end() && it->is_number() ? it->get<double>() : nan;
    };
    // Whole numbers fall back to 0, also when the value is present but is not stored as an
    // integer. A record without a cycle therefore ends up in cycle 1 after the shift below.
    auto whole = [&](const char* key) {
        const auto it = pt.find(key);
        return it != pt.end() && it->is_number_integer() ? it->get<std::int64_t>() : std::int64_t{0};
    };
    const auto phase = pt.find("phase");
    // The engine's record counts cycles from 0 and the read counts them from 1. The index stays
    // counted from 0, and a phase that is missing or not text becomes an empty word.
    return MemLtpRead{whole("idx"), whole("cycle") + 1,
                      phase != pt.end() && phase->is_string() ? phase->get<std::string>() : std::string(),
                      number("v_mon"), number("i"), number("g")};
}

// Keeps only what the position in the train cannot give back. It does not check that the index,
// cycle, phase and conductance follow the pattern; same() is the comparison that can tell whether
// unpack() returns the read it was given.
std::optional<MemLtpCodec::Packed> MemLtpCodec::pack(const MemLtpRead& r, std::size_t) const {
    // Refusing a train without pulses keeps the divisor in unpack() above zero. A codec with its
    // default counts of 0 is refused here too, so nothing is packed before a run has set it.
    if (pot_count < 0 || dep_count < 0 || pot_count + dep_count <= 0) return std::nullopt;
    return Packed{r.v_mon, r.i};
}

// Rebuilds a read from its row k. With 50 pot and 50 dep pulses, row 120 gives cycle 120 / 100 + 1
// = 2 and place 120 % 100 = 20, which is below 50 and so "pot"; row 175 is in cycle 2 at place 75,
// so "dep".
MemLtpRead MemLtpCodec::unpack(const Packed& q, std::size_t k) const {
    // The phase words, each kept once for the program.
    static const SharedText POT("pot"), DEP("dep");
    const auto idx = static_cast<std::int64_t>(k);
    const std::int64_t per_cycle = pot_count + dep_count;
    return MemLtpRead{idx, idx / per_cycle + 1, idx % per_cycle < pot_count ? POT : DEP, q.v_mon, q.i, g(q)};
}

// Compares every field, because one that differs would be lost if only the packed form were kept.
// The doubles do not use ==, under which a NaN reading would differ even from itself.
bool MemLtpCodec::same(const MemLtpRead& a, const MemLtpRead& b) {
    return a.idx == b.idx && a.cycle == b.cycle && a.phase.str() == b.phase.str() && same_bits(a.v_mon, b.v_mon) &&
           same_bits(a.i, b.i) && same_bits(a.g, b.g);
}

// The cells must stay in the order of MEM_LTP_CSV_HEADER, since nothing here ties a value to its
// column name. The index is saved from 0 while the plot counts pulses from 1, so the row with idx
// 0 is the point drawn at pulse 1.
CsvRow mem_ltp_csv_row(const MemLtpRead& r) {
    return {Record(r.idx), Record(r.cycle), Record(r.phase.str()), Record(r.v_mon), Record(r.i), Record(r.g)};
}

// Uses the same row function as _save, so a list of reads turned into rows here has the same cells
// as the saved file.
std::vector<CsvRow> mem_ltp_csv_rows(const std::vector<MemLtpRead>& reads) {
    std::vector<CsvRow> rows;
    rows.reserve(reads.size());
    for (const auto& r : reads) rows.push_back(mem_ltp_csv_row(r));
    return rows;
}

// Works from plain values and touches neither the tab nor the worker. A null report still gives a
// complete Timing section, with placeholders where the measured values would be.
MetaSections mem_ltp_metadata_sections(const RunParams& p, const PulseReport* report,
                                       const std::optional<std::string>& record, bool aborted,
                                       std::size_t n_reads, const MetaItems& run_end) {
    // A record without this key is described as two-terminal. The gate's channel, bias and pulse
    // target are then not looked up at all, whatever the record holds for them.
    const bool three_terminal = get_bool(p, "three_terminal", false);
    const std::int64_t pot = get_int(p, "pot_count");
    const std::int64_t dep = get_int(p, "dep_count");
    const std::int64_t cycles = get_int(p, "cycles");
    const std::string width = ms_g(get_double(p, "pulse_width")) + " ms";
    const std::string interval = mem_ltp_interval_meta(p);
    // Two marks with different meanings are used below: this long dash stands for a value that was
    // not measured, the plain "-" for a gate entry that does not apply to a two-terminal device.
    const std::string dash = "—";
    MetaSections out;
    out.emplace_back(
        "Measurement",
        MetaItems{{"Module", "Memristor LTP/LTD"},
                  {"Device", three_terminal ? "3-terminal" : "2-terminal"},
                  {"Channel (drain/read)", ch_meta(static_cast<int>(get_int(p, "channel"))).value_or("")},
                  {"Gate channel",
                   three_terminal ? ch_meta(static_cast<int>(get_int(p, "gate_channel"))).value_or("") : "-"},
                  {"Pulsed electrode",
                   three_terminal ? (get_string(p, "pulse_target") == "gate" ? "gate" : "drain") : "device"},
                  {"Gate bias", three_terminal ? fmt_g(get_double(p, "gate_base_v")) + " V" : "-"},
                  {"V_set", fmt_repr(get_double(p, "v_set")) + " V"},
                  {"V_reset", fmt_repr(get_double(p, "v_reset")) + " V"},
                  {"# potentiation", std::to_string(pot) + " per cycle"},
                  {"# depression", std::to_string(dep) + " per cycle"},
                  {"# cycles", cycles},
                  {"Total pulses", (pot + dep) * cycles},
                  {"Pulse width", width},
                  {"Pulse interval", interval},
                  {"V_read", fmt_repr(get_double(p, "v_read")) + " V"},
                  {"Read settle", ms_g(get_double(p, "read_settle")) + " ms"}});

    out.emplace_back("Source / Sense",
                     MetaItems{{"Compliance", run_meta::compliance_text(p)},
                               {"Range", run_meta::range_text(p)},
                               {"NPLC", get_double(p, "nplc")},
                               {"ADC autozero", get_bool(p, "autozero") ? "on" : "off"}});

    // The null test has to come first, as the second half reads through the pointer. A report can
    // exist and still have no finite mean interval; then only the interval shows the dash and the
    // late count is still printed. An achieved 1.00234 s would appear as 1002.3 ms.
    const bool achieved = report && std::isfinite(report->achieved_interval_s);
    out.emplace_back(
        "Timing",
        MetaItems{{"Requested interval", interval},
                  {"Interval achieved", achieved ? fmt_fixed(report->achieved_interval_s * 1000.0, 1) + " ms" : dash},
                  {"Late pulses", report ? std::to_string(report->late) + " of " + std::to_string(report->n) : dash},
                  {"Requested width", width},
                  {"Width achieved", report ? report->width_summary() : dash},
                  {"Pulse record", record ? *record : std::string("not written")},
                  {"Pulse record note",
                   "one row per pulse: requested amplitude and width, the width measured at the phase boundary, "
                   "and when it started. NOT a sampled waveform — one point per boundary, not a trace"}});

    MetaItems points{{"Total reads", static_cast<std::int64_t>(n_reads)}, {"aborted", aborted ? "true" : "false"}};
    points.insert(points.end(), run_end.begin(), run_end.end());
    out.emplace_back("Points", std::move(points));
    return out;
}

// ---- The tab ------------------------------------------------------------------------------

MemLtpTab::MemLtpTab(LogPanel* log_panel, QWidget* parent) : CollectingTab(log_panel, parent) { _build_ui(); }

MemLtpTab::~MemLtpTab() = default;

// Runs once, from the constructor. The inherited build_ and add_ helpers create many of the
// fields, so each must be called before the lines that use its widgets, and all group boxes must
// exist before the page is laid out.
void MemLtpTab::_build_ui() {
    using namespace page_parts;
    // The spin box is created without a parent; adding it to the grid gives it one, and with it an
    // owner.
    auto spin = [&](const char* name, int lo, int hi, int value) {
        auto* sb = new QSpinBox;
        named(sb, name);
        sb->setRange(lo, hi);
        sb->setValue(value);
        sb->setMaximumWidth(80);
        return sb;
    };

    // Pulse scheme.
    QGridLayout* pg = build_pulse_box();
    le_vset = line_edit("le_vset", "1.0");
    pg->addWidget(label("V_set (potentiation):"), 0, 0);
    pg->addWidget(le_vset, 0, 1);
    pg->addWidget(plain("V"), 0, 2);
    // Zero is allowed here and for the depression count, so a train of one phase alone can be run.
    // Only both at zero is refused, in _collect_params.
    sb_pot = spin("sb_pot", 0, 100000, 50);
    pg->addWidget(label("# potentiation pulses:"), 1, 0);
    pg->addWidget(sb_pot, 1, 1);
    le_vreset = line_edit("le_vreset", "-1.0");
    pg->addWidget(label("V_reset (depression):"), 2, 0);
    pg->addWidget(le_vreset, 2, 1);
    pg->addWidget(plain("V"), 2, 2);
    sb_dep = spin("sb_dep", 0, 100000, 50);
    pg->addWidget(label("# depression pulses:"), 3, 0);
    pg->addWidget(sb_dep, 3, 1);
    // The minimum of 1 means that the number of cycles can never make the train empty.
    sb_cycles = spin("sb_cycles", 1, 10000, 1);
    sb_cycles->setToolTip(tamso::tr("How many times the potentiation + depression pair is repeated.\n"
                                    "\n"
                                    "One cycle draws the weight-update curve; several show whether the\n"
                                    "device comes back to the same conductance each time. The pulse\n"
                                    "interval is unchanged at the cycle boundary — the repeat is one\n"
                                    "long train, not separate runs, so no unrequested gap appears\n"
                                    "where the device reverses direction.\n"
                                    "\n"
                                    "Each cycle is drawn as its own segment against the running pulse\n"
                                    "number, and the saved CSV carries a 'cycle' column."));
    pg->addWidget(label("# cycles:"), 4, 0);
    pg->addWidget(sb_cycles, 4, 1);
    le_width = line_edit("le_width", "10");
    le_width->setToolTip(tamso::tr("How long the write amplitude is applied.\n"
                                   "\n"
                                   "Below ~2 ms the\n"
                                   "serial round-trip of the DAC write dominates and the pulse comes\n"
                                   "out wider than asked; the width actually produced is measured on\n"
                                   "every pulse and the worst deviation is saved with the run."));
    pg->addWidget(label("Pulse width:"), 5, 0);
    pg->addWidget(le_width, 5, 1);
    pg->addWidget(plain("ms"), 5, 2);
    le_interval = line_edit("le_interval", "1000");
    le_interval->setToolTip(tamso::tr("Time from one pulse's start to the next one's. The whole step\n"
                                      "(pulse, read settle, reading, rest) happens inside it.\n"
                                      "\n"
                                      "This is a parameter of the EXPERIMENT, not of the instrument: how\n"
                                      "long the device relaxes between pulses is part of what a\n"
                                      "weight-update curve measures. Before 2026-08-19 there was no such\n"
                                      "field — the next pulse went out as soon as the previous read\n"
                                      "returned, so the spacing was whatever the instrument happened to\n"
                                      "take, different at NPLC 10 than at NPLC 1, and recorded nowhere.\n"
                                      "\n"
                                      "Shorter than one step needs is allowed: the run proceeds at the\n"
                                      "rate it can manage, counts the late steps and saves both numbers.\n"
                                      "It is never silently changed."));
    pg->addWidget(label("Pulse interval:"), 6, 0);
    pg->addWidget(le_interval, 6, 1);
    pg->addWidget(plain("ms"), 6, 2);
    // Column 3 holds no widget and takes the spare width, which keeps labels, fields and units
    // close together.
    pg->setColumnStretch(3, 1);

    // Read.
    build_read_box(plain);

    // Source / Sense.
    QGridLayout* sg = build_sense_box();
    // The second argument is the grid row, so the order of these calls is not the order on screen.
    // The limits start at row 1, the range at 3 and the gate's rows follow the device at 5; a new
    // row must not land on one already taken.
    add_device_row(sg, 5, "3-terminal (FET)",
                   "2-terminal: one channel pulses the device and reads it.\n"
                   "3-terminal: a second channel biases the gate, the current is\n"
                   "always read at the drain, and the pulse train can be delivered\n"
                   "to either electrode.");
    add_channel_row(sg, 0, "Read (drain) channel:");
    add_gate_channel_row(sg, 6);
    cb_pulse_to = new QComboBox;
    named(cb_pulse_to, "cb_pulse_to");
    // _collect_params reads the position, not the translated text: index 0 is stored as "gate" and
    // the other as "drain". Reordering the items would silently swap the electrodes.
    cb_pulse_to->addItems({tamso::tr("Gate"), tamso::tr("Drain")});
    // Set by hand because the device box signals only later changes, not the choice it starts
    // with.
    cb_pulse_to->setEnabled(false);
    cb_pulse_to->setToolTip(tamso::tr("Gate: the usual synaptic-transistor arrangement - the channel\n"
                                      "holds V_read throughout and the gate train moves the conductance.\n"
                                      "Drain: pulse the channel with the gate held at a static bias."));
    sg->addWidget(label("Pulse to:"), 7, 0);
    sg->addWidget(cb_pulse_to, 7, 1);
    add_gate_bias_row(sg, 8, plain,
                      "Where the gate rests: between pulses when the gate is pulsed,\n"
                      "or the static operating point when the drain is.");
    add_gate_limit_row(sg, 9, plain);
    // Connected only after cb_pulse_to exists, since the handler uses that box without a null
    // test.
    connect(cb_device, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int idx) { _on_device_changed(idx); });
    add_limit_rows(sg, 1, label("Drain I cc:"), "1E-2", plain);
    add_range_rows(sg, 3, RANGE_OPTIONS(), sampling);
    sg->setColumnStretch(2, 1);

    // Save box and run row.
    _build_save_box(QStringLiteral("mem_ltp"));
    QHBoxLayout* run_row = _build_run_row();

    // The plot: white background, black axes and text, a faint grid on both
    // axes, the pulse number below. G is no current: the plain ticker.
    plot = new QCustomPlot(this);
    plot->setObjectName(QStringLiteral("plot"));
    frame_plot(plot, QStringLiteral("pulse #"));
    axis_g = new LogAxisToggle(plot, QStringLiteral("G"), QStringLiteral("ltp.g"), QStringLiteral("S"), false,
                               QStringLiteral("{sym} vs pulse #, blue = pot, red = dep"));
    // The legend is not shown: its items would only cost memory, one a curve.
    plot->setAutoAddPlottableToLegend(false);
    // Index 0 belongs to "pot" and index 1 to the other phase; _on_point picks the pen, and the
    // marker with it, by this position.
    _pens = {curve_pen(0), curve_pen(1)};

    // Layout: the groups on the left, the plot beside them, the run row below.
    auto* right = new QVBoxLayout;
    right->addWidget(axis_g->checkbox);
    right->addWidget(plot, 1);
    _lay_out_page({gb_pulse, gb_read, gb_sense, gb_save}, right, run_row);

    set_enabled(false);
    // The keys are the object names given to the fields, so renaming a field means changing its
    // key here too. Limits are in the unit typed into the field, milliseconds for times. The lower
    // bound of 0 is looser than the final check: _collect_params refuses a width or interval of
    // exactly zero.
    const Bounds bounds{
        {QStringLiteral("le_vset"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vreset"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vread"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_gate_v"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_cc_neg"), {0.0, ICC_MAX}},
        {QStringLiteral("le_gate_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_width"), {0.0, input_check::PULSE_MS_MAX}},
        {QStringLiteral("le_interval"), {0.0, input_check::INTERVAL_MS_MAX}},
        {QStringLiteral("le_settle"), {0.0, input_check::PULSE_MS_MAX}},
    };
    guard_all(this, bounds, {QStringLiteral("le_sweep"), QStringLiteral("le_vds"), QStringLiteral("le_vgs")});
}

// The inherited handler takes care of the shared gate fields first; the pulse target exists only
// on this tab and is added here. Index 1 is the three-terminal choice, the same test as in
// _collect_params.
void MemLtpTab::_on_device_changed(int idx) {
    DeviceGateFields::_on_device_changed(idx);
    cb_pulse_to->setEnabled(idx == 1);
}

// ---- Enabling -----------------------------------------------------------------------------

std::vector<QWidget*> MemLtpTab::_form_widgets() const { return {gb_pulse, gb_read, gb_sense, gb_save}; }

std::vector<int> MemLtpTab::_channels_of(const RunParams& params) const {
    return channel_and_gate_of(params);
}

// ---- Parameters ---------------------------------------------------------------------------

RunParams MemLtpTab::_collect_params() {
    namespace ic = input_check;
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };

    // Parsed in the record's key order, so the first bad field in that
    // order is the one reported; a field this run does not use is never
    // read, whatever it holds.
    const bool three_terminal = cb_device->currentIndex() == 1;
    RunParams p = RunParams::object();
    // Channels count from 1 in the parameters and from 0 in the box, so the first entry is channel
    // 1.
    p["channel"] = cb_channel->currentIndex() + 1;
    p["three_terminal"] = three_terminal;
    p["gate_channel"] = cb_gate->currentIndex() + 1;
    // Stored for a two-terminal run as well, when the box is disabled but keeps its index. Code
    // reading the record must look at three_terminal before it relies on this or on the gate
    // channel.
    p["pulse_target"] = cb_pulse_to->currentIndex() == 0 ? "gate" : "drain";
    p["gate_base_v"] = three_terminal ? ic::volts(text(le_gate_v), "Gate bias") : 0.0;
    // An empty record, not 0, says that there is no gate limit. That is why the check of this
    // value further down stays inside the three-terminal branch.
    p["gate_compliance"] = three_terminal ? Record(ic::compliance(text(le_gate_cc), "Gate I cc")) : Record();
    // The form has one limit field for the gate, so this key is present but left empty for every
    // run.
    p["gate_neg_compliance"] = Record();
    p["v_set"] = ic::volts(text(le_vset), "V_set");
    p["v_reset"] = ic::volts(text(le_vreset), "V_reset");
    p["pot_count"] = sb_pot->value();
    p["dep_count"] = sb_dep->value();
    p["cycles"] = sb_cycles->value();
    // Typed in milliseconds, stored in seconds: "10" becomes 0.01.
    p["pulse_width"] = ic::millis(text(le_width), "Pulse width", {.allow_zero = false}) / 1000.0;
    p["pulse_interval"] =
        ic::millis(text(le_interval), "Pulse interval", {.hi = ic::INTERVAL_MS_MAX, .allow_zero = false}) / 1000.0;
    p["v_read"] = ic::volts(text(le_vread), "V_read");
    p["read_settle"] = ic::millis(text(le_settle), "Read settle") / 1000.0;
    p["compliance"] = ic::compliance(text(le_cc), "I cc");
    // Left empty unless the separate negative limit is ticked; the optional look-up near the end
    // then finds nothing and skips its check.
    p["neg_compliance"] = cb_cc_asym->isChecked() ? Record(ic::compliance(text(le_cc_neg), "Negative I cc")) : Record();
    // The option list must be the one that filled the box in _build_ui, or the chosen position
    // would point at a different range.
    p["range"] = page_parts::chosen_range(cb_range, RANGE_OPTIONS());
    p["nplc"] = sampling->nplc();
    p["autozero"] = sampling->autozero();

    // The checks across fields start here, once each field has been parsed. Warnings are logged at
    // once, so a run refused by a later check, such as equal drain and gate channels, may already
    // have left some in the log.
    const double width = get_double(p, "pulse_width");
    const double interval = get_double(p, "pulse_interval");
    // This is the hard limit: a width of 10 ms with an interval of 5 ms is refused, while 10 and
    // 10 passes. An interval that holds the pulse but not the settle and the reading only brings a
    // warning.
    if (interval < width)
        throw ValueError("Pulse interval (" + ms_g(interval) + " ms) is shorter than the pulse itself (" +
                         ms_g(width) + " ms) — check the units");
    // Neither spin box goes below 0, so a sum of 0 means that both counts are 0.
    if (get_int(p, "pot_count") + get_int(p, "dep_count") == 0) throw ValueError("At least one pulse required");
    if (auto w = pulse_floor_warning(width)) _log(*w, ORANGE);
    _warn_if_the_interval_cannot_hold_a_step(p);
    if (three_terminal) {
        if (get_int(p, "gate_channel") == get_int(p, "channel"))
            throw ValueError(
                "Drain and gate are the same channel - a 3-terminal measurement needs one channel on each electrode");
        if (auto w = validate_compliance(get_double(p, "gate_compliance"), "Gate compliance")) _log(*w, ORANGE);
    }
    if (auto w = validate_compliance(get_double(p, "compliance"), "Compliance")) _log(*w, ORANGE);
    if (auto w = validate_nplc(get_double(p, "nplc"))) _log(*w, ORANGE);
    if (const auto neg = get_opt_double(p, "neg_compliance"))
        if (auto w = validate_compliance(*neg, "Negative compliance")) _log(*w, ORANGE);
    return p;
}

// The reading time comes from the current sampling settings, not from p, so call this while the
// form still shows the settings p was collected from.
void MemLtpTab::_warn_if_the_interval_cannot_hold_a_step(const RunParams& p) {
    if (auto w = mem_ltp_interval_warning(get_double(p, "pulse_interval"), get_double(p, "pulse_width"),
                                          get_double(p, "read_settle"), sampling->read_time_s()))
        _log(*w, ORANGE);
}

// ---- The run ------------------------------------------------------------------------------

std::unique_ptr<MeasurementThread> MemLtpTab::_make_worker(const ChannelDrivers& d, RunParams params) {
    // Markers sized once for the whole run: a long train draws lines alone.
    const std::int64_t reads = (get_int(params, "pot_count") + get_int(params, "dep_count")) * get_int(params, "cycles");
    _dot_size = dot_size_for(reads);
    _run_cycles = get_int(params, "cycles");
    // The reads (none yet: the run was cleared just before) are kept
    // against this run's read bias, which gives each conductance back from
    // its current.
    _collected.clear(MemLtpCodec{get_double(params, "v_read"), get_int(params, "pot_count"), get_int(params, "dep_count")});
    // The test keeps a negative count from turning into a huge unsigned size.
    if (reads > 0) _collected.reserve(static_cast<std::size_t>(reads));
    // The parameters are moved into the worker here, so everything the tab needs from them has to
    // be read above this line.
    auto w = std::make_unique<PulseEngineThread>(d, std::move(params), run_ltp);
    // With the tab as context object, Qt delivers a signal emitted on the worker's thread in the
    // tab's own thread, where the log may be touched, and drops the connection if the tab is
    // destroyed.
    connect(w.get(), &PulseEngineThread::pace_warning, this,
            [this](double requested, double achieved, qint64 late) { _on_pace_warning(requested, achieved, late); });
    return w;
}

void MemLtpTab::_clear_for_run() {
    // The curves go first, and with them every reading of the old reads.
    axis_g->clear();
    _curves.clear();
    // It pointed into the map just emptied. Null also forces the next read to look its curve up,
    // even if its phase equals the last one of the previous run.
    _last = nullptr;
    _collected.clear();
}

void MemLtpTab::_log_started(const RunParams& params) { _log(mem_ltp_started_line(params)); }

// Stores the read first, then finds or creates the curve of its phase, then reports the growth to
// the plot. Creation happens at the first read of a phase, so a phase without pulses has no curve.
void MemLtpTab::_on_point(const PointRecord& pt) {
    const MemLtpRead read = mem_ltp_read_of(pt);
    const std::int64_t cycle = read.cycle - 1;
    // Taken before the push, so it is the row that the new read is about to get.
    const std::size_t row = _collected.size();
    _collected.push_back(read);
    // The map is searched only when the phase changes: with 50 pot and 50 dep pulses that is twice
    // a cycle, not once a read.
    if (!_last || read.phase != _last_phase) {
        auto it = _curves.find(read.phase.str());
        if (it == _curves.end()) {
            // Any word other than "pot", an empty one included, gets the second pen and marker.
            const int pen = read.phase == "pot" ? 0 : 1;
            // Named as the first cycle's curve always was.
            const QString name = read.phase == "pot" ? QStringLiteral("potentiation") : QStringLiteral("depression");
            // Both markers are made together and kept across runs. The starting size of -1 matches
            // no real size, so the first curve makes them.
            if (_dots_size != _dot_size) {
                _dots = {curve_dots(0, _dot_size), curve_dots(1, _dot_size)};
                _dots_size = _dot_size;
            }
            QCPCurve* c = axis_g->curve({_pens[static_cast<std::size_t>(pen)], _dots[static_cast<std::size_t>(pen)], name});
            // Nothing on the plot is ever selected: no decoration to keep.
            c->setSelectionDecorator(nullptr);
            // A cycle of one read this phase is a line of one point: a dot.
            if (auto* pc = qobject_cast<PlotCurve*>(c)) pc->lone_dot = DEFAULT_DOT_SIZE;
            // A last cycle of -1 differs from the first cycle, 0, so the first read opens a new
            // stretch.
            it = _curves.emplace(read.phase.str(), PhaseCurve{c, {}, -1}).first;
            // The reader below keeps this pointer beyond the call, so it must be the address of
            // the map's entry, not of a local copy.
            PhaseCurve* curve = &it->second;
            // One stretch a cycle is expected. The cap of 1 << 20, which is 1,048,576, limits what
            // is set aside in advance; it does not limit the number of cycles.
            if (_run_cycles > 0) curve->points.reserve(static_cast<std::size_t>(std::min<std::int64_t>(_run_cycles, 1 << 20)));
            // A redraw reads its points by the thousand: a packed read gives
            // its pulse number and conductance without the rest of the read.
            axis_g->read(c, [this, curve](int i) {
                // Turns a point of this curve into a row of all reads. With 2 pot and 1 dep pulses
                // a cycle, the pot curve's points 0 and 1 are rows 0 and 1, point 2 is the gap and
                // point 3 is row 3, drawn at pulse 4.
                const std::optional<std::size_t> k = curve->points.row(i);
                if (!k) {
                    // The gap between two cycles' stretches.
                    const double nan = std::numeric_limits<double>::quiet_NaN();
                    // QCustomPlot breaks a line at a NaN point, which keeps two cycles from being
                    // joined.
                    return CurvePoint{nan, nan};
                }
                // For a packed read the row is the pulse index, hence k + 1. A read kept whole may
                // carry another index, so the path below uses the one stored with it.
                if (const MemLtpCodec::Packed* q = _collected.packed(*k))
                    return CurvePoint{static_cast<double>(*k + 1), _collected.codec().g(*q)};
                const MemLtpRead r = _collected[*k];
                return CurvePoint{static_cast<double>(r.idx + 1), r.g};
            });
        }
        // Both are set together: the word is what the next read is compared with, the pointer is
        // what it reuses on a match.
        _last_phase = read.phase.str();
        _last = &it->second;
    }
    PhaseCurve& curve = *_last;
    // A read of the same cycle right after the curve's last one goes on
    // with its line; a new cycle (or a read after another phase's) starts a
    // line of its own.
    const int count = curve.points.add(row, cycle == curve.last_cycle);
    // Updated only after the comparison above. With no depression pulses the phase never changes,
    // and this number alone separates one cycle's line from the next.
    curve.last_cycle = cycle;
    // One point more on its curve (two across a gap), never the whole series again.
    axis_g->grew(curve.item, count);
}

void MemLtpTab::_on_pace_warning(double requested_s, double achieved_s, qint64 late) {
    _log(mem_ltp_pace_line(requested_s, achieved_s, late), ORANGE);
}

void MemLtpTab::_log_done() {
    // The last points drawn now and the view fitted, before the screenshot.
    _draw_last(axis_g, plot);
    _log(mem_ltp_done_line(_collected.size()));
}

// ---- Saving -------------------------------------------------------------------------------

void MemLtpTab::_save() {
    // Without a worker of this type there are no parameters and no report to describe, so nothing
    // is written.
    PulseEngineThread* w = worker_as<PulseEngineThread>();
    if (!w) return;
    const CsvRows rows = csv_rows_of(_collected, [](const MemLtpRead& p) { return mem_ltp_csv_row(p); });
    // Points into the worker's own report and is null when there is none. It stays usable through
    // the save, because only the report's step rows are emptied, and only afterwards.
    const PulseReport* report = w->pulse_report ? &*w->pulse_report : nullptr;
    // A run that a time-out or a lost port ended is saved as stopped
    // short, with what ended it.
    // The per-pulse record after the CSV, named in the metadata once written.
    _save_run("mem_ltp", MEM_LTP_CSV_HEADER, rows, MEM_LTP_MD_TITLE, [&] {
        return mem_ltp_metadata_sections(w->params, report, std::nullopt, w->ended_early(), _collected.size(),
                                         _run_end_items());
    }, {_pulse_record_file(report, w->pulse_report ? &*w->pulse_report : nullptr)});
    // Written (or not): nothing reads the pulses' rows again.
    if (w->pulse_report) w->pulse_report->steps = StepRows();
}

}  // namespace tamso
