/*
 * Turns the form's fields into the parameters of one run, hands them to a worker, and keeps, plots
 * and saves the cycles that come back. _collect_params converts the entered milliseconds to
 * seconds and checks them. _clear_for_run makes fresh curves, and _make_worker then ties the store
 * to the run's read bias before it creates the worker. A reported cycle enters through _on_point
 * into _collected, and the curves, the CSV rows and the final count are taken from there. _save
 * comes last and works from the worker's own parameters and pulse report, not from the form.
 */
#include "gui/tabs/module_mem_endurance.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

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

const QString ORANGE = QStringLiteral("orange");

// Run parameters hold times in seconds while the form and the texts show milliseconds: 0.01 is
// written as the text for 10.
std::string ms_g(double seconds) { return fmt_g(seconds * 1000.0); }

}  // namespace

double _absclip(double i) {
    // Tested first because a comparison with NaN is false: without this line the last return would
    // turn a missing reading into LOG_FLOOR and draw it as a point. With it, -2e-6 gives 2e-6, 0
    // gives LOG_FLOOR and NaN stays NaN.
    if (std::isnan(i)) return i;
    const double a = std::fabs(i);
    return a > LOG_FLOOR ? a : LOG_FLOOR;
}

// ---- Texts of a run -----------------------------------------------------------------------

std::string endurance_started_line(const RunParams& p) {
    std::string line = "Mem endurance started — " + ch_name(static_cast<int>(get_int(p, "channel"))) + ", " +
                       std::to_string(get_int(p, "cycles")) + " SET/RESET cycles, I cc " +
                       iv_limit_text(get_double(p, "compliance"), get_opt_double(p, "neg_compliance"));
    // The flag decides, not the presence of the gate keys: _collect_params records a gate channel
    // for a 2-terminal run too, and naming it here would report a gate that the run does not use.
    if (get_bool(p, "three_terminal", false))
        line += ", gate " + ch_name(static_cast<int>(get_int(p, "gate_channel"))) + " held at " +
                fmt_g(get_double(p, "gate_base_v", 0.0)) + " V";
    return line;
}

std::optional<std::string> endurance_interval_warning(double interval_s, double widest_s, double settle_s,
                                                      double read_s) {
    return pace_warnings::interval_warning(interval_s, widest_s, settle_s, read_s, "The run will cycle");
}

std::string endurance_pace_warning(double requested_s, double achieved_s, std::int64_t late) {
    return pace_warnings::late_warning(requested_s, achieved_s, late,
                                       "An endurance cycle is two pulses, so this is also the SET→RESET spacing; "
                                       "the saved metadata records both numbers.");
}

std::string endurance_done_line(std::size_t n_collected) {
    return "Mem endurance done — " + std::to_string(n_collected) + " cycles";
}

// ---- Result files -------------------------------------------------------------------------

EndurancePoint endurance_point_of(const PointRecord& pt) {
    // Stands in for a reading that is absent or not a number in the record, so one bad value
    // leaves a gap in its own column and the rest of the cycle is kept.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    auto number = [&](const char* key) {
        const auto it = pt.find(key);
        return it != pt.end() && it->is_number() ? it->get<double>() : nan;
    };
    // A record without a numeric cycle counts as cycle 0. On any row but the first that no longer
    // matches the row's place, so such a point cannot be rebuilt from its packed form.
    const auto c = pt.find("cycle");
    const std::int64_t cycle = c != pt.end() && c->is_number() ? c->get<std::int64_t>() : 0;
    return EndurancePoint{cycle, number("i_lrs"), number("i_hrs"), number("g_lrs"), number("g_hrs")};
}

// Drops the cycle and both conductances without looking at them. That loses nothing only if
// unpack, given the same row, returns an equal point, and same is the test for that.
std::optional<EnduranceCodec::Packed> EnduranceCodec::pack(const EndurancePoint& p, std::size_t) const {
    return Packed{p.i_lrs, p.i_hrs};
}

// Rebuilds what pack left out: the row number becomes the cycle, and the conductances follow from
// the currents and the run's bias. Row 4 with 1e-5 A read at 0.1 V comes back as cycle 4 with
// about 1e-4 S. With v_read still NaN the conductances cannot be recovered this way.
EndurancePoint EnduranceCodec::unpack(const Packed& q, std::size_t k) const {
    return EndurancePoint{static_cast<std::int64_t>(k), q.i_lrs, q.i_hrs, conductance(q.i_lrs, v_read),
                          conductance(q.i_hrs, v_read)};
}

// Compares the bits of the readings instead of using ==, under which a NaN differs from itself and
// a cycle with a missing reading could never match its rebuilt form. A conductance that differs in
// its last bit counts as different, so packing never rounds a saved value.
bool EnduranceCodec::same(const EndurancePoint& a, const EndurancePoint& b) {
    return a.cycle == b.cycle && same_bits(a.i_lrs, b.i_lrs) && same_bits(a.i_hrs, b.i_hrs) &&
           same_bits(a.g_lrs, b.g_lrs) && same_bits(a.g_hrs, b.g_hrs);
}

// The order of the values must stay that of ENDURANCE_CSV_HEADER, since nothing here ties a value
// to its column name. The cycle is written as reported, from 0, while the plot counts from 1: the
// first CSV row is the point drawn at 1.
CsvRow endurance_csv_row(const EndurancePoint& pt) {
    return {Record(pt.cycle), Record(pt.i_lrs), Record(pt.i_hrs), Record(pt.g_lrs), Record(pt.g_hrs)};
}

std::vector<CsvRow> endurance_csv_rows(const std::vector<EndurancePoint>& points) {
    std::vector<CsvRow> rows;
    rows.reserve(points.size());
    for (const auto& pt : points) rows.push_back(endurance_csv_row(pt));
    return rows;
}

std::string endurance_interval_meta(const RunParams& p) { return ms_g(get_double(p, "pulse_interval", 0.0)) + " ms"; }

// Builds the sections from the parameters and, where there is one, the engine's report. A null r
// is allowed: the items measured during the run then show a dash, while the requested values are
// still written.
MetaSections endurance_metadata_sections(const RunParams& p, const PulseReport* r,
                                         const std::optional<std::string>& pulse_record, bool aborted,
                                         std::size_t n_collected, const MetaItems& run_end) {
    // A 2-terminal run writes "-" for the gate items, whatever gate channel the parameters carry.
    // The long dash below has another meaning: a value that was not measured.
    const bool three_terminal = get_bool(p, "three_terminal", false);
    const std::string interval = endurance_interval_meta(p);
    const std::string dash = "—";
    MetaSections out;
    out.emplace_back(
        "Measurement",
        MetaItems{{"Module", "Memristor endurance"},
                  {"Device", three_terminal ? "3-terminal" : "2-terminal"},
                  {"Channel (drain/read)", ch_meta(static_cast<int>(get_int(p, "channel"))).value_or("")},
                  {"Gate channel",
                   three_terminal ? ch_meta(static_cast<int>(get_int(p, "gate_channel"))).value_or("") : "-"},
                  {"Gate bias", three_terminal ? fmt_g(get_double(p, "gate_base_v", 0.0)) + " V" : "-"},
                  {"V_set", fmt_repr(get_double(p, "v_set")) + " V"},
                  {"SET width", ms_g(get_double(p, "set_width", 0.0)) + " ms"},
                  {"V_reset", fmt_repr(get_double(p, "v_reset")) + " V"},
                  {"RESET width", ms_g(get_double(p, "reset_width", 0.0)) + " ms"},
                  {"# cycles", get_int(p, "cycles")},
                  {"V_read", fmt_repr(get_double(p, "v_read")) + " V"},
                  {"Read settle", ms_g(get_double(p, "read_settle", 0.0)) + " ms"},
                  {"Pulse interval", interval + " (per pulse)"}});

    out.emplace_back("Source / Sense", run_meta::source_sense_items(p, true));

    // A report can exist without a measured interval, which is then NaN. Only that item falls back
    // to the dash; the late count and the widths still come from the report. An achieved 1.0005 s
    // is written as 1000.5 ms.
    const bool achieved = r && !std::isnan(r->achieved_interval_s);
    out.emplace_back(
        "Timing",
        MetaItems{{"Timer", "Qt.PreciseTimer phase machine, worker-thread event loop"},
                  {"Requested interval", interval},
                  {"Interval achieved", achieved ? fmt_fixed(r->achieved_interval_s * 1000.0, 1) + " ms" : dash},
                  {"Late pulses", r ? std::to_string(r->late) + " of " + std::to_string(r->n) : dash},
                  {"Width achieved", r ? r->width_summary() : dash},
                  {"Pulse record", pulse_record.value_or("not written")},
                  {"Pulse record note",
                   "one row per pulse: requested amplitude and width, the width measured at the phase boundary, "
                   "and when it started. NOT a sampled waveform — one point per boundary, not a trace"}});

    // This is the number of cycles collected, while "# cycles" under Measurement is the number
    // asked for. A run of 100 stopped after 37 shows both, and "aborted" tells why they may
    // differ.
    MetaItems points{{"Total cycles", static_cast<std::int64_t>(n_collected)},
                     {"aborted", aborted ? "true" : "false"}};
    points.insert(points.end(), run_end.begin(), run_end.end());
    out.emplace_back("Points", std::move(points));
    return out;
}

// ---- The tab ------------------------------------------------------------------------------

MemEnduranceTab::MemEnduranceTab(LogPanel* log_panel, QWidget* parent) : CollectingTab(log_panel, parent) {
    _build_ui();
}

MemEnduranceTab::~MemEnduranceTab() = default;

void MemEnduranceTab::_build_ui() {
    using namespace page_parts;
    // Puts label, field and unit into columns 0 to 2 of one row. A null unit leaves column 2
    // empty, as for the cycle count, which has none.
    auto row = [](QGridLayout* g, int r, QLabel* l, QWidget* field, const char* unit) {
        g->addWidget(l, r, 0);
        g->addWidget(field, r, 1);
        if (unit) g->addWidget(new QLabel(QString::fromUtf8(unit)), r, 2);
    };

    // Pulse scheme.
    QGridLayout* pg = build_pulse_box();
    // The names given to line_edit here are the strings that key the bounds at the end of this
    // method, so a renamed field has to be renamed there as well.
    le_vset = line_edit("le_vset", "1.5");
    row(pg, 0, plain("V_set (SET):"), le_vset, "V");
    le_set_w = line_edit("le_set_w", "10");
    row(pg, 1, label("SET width:"), le_set_w, "ms");
    le_vreset = line_edit("le_vreset", "-1.5");
    row(pg, 2, plain("V_reset (RESET):"), le_vreset, "V");
    le_reset_w = line_edit("le_reset_w", "10");
    row(pg, 3, label("RESET width:"), le_reset_w, "ms");
    sb_cycles = new QSpinBox;
    named(sb_cycles, "sb_cycles");
    sb_cycles->setMaximumWidth(80);
    // The range has to be set before the value: a new QSpinBox ends at 99 and would clamp the
    // default of 100 to that.
    sb_cycles->setRange(1, 1000000);
    sb_cycles->setValue(100);
    row(pg, 4, label("# cycles:"), sb_cycles, nullptr);
    // The interval counts per pulse: with the defaults, 100 cycles are 200 pulses at 1000 ms, so a
    // run takes about 200 s.
    le_interval = line_edit("le_interval", "1000");
    le_interval->setToolTip(
        tamso::tr("Time from one pulse's start to the next one's. A cycle is TWO\n"
                  "pulses (SET then RESET), so a cycle takes twice this.\n"
                  "\n"
                  "Spacing every pulse equally is the point: the SET->RESET gap and\n"
                  "the RESET->SET gap are the same, which they were not before\n"
                  "2026-08-19 -- each was whatever the preceding read happened to\n"
                  "take.\n"
                  "\n"
                  "Shorter than one step needs is allowed: the run proceeds at the\n"
                  "rate it can manage, counts the late steps and saves both numbers."));
    row(pg, 5, label("Pulse interval:"), le_interval, "ms");
    pg->setColumnStretch(3, 1);

    // Read.
    build_read_box(unit);

    // Source / Sense.
    QGridLayout* cg = build_sense_box();
    // The row numbers are set by hand. The limit rows start at 1, the range rows at 3 and the
    // device row at 5, so a row added to one block means moving those below it.
    add_channel_row(cg, 0, "Channel:");
    add_limit_rows(cg, 1, plain("I cc:"), "1E-2", unit, true, plain);
    add_range_rows(cg, 3, RANGE_OPTIONS(), sampling);
    add_device_row(cg, 5, "3-terminal (gate bias)",
                   "2-terminal: one channel pulses the device and reads it.\n"
                   "3-terminal: a second channel holds the gate at a static bias\n"
                   "while the SET/RESET train goes to the drain. Endurance on a\n"
                   "memtransistor is measured at an operating point, and without a\n"
                   "gate the device is not at one.");
    add_gate_channel_row(cg, 6);
    add_gate_bias_row(cg, 7, unit,
                      "The static operating point. Set once at run start and not\n"
                      "touched again — re-writing it every cycle would add a settling\n"
                      "transient to the one terminal that is meant to be still.");
    add_gate_limit_row(cg, 8, unit);
    // qOverload picks the signal that carries the index, because in Qt 5 currentIndexChanged also
    // exists with the item's text.
    connect(cb_device, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int idx) { _on_device_changed(idx); });
    cg->setColumnStretch(2, 1);

    // Save box and run row.
    _build_save_box(QString::fromLatin1(ENDURANCE_DEFAULT_NAME));
    QHBoxLayout* run_row = _build_run_row();

    // The plot: white background, black axes and text, a faint grid on both
    // axes, the cycle below; log by default.
    plot = current_plot(this);
    plot->setObjectName(QStringLiteral("plot"));
    frame_plot(plot, QStringLiteral("cycle"));
    axis_i = new LogAxisToggle(plot, QStringLiteral("I_read"), QStringLiteral("endurance.i"), QStringLiteral("A"),
                               true, QStringLiteral("{sym} vs cycle, blue = LRS, red = HRS"));

    // The legend is not shown: its items would only cost memory.
    plot->setAutoAddPlottableToLegend(false);

    // Layout: the groups on the left, the plot beside them, the run row below.
    auto* right = new QVBoxLayout;
    right->addWidget(axis_i->checkbox);
    right->addWidget(plot, 1);
    _lay_out_page({gb_pulse, gb_read, gb_sense, gb_save}, right, run_row);

    set_enabled(false);
    // These limits are in the units the fields show (V, A and ms), not in the seconds of the run's
    // parameters. Zero lies within the limits of the widths and the interval here, but
    // _collect_params refuses it when the run is started.
    const Bounds bounds{
        {QStringLiteral("le_vset"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vreset"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vread"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_cc_neg"), {0.0, ICC_MAX}},
        {QStringLiteral("le_set_w"), {0.0, input_check::PULSE_MS_MAX}},
        {QStringLiteral("le_reset_w"), {0.0, input_check::PULSE_MS_MAX}},
        {QStringLiteral("le_interval"), {0.0, input_check::INTERVAL_MS_MAX}},
        {QStringLiteral("le_settle"), {0.0, input_check::PULSE_MS_MAX}},
    };
    guard_all(this, bounds);
}

// ---- Enabling -----------------------------------------------------------------------------

std::vector<QWidget*> MemEnduranceTab::_form_widgets() const { return {gb_pulse, gb_read, gb_sense, gb_save}; }

std::vector<int> MemEnduranceTab::_channels_of(const RunParams& params) const {
    return channel_and_gate_of(params);
}

// ---- Parameters ---------------------------------------------------------------------------

RunParams MemEnduranceTab::_collect_params() {
    namespace ic = input_check;
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };

    // Parsed in the record's key order; a field this run does not use is
    // never read, whatever it holds.
    const bool three_terminal = cb_device->currentIndex() == 1;
    RunParams p = RunParams::object();
    // Channels are numbered from 1 in the parameters, while the boxes count from 0.
    p["channel"] = cb_channel->currentIndex() + 1;
    p["three_terminal"] = three_terminal;
    p["gate_channel"] = cb_gate->currentIndex() + 1;
    p["gate_base_v"] = three_terminal ? ic::volts(text(le_gate_v), "Gate bias") : 0.0;
    // Both branches are wrapped in Record so that the expression has one type. A 2-terminal run
    // stores an empty Record, so readers of this key must look at three_terminal first.
    p["gate_compliance"] = three_terminal ? Record(ic::compliance(text(le_gate_cc), "Gate I cc")) : Record();
    p["gate_neg_compliance"] = Record();
    p["v_set"] = ic::volts(text(le_vset), "V_set");
    // Entered in ms, stored in s: 10 becomes 0.01. A width of zero is refused by the parser, with
    // the field's label in the call.
    p["set_width"] = ic::millis(text(le_set_w), "SET width", {.allow_zero = false}) / 1000.0;
    // The interval gets its own upper limit, as it may be set far apart from what a pulse width
    // allows.
    p["pulse_interval"] =
        ic::millis(text(le_interval), "Pulse interval", {.hi = ic::INTERVAL_MS_MAX, .allow_zero = false}) / 1000.0;
    p["v_reset"] = ic::volts(text(le_vreset), "V_reset");
    p["reset_width"] = ic::millis(text(le_reset_w), "RESET width", {.allow_zero = false}) / 1000.0;
    p["cycles"] = static_cast<std::int64_t>(sb_cycles->value());
    p["v_read"] = ic::volts(text(le_vread), "V_read");
    p["read_settle"] = ic::millis(text(le_settle), "Read settle") / 1000.0;
    p["compliance"] = ic::compliance(text(le_cc), "I cc");
    // Left empty unless the asymmetric box is ticked. The empty value is what tells later code
    // that one limit serves both signs, so it must not be replaced by a zero.
    p["neg_compliance"] = cb_cc_asym->isChecked() ? Record(ic::compliance(text(le_cc_neg), "Negative I cc")) : Record();
    p["range"] = page_parts::chosen_range(cb_range, RANGE_OPTIONS());
    p["nplc"] = sampling->nplc();
    p["autozero"] = sampling->autozero();

    // The record's own checks, on the converted values.
    auto out_of_range = [](const std::string& key, double v) {
        return ValueError(key + "=" + fmt_repr(v) + " out of ±" + fmt_g(V_OUT_MAX) + "V range");
    };
    for (const char* key : {"v_set", "v_reset", "v_read"})
        if (std::fabs(get_double(p, key)) > V_OUT_MAX) throw out_of_range(key, get_double(p, key));
    // Written as !(x > 0) and not x <= 0, so that a NaN is refused too. The interval check below
    // does the same.
    for (const char* key : {"set_width", "reset_width"})
        if (!(get_double(p, key) > 0)) throw ValueError(std::string(key) + " must be positive");
    const double interval = get_double(p, "pulse_interval");
    const double settle = get_double(p, "read_settle");
    const double widest = std::max(get_double(p, "set_width"), get_double(p, "reset_width"));
    if (!(interval > 0)) throw ValueError("Pulse interval must be positive");
    if (settle < 0) throw ValueError("Read settle cannot be negative");
    // Only an interval shorter than the pulse itself is an error: 5 ms against a 10 ms pulse stops
    // here. An interval of exactly 10 ms passes, though it leaves no time for settling and
    // reading, and is left to the warning further down.
    if (interval < widest)
        throw ValueError("Pulse interval (" + ms_g(interval) + " ms) is shorter than the widest pulse (" + ms_g(widest) +
                         " ms) — check the units");
    const double nplc = get_double(p, "nplc");
    if (nplc < 0.01 || nplc > 100) throw ValueError("NPLC out of range: " + fmt_repr(nplc));
    // Checked only for a 3-terminal run. In a 2-terminal run the unused gate box may well show the
    // same channel, and that must not block the start.
    if (three_terminal) {
        if (get_int(p, "gate_channel") == get_int(p, "channel"))
            throw ValueError("Gate channel and read (drain) channel are the same (" +
                             ch_name(static_cast<int>(get_int(p, "channel"))) +
                             ") — a 3-terminal measurement needs two channels");
        if (std::fabs(get_double(p, "gate_base_v")) > V_OUT_MAX)
            throw out_of_range("gate_base_v", get_double(p, "gate_base_v"));
    }
    // Two pulses a cycle: a count the engine would refuse is refused here,
    // before the run is started.
    check_pulse_count(2.0 * static_cast<double>(get_int(p, "cycles")), "cycles");

    // Legal but poor values, after every check has passed.
    if (three_terminal)
        if (auto w = validate_compliance(get_double(p, "gate_compliance"), "Gate compliance")) _log(*w, ORANGE);
    // The key is put in front of the text because both widths can earn the same warning, and the
    // log has to tell them apart.
    for (const char* key : {"set_width", "reset_width"})
        if (auto w = pulse_floor_warning(get_double(p, key))) _log(std::string(key) + ": " + *w, ORANGE);
    _warn_if_the_interval_cannot_hold_a_step(p);
    if (auto w = validate_compliance(get_double(p, "compliance"), "Compliance")) _log(*w, ORANGE);
    if (auto w = validate_nplc(nplc)) _log(*w, ORANGE);
    if (const auto neg = get_opt_double(p, "neg_compliance"))
        if (auto w = validate_compliance(*neg, "Negative compliance")) _log(*w, ORANGE);
    return p;
}

void MemEnduranceTab::_warn_if_the_interval_cannot_hold_a_step(const RunParams& p) {
    // SET and RESET share one interval: the longer pulse bounds the run.
    const double widest = std::max(get_double(p, "set_width"), get_double(p, "reset_width"));
    // The pulse times come from p but the read time comes from the sampling control as it stands
    // now. The two belong together only if p was just collected from the form, as in
    // _collect_params.
    if (auto w = endurance_interval_warning(get_double(p, "pulse_interval"), widest, get_double(p, "read_settle"),
                                            sampling->read_time_s()))
        _log(*w, ORANGE);
}

// ---- The run ------------------------------------------------------------------------------

std::unique_ptr<MeasurementThread> MemEnduranceTab::_make_worker(const ChannelDrivers& d, RunParams params) {
    // The cycles (none yet: the run was cleared just before) are kept
    // against this run's read bias, which gives each conductance back from
    // its current.
    _collected.clear(EnduranceCodec{get_double(params, "v_read")});
    // Both the bias above and this count are taken out before params is moved into the worker;
    // after the move its content can no longer be relied on.
    const std::int64_t cycles = get_int(params, "cycles");
    // Reserves room for the whole run, so that storing a cycle need not move the earlier ones. The
    // test keeps a negative count from turning into a huge size in the cast.
    if (cycles > 0) _collected.reserve(static_cast<std::size_t>(cycles));
    auto w = std::make_unique<MemEnduranceThread>(d, std::move(params), run_endurance);
    // With the tab as the receiver, Qt runs the lambda in the tab's thread even if the signal is
    // sent from another one, so it may write to the log. The connection also ends when either
    // object is destroyed.
    connect(w.get(), &MemEnduranceThread::pace_warning, this,
            [this](double requested, double achieved, qint64 late) { _on_pace_warning(requested, achieved, late); });
    return w;
}

void MemEnduranceTab::_clear_for_run() {
    // Every curve goes first, and with them every reading of the old
    // cycles; the two of this run are made anew and the view fits their
    // points as they come.
    axis_i->clear();
    _collected.clear();
    // Builds one curve for either state. The two member pointers name the same current in the two
    // forms a cycle can be kept in, and they must be passed as a matching pair, or a curve would
    // mix LRS and HRS readings.
    auto make = [this](int pen, const QString& name, double EndurancePoint::*current,
                       double EnduranceCodec::Packed::*packed) {
        QCPCurve* c = axis_i->curve({curve_pen(pen), std::nullopt, name});
        // Nothing on the plot is ever selected: no decoration to keep.
        c->setSelectionDecorator(nullptr);
        // The cycles are drawn counted from 1. A redraw reads its points by
        // the thousand: a packed cycle gives its current (its cycle is its
        // row) without the rest of the cycle.
        axis_i->read(c, [this, current, packed](int i) {
            const auto k = static_cast<std::size_t>(i);
            // Null means that this row is kept whole, and the code below then reads the full
            // point. Both ways give the same x for a packed cycle, because its cycle equals its
            // row: row 0 is drawn at 1.
            if (const EnduranceCodec::Packed* q = _collected.packed(k))
                return CurvePoint{static_cast<double>(k + 1), _absclip(q->*packed)};
            const EndurancePoint p = _collected[k];
            return CurvePoint{static_cast<double>(p.cycle + 1), _absclip(p.*current)};
        });
        return c;
    };
    // The pen numbers have to agree with the colours named in the axis title set in _build_ui,
    // blue for LRS and red for HRS, as no legend is shown to correct a mismatch.
    _curve_lrs = make(0, QStringLiteral("LRS"), &EndurancePoint::i_lrs, &EnduranceCodec::Packed::i_lrs);
    _curve_hrs = make(1, QStringLiteral("HRS"), &EndurancePoint::i_hrs, &EnduranceCodec::Packed::i_hrs);
}

void MemEnduranceTab::_log_started(const RunParams& params) { _log(endurance_started_line(params)); }

void MemEnduranceTab::_on_point(const PointRecord& pt) {
    // Covers a point that arrives before any run has made the curves. It must come before the
    // point is stored, because _clear_for_run empties _collected and would drop it.
    if (!_curve_lrs) _clear_for_run();
    _collected.push_back(endurance_point_of(pt));
    // Each curve reads one point more, never the whole series again: the
    // plot fits and redraws at most once a screen frame, however long the
    // run.
    const int n = static_cast<int>(_collected.size());
    // Called after the push, since the curve's reader looks the new row up in _collected: with n =
    // 5 the last row read is 4, which must already be there.
    axis_i->grew(_curve_lrs, n);
    axis_i->grew(_curve_hrs, n);
}

void MemEnduranceTab::_on_pace_warning(double requested_s, double achieved_s, std::int64_t late) {
    _log(endurance_pace_warning(requested_s, achieved_s, late), ORANGE);
}

void MemEnduranceTab::_on_info(const QString& text) { log->append(text); }

void MemEnduranceTab::_log_done() {
    // The last points drawn now, before the screenshot is taken.
    _draw_last(axis_i, plot);
    // Counts what was stored, not what was asked for, so a run stopped early reports its true
    // number of cycles.
    _log(endurance_done_line(_collected.size()));
}

// ---- Saving -------------------------------------------------------------------------------

void MemEnduranceTab::_save() {
    // Before the first run there is no worker, hence no parameters to describe and nothing to
    // save.
    MemEnduranceThread* w = endurance_worker();
    if (!w) return;
    const CsvRows rows = csv_rows_of(_collected, [](const EndurancePoint& p) { return endurance_csv_row(p); });
    // Points into the worker's own report and does not copy it, so it is valid only while the
    // worker and its pulse_report stay in place. It is null when the engine left no report, which
    // the metadata accepts.
    const PulseReport* report = w->pulse_report ? &*w->pulse_report : nullptr;
    // A run that a time-out or a lost port ended is saved as stopped
    // short, with what ended it.
    // The per-pulse record beside the CSV, named in the metadata once written.
    _save_run(ENDURANCE_DEFAULT_NAME, ENDURANCE_CSV_HEADER, rows, ENDURANCE_MD_TITLE, [&] {
        return endurance_metadata_sections(w->params, report, std::nullopt, w->ended_early(), _collected.size(),
                                           _run_end_items());
    }, {_pulse_record_file(report, w->pulse_report ? &*w->pulse_report : nullptr)});
    // Written (or not): nothing reads the pulses' rows again.
    if (w->pulse_report) w->pulse_report->steps = StepRows();
}

}  // namespace tamso
