/*
 * Provides the form, parameter record, live curves and run texts of a FET measurement, with
 * FETAxes saying which of the two voltages is swept and which is stepped. On Run the fields are
 * read and checked once, and the record passes through _checked to the base, whose worker hands it
 * to the engine. Arriving points are kept in FETRows and drawn one at a time by _draw_last. A
 * curve reads those rows in place as long as its step's rows form one unbroken block, so the rows
 * must outlive the curves; after that _hold gives it data of its own.
 */
#include "gui/tabs/fet_tab.hpp"

#include <QVBoxLayout>

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <exception>
#include <limits>

#include <qcustomplot.h>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "engines/iv_core.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/base/scroll_column.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/sense_rows.hpp"

namespace tamso {

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for a negative char, which
    // a byte of a non-ASCII letter can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string volts_text(double v) { return fmt_repr(v) + " V"; }

// A compliance item of the metadata: "±1.000E-02 A", or with a separate
// negative limit "+1.000E-02 / −5.000E-03 A (asym)".
std::string meta_limit(double cc, std::optional<double> neg) {
    if (!neg) return "±" + fmt_exp_upper(cc, 3) + " A";
    return "+" + fmt_exp_upper(cc, 3) + " / −" + fmt_exp_upper(*neg, 3) + " A (asym)";
}

// Falls back to the plain channel name when ch_meta has nothing for the channel.
std::string channel_meta(int ch) { return ch_meta(ch).value_or(ch_name(ch)); }

const QString RED = QStringLiteral("red");
const QString ORANGE = QStringLiteral("orange");

}  // namespace

// ---- The points -----------------------------------------------------------------------------

void FETRows::clear() {
    _rows.clear();
    _steps.clear();
    // The remembered step must go back with the lists: step_of reads _steps at this index before
    // anything else, and an old value could lie past the end of the next run's shorter list.
    _last_step = 0;
}

// Keeps the step's index and voltage once for a block of rows instead of in every row. If rows 0
// to 50 belong to step 0 and row 51 to step 1, _steps holds two entries with first 0 and 51.
// Coming back to an earlier step adds a new entry, so a step index may occur more than once.
void FETRows::_push(std::int64_t idx, double stepped, const Row& row) {
    // Compared bit for bit: a NaN or a -0 reads back as it came.
    if (_steps.empty() || _steps.back().idx != idx ||
        std::bit_cast<std::uint64_t>(_steps.back().stepped) != std::bit_cast<std::uint64_t>(stepped))
        _steps.push_back({_rows.size(), idx, stepped});
    // Pushed after its step: the size taken above as `first` is the index this row is about to
    // get.
    _rows.push_back(row);
}

// Finds the step that row `k` belongs to; `k` must be the index of a kept row. Reading rows in
// order costs one or two comparisons each, because the last step found and the one after it are
// tried before the search. Although const, the call moves _last_step.
const FETRows::Step& FETRows::step_of(std::size_t k) const {
    const auto within = [&](std::size_t s) {
        return _steps[s].first <= k && (s + 1 == _steps.size() || k < _steps[s + 1].first);
    };
    if (!within(_last_step)) {
        if (_last_step + 1 < _steps.size() && within(_last_step + 1)) {
            ++_last_step;
        } else {
            // upper_bound gives the first step that begins after `k`, so the one before it holds
            // the row. With steps starting at 0, 51 and 102, row 60 finds 102 and steps back to
            // 51. The first step starts at row 0, so there is always one before.
            const auto it = std::upper_bound(_steps.begin(), _steps.end(), k,
                                             [](std::size_t at, const Step& s) { return at < s.first; });
            _last_step = static_cast<std::size_t>(it - _steps.begin()) - 1;
        }
    }
    return _steps[_last_step];
}

// The lower-case form is what record keys and widget names are built from: "Vds" gives vds_start
// in the record and le_vds_start on the page.
std::string FETAxes::swept_key() const { return lower(swept); }

std::string FETAxes::stepped_key() const { return lower(stepped); }

std::vector<double> fet_steps_of(const RunParams& p, const std::string& key) {
    std::vector<double> out;
    if (!p.is_object()) return out;
    const auto it = p.find(key + "_list");
    if (it == p.end() || !it->is_array()) return out;
    // An entry that is no number becomes NaN instead of being dropped, so that each position in
    // the result still equals the step index. A missing list gives an empty result, not an error.
    for (const auto& v : *it) out.push_back(v.is_number() ? v.get<double>() : std::numeric_limits<double>::quiet_NaN());
    return out;
}

FETReading fet_reading_of(const PointRecord& pt, const FETAxes& axes) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // A key that is missing or holds no number reads as NaN, so an incomplete point still makes a
    // reading.
    auto number = [&](const std::string& key) {
        const auto it = pt.find(key);
        return it != pt.end() && it->is_number() ? it->get<double>() : nan;
    };
    const std::string stepped = axes.stepped_key();
    const std::string swept = axes.swept_key();
    const auto idx_it = pt.find(stepped + "_idx");
    // A missing or non-integer index becomes -1, as does any negative one below. _draw_last draws
    // nothing for such a point.
    const std::int64_t idx = idx_it != pt.end() && idx_it->is_number_integer() ? idx_it->get<std::int64_t>() : -1;
    // Filled by position, so the order must follow the members of FETReading.
    return FETReading{idx < 0 ? -1 : idx,       number(stepped),  number(stepped + "_mon"), number(swept + "_set"),
                      number(swept + "_mon"), number("ids"),    number("ig")};
}

std::string fet_started_line(const RunParams& p, const std::string& module, const FETAxes& axes,
                             const std::string& steps_text) {
    const int drain = static_cast<int>(get_int(p, "drain_channel"));
    const int gate = static_cast<int>(get_int(p, "gate_channel"));
    // `steps_text` follows the count directly and must bring its own leading space: 5 and " Vgs
    // steps" read "5 Vgs steps".
    return module + " started — Drain " + ch_name(drain) + ", Gate " + ch_name(gate) + ", " +
           std::to_string(fet_steps_of(p, axes.stepped_key()).size()) + steps_text + ", I cc D " +
           iv_limit_text(get_double(p, "drain_compliance"), get_opt_double(p, "drain_neg_compliance")) + ", G " +
           iv_limit_text(get_double(p, "gate_compliance"), get_opt_double(p, "gate_neg_compliance"));
}

// Describes the run from its own record and never from the widgets, so the text stays true to what
// was run even if the form has changed since. The order in which sections and items are added is
// the order they are returned in.
MetaSections fet_metadata_sections(const RunParams& p, const std::string& module, const FETAxes& axes,
                                   const std::string& steps_caption, const std::string& follow_summary,
                                   bool aborted, std::size_t n_collected, const MetaItems& run_end) {
    const std::string swept = axes.swept_key();
    const std::string stepped = axes.stepped_key();
    Record steps = Record::array();
    for (double v : fet_steps_of(p, stepped)) steps.push_back(v);
    MetaSections out;
    out.emplace_back("Measurement",
                     MetaItems{{"Module", module},
                               {"Drain", channel_meta(static_cast<int>(get_int(p, "drain_channel")))},
                               {"Gate", channel_meta(static_cast<int>(get_int(p, "gate_channel")))},
                               {"Sweep type", get_string(p, "sweep_type")},
                               {axes.swept + " start", volts_text(get_double(p, swept + "_start"))},
                               {axes.swept + " stop", volts_text(get_double(p, swept + "_stop"))},
                               {axes.swept + " step", volts_text(get_double(p, swept + "_step"))},
                               {steps_caption, steps},
                               {axes.stepped + " source", get_string(p, stepped + "_source", "list")},
                               {"Wait per " + axes.stepped, fmt_g(get_double(p, "wait_ms", 0.0)) + " ms"},
                               {"Settle/point", fmt_g(get_double(p, "settle_ms", 0.0)) + " ms"}});
    // No range in the record means autoranging, written as AUTO below.
    const auto range = get_opt_double(p, "range");
    out.emplace_back(
        "Sense",
        MetaItems{
            {"Drain compliance",
             meta_limit(get_double(p, "drain_compliance"), get_opt_double(p, "drain_neg_compliance"))},
            {"Gate compliance", meta_limit(get_double(p, "gate_compliance"), get_opt_double(p, "gate_neg_compliance"))},
            {"Range", range ? fmt_exp_upper(*range, 0) + " A" : std::string("AUTO")},
            {"NPLC", fmt_repr(get_double(p, "nplc"))},
            {"ADC autozero", get_bool(p, "autozero", true) ? "on" : "off"}});
    MetaItems points{{"Total collected", static_cast<std::int64_t>(n_collected)},
                     {"aborted", aborted ? "true" : "false"},
                     {"Voltage reached", follow_summary}};
    // The items the caller gives for the end of the run follow the three fixed ones, in their own
    // order.
    points.insert(points.end(), run_end.begin(), run_end.end());
    out.emplace_back("Points", std::move(points));
    return out;
}

// ---- The tab ------------------------------------------------------------------------------

const std::vector<std::pair<QString, std::optional<double>>>& FETTab::RANGE_OPTIONS() {
    return SenseFields::RANGE_OPTIONS();
}

FETThread::FETThread(const ChannelDrivers& drivers, RunParams params, Engine engine)
    : MeasurementThread(drivers, std::move(params)), _engine(engine) {}

// The engine is a parameter of the thread, so this one class serves whichever FET measurement the
// tab was built for.
void FETThread::_run_impl() {
    auto rep = reporter();
    _engine(*this, drivers, params, *rep, _follow);
}

FETTab::FETTab(LogPanel* log_panel, const FETAxes& axes, FETThread::Engine engine, QWidget* parent)
    : MeasurementTab(log_panel, parent), _axes(axes), _engine(engine) {}

FETTab::~FETTab() = default;

std::unique_ptr<MeasurementThread> FETTab::_make_worker(const ChannelDrivers& d, RunParams params) {
    return std::make_unique<FETThread>(d, std::move(params), _engine);
}

// ---- The page -----------------------------------------------------------------------------

void FETTab::_build_channel_box() {
    using namespace page_parts;
    gb_ch = named(new QGroupBox(tamso::tr("Channel mapping")), "gb_ch");
    auto* chg = new QGridLayout(gb_ch);
    cb_drain = channel_choice("cb_drain", 0);
    cb_gate = channel_choice("cb_gate", 1);
    chg->addWidget(label("Drain channel:"), 0, 0);
    chg->addWidget(cb_drain, 0, 1);
    chg->addWidget(label("Gate channel:"), 1, 0);
    chg->addWidget(cb_gate, 1, 1);
    chg->setColumnStretch(2, 1);
}

void FETTab::_build_sweep_box(const char* title, const char* double_caption) {
    using namespace page_parts;
    const bool drain = _axes.swept_key() == "vds";
    // A reference to the member pointer: the assignment below sets gb_drain or gb_gate itself,
    // which _finish_page and _form_widgets read later. The line edits further down are set the
    // same way, and only those of the swept axis.
    QGroupBox*& box = drain ? gb_drain : gb_gate;
    box = named(new QGroupBox(tamso::tr(title)), drain ? "gb_drain" : "gb_gate");
    auto* grid = new QGridLayout(box);
    make_direction_choices("Single", double_caption);
    grid->addWidget(rb_single, 0, 0);
    grid->addWidget(rb_double, 0, 1);
    const std::string key = _axes.swept_key();
    QLineEdit*& start = drain ? le_vds_start : le_vgs_start;
    QLineEdit*& stop = drain ? le_vds_stop : le_vgs_stop;
    QLineEdit*& step = drain ? le_vds_step : le_vgs_step;
    // These object names are relied on elsewhere: the bounds in _finish_page and the remote
    // writers find the fields by them, so a rename must be made in all three places.
    start = line_edit(("le_" + key + "_start").c_str(), "0");
    stop = line_edit(("le_" + key + "_stop").c_str(), "5");
    step = line_edit(("le_" + key + "_step").c_str(), "0.1");
    const std::pair<std::string, QLineEdit*> rows[] = {
        {_axes.swept + " start:", start}, {_axes.swept + " stop:", stop}, {_axes.swept + " step:", step}};
    // Row 0 holds the direction buttons.
    int row = 1;
    for (const auto& [caption, le] : rows) {
        grid->addWidget(label(caption.c_str()), row, 0);
        grid->addWidget(le, row, 1);
        grid->addWidget(unit("V"), row, 2);
        ++row;
    }
}

// The counterpart of _build_sweep_box for the other axis. The grid is returned so that the caller
// can put further rows below the step fields.
QGridLayout* FETTab::_build_step_box(const char* title, const StepListFields::Spec& spec,
                                     const StepListFields::Members& members) {
    using namespace page_parts;
    const bool drain = _axes.stepped_key() == "vds";
    QGroupBox*& box = drain ? gb_drain : gb_gate;
    box = named(new QGroupBox(tamso::tr(title)), drain ? "gb_drain" : "gb_gate");
    auto* grid = new QGridLayout(box);
    _steps.build(this, grid, spec, members);
    return grid;
}

void FETTab::_add_wait_row(QGridLayout* grid, const char* caption, const char* tip) {
    using namespace page_parts;
    le_wait = line_edit("le_wait", "500");
    le_wait->setToolTip(tamso::tr(tip));
    // The grid rows are fixed: 7 here, 8 in _add_x_axis_row and 9 in _add_settle_row. Fields
    // placed above them on the same grid have to end by row 6.
    grid->addWidget(label(caption), 7, 0);
    grid->addWidget(le_wait, 7, 1);
    grid->addWidget(unit("ms"), 7, 2);
}

void FETTab::_add_x_axis_row(QGridLayout* grid, const char* caption, const char* tip) {
    using namespace page_parts;
    cb_x_vset = named(new QCheckBox(tamso::tr(caption)), "cb_x_vset");
    // On plots against the commanded voltage, off against the monitored one. _draw_last reads the
    // box for every point.
    cb_x_vset->setChecked(true);
    cb_x_vset->setToolTip(tamso::tr(tip));
    grid->addWidget(cb_x_vset, 8, 0, 1, 3);
}

void FETTab::_add_settle_row(QGridLayout* grid) {
    using namespace page_parts;
    le_settle = line_edit("le_settle", "0");
    le_settle->setToolTip(tamso::tr("Dwell between setting each point and reading it.\n"
                                    "0 = read as soon as the setpoint is written (previous behaviour).\n"
                                    "Raise it for a device that relaxes after a step. Costs this much\n"
                                    "per point, so it multiplies by the whole sweep grid."));
    grid->addWidget(label("Settle per point:"), 9, 0);
    grid->addWidget(le_settle, 9, 1);
    grid->addWidget(unit("ms"), 9, 2);
}

void FETTab::_build_sense_box() {
    using namespace page_parts;
    gb_sense = named(new QGroupBox(tamso::tr("Sense")), "gb_sense");
    auto* sg = new QGridLayout(gb_sense);
    // Builds one limit with its separate negative limit and stores the widgets through the
    // references. Each call fills rows r and r + 1, which is why the drain starts at 0, the gate
    // at 2 and the range comes at 4.
    auto limit_rows = [&](int r, const char* caption, const char* cc_name, const char* asym_caption,
                          const char* asym_name, const char* neg_name, const char* tip, QLineEdit*& cc,
                          QCheckBox*& asym, QLineEdit*& neg) {
        cc = line_edit(cc_name, "1E-2");
        sg->addWidget(label(caption), r, 0);
        sg->addWidget(cc, r, 1);
        sg->addWidget(unit("A"), r, 2);
        asym = named(new QCheckBox(tamso::tr(asym_caption)), asym_name);
        asym->setToolTip(tamso::tr(tip));
        neg = line_edit(neg_name, "1E-2");
        // Disabled by hand because toggled is sent only on a change: the box starts off, so no
        // signal would arrive to disable the field.
        neg->setEnabled(false);
        connect(asym, &QCheckBox::toggled, neg, &QLineEdit::setEnabled);
        sg->addWidget(asym, r + 1, 0);
        sg->addWidget(neg, r + 1, 1);
        sg->addWidget(unit("A"), r + 1, 2);
    };
    limit_rows(0, "Drain I cc:", "le_drain_cc", "Drain − limit:", "cb_drain_asym", "le_drain_cc_neg",
               "Off: Drain I cc limits both polarities.\n"
               "On: the negative side uses the value on the right instead.\n"
               "Needs a v4.3 board (negative-ICC DAC on ch4/ch5).",
               le_drain_cc, cb_drain_asym, le_drain_cc_neg);
    limit_rows(2, "Gate I cc:", "le_gate_cc", "Gate − limit:", "cb_gate_asym", "le_gate_cc_neg",
               "Off: Gate I cc limits both polarities.\n"
               "On: the negative side uses the value on the right instead.\n"
               "Needs a v4.3 board (negative-ICC DAC on ch4/ch5).",
               le_gate_cc, cb_gate_asym, le_gate_cc_neg);
    cb_range = named(new QComboBox, "cb_range");
    // Added in the order of RANGE_OPTIONS, the same list _read_params passes to chosen_range to
    // turn the selection back into a range.
    for (const auto& opt : RANGE_OPTIONS()) cb_range->addItem(opt.first);
    sg->addWidget(label("Range:"), 4, 0);
    sg->addWidget(cb_range, 4, 1);
    sampling = named(new SamplingControls(1), "sampling");
    sg->addWidget(sampling, 5, 0, 1, 3);
    sg->setColumnStretch(2, 1);
}

QCustomPlot* FETTab::_make_plot(const char* name) {
    // White background, black axes and text, a faint grid on both axes, no
    // legend (colour stands for the step).
    QCustomPlot* pw = current_plot(this);
    pw->setObjectName(QString::fromLatin1(name));
    frame_plot(pw, QString::fromStdString(_axes.swept + " (V)"));
    // Registered so that _log_done can fit and redraw every plot of the tab at the end of a run.
    _plots.push_back(pw);
    return pw;
}

// Call this last, once every box is built: it lays the boxes out with the swept axis above the
// stepped one, then sets the input bounds on fields named by their object names.
void FETTab::_finish_page(QLayout* plots, QHBoxLayout* run_row) {
    const bool drain_swept = _axes.swept_key() == "vds";
    QWidget* swept = drain_swept ? gb_drain : gb_gate;
    QWidget* stepped = drain_swept ? gb_gate : gb_drain;
    _lay_out_page({gb_ch, swept, stepped, gb_sense, gb_save}, plots, run_row);

    // The buttons are wired by the base's save box and run row.
    set_enabled(false);
    // A sweep can run from -V_OUT_MAX to V_OUT_MAX, a span of twice the limit, and a step larger
    // than the whole span has no use.
    const auto step_hi = 2 * V_OUT_MAX;
    const Bounds bounds{
        {QStringLiteral("le_vds_start"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vds_stop"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vds_step"), {0.0, step_hi}},
        {QStringLiteral("le_vgs_start"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vgs_stop"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vgs_step"), {0.0, step_hi}},
        {QStringLiteral("le_drain_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_gate_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_drain_cc_neg"), {0.0, ICC_MAX}},
        {QStringLiteral("le_gate_cc_neg"), {0.0, ICC_MAX}},
        {QStringLiteral("le_wait"), {0.0, input_check::SETTLE_MS_MAX}},
        {QStringLiteral("le_settle"), {0.0, input_check::SETTLE_MS_MAX}},
    };
    // The step list takes commas: its entries are checked at Run.
    guard_all(this, bounds, {QString::fromStdString("le_" + _axes.stepped_key())});
}

// ---- Enabling -----------------------------------------------------------------------------

std::vector<QWidget*> FETTab::_form_widgets() const {
    // The same order as on the page: the swept axis before the stepped one.
    if (_axes.swept_key() == "vds") return {gb_ch, gb_drain, gb_gate, gb_sense, gb_save};
    return {gb_ch, gb_gate, gb_drain, gb_sense, gb_save};
}

std::vector<int> FETTab::_channels_of(const RunParams& params) const {
    return channels_named(params, {"drain_channel", "gate_channel"});
}

// ---- Parameters ---------------------------------------------------------------------------

void FETTab::on_run() {
    // A second call during a run must not read the form or replace the checked record.
    if (running()) return;
    RunParams p;
    try {
        p = _read_params();
    } catch (const std::exception& e) {
        log->append(_label() + QStringLiteral(" param error: ") + QString::fromStdString(e.what()), RED);
        return;
    }
    // Checked before the base is called, so a refused pair starts no worker.
    if (get_int(p, "drain_channel") == get_int(p, "gate_channel")) {
        log->append(QStringLiteral("Drain and Gate must be different channels."), RED);
        return;
    }
    // The base starts the run from this record: the fields are read once.
    _checked = std::move(p);
    MeasurementTab::on_run();
    // If the base returned without collecting the record, it must not stay behind: a later run
    // would start from these old values instead of the fields.
    _checked.reset();
}

RunParams FETTab::_collect_params() {
    if (_checked) {
        RunParams p = std::move(*_checked);
        // Moving out of an optional leaves it engaged, so without this reset the next call would
        // hand out the moved-from record. When on_run left no record, the fields are read afresh
        // below.
        _checked.reset();
        return p;
    }
    return _read_params();
}

RunParams FETTab::_read_params() {
    namespace ic = input_check;
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };
    const bool drain_swept = _axes.swept_key() == "vds";
    const std::string& sym = _axes.swept;
    const std::string key = _axes.swept_key();

    RunParams p = RunParams::object();
    // Channels are numbered from 1 in the record, combo entries from 0.
    p["drain_channel"] = cb_drain->currentIndex() + 1;
    p["gate_channel"] = cb_gate->currentIndex() + 1;
    const std::string sweep_type = rb_single->isChecked() ? "single" : "double";
    p["sweep_type"] = sweep_type;
    const double start = ic::volts(text(drain_swept ? le_vds_start : le_vgs_start), sym + " start");
    const double stop = ic::volts(text(drain_swept ? le_vds_stop : le_vgs_stop), sym + " stop");
    // The step is a positive size: zero would never get from start to stop, and more than twice
    // V_OUT_MAX exceeds any possible span.
    const double step = ic::num(text(drain_swept ? le_vds_step : le_vgs_step), sym + " step",
                                {.lo = 0.0, .hi = 2 * V_OUT_MAX, .unit = "V", .allow_zero = false,
                                 .allow_negative = false});
    p[key + "_start"] = start;
    p[key + "_stop"] = stop;
    p[key + "_step"] = step;
    // The swept axis is bounded from its count alone, by the engine's own
    // bound of one sweep, before any list is built or any output touched.
    const double points = sweep_point_count(sweep_type, start, stop, step);
    if (points > static_cast<double>(MAX_SWEEP_POINTS)) {
        // The count is a double, so a tiny step over a wide span cannot overflow it. Below 1e15
        // all digits are shown; a count such as 2e18 is written in short form instead of nineteen
        // digits.
        const std::string n = points < 1e15 ? fmt_fixed(points, 0) : fmt_g(points);
        throw ValueError(sym + " start/stop/step gives " + n + " points per sweep, over the limit of " +
                         std::to_string(MAX_SWEEP_POINTS) + " points per sweep -- widen the step or narrow the span.");
    }
    // The steps are read once, for the record as for the preview.
    Record steps = Record::array();
    for (double v : _steps.values()) steps.push_back(v);
    p[_axes.stepped_key() + "_list"] = std::move(steps);
    // Kept for the metadata only as a note of how the steps were entered; the values themselves
    // are in the list above.
    p[_axes.stepped_key() + "_source"] = _steps.source();
    p["settle_ms"] = ic::millis(text(le_settle), "Settle per point", {.hi = ic::SETTLE_MS_MAX});
    p["wait_ms"] = ic::millis(text(le_wait), "Wait per step", {.hi = ic::SETTLE_MS_MAX});
    p["drain_compliance"] = ic::compliance(text(le_drain_cc), "Drain I cc");
    p["gate_compliance"] = ic::compliance(text(le_gate_cc), "Gate I cc");
    // While its box is off a negative field is not read at all.
    p["drain_neg_compliance"] =
        cb_drain_asym->isChecked() ? Record(ic::compliance(text(le_drain_cc_neg), "Drain negative I cc")) : Record();
    // A default Record is null and stands for one limit on both polarities: the check below passes
    // over it and the metadata shows the ± form.
    p["gate_neg_compliance"] =
        cb_gate_asym->isChecked() ? Record(ic::compliance(text(le_gate_cc_neg), "Gate negative I cc")) : Record();
    p["range"] = page_parts::chosen_range(cb_range, RANGE_OPTIONS());
    p["nplc"] = sampling->nplc();
    p["autozero"] = sampling->autozero();
    _check_record(p);

    const std::pair<const char*, const char*> limits[] = {{"drain_compliance", "Drain compliance"},
                                                          {"gate_compliance", "Gate compliance"},
                                                          {"drain_neg_compliance", "Drain negative compliance"},
                                                          {"gate_neg_compliance", "Gate negative compliance"}};
    // These checks only warn. The message goes to the log in orange and the record is still
    // returned, whereas a field that cannot be accepted has thrown before this point.
    for (const auto& [limit_key, name] : limits)
        if (const auto v = get_opt_double(p, limit_key))
            if (auto w = validate_compliance(*v, name)) _log(*w, ORANGE);
    if (auto w = validate_nplc(get_double(p, "nplc"))) _log(*w, ORANGE);
    return p;
}

// ---- The run ------------------------------------------------------------------------------

void FETTab::_clear_for_run() {
    // _items and _curves_of are parallel lists indexed by step and must be emptied together, along
    // with the axes that own the curves. Were _items left filled, _on_sweep_start would take step
    // 0 of the next run as already present and points would go to curves of the old one.
    _items.clear();
    _curves_of.clear();
    axis_id->clear();
    axis_ig->clear();
}

void FETTab::_on_sweep_start(int step_idx) {
    const MeasurementThread* w = worker();
    // Does nothing for a step that already has its curves, so _draw_last can call it for every
    // point.
    if (!w || step_idx < 0 || _items.size() > static_cast<std::size_t>(step_idx)) return;
    const std::vector<double> steps = fet_steps_of(w->params, _axes.stepped_key());
    // A step the run's list does not hold has no voltage to name its curve.
    if (static_cast<std::size_t>(step_idx) >= steps.size()) return;
    // Makes the curves of skipped steps too, so that a position in _items always equals the step
    // index: if step 2 comes first, the pairs for 0, 1 and 2 are all made.
    while (_items.size() <= static_cast<std::size_t>(step_idx)) {
        const std::size_t k = _items.size();
        // Both curves of a step take the same pen, so its drain and gate currents match in colour.
        const QPen pen = curve_pen(static_cast<int>(k));
        const QString name = _curve_name(steps[k]);
        // Nothing to reserve: the curves read the tab's rows.
        _items.emplace_back(axis_id->curve({pen, std::nullopt, name}), axis_ig->curve({pen, std::nullopt, name}));
        _curves_of.emplace_back();
    }
}

namespace {

// Point i of the curve that reads `count` rows from `first`: x the swept
// value commanded or monitored, y the current `y`.
PointAt rows_reader(const FETRows& rows, std::size_t first, bool x_set, double FETRows::Row::*y) {
    // The rows are captured by reference and read at each redraw, so they must outlive the curve.
    // x_set is captured by value: changing the check box does not alter a curve already being
    // read, and _draw_last compares the two for that reason.
    return [&rows, first, x_set, y](int i) {
        const FETRows::Row& r = rows.row(first + static_cast<std::size_t>(i));
        return CurvePoint{x_set ? r.swept_set : r.swept_mon, r.*y};
    };
}

}  // namespace

// Draws the newest row only, so it has to be called after each row that is added. A step's curves
// begin empty, then read a growing block of rows, and may end up held with their own data; held
// curves stay so until _clear_for_run.
void FETTab::_draw_last(const FETRows& rows) {
    if (rows.empty()) return;
    const std::int64_t step_idx = rows.steps().back().idx;
    // The curve lists are addressed through an int, so an index that would not fit, or a negative
    // one, is not drawn.
    if (step_idx < 0 || step_idx > INT_MAX) return;
    _on_sweep_start(static_cast<int>(step_idx));
    const auto idx = static_cast<std::size_t>(step_idx);
    // Still no curve: there is no worker, or the run's list has no such step.
    if (idx >= _items.size()) return;
    const std::size_t k = rows.size() - 1;
    const bool x_set = cb_x_vset->isChecked();
    const auto& [ids_curve, ig_curve] = _items[idx];
    StepCurves& c = _curves_of[idx];
    if (!c.held) {
        if (c.count == 0) {
            // In order: the first row, the number of rows, the x choice in force and not held.
            c = {k, 1, x_set, false};
            axis_id->read(ids_curve, rows_reader(rows, k, x_set, &FETRows::Row::ids), 1);
            axis_ig->read(ig_curve, rows_reader(rows, k, x_set, &FETRows::Row::ig), 1);
            return;
        }
        // The row must come right after the block the curve reads, with the same x choice. A curve
        // with first 51 and count 10 covers rows 51 to 60: row 61 only raises the count, while row
        // 70 after another step's points goes on to _hold. The last test keeps the count from
        // overflowing.
        if (k == c.first + static_cast<std::size_t>(c.count) && x_set == c.x_set && c.count < INT_MAX) {
            // One more row readable, never the whole series again.
            ++c.count;
            axis_id->grew(ids_curve, c.count);
            axis_ig->grew(ig_curve, c.count);
            return;
        }
        // Another step's points came between, or the x choice changed: the
        // rows the curves read no longer hold the step's points alone.
        _hold(rows, idx);
    }
    // A held curve no longer looks at the rows, so the new point is copied into it.
    const FETRows::Row& r = rows.row(k);
    const double x = x_set ? r.swept_set : r.swept_mon;
    axis_id->append(ids_curve, x, r.ids);
    axis_ig->append(ig_curve, x, r.ig);
}

// Turns a step's two curves from reading the rows into holding copies of them. It must run before
// the new point is appended and while c.count covers only the unbroken block, because it copies
// exactly that many rows from c.first.
void FETTab::_hold(const FETRows& rows, std::size_t step) {
    StepCurves& c = _curves_of[step];
    QVector<double> xs, ids, ig;
    xs.reserve(c.count);
    ids.reserve(c.count);
    ig.reserve(c.count);
    for (int i = 0; i < c.count; ++i) {
        const FETRows::Row& r = rows.row(c.first + static_cast<std::size_t>(i));
        // Uses the x choice the points were drawn with, not the present state of the check box, so
        // nothing already on the plot moves.
        xs.push_back(c.x_set ? r.swept_set : r.swept_mon);
        ids.push_back(r.ids);
        ig.push_back(r.ig);
    }
    axis_id->set_data(_items[step].first, xs, ids);
    axis_ig->set_data(_items[step].second, xs, ig);
    // From here on _draw_last appends to these curves; were this left false, it would rebuild them
    // from the block and lose the points added since.
    c.held = true;
}

void FETTab::_log_done() {
    // The last points drawn now, before the screenshot is taken.
    axis_id->flush();
    axis_ig->flush();
    for (QCustomPlot* pw : _plots) {
        // The axes are fitted after the flush, so the last points count towards the ranges. The
        // queued replot is then done from the event loop, and repeated requests for one plot are
        // merged.
        fit_axes(pw);
        pw->replot(QCustomPlot::rpQueuedReplot);
    }
    _log(_done_line());
}

}  // namespace tamso
