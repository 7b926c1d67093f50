#include "gui/tabs/module_fet_transfer.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <array>
#include <climits>
#include <cmath>
#include <exception>
#include <limits>

#include <qcustomplot.h>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "engines/fet_core.hpp"
#include "engines/iv_core.hpp"
#include "gui/base/field_guard.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/scroll_column.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_iv.hpp"

namespace tamso {

namespace {

std::string volts_text(double v) { return fmt_repr(v) + " V"; }

// A compliance item of the metadata: "±1.000E-02 A", or with a separate
// negative limit "+1.000E-02 / −5.000E-03 A (asym)".
std::string meta_limit(double cc, std::optional<double> neg) {
    if (!neg) return "±" + fmt_exp_upper(cc, 3) + " A";
    return "+" + fmt_exp_upper(cc, 3) + " / −" + fmt_exp_upper(*neg, 3) + " A (asym)";
}

std::string channel_meta(int ch) { return ch_meta(ch).value_or(ch_name(ch)); }

// The drain biases of a run's record; none when the record holds no list.
std::vector<double> vds_list_of(const RunParams& p) {
    std::vector<double> out;
    if (!p.is_object()) return out;
    const auto it = p.find("vds_list");
    if (it == p.end() || !it->is_array()) return out;
    for (const auto& v : *it) out.push_back(v.is_number() ? v.get<double>() : std::numeric_limits<double>::quiet_NaN());
    return out;
}

const QString RED = QStringLiteral("red");
const QString ORANGE = QStringLiteral("orange");

}  // namespace

// ---- Texts of a run -----------------------------------------------------------------------

std::string fet_transfer_started_line(const RunParams& p) {
    const int drain = static_cast<int>(get_int(p, "drain_channel"));
    const int gate = static_cast<int>(get_int(p, "gate_channel"));
    return "FET transfer started — Drain " + ch_name(drain) + ", Gate " + ch_name(gate) + ", " +
           std::to_string(vds_list_of(p).size()) + " Vds step(s), I cc D " +
           iv_limit_text(get_double(p, "drain_compliance"), get_opt_double(p, "drain_neg_compliance")) + ", G " +
           iv_limit_text(get_double(p, "gate_compliance"), get_opt_double(p, "gate_neg_compliance"));
}

std::string fet_transfer_done_line(std::size_t n_points) {
    return "FET transfer done — " + std::to_string(n_points) + " points";
}

QString fet_transfer_curve_name(double vds) { return QString::fromStdString("Vds=" + fmt_g(vds) + " V"); }

void check_fet_transfer_record(const RunParams& p) {
    const std::string limit = " out of ±" + fmt_g(V_OUT_MAX) + "V range";
    for (const char* key : {"vgs_start", "vgs_stop"}) {
        const double v = get_double(p, key);
        if (!(std::fabs(v) <= V_OUT_MAX)) throw ValueError(std::string(key) + "=" + fmt_repr(v) + limit);
    }
    for (double v : get_double_list(p, "vds_list"))
        if (!(std::fabs(v) <= V_OUT_MAX)) throw ValueError("Vds=" + fmt_repr(v) + limit);
    if (!(get_double(p, "vgs_step") > 0)) throw ValueError("Vgs step must be positive");
    const double nplc = get_double(p, "nplc");
    if (!(nplc >= 0.01 && nplc <= 100)) throw ValueError("NPLC out of range: " + fmt_repr(nplc));
}

// ---- Result files -------------------------------------------------------------------------

FETTransferPoint fet_transfer_point_of(const PointRecord& pt) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    auto number = [&](const char* key) {
        const auto it = pt.find(key);
        return it != pt.end() && it->is_number() ? it->get<double>() : nan;
    };
    const auto idx_it = pt.find("vds_idx");
    const std::int64_t idx = idx_it != pt.end() && idx_it->is_number_integer() ? idx_it->get<std::int64_t>() : -1;
    return FETTransferPoint{idx < 0 ? -1 : idx, number("vds"),  number("vds_mon"), number("vgs_set"),
                            number("vgs_mon"),  number("ids"), number("ig")};
}

CsvRow fet_transfer_csv_row(const FETTransferPoint& pt) {
    return {Record(pt.vds), Record(pt.vds_mon), Record(pt.vgs_set), Record(pt.vgs_mon), Record(pt.ids), Record(pt.ig)};
}

std::vector<CsvRow> fet_transfer_csv_rows(const std::vector<FETTransferPoint>& points) {
    std::vector<CsvRow> rows;
    rows.reserve(points.size());
    for (const auto& pt : points) rows.push_back(fet_transfer_csv_row(pt));
    return rows;
}

MetaSections fet_transfer_metadata_sections(const RunParams& p, const std::string& follow_summary, bool aborted,
                                            std::size_t n_collected, const MetaItems& run_end) {
    Record biases = Record::array();
    for (double v : vds_list_of(p)) biases.push_back(v);
    MetaSections out;
    out.emplace_back("Measurement",
                     MetaItems{{"Module", "FET transfer"},
                               {"Drain", channel_meta(static_cast<int>(get_int(p, "drain_channel")))},
                               {"Gate", channel_meta(static_cast<int>(get_int(p, "gate_channel")))},
                               {"Sweep type", get_string(p, "sweep_type")},
                               {"Vgs start", volts_text(get_double(p, "vgs_start"))},
                               {"Vgs stop", volts_text(get_double(p, "vgs_stop"))},
                               {"Vgs step", volts_text(get_double(p, "vgs_step"))},
                               {"Vds values", biases},
                               {"Vds source", get_string(p, "vds_source", "list")},
                               {"Wait per Vds", fmt_g(get_double(p, "wait_ms", 0.0)) + " ms"},
                               {"Settle/point", fmt_g(get_double(p, "settle_ms", 0.0)) + " ms"}});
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
    points.insert(points.end(), run_end.begin(), run_end.end());
    out.emplace_back("Points", std::move(points));
    return out;
}

// ---- The worker ---------------------------------------------------------------------------

void FETTransferThread::_run_impl() {
    auto rep = reporter();
    run_fet_transfer(*this, drivers, params, *rep, _follow);
}

// ---- The tab ------------------------------------------------------------------------------

const std::vector<std::pair<QString, std::optional<double>>>& FETTransferTab::RANGE_OPTIONS() {
    return IVTab::RANGE_OPTIONS();
}

FETTransferTab::FETTransferTab(LogPanel* log_panel, QWidget* parent) : MeasurementTab(log_panel, parent) {
    _build_ui();
}

FETTransferTab::~FETTransferTab() = default;

void FETTransferTab::_log(const std::string& text, const QString& colour) {
    log->append(QString::fromStdString(text), colour);
}

void FETTransferTab::_build_ui() {
    using namespace page_parts;
    auto channels = [&](const char* name, int index) {
        auto* cb = named(new QComboBox, name);
        cb->addItems({tamso::tr("Ch. A"), tamso::tr("Ch. B")});
        cb->setCurrentIndex(index);
        return cb;
    };

    // Channel mapping.
    gb_ch = named(new QGroupBox(tamso::tr("Channel mapping")), "gb_ch");
    auto* chg = new QGridLayout(gb_ch);
    cb_drain = channels("cb_drain", 0);
    cb_gate = channels("cb_gate", 1);
    chg->addWidget(label("Drain channel:"), 0, 0);
    chg->addWidget(cb_drain, 0, 1);
    chg->addWidget(label("Gate channel:"), 1, 0);
    chg->addWidget(cb_gate, 1, 1);
    chg->setColumnStretch(2, 1);

    // Gate sweep.
    gb_gate = named(new QGroupBox(tamso::tr("Gate sweep")), "gb_gate");
    auto* gg = new QGridLayout(gb_gate);
    rb_single = named(new QRadioButton(tamso::tr("Single")), "rb_single");
    rb_single->setChecked(true);
    rb_double = named(new QRadioButton(tamso::tr("Double (hysteresis)")), "rb_double");
    gg->addWidget(rb_single, 0, 0);
    gg->addWidget(rb_double, 0, 1);
    le_vgs_start = line_edit("le_vgs_start", "0");
    le_vgs_stop = line_edit("le_vgs_stop", "5");
    le_vgs_step = line_edit("le_vgs_step", "0.1");
    const std::pair<const char*, QLineEdit*> vgs_rows[] = {
        {"Vgs start:", le_vgs_start}, {"Vgs stop:", le_vgs_stop}, {"Vgs step:", le_vgs_step}};
    int row = 1;
    for (const auto& [caption, le] : vgs_rows) {
        gg->addWidget(label(caption), row, 0);
        gg->addWidget(le, row, 1);
        gg->addWidget(unit("V"), row, 2);
        ++row;
    }

    // Drain bias: the list and the range, only the one chosen editable.
    gb_drain = named(new QGroupBox(tamso::tr("Drain bias")), "gb_drain");
    auto* dg = new QGridLayout(gb_drain);
    rb_vds_list = named(new QRadioButton(tamso::tr("List")), "rb_vds_list");
    rb_vds_list->setChecked(true);
    rb_vds_range = named(new QRadioButton(tamso::tr("Start / stop / step")), "rb_vds_range");
    dg->addWidget(rb_vds_list, 0, 0);
    dg->addWidget(rb_vds_range, 0, 1, 1, 2);
    lbl_vds_list = named(label("Vds values (comma-separated):"), "lbl_vds_list");
    dg->addWidget(lbl_vds_list, 1, 0, 1, 3);
    le_vds = line_edit("le_vds", "1.0", false);
    dg->addWidget(le_vds, 2, 0, 1, 3);
    lbl_vds_start = named(label("Vds start:"), "lbl_vds_start");
    le_vds_start = line_edit("le_vds_start", "0.5");
    lbl_vds_start_u = named(unit("V"), "lbl_vds_start_u");
    lbl_vds_stop = named(label("Vds stop:"), "lbl_vds_stop");
    le_vds_stop = line_edit("le_vds_stop", "2.0");
    lbl_vds_stop_u = named(unit("V"), "lbl_vds_stop_u");
    lbl_vds_step = named(label("Vds step:"), "lbl_vds_step");
    le_vds_step = line_edit("le_vds_step", "0.5");
    lbl_vds_step_u = named(unit("V"), "lbl_vds_step_u");
    const std::array<std::array<QWidget*, 3>, 3> range_rows{{{lbl_vds_start, le_vds_start, lbl_vds_start_u},
                                                             {lbl_vds_stop, le_vds_stop, lbl_vds_stop_u},
                                                             {lbl_vds_step, le_vds_step, lbl_vds_step_u}}};
    for (std::size_t r = 0; r < range_rows.size(); ++r)
        for (std::size_t c = 0; c < 3; ++c) dg->addWidget(range_rows[r][c], static_cast<int>(r) + 3, static_cast<int>(c));
    lbl_vds_preview = named(new QLabel, "lbl_vds_preview");
    lbl_vds_preview->setWordWrap(true);
    lbl_vds_preview->setTextFormat(Qt::PlainText);
    dg->addWidget(lbl_vds_preview, 6, 0, 1, 3);
    le_wait = line_edit("le_wait", "500");
    le_wait->setToolTip(tamso::tr("Settling time after each drain step, before the gate sweep\n"
                                  "starts, in milliseconds."));
    dg->addWidget(label("Wait per Vds step:"), 7, 0);
    dg->addWidget(le_wait, 7, 1);
    dg->addWidget(unit("ms"), 7, 2);
    cb_x_vset = named(new QCheckBox(tamso::tr("Plot X axis: Vgs_set (commanded)")), "cb_x_vset");
    cb_x_vset->setChecked(true);
    cb_x_vset->setToolTip(tamso::tr("Checked: use commanded Vgs (clean monotonic axis under compliance).\n"
                                    "Unchecked: use measured Vgs_mon (actual applied voltage)."));
    dg->addWidget(cb_x_vset, 8, 0, 1, 3);
    le_settle = line_edit("le_settle", "0");
    le_settle->setToolTip(tamso::tr("Dwell between setting each point and reading it.\n"
                                    "0 = read as soon as the setpoint is written (previous behaviour).\n"
                                    "Raise it for a device that relaxes after a step. Costs this much\n"
                                    "per point, so it multiplies by the whole sweep grid."));
    dg->addWidget(label("Settle per point:"), 9, 0);
    dg->addWidget(le_settle, 9, 1);
    dg->addWidget(unit("ms"), 9, 2);
    // The defaults are in place: connecting fires nothing.
    connect(rb_vds_list, &QRadioButton::toggled, this, [this] { _sync_vds_mode(); });
    connect(rb_vds_range, &QRadioButton::toggled, this, [this] { _sync_vds_mode(); });
    for (QLineEdit* le : {le_vds, le_vds_start, le_vds_stop, le_vds_step})
        connect(le, &QLineEdit::textChanged, this, [this] { _update_vds_preview(); });
    _sync_vds_mode();

    // Sense.
    gb_sense = named(new QGroupBox(tamso::tr("Sense")), "gb_sense");
    auto* sg = new QGridLayout(gb_sense);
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
    for (const auto& opt : RANGE_OPTIONS()) cb_range->addItem(opt.first);
    sg->addWidget(label("Range:"), 4, 0);
    sg->addWidget(cb_range, 4, 1);
    sampling = named(new SamplingControls(1), "sampling");
    sg->addWidget(sampling, 5, 0, 1, 3);
    sg->setColumnStretch(2, 1);

    // Save box and run row.
    _build_save_box(QStringLiteral("fet_transfer"));
    QHBoxLayout* run_row = _build_run_row();

    // Plots: white background, black axes and text, a faint grid on both
    // axes, the gate voltage below, no legend (colour stands for the bias).
    auto make_plot = [&](const char* name) {
        QCustomPlot* pw = current_plot(this);
        pw->setObjectName(QString::fromLatin1(name));
        frame_plot(pw, QStringLiteral("Vgs (V)"));
        return pw;
    };
    plot_id = make_plot("plot_id");
    plot_ig = make_plot("plot_ig");
    const QString title = QStringLiteral("{sym} vs Vgs, color = Vds");
    axis_id = new LogAxisToggle(plot_id, QStringLiteral("Ids"), QStringLiteral("transfer.ids"), QStringLiteral("A"),
                                true, title);
    axis_ig = new LogAxisToggle(plot_ig, QStringLiteral("Igs"), QStringLiteral("transfer.igs"), QStringLiteral("A"),
                                false, title);
    cb_log_id = named(axis_id->checkbox.data(), "cb_log_id");
    cb_log_ig = named(axis_ig->checkbox.data(), "cb_log_ig");

    // Layout: the form on the left; the two plots side by side, each under
    // its log switch.
    auto* left = new QVBoxLayout;
    for (QWidget* g : {(QWidget*)gb_ch, (QWidget*)gb_gate, (QWidget*)gb_drain, (QWidget*)gb_sense, (QWidget*)gb_save})
        left->addWidget(g);
    left->addStretch();
    auto* plots = new QHBoxLayout;
    for (const auto& [box, pw] : {std::pair<QCheckBox*, QCustomPlot*>{cb_log_id, plot_id}, {cb_log_ig, plot_ig}}) {
        auto* column = new QVBoxLayout;
        column->addWidget(box);
        column->addWidget(pw, 1);
        plots->addLayout(column, 1);
    }
    auto* top = new QHBoxLayout;
    top->addWidget(scroll_column(left), 0);
    top->addLayout(plots, 1);
    auto* page = new QVBoxLayout(this);
    page->addLayout(top, 1);
    page->addLayout(run_row);

    // The buttons are wired by the base's save box and run row.
    set_enabled(false);
    const auto step_hi = 2 * V_OUT_MAX;
    const Bounds bounds{
        {QStringLiteral("le_vgs_start"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vgs_stop"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vgs_step"), {0.0, step_hi}},
        {QStringLiteral("le_vds_start"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vds_stop"), {-V_OUT_MAX, V_OUT_MAX}},
        {QStringLiteral("le_vds_step"), {0.0, step_hi}},
        {QStringLiteral("le_drain_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_drain_cc_neg"), {0.0, ICC_MAX}},
        {QStringLiteral("le_gate_cc"), {0.0, ICC_MAX}},
        {QStringLiteral("le_gate_cc_neg"), {0.0, ICC_MAX}},
        {QStringLiteral("le_wait"), {0.0, input_check::SETTLE_MS_MAX}},
        {QStringLiteral("le_settle"), {0.0, input_check::SETTLE_MS_MAX}},
    };
    // The list takes commas: its entries are checked at Run.
    guard_all(this, bounds, {QStringLiteral("le_vds")});
}

// ---- Drain biases -------------------------------------------------------------------------

StepFields FETTransferTab::_vds_fields() const {
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };
    return {rb_vds_range->isChecked(), text(le_vds), text(le_vds_start), text(le_vds_stop), text(le_vds_step)};
}

std::vector<double> FETTransferTab::_vds_values() const { return step_values_of(_vds_fields(), "Vds"); }

std::string FETTransferTab::_vds_source() const { return step_source_of(_vds_fields()); }

void FETTransferTab::_update_vds_preview() {
    std::vector<double> values;
    try {
        values = _vds_values();
    } catch (const std::exception& e) {
        lbl_vds_preview->setText(QString::fromUtf8("⚠ ") + QString::fromStdString(e.what()));
        lbl_vds_preview->setStyleSheet(QStringLiteral("color: #c60;"));
        return;
    }
    lbl_vds_preview->setText(tr_fill(QStringLiteral("{n} step(s): {values}"),
                                     {{QStringLiteral("n"), static_cast<std::int64_t>(values.size())},
                                      {QStringLiteral("values"), QString::fromStdString(format_values(values))}}));
    lbl_vds_preview->setStyleSheet(QStringLiteral("color: gray;"));
}

void FETTransferTab::_sync_vds_mode() {
    const bool range = rb_vds_range->isChecked();
    lbl_vds_list->setEnabled(!range);
    le_vds->setEnabled(!range);
    for (QWidget* w : std::initializer_list<QWidget*>{lbl_vds_start, le_vds_start, lbl_vds_start_u, lbl_vds_stop,
                                                      le_vds_stop, lbl_vds_stop_u, lbl_vds_step, le_vds_step,
                                                      lbl_vds_step_u})
        w->setEnabled(range);
    _update_vds_preview();
}

// ---- Enabling -----------------------------------------------------------------------------

std::vector<QWidget*> FETTransferTab::_form_widgets() const { return {gb_ch, gb_gate, gb_drain, gb_sense, gb_save}; }

std::vector<int> FETTransferTab::_channels_of(const RunParams& params) const {
    std::vector<int> out;
    for (const char* key : {"drain_channel", "gate_channel"})
        if (params.is_object() && params.contains(key) && params[key].is_number_integer())
            out.push_back(params[key].get<int>());
    return out;
}

// ---- Parameters ---------------------------------------------------------------------------

void FETTransferTab::on_run() {
    if (running()) return;
    RunParams p;
    try {
        p = _read_params();
    } catch (const std::exception& e) {
        log->append(_label() + QStringLiteral(" param error: ") + QString::fromStdString(e.what()), RED);
        return;
    }
    if (get_int(p, "drain_channel") == get_int(p, "gate_channel")) {
        log->append(QStringLiteral("Drain and Gate must be different channels."), RED);
        return;
    }
    // The base starts the run from this record: the fields are read once.
    _checked = std::move(p);
    MeasurementTab::on_run();
    _checked.reset();
}

RunParams FETTransferTab::_collect_params() {
    if (_checked) {
        RunParams p = std::move(*_checked);
        _checked.reset();
        return p;
    }
    return _read_params();
}

RunParams FETTransferTab::_read_params() {
    namespace ic = input_check;
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };

    RunParams p = RunParams::object();
    p["drain_channel"] = cb_drain->currentIndex() + 1;
    p["gate_channel"] = cb_gate->currentIndex() + 1;
    const std::string sweep_type = rb_single->isChecked() ? "single" : "double";
    p["sweep_type"] = sweep_type;
    const double vgs_start = ic::volts(text(le_vgs_start), "Vgs start");
    const double vgs_stop = ic::volts(text(le_vgs_stop), "Vgs stop");
    const double vgs_step = ic::num(text(le_vgs_step), "Vgs step",
                                    {.lo = 0.0, .hi = 2 * V_OUT_MAX, .unit = "V", .allow_zero = false,
                                     .allow_negative = false});
    p["vgs_start"] = vgs_start;
    p["vgs_stop"] = vgs_stop;
    p["vgs_step"] = vgs_step;
    // The gate sweep is bounded from its count alone, by the engine's own
    // bound of one sweep, before any list is built or any output touched.
    const double gate_points = sweep_point_count(sweep_type, vgs_start, vgs_stop, vgs_step);
    if (gate_points > static_cast<double>(MAX_SWEEP_POINTS)) {
        const std::string n = gate_points < 1e15 ? fmt_fixed(gate_points, 0) : fmt_g(gate_points);
        throw ValueError("Vgs start/stop/step gives " + n + " points per sweep, over the limit of " +
                         std::to_string(MAX_SWEEP_POINTS) + " points per sweep -- widen the step or narrow the span.");
    }
    // The biases are read once, for the record as for the preview.
    Record vds = Record::array();
    for (double v : _vds_values()) vds.push_back(v);
    p["vds_list"] = std::move(vds);
    p["vds_source"] = _vds_source();
    p["settle_ms"] = ic::millis(text(le_settle), "Settle per point", {.hi = ic::SETTLE_MS_MAX});
    p["wait_ms"] = ic::millis(text(le_wait), "Wait per step", {.hi = ic::SETTLE_MS_MAX});
    p["drain_compliance"] = ic::compliance(text(le_drain_cc), "Drain I cc");
    p["gate_compliance"] = ic::compliance(text(le_gate_cc), "Gate I cc");
    // While its box is off a negative field is not read at all.
    p["drain_neg_compliance"] =
        cb_drain_asym->isChecked() ? Record(ic::compliance(text(le_drain_cc_neg), "Drain negative I cc")) : Record();
    p["gate_neg_compliance"] =
        cb_gate_asym->isChecked() ? Record(ic::compliance(text(le_gate_cc_neg), "Gate negative I cc")) : Record();
    const int range_index = cb_range->currentIndex();
    const auto& ranges = RANGE_OPTIONS();
    const std::optional<double> range =
        range_index >= 0 && static_cast<std::size_t>(range_index) < ranges.size() ? ranges[range_index].second
                                                                                  : std::nullopt;
    p["range"] = range ? Record(*range) : Record();
    p["nplc"] = sampling->nplc();
    p["autozero"] = sampling->autozero();
    check_fet_transfer_record(p);

    const std::pair<const char*, const char*> limits[] = {{"drain_compliance", "Drain compliance"},
                                                          {"gate_compliance", "Gate compliance"},
                                                          {"drain_neg_compliance", "Drain negative compliance"},
                                                          {"gate_neg_compliance", "Gate negative compliance"}};
    for (const auto& [key, name] : limits)
        if (const auto v = get_opt_double(p, key))
            if (auto w = validate_compliance(*v, name)) _log(*w, ORANGE);
    if (auto w = validate_nplc(get_double(p, "nplc"))) _log(*w, ORANGE);
    return p;
}

// ---- The run ------------------------------------------------------------------------------

std::unique_ptr<MeasurementThread> FETTransferTab::_make_worker(const ChannelDrivers& d, RunParams params) {
    return std::make_unique<FETTransferThread>(d, std::move(params));
}

void FETTransferTab::_clear_for_run() {
    _collected.clear();
    _items.clear();
    axis_id->clear();
    axis_ig->clear();
}

void FETTransferTab::_log_started(const RunParams& params) { _log(fet_transfer_started_line(params)); }

void FETTransferTab::_on_sweep_start(int vds_idx) {
    const MeasurementThread* w = worker();
    if (!w || vds_idx < 0) return;
    const std::vector<double> vds = vds_list_of(w->params);
    // A bias the run's list does not hold has no voltage to name its curve.
    if (static_cast<std::size_t>(vds_idx) >= vds.size()) return;
    // Any bias before it not yet open gets its pair too, so that entry k
    // always belongs to bias k; an open bias gets no second pair.
    while (_items.size() <= static_cast<std::size_t>(vds_idx)) {
        const std::size_t k = _items.size();
        const QPen pen = curve_pen(static_cast<int>(k));
        const QString name = fet_transfer_curve_name(vds[k]);
        QCPCurve* ids = axis_id->curve({pen, std::nullopt, name});
        QCPCurve* ig = axis_ig->curve({pen, std::nullopt, name});
        _items.emplace_back(ids, ig);
    }
}

void FETTransferTab::_on_point(const PointRecord& pt) {
    const FETTransferPoint point = fet_transfer_point_of(pt);
    // Every point is kept, whether or not it can be drawn.
    _collected.push_back(point);
    const double x = cb_x_vset->isChecked() ? point.vgs_set : point.vgs_mon;
    if (point.vds_idx < 0 || point.vds_idx > INT_MAX) return;
    _on_sweep_start(static_cast<int>(point.vds_idx));
    const auto idx = static_cast<std::size_t>(point.vds_idx);
    if (idx >= _items.size()) return;
    // One point appended to each curve, never the whole series again.
    const auto& [ids, ig] = _items[idx];
    axis_id->append(ids, x, point.ids);
    axis_ig->append(ig, x, point.ig);
}

void FETTransferTab::_log_done() {
    // The last points drawn now, before the screenshot is taken.
    axis_id->flush();
    axis_ig->flush();
    for (QCustomPlot* pw : {plot_id, plot_ig}) {
        fit_axes(pw);
        pw->replot(QCustomPlot::rpQueuedReplot);
    }
    _log(fet_transfer_done_line(_collected.size()));
}

// ---- Saving -------------------------------------------------------------------------------

void FETTransferTab::_save() {
    const FETTransferThread* w = fet_worker();
    if (!w) return;
    const ResultPaths paths = _result_paths("fet_transfer");
    const CsvRows rows = csv_rows_of(_collected, [](const FETTransferPoint& p) { return fet_transfer_csv_row(p); });
    MetaSections sections;
    try {
        // A run that a time-out or a lost port ended is saved as stopped
        // short, with what ended it.
        sections = fet_transfer_metadata_sections(w->params, w->follow_summary(), w->ended_early(), _collected.size(),
                                                  _run_end_items());
    } catch (const std::exception& e) {
        // Metadata that cannot be made fails the metadata, never the points.
        _write_points_only(paths, FET_TRANSFER_CSV_HEADER, rows, e.what());
        return;
    }
    _write_result_files(paths, FET_TRANSFER_CSV_HEADER, rows, FET_TRANSFER_MD_TITLE, sections);
}

}  // namespace tamso
