/*
 * Runs a current-against-time measurement at a fixed bias, from typed fields to saved files.
 * _collect_params turns the form into a checked record, and _make_worker moves it into an
 * ITThread, which calls the engine and keeps its timing report. Each point that arrives goes
 * through _on_point into _collected, which the live curve, the done line and the CSV all read.
 * Because the curve reads those rows in place, the curve has to be emptied before the rows are
 * cleared. _save also needs the worker, for the parameters and the timing report.
 */
#include "gui/tabs/module_it.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <qcustomplot.h>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "engines/it_core.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/plot_curve.hpp"
#include "gui/base/scroll_column.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/sense_rows.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/run_meta.hpp"

namespace tamso {

namespace {

// Colour of the log lines for values that are unusual but do not stop the run.
const QString ORANGE = QStringLiteral("orange");

// Records and reports hold seconds while the texts show milliseconds: 0.2 becomes "200 ms".
std::string ms_text(double seconds) { return fmt_g(seconds * 1000.0) + " ms"; }

}  // namespace

// ---- Texts of a run -----------------------------------------------------------------------

std::string it_started_line(const RunParams& p) {
    // The negative limit is optional; when the record holds null there, iv_limit_text gets an
    // empty optional.
    return "I-t started — " + ch_name(static_cast<int>(get_int(p, "channel"))) + ", bias " +
           fmt_repr(get_double(p, "bias")) + " V, dt " + ms_text(get_double(p, "dt")) + ", " +
           fmt_repr(get_double(p, "duration")) + " s, I cc " +
           iv_limit_text(get_double(p, "compliance"), get_opt_double(p, "neg_compliance"));
}

std::optional<std::string> it_floor_warning(double dt, double floor_s, double nplc, bool autozero) {
    // An interval exactly at the floor is accepted without a warning. With dt 0.05 and a floor of
    // 0.12 the text says "50 ms per point" and "about 120 ms".
    if (dt >= floor_s) return std::nullopt;
    return "⚠ " + ms_text(dt) + " per point is below what a read costs at NPLC " + fmt_g(nplc) + ": about " +
           fmt_fixed(floor_s * 1000.0, 0) + " ms" + (autozero ? " (mostly the ~20 ms autozero settle)" : "") +
           ". The run will sample as fast as it can and record both numbers — it will NOT silently use the "
           "interval you asked for.";
}

std::string it_rate_warning(double requested_dt, double achieved_dt, double worst_dt) {
    // All three arguments are in seconds. For 0.02, 0.0503 and 0.0712 the text gives 20 ms asked,
    // 50.3 ms achieved and 71.2 ms as the worst gap. Whether the warning is due is the caller's
    // decision; nothing is compared here.
    return "⚠ Sample interval " + ms_text(requested_dt) + " is shorter than a read takes. Achieved " +
           fmt_fixed(achieved_dt * 1000.0, 1) + " ms per point (worst single gap " + fmt_fixed(worst_dt * 1000.0, 1) +
           " ms). Sampling at the achievable rate — the interval was NOT silently changed. A read is 5 ADC "
           "conversions at this NPLC plus ~20 ms of autozero settling, so lowering NPLC helps down to about 0.3 "
           "and little below that.";
}

std::string it_done_line(std::size_t n_collected) {
    return "I-t done — " + std::to_string(n_collected) + " points collected";
}

// ---- Result files -------------------------------------------------------------------------

ITPoint it_point_of(const PointRecord& pt) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // A key that is absent, null or not a number gives NaN instead of throwing, so one incomplete
    // reading still yields a point and a CSV row.
    auto number = [&](const char* key) {
        const auto it = pt.find(key);
        return it != pt.end() && it->is_number() ? it->get<double>() : nan;
    };
    return ITPoint{number("t"), number("v_mon"), number("i")};
}

// Time, voltage, current: this order has to match the columns of IT_CSV_HEADER.
CsvRow it_csv_row(const ITPoint& pt) { return {Record(pt.t), Record(pt.v_mon), Record(pt.i)}; }

std::vector<CsvRow> it_csv_rows(const std::vector<ITPoint>& points) {
    std::vector<CsvRow> rows;
    rows.reserve(points.size());
    for (const auto& pt : points) rows.push_back(it_csv_row(pt));
    return rows;
}

MetaSections it_metadata_sections(const RunParams& p, const std::optional<TickReport>& ticks, bool aborted,
                                  std::size_t n_collected, const MetaItems& run_end) {
    // A record without this key counts as two-terminal. The gate rows are still written then, with
    // "-" as their value, so the section keeps the same rows for both kinds of run.
    const bool three_terminal = get_bool(p, "three_terminal", false);
    const std::string interval = ms_text(get_double(p, "dt"));
    const std::string dash = "—";
    MetaSections out;
    out.emplace_back(
        "Measurement",
        MetaItems{{"Module", "I-t"},
                  {"Channel", ch_meta(static_cast<int>(get_int(p, "channel"))).value_or("")},
                  {"Gate channel",
                   three_terminal ? ch_meta(static_cast<int>(get_int(p, "gate_channel"))).value_or("") : "-"},
                  {"Gate bias", three_terminal ? fmt_g(get_double(p, "gate_bias")) + " V" : "-"},
                  {"Bias", fmt_repr(get_double(p, "bias")) + " V"},
                  {"Interval", interval},
                  {"Duration", fmt_repr(get_double(p, "duration")) + " s"}});

    out.emplace_back("Source / Sense", run_meta::source_sense_items(p, std::nullopt));

    // A report may exist without a usable average; a non-finite one is written as a dash, not as a
    // number.
    const bool achieved = ticks && std::isfinite(ticks->achieved_s);
    // With 0.0503 s achieved, 3 late ticks out of 200 and a worst gap of 0.0712 s, the rows read
    // "50.30 ms", "3 of 200" and "71.20 ms". With no late tick the worst gap is a dash, and with
    // no report at all everything but the requested interval is.
    out.emplace_back(
        "Timing",
        MetaItems{{"Requested interval", interval},
                  {"Interval achieved", achieved ? fmt_fixed(ticks->achieved_s * 1000.0, 2) + " ms" : dash},
                  {"Late ticks", ticks ? std::to_string(ticks->late) + " of " + std::to_string(ticks->n) : dash},
                  {"Worst gap",
                   ticks && ticks->late > 0 ? fmt_fixed(ticks->worst_s * 1000.0, 2) + " ms" : dash}});

    MetaItems points{{"Total collected", static_cast<std::int64_t>(n_collected)},
                     {"aborted", aborted ? "true" : "false"}};
    // Appended after the count and the aborted flag, so how a run ended closes the section.
    points.insert(points.end(), run_end.begin(), run_end.end());
    out.emplace_back("Points", std::move(points));
    return out;
}

// ---- The worker ---------------------------------------------------------------------------

void ITThread::_run_impl() {
    // Held in a local because run_it gets the reporter by reference and uses it for the whole run.
    auto rep = reporter();
    // Kept in the thread object because _save reads it after the run. If run_it throws, neither
    // this assignment nor the late-tick warning below takes place.
    tick_report = run_it(*this, drivers, params, *rep);
    // Said once, after the last tick, completed or aborted alike.
    _warn_if_ticks_were_late();
}

// ---- The tab ------------------------------------------------------------------------------

ITTab::ITTab(LogPanel* log_panel, QWidget* parent) : CollectingTab(log_panel, parent) { _build_ui(); }

ITTab::~ITTab() = default;

void ITTab::_build_ui() {
    using namespace page_parts;

    // Bias / timing.
    gb_bias = new QGroupBox(tamso::tr("Bias / timing"));
    named(gb_bias, "gb_bias");
    auto* bg = new QGridLayout(gb_bias);
    // The object name given here is also the key under which the field's limits are listed in
    // bounds below.
    le_bias = line_edit("le_bias", "0.1");
    bg->addWidget(label("Bias V:"), 0, 0);
    bg->addWidget(le_bias, 0, 1);
    bg->addWidget(unit("V"), 0, 2);
    // The defaults are in different units: 200 is milliseconds per sample, 10 is the duration in
    // seconds.
    add_timing_rows(bg, 1, unit, "200", "10");
    bg->setColumnStretch(3, 1);

    // Source / Sense.
    QGridLayout* cg = build_sense_box();
    // Each call names its grid row, so the order of the calls does not set the layout: the channel
    // is at row 0, the limits start at 1, the ranges at 3, and the 3-terminal rows fill 5 to 8. A
    // new row means renumbering those after it.
    add_channel_row(cg, 0, "Channel:");
    add_3t_row(cg, 5, "3-terminal (hold a second channel at a bias)",
               "Adds a static bias on the other channel for the duration of the run.\n"
               "Nothing is recorded from it - it is an operating point, not a\n"
               "second trace. Use it for drain current vs time at a chosen gate\n"
               "voltage.",
               this);
    add_gate_channel_row(cg, 6);
    add_gate_bias_row(cg, 7, unit);
    add_gate_limit_row(cg, 8, unit);
    add_limit_rows(cg, 1, unit("I cc:"), "1E-2", unit);
    // _collect_params looks up the chosen range in this same RANGE_OPTIONS() list, so the box and
    // the lookup must keep using one list.
    add_range_rows(cg, 3, RANGE_OPTIONS(), sampling);
    cg->setColumnStretch(2, 1);

    // Save box and run row.
    _build_save_box(QStringLiteral("it_trace"));
    QHBoxLayout* run_row = _build_run_row();

    // The plot: white background, black axes and text, a faint grid on both
    // axes, the time below.
    plot = current_plot(this);
    plot->setObjectName(QStringLiteral("plot"));
    frame_plot(plot, QStringLiteral("t (s)"));
    axis_i = new LogAxisToggle(plot, QStringLiteral("I"), QStringLiteral("it.current"), QStringLiteral("A"), false,
                               QStringLiteral("{sym} vs t"));
    // A run draws a single trace, so one curve is made here and reused by every run.
    curve = axis_i->curve({curve_pen(0), std::nullopt, QString()});

    // Layout: the groups on the left, the plot beside them, the run row below.
    auto* right = new QVBoxLayout;
    right->addWidget(axis_i->checkbox);
    right->addWidget(plot, 1);
    _lay_out_page({gb_bias, gb_sense, gb_save}, right, run_row);

    set_enabled(false);
    // Keyed by object name, so a field that is renamed needs its key changed here too. The
    // interval limit is in milliseconds, as typed, not in the seconds the record holds.
    const Bounds bounds{
        {QStringLiteral("le_bias"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_gate_v"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_cc_neg"), {0.0, ICC_MAX}},
        {QStringLiteral("le_gate_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_dt"), {0.0, input_check::INTERVAL_MS_MAX}},
        {QStringLiteral("le_duration"), {0.0, input_check::DURATION_S_MAX}},
    };
    guard_all(this, bounds, {QStringLiteral("le_sweep"), QStringLiteral("le_vds"), QStringLiteral("le_vgs")});
    // Ties the curve to the still empty _collected, so that it has a row source before the first
    // run.
    _read_rows();
}

// ---- Enabling -----------------------------------------------------------------------------

std::vector<QWidget*> ITTab::_form_widgets() const { return {gb_bias, gb_sense, gb_save}; }

// ---- Parameters ---------------------------------------------------------------------------

RunParams ITTab::_collect_params() {
    namespace ic = input_check;
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };

    // Parsed in the record's key order; a field this run does not use is
    // never read, whatever it holds.
    const bool three_terminal = cb_3t->isChecked();
    RunParams p = RunParams::object();
    // The box counts from 0 and the channels from 1, so the first entry is channel 1.
    p["channel"] = cb_channel->currentIndex() + 1;
    p["three_terminal"] = three_terminal;
    p["gate_channel"] = cb_gate->currentIndex() + 1;
    // In a two-terminal run the gate bias becomes 0.0 and the gate limit null, without parsing the
    // fields. The keys are present either way, so the record has the same shape for both kinds of
    // run.
    p["gate_bias"] = three_terminal ? ic::volts(text(le_gate_v), "Gate bias") : 0.0;
    p["gate_compliance"] = three_terminal ? Record(ic::compliance(text(le_gate_cc), "Gate I cc")) : Record();
    // The page has no field for a separate negative gate limit, so this is null even in a
    // 3-terminal run.
    p["gate_neg_compliance"] = Record();
    p["bias"] = ic::volts(text(le_bias), "Bias V");
    // Typed in milliseconds and stored in seconds: "200" becomes 0.2. Everything that reads the
    // record relies on seconds.
    p["dt"] = ic::millis(text(le_dt), "Sample interval", {.hi = ic::INTERVAL_MS_MAX, .allow_zero = false}) / 1000.0;
    p["duration"] = ic::seconds(text(le_duration), "Duration", {.allow_zero = false});
    p["compliance"] = ic::compliance(text(le_cc), "I cc");
    // Null means that no separate negative limit was asked for; the field is read only while the
    // asymmetric box is checked.
    p["neg_compliance"] = cb_cc_asym->isChecked() ? Record(ic::compliance(text(le_cc_neg), "Negative I cc")) : Record();
    p["range"] = page_parts::chosen_range(cb_range, RANGE_OPTIONS());
    p["nplc"] = sampling->nplc();
    p["autozero"] = sampling->autozero();

    const double dt = get_double(p, "dt");
    const double duration = get_double(p, "duration");
    if (!(dt > 0)) throw ValueError("Sample interval must be positive");
    // Catches a mix-up of units: 20000 ms with a duration of 10 s is 20 > 10 and throws. An
    // interval equal to the duration is accepted.
    if (dt > duration)
        throw ValueError("Sample interval (" + fmt_g(dt * 1000.0) + " ms) is longer than the whole run (" +
                         fmt_g(duration) + " s) — check the units");
    // Compared only in a 3-terminal run, since otherwise the gate box is unused and may well show
    // the measured channel.
    if (three_terminal && get_int(p, "gate_channel") == get_int(p, "channel"))
        throw ValueError(
            "The measured channel and the gate are the same channel - a 3-terminal run needs one on each electrode");

    // From here on nothing is refused by a returned text: the validators' messages go to the log
    // and the record is still returned. The gate limit is null in a two-terminal run, so it must
    // not be read as a number outside this condition.
    if (three_terminal)
        if (auto w = validate_compliance(get_double(p, "gate_compliance"), "Gate compliance")) _log(*w, ORANGE);
    if (auto w = validate_compliance(get_double(p, "compliance"), "Compliance")) _log(*w, ORANGE);
    if (auto w = validate_nplc(get_double(p, "nplc"))) _log(*w, ORANGE);
    if (const auto neg = get_opt_double(p, "neg_compliance"))
        if (auto w = validate_compliance(*neg, "Negative compliance")) _log(*w, ORANGE);
    // Comes last, after the checks that can throw, so a record refused above does not also log a
    // rate warning.
    _warn_if_interval_is_below_the_floor(dt);
    return p;
}

// ---- The run ------------------------------------------------------------------------------

std::unique_ptr<MeasurementThread> ITTab::_make_worker(const ChannelDrivers& d, RunParams params) {
    auto w = std::make_unique<ITThread>(d, std::move(params));
    // Only lends the worker; ownership passes to the caller with the return.
    _watch_rate(w.get());
    return w;
}

void ITTab::_clear_for_run() {
    // The curve emptied before the rows it reads go; the view fits the new
    // run's points as they come.
    axis_i->set_data(curve, {}, {});
    _collected.clear();
    // set_data above replaced what the curve shows, so it has to be tied to the emptied rows again
    // before new points arrive.
    _read_rows();
}

void ITTab::_read_rows() {
    // The curve reads the rows where they are kept (they never move), so a
    // long run's points stand in memory once.
    axis_i->read(curve, [this](int k) {
        // Looks the row up by index at each read, so the lambda stays valid as _collected grows.
        // An index must stay below the count last given to read or grew.
        const ITPoint& p = _collected[static_cast<std::size_t>(k)];
        return CurvePoint{p.t, p.i};
    }, static_cast<int>(_collected.size()));
}

void ITTab::_log_started(const RunParams& params) { _log(it_started_line(params)); }

void ITTab::_on_point(const PointRecord& pt) {
    const ITPoint point = it_point_of(pt);
    // The row has to be stored before grew announces it: after the third point the count is 3 and
    // the curve may read rows 0 to 2.
    _collected.push_back(point);
    // One more row for the curve to read: the plot fits and redraws at
    // most once a screen frame, however long the run.
    axis_i->grew(curve, static_cast<int>(_collected.size()));
}

void ITTab::_log_done() {
    // The last points drawn now, before the screenshot is taken.
    _draw_last(axis_i, plot);
    // Counts the points actually collected, not those the duration and interval would give.
    _log(it_done_line(_collected.size()));
}

// ---- Saving -------------------------------------------------------------------------------

void ITTab::_save() {
    // Without a worker there is no record or timing report to describe the points with, so nothing
    // is written.
    const ITThread* w = it_worker();
    if (!w) return;
    // Built from the same _collected that the curve reads, so the file holds every collected
    // point, in order of arrival.
    const CsvRows rows = csv_rows_of(_collected, [](const ITPoint& p) { return it_csv_row(p); });
    // A run that a time-out or a lost port ended is saved as stopped
    // short, with what ended it.
    _save_run("it_trace", IT_CSV_HEADER, rows, IT_MD_TITLE, [&] {
        // The parameters come from the worker, not from the form, so the metadata describes the
        // run as it was started even if fields hold other values by now.
        return it_metadata_sections(w->params, w->tick_report, w->ended_early(), _collected.size(),
                                    _run_end_items());
    });
}

}  // namespace tamso
