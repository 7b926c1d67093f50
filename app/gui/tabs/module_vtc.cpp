#include "gui/tabs/module_vtc.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>
#include <exception>
#include <limits>

#include <qcustomplot.h>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "engines/iv_core.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/plot_curve.hpp"
#include "gui/base/scroll_column.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"

namespace tamso {

namespace {

const QString RED = QStringLiteral("red");
const QString ORANGE = QStringLiteral("orange");

}  // namespace

// ---- The input channel's range table ------------------------------------------------------

namespace vtc {

const std::vector<std::pair<QString, std::optional<double>>>& INPUT_RANGES() {
    static const std::vector<std::pair<QString, std::optional<double>>> table{
        {QStringLiteral("AUTO"), std::nullopt}, {QStringLiteral("10 mA"), 0.01}, {QStringLiteral("1 mA"), 0.001},
        {QString::fromUtf8("10 µA"), 1e-05},    {QString::fromUtf8("1 µA"), 1e-06}};
    return table;
}

}  // namespace vtc

// ---- Texts of a run -----------------------------------------------------------------------

std::string vtc_started_line(const RunParams& p) {
    return "VTC started — input " + ch_name(static_cast<int>(get_int(p, "input_channel"))) + ", V_out sense " +
           ch_name(static_cast<int>(get_int(p, "sense_channel"))) + " (0 A, search " + fmt_g(get_double(p, "v_lo")) +
           "..." + fmt_g(get_double(p, "v_hi")) + " V, I cc " + fmt_exp_upper(get_double(p, "sense_compliance"), 1) +
           " A)";
}

std::string vtc_done_line(std::size_t n_points, std::size_t n_ok) {
    return "VTC done — " + std::to_string(n_points) + " points (" + std::to_string(n_ok) + " OK)";
}

QString vtc_summary_shown(const VtcSummary& summary) {
    const std::vector<std::string> texts = vtc_sweep_texts(summary);
    return texts.empty() ? QString() : QString::fromStdString(vtc_summary_line(texts, ";\n"));
}

std::string vtc_sweep_over_bound(double count) {
    const std::string n = count < 1e15 ? fmt_fixed(count, 0) : fmt_g(count);
    return "V_in start/stop/step gives " + n + " points per sweep, over the limit of " +
           std::to_string(MAX_SWEEP_POINTS) + " points per sweep -- widen the step or narrow the span.";
}

// ---- The worker ---------------------------------------------------------------------------

void VTCThread::_run_impl() {
    auto rep = reporter();
    // The tab keeps the points it is handed; the engine keeps none of its own.
    result.emplace(std::vector<PointRecord>(), run_vtc_summary(*this, drivers, params, *rep));
}

// ---- The tab ------------------------------------------------------------------------------

VTCTab::VTCTab(LogPanel* log_panel, QWidget* parent) : MeasurementTab(log_panel, parent) { _build_ui(); }

VTCTab::~VTCTab() = default;

void VTCTab::_build_ui() {
    using namespace page_parts;
    auto channels = [](QComboBox* cb) { cb->addItems({tamso::tr("Ch. A"), tamso::tr("Ch. B")}); };

    // Channels, with the VDD note and the firmware note.
    gb_ch = new QGroupBox(tamso::tr("Channels"));
    named(gb_ch, "gb_ch");
    auto* cg = new QGridLayout(gb_ch);
    cb_input = new QComboBox;
    named(cb_input, "cb_input");
    channels(cb_input);
    cg->addWidget(label("Input (V_in):"), 0, 0);
    cg->addWidget(cb_input, 0, 1);
    cb_sense = new QComboBox;
    named(cb_sense, "cb_sense");
    channels(cb_sense);
    cb_sense->setCurrentIndex(1);
    cg->addWidget(label("Output sense (V_out):"), 1, 0);
    cg->addWidget(cb_sense, 1, 1);
    auto* vdd = label("VDD from an external supply. The sense channel reads V_out at 0 A, so it does not load the output.");
    vdd->setWordWrap(true);
    vdd->setStyleSheet(QStringLiteral("color: #555;"));
    cg->addWidget(vdd, 2, 0, 1, 3);
    add_firmware_note(cg, 3);
    _require_firmware(_gate);
    cg->setColumnStretch(2, 1);

    // Input sweep.
    gb_sweep = new QGroupBox(tamso::tr("Input sweep"));
    named(gb_sweep, "gb_sweep");
    auto* sg = new QGridLayout(gb_sweep);
    make_direction_choices("Single", "Double (hysteresis)");
    sg->addWidget(rb_single, 0, 0);
    sg->addWidget(rb_double, 0, 1, 1, 2);
    auto row = [&](QGridLayout* g, int r, const char* text, QWidget* field, const char* u) {
        g->addWidget(label(text), r, 0);
        g->addWidget(field, r, 1);
        if (u) g->addWidget(unit(u), r, 2);
    };
    le_vin_start = line_edit("le_vin_start", "0");
    le_vin_stop = line_edit("le_vin_stop", "5");
    le_vin_step = line_edit("le_vin_step", "0.05");
    le_settle = line_edit("le_settle", "0");
    le_settle->setToolTip(tamso::tr("Dwell after each V_in step, before V_out is searched."));
    le_wait = line_edit("le_wait", "500");
    row(sg, 1, "V_in start:", le_vin_start, "V");
    row(sg, 2, "V_in stop:", le_vin_stop, "V");
    row(sg, 3, "V_in step:", le_vin_step, "V");
    row(sg, 4, "Settle per point:", le_settle, "ms");
    row(sg, 5, "Wait before sweep:", le_wait, "ms");

    // V_out sense.
    gb_sense = new QGroupBox(tamso::tr("V_out sense"));
    named(gb_sense, "gb_sense");
    auto* vg = new QGridLayout(gb_sense);
    le_v_lo = line_edit("le_v_lo", "0");
    le_v_lo->setToolTip(tamso::tr("Set these to the inverter's supply (GND and VDD). The sense\n"
                                  "channel searches up to 0.1 V past them -- an output sitting at a\n"
                                  "rail needs that -- and no further, so it cannot forward-bias the\n"
                                  "output stage."));
    le_v_hi = line_edit("le_v_hi", "5");
    le_v_hi->setToolTip(le_v_lo->toolTip());
    le_sense_cc = line_edit("le_sense_cc", "1E-5");
    le_sense_cc->setToolTip(tamso::tr("Bound on the current that can flow while the search looks for\n"
                                      "0 A. The hardware trips sit 20-90 % off the setting at uA levels,\n"
                                      "which is why the search judges clamping by voltage."));
    le_input_cc = line_edit("le_input_cc", "1E-3");
    row(vg, 0, "Search low (GND):", le_v_lo, "V");
    row(vg, 1, "Search high (VDD):", le_v_hi, "V");
    row(vg, 2, "Sense I cc:", le_sense_cc, "A");
    row(vg, 3, "Input I cc:", le_input_cc, "A");
    cb_sense_range = new QComboBox;
    named(cb_sense_range, "cb_sense_range");
    for (const auto& opt : zero_search::sense_ranges()) cb_sense_range->addItem(opt.first);
    cb_sense_range->setToolTip(tamso::tr("Pinned: the search's slope test scales with it."));
    row(vg, 4, "Sense range:", cb_sense_range, nullptr);
    cb_input_range = new QComboBox;
    named(cb_input_range, "cb_input_range");
    for (const auto& opt : vtc::INPUT_RANGES())
        cb_input_range->addItem(opt.second ? opt.first : tamso::tr(opt.first));
    row(vg, 5, "Input range:", cb_input_range, nullptr);
    sampling = new SamplingControls(1);
    named(sampling, "sampling");
    vg->addWidget(sampling, 6, 0, 1, 3);
    vg->setColumnStretch(2, 1);

    // Save box and run row.
    _build_save_box(QStringLiteral("vtc"));
    QHBoxLayout* run_row = _build_run_row();

    // Plots: white background, black axes and text, a faint grid on both
    // axes, V_in below, a legend; linear only.
    auto make_plot = [&](const char* name, const QString& title) {
        auto* pw = new QCustomPlot(this);
        pw->setObjectName(QString::fromLatin1(name));
        frame_plot(pw, QStringLiteral("V_in (V)"));
        set_plot_title(pw, title);
        pw->legend->setVisible(true);
        return pw;
    };
    plot_vtc = make_plot("plot_vtc", QStringLiteral("V_out vs V_in (dashed: V_out = V_in)"));
    plot_gain = make_plot("plot_gain", QStringLiteral("Gain dV_out / dV_in"));
    auto linear = [](QCustomPlot* pw, const char* symbol, const char* units, const char* key) {
        auto* t = new LogAxisToggle(pw, QString::fromLatin1(symbol), QString::fromLatin1(key),
                                    QString::fromLatin1(units), false);
        // Never logarithmic, whatever a settings store may hold.
        if (t->log()) {
            t->checkbox->blockSignals(true);
            t->checkbox->setChecked(false);
            t->checkbox->blockSignals(false);
            t->apply();
        }
        return t;
    };
    axis_vtc = linear(plot_vtc, "V_out", "V", "vtc.vout");
    axis_gain = linear(plot_gain, "gain", "", "vtc.gain");
    lbl_summary = new FitLabel;
    named(lbl_summary, "lbl_summary");
    lbl_summary->setStyleSheet(QStringLiteral("color: #333;"));
    // Room for the two sweeps' lines of a double sweep, from the start: the
    // plots above never move when the summary comes.
    lbl_summary->setText(QStringLiteral("V\nV"));
    lbl_summary->room()->setMinimumHeight(lbl_summary->sizeHint().height());
    lbl_summary->clear();
    _summary_type = new TypeFit(lbl_summary, 7);

    // Layout: the form on the left at its natural width, the two plots side
    // by side with the summary under them, the run row across the bottom.
    auto* pair = new QHBoxLayout;
    pair->addWidget(plot_vtc, 1);
    pair->addWidget(plot_gain, 1);
    auto* plots = new QVBoxLayout;
    plots->addLayout(pair, 1);
    plots->addWidget(lbl_summary->room());
    _lay_out_page({gb_ch, gb_sweep, gb_sense, gb_save}, plots, run_row);

    // The buttons are wired by the base's save box and run row.
    set_enabled(false);
    const Bounds bounds{
        {QStringLiteral("le_vin_start"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vin_stop"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vin_step"), {0.0, 2 * V_OUT_MAX}},
        {QStringLiteral("le_v_lo"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_v_hi"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_sense_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_input_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_settle"), {0.0, input_check::SETTLE_MS_MAX}},
        {QStringLiteral("le_wait"), {0.0, input_check::SETTLE_MS_MAX}},
    };
    guard_all(this, bounds);
}

// ---- Enabling and the firmware gate -------------------------------------------------------

std::vector<QWidget*> VTCTab::_form_widgets() const { return {gb_ch, gb_sweep, gb_sense, gb_save}; }

std::vector<int> VTCTab::_channels_of(const RunParams& params) const {
    return channels_named(params, {"input_channel", "sense_channel"});
}

// ---- Parameters ---------------------------------------------------------------------------

RunParams VTCTab::_collect_params() {
    namespace ic = input_check;
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };

    RunParams p = RunParams::object();
    p["input_channel"] = cb_input->currentIndex() + 1;
    p["sense_channel"] = cb_sense->currentIndex() + 1;
    const std::string sweep_type = rb_single->isChecked() ? "single" : "double";
    p["sweep_type"] = sweep_type;
    const double vin_start = ic::volts(text(le_vin_start), "V_in start");
    const double vin_stop = ic::volts(text(le_vin_stop), "V_in stop");
    const double vin_step = ic::num(text(le_vin_step), "V_in step",
                                    {.lo = 0.0, .hi = 2 * V_OUT_MAX, .unit = "V", .allow_zero = false,
                                     .allow_negative = false});
    p["vin_start"] = vin_start;
    p["vin_stop"] = vin_stop;
    p["vin_step"] = vin_step;
    // Bounded from its count alone, by the engine's own bound of one sweep
    // list, before any list is built or any output touched.
    const double count = sweep_point_count(sweep_type, vin_start, vin_stop, vin_step);
    if (count > static_cast<double>(MAX_SWEEP_POINTS)) throw ValueError(vtc_sweep_over_bound(count));
    read_window(p);
    p["sense_compliance"] = ic::compliance(text(le_sense_cc), "Sense I cc");
    p["input_compliance"] = ic::compliance(text(le_input_cc), "Input I cc");
    const auto& ranges = zero_search::sense_ranges();
    const int si = cb_sense_range->currentIndex();
    p["sense_range"] = ranges[si >= 0 && static_cast<std::size_t>(si) < ranges.size()
                                        ? static_cast<std::size_t>(si)
                                        : 0]
                           .second;
    const auto& input_ranges = vtc::INPUT_RANGES();
    const int ii = cb_input_range->currentIndex();
    const std::optional<double> input_range =
        ii >= 0 && static_cast<std::size_t>(ii) < input_ranges.size() ? input_ranges[static_cast<std::size_t>(ii)].second
                                                                       : std::nullopt;
    p["input_range"] = input_range ? Record(*input_range) : Record();
    p["settle_ms"] = ic::millis(text(le_settle), "Settle per point", {.hi = ic::SETTLE_MS_MAX});
    p["wait_ms"] = ic::millis(text(le_wait), "Wait before sweep", {.hi = ic::SETTLE_MS_MAX});
    p["nplc"] = sampling->nplc();
    p["autozero"] = sampling->autozero();

    if (p["input_channel"] == p["sense_channel"]) throw ValueError("Input and output sense must be different channels");
    if (!(get_double(p, "v_lo") < get_double(p, "v_hi"))) throw ValueError("Search low must be below search high");
    if (auto w = validate_compliance(get_double(p, "input_compliance"), "Input compliance")) _log(*w, ORANGE);
    if (auto w = validate_nplc(get_double(p, "nplc"))) _log(*w, ORANGE);
    return p;
}

// ---- The run ------------------------------------------------------------------------------

std::unique_ptr<MeasurementThread> VTCTab::_make_worker(const ChannelDrivers& d, RunParams params) {
    return std::make_unique<VTCThread>(d, std::move(params));
}

void VTCTab::_clear_for_run() {
    // The curves that read the last run's rows go first, then the rows.
    axis_vtc->clear();
    axis_gain->clear();
    _items.clear();
    _gain_items.clear();
    _reference = nullptr;
    _drawn.clear();
    _collected.clear();
    lbl_summary->clear();
    _summary_type->refit();
}

std::optional<CsvRow> VTCTab::_csv_row(const PointRecord& pt) const { return vtc_point_csv_row(vtc_point_of(pt)); }

void VTCTab::_log_started(const RunParams& params) {
    // The reference line first, before any curve of the run, without a
    // legend entry; it spans V_in whichever way the sweep runs.
    const double a = get_double(params, "vin_start");
    const double b = get_double(params, "vin_stop");
    const double lo = std::min(a, b);
    const double hi = std::max(a, b);
    QPen dash(QColor(QStringLiteral("#999")));
    dash.setStyle(Qt::DashLine);
    _reference = axis_vtc->curve({dash, std::nullopt, QString()});
    _reference->removeFromLegend();
    axis_vtc->set_data(_reference, {lo, hi}, {lo, hi});
    // The run's points are kept against the set-points the engine will take.
    _collected.clear(vtc_vin_plan(get_string(params, "sweep_type"), a, b, get_double(params, "vin_step")));
    _log(vtc_started_line(params));
}

void VTCTab::_on_point(const PointRecord& pt) {
    _collected.push_back(vtc_point_of(pt));
    // Kept for the file, not drawn: the curve joins its neighbours.
    if (!number_of(pt, "vout") || !number_of(pt, "vin_set")) return;
    const std::int64_t s = integer_of(pt, "sweep");
    auto [at, made] = _drawn.try_emplace(s);
    // A map's entries never move: the curves read through these for the run.
    RowPicks* picks = &at->second;
    const VtcRows* rows = &_collected;
    if (made) {
        const QPen pen = curve_pen(static_cast<int>(s));
        const QString name = s == 0 ? QStringLiteral("up") : QStringLiteral("back");
        _items[s] = axis_vtc->curve(
            {pen, QCPScatterStyle(QCPScatterStyle::ssCircle, pen.color(), pen.color(), 4), name});
        _gain_items[s] = axis_gain->curve({pen, std::nullopt, name});
        // V_out against the commanded V_in; the gain between each point and
        // the next, at their mid-point (0 where the two V_in are equal).
        axis_vtc->read(_items[s], [rows, picks](int i) { return rows->drawn((*picks)[static_cast<std::size_t>(i)]); });
        axis_gain->read(_gain_items[s], [rows, picks](int i) {
            const CurvePoint a = rows->drawn((*picks)[static_cast<std::size_t>(i)]);
            const CurvePoint b = rows->drawn((*picks)[static_cast<std::size_t>(i) + 1]);
            const double dx = b.key - a.key;
            return CurvePoint{0.5 * (a.key + b.key), dx == 0.0 ? 0.0 : (b.value - a.value) / dx};
        });
    }
    picks->add(_collected.size() - 1);
    const auto n = static_cast<int>(picks->size());
    axis_vtc->grew(_items[s], n);
    // Past what markers can show apart, a long sweep is drawn as a line
    // alone, which the plot thins to its width: every redraw then costs
    // the same however long the sweep grows.
    if (n == VTC_MARKERS_MAX + 1) _items[s]->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssNone));
    // The slopes before it stay as they were: one new gain point between
    // this point and the one drawn before it.
    if (n >= 2) axis_gain->grew(_gain_items[s], n - 1);
}

void VTCTab::_log_done() {
    // The last points and the engine's summary drawn now, before the
    // screenshot is taken. The summary, which the log has had as the
    // engine's line, goes under the plots a line a sweep.
    axis_vtc->flush();
    axis_gain->flush();
    if (const VTCThread* w = vtc_worker(); w && w->result) {
        lbl_summary->setText(vtc_summary_shown(w->result->second));
        _summary_type->refit();
    }
    for (QCustomPlot* pw : {plot_vtc, plot_gain}) {
        fit_axes(pw);
        pw->replot(QCustomPlot::rpQueuedReplot);
    }
    _log(vtc_done_line(_collected.size(), vtc_ok_count(_collected)));
}

// ---- Saving -------------------------------------------------------------------------------

void VTCTab::_save() {
    const VTCThread* w = vtc_worker();
    if (!w) return;
    // Each row made from its point's record as it is written.
    const CsvRows rows = csv_rows_of(_collected, vtc_point_csv_row);
    // The engine's own summary, as it gave it; none after an engine error.
    std::optional<std::string> summary;
    if (w->result) {
        const VtcSummary& s = w->result->second;
        if (s.is_object() && s.contains("text") && s["text"].is_string()) summary = s["text"].get<std::string>();
    }
    _save_run("vtc", VTC_CSV_HEADER, rows, VTC_MD_TITLE, [&] {
        return vtc_metadata_sections(w->params, summary, w->ended_early(), _collected, _run_end_items());
    });
}

}  // namespace tamso
