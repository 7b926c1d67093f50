#include "gui/tabs/module_fet_output.hpp"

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

// The gate voltages of a run's record; none when the record holds no list.
std::vector<double> vgs_list_of(const RunParams& p) {
    std::vector<double> out;
    if (!p.is_object()) return out;
    const auto it = p.find("vgs_list");
    if (it == p.end() || !it->is_array()) return out;
    for (const auto& v : *it) out.push_back(v.is_number() ? v.get<double>() : std::numeric_limits<double>::quiet_NaN());
    return out;
}

const QString RED = QStringLiteral("red");
const QString ORANGE = QStringLiteral("orange");

}  // namespace

// ---- Texts of a run -----------------------------------------------------------------------

std::string fet_output_started_line(const RunParams& p) {
    const int drain = static_cast<int>(get_int(p, "drain_channel"));
    const int gate = static_cast<int>(get_int(p, "gate_channel"));
    return "FET output started — Drain " + ch_name(drain) + ", Gate " + ch_name(gate) + ", " +
           std::to_string(vgs_list_of(p).size()) + " Vgs steps, I cc D " +
           iv_limit_text(get_double(p, "drain_compliance"), get_opt_double(p, "drain_neg_compliance")) + ", G " +
           iv_limit_text(get_double(p, "gate_compliance"), get_opt_double(p, "gate_neg_compliance"));
}

std::string fet_output_done_line(std::size_t n_points) {
    return "FET output done — " + std::to_string(n_points) + " points";
}

QString fet_output_curve_name(double vgs) { return QString::fromStdString("Vgs=" + fmt_g(vgs) + " V"); }

// ---- Result files -------------------------------------------------------------------------

FETOutputPoint fet_output_point_of(const PointRecord& pt) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    auto number = [&](const char* key) {
        const auto it = pt.find(key);
        return it != pt.end() && it->is_number() ? it->get<double>() : nan;
    };
    const auto idx_it = pt.find("vgs_idx");
    const std::int64_t idx = idx_it != pt.end() && idx_it->is_number_integer() ? idx_it->get<std::int64_t>() : -1;
    return FETOutputPoint{idx < 0 ? -1 : idx, number("vgs"),  number("vgs_mon"), number("vds_set"),
                          number("vds_mon"),  number("ids"), number("ig")};
}

CsvRow fet_output_csv_row(const FETOutputPoint& pt) {
    return {Record(pt.vgs), Record(pt.vgs_mon), Record(pt.vds_set), Record(pt.vds_mon), Record(pt.ids), Record(pt.ig)};
}

std::vector<CsvRow> fet_output_csv_rows(const std::vector<FETOutputPoint>& points) {
    std::vector<CsvRow> rows;
    rows.reserve(points.size());
    for (const auto& pt : points) rows.push_back(fet_output_csv_row(pt));
    return rows;
}

MetaSections fet_output_metadata_sections(const RunParams& p, const std::string& follow_summary, bool aborted,
                                          std::size_t n_collected, const MetaItems& run_end) {
    Record steps = Record::array();
    for (double v : vgs_list_of(p)) steps.push_back(v);
    MetaSections out;
    out.emplace_back("Measurement",
                     MetaItems{{"Module", "FET output"},
                               {"Drain", channel_meta(static_cast<int>(get_int(p, "drain_channel")))},
                               {"Gate", channel_meta(static_cast<int>(get_int(p, "gate_channel")))},
                               {"Sweep type", get_string(p, "sweep_type")},
                               {"Vds start", volts_text(get_double(p, "vds_start"))},
                               {"Vds stop", volts_text(get_double(p, "vds_stop"))},
                               {"Vds step", volts_text(get_double(p, "vds_step"))},
                               {"Vgs steps", steps},
                               {"Vgs source", get_string(p, "vgs_source", "list")},
                               {"Wait per Vgs", fmt_g(get_double(p, "wait_ms", 0.0)) + " ms"},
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

void FETOutputThread::_run_impl() {
    auto rep = reporter();
    run_fet_output(*this, drivers, params, *rep, _follow);
}

// ---- The tab ------------------------------------------------------------------------------

const std::vector<std::pair<QString, std::optional<double>>>& FETOutputTab::RANGE_OPTIONS() {
    return IVTab::RANGE_OPTIONS();
}

FETOutputTab::FETOutputTab(LogPanel* log_panel, QWidget* parent) : MeasurementTab(log_panel, parent) { _build_ui(); }

FETOutputTab::~FETOutputTab() = default;

void FETOutputTab::_log(const std::string& text, const QString& colour) {
    log->append(QString::fromStdString(text), colour);
}

void FETOutputTab::_build_ui() {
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

    // Drain sweep.
    gb_drain = named(new QGroupBox(tamso::tr("Drain sweep")), "gb_drain");
    auto* dg = new QGridLayout(gb_drain);
    rb_single = named(new QRadioButton(tamso::tr("Single")), "rb_single");
    rb_single->setChecked(true);
    rb_double = named(new QRadioButton(tamso::tr("Double")), "rb_double");
    dg->addWidget(rb_single, 0, 0);
    dg->addWidget(rb_double, 0, 1);
    le_vds_start = line_edit("le_vds_start", "0");
    le_vds_stop = line_edit("le_vds_stop", "5");
    le_vds_step = line_edit("le_vds_step", "0.1");
    const std::pair<const char*, QLineEdit*> vds_rows[] = {
        {"Vds start:", le_vds_start}, {"Vds stop:", le_vds_stop}, {"Vds step:", le_vds_step}};
    int row = 1;
    for (const auto& [caption, le] : vds_rows) {
        dg->addWidget(label(caption), row, 0);
        dg->addWidget(le, row, 1);
        dg->addWidget(unit("V"), row, 2);
        ++row;
    }

    // Gate steps: the list and the range, only the one chosen editable.
    gb_gate = named(new QGroupBox(tamso::tr("Gate steps")), "gb_gate");
    auto* gg = new QGridLayout(gb_gate);
    rb_vgs_list = named(new QRadioButton(tamso::tr("List")), "rb_vgs_list");
    rb_vgs_list->setChecked(true);
    rb_vgs_range = named(new QRadioButton(tamso::tr("Start / stop / step")), "rb_vgs_range");
    gg->addWidget(rb_vgs_list, 0, 0);
    gg->addWidget(rb_vgs_range, 0, 1, 1, 2);
    lbl_vgs_list = named(label("Vgs values (comma-separated):"), "lbl_vgs_list");
    gg->addWidget(lbl_vgs_list, 1, 0, 1, 3);
    le_vgs = line_edit("le_vgs", "0, 1, 2, 3, 4, 5", false);
    gg->addWidget(le_vgs, 2, 0, 1, 3);
    lbl_vgs_start = named(label("Vgs start:"), "lbl_vgs_start");
    le_vgs_start = line_edit("le_vgs_start", "0");
    lbl_vgs_start_u = named(unit("V"), "lbl_vgs_start_u");
    lbl_vgs_stop = named(label("Vgs stop:"), "lbl_vgs_stop");
    le_vgs_stop = line_edit("le_vgs_stop", "5");
    lbl_vgs_stop_u = named(unit("V"), "lbl_vgs_stop_u");
    lbl_vgs_step = named(label("Vgs step:"), "lbl_vgs_step");
    le_vgs_step = line_edit("le_vgs_step", "1");
    lbl_vgs_step_u = named(unit("V"), "lbl_vgs_step_u");
    const std::array<std::array<QWidget*, 3>, 3> range_rows{{{lbl_vgs_start, le_vgs_start, lbl_vgs_start_u},
                                                             {lbl_vgs_stop, le_vgs_stop, lbl_vgs_stop_u},
                                                             {lbl_vgs_step, le_vgs_step, lbl_vgs_step_u}}};
    for (std::size_t r = 0; r < range_rows.size(); ++r)
        for (std::size_t c = 0; c < 3; ++c) gg->addWidget(range_rows[r][c], static_cast<int>(r) + 3, static_cast<int>(c));
    lbl_vgs_preview = named(new QLabel, "lbl_vgs_preview");
    lbl_vgs_preview->setWordWrap(true);
    lbl_vgs_preview->setTextFormat(Qt::PlainText);
    gg->addWidget(lbl_vgs_preview, 6, 0, 1, 3);
    le_wait = line_edit("le_wait", "500");
    le_wait->setToolTip(tamso::tr("Settling time after each gate step, before the drain sweep\n"
                                  "starts, in milliseconds."));
    gg->addWidget(label("Wait per Vgs step:"), 7, 0);
    gg->addWidget(le_wait, 7, 1);
    gg->addWidget(unit("ms"), 7, 2);
    le_settle = line_edit("le_settle", "0");
    le_settle->setToolTip(tamso::tr("Dwell between setting each point and reading it.\n"
                                    "0 = read as soon as the setpoint is written (previous behaviour).\n"
                                    "Raise it for a device that relaxes after a step. Costs this much\n"
                                    "per point, so it multiplies by the whole sweep grid."));
    gg->addWidget(label("Settle per point:"), 9, 0);
    gg->addWidget(le_settle, 9, 1);
    gg->addWidget(unit("ms"), 9, 2);
    cb_x_vset = named(new QCheckBox(tamso::tr("Plot X axis: Vds_set (commanded)")), "cb_x_vset");
    cb_x_vset->setChecked(true);
    cb_x_vset->setToolTip(tamso::tr("Checked: use commanded Vds (clean monotonic axis under compliance).\n"
                                    "Unchecked: use measured Vds_mon (actual applied voltage)."));
    gg->addWidget(cb_x_vset, 8, 0, 1, 3);
    // The defaults are in place: connecting fires nothing.
    connect(rb_vgs_list, &QRadioButton::toggled, this, [this] { _sync_vgs_mode(); });
    connect(rb_vgs_range, &QRadioButton::toggled, this, [this] { _sync_vgs_mode(); });
    for (QLineEdit* le : {le_vgs, le_vgs_start, le_vgs_stop, le_vgs_step})
        connect(le, &QLineEdit::textChanged, this, [this] { _update_vgs_preview(); });
    _sync_vgs_mode();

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
    _build_save_box(QStringLiteral("fet_output"));
    QHBoxLayout* run_row = _build_run_row();

    // Plots: white background, black axes and text, a faint grid on both
    // axes, the drain voltage below, no legend.
    auto make_plot = [&](const char* name) {
        QCustomPlot* pw = current_plot(this);
        pw->setObjectName(QString::fromLatin1(name));
        frame_plot(pw, QStringLiteral("Vds (V)"));
        return pw;
    };
    plot = make_plot("plot");
    plot_ig = make_plot("plot_ig");
    axis_id = new LogAxisToggle(plot, QStringLiteral("Ids"), QStringLiteral("output.ids"), QStringLiteral("A"), false,
                                QStringLiteral("{sym} vs Vds, color = Vgs"));
    axis_ig = new LogAxisToggle(plot_ig, QStringLiteral("Ig"), QStringLiteral("output.ig"), QStringLiteral("A"), true,
                                QStringLiteral("{sym} vs Vds"));

    // Layout: the form on the left, the two plots with their switches on the right.
    auto* left = new QVBoxLayout;
    for (QWidget* g : {(QWidget*)gb_ch, (QWidget*)gb_drain, (QWidget*)gb_gate, (QWidget*)gb_sense, (QWidget*)gb_save})
        left->addWidget(g);
    left->addStretch();
    auto* right = new QVBoxLayout;
    right->addWidget(axis_id->checkbox);
    right->addWidget(plot, 1);
    right->addWidget(axis_ig->checkbox);
    right->addWidget(plot_ig, 1);
    auto* top = new QHBoxLayout;
    top->addWidget(scroll_column(left), 0);
    top->addLayout(right, 1);
    auto* page = new QVBoxLayout(this);
    page->addLayout(top, 1);
    page->addLayout(run_row);

    // The buttons are wired by the base's save box and run row.
    set_enabled(false);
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
    guard_all(this, bounds, {QStringLiteral("le_vgs")});
}

// ---- Gate steps ---------------------------------------------------------------------------

StepFields FETOutputTab::_vgs_fields() const {
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };
    return {rb_vgs_range->isChecked(), text(le_vgs), text(le_vgs_start), text(le_vgs_stop), text(le_vgs_step)};
}

std::vector<double> FETOutputTab::_vgs_values() const { return step_values_of(_vgs_fields(), "Vgs"); }

std::string FETOutputTab::_vgs_source() const { return step_source_of(_vgs_fields()); }

void FETOutputTab::_update_vgs_preview() {
    std::vector<double> values;
    try {
        values = _vgs_values();
    } catch (const std::exception& e) {
        lbl_vgs_preview->setText(QString::fromUtf8("⚠ ") + QString::fromStdString(e.what()));
        lbl_vgs_preview->setStyleSheet(QStringLiteral("color: #c60;"));
        return;
    }
    lbl_vgs_preview->setText(tr_fill(QStringLiteral("{n} step(s): {values}"),
                                     {{QStringLiteral("n"), static_cast<std::int64_t>(values.size())},
                                      {QStringLiteral("values"), QString::fromStdString(format_values(values))}}));
    lbl_vgs_preview->setStyleSheet(QStringLiteral("color: gray;"));
}

void FETOutputTab::_sync_vgs_mode() {
    const bool range = rb_vgs_range->isChecked();
    lbl_vgs_list->setEnabled(!range);
    le_vgs->setEnabled(!range);
    for (QWidget* w : std::initializer_list<QWidget*>{lbl_vgs_start, le_vgs_start, lbl_vgs_start_u, lbl_vgs_stop,
                                                      le_vgs_stop, lbl_vgs_stop_u, lbl_vgs_step, le_vgs_step,
                                                      lbl_vgs_step_u})
        w->setEnabled(range);
    _update_vgs_preview();
}

// ---- Enabling -----------------------------------------------------------------------------

std::vector<QWidget*> FETOutputTab::_form_widgets() const { return {gb_ch, gb_drain, gb_gate, gb_sense, gb_save}; }

std::vector<int> FETOutputTab::_channels_of(const RunParams& params) const {
    std::vector<int> out;
    for (const char* key : {"drain_channel", "gate_channel"})
        if (params.is_object() && params.contains(key) && params[key].is_number_integer())
            out.push_back(params[key].get<int>());
    return out;
}

// ---- Parameters ---------------------------------------------------------------------------

void FETOutputTab::on_run() {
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

RunParams FETOutputTab::_collect_params() {
    if (_checked) {
        RunParams p = std::move(*_checked);
        _checked.reset();
        return p;
    }
    return _read_params();
}

RunParams FETOutputTab::_read_params() {
    namespace ic = input_check;
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };

    RunParams p = RunParams::object();
    p["drain_channel"] = cb_drain->currentIndex() + 1;
    p["gate_channel"] = cb_gate->currentIndex() + 1;
    const std::string sweep_type = rb_single->isChecked() ? "single" : "double";
    p["sweep_type"] = sweep_type;
    const double vds_start = ic::volts(text(le_vds_start), "Vds start");
    const double vds_stop = ic::volts(text(le_vds_stop), "Vds stop");
    const double vds_step = ic::num(text(le_vds_step), "Vds step",
                                    {.lo = 0.0, .hi = 2 * V_OUT_MAX, .unit = "V", .allow_zero = false,
                                     .allow_negative = false});
    p["vds_start"] = vds_start;
    p["vds_stop"] = vds_stop;
    p["vds_step"] = vds_step;
    // The drain sweep is bounded from its count alone, by the engine's own
    // bound of one sweep, before any list is built or any output touched.
    const double drain_points = sweep_point_count(sweep_type, vds_start, vds_stop, vds_step);
    if (drain_points > static_cast<double>(MAX_SWEEP_POINTS)) {
        const std::string n = drain_points < 1e15 ? fmt_fixed(drain_points, 0) : fmt_g(drain_points);
        throw ValueError("Vds start/stop/step gives " + n + " points per sweep, over the limit of " +
                         std::to_string(MAX_SWEEP_POINTS) + " points per sweep -- widen the step or narrow the span.");
    }
    Record vgs = Record::array();
    for (double v : _vgs_values()) vgs.push_back(v);
    p["vgs_list"] = std::move(vgs);
    p["vgs_source"] = _vgs_source();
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

std::unique_ptr<MeasurementThread> FETOutputTab::_make_worker(const ChannelDrivers& d, RunParams params) {
    return std::make_unique<FETOutputThread>(d, std::move(params));
}

void FETOutputTab::_clear_for_run() {
    _collected.clear();
    _items.clear();
    axis_id->clear();
    axis_ig->clear();
}

void FETOutputTab::_log_started(const RunParams& params) { _log(fet_output_started_line(params)); }

void FETOutputTab::_on_sweep_start(int vgs_idx) {
    const MeasurementThread* w = worker();
    if (!w || vgs_idx < 0) return;
    const std::vector<double> vgs = vgs_list_of(w->params);
    // A step the run's list does not hold has no voltage to name its curve.
    if (static_cast<std::size_t>(vgs_idx) >= vgs.size()) return;
    while (_items.size() <= static_cast<std::size_t>(vgs_idx)) {
        const std::size_t k = _items.size();
        const QPen pen = curve_pen(static_cast<int>(k));
        const QString name = fet_output_curve_name(vgs[k]);
        QCPCurve* ids = axis_id->curve({pen, std::nullopt, name});
        QCPCurve* ig = axis_ig->curve({pen, std::nullopt, name});
        _items.emplace_back(ids, ig);
    }
}

void FETOutputTab::_on_point(const PointRecord& pt) {
    const FETOutputPoint point = fet_output_point_of(pt);
    // Every point is kept, whether or not it can be drawn.
    _collected.push_back(point);
    const double x = cb_x_vset->isChecked() ? point.vds_set : point.vds_mon;
    if (point.vgs_idx < 0 || point.vgs_idx > INT_MAX) return;
    _on_sweep_start(static_cast<int>(point.vgs_idx));
    const auto idx = static_cast<std::size_t>(point.vgs_idx);
    if (idx >= _items.size()) return;
    // One point appended to each curve, never the whole series again.
    const auto& [ids, ig] = _items[idx];
    axis_id->append(ids, x, point.ids);
    axis_ig->append(ig, x, point.ig);
}

void FETOutputTab::_log_done() {
    // The last points drawn now, before the screenshot is taken.
    axis_id->flush();
    axis_ig->flush();
    for (QCustomPlot* pw : {plot, plot_ig}) {
        fit_axes(pw);
        pw->replot(QCustomPlot::rpQueuedReplot);
    }
    _log(fet_output_done_line(_collected.size()));
}

// ---- Saving -------------------------------------------------------------------------------

void FETOutputTab::_save() {
    const FETOutputThread* w = fet_worker();
    if (!w) return;
    const ResultPaths paths = _result_paths("fet_output");
    const CsvRows rows = csv_rows_of(_collected, [](const FETOutputPoint& p) { return fet_output_csv_row(p); });
    MetaSections sections;
    try {
        // A run that a time-out or a lost port ended is saved as stopped
        // short, with what ended it.
        sections = fet_output_metadata_sections(w->params, w->follow_summary(), w->ended_early(), _collected.size(),
                                                _run_end_items());
    } catch (const std::exception& e) {
        // Metadata that cannot be made fails the metadata, never the points.
        _write_points_only(paths, FET_OUTPUT_CSV_HEADER, rows, e.what());
        return;
    }
    _write_result_files(paths, FET_OUTPUT_CSV_HEADER, rows, FET_OUTPUT_MD_TITLE, sections);
}

}  // namespace tamso
