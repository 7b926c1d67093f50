/*
 * Builds the I-V sweep tab, the texts and result rows of a run, and the worker that runs the
 * sweep. The form is read into RunParams by _collect_params, _make_worker hands them to an
 * IVSweepThread, and that thread calls run_iv_sweep. Points come back to _on_point as records, are
 * turned into IVPoint by iv_point_of and are kept in _collected, one row per point. The curves
 * hold no data of their own: they read _collected by row number through _colour_rows and
 * _x_choice, so these must be filled before a curve is told that it grew, and the curves must be
 * cleared before them. After the run _log_done brings the plots up to date and reports the spans,
 * and _save writes the files from the same rows.
 */
#include "gui/tabs/module_iv.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <exception>

#include <qcustomplot.h>

#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "engines/iv_core.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/plot_curve.hpp"
#include "gui/base/scroll_column.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/run_meta.hpp"

namespace tamso {

namespace {

std::string volts_text(double v) { return fmt_repr(v) + " V"; }

}  // namespace

// ---- Texts of a run -----------------------------------------------------------------------

std::string iv_limit_text(double compliance, std::optional<double> neg_compliance) {
    if (!neg_compliance) return "±" + fmt_exp_upper(compliance, 3) + " A";
    // The negative limit is a positive magnitude; its minus sign is part of the text, so a
    // negative number passed in would show two signs.
    return "+" + fmt_exp_upper(compliance, 3) + "/−" + fmt_exp_upper(*neg_compliance, 3) + " A";
}

// A null neg_compliance, which _collect_params stores while the separate limit is off, selects the
// ± form.
std::string iv_started_line(const RunParams& p) {
    return "I-V sweep started — " + ch_name(static_cast<int>(get_int(p, "channel"))) + ", " +
           get_string(p, "sweep_type") + ", " + std::to_string(get_int(p, "n_sweeps")) + " cycle(s), I cc " +
           iv_limit_text(get_double(p, "compliance"), get_opt_double(p, "neg_compliance"));
}

std::optional<std::string> iv_settle_line(const RunParams& p) {
    const double settle = get_double(p, "settle_ms", 0.0);
    // Written as a negated comparison so that a value that is not a number also gives no line,
    // like zero and negative ones.
    if (!(settle > 0)) return std::nullopt;
    // _n_points is the length of one sweep, so the repeats are multiplied in here. With 101
    // points, 2 sweeps and 5 ms the run has 202 points and the line reports 1010 ms as 1.0 s. The
    // wait between sweeps is not part of this sum.
    const std::int64_t points = get_int(p, "_n_points") * get_int(p, "n_sweeps");
    const double added = settle * static_cast<double>(points) / 1000.0;
    return "Settle " + fmt_g(settle) + " ms/point × " + std::to_string(points) + " points adds " +
           fmt_fixed(added, 1) + " s to the run.";
}

namespace {

// A template because the tab passes its own _collected while iv_done_lines passes a plain vector;
// both need only size, empty and forward iteration over IVPoint.
template <class Points>
std::vector<std::string> done_lines(const Points& points, bool x_is_vset) {
    std::vector<std::string> out{"I-V sweep done — " + std::to_string(points.size()) + " points collected"};
    // Must come before span is used: on an empty range minmax_element returns the end iterator,
    // which may not be dereferenced.
    if (points.empty()) return out;
    // The member pointer lets one lambda serve V_set and V_mon. The span runs from the lowest to
    // the highest value, not from first to last, so a sweep from 1 V down to -1 V still reads from
    // -1 to 1.
    auto span = [&](double IVPoint::*member) {
        const auto [lo, hi] = std::minmax_element(points.begin(), points.end(),
                                                  [&](const IVPoint& a, const IVPoint& b) { return a.*member < b.*member; });
        return fmt_fixed((*lo).*member, 3, true) + " → " + fmt_fixed((*hi).*member, 3, true);
    };
    out.push_back("  V_set: " + span(&IVPoint::v_set) + " V (commanded)");
    if (!x_is_vset) out.push_back("  V_mon: " + span(&IVPoint::v_mon) + " V (measured, used as X)");
    return out;
}

}  // namespace

std::vector<std::string> iv_done_lines(const std::vector<IVPoint>& points, bool x_is_vset) {
    return done_lines(points, x_is_vset);
}

// ---- Result files -------------------------------------------------------------------------

IVPoint iv_point_of(const PointRecord& pt) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // An absent key and a value of another type, such as null, both become not-a-number, so a
    // point with a failed reading still keeps its row. Whole numbers are accepted and converted.
    auto number = [&](const char* key) {
        const auto it = pt.find(key);
        return it != pt.end() && it->is_number() ? it->get<double>() : nan;
    };
    const auto sweep_it = pt.find("sweep");
    // Only an integer counts as a sweep index; one stored as a floating-point number is treated
    // like a missing one and gives 0.
    const std::int64_t sweep = sweep_it != pt.end() && sweep_it->is_number_integer() ? sweep_it->get<std::int64_t>() : 0;
    // The floor at 0 matters because the index is later cast to an unsigned type and used to
    // address _items.
    return IVPoint{sweep < 0 ? 0 : sweep, number("v_set"), number("v_mon"), number("i")};
}

CsvRow iv_csv_row(const IVPoint& pt) {
    const double mag = std::fabs(pt.i);
    // The comparison is false for zero and for not-a-number as well, so log10 gets neither. A
    // current of -0.001 A is taken by magnitude and gives -3.
    const Record log_cell = mag > LOG_FLOOR ? Record(std::log10(mag)) : Record(-15);
    // The cells must stay in the order of IV_CSV_HEADER, since nothing else ties a value to its
    // column.
    return {Record(pt.sweep), Record(pt.v_set), Record(pt.v_mon), Record(pt.i), log_cell};
}

std::vector<CsvRow> iv_csv_rows(const std::vector<IVPoint>& points) {
    std::vector<CsvRow> rows;
    rows.reserve(points.size());
    for (const auto& pt : points) rows.push_back(iv_csv_row(pt));
    return rows;
}

MetaSections iv_metadata_sections(const RunParams& p, const std::string& follow_summary, bool aborted,
                                  std::size_t n_collected, const ZeroResult* zero, const MetaItems& run_end) {
    const int channel = static_cast<int>(get_int(p, "channel"));
    MetaSections out;
    out.emplace_back("Measurement",
                     MetaItems{{"Module", "I-V sweep"},
                               {"Channel", ch_meta(channel).value_or(ch_name(channel))},
                               {"Sweep type", get_string(p, "sweep_type")},
                               {"V start", volts_text(get_double(p, "v_start"))},
                               {"V stop", volts_text(get_double(p, "v_stop"))},
                               {"V step", volts_text(get_double(p, "v_step"))},
                               {"# sweeps", get_int(p, "n_sweeps")},
                               {"Wait", fmt_g(get_double(p, "wait_ms", 0.0)) + " ms"},
                               {"Settle/point", fmt_g(get_double(p, "settle_ms", 0.0)) + " ms"}});

    MetaItems sense = run_meta::source_sense_items(p, true);
    sense.emplace_back("Voltage reached", follow_summary);
    out.emplace_back("Source / Sense", std::move(sense));

    MetaItems points{{"Total collected", static_cast<std::int64_t>(n_collected)},
                     {"aborted", aborted ? "true" : "false"}};
    // Appended after the fixed items, so an empty run_end leaves the section with just the total
    // and the aborted flag.
    points.insert(points.end(), run_end.begin(), run_end.end());
    out.emplace_back("Points", std::move(points));

    // A null pointer leaves the whole section out instead of writing one with empty values. Within
    // it, a missing fail reason is written as a null record.
    if (zero) {
        out.emplace_back("Zero convergence",
                         MetaItems{{"zero_converged", zero->converged},
                                   {"zero_iterations", zero->iterations},
                                   {"zero_duration_s", zero->duration_s},
                                   {"zero_baseline_nA", zero->baseline_nA},
                                   {"zero_fail_reason", zero->fail_reason ? Record(*zero->fail_reason) : Record()}});
    }
    return out;
}

// ---- The worker ---------------------------------------------------------------------------

void IVSweepThread::_run_impl() {
    // The reporter is held in a local for the whole sweep because the engine gets only a reference
    // to what it points to.
    auto rep = reporter();
    run_iv_sweep(*this, drivers, params, *rep, _follow);
}

// ---- The tab ------------------------------------------------------------------------------

IVTab::IVTab(LogPanel* log_panel, QWidget* parent) : CollectingTab(log_panel, parent) { _build_ui(); }

IVTab::~IVTab() = default;

// Runs from the IVTab constructor body, so virtual calls made on the way already reach IVTab's
// overrides. Those overrides use the group boxes, which is why set_enabled comes only after every
// box and plot has been made.
void IVTab::_build_ui() {
    using namespace page_parts;

    // 1. Sweep.
    gb_sweep = new QGroupBox(tamso::tr("Sweep"));
    named(gb_sweep, "gb_sweep");
    auto* sg = new QGridLayout(gb_sweep);
    make_direction_choices("Single sweep", "Double sweep");
    rb_cycle = new QRadioButton(tamso::tr("Cycle sweep (0 → +Vmax → −Vmax → 0)"));
    named(rb_cycle, "rb_cycle");
    sg->addWidget(rb_single, 0, 0, 1, 4);
    sg->addWidget(rb_double, 1, 0, 1, 4);
    sg->addWidget(rb_cycle, 2, 0, 1, 4);
    le_vstart = line_edit("le_vstart", "0.0");
    le_vstop = line_edit("le_vstop", "1.0");
    le_vstep = line_edit("le_vstep", "0.05");
    sb_nsweeps = new QSpinBox;
    named(sb_nsweeps, "sb_nsweeps");
    // The spin box holds its value within 1 to 10000, so _collect_params can take the number of
    // sweeps without a parser or a range check.
    sb_nsweeps->setRange(1, 10000);
    sb_nsweeps->setValue(1);
    sb_nsweeps->setMaximumWidth(80);
    le_wait = line_edit("le_wait", "0");
    le_settle = line_edit("le_settle", "0");
    sg->addWidget(label("V start (cycle: −Vmax):"), 3, 0);
    sg->addWidget(le_vstart, 3, 1);
    sg->addWidget(unit("V"), 3, 2);
    sg->addWidget(label("V stop (cycle: +Vmax):"), 4, 0);
    sg->addWidget(le_vstop, 4, 1);
    sg->addWidget(unit("V"), 4, 2);
    sg->addWidget(label("V step:"), 5, 0);
    sg->addWidget(le_vstep, 5, 1);
    sg->addWidget(unit("V"), 5, 2);
    sg->addWidget(label("# sweeps:"), 6, 0);
    sg->addWidget(sb_nsweeps, 6, 1);
    sg->addWidget(label("Wait before sweep:"), 7, 0);
    sg->addWidget(le_wait, 7, 1);
    sg->addWidget(unit("ms"), 7, 2);
    sg->addWidget(label("Settle per point:"), 8, 0);
    sg->addWidget(le_settle, 8, 1);
    sg->addWidget(unit("ms"), 8, 2);
    cb_x_vset = new QCheckBox(tamso::tr("Plot X axis: V_set (commanded)"));
    named(cb_x_vset, "cb_x_vset");
    cb_x_vset->setChecked(true);
    sg->addWidget(cb_x_vset, 9, 0, 1, 4);
    le_wait->setToolTip(tamso::tr("Pause before each sweep AFTER the first, in milliseconds.\n"
                                  "Use it to let a device recover between repeat sweeps."));
    le_settle->setToolTip(tamso::tr("Dwell between setting each V and reading it.\n"
                                    "0 = read as soon as the setpoint is written (previous behaviour).\n"
                                    "Raise it for a device that relaxes after a step: cable and DUT\n"
                                    "capacitance, dielectric absorption, or a slow channel. Costs this\n"
                                    "much per point, so a 200 ms dwell on a 400-point sweep adds 80 s."));
    cb_x_vset->setToolTip(tamso::tr("Checked: use commanded V_set (clean monotonic axis even under compliance).\n"
                                    "Unchecked: use measured V_mon (actual applied voltage)."));
    sg->setColumnStretch(3, 1);

    // 2. Source / Sense.
    QGridLayout* cg = build_sense_box();
    add_channel_row(cg, 0, "Channel:");
    // The limit rows start at row 1 and the range rows at row 3, which leaves rows 1 and 2 for the
    // positive and the separate negative limit. Another row here means moving the range rows down.
    add_limit_rows(cg, 1, label("I cc:"), "1E-2", unit);
    le_cc->setToolTip(tamso::tr("Compliance limit. Applies to both polarities unless a separate − limit is enabled below."));
    add_range_rows(cg, 3, RANGE_OPTIONS(), sampling);
    cg->setColumnStretch(2, 1);

    // 3.-4. Save box and run row.
    _build_save_box(QStringLiteral("iv_sweep"));
    QHBoxLayout* run_row = _build_run_row();

    // 5.-6. Plots: white background, black axes and text (the widget's
    // own defaults), a faint grid on both axes, the voltage below.
    auto make_plot = [&](const char* name) {
        QCustomPlot* pw = current_plot(this);
        pw->setObjectName(QString::fromLatin1(name));
        frame_plot(pw, QStringLiteral("V (V)"));
        return pw;
    };
    plot_lin = make_plot("plot_lin");
    plot_log = make_plot("plot_log");

    // 7. Toggles.
    const QString title = QStringLiteral("{sym} vs V");
    axis_lin = new LogAxisToggle(plot_lin, QStringLiteral("I"), QStringLiteral("iv.left"), QStringLiteral("A"),
                                 false, title);
    // Apart from its plot and its key this toggle differs from the one above only in the flag:
    // true for the logarithmic plot, false for the linear one.
    axis_log = new LogAxisToggle(plot_log, QStringLiteral("I"), QStringLiteral("iv.right"), QStringLiteral("A"),
                                 true, title);

    // 8.-10. Layout.
    auto* right = new QVBoxLayout;
    right->addWidget(axis_lin->checkbox);
    right->addWidget(plot_lin, 1);
    right->addWidget(axis_log->checkbox);
    right->addWidget(plot_log, 1);
    _lay_out_page({gb_sweep, gb_sense, gb_save}, right, run_row);

    // 11. The buttons are wired by the base's save box and run row.
    // 12.-13.
    set_enabled(false);
    // The keys are the object names given to the fields, so renaming a field means renaming its
    // entry. The step may reach twice V_OUT_MAX, the full distance from the lowest to the highest
    // output. Both current limits are magnitudes and start at 0.
    const Bounds bounds{
        {QStringLiteral("le_vstart"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vstop"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vstep"), {0.0, 2 * V_OUT_MAX}},
        {QStringLiteral("le_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_cc_neg"), {0.0, ICC_MAX}},
        {QStringLiteral("le_wait"), {0.0, input_check::SETTLE_MS_MAX}},
        {QStringLiteral("le_settle"), {0.0, input_check::SETTLE_MS_MAX}},
    };
    guard_all(this, bounds, {QStringLiteral("le_sweep"), QStringLiteral("le_vds"), QStringLiteral("le_vgs")});
}

// ---- Enabling -----------------------------------------------------------------------------

std::vector<QWidget*> IVTab::_form_widgets() const { return {gb_sweep, gb_sense, gb_save}; }

// ---- Parameters ---------------------------------------------------------------------------

RunParams IVTab::_collect_params() {
    namespace ic = input_check;
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };

    // Cycle is what remains when neither of the other two buttons is checked. The word goes both
    // to the engine's parameters and to build_sweep_voltages below.
    const std::string sweep_type = rb_single->isChecked()   ? "single"
                                   : rb_double->isChecked() ? "double"
                                                            : "cycle";
    RunParams p = RunParams::object();
    // The list index starts at 0 and channel numbers at 1, so the first entry is channel 1.
    p["channel"] = cb_channel->currentIndex() + 1;
    p["sweep_type"] = sweep_type;
    p["v_start"] = ic::volts(text(le_vstart), "V start");
    p["v_stop"] = ic::volts(text(le_vstop), "V stop");
    // Zero is refused, as a sweep with no step would never reach its stop voltage, and so is a
    // negative step.
    p["v_step"] = ic::num(text(le_vstep), "V step",
                          {.lo = 0.0, .hi = 2 * V_OUT_MAX, .unit = "V", .allow_zero = false, .allow_negative = false});
    p["n_sweeps"] = sb_nsweeps->value();
    p["wait_ms"] = ic::millis(text(le_wait), "Wait before sweep", {.hi = ic::SETTLE_MS_MAX});
    p["settle_ms"] = ic::millis(text(le_settle), "Settle per point", {.hi = ic::SETTLE_MS_MAX});
    p["compliance"] = ic::compliance(text(le_cc), "I cc");
    // While the box is off the negative field is not read at all.
    p["neg_compliance"] = cb_cc_asym->isChecked() ? Record(ic::compliance(text(le_cc_neg), "Negative I cc")) : Record();
    p["range"] = page_parts::chosen_range(cb_range, RANGE_OPTIONS());
    p["nplc"] = sampling->nplc();
    p["autozero"] = sampling->autozero();

    // These checks return a warning text and let the run go on, unlike the parsers above, whose
    // errors leave this method at once.
    if (auto w = validate_compliance(get_double(p, "compliance"), "Compliance")) _log(*w, QStringLiteral("orange"));
    if (auto w = validate_nplc(get_double(p, "nplc"))) _log(*w, QStringLiteral("orange"));
    // The whole voltage list is built here just for its length, which iv_settle_line needs. It
    // also brings up the sweep builder's error while the form is still being read, before a worker
    // exists.
    p["_n_points"] = static_cast<std::int64_t>(
        build_sweep_voltages(sweep_type, get_double(p, "v_start"), get_double(p, "v_stop"), get_double(p, "v_step"))
            .size());
    if (const auto neg = get_opt_double(p, "neg_compliance"))
        if (auto w = validate_compliance(*neg, "Negative compliance")) _log(*w, QStringLiteral("orange"));
    return p;
}

// ---- The run ------------------------------------------------------------------------------

std::unique_ptr<MeasurementThread> IVTab::_make_worker(const ChannelDrivers& d, RunParams params) {
    // Read before params is moved into the worker, after which it may no longer be used.
    // _on_sweep_start sizes its row storage from this number.
    _run_sweeps = get_int(params, "n_sweeps");
    return std::make_unique<IVSweepThread>(d, std::move(params));
}

// _items holds plain pointers to curves that the two toggles made, so it is emptied before the
// toggles clear their curves and no stale pointer is left behind.
void IVTab::_clear_for_run() {
    // The curves go before the rows they read.
    _items.clear();
    axis_lin->clear();
    axis_log->clear();
    // Each entry is reset in place, with last_sweep back at -1, so that the first point of the
    // next run starts a new stretch even when it belongs to sweep 0.
    for (ColourRows& c : _colour_rows) c = ColourRows{};
    _x_choice.clear();
    _collected.clear();
}

void IVTab::_log_started(const RunParams& params) {
    _log(iv_started_line(params));
    if (auto line = iv_settle_line(params)) _log(*line);
}

// May be called repeatedly for one sweep: _on_point calls it for each point, and it returns at
// once when the sweep is already open. A jump is filled in, so sweep 2 on an empty _items opens 0,
// 1 and 2, and _items[s] is valid for each sweep up to the one asked for.
void IVTab::_on_sweep_start(int sweep) {
    if (sweep < 0 || _items.size() > static_cast<std::size_t>(sweep)) return;
    constexpr std::size_t colours = CURVE_COLORS.size();
    while (_items.size() <= static_cast<std::size_t>(sweep)) {
        const std::size_t index = _items.size();
        if (index >= colours) {
            // A colour's later sweeps draw into its first sweep's curves.
            _items.push_back(_items[index % colours]);
            continue;
        }
        const QPen pen = curve_pen(static_cast<int>(index));
        // Only the linear curve gets a name, counted from 1, so index 0 is "sweep 1". The log
        // curve shares the pen, and its name stays empty.
        QCPCurve* lin = axis_lin->curve({pen, std::nullopt, QStringLiteral("sweep %1").arg(index + 1)});
        QCPCurve* lg = axis_log->curve({pen, std::nullopt, QString()});
        _items.emplace_back(lin, lg);
        // A sweep of one point is a line of one point: a dot.
        for (QCPCurve* c : {lin, lg})
            if (auto* pc = qobject_cast<PlotCurve*>(c)) pc->lone_dot = DEFAULT_DOT_SIZE;
        // Points into a fixed array whose elements never move, so the reader below can keep it,
        // whereas a pointer into _items would break when that vector grows.
        ColourRows* rows = &_colour_rows[index];
        // Rounds up to the number of sweeps that the fullest colour gets. With 20 sweeps and 8
        // colours, 19 / 8 + 1 is 3, for sweeps 0, 8 and 16 on the first colour.
        if (_run_sweeps > 0)
            rows->points.reserve(static_cast<std::size_t>((_run_sweeps - 1) / static_cast<std::int64_t>(colours)) + 1);
        // Maps a position along the curve to a row of _collected and looks the values up at the
        // time of the call, so nothing is copied and the row has to exist by then.
        auto at = [this, rows](int i) {
            const std::optional<std::size_t> r = rows->points.row(i);
            if (!r) {
                // The gap between two sweeps of the colour.
                const double nan = std::numeric_limits<double>::quiet_NaN();
                return CurvePoint{nan, nan};
            }
            return CurvePoint{_x_of(*r), _collected[*r].i};
        };
        axis_lin->read(lin, at);
        // Both plots use the same reader, so the log curve too is handed the signed current; the
        // magnitude is not taken here.
        axis_log->read(lg, at);
    }
}

// Relies on _x_choice being in ascending row order, which holds because _on_point appends with
// growing row numbers. With the choices (0, V_set) and (50, V_mon), row 49 finds the entry for 50
// as the first later one and steps back to V_set, while row 50 finds none later and takes V_mon.
// Without a choice at or before the row, V_set is used.
double IVTab::_x_of(std::size_t row) const {
    // The last choice made at or before the row (there are one or a few).
    auto it = std::upper_bound(_x_choice.begin(), _x_choice.end(), row,
                               [](std::size_t r, const std::pair<std::size_t, bool>& c) { return r < c.first; });
    const bool vset = it == _x_choice.begin() || std::prev(it)->second;
    const IVPoint& p = _collected[row];
    return vset ? p.v_set : p.v_mon;
}

// The order matters: the point and the X choice are stored first, then the sweep's curves are
// opened, then the row is added to its colour, and only then are the curves told to grow, because
// they read all of these.
void IVTab::_on_point(const PointRecord& pt) {
    const IVPoint point = iv_point_of(pt);
    const std::size_t row = _collected.size();
    _collected.push_back(point);
    const bool vset = cb_x_vset->isChecked();
    // An entry is added only when the box differs from the last one, so a run in which it is not
    // touched has a single entry at row 0.
    if (_x_choice.empty() || _x_choice.back().second != vset) _x_choice.emplace_back(row, vset);

    if (point.sweep < 0) return;
    _on_sweep_start(static_cast<int>(point.sweep));
    const auto s = static_cast<std::size_t>(point.sweep);
    const auto& [lin, lg] = _items[s];
    // The same remainder as in _on_sweep_start, so the rows and the shared curves belong together:
    // with 8 colours, sweep 9 uses entry 1, as sweep 1 does.
    ColourRows& rows = _colour_rows[s % _colour_rows.size()];
    // The sweep's next row goes on with its line; a new sweep of the colour
    // starts a line of its own after a gap.
    const int count = rows.points.add(row, static_cast<std::int64_t>(s) == rows.last_sweep);
    // Set only after the row is added, since the call above compares with the previous sweep. Set
    // earlier, the two would always match, and sweep 8 would be joined to the end of sweep 0
    // without a gap.
    rows.last_sweep = static_cast<std::int64_t>(s);
    // One more point for each curve (two across a gap), never the whole
    // series again: the plots fit and redraw at most once a screen frame, so
    // a long sweep's points never queue up behind the drawing.
    axis_lin->grew(lin, count);
    axis_log->grew(lg, count);
}

void IVTab::_log_done() {
    // The last points drawn now, before the screenshot is taken.
    axis_lin->flush();
    axis_log->flush();
    for (QCustomPlot* pw : {plot_lin, plot_log}) {
        fit_axes(pw);
        // Queued, so this redraw happens when control returns to the event loop, not inside this
        // call.
        pw->replot(QCustomPlot::rpQueuedReplot);
    }
    // The box is read as it stands at the end of the run and decides whether the V_mon span is
    // listed; the curves keep the choice made as each point came.
    for (const auto& line : done_lines(_collected, cb_x_vset->isChecked())) _log(line);
}

// ---- Saving -------------------------------------------------------------------------------

void IVTab::_save() {
    const IVSweepThread* w = iv_worker();
    // Before the first run there is no worker and so no parameters to describe; nothing is
    // written.
    if (!w) return;
    // One stem for all three files, unique in the folder.
    const CsvRows rows = csv_rows_of(_collected, [](const IVPoint& p) { return iv_csv_row(p); });
    // A run that a time-out or a lost port ended is saved as stopped
    // short, with what ended it.
    _save_run("iv_sweep", IV_CSV_HEADER, rows, IV_MD_TITLE, [&] {
        // The parameters come from the worker, not the form, so they are those the run was started
        // with. The zero result is a static of MeasurementThread, shared by all workers, and its
        // section is left out when that pointer is null.
        return iv_metadata_sections(w->params, w->follow_summary(), w->ended_early(), _collected.size(),
                                    MeasurementThread::zero_convergence_info.get(), _run_end_items());
    });
}

}  // namespace tamso
