/*
 * Measures the voltage of a node held at 0 A over time, and shows, logs and saves it. The form is
 * parsed into a parameter record, a worker thread hands that record to the search engine, and each
 * point record coming back becomes a reading that is stored compactly, plotted and shown in a
 * large label. The store turns rows back into readings for the CSV and metadata. The curves hold
 * no data of their own: they read the stored rows through lists of row numbers, so the store,
 * those lists and the curve bindings have to be reset together before a run.
 */
#include "gui/tabs/module_vsense.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <exception>
#include <iterator>
#include <limits>
#include <utility>

#include <qcustomplot.h>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "engines/vsense_core.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/fit_label.hpp"
#include "gui/base/frame_gate.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/scroll_column.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"

namespace tamso {

namespace {

const QString ORANGE = QStringLiteral("orange");
const QString INFO = QStringLiteral("#06c");

// An absent value is an empty cell; a present one goes to the writer as it is.
Record cell(const std::optional<double>& v) { return v ? Record(*v) : Record(nullptr); }

}  // namespace

// Only the time gets a fallback, NaN, because a reading's t is a plain number. The voltage,
// residual current, output resistance and bias values stay empty when the record lacks them, which
// later gives an empty CSV cell and no plotted point instead of a false zero.
VSenseReading vsense_reading_of(const PointRecord& pt) {
    VSenseReading r;
    r.t = number_of(pt, "t").value_or(std::numeric_limits<double>::quiet_NaN());
    r.v = number_of(pt, "v");
    r.i_resid = number_of(pt, "i_resid");
    r.r_out = number_of(pt, "r_out");
    r.status = shared_text_of(pt, "status");
    r.iterations = integer_of(pt, "iterations");
    r.ms = integer_of(pt, "ms");
    r.bias_mon = number_of(pt, "bias_mon");
    r.bias_i = number_of(pt, "bias_i");
    return r;
}

// ---- Texts of a run -----------------------------------------------------------------------

std::string _ohms(double r) {
    // The limits are tested on the unrounded value, so 999960 is still below 1e6 and reads "1000.0
    // kΩ", while 2500000 reads "2.50 MΩ". A negative value passes neither test and is written in
    // plain ohms.
    if (r >= 1e6) return fmt_fixed(r / 1e6, 2) + " MΩ";
    if (r >= 1e3) return fmt_fixed(r / 1e3, 1) + " kΩ";
    return fmt_fixed(r, 0) + " Ω";
}

std::string vsense_started_line(const RunParams& p) {
    std::string line = "V-sense started — " + ch_name(static_cast<int>(get_int(p, "sense_channel"))) +
                       " at 0 A, search " + fmt_g(get_double(p, "v_lo")) + "..." + fmt_g(get_double(p, "v_hi")) +
                       " V";
    // The bias keys are read only behind this test, since a run without a bias has null in them.
    if (vsense_has_bias(p))
        line += ", " + ch_name(static_cast<int>(get_int(p, "bias_channel"))) + " held at " +
                fmt_plus_g(get_double(p, "bias")) + " V";
    return line;
}

std::string vsense_done_line(std::size_t n_readings, std::size_t n_ok) {
    return "V-sense done — " + std::to_string(n_readings) + " readings (" + std::to_string(n_ok) + " OK)";
}

namespace {
// The optional numbers of a reading and where a row keeps each.
using Optional = std::optional<double> VSenseReading::*;
using Kept = double VSenseRow::*;
// The position in this table is also the bit number that marks the value as present in a row: v is
// bit 0 (1), i_resid bit 1 (2), r_out bit 2 (4). The constructor and point() both walk the table,
// so they agree whatever its order, but a further entry needs a bit that no other flag of the row
// uses.
constexpr std::pair<Optional, Kept> OPTIONAL_NUMBERS[] = {{&VSenseReading::v, &VSenseRow::v},
                                                          {&VSenseReading::i_resid, &VSenseRow::i_resid},
                                                          {&VSenseReading::r_out, &VSenseRow::r_out}};
}  // namespace

// A run keeps one row per reading, so the size matters over long runs. The four doubles take 32
// bytes and leave 8 for everything else; a member that makes the row grow stops the build here.
static_assert(sizeof(VSenseRow) == 40);

// Packs a reading by copying the numbers it has and setting one bit for each. With v and r_out
// present and i_resid missing, the table's bits come to 1 + 4 = 5. For the two bias values only
// their presence is noted here; the values themselves go to the side list in VSenseRows.
VSenseRow::VSenseRow(const VSenseReading& r) : t(r.t) {
    for (std::size_t k = 0; k < std::size(OPTIONAL_NUMBERS); ++k) {
        const auto& [from, to] = OPTIONAL_NUMBERS[k];
        if (!(r.*from)) continue;
        this->*to = *(r.*from);
        bits |= static_cast<std::uint8_t>(1u << k);
    }
    if (r.bias_mon) bits |= HAS_BIAS_MON;
    if (r.bias_i) bits |= HAS_BIAS_I;
}

// Undoes the packing for the time and the three table numbers, leaving a number empty where its
// bit is clear. The bias values, status, iterations and search time are not filled in here.
VSenseReading VSenseRow::point() const {
    VSenseReading r;
    r.t = t;
    for (std::size_t k = 0; k < std::size(OPTIONAL_NUMBERS); ++k) {
        const auto& [to, from] = OPTIONAL_NUMBERS[k];
        if (bits & (1u << k)) r.*to = this->*from;
    }
    return r;
}

// Keeps bias values in a side list that starts at the first reading that has one, so a run without
// a bias spends nothing on them. From then on each reading adds an entry, even one with no bias
// value, because entries are found by position. If reading 3 is the first with a bias, _bias_from
// is 3 and reading 5 is entry 2.
void VSenseRows::push_back(const VSenseReading& r) {
    if (r.bias_mon || r.bias_i || !_bias.empty()) {
        // Has to be taken before the base stores the row: at this point size() is still the index
        // this reading is about to get.
        if (_bias.empty()) _bias_from = size();
        // A missing value is stored as 0.0 but not read back as one, because its bit in the row
        // stays clear.
        _bias.push_back({r.bias_mon.value_or(0.0), r.bias_i.value_or(0.0)});
    }
    SearchRows::push_back(r);
}

// Rebuilds reading k from the base's row and adds the bias values whose bits are set. A set bit
// means the row was pushed at or after _bias_from, so the subtraction below cannot go under zero.
VSenseReading VSenseRows::operator[](std::size_t k) const {
    VSenseReading r = SearchRows::operator[](k);
    const std::uint8_t bits = row(k).bits;
    // A row flagged WHOLE is returned just as the base gives it, without a look at the bias list.
    if (bits & SearchCells::WHOLE) return r;
    if (bits & VSenseRow::HAS_BIAS_MON) r.bias_mon = _bias[k - _bias_from].mon;
    if (bits & VSenseRow::HAS_BIAS_I) r.bias_i = _bias[k - _bias_from].i;
    return r;
}

// Rows and bias list are emptied together. A leftover bias entry would keep push_back from setting
// _bias_from again, and the next run's values would be looked up at the wrong offset.
void VSenseRows::clear() {
    SearchRows::clear();
    _bias.clear();
    _bias_from = 0;
}

// A reading without a voltage shows its status instead. Otherwise 1.23456 V found in 7 steps and
// 85 ms with 2.5e6 ohm gives "+1.2346 V   (7 steps, 85 ms, R_out ≈ 2.50 MΩ)"; the resistance part
// is dropped when it is missing or exactly zero.
QString vsense_last_text(const VSenseReading& r) {
    if (!r.v) return QString::fromStdString(r.status.str());
    const std::string r_part = r.r_out && *r.r_out != 0.0 ? ", R_out ≈ " + _ohms(*r.r_out) : std::string();
    return tr_fill(QStringLiteral("{v:+.4f} V   ({n} steps, {ms} ms{r})"),
                   {{QStringLiteral("v"), *r.v},
                    {QStringLiteral("n"), r.iterations},
                    {QStringLiteral("ms"), r.ms},
                    {QStringLiteral("r"), QString::fromStdString(r_part)}});
}

// ---- Result files -------------------------------------------------------------------------

bool vsense_has_bias(const RunParams& p) { return get_int(p, "bias_channel", 0) != 0; }

// The columns are matched by position with vsense_csv_row, so a change of order or number here has
// to be made there too, and both must be called with the same bias flag.
std::vector<std::string> vsense_csv_header(bool bias) {
    std::vector<std::string> h{"t [s]", "V [V]", "I_resid [A]", "R_out [ohm]", "Status", "Iterations", "Search [ms]"};
    if (bias) {
        h.emplace_back("Bias_mon [V]");
        h.emplace_back("Bias_I [A]");
    }
    return h;
}

// Missing numbers become empty cells, so a failed search still has its row with time and status,
// and the columns after a gap stay in place.
CsvRow vsense_csv_row(const VSenseReading& r, bool bias) {
    CsvRow row{Record(r.t), cell(r.v), cell(r.i_resid), cell(r.r_out), Record(r.status.str()), Record(r.iterations),
               Record(r.ms)};
    if (bias) {
        row.push_back(cell(r.bias_mon));
        row.push_back(cell(r.bias_i));
    }
    return row;
}

std::vector<CsvRow> vsense_csv_rows(const std::vector<VSenseReading>& readings, bool bias) {
    std::vector<CsvRow> rows;
    rows.reserve(readings.size());
    for (const auto& r : readings) rows.push_back(vsense_csv_row(r, bias));
    return rows;
}

std::size_t vsense_ok_count(const std::vector<VSenseReading>& readings) {
    std::size_t n = 0;
    for (const auto& r : readings) n += r.status == "OK";
    return n;
}
std::size_t vsense_ok_count(const VSenseRows& readings) { return readings.ok_count(); }

// Works on a plain vector of readings and on the compact store alike: it needs only size() and a
// matching vsense_ok_count. The body lives in this source file, so another container type needs
// its own explicit instantiation below or the program will not link.
template <class Points>
MetaSections vsense_metadata_sections(const RunParams& p, const std::optional<TickReport>& ticks, bool aborted,
                                      const Points& collected, const MetaItems& run_end) {
    const std::string bias =
        vsense_has_bias(p) ? channel_meta(get_int(p, "bias_channel")) + " at " + fmt_repr(get_double(p, "bias")) +
                                 " V, I cc " + fmt_exp_upper(get_double(p, "bias_compliance"), 3) + " A"
                           : std::string("none");
    MetaSections out;
    out.emplace_back(
        "Measurement",
        MetaItems{{"Module", "V-sense (voltage at 0 A)"},
                  {"Sense", channel_meta(get_int(p, "sense_channel"))},
                  {"Bias", bias},
                  {"Search rails", fmt_repr(get_double(p, "v_lo")) + " … " + fmt_repr(get_double(p, "v_hi")) +
                                       " V, start " + fmt_repr(get_double(p, "v_start")) + " V"},
                  {"Interval", fmt_g(get_double(p, "dt") * 1000.0) + " ms"},
                  {"Duration", fmt_repr(get_double(p, "duration")) + " s"}});
    out.emplace_back(
        "Sense",
        MetaItems{{"Compliance", "±" + fmt_exp_upper(get_double(p, "sense_compliance"), 3) + " A"},
                  {"Range", fmt_exp_upper(get_double(p, "sense_range"), 0) + " A"},
                  {"NPLC", get_double(p, "nplc")},
                  {"ADC autozero", get_bool(p, "autozero") ? "on" : "off"},
                  {"Method", "firmware :MEAS:VSEN? (0 A tracking, docs/VSENSE_STUDY.md)"}});
    out.emplace_back("Timing", MetaItems{{"summary", ticks ? ticks->summary() : std::string("—")}});
    out.push_back(search_points_section(collected.size(), vsense_ok_count(collected), aborted, run_end));
    return out;
}

template MetaSections vsense_metadata_sections(const RunParams&, const std::optional<TickReport>&, bool,
                                               const std::vector<VSenseReading>&, const MetaItems&);
template MetaSections vsense_metadata_sections(const RunParams&, const std::optional<TickReport>&, bool,
                                               const VSenseRows&, const MetaItems&);

// ---- The worker ---------------------------------------------------------------------------

void VSenseThread::_run_impl() {
    auto rep = reporter();
    // The report is assigned only once the engine has returned. If it throws, this assignment does
    // not take place, which is why the log and the metadata both test for a report before asking
    // for its summary.
    tick = run_vsense(*this, drivers, params, *rep);
}

// ---- The tab ------------------------------------------------------------------------------

VSenseTab::VSenseTab(LogPanel* log_panel, QWidget* parent) : MeasurementTab(log_panel, parent) { _build_ui(); }

VSenseTab::~VSenseTab() = default;

void VSenseTab::_build_ui() {
    using namespace page_parts;

    // Channels, with the bias of the other channel and the firmware note.
    gb_ch = new QGroupBox(tamso::tr("Channels"));
    named(gb_ch, "gb_ch");
    auto* cg = new QGridLayout(gb_ch);
    cb_sense = new QComboBox;
    named(cb_sense, "cb_sense");
    // The order carries meaning: _collect_params takes the index plus one as the channel number.
    cb_sense->addItems({tamso::tr("Ch. A"), tamso::tr("Ch. B")});
    cg->addWidget(label("Sense channel:"), 0, 0);
    cg->addWidget(cb_sense, 0, 1);
    cb_bias = new QCheckBox(tamso::tr("Hold the other channel at:"));
    named(cb_bias, "cb_bias");
    le_bias = line_edit("le_bias", "0");
    le_bias->setEnabled(false);
    cg->addWidget(cb_bias, 1, 0);
    cg->addWidget(le_bias, 1, 1);
    cg->addWidget(unit("V"), 1, 2);
    le_bias_cc = line_edit("le_bias_cc", "1E-3");
    le_bias_cc->setEnabled(false);
    cg->addWidget(label("  its I cc:"), 2, 0);
    cg->addWidget(le_bias_cc, 2, 1);
    cg->addWidget(unit("A"), 2, 2);
    // toggled fires only on a change, so the two bias fields were disabled by hand above to match
    // the box, which starts unticked.
    connect(cb_bias, &QCheckBox::toggled, le_bias, &QLineEdit::setEnabled);
    connect(cb_bias, &QCheckBox::toggled, le_bias_cc, &QLineEdit::setEnabled);
    add_firmware_note(cg, 3);
    _require_firmware(_gate);
    cg->setColumnStretch(2, 1);

    // Sense (0 A).
    gb_sense = new QGroupBox(tamso::tr("Sense (0 A)"));
    named(gb_sense, "gb_sense");
    auto* sg = new QGridLayout(gb_sense);
    le_v_start = line_edit("le_v_start", "0");
    le_v_start->setToolTip(tamso::tr("Where the first search starts; later ones start at the last answer."));
    le_v_lo = line_edit("le_v_lo", "-10");
    le_v_lo->setToolTip(tamso::tr("The sense channel's voltage never leaves [low, high] while it\n"
                                  "searches. Keep it inside what the node may safely see."));
    le_v_hi = line_edit("le_v_hi", "10");
    le_v_hi->setToolTip(le_v_lo->toolTip());
    le_cc = line_edit("le_cc", "1E-5");
    le_cc->setToolTip(tamso::tr("Bound on the current that can flow while the search looks for 0 A."));
    struct Row {
        QWidget* label;
        QLineEdit* field;
        const char* unit;
    };
    // These four entries fill grid rows 0 to 3. The range and the sampling controls are placed on
    // rows 4 and 5 by fixed numbers, so a further entry here means moving them down.
    const Row rows[] = {{label("Start at:"), le_v_start, "V"},
                        {label("Search low:"), le_v_lo, "V"},
                        {label("Search high:"), le_v_hi, "V"},
                        {unit("I cc:"), le_cc, "A"}};
    int r = 0;
    for (const Row& row : rows) {
        sg->addWidget(row.label, r, 0);
        sg->addWidget(row.field, r, 1);
        sg->addWidget(unit(row.unit), r, 2);
        ++r;
    }
    cb_range = new QComboBox;
    named(cb_range, "cb_range");
    // Items are added in the order of sense_ranges(), and _collect_params uses the chosen index to
    // look up the value in that same list. Sorting or filtering the box would select the wrong
    // range.
    for (const auto& opt : zero_search::sense_ranges()) cb_range->addItem(opt.first);
    sg->addWidget(label("Range:"), 4, 0);
    sg->addWidget(cb_range, 4, 1);
    sampling = new SamplingControls(1);
    named(sampling, "sampling");
    sg->addWidget(sampling, 5, 0, 1, 3);
    sg->setColumnStretch(2, 1);

    // Timing.
    gb_time = new QGroupBox(tamso::tr("Timing"));
    named(gb_time, "gb_time");
    auto* tg = new QGridLayout(gb_time);
    le_dt = line_edit("le_dt", "500");
    le_dt->setToolTip(tamso::tr("One search takes ~0.06-0.4 s at NPLC 1; a shorter interval runs late."));
    tg->addWidget(label("Interval:"), 0, 0);
    tg->addWidget(le_dt, 0, 1);
    tg->addWidget(unit("ms"), 0, 2);
    le_duration = line_edit("le_duration", "10");
    tg->addWidget(label("Duration:"), 1, 0);
    tg->addWidget(le_duration, 1, 1);
    tg->addWidget(unit("s"), 1, 2);

    // Save box and run row.
    _build_save_box(QStringLiteral("vsense"));
    QHBoxLayout* run_row = _build_run_row();

    // Plots: white background, black axes and text, a faint grid on both
    // axes, the time below.
    plot_v = new QCustomPlot(this);
    plot_v->setObjectName(QStringLiteral("plot_v"));
    frame_plot(plot_v, QStringLiteral("t (s)"));
    set_plot_title(plot_v, QStringLiteral("Node voltage at 0 A"));
    axis_v = new LogAxisToggle(plot_v, QStringLiteral("V"), QStringLiteral("vsense.v"), QStringLiteral("V"), false);
    // Never logarithmic, whatever a settings store may hold.
    if (axis_v->log()) {
        // With its signals blocked the checkbox tells no connected slot about the change, so the
        // linear scale has to be put into effect by the apply() call below.
        axis_v->checkbox->blockSignals(true);
        axis_v->checkbox->setChecked(false);
        axis_v->checkbox->blockSignals(false);
        axis_v->apply();
    }
    const QPen pen_v = curve_pen(0);
    curve_v = axis_v->curve({pen_v, QCPScatterStyle(QCPScatterStyle::ssCircle, pen_v.color(), pen_v.color(), 4), {}});

    plot_r = new QCustomPlot(this);
    plot_r->setObjectName(QStringLiteral("plot_r"));
    frame_plot(plot_r, QStringLiteral("t (s)"));
    axis_r = new LogAxisToggle(plot_r, QStringLiteral("R_out"), QStringLiteral("vsense.rout"), QString::fromUtf8("Ω"),
                               true, QStringLiteral("{sym} vs t, from the search's slope"));
    const QColor colour_r = curve_pen(1).color();
    // No line is drawn at first, only markers, because readings without a usable resistance leave
    // gaps that a line would bridge. _on_point switches to a line once there are too many markers.
    curve_r = axis_r->curve({QPen(Qt::NoPen), QCPScatterStyle(QCPScatterStyle::ssCircle, colour_r, colour_r, 4), {}});
    // Needs both axis toggles and both curves to exist already, as it binds each curve to the
    // stored rows.
    _read_rows();

    lbl_last = new FitLabel(QString::fromUtf8("—"));
    lbl_last->setObjectName(QStringLiteral("lbl_last"));
    lbl_last->setStyleSheet(QStringLiteral("font-size: 16pt; color: #1f3a93;"));
    _last_type = new TypeFit(lbl_last, 10);

    // Layout: the form on the left at its natural width; the last reading
    // above the two plots side by side; the run row across the bottom.
    auto* r_column = new QVBoxLayout;
    // Only the resistance plot gets its checkbox into the layout; the voltage axis stays linear,
    // so its own is not placed.
    r_column->addWidget(axis_r->checkbox);
    r_column->addWidget(plot_r, 1);
    // Half the row each, whatever either plot's labels would ask for.
    for (QCustomPlot* pw : {plot_v, plot_r}) {
        QSizePolicy policy = pw->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        pw->setSizePolicy(policy);
    }
    auto* plots = new QHBoxLayout;
    plots->addWidget(plot_v, 1);
    plots->addLayout(r_column, 1);
    auto* right = new QVBoxLayout;
    right->addWidget(lbl_last->room());
    right->addLayout(plots, 1);
    _lay_out_page({gb_ch, gb_sense, gb_time, gb_save}, right, run_row);

    // The buttons are wired by the base's save box and run row.
    set_enabled(false);
    namespace ic = input_check;
    // The keys repeat the names given to line_edit above, so renaming a field there means renaming
    // it here as well. Limits between fields, such as low below high, are checked in
    // _collect_params.
    const Bounds bounds{
        {QStringLiteral("le_v_start"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_v_lo"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_v_hi"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_bias"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_bias_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_dt"), {0.0, ic::INTERVAL_MS_MAX}},
        {QStringLiteral("le_duration"), {0.0, ic::DURATION_S_MAX}},
    };
    guard_all(this, bounds);
}

// ---- Enabling and the firmware gate -------------------------------------------------------

std::vector<QWidget*> VSenseTab::_form_widgets() const { return {gb_ch, gb_sense, gb_time, gb_save}; }

std::vector<int> VSenseTab::_channels_of(const RunParams& params) const {
    return channels_named(params, {"sense_channel", "bias_channel"});
}

// ---- Parameters ---------------------------------------------------------------------------

RunParams VSenseTab::_collect_params() {
    namespace ic = input_check;
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };

    // Parsed in the record's key order; the bias fields only with the bias
    // box ticked, whatever they hold otherwise.
    RunParams p = RunParams::object();
    // Index 0 is channel 1 and index 1 is channel 2. The other channel is then 3 - sense: sensing
    // on 2 puts the bias on 1.
    const int sense = cb_sense->currentIndex() + 1;
    p["sense_channel"] = sense;
    p["v_start"] = ic::volts(text(le_v_start), "Start at");
    read_window(p);
    p["sense_compliance"] = ic::compliance(text(le_cc), "I cc");
    const auto& ranges = zero_search::sense_ranges();
    const int ri = cb_range->currentIndex();
    // An index of -1, which Qt gives when nothing is selected, or one past the list falls back to
    // the first range instead of reading outside it.
    p["sense_range"] =
        ranges[ri >= 0 && static_cast<std::size_t>(ri) < ranges.size() ? static_cast<std::size_t>(ri) : 0].second;
    p["nplc"] = sampling->nplc();
    p["autozero"] = sampling->autozero();
    // Typed in milliseconds and kept in seconds, so 500 becomes 0.5. The bounds apply to the typed
    // value, before the division, and zero is refused.
    p["dt"] = ic::num(text(le_dt), "Interval",
                      {.lo = 0.0, .hi = ic::INTERVAL_MS_MAX, .unit = " ms", .allow_zero = false,
                       .allow_negative = false}) /
              1000.0;
    p["duration"] = ic::seconds(text(le_duration), "Duration");
    const bool bias = cb_bias->isChecked();
    // Without a bias the three keys are still written, with null values, so the record has the
    // same keys either way.
    p["bias_channel"] = bias ? Record(3 - sense) : Record();
    p["bias"] = bias ? Record(ic::volts(text(le_bias), "Bias")) : Record();
    p["bias_compliance"] = bias ? Record(ic::compliance(text(le_bias_cc), "Bias I cc")) : Record();

    const double v_lo = get_double(p, "v_lo");
    const double v_hi = get_double(p, "v_hi");
    const double v_start = get_double(p, "v_start");
    // Both tests are written as a negated "in order" condition, so a NaN would be refused as well.
    // Equal rails are refused too, while a start exactly on a rail is accepted: with -10 and 10, a
    // start of 10 passes and 12 throws.
    if (!(v_lo < v_hi)) throw ValueError("Search low must be below search high");
    if (!(v_start >= v_lo && v_start <= v_hi)) throw ValueError("Start at must lie between search low and high");
    // The texts returned by this check and the NPLC check are only logged and the run goes on.
    // They come after the two window checks, so a refused window does not leave these warnings in
    // the log.
    if (bias)
        if (auto w = validate_compliance(get_double(p, "bias_compliance"), "Bias compliance")) _log(*w, ORANGE);
    if (auto w = validate_nplc(get_double(p, "nplc"))) _log(*w, ORANGE);
    return p;
}

// ---- The run ------------------------------------------------------------------------------

std::unique_ptr<MeasurementThread> VSenseTab::_make_worker(const ChannelDrivers& d, RunParams params) {
    return std::make_unique<VSenseThread>(d, std::move(params));
}

// Binds each curve to the store through a list of row numbers, as not every reading can be drawn.
// If rows 0, 1 and 2 are stored and row 1 has no voltage, _drawn_v holds 0 and 2, and curve point
// 1 reads row 2. The callbacks keep pointers to the tab's own members, so those members must
// outlive the curves' use of them.
void VSenseTab::_read_rows() {
    const VSenseRows* rows = &_collected;
    const RowPicks* on_v = &_drawn_v;
    const RowPicks* on_r = &_drawn_r;
    _drawn_v = {};
    _drawn_r = {};
    axis_v->read(curve_v, [rows, on_v](int i) {
        const VSenseRow& r = rows->row((*on_v)[static_cast<std::size_t>(i)]);
        return CurvePoint{r.t, r.v};
    });
    axis_r->read(curve_r, [rows, on_r](int i) {
        const VSenseRow& r = rows->row((*on_r)[static_cast<std::size_t>(i)]);
        return CurvePoint{r.t, r.r_out};
    });
}

void VSenseTab::_clear_for_run() {
    // The curves emptied and their markers back, then the last run's
    // readings let go; the views fit the new run's readings as they come.
    const QPen pen_v = curve_pen(0);
    curve_v->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, pen_v.color(), pen_v.color(), 4));
    const QColor colour_r = curve_pen(1).color();
    // The resistance curve may have been turned into a line by a long run, so its pen is reset as
    // well. The voltage curve keeps its pen throughout and needs only its markers back.
    curve_r->setPen(QPen(Qt::NoPen));
    curve_r->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, colour_r, colour_r, 4));
    // Comes before the store is cleared, so that no list still names a row that is already gone.
    _read_rows();
    _collected.clear();
    lbl_last->setText(QString::fromUtf8("—"));
    _last_type->refit();
}

void VSenseTab::_log_started(const RunParams& params) { _log(vsense_started_line(params)); }

// Asks the worker's own parameters, not the form, so header and rows follow the run itself even if
// the form is changed. Without a worker the answer is no bias.
bool VSenseTab::_run_has_bias() const {
    const MeasurementThread* w = worker();
    return w && vsense_has_bias(w->params);
}

std::vector<std::string> VSenseTab::_csv_header() const { return vsense_csv_header(_run_has_bias()); }

std::optional<CsvRow> VSenseTab::_csv_row(const PointRecord& pt) const {
    return vsense_csv_row(vsense_reading_of(pt), _run_has_bias());
}

void VSenseTab::_on_point(const PointRecord& pt) {
    const VSenseReading r = vsense_reading_of(pt);
    // The reading is stored first because the lists filled below refer to it by its row number k.
    _collected.push_back(r);
    const std::size_t k = _collected.size() - 1;
    // One reading more to read, never the whole series again: the plots fit
    // and redraw at most once a screen frame, however long the run.
    if (r.v) {
        // The row number must be in the list before grew() announces the new count, since the
        // curve reads point n - 1 through that list.
        _drawn_v.add(k);
        const auto n = static_cast<int>(_drawn_v.size());
        axis_v->grew(curve_v, n);
        // Past what markers can show apart, the line alone.
        if (n == VSENSE_MARKERS_MAX + 1) curve_v->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssNone));
    }
    // Zero and negative resistances are left out of the plot, as they have no place on a
    // logarithmic axis. They stay in the store and still reach the CSV.
    if (r.r_out && *r.r_out > 0.0) {
        _drawn_r.add(k);
        const auto n = static_cast<int>(_drawn_r.size());
        axis_r->grew(curve_r, n);
        // The count rises by one at a time, so this equality holds once in a run and the style is
        // switched a single time, not on each later reading. _clear_for_run puts the markers back.
        if (n == VSENSE_MARKERS_MAX + 1) {
            curve_r->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssNone));
            curve_r->setPen(curve_pen(1, 1.0));
        }
    }
    // The label always holds the latest reading and draws once a frame. Its
    // size only grows, to the widest reading so far: a new text of no more
    // width never lays the tab out again.
    const QString text = vsense_last_text(r);
    draw_at_frame_rate(lbl_last, [&] {
        lbl_last->hold(text);
        lbl_last->setText(text);
        _last_type->refit();
    });
}

void VSenseTab::_log_done() {
    // The last readings drawn now, before the screenshot is taken.
    axis_v->flush();
    axis_r->flush();
    for (QCustomPlot* pw : {plot_v, plot_r}) {
        fit_axes(pw);
        pw->replot(QCustomPlot::rpQueuedReplot);
    }
    const VSenseThread* w = worker_as<VSenseThread>();
    // A run whose engine threw has no timing report, and then only the line with the reading
    // counts is logged.
    if (w && w->tick) _log(w->tick->summary(), INFO);
    _log(vsense_done_line(_collected.size(), vsense_ok_count(_collected)));
}

// ---- Saving -------------------------------------------------------------------------------

void VSenseTab::_save() {
    const VSenseThread* w = worker_as<VSenseThread>();
    // Without a worker there are no run parameters to describe, so nothing is written.
    if (!w) return;
    const bool bias = vsense_has_bias(w->params);
    const std::vector<std::string> header = vsense_csv_header(bias);
    // The rows are built from the stored readings by the same function as the rows made point by
    // point in _csv_row, and with the same bias flag as the header, so both have the same columns.
    const CsvRows rows =
        csv_rows_of(_collected, [bias](const VSenseReading& r) { return vsense_csv_row(r, bias); });
    _save_run("vsense", header, rows, VSENSE_MD_TITLE, [&] {
        return vsense_metadata_sections(w->params, w->tick, w->ended_early(), _collected, _run_end_items());
    });
}

}  // namespace tamso
