/*
 * Turns a pulse-train form into a measurement on a worker thread and collects the readings into a
 * live trace, a PPF plot and saved files. _collect_params converts field texts, mostly in
 * milliseconds, into a record in seconds; _make_worker hands it to the thread, whose signals bring
 * back trace starts and scores. All traces of a run share one row list, _collected, with
 * _trace_first marking where the current trace begins and _delays telling which delay each stretch
 * of rows had. These three must change together: _trace_first is set before _read_trace binds the
 * curve, and _save rebuilds full rows from _collected and _delays.
 */
#include "gui/tabs/module_synaptic_epsc_ppf.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include <qcustomplot.h>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/fit_label.hpp"
#include "gui/base/frame_gate.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/plot_curve.hpp"
#include "gui/base/plot_ticks.hpp"
#include "gui/base/scroll_column.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/run_meta.hpp"
#include "pulse/epsc_score.hpp"

namespace tamso {

namespace {

const QString ORANGE = QStringLiteral("orange");
const QString RED = QStringLiteral("red");
const QString GREEN = QStringLiteral("#080");

// Seconds as the run's texts give milliseconds: 0.05 s + 0.1 s reads 150.
std::string ms_g(double seconds) { return fmt_g(seconds * 1000.0); }

// The separator depends on whether anything has been written yet, so {0.05, 0.1} gives "50, 100
// ms" with the unit once at the end. An empty list gives just " ms".
std::string joined_ms(const std::vector<double>& values) {
    std::string out;
    for (double v : values) out += (out.empty() ? "" : ", ") + ms_g(v);
    return out + " ms";
}

}  // namespace

// ---- Checks of a run ----------------------------------------------------------------------

std::string epsc_last_pulse_refusal(double delay_s, double end_s, double duration_s) {
    // All three arguments are seconds, but the delay is printed in milliseconds, as the user typed
    // it. A delay of 0.1, an end of 3.3 and a duration of 3 read as a 100 ms delay, 3.300 s and 3
    // s.
    return "With a " + ms_g(delay_s) + " ms delay the last pulse ends at " + fmt_fixed(end_s, 3) + " s, past the " +
           fmt_g(duration_s) + " s measurement time.";
}

// Checks how the values of a finished record fit together and throws ValueError on the first
// misfit. It reads the "delays" list rather than the single "delay", so _collect_params has to
// store that list before calling here.
void epsc_check_record(const RunParams& p) {
    const double step = get_double(p, "step");
    const double start = get_double(p, "start");
    const double width = get_double(p, "width");
    const double duration = get_double(p, "duration");
    const std::int64_t n_pulses = get_int(p, "n_pulses");
    const std::vector<double> delays = get_double_list(p, "delays");
    // Start, width and each delay are held against the sample step before the pulse end is worked
    // out, so a timing off the grid is reported ahead of a train that is too long.
    if (auto refusal = check_grid(start, step, "Pulse start")) throw ValueError(*refusal);
    if (auto refusal = check_grid(width, step, "Pulse width")) throw ValueError(*refusal);
    for (double d : delays)
        if (auto refusal = check_grid(d, step, "Delay between pulses")) throw ValueError(*refusal);
    // Each delay of a sweep is tested, because a longer gap pushes the second pulse later. With a
    // 3 s start and two 0.1 s pulses, a 0.1 s gap ends the train at 3.3 s and a 0.8 s gap at 4 s.
    for (double d : delays) {
        // Compared to within rounding: an end on the measurement time is
        // inside it, however the sum happens to round.
        const double end = last_pulse_end(start, n_pulses, width, d);
        if (ends_after(end, duration, step)) throw ValueError(epsc_last_pulse_refusal(d, end, duration));
    }
    // A sweep plots one A2 / A1 ratio per delay, which takes exactly one pair. Without a sweep
    // other pulse counts pass this check.
    if (get_bool(p, "sweep") && n_pulses != 2) throw ValueError("A Δt sweep needs exactly 2 pulses");
}

// ---- Texts of a run -----------------------------------------------------------------------

QString epsc_derived_text(const std::string& width_ms, const std::string& delay_ms, const std::string& step_ms,
                          const std::string& n_pulses) {
    namespace ic = input_check;
    // Parsed from the raw field texts, not from a record, because the label has to follow typing
    // long before a run is collected. Milliseconds become seconds here, as they do in
    // _collect_params.
    double width = 0, delay = 0, step = 0;
    std::int64_t n = 0;
    // These four calls use the same limits as _collect_params. Change them in both places, or the
    // label will describe a value that the run refuses.
    try {
        width = ic::millis(width_ms, "Pulse width", {.allow_zero = false}) / 1000.0;
        delay = ic::millis(delay_ms, "Delay between pulses", {.hi = ic::INTERVAL_MS_MAX}) / 1000.0;
        step = ic::millis(step_ms, "Sample interval", {.hi = ic::INTERVAL_MS_MAX, .allow_zero = false}) / 1000.0;
        n = ic::count(n_pulses, "Number of pulses");
    } catch (const ValueError&) {
        // A half-typed number is normal while the user edits, so it blanks the label instead of
        // raising a message. One bad field among the four is enough.
        return {};
    }
    // A single pulse has no partner and so no interval to show. The width, delay and step must
    // still have parsed to get this far.
    if (n < 2) return tamso::tr(QString::fromUtf8("Number of pulses = 1 → EPSC. No PPF index."));
    // The delay is the gap from the end of one pulse to the start of the next, so the onset
    // interval adds the width: 100 ms wide with a 100 ms gap gives 200 ms.
    const double dt = onset_interval(width, delay);
    const std::int64_t between = samples_between_pulses(width, delay, step);
    QString text = tr_fill(QString::fromUtf8("Δt (onset to onset) = {dt:g} ms.  Samples between pulses: {n}."),
                           {{QStringLiteral("dt"), dt * 1000.0}, {QStringLiteral("n"), between}});
    // Zero or one sample gets the strong warning, two or three the milder one, and four or more
    // none. The order of the tests matters, since a count of 1 would also satisfy the second.
    if (between <= 1)
        text += QStringLiteral("  ") +
                tr_fill(QString::fromUtf8("⚠ only {n} sample between the pulses — A1 is a single point, no peak to find."),
                        {{QStringLiteral("n"), between}});
    else if (between < 4)
        text += QStringLiteral("  ") + tr_fill(QString::fromUtf8("⚠ {n} samples between the pulses — A1 is approximate."),
                                               {{QStringLiteral("n"), between}});
    return text;
}

// Any "pulse_on" other than "gate" is worded as the read/drain terminal, which fits 2-terminal
// runs, where _collect_params stores "read". The delay count is added for a sweep and left out
// otherwise.
std::string epsc_started_line(const RunParams& p, std::size_t n_delays) {
    std::string line = std::string("EPSC/PPF started — ") + (get_bool(p, "three_terminal") ? "3-terminal" : "2-terminal") +
                       ", pulse on the " + (get_string(p, "pulse_on") == "gate" ? "gate" : "read/drain terminal") + ", " +
                       std::to_string(get_int(p, "n_pulses")) + " pulse(s), " + ms_g(get_double(p, "width")) +
                       " ms wide, step " + ms_g(get_double(p, "step")) + " ms";
    if (get_bool(p, "sweep")) line += ", Δt sweep of " + std::to_string(n_delays);
    return line;
}

// The interval is shown in milliseconds although the row keeps seconds. Late ticks are added only
// when there are some, so an ordinary line stays short.
std::string epsc_score_line(const PpfRow& row) {
    std::string line = "Δt " + ms_g(row.dt) + " ms → A1 " + fmt_exp(row.a1, 3) + " A, A2 " + fmt_exp(row.a2, 3) +
                       " A, PPF " + fmt_fixed(row.index, 3);
    if (row.late != 0) line += "  (" + std::to_string(row.late) + " late ticks)";
    return line;
}

std::string epsc_late_line(std::int64_t late) { return std::to_string(late) + " late tick(s) in this run"; }

std::string epsc_done_line(std::size_t n_points, std::size_t n_ppf) {
    return "EPSC/PPF done — " + std::to_string(n_points) + " points, " + std::to_string(n_ppf) + " PPF value(s)";
}

// ---- Result files -------------------------------------------------------------------------

EpscPoint epsc_point_of(const PointRecord& pt) {
    // A key that is absent or not a number becomes NaN instead of throwing. A tick without a
    // usable reading therefore keeps its row, and later rows keep their positions.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    auto number = [&](const char* key) {
        const auto it = pt.find(key);
        return it != pt.end() && it->is_number() ? it->get<double>() : nan;
    };
    return EpscPoint{number("dt"), number("t"), number("level"), number("i")};
}

// Drops the delay, which is the same for a whole trace; the tab keeps it apart in _delays.
EpscRead epsc_read_of(const PointRecord& pt) {
    const EpscPoint p = epsc_point_of(pt);
    return EpscRead{p.t, p.level, p.i};
}

// The order of these four values is the column order under EPSC_CSV_HEADER, so the two must change
// together. The partial file and the final save both build their rows here and so agree.
CsvRow epsc_csv_row(const EpscPoint& pt) { return {Record(pt.delay), Record(pt.t), Record(pt.level), Record(pt.i)}; }

std::vector<CsvRow> epsc_csv_rows(const std::vector<EpscPoint>& points) {
    std::vector<CsvRow> rows;
    rows.reserve(points.size());
    for (const auto& pt : points) rows.push_back(epsc_csv_row(pt));
    return rows;
}

// Column order must match EPSC_PPF_CSV_HEADER. The interval is written in seconds, unlike in the
// log line.
std::vector<CsvRow> epsc_ppf_csv_rows(const std::vector<PpfRow>& rows) {
    std::vector<CsvRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({Record(r.dt), Record(r.a1), Record(r.a2), Record(r.index), Record(r.late)});
    return out;
}

std::optional<PpfRow> epsc_ppf_row_of(const DelayScore& score, double width_s) {
    if (!has_value(score, "index")) return std::nullopt;
    return PpfRow{onset_interval(width_s, get_double(score, "delay")), get_double(score, "a1"), get_double(score, "a2"),
                  get_double(score, "index"), get_int(score, "late", 0)};
}

// Formats the record a run was started with, plus what was learned during it: the timing summary,
// the late total and how it ended. Everything numeric in the record is in seconds, volts or plain
// counts and gets its unit here.
MetaSections epsc_metadata_sections(const RunParams& p, const std::string& timing, std::int64_t late_total,
                                    bool aborted, const MetaItems& run_end) {
    const bool three_terminal = get_bool(p, "three_terminal");
    // Stands in for items that do not apply, so the 2-terminal and 3-terminal files list the same
    // items. The record holds gate values even in 2-terminal mode, and printing them would suggest
    // a gate that was not driven.
    const std::string dash = "—";
    const double width = get_double(p, "width");
    const std::vector<double> delays = get_double_list(p, "delays");
    // Built in the order of the delays, so the two lists read side by side: with a 100 ms width,
    // delays of "50, 100 ms" stand above intervals of "150, 200 ms".
    std::vector<double> intervals;
    for (double d : delays) intervals.push_back(onset_interval(width, d));
    MetaSections out;
    out.emplace_back(
        "Measurement",
        MetaItems{{"Module", "Synaptic EPSC / PPF"},
                  {"Method", "Dendrovo timeline (Qt.PreciseTimer, worker-thread event loop)"},
                  {"Timing", timing.empty() ? dash : timing},
                  {"Device", three_terminal ? "3-terminal" : "2-terminal"},
                  {"Read channel", ch_meta(static_cast<int>(get_int(p, "read_ch"))).value_or("")},
                  {"Gate channel", three_terminal ? ch_meta(static_cast<int>(get_int(p, "gate_ch"))).value_or("") : dash},
                  {"Pulsed terminal", get_string(p, "pulse_on") == "gate" ? "gate" : "read / drain"},
                  {"Read bias", fmt_repr(get_double(p, "v_read")) + " V"},
                  {"Gate base", three_terminal ? fmt_repr(get_double(p, "v_gate")) + " V" : dash}});
    out.emplace_back("Pulse scheme", MetaItems{{"Amplitude", fmt_repr(get_double(p, "amp")) + " V"},
                                               {"Width", ms_g(width) + " ms"},
                                               {"Start", ms_g(get_double(p, "start")) + " ms"},
                                               {"Pulses", get_int(p, "n_pulses")},
                                               {"Delay between pulses", joined_ms(delays)},
                                               {"Δt (onset to onset)", joined_ms(intervals)},
                                               {"Sample interval", ms_g(get_double(p, "step")) + " ms"},
                                               {"Measurement time", fmt_repr(get_double(p, "duration")) + " s"}});
    // A record with no "autozero" key is reported as on.
    out.emplace_back(
        "Source / Sense",
        MetaItems{{"Compliance", run_meta::compliance_text(p)},
                  {"Range", run_meta::range_text(p)},
                  {"NPLC", fmt_repr(get_double(p, "nplc"))},
                  {"ADC autozero", get_bool(p, "autozero", true) ? "on" : "off"}});
    // The items describing how the run ended are appended after these two, so the section grows
    // with whatever the caller passes in run_end.
    MetaItems timing_items{{"Late ticks (total)", late_total}, {"aborted", aborted ? "true" : "false"}};
    timing_items.insert(timing_items.end(), run_end.begin(), run_end.end());
    out.emplace_back("Timing", std::move(timing_items));
    return out;
}

// ---- The worker ---------------------------------------------------------------------------

EpscPpfThread::EpscPpfThread(ChannelDrivers drivers_, RunParams params_, QObject* parent)
    : MeasurementThread(std::move(drivers_), std::move(params_), parent) {}

// The namespace is spelled out because this member hides the free function of the same name; an
// unqualified call would find only the member and fail to compile.
std::vector<std::shared_ptr<DriverVSMU>> EpscPpfThread::active_drivers() const {
    return tamso::active_drivers(_d_read, _d_gate, _d_pulse);
}

// Fills the three role pointers from the drivers and the record. _setup_outputs and active_drivers
// read those pointers, so they reflect a run's roles only once this has been called.
void EpscPpfThread::_resolve_drivers() {
    const EpscRoles roles = resolve_drivers(drivers, params);
    _d_read = roles.d_read;
    _d_gate = roles.d_gate;
    _d_pulse = roles.d_pulse;
}

// Relies on the roles stored by _resolve_drivers and does not look them up itself.
void EpscPpfThread::_setup_outputs() {
    auto rep = reporter();
    setup_outputs(*this, _d_read, _d_gate, _d_pulse, params, *rep);
}

// Hands the measurement to run_epsc_ppf and turns its two callbacks into signals. The callbacks
// emit nothing directly: both go through _post_in_order.
void EpscPpfThread::_run_impl() {
    auto rep = reporter();
    // A delay's start and score travel with its points, in their order.
    auto on_started = [this](std::int64_t idx, double delay, std::vector<double> onsets, std::int64_t n_ticks) {
        // The signal carries a QVector, so the onsets are copied once here and the posted lambda
        // keeps its own copy.
        QVector<double> times(onsets.begin(), onsets.end());
        _post_in_order([this, idx, delay, times, n_ticks] { emit run_started(idx, delay, times, n_ticks); });
    };
    // The score is captured by value, since the reference is only good for the length of this
    // callback while the posted lambda may run later.
    auto on_finished = [this](const DelayScore& score) {
        _post_in_order([this, score] { emit run_finished(score); });
    };
    run_epsc_ppf(*this, drivers, params, *rep, on_started, on_finished, epsc_functions());
    // Completed or aborted: the channels the run touched.
    _resolve_drivers();
}

// ---- The tab ------------------------------------------------------------------------------

SynapticEpscPpfTab::SynapticEpscPpfTab(LogPanel* log_panel, QWidget* parent) : CollectingTab(log_panel, parent) {
    _build_ui();
}

SynapticEpscPpfTab::~SynapticEpscPpfTab() = default;

// Builds the widgets first, then the layout, then the connections and guards, because the later
// steps use pointers set by the earlier ones. Signals do not fire for the starting state, so the
// handlers are also called once by hand.
void SynapticEpscPpfTab::_build_ui() {
    using namespace page_parts;
    // The item order carries meaning: _collect_params stores the index plus one, so Ch. A is
    // channel 1 and Ch. B is channel 2.
    auto channels = [](QComboBox* cb) { cb->addItems({tamso::tr("Ch. A"), tamso::tr("Ch. B")}); };

    // Device.
    gb_device = new QGroupBox(tamso::tr("Device"));
    named(gb_device, "gb_device");
    auto* dg = new QGridLayout(gb_device);
    rb_2t = new QRadioButton(tamso::tr("2-terminal"));
    named(rb_2t, "rb_2t");
    rb_2t->setChecked(true);
    rb_2t->setToolTip(tamso::tr("One channel. The pulse and the read share a terminal."));
    rb_3t = new QRadioButton(tamso::tr("3-terminal"));
    named(rb_3t, "rb_3t");
    rb_3t->setToolTip(tamso::tr("Two channels: a gate held at Vgs and a drain held at Vds and read.\n"
                                "Which of them receives the pulse is chosen below."));
    dg->addWidget(rb_2t, 0, 0);
    dg->addWidget(rb_3t, 0, 1);
    dg->addWidget(label("Read channel:"), 1, 0);
    cb_read_ch = new QComboBox;
    named(cb_read_ch, "cb_read_ch");
    channels(cb_read_ch);
    dg->addWidget(cb_read_ch, 1, 1);
    lbl_gate_ch = label("Gate channel:");
    named(lbl_gate_ch, "lbl_gate_ch");
    dg->addWidget(lbl_gate_ch, 2, 0);
    cb_gate_ch = new QComboBox;
    named(cb_gate_ch, "cb_gate_ch");
    channels(cb_gate_ch);
    // The read box starts on Ch. A, so the gate starts on Ch. B. With both on the same channel,
    // switching to 3-terminal would be refused by _collect_params.
    cb_gate_ch->setCurrentIndex(1);
    dg->addWidget(cb_gate_ch, 2, 1);
    lbl_pulse_on = label("Pulse on:");
    named(lbl_pulse_on, "lbl_pulse_on");
    dg->addWidget(lbl_pulse_on, 3, 0);
    cb_pulse_on = new QComboBox;
    named(cb_pulse_on, "cb_pulse_on");
    // The remote runner picks the item by its data: "gate" and "read" are fixed.
    cb_pulse_on->addItem(tamso::tr("Gate (rests at Vgs)"), QStringLiteral("gate"));
    cb_pulse_on->addItem(tamso::tr("Read / drain (rests at Vds)"), QStringLiteral("read"));
    cb_pulse_on->setToolTip(tamso::tr(QString::fromUtf8(
        "Which terminal the pulse amplitude is applied to.\n\nGate — the classic synaptic transistor: the gate is "
        "pulsed and the\ndrain current is the EPSC. The drain sits at Vds throughout.\n\nRead / drain — a "
        "memtransistor, where the switching terminal IS the\none being read. The pulse and the measurement share a "
        "channel, as in\n2-terminal mode, but the gate is still held at Vgs with its output\non, so the device keeps "
        "its electrostatic condition.\n\nEither way the pulsed terminal returns to ITS OWN base level between\npulses "
        "— Vgs for the gate, Vds for the drain — so the trace baseline\nis the same current in both cases.")));
    dg->addWidget(cb_pulse_on, 3, 1, 1, 2);
    dg->addWidget(label("Read bias (Vds):"), 4, 0);
    le_v_read = line_edit("le_v_read", "1.0");
    dg->addWidget(le_v_read, 4, 1);
    dg->addWidget(unit("V"), 4, 2);
    lbl_v_gate = label("Gate base (Vgs):");
    named(lbl_v_gate, "lbl_v_gate");
    dg->addWidget(lbl_v_gate, 5, 0);
    le_v_gate = line_edit("le_v_gate", "0.0");
    dg->addWidget(le_v_gate, 5, 1);
    dg->addWidget(unit("V"), 5, 2);
    dg->setColumnStretch(3, 1);

    // Pulse scheme: one row per field, from one table.
    gb_pulse = new QGroupBox(tamso::tr("Pulse scheme"));
    named(gb_pulse, "gb_pulse");
    auto* pg = new QGridLayout(gb_pulse);
    // One line per field: caption, object name, starting text, unit and the member that receives
    // the edit. The name is also the key in the bounds table further down, so a renamed field must
    // be renamed there too.
    struct Row {
        const char* label;
        const char* name;
        const char* text;
        const char* unit;
        QLineEdit* SynapticEpscPpfTab::*member;
    };
    const Row rows[] = {
        {"Pulse amplitude:", "le_amp", "1.0", "V", &SynapticEpscPpfTab::le_amp},
        {"Pulse width:", "le_width", "100", "ms", &SynapticEpscPpfTab::le_width},
        {"Pulse start:", "le_start", "3000", "ms", &SynapticEpscPpfTab::le_start},
        {"Number of pulses:", "le_n", "1", "", &SynapticEpscPpfTab::le_n},
        {"Delay between pulses:", "le_delay", "100", "ms", &SynapticEpscPpfTab::le_delay},
        {"Sample interval:", "le_step", "50", "ms", &SynapticEpscPpfTab::le_step},
        {"Measurement time:", "le_dur", "10", "s", &SynapticEpscPpfTab::le_dur},
        {"Delay before start:", "le_wait", "1000", "ms", &SynapticEpscPpfTab::le_wait},
    };
    int r = 0;
    for (const Row& row : rows) {
        pg->addWidget(label(row.label), r, 0);
        QLineEdit* le = line_edit(row.name, row.text);
        pg->addWidget(le, r, 1);
        pg->addWidget(unit(row.unit), r, 2);
        // Stores the new edit in the tab's own member through the pointer in the table. The
        // tooltips and connections below use le_n, le_delay and others, so the loop has to finish
        // before them.
        this->*row.member = le;
        ++r;
    }
    pg->setColumnStretch(3, 1);
    le_n->setToolTip(tamso::tr("1 = EPSC.  2 = PPF (a pulse pair)."));
    le_delay->setToolTip(tamso::tr(QString::fromUtf8("The GAP between pulses, as in Dendrovo — not the onset-to-onset "
                                                     "period.\nΔt (onset to onset) = width + delay, shown below.")));

    // Δt sweep.
    gb_sweep = new QGroupBox(tamso::tr(QString::fromUtf8("Δt sweep (PPF)")));
    named(gb_sweep, "gb_sweep");
    auto* wg = new QGridLayout(gb_sweep);
    cb_sweep = new QCheckBox(tamso::tr("Sweep the delay between pulses"));
    named(cb_sweep, "cb_sweep");
    cb_sweep->setToolTip(tamso::tr(
        QString::fromUtf8("Repeat the pulse pair once per delay and plot PPF index vs Δt.\nNeeds Number of pulses = 2.")));
    wg->addWidget(cb_sweep, 0, 0, 1, 3);
    wg->addWidget(label("Delays (ms):"), 1, 0);
    le_sweep = new QLineEdit(QStringLiteral("50, 100, 200, 400, 800"));
    named(le_sweep, "le_sweep");
    // Matches the unticked checkbox. The connection below acts on changes only, so without this
    // the list would start out editable.
    le_sweep->setEnabled(false);
    wg->addWidget(le_sweep, 1, 1, 1, 2);
    connect(cb_sweep, &QCheckBox::toggled, le_sweep, &QLineEdit::setEnabled);
    lbl_derived = new QLabel;
    named(lbl_derived, "lbl_derived");
    lbl_derived->setWordWrap(true);
    wg->addWidget(lbl_derived, 2, 0, 1, 3);
    wg->setColumnStretch(2, 1);

    // Source / Sense.
    QGridLayout* sg = build_sense_box();
    add_limit_rows(sg, 0, unit("I cc:"), "1E-3", unit, false);
    // _collect_params looks the choice up in the same RANGE_OPTIONS(), so the box and the lookup
    // must keep using one list.
    add_range_rows(sg, 2, RANGE_OPTIONS(), sampling, 0.1);
    sampling->setToolTip(tamso::tr("Lower NPLC reads faster, which is what allows a short sample interval.\n"
                                   "A tick that overruns its interval is counted and reported, never hidden."));
    sg->addWidget(sampling, 3, 0, 1, 3);
    sg->setColumnStretch(2, 1);

    // Save box and run row.
    _build_save_box(QStringLiteral("epsc_ppf"));
    QHBoxLayout* run_row = _build_run_row();

    // The trace plot, its current axis from the start, and the PPF plot.
    plot = current_plot(this);
    plot->setObjectName(QStringLiteral("plot"));
    frame_plot(plot, QStringLiteral("t (s)"));
    axis_i = new LogAxisToggle(plot, QStringLiteral("I"), QStringLiteral("epsc.current"), QStringLiteral("A"), false,
                               QStringLiteral("{sym} vs t"));
    // The curve is made by the toggle, and its points are handed over through axis_i (set_data,
    // read, grew). The PPF curve below has no toggle and is filled directly.
    curve = axis_i->curve({curve_pen(0), std::nullopt, QString()});
    plot_ppf = new QCustomPlot(this);
    plot_ppf->setObjectName(QStringLiteral("plot_ppf"));
    frame_plot(plot_ppf, QString::fromUtf8("Δt (s)"));
    keep_plot_legible(plot_ppf);
    plot_ppf->yAxis->setLabel(QStringLiteral("A2 / A1"));
    set_plot_title(plot_ppf, QString::fromUtf8("PPF index vs Δt"));
    // Points joined in the order the delays ran, not sorted by Δt.
    curve_ppf = new QCPCurve(plot_ppf->xAxis, plot_ppf->yAxis);
    curve_ppf->setPen(curve_pen(1));
    curve_ppf->setScatterStyle(*curve_dots(1, 7));

    // Layout: the groups on the left, the plots beside them, the run row below.
    auto* right = new QVBoxLayout;
    right->addWidget(axis_i->checkbox);
    right->addWidget(plot, 3);
    right->addWidget(plot_ppf, 2);
    // The same five groups are returned by _form_widgets; a group added here belongs there as
    // well.
    _lay_out_page({gb_device, gb_pulse, gb_sweep, gb_sense, gb_save}, right, run_row);

    // One connection covers both buttons: radio buttons with the same parent exclude each other,
    // so choosing either one toggles rb_3t.
    connect(rb_3t, &QRadioButton::toggled, this, [this](bool) { _on_device_mode(); });
    _on_device_mode();
    // These are the four texts that epsc_derived_text reads. The pulse start and measurement time
    // do not affect the label.
    for (QLineEdit* le : {le_width, le_delay, le_step, le_n})
        connect(le, &QLineEdit::textChanged, this, [this] { _refresh_derived(); });
    connect(cb_sweep, &QCheckBox::toggled, this, [this] { _refresh_derived(); });
    // Fills the label for the starting texts; with one pulse by default it says there is no PPF
    // index.
    _refresh_derived();

    set_enabled(false);
    namespace ic = input_check;
    const Bounds bounds{
        {QStringLiteral("le_v_read"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_v_gate"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_amp"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_cc_neg"), {0.0, ICC_MAX}},
        {QStringLiteral("le_width"), {0.0, ic::PULSE_MS_MAX}},
        {QStringLiteral("le_start"), {0.0, ic::INTERVAL_MS_MAX}},
        {QStringLiteral("le_delay"), {0.0, ic::INTERVAL_MS_MAX}},
        {QStringLiteral("le_step"), {0.0, ic::INTERVAL_MS_MAX}},
        {QStringLiteral("le_dur"), {0.0, ic::DURATION_S_MAX}},
        {QStringLiteral("le_wait"), {0.0, ic::INTERVAL_MS_MAX}},
        {QStringLiteral("le_n"), {1.0, 1000.0}},
    };
    // The sweep list holds commas, which no number guard takes.
    guard_all(this, bounds, {QStringLiteral("le_sweep")});
    // Gives the curve its row reader while the trace is still empty. _on_point merely announces a
    // larger count, so a reader must already be in place.
    _read_trace();
}

// Greys the gate widgets but leaves their contents alone, so switching to 2-terminal and back
// keeps the user's choices.
void SynapticEpscPpfTab::_on_device_mode() {
    const bool three = rb_3t->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{lbl_gate_ch, cb_gate_ch, lbl_v_gate, le_v_gate, lbl_pulse_on,
                                                      cb_pulse_on})
        w->setEnabled(three);
}

// Passes the texts on unparsed; a field that cannot be read ends as an empty label, not as an
// exception in the slot.
void SynapticEpscPpfTab::_refresh_derived() {
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };
    lbl_derived->setText(epsc_derived_text(text(le_width), text(le_delay), text(le_step), text(le_n)));
}

// ---- Enabling -----------------------------------------------------------------------------

std::vector<QWidget*> SynapticEpscPpfTab::_form_widgets() const {
    return {gb_device, gb_pulse, gb_sweep, gb_sense, gb_save};
}

// The gate channel counts only in 3-terminal mode, although the record holds a "gate_ch" in both.
// Listing it regardless would tie up a channel that a 2-terminal run does not use. Absent keys
// fall back to channels 1 and 2.
std::vector<int> SynapticEpscPpfTab::_channels_of(const RunParams& p) const {
    std::vector<int> out{static_cast<int>(get_int(p, "read_ch", 1))};
    if (get_bool(p, "three_terminal", false)) out.push_back(static_cast<int>(get_int(p, "gate_ch", 2)));
    return out;
}

// ---- Parameters ---------------------------------------------------------------------------

RunParams SynapticEpscPpfTab::_collect_params() {
    namespace ic = input_check;
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };

    // Parsed in the record's key order, so that of several bad fields the
    // first in that order is reported. Greyed gate fields are still parsed.
    const bool three_terminal = rb_3t->isChecked();
    RunParams p = RunParams::object();
    p["three_terminal"] = three_terminal;
    p["read_ch"] = cb_read_ch->currentIndex() + 1;
    p["gate_ch"] = cb_gate_ch->currentIndex() + 1;
    // In 2-terminal mode the pulse is always on the read terminal, whatever the greyed box still
    // shows.
    p["pulse_on"] = three_terminal ? cb_pulse_on->currentData().toString().toStdString() : std::string("read");
    p["v_read"] = ic::volts(text(le_v_read), "Read bias");
    p["v_gate"] = ic::volts(text(le_v_gate), "Gate base");
    p["amp"] = ic::volts(text(le_amp), "Pulse amplitude");
    // Times typed in milliseconds are stored in seconds, so a width of 100 becomes 0.1. The
    // measurement time below is typed in seconds and is not divided.
    p["width"] = ic::millis(text(le_width), "Pulse width", {.allow_zero = false}) / 1000.0;
    p["start"] = ic::millis(text(le_start), "Pulse start", {.hi = ic::INTERVAL_MS_MAX}) / 1000.0;
    p["n_pulses"] = ic::count(text(le_n), "Number of pulses");
    // Parsed even when a sweep is on and the value goes unused, so a bad text here stops a sweep
    // run too.
    p["delay"] = ic::millis(text(le_delay), "Delay between pulses", {.hi = ic::INTERVAL_MS_MAX}) / 1000.0;
    p["step"] = ic::millis(text(le_step), "Sample interval", {.hi = ic::INTERVAL_MS_MAX, .allow_zero = false}) / 1000.0;
    p["duration"] = ic::seconds(text(le_dur), "Measurement time", {.allow_zero = false});
    p["wait"] = ic::millis(text(le_wait), "Delay before start", {.hi = ic::INTERVAL_MS_MAX}) / 1000.0;
    p["sweep"] = cb_sweep->isChecked();
    p["compliance"] = ic::compliance(text(le_cc), "I cc");
    // With the asymmetric limit off a null is stored, which get_opt_double below reads as no
    // value, so the negative limit is not checked.
    p["neg_compliance"] = cb_cc_asym->isChecked() ? Record(ic::compliance(text(le_cc_neg), "Negative I cc")) : Record();
    p["range"] = page_parts::chosen_range(cb_range, RANGE_OPTIONS());
    p["nplc"] = sampling->nplc();
    p["autozero"] = sampling->autozero();

    // Equal channels matter only when both are driven. A 2-terminal run may have the same channel
    // in both boxes.
    if (three_terminal && get_int(p, "read_ch") == get_int(p, "gate_ch"))
        throw ValueError("Read and Gate must be different channels");
    Record delays = Record::array();
    // _sweep_delays reads "sweep" and "delay" from the record, so both must already be stored. The
    // list is needed in turn by epsc_check_record.
    for (double d : _sweep_delays(p)) delays.push_back(d);
    p["delays"] = std::move(delays);
    epsc_check_record(p);

    // From here on the checks only log in orange and the run goes ahead. They come after
    // everything that throws, so a refused run does not leave these warnings in the log.
    if (auto w = validate_compliance(get_double(p, "compliance"), "Compliance")) _log(*w, ORANGE);
    if (const auto neg = get_opt_double(p, "neg_compliance"))
        if (auto w = validate_compliance(*neg, "Negative compliance")) _log(*w, ORANGE);
    if (auto w = validate_nplc(get_double(p, "nplc"))) _log(*w, ORANGE);
    return p;
}

std::vector<double> SynapticEpscPpfTab::_sweep_delays(const RunParams& p) const {
    namespace ic = input_check;
    // A run without a sweep is a list of one delay, so the checks, the start line and the metadata
    // need no separate case for it.
    if (!get_bool(p, "sweep")) return {get_double(p, "delay")};
    std::vector<double> out = ic::num_list(le_sweep->text().toStdString(), "Δt sweep",
                                           {.lo = 0.0, .hi = ic::INTERVAL_MS_MAX, .unit = " ms"});
    // The list is typed in milliseconds like the single delay: "50, 100" becomes 0.05 and 0.1.
    for (double& d : out) d /= 1000.0;
    return out;
}

// ---- The run ------------------------------------------------------------------------------

std::unique_ptr<MeasurementThread> SynapticEpscPpfTab::_make_worker(const ChannelDrivers& d, RunParams p) {
    // The tab keeps its own copy before p is moved into the worker. _on_point takes the duration
    // from it and _on_run_finished the width, so reading p after the move would not do.
    params = p;
    _dt_list = get_double_list(p, "delays");
    auto w = std::make_unique<EpscPpfThread>(d, std::move(p));
    // The tab is the context object of both connections, so Qt drops them if the tab is destroyed
    // and the lambdas cannot run on a dead tab.
    connect(w.get(), &EpscPpfThread::run_started, this,
            [this](qint64 idx, double delay, const QVector<double>& times, qint64 n_ticks) {
                _on_run_started(idx, delay, times, n_ticks);
            });
    connect(w.get(), &EpscPpfThread::run_finished, this, [this](const Record& score) { _on_run_finished(score); });
    return w;
}

void SynapticEpscPpfTab::_clear_for_run() {
    // The curve emptied before the rows it reads go.
    axis_i->set_data(curve, {}, {});
    _collected.clear();
    _delays.clear();
    _trace_first = 0;
    // The reader holds the first row by value, so resetting _trace_first alone would leave the
    // curve looking at the old offset.
    _read_trace();
    _ppf_rows.clear();
    _last_timing.clear();
    _late_total = 0;
    curve_ppf->data()->clear();
    plot_ppf->replot(QCustomPlot::rpQueuedReplot);
}

// The count comes from _dt_list, which _make_worker fills, so the worker has to be made before
// this line is logged.
void SynapticEpscPpfTab::_log_started(const RunParams& p) { _log(epsc_started_line(p, _dt_list.size())); }

void SynapticEpscPpfTab::_on_run_started(qint64, double, const QVector<double>&, qint64 n_ticks) {
    // Earlier traces stay in _collected for saving, and the new one starts after them. If the
    // first delay gave 200 points, the second trace begins at row 200.
    _trace_first = _collected.size();
    // Emptied through the toggle: the view fits the new trace as it comes.
    axis_i->set_data(curve, {}, {});
    _read_trace();
    // At least 1, because a progress bar whose minimum and maximum are both 0 shows a busy
    // animation instead of progress.
    const std::int64_t total = std::max<std::int64_t>(1, n_ticks);
    // A progress bar counts in int, so a larger tick count is scaled down by doubling the divisor
    // until it fits: 3,000,000,000 ticks give a scale of 2 and a maximum of 1,500,000,000.
    _progress_scale = 1;
    while (total / _progress_scale > std::numeric_limits<int>::max()) _progress_scale *= 2;
    progress->setMaximum(static_cast<int>(total / _progress_scale));
    progress->setValue(0);
}

void SynapticEpscPpfTab::_on_point(const PointRecord& pt) {
    const EpscPoint point = epsc_point_of(pt);
    // The delay kept once for the points that share it (compared bit for
    // bit, so that every point's own value is given back as it came).
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    // The entry records the row this point is about to take, so it must be added before the push
    // below. Comparing bits also keeps a NaN delay to one entry; with a plain comparison NaN
    // differs from itself and each point would add another.
    if (_delays.empty() || bits(_delays.back().delay) != bits(point.delay))
        _delays.push_back({_collected.size(), point.delay});
    // Stored before the curve is told of the growth, since the reader may be asked for this row
    // from then on.
    _collected.push_back(EpscRead{point.t, point.level, point.i});
    // One more row for the curve to read: the plot fits and redraws at most
    // once a screen frame, however long the trace.
    axis_i->grew(curve, static_cast<int>(_trace_size()));
    // Uses the same divisor as the maximum set at the trace start. The clamp below matters when
    // more points arrive than were announced, because a progress bar ignores a value beyond its
    // maximum.
    const int value = static_cast<int>(static_cast<std::int64_t>(_trace_size()) / _progress_scale);
    draw_at_frame_rate(progress, [&] { progress->setValue(std::min(value, progress->maximum())); });
    const QString status = QString::fromStdString("t = " + fmt_fixed(point.t, 2) + " s");
    // A time that grows a digit would re-lay (and redraw) the whole tab.
    lbl_status->hold(QString::fromStdString("t = " + fmt_fixed(get_double(params, "duration", 0.0), 2) + " s"));
    draw_at_frame_rate(lbl_status, [&] { lbl_status->setText(status); });
}

// Binds the curve to the rows from _trace_first onward. That offset is fixed at the time of the
// call, so this must be called again whenever _trace_first changes or _collected is cleared.
void SynapticEpscPpfTab::_read_trace() {
    // The curve reads the trace's rows where they are kept (they never
    // move), so a long trace's points stand in memory once.
    axis_i->read(curve, [this, first = _trace_first](int k) {
        // k counts from the start of the current trace: with a first row of 200, k = 5 reads row
        // 205.
        const EpscRead& r = _collected[first + static_cast<std::size_t>(k)];
        return CurvePoint{r.t, r.i};
    }, static_cast<int>(_trace_size()));
}

// Joins a stored reading with its delay again. With entries starting at rows 0 and 200, row 199
// gets the first delay and row 200 the second. k must be below _collected.size(); the first entry
// starts at row 0, so there is one to step back to.
EpscPoint SynapticEpscPpfTab::_point_at(std::size_t k) const {
    // The last entry that starts at or before k.
    const auto from = std::upper_bound(_delays.begin(), _delays.end(), k,
                                       [](std::size_t row, const DelayFrom& d) { return row < d.first; });
    const EpscRead& r = _collected[k];
    return EpscPoint{std::prev(from)->delay, r.t, r.level, r.i};
}

// The partial file's row from the record itself, its delay with it.
std::optional<CsvRow> SynapticEpscPpfTab::_csv_row(const PointRecord& pt) const {
    return epsc_csv_row(epsc_point_of(pt));
}

void SynapticEpscPpfTab::_on_run_finished(const Record& score) {
    const std::int64_t late = get_int(score, "late", 0);
    // Every trace's late ticks count, scored or not.
    _late_total += late;
    if (auto row = epsc_ppf_row_of(score, get_double(params, "width"))) {
        // The row is added first and the plot then rebuilt from the whole list, so the curve and
        // the _ppf.csv file show the same rows in the same order.
        _ppf_rows.push_back(*row);
        QVector<double> xs, ys;
        for (const auto& r : _ppf_rows) {
            xs.push_back(r.dt);
            ys.push_back(r.index);
        }
        // QCPCurve numbers the points in the order given, which keeps the line in run order even
        // when a later delay is shorter.
        curve_ppf->setData(xs, ys);
        fit_axes(plot_ppf);
        plot_ppf->replot(QCustomPlot::rpQueuedReplot);
        _log(epsc_score_line(*row));
    } else if (late != 0) {
        // Scored traces already mention their late ticks in the score line, so this warning is for
        // traces that gave no index.
        _log(epsc_late_line(late), ORANGE);
    }
    // Overwritten by each trace, so the metadata describes the last one. A trace without a summary
    // clears it, and the metadata then shows a dash.
    _last_timing = has_value(score, "summary") ? get_string(score, "summary") : std::string();
}

void SynapticEpscPpfTab::_on_error(const QString& text) { log->append(text, RED); }

void SynapticEpscPpfTab::_log_done() {
    // The last points drawn now and the view fitted, before the screenshot.
    _draw_last(axis_i, plot);
    // Counts the points of all traces in the run, not just the one on screen.
    _log(epsc_done_line(_collected.size(), _ppf_rows.size()));
}

// ---- Saving -------------------------------------------------------------------------------

void SynapticEpscPpfTab::_save() {
    const EpscPpfThread* w = epsc_worker();
    // Without a worker there has been no run, so there is nothing to write.
    if (!w) return;
    // Rows are made from their index when asked for, so a long run is not copied into a second
    // full list. _collected and _delays must stay unchanged until the save is over.
    const CsvRows rows(_collected.size(), [this](std::size_t k) { return epsc_csv_row(_point_at(k)); });
    std::vector<SideFile> side;
    // Runs that gave no PPF value, such as a single-pulse one, get no side file.
    if (!_ppf_rows.empty()) {
        side.push_back({"_ppf.csv", [this](NewFile& file, MetaSections&) {
                            try {
                                write_csv(file, EPSC_PPF_CSV_HEADER, epsc_ppf_csv_rows(_ppf_rows));
                            } catch (const std::exception& e) {
                                // A failed write is logged and answered with false instead of
                                // being thrown on to the code that calls this writer.
                                log->append(QStringLiteral("PPF CSV save failed: ") + QString::fromStdString(e.what()),
                                            RED);
                                return false;
                            }
                            log->append(QStringLiteral("Saved: ") + QString::fromStdString(file.path()), GREEN);
                            return true;
                        },
                        _ppf_rows.size() == 1 ? std::string("The PPF value was not saved")
                                                : "The " + std::to_string(_ppf_rows.size()) + " PPF values were not saved"});
    }
    // A run that an abort, a trip, a time-out or a lost port ended is
    // saved as stopped short, with what ended it.
    _save_run("epsc_ppf", EPSC_CSV_HEADER, rows, EPSC_MD_TITLE, [&] {
        // Taken from the worker's record, not from the form, so the file describes the run that
        // was made even if fields have been edited since.
        return epsc_metadata_sections(w->params, _last_timing, _late_total, w->ended_early(), _run_end_items());
    }, side);
}

}  // namespace tamso
