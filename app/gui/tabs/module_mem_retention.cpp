/*
 * Turns the form's text into a checked parameter record, hands it to a worker thread that runs the
 * engine, and keeps the samples that come back for the plot and the saved files. The record built
 * by _collect_params carries SI units and 1-based channel numbers, and the log line, the engine
 * and the metadata all read it. Samples arrive through _on_point into _collected, which the curve
 * reads in place, so the curve has to be emptied before the rows are cleared. The worker leaves
 * its two reports as members, and _save combines them with the rows after the run.
 */
#include "gui/tabs/module_mem_retention.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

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
#include "gui/tabs/module_it.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/run_meta.hpp"
#include "pulse/mem_common.hpp"
#include "pulse/retention_core.hpp"

namespace tamso {

namespace {

// The colour of the warnings that _collect_params logs for values it accepts.
const QString ORANGE = QStringLiteral("orange");

// Takes seconds, as the record stores them, and shows milliseconds, as the form asks for them:
// 0.01 becomes "10 ms".
std::string ms_text(double seconds) { return fmt_g(seconds * 1000.0) + " ms"; }

}  // namespace

// ---- Texts of a run -----------------------------------------------------------------------

std::string retention_started_line(const RunParams& p) {
    // The negative limit is read as an optional because the record holds null for it when the
    // form's negative limit box is not ticked.
    return "Mem retention started — " + ch_name(static_cast<int>(get_int(p, "channel"))) + ", program " +
           fmt_repr(get_double(p, "v_prog")) + " V, read " + fmt_repr(get_double(p, "v_read")) + " V, " +
           fmt_repr(get_double(p, "duration")) + " s, I cc " +
           iv_limit_text(get_double(p, "compliance"), get_opt_double(p, "neg_compliance"));
}

std::string retention_done_line(std::size_t n_collected) {
    return "Mem retention done — " + std::to_string(n_collected) + " points";
}

// ---- Result files -------------------------------------------------------------------------

RetentionPoint retention_point_of(const PointRecord& pt) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // A key that is absent, null or of another type gives NaN instead of an exception, so a sample
    // with one missing value still keeps its row and its time.
    auto number = [&](const char* key) {
        const auto it = pt.find(key);
        return it != pt.end() && it->is_number() ? it->get<double>() : nan;
    };
    // Filled by position, so the order here has to follow the field order of RetentionPoint.
    return RetentionPoint{number("t"), number("v_mon"), number("i"), number("g")};
}

CsvRow retention_csv_row(const RetentionPoint& pt) {
    // The order of the columns in RETENTION_CSV_HEADER; a change to one needs the same change to
    // the other.
    return {Record(pt.t), Record(pt.v_mon), Record(pt.i), Record(pt.g)};
}

// Converts a whole series at once, in the order given; an empty series gives no rows.
std::vector<CsvRow> retention_csv_rows(const std::vector<RetentionPoint>& points) {
    std::vector<CsvRow> rows;
    rows.reserve(points.size());
    for (const auto& pt : points) rows.push_back(retention_csv_row(pt));
    return rows;
}

MetaSections retention_metadata_sections(const RunParams& p, const PulseReport* pulses,
                                         const std::optional<TickReport>& ticks,
                                         const std::optional<std::string>& pulse_record, bool aborted,
                                         std::size_t n_collected, const MetaItems& run_end) {
    // A record without this key is described as 2-terminal, and the gate rows below then show "-"
    // even though the record may still carry a gate channel.
    const bool three_terminal = get_bool(p, "three_terminal", false);
    const double prog_width = get_double(p, "prog_width");
    // Formatted once and used in both Measurement and Timing, so the two sections cannot disagree
    // about the requested interval.
    const std::string interval = ms_text(get_double(p, "dt"));
    const std::string dash = "—";
    std::string achieved_width = dash;
    // The dash stays when there is no report, or when the report names no worst step and so has no
    // width error to show.
    if (pulses && pulses->worst_width_step) {
        const double err = pulses->worst_width_error_s;
        // The error is signed and added to the requested width. With 0.01 s requested, an error of
        // 0.0004 s gives "10.40 ms (+0.40 ms)" and one of -0.0004 s gives "9.60 ms (-0.40 ms)".
        // The plus is added by hand, while a minus comes with the number itself.
        achieved_width = fmt_fixed((prog_width + err) * 1000.0, 2) + " ms (" + (err * 1000.0 >= 0 ? "+" : "") +
                         fmt_fixed(err * 1000.0, 2) + " ms)";
    }
    MetaSections out;
    out.emplace_back(
        "Measurement",
        MetaItems{
            {"Module", "Memristor retention"},
            {"Device", three_terminal ? "3-terminal" : "2-terminal"},
            {"Channel (drain/read)", ch_meta(static_cast<int>(get_int(p, "channel"))).value_or("")},
            {"Gate channel",
             three_terminal ? ch_meta(static_cast<int>(get_int(p, "gate_channel"))).value_or("") : "-"},
            {"Gate bias", three_terminal ? fmt_g(get_double(p, "gate_base_v")) + " V" : "-"},
            {"V_prog", fmt_repr(get_double(p, "v_prog")) + " V"},
            {"Program width", ms_text(prog_width)},
            {"Program width achieved", achieved_width},
            {"Pulse record", pulse_record ? *pulse_record : std::string("not written")},
            {"Pulse record note",
             "one row per pulse: requested amplitude and width, the width measured at the phase boundary, and "
             "when it started. NOT a sampled waveform — one point per boundary, not a trace"},
            {"V_read", fmt_repr(get_double(p, "v_read")) + " V"},
            {"Interval", interval},
            {"Duration", fmt_repr(get_double(p, "duration")) + " s"}});

    out.emplace_back("Source / Sense", run_meta::source_sense_items(p, std::nullopt));

    // A report can exist without a usable mean interval, so the value is tested for being finite
    // as well; otherwise the row shows the dash. The late count needs the report alone, and the
    // worst gap also needs at least one late tick.
    const bool achieved = ticks && std::isfinite(ticks->achieved_s);
    out.emplace_back(
        "Timing",
        MetaItems{{"Timer", "Qt.PreciseTimer, worker-thread event loop"},
                  {"Requested interval", interval},
                  {"Interval achieved", achieved ? fmt_fixed(ticks->achieved_s * 1000.0, 2) + " ms" : dash},
                  {"Late ticks", ticks ? std::to_string(ticks->late) + " of " + std::to_string(ticks->n) : dash},
                  {"Worst gap",
                   ticks && ticks->late > 0 ? fmt_fixed(ticks->worst_s * 1000.0, 2) + " ms" : dash}});

    MetaItems points{{"Total collected", static_cast<std::int64_t>(n_collected)},
                     {"aborted", aborted ? "true" : "false"}};
    // Appended after the two fixed items, so an empty run_end leaves the section with just the
    // count and the aborted flag.
    points.insert(points.end(), run_end.begin(), run_end.end());
    out.emplace_back("Points", std::move(points));
    return out;
}

// ---- The worker ---------------------------------------------------------------------------

void MemRetentionThread::_run_impl() {
    auto rep = reporter();
    // Blocks this worker thread for the program pulse and the sampling. An exception leaves from
    // here, so neither report is set and the late-tick warning below is not reached.
    auto [pulses, ticks] = run_retention(*this, drivers, params, *rep);
    pulse_report = std::move(pulses);
    tick_report = std::move(ticks);
    // Said once, after the last sample, completed or aborted alike.
    _warn_if_ticks_were_late();
}

// ---- The tab ------------------------------------------------------------------------------

MemRetentionTab::MemRetentionTab(LogPanel* log_panel, QWidget* parent) : CollectingTab(log_panel, parent) {
    _build_ui();
}

MemRetentionTab::~MemRetentionTab() = default;

void MemRetentionTab::_build_ui() {
    using namespace page_parts;

    // Program pulse.
    gb_prog = new QGroupBox(tamso::tr("Program pulse"));
    named(gb_prog, "gb_prog");
    auto* pg = new QGridLayout(gb_prog);
    // Defaults are typed as text and go through the same parsers as the user's input when Run is
    // pressed.
    le_vprog = line_edit("le_vprog", "1.5");
    pg->addWidget(plain("V_prog (SET/RESET):"), 0, 0);
    pg->addWidget(le_vprog, 0, 1);
    pg->addWidget(plain("V"), 0, 2);
    le_prog_w = line_edit("le_prog_w", "10");
    le_prog_w->setToolTip(tamso::tr("Width of the single SET/RESET program pulse, in milliseconds\n"
                                    "- the same unit as every other pulse width in the app."));
    pg->addWidget(label("Program width:"), 1, 0);
    pg->addWidget(le_prog_w, 1, 1);
    pg->addWidget(plain("ms"), 1, 2);
    // The empty fourth column takes the spare width, which keeps label, field and unit close
    // together.
    pg->setColumnStretch(3, 1);

    // Read sampling.
    gb_read = new QGroupBox(tamso::tr("Read sampling"));
    named(gb_read, "gb_read");
    auto* rg = new QGridLayout(gb_read);
    le_vread = line_edit("le_vread", "0.1");
    rg->addWidget(plain("V_read:"), 0, 0);
    rg->addWidget(le_vread, 0, 1);
    rg->addWidget(plain("V"), 0, 2);
    // The two defaults are in different units: 1000 is the interval in milliseconds, 60 the
    // duration in seconds. _collect_params brings both to seconds before it compares them.
    add_timing_rows(rg, 1, plain, "1000", "60");
    rg->setColumnStretch(3, 1);

    // Source / Sense.
    QGridLayout* cg = build_sense_box();
    // Grid rows are numbered by hand from here to the gate limit. The limit and range helpers are
    // each given two rows (1 and 3, with the device at 5), so a row inserted here means
    // renumbering the calls after it.
    add_channel_row(cg, 0, "Channel:");
    add_limit_rows(cg, 1, plain("I cc:"), "1E-2", plain);
    add_range_rows(cg, 3, RANGE_OPTIONS(), sampling);
    add_device_row(cg, 5, "3-terminal (gate bias)",
                   "2-terminal: one channel programs the device and reads it.\n"
                   "3-terminal: a second channel holds the gate at a static bias for\n"
                   "the whole run. Retention on a memtransistor asks whether the\n"
                   "state holds AT AN OPERATING POINT, and the gate is that point.");
    add_gate_channel_row(cg, 6);
    add_gate_bias_row(cg, 7, plain,
                      "Held from before the program pulse until the last sample. The\n"
                      "decay is what is being measured, so moving the gate part-way\n"
                      "through would change the thing under test mid-trace.");
    add_gate_limit_row(cg, 8, plain);
    // qOverload picks the int form of the signal, which in Qt 5 also exists with a QString. It
    // fires on a change of index, not for the entry already selected.
    connect(cb_device, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int idx) { _on_device_changed(idx); });
    cg->setColumnStretch(2, 1);

    // Save box and run row.
    _build_save_box(QStringLiteral("mem_retention"));
    QHBoxLayout* run_row = _build_run_row();

    // The plot: a plain one (its quantity is a conductance), white
    // background, black axes and text, a faint grid on both axes, the time
    // below.
    plot = new QCustomPlot(this);
    plot->setObjectName(QStringLiteral("plot"));
    frame_plot(plot, QStringLiteral("t (s)"));
    axis_g = new LogAxisToggle(plot, QStringLiteral("G"), QStringLiteral("retention.g"), QStringLiteral("S"), false,
                               QStringLiteral("{sym} vs t"));
    // Made once and kept for the life of the page: a new run empties this curve in _clear_for_run
    // and does not create another.
    curve = axis_g->curve({curve_pen(0), std::nullopt, QString()});

    // Layout: the groups on the left, the plot beside them, the run row below.
    auto* plot_col = new QVBoxLayout;
    plot_col->addWidget(axis_g->checkbox);
    plot_col->addWidget(plot, 1);
    _lay_out_page({gb_prog, gb_read, gb_sense, gb_save}, plot_col, run_row);

    set_enabled(false);
    // The widgets' own bounds; the limits that decide are tested at Run.
    // The gate fields take the guard's default bounds.
    const Bounds bounds{
        {QStringLiteral("le_vprog"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vread"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_cc_neg"), {0.0, ICC_MAX}},
        {QStringLiteral("le_prog_w"), {0.0, input_check::PULSE_MS_MAX}},
        {QStringLiteral("le_dt"), {0.0, input_check::INTERVAL_MS_MAX}},
        {QStringLiteral("le_duration"), {0.0, input_check::DURATION_S_MAX}},
    };
    guard_all(this, bounds);
    // Binds the curve while _collected is still empty, so the first sample of the first run
    // already has a reader behind it.
    _read_rows();
}

// ---- Enabling -----------------------------------------------------------------------------

std::vector<QWidget*> MemRetentionTab::_form_widgets() const { return {gb_prog, gb_read, gb_sense, gb_save}; }

// ---- Parameters ---------------------------------------------------------------------------

RunParams MemRetentionTab::_collect_params() {
    namespace ic = input_check;
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };
    // Builds the error without throwing it, so the throw stays visible at the place of the check.
    // The text names the record's key, such as v_prog, not the label on the form.
    auto out_of_range = [](const char* key, double v) {
        return ValueError(std::string(key) + "=" + fmt_repr(v) + " out of ±" + fmt_g(V_OUT_MAX) + "V range");
    };

    // Parsed in the record's key order; a field this run does not use is
    // never read, whatever it holds.
    const bool three_terminal = cb_device->currentIndex() == 1;
    RunParams p = RunParams::object();
    // Combo entries count from 0 and channels from 1, so the first entry is channel 1.
    p["channel"] = cb_channel->currentIndex() + 1;
    p["three_terminal"] = three_terminal;
    // Recorded for a 2-terminal run too; the test against the read channel further down is skipped
    // then, so equal selections do no harm.
    p["gate_channel"] = cb_gate->currentIndex() + 1;
    p["gate_base_v"] = three_terminal ? ic::volts(text(le_gate_v), "Gate bias") : 0.0;
    // Null stands for no gate limit. The check below reads this key as a plain number, which works
    // because it does so under three_terminal alone, where a number was stored.
    p["gate_compliance"] = three_terminal ? Record(ic::compliance(text(le_gate_cc), "Gate I cc")) : Record();
    // Null for both kinds of device: this tab takes one gate limit and no separate negative one.
    p["gate_neg_compliance"] = Record();
    p["v_prog"] = ic::volts(text(le_vprog), "V_prog");
    // Milliseconds on the form, seconds in the record: "10" is stored as 0.01.
    p["prog_width"] = ic::millis(text(le_prog_w), "Program width", {.allow_zero = false}) / 1000.0;
    p["v_read"] = ic::volts(text(le_vread), "V_read");
    // The upper bound is given explicitly and is the same constant the typing guard puts on le_dt,
    // so the field and the parser share one limit.
    p["dt"] = ic::millis(text(le_dt), "Sample interval", {.hi = ic::INTERVAL_MS_MAX, .allow_zero = false}) / 1000.0;
    p["duration"] = ic::seconds(text(le_duration), "Duration", {.allow_zero = false});
    p["compliance"] = ic::compliance(text(le_cc), "I cc");
    // Null when the box is not ticked. get_opt_double then yields nothing, and the warning on the
    // negative limit below is skipped.
    p["neg_compliance"] = cb_cc_asym->isChecked() ? Record(ic::compliance(text(le_cc_neg), "Negative I cc")) : Record();
    p["range"] = page_parts::chosen_range(cb_range, RANGE_OPTIONS());
    p["nplc"] = sampling->nplc();
    p["autozero"] = sampling->autozero();

    // The record's own checks, in their order.
    for (const char* key : {"v_prog", "v_read"})
        if (std::fabs(get_double(p, key)) > V_OUT_MAX) throw out_of_range(key, get_double(p, key));
    // Written as a negated comparison so that NaN is refused too, since NaN > 0 is false. The
    // interval and duration tests below have the same form.
    if (!(get_double(p, "prog_width") > 0)) throw ValueError("Program width must be positive");
    if (three_terminal) {
        const int channel = static_cast<int>(get_int(p, "channel"));
        // Compared as 1-based numbers, both taken from the record. One channel cannot hold the
        // gate's static bias while it also programs and reads the device.
        if (get_int(p, "gate_channel") == channel)
            throw ValueError("Gate channel and read channel are the same (" + ch_name(channel) +
                             ") — a 3-terminal measurement needs two channels");
        if (std::fabs(get_double(p, "gate_base_v")) > V_OUT_MAX)
            throw out_of_range("gate_base_v", get_double(p, "gate_base_v"));
        // Logged at once: it stays above a refusal by a check below.
        if (auto w = validate_compliance(get_double(p, "gate_compliance"), "Gate compliance")) _log(*w, ORANGE);
    }
    const double dt = get_double(p, "dt");
    const double duration = get_double(p, "duration");
    if (!(dt > 0)) throw ValueError("Sample interval must be positive");
    if (!(duration > 0)) throw ValueError("Duration must be positive");
    // Both values are in seconds by now. An interval of 60000 ms with a duration of 10 s compares
    // 60 > 10 and is refused, while an interval equal to the duration passes. The message goes
    // back to the units of the form, so a mix-up of ms and s shows.
    if (dt > duration)
        throw ValueError("Sample interval (" + fmt_g(dt * 1000.0) + " ms) is longer than the whole run (" +
                         fmt_g(duration) + " s) — check the units");
    const double nplc = get_double(p, "nplc");
    // Both ends of the range are allowed.
    if (nplc < ic::NPLC_MIN || nplc > ic::NPLC_MAX) throw ValueError("NPLC out of range: " + fmt_repr(nplc));

    // Warnings about legal but poor values.
    if (auto w = pulse_floor_warning(get_double(p, "prog_width"))) _log(*w, ORANGE);
    // From here on nothing in this function throws on purpose: a returned text is logged and the
    // value stays as entered. Standing after the refusals, these warnings do not appear for a form
    // that one of them turned down.
    if (auto w = validate_compliance(get_double(p, "compliance"), "Compliance")) _log(*w, ORANGE);
    if (auto w = validate_nplc(nplc)) _log(*w, ORANGE);
    if (const auto neg = get_opt_double(p, "neg_compliance"))
        if (auto w = validate_compliance(*neg, "Negative compliance")) _log(*w, ORANGE);
    _warn_if_interval_is_below_the_floor(dt);
    return p;
}

// ---- The run ------------------------------------------------------------------------------

std::unique_ptr<MeasurementThread> MemRetentionTab::_make_worker(const ChannelDrivers& d, RunParams params) {
    auto w = std::make_unique<MemRetentionThread>(d, std::move(params));
    // Gets a borrowed pointer while the tab still holds the worker; ownership goes to the caller
    // with the return. The parameters were moved into the worker, so they must not be read here
    // any more.
    _watch_rate(w.get());
    return w;
}

void MemRetentionTab::_clear_for_run() {
    // The curve emptied before the rows it reads go; the view fits the new
    // run's points as they come.
    axis_g->set_data(curve, {}, {});
    // Has to come after the curve is emptied, because the curve's reader indexes straight into
    // these rows.
    _collected.clear();
    // set_data gave the curve empty series of its own, so it is bound to the rows again, now with
    // a count of 0.
    _read_rows();
}

void MemRetentionTab::_read_rows() {
    // The curve reads the rows where they are kept (they never move), so a
    // long run's samples stand in memory once.
    axis_g->read(curve, [this](int k) {
        // The index is valid as long as the curve is never told of more rows than _collected
        // holds; _on_point keeps to that by storing the sample before it reports the new size. The
        // lambda holds the tab's pointer, so it is good for the tab's lifetime.
        const RetentionPoint& p = _collected[static_cast<std::size_t>(k)];
        // Time against conductance; the voltage and current of a sample are kept for the CSV and
        // not drawn.
        return CurvePoint{p.t, p.g};
    }, static_cast<int>(_collected.size()));
}

void MemRetentionTab::_log_started(const RunParams& params) { _log(retention_started_line(params)); }

void MemRetentionTab::_on_info(const QString& text) { log->append(text); }

void MemRetentionTab::_on_point(const PointRecord& pt) {
    const RetentionPoint point = retention_point_of(pt);
    // Stored before grew is called, since the count passed there includes this sample.
    _collected.push_back(point);
    // One more row for the curve to read: the plot fits and redraws at
    // most once a screen frame, however long the run. A missing
    // conductance stays a gap.
    axis_g->grew(curve, static_cast<int>(_collected.size()));
}

void MemRetentionTab::_log_done() {
    // The last points drawn now, before the screenshot is taken.
    _draw_last(axis_g, plot);
    // Counts the samples this tab received, the same number that _save puts in the metadata.
    _log(retention_done_line(_collected.size()));
}

// ---- Saving -------------------------------------------------------------------------------

void MemRetentionTab::_save() {
    // Without a worker there are no parameters or reports to describe, so nothing is written.
    const MemRetentionThread* w = worker_as<MemRetentionThread>();
    if (!w) return;
    // Passes the samples with a converter for one row, in place of a finished table like the one
    // retention_csv_rows builds.
    const CsvRows rows = csv_rows_of(_collected, [](const RetentionPoint& p) { return retention_csv_row(p); });
    // Points into the worker's own report and owns nothing, so the worker has to stay alive while
    // the files are written. It is null after an engine failure, and the achieved width then shows
    // as a dash.
    const PulseReport* pulses = w->pulse_report ? &*w->pulse_report : nullptr;
    // A run that a time-out or a lost port ended is saved as stopped
    // short, with what ended it.
    // The per-pulse record after the CSV, named in the metadata once written.
    _save_run("mem_retention", RETENTION_CSV_HEADER, rows, RETENTION_MD_TITLE, [&] {
        // With no file name given, the "Pulse record" row starts as "not written", which is what
        // stands if that file is not produced. The parameters come from the worker, not from the
        // form, so the metadata describes the values the run used.
        return retention_metadata_sections(w->params, pulses, w->tick_report, std::nullopt, w->ended_early(),
                                           _collected.size(), _run_end_items());
    }, {_pulse_record_file(pulses)});
}

}  // namespace tamso
