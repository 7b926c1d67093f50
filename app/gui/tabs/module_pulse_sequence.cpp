#include "gui/tabs/module_pulse_sequence.hpp"

#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>

#include <qcustomplot.h>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/plot_curve.hpp"
#include "gui/base/scroll_column.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/sense_rows.hpp"
#include "gui/tabs/run_meta.hpp"
#include "pulse/mem_common.hpp"
#include "pulse/sequence_core.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

const QString ORANGE = QStringLiteral("orange");
const QString RED = QStringLiteral("red");
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::string ms_g(double seconds) { return fmt_g(seconds * 1000.0); }

// What follows the last forward or backward slash.
std::string file_part(const std::string& path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string role_in(const Record& roles, int ch) {
    const std::string key = std::to_string(ch);
    if (roles.is_object() && roles.contains(key) && roles.at(key).is_string()) return roles.at(key).get<std::string>();
    return "-";
}

std::mutex program_dir_mutex;
std::optional<std::string> program_dir_override;

}  // namespace

// ---- Roles and the examples folder -------------------------------------------------------

const std::vector<std::pair<QString, std::string>>& ROLES() {
    static const std::vector<std::pair<QString, std::string>> roles{
        {tamso::tr("Pulse (follow sequence)"), ROLE_PULSE},
        {tamso::tr("Constant voltage"), ROLE_CONST},
        {tamso::tr("Off"), ROLE_OFF},
    };
    return roles;
}

namespace detail {

std::optional<std::string> examples_dir_from(const std::string& program_dir, const std::string& started_dir) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    if (!program_dir.empty()) candidates.push_back(fs::path(program_dir) / "examples" / "pulse_sequence");
    if (!started_dir.empty()) candidates.push_back(fs::path(started_dir) / "examples" / "pulse_sequence");
    if (!program_dir.empty()) {
        const fs::path program = fs::absolute(fs::path(program_dir), ec);
        candidates.push_back((ec ? fs::path(program_dir) : program).parent_path() / "docs" / "pulse_sequence");
    }
    for (const auto& c : candidates) {
        if (fs::is_directory(c, ec)) {
            const fs::path abs = fs::absolute(c, ec);
            return (ec ? c : abs).lexically_normal().string();
        }
    }
    return std::nullopt;
}

void set_program_dir_override(std::optional<std::string> dir) {
    std::lock_guard<std::mutex> lk(program_dir_mutex);
    program_dir_override = std::move(dir);
}

}  // namespace detail

std::optional<std::string> examples_dir() {
    try {
        {
            std::lock_guard<std::mutex> lk(program_dir_mutex);
            if (program_dir_override) return detail::examples_dir_from(*program_dir_override, *program_dir_override);
        }
        std::string program, started;
        if (QCoreApplication::instance()) {
            program = QCoreApplication::applicationDirPath().toStdString();
            const QStringList args = QCoreApplication::arguments();
            if (!args.isEmpty() && !args.first().isEmpty()) {
                std::error_code ec;
                const fs::path exe = fs::absolute(fs::path(args.first().toStdString()), ec);
                if (!ec) started = exe.parent_path().string();
            }
        }
        return detail::examples_dir_from(program, started);
    } catch (...) {
        // A folder that cannot be looked at costs the dialog its start only.
        return std::nullopt;
    }
}

// ---- Texts of a run -----------------------------------------------------------------------

std::string sequence_loaded_line(const std::string& path, const std::vector<std::string>& summary) {
    std::string joined;
    for (const auto& line : summary) joined += (joined.empty() ? "" : "; ") + line;
    return "Sequence loaded: " + shown_path(file_part(path)) + " — " + joined;
}

std::optional<std::string> sequence_row_problem(const SequenceRows& items) {
    for (std::size_t k = 0; k < items.size(); ++k) {
        const SequenceRow& item = items[k];
        const std::string row = "Sequence row " + std::to_string(k + 1) + ": ";
        const std::pair<const char*, std::optional<double>> levels[] = {
            {"v", item.v}, {"v2", item.has_v2 ? std::optional<double>(item.v2) : std::nullopt}};
        for (const auto& [key, level] : levels) {
            if (!level) continue;
            const double v = *level;
            if (std::isnan(v)) return row + key + "=" + fmt_repr(v) + " is not a number";
            if (std::fabs(v) > V_OUT_MAX) return row + key + "=" + fmt_repr(v) + " out of ±" + fmt_g(V_OUT_MAX) + "V range";
        }
        // A time that is not finite or not positive would make a wait
        // without end or run the pulse grid backwards.
        const std::pair<const char*, std::optional<double>> times[] = {
            {"width_ms", item.has_width ? std::optional<double>(item.width_ms) : std::nullopt},
            {"interval_ms", item.has_interval ? std::optional<double>(item.interval_ms) : std::nullopt}};
        for (const auto& [key, time] : times) {
            if (!time) continue;
            const double t = *time;
            if (!std::isfinite(t)) return row + key + "=" + fmt_repr(t) + " is not a finite time";
            if (t <= 0) return row + key + "=" + fmt_repr(t) + " must be positive";
        }
    }
    return std::nullopt;
}

std::string pulse_sequence_started_line(const RunParams& p) {
    return pulse_sequence_started_line(p, p.contains("items") && p.at("items").is_array() ? p.at("items").size() : 0);
}

std::string pulse_sequence_started_line(const RunParams& p, std::size_t n) {
    const Record& roles = p.at("role");
    return "Pulse sequence started — " + std::to_string(n) + " pulses, read on " +
           ch_name(static_cast<int>(get_int(p, "read_channel"))) + ", " + ch_name(1) + " " + role_in(roles, 1) + ", " +
           ch_name(2) + " " + role_in(roles, 2);
}

std::string pulse_sequence_pace_line(double requested_s, double achieved_s, std::int64_t late, bool variable) {
    const std::string requested =
        variable ? std::string("per-pulse (variable)") : fmt_fixed(requested_s * 1000.0, 1) + " ms";
    return std::to_string(late) + " pulse(s) started late. Requested " + requested + ", achieved " +
           fmt_fixed(achieved_s * 1000.0, 1) + " ms mean.";
}

std::string pulse_sequence_skew_line(double skew_s) {
    return "Two-channel run: the second channel's amplitude landed " + fmt_fixed(skew_s * 1000.0, 2) +
           " ms after the first, on average. The writes are sequential over serial, not simultaneous.";
}

bool rows_set_intervals(const RunParams& p) {
    if (!p.contains("items") || !p.at("items").is_array()) return false;
    return sequence_sets_intervals(sequence_rows(p.at("items").get_ref<const Record::array_t&>()));
}

// ---- Result files -------------------------------------------------------------------------

namespace {

double number_in(const PointRecord& pt, const char* key) {
    const auto it = pt.find(key);
    return it != pt.end() && it->is_number() ? it->get<double>() : NaN;
}

}  // namespace

SequenceRead sequence_read_of(const PointRecord& pt) { return SequenceRead{number_in(pt, "v_mon"), number_in(pt, "i")}; }

CsvRow sequence_csv_row(std::int64_t idx, const std::string& label, double v_req, double v_mon, double i, double g) {
    return {Record(idx), Record(label), Record(v_req), Record(v_mon), Record(i), Record(g)};
}

CsvRow sequence_csv_row(const SequenceRows& rows, double v_read, std::size_t k, const SequenceRead& r) {
    // What the engine's record of pulse k said: the step's label and
    // amplitude, and the conductance it worked out from the current.
    return sequence_csv_row(static_cast<std::int64_t>(k), sequence_label(rows[k], k), rows[k].v, r.v_mon, r.i,
                            conductance(r.i, v_read));
}

CsvRow sequence_csv_row(const PointRecord& pt) {
    const auto idx = pt.find("idx");
    const auto label = pt.find("label");
    return sequence_csv_row(idx != pt.end() && idx->is_number_integer() ? idx->get<std::int64_t>() : std::int64_t{0},
                            label != pt.end() && label->is_string() ? label->get<std::string>() : std::string(),
                            number_in(pt, "v_req"), number_in(pt, "v_mon"), number_in(pt, "i"), number_in(pt, "g"));
}

MetaSections pulse_sequence_metadata_sections(const RunParams& p, const PulseReport* report, double skew_s,
                                              bool aborted, std::size_t n_collected, const MetaItems& run_end) {
    return pulse_sequence_metadata_sections(p, p.contains("items") && p.at("items").is_array() ? p.at("items").size() : 0,
                                            report, skew_s, aborted, n_collected, run_end);
}

MetaSections pulse_sequence_metadata_sections(const RunParams& p, std::size_t n_rows, const PulseReport* report,
                                              double skew_s, bool aborted, std::size_t n_collected,
                                              const MetaItems& run_end) {
    const std::string dash = "—";
    const Record roles = p.contains("role") ? p.at("role") : Record::object();
    const int read_ch = static_cast<int>(get_int(p, "read_channel"));
    const int other_ch = read_ch == 1 ? 2 : 1;
    const bool other_off = role_in(roles, other_ch) == ROLE_OFF;
    const bool both_pulsed = role_in(roles, 1) == ROLE_PULSE && role_in(roles, 2) == ROLE_PULSE;
    const std::optional<std::string> file =
        p.contains("sequence_file") && p.at("sequence_file").is_string()
            ? std::optional<std::string>(p.at("sequence_file").get<std::string>())
            : std::nullopt;

    MetaSections out;
    out.emplace_back("Measurement",
                     MetaItems{{"Module", "Pulse sequence (arbitrary train)"},
                               {"Read channel", ch_meta(read_ch).value_or("-")},
                               {"Ch. A role", role_in(roles, 1)},
                               {"Ch. B role", role_in(roles, 2)},
                               {"Other channel V", other_off ? std::string("-")
                                                             : fmt_g(get_double(p, "other_base_v", 0.0)) + " V"},
                               {"V_read", fmt_repr(get_double(p, "v_read")) + " V"},
                               {"Read settle", ms_g(get_double(p, "read_settle", 0.0)) + " ms"},
                               {"# pulses", static_cast<std::int64_t>(n_rows)}});
    out.emplace_back("Sequence source",
                     MetaItems{{"File", file ? shown_path(file_part(*file)) : std::string("-")},
                               {"Full path", file ? shown_path(*file) : std::string("-")},
                               {"Default width", ms_g(get_double(p, "pulse_width", 0.0)) + " ms (rows with no width_ms)"},
                               {"Default interval",
                                ms_g(get_double(p, "pulse_interval", 0.0)) + " ms (rows with no interval_ms)"}});
    out.emplace_back(
        "Timing",
        MetaItems{{"Timer", "Qt.PreciseTimer phase machine, worker-thread event loop"},
                  {"Interval", report ? report->interval_summary() : dash},
                  {"Late pulses", report ? std::to_string(report->late) + " of " + std::to_string(report->n) : dash},
                  {"Width achieved", report ? report->width_summary() : dash},
                  {"Pulse record", "not written"},
                  {"Pulse record note",
                   "one row per pulse: requested amplitude and width, the width measured at the phase boundary, and "
                   "when it started. NOT a sampled waveform — one point per boundary, not a trace"},
                  {"Channel skew", both_pulsed && !std::isnan(skew_s)
                                       ? fmt_fixed(skew_s * 1000.0, 2) +
                                             " ms mean (second channel after the first; the writes are sequential "
                                             "over serial)"
                                       : std::string("-")}});

    const auto other_cc = get_opt_double(p, "other_compliance");
    out.emplace_back(
        "Source / Sense",
        MetaItems{{"Compliance", run_meta::compliance_text(p)},
                  {"Other channel I cc",
                   other_cc && *other_cc != 0.0 ? fmt_exp_upper(*other_cc, 3) + " A" : std::string("-")},
                  {"Range", run_meta::range_text(p)},
                  {"NPLC", fmt_repr(get_double(p, "nplc"))},
                  {"ADC autozero", get_bool(p, "autozero", true) ? "on" : "off"}});

    MetaItems points{{"Total collected", static_cast<std::int64_t>(n_collected)},
                     {"aborted", aborted ? "true" : "false"}};
    points.insert(points.end(), run_end.begin(), run_end.end());
    out.emplace_back("Points", std::move(points));
    return out;
}

// ---- The worker ---------------------------------------------------------------------------

PulseSequenceThread::PulseSequenceThread(ChannelDrivers d, RunParams p,
                                         std::shared_ptr<const SequenceRows> rows, QObject* parent)
    : PulseTrainThread(std::move(d), std::move(p), parent), skew_s(NaN), _rows(std::move(rows)) {}

void PulseSequenceThread::_run_impl() {
    auto rep = reporter();
    auto [report, skew] = run_sequence(*this, drivers, params, _rows, *rep);
    pulse_report = std::move(report);
    skew_s = skew;
    // Both after the train's last point and error line, completed or
    // aborted alike; the skew first.
    if (!std::isnan(skew)) _post_in_order([this, skew] { emit channel_skew(skew); });
    _warn_if_pulses_were_late();
}

// ---- The tab ------------------------------------------------------------------------------

const page_parts::RangeOptions& PulseSequenceTab::RANGE_OPTIONS() {
    static const page_parts::RangeOptions options{
        {QStringLiteral("AUTO"), std::nullopt},
        {QStringLiteral("10 mA"), 0.01},
        {QStringLiteral("1 mA"), 0.001},
        {QString::fromUtf8("10 µA"), 1e-05},
        {QString::fromUtf8("1 µA"), 1e-06},
    };
    return options;
}

std::string PulseSequenceTab::DEFAULT_SAVE_DIR() { return default_save_dir(); }

std::function<QString(QWidget*, const QString&, const QString&, const QString&)> PulseSequenceTab::open_file_dialog =
    [](QWidget* parent, const QString& title, const QString& start, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, title, start, filter);
    };

PulseSequenceTab::PulseSequenceTab(LogPanel* log_panel, QWidget* parent) : MeasurementTab(log_panel, parent) {
    // The screenshot lies beside the files the log names.
    _announce_screenshot = false;
    ROLES();
    _build_ui();
    // Once the run's files are written (or were not wanted) nothing reads
    // the per-pulse record again: the plot draws the reads alone. Its counts
    // (pulses, late ones) stay with the report. The worker set the report
    // before it posted its end, and touches it no more.
    connect(this, &MeasurementTab::measurement_finished, this, [this] {
        if (PulseSequenceThread* w = sequence_worker(); w && w->pulse_report)
            w->pulse_report->steps = StepRows();
    });
}

PulseSequenceTab::~PulseSequenceTab() = default;

void PulseSequenceTab::_build_ui() {
    using namespace page_parts;
    // No field carries a typing guard: any text may be typed, and Run
    // refuses what its parsers refuse.

    // Sequence.
    gb_seq = new QGroupBox(tamso::tr("Sequence"));
    named(gb_seq, "gb_seq");
    auto* sq = new QGridLayout(gb_seq);
    le_seq = new QLineEdit;
    named(le_seq, "le_seq");
    le_seq->setReadOnly(true);
    le_seq->setPlaceholderText(tamso::tr("one header row, then one row per pulse — v, width_ms, interval_ms, label, v2"));
    btn_load = new QPushButton(tamso::tr("Load..."));
    named(btn_load, "btn_load");
    sq->addWidget(label("CSV file:"), 0, 0);
    sq->addWidget(le_seq, 0, 1);
    sq->addWidget(btn_load, 0, 2);
    txt_summary = new QTextEdit;
    named(txt_summary, "txt_summary");
    txt_summary->setReadOnly(true);
    txt_summary->setMaximumHeight(88);
    txt_summary->setPlaceholderText(tamso::tr("No sequence loaded"));
    sq->addWidget(txt_summary, 1, 0, 1, 3);
    sq->setColumnStretch(1, 1);

    // Defaults for the columns a file leaves out.
    gb_pulse = new QGroupBox(tamso::tr("Defaults for columns the file omits"));
    named(gb_pulse, "gb_pulse");
    auto* pg = new QGridLayout(gb_pulse);
    le_width = line_edit("le_width", "10");
    // Translated first, the number filled in afterwards.
    le_width->setToolTip(tr_fill(QStringLiteral("Used for any row with no width_ms. Below {floor:g} ms the serial "
                                                "round-trip of the DAC\nwrite dominates and the pulse comes out wider "
                                                "than asked; the tab\nwarns and does not change the number."),
                                 {{QStringLiteral("floor"), MIN_PULSE_WIDTH_S * 1000.0}}));
    pg->addWidget(label("Pulse width:"), 0, 0);
    pg->addWidget(le_width, 0, 1);
    pg->addWidget(plain("ms"), 0, 2);
    le_interval = line_edit("le_interval", "100");
    le_interval->setToolTip(tamso::tr("Used for any row with no interval_ms. Time from one pulse's start\nto the "
                                      "next one's — the whole step (pulse, settle, read) happens\ninside it."));
    pg->addWidget(label("Pulse interval:"), 1, 0);
    pg->addWidget(le_interval, 1, 1);
    pg->addWidget(plain("ms"), 1, 2);
    add_read_settle_row(pg, 2, plain);
    add_read_bias_row(pg, 3, plain);
    pg->setColumnStretch(3, 1);

    // Channels.
    gb_chan = new QGroupBox(tamso::tr("Channels"));
    named(gb_chan, "gb_chan");
    auto* cg = new QGridLayout(gb_chan);
    cb_read = new QComboBox;
    named(cb_read, "cb_read");
    cb_read->addItems({tamso::tr("Ch. A"), tamso::tr("Ch. B")});
    cg->addWidget(label("Read (current) channel:"), 0, 0);
    cg->addWidget(cb_read, 0, 1);
    auto role_combo = [&](const char* name, int index) {
        auto* cb = new QComboBox;
        named(cb, name);
        // Labels only: entry k stands for the role of ROLES() entry k.
        for (const auto& role : ROLES()) cb->addItem(role.first);
        cb->setCurrentIndex(index);
        return cb;
    };
    cb_role_a = role_combo("cb_role_a", 0);
    cg->addWidget(label("Ch. A role:"), 1, 0);
    cg->addWidget(cb_role_a, 1, 1);
    cb_role_b = role_combo("cb_role_b", 2);
    cg->addWidget(label("Ch. B role:"), 2, 0);
    cg->addWidget(cb_role_b, 2, 1);
    le_other_v = line_edit("le_other_v", "0");
    le_other_v->setToolTip(
        tamso::tr("A Constant channel sits here for the whole run.\nA Pulse channel rests here between its own pulses."));
    cg->addWidget(label("Other channel V:"), 3, 0);
    cg->addWidget(le_other_v, 3, 1);
    cg->addWidget(plain("V"), 3, 2);
    le_other_cc = line_edit("le_other_cc", "1E-3");
    cg->addWidget(label("Other channel I cc:"), 4, 0);
    cg->addWidget(le_other_cc, 4, 1);
    cg->addWidget(plain("A"), 4, 2);
    cg->setColumnStretch(3, 1);

    // Source / Sense.
    QGridLayout* sg = build_sense_box();
    add_limit_rows(sg, 0, plain("I cc:"), "1E-3", plain, false);
    add_range_rows(sg, 2, RANGE_OPTIONS(), sampling);
    cb_range->setProperty(FIXED_TEXT_PROPERTY, true);
    sg->setColumnStretch(2, 1);

    // Save box and run row.
    _build_save_box(QStringLiteral("pulse_sequence"));
    QHBoxLayout* run_row = _build_run_row();

    // The plot: the read current against the pulse number, no curve until
    // the first run.
    plot = current_plot(this);
    plot->setObjectName(QStringLiteral("plot"));
    frame_plot(plot, QStringLiteral("pulse index"));
    axis_i = new LogAxisToggle(plot, QStringLiteral("I_read"), QStringLiteral("pulse_seq.i"), QStringLiteral("A"),
                               false, QStringLiteral("{sym} vs pulse index"));

    // Layout: the groups on the left, the plot beside them, the run row below.
    auto* right = new QVBoxLayout;
    right->addWidget(axis_i->checkbox);
    right->addWidget(plot, 1);
    _lay_out_page({gb_seq, gb_pulse, gb_chan, gb_sense, gb_save}, right, run_row);

    connect(btn_load, &QPushButton::clicked, this, [this] { on_load(); });
    set_enabled(false);
}

// ---- Loading ------------------------------------------------------------------------------

void PulseSequenceTab::load_sequence(const QString& path) {
    SequenceRows loaded;
    try {
        loaded = parse_file_rows(path.toStdString());
    } catch (const std::exception& e) {
        // The previous sequence goes too, and nothing names the file.
        _items = std::make_shared<const SequenceRows>();
        _seq_path.reset();
        le_seq->clear();
        txt_summary->clear();
        log->append(QStringLiteral("Sequence load failed: ") + QString::fromStdString(e.what()), RED);
        return;
    }
    _items = std::make_shared<const SequenceRows>(std::move(loaded));
    _seq_path = path.toStdString();
    le_seq->setText(path);
    namespace ic = input_check;
    double width_ms = NaN;
    double interval_ms = NaN;
    try {
        const double w = ic::millis(le_width->text().toStdString(), "Pulse width", {.allow_zero = false});
        const double i = ic::millis(le_interval->text().toStdString(), "Pulse interval",
                                    {.hi = ic::INTERVAL_MS_MAX, .allow_zero = false});
        width_ms = w;
        interval_ms = i;
    } catch (...) {
        // A bad default shows as nan in the summary; Run refuses it.
    }
    const std::vector<std::string> lines = summarise_rows(items(), width_ms, interval_ms, MIN_PULSE_WIDTH_S * 1000.0);
    QStringList shown;
    for (const auto& l : lines) shown << QString::fromStdString(l);
    txt_summary->setPlainText(shown.join(QLatin1Char('\n')));
    _log(sequence_loaded_line(*_seq_path, lines));
}

void PulseSequenceTab::on_load() {
    QString start;
    if (_seq_path) {
        start = QString::fromStdString(*_seq_path);
    } else if (const auto examples = examples_dir()) {
        start = QString::fromStdString(*examples);
    } else {
        start = le_dir->text();
    }
    // The dialog keeps its history in Qt's own settings as it closes.
    place_qt_settings();
    const QString chosen = open_file_dialog(this, tamso::tr("Pulse sequence CSV"), start,
                                            tamso::tr("CSV files (*.csv);;All files (*)"));
    if (chosen.isEmpty()) return;
    load_sequence(chosen);
}

// ---- Enabling -----------------------------------------------------------------------------

std::vector<QWidget*> PulseSequenceTab::_form_widgets() const { return {gb_seq, gb_pulse, gb_chan, gb_sense, gb_save}; }

std::vector<int> PulseSequenceTab::_channels_of(const RunParams& params) const {
    const int read_ch = static_cast<int>(get_int(params, "read_channel", 1));
    std::vector<int> out{read_ch};
    const int other = read_ch == 1 ? 2 : 1;
    if (params.contains("role") && role_in(params.at("role"), other) != ROLE_OFF) out.push_back(other);
    return out;
}

// ---- Parameters ---------------------------------------------------------------------------

Record PulseSequenceTab::_roles() const {
    const auto& roles = ROLES();
    auto role_at = [&](const QComboBox* cb) {
        const int k = cb->currentIndex();
        return k >= 0 && static_cast<std::size_t>(k) < roles.size() ? roles[static_cast<std::size_t>(k)].second
                                                                      : std::string(ROLE_OFF);
    };
    Record out = Record::object();
    out["1"] = role_at(cb_role_a);
    out["2"] = role_at(cb_role_b);
    return out;
}

RunParams PulseSequenceTab::_collect_params() {
    namespace ic = input_check;
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };

    if (items().empty()) throw ValueError("No sequence loaded — use Load... first");
    const int read_ch = cb_read->currentIndex() + 1;
    const int other_ch = read_ch == 1 ? 2 : 1;
    const Record roles = _roles();
    if (role_in(roles, read_ch) == ROLE_OFF)
        throw ValueError("The read channel (" + ch_name(read_ch) +
                         ") is set to Off — it has to be driven to read a current through it");
    const bool other_off = role_in(roles, other_ch) == ROLE_OFF;

    // Parsed in the record's key order, so the first bad field in that
    // order is the one reported; the other channel's fields are not read
    // while it is Off, nor the negative limit while it is not asked for.
    RunParams p = RunParams::object();
    p["read_channel"] = read_ch;
    p["role"] = roles;
    // The rows go to the run beside the parameters (_make_worker), shared
    // with the tab: a copy as records in the parameters would cost several
    // times the rows' own memory for as long as the worker is kept.
    p["sequence_file"] = _seq_path ? Record(*_seq_path) : Record();
    p["pulse_width"] = ic::millis(text(le_width), "Pulse width", {.allow_zero = false}) / 1000.0;
    p["pulse_interval"] =
        ic::millis(text(le_interval), "Pulse interval", {.hi = ic::INTERVAL_MS_MAX, .allow_zero = false}) / 1000.0;
    p["read_settle"] = ic::millis(text(le_settle), "Read settle") / 1000.0;
    p["v_read"] = ic::volts(text(le_vread), "V_read");
    p["other_base_v"] = other_off ? 0.0 : ic::volts(text(le_other_v), "Other channel V");
    p["other_compliance"] = other_off ? Record() : Record(ic::compliance(text(le_other_cc), "Other channel I cc"));
    p["compliance"] = ic::compliance(text(le_cc), "I cc");
    p["neg_compliance"] = cb_cc_asym->isChecked() ? Record(ic::compliance(text(le_cc_neg), "Negative I cc")) : Record();
    p["range"] = page_parts::chosen_range(cb_range, RANGE_OPTIONS());
    p["nplc"] = sampling->nplc();
    p["autozero"] = sampling->autozero();

    // The rows: levels within the output limit, times that can be waited for.
    if (const auto problem = sequence_row_problem(items())) throw ValueError(*problem);

    // The checks below count every row with its own or the default width
    // and interval, whatever the channel roles.
    const bool both_pulsed = role_in(roles, 1) == ROLE_PULSE && role_in(roles, 2) == ROLE_PULSE;
    const double settle = get_double(p, "read_settle");
    // Each step is made, looked at and dropped: a long train is never held
    // as steps beside its rows.
    const double pulse_width = get_double(p, "pulse_width");
    const double pulse_interval = get_double(p, "pulse_interval");
    check_sequence_times(items(), pulse_width, pulse_interval);
    double widest = 0.0;
    double shortest = std::numeric_limits<double>::infinity();
    std::size_t thin = 0;
    double narrowest = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < items().size(); ++k) {
        const PulseStep s = sequence_step(items()[k], k, pulse_width, pulse_interval, both_pulsed);
        widest = std::max(widest, s.width_s);
        shortest = std::min(shortest, s.interval_s.value_or(pulse_interval));
        if (s.width_s < MIN_PULSE_WIDTH_S) {
            ++thin;
            narrowest = std::min(narrowest, s.width_s);
        }
    }
    if (shortest < widest)
        throw ValueError("The shortest interval (" + ms_g(shortest) + " ms) is shorter than the widest pulse (" +
                         ms_g(widest) + " ms) — check the units");

    // Warnings, each logged at once, after every refusal.
    if (thin > 0)
        if (const auto w = pulse_floor_warning(narrowest))
            _log(std::to_string(thin) + " of " + std::to_string(items().size()) + " pulses: " + *w, ORANGE);
    const double needed = minimum_interval_s(widest, settle, sampling->read_time_s());
    if (shortest < needed)
        _log("The shortest interval (" + ms_g(shortest) + " ms) may not hold a pulse, its settle and a read (about " +
                 ms_g(needed) + " ms). Late pulses will be reported.",
             ORANGE);
    if (const auto w = validate_compliance(get_double(p, "compliance"), "Compliance")) _log(*w, ORANGE);
    if (const auto w = validate_nplc(get_double(p, "nplc"))) _log(*w, ORANGE);
    return p;
}

// ---- The run ------------------------------------------------------------------------------

std::unique_ptr<MeasurementThread> PulseSequenceTab::_make_worker(const ChannelDrivers& d, RunParams params) {
    // One curve per run in the first colour, its markers sized once for
    // the train's length: a long train draws a line alone.
    _new_curve(_items->size());
    _variable_interval = sequence_sets_intervals(*_items);
    auto w = std::make_unique<PulseSequenceThread>(d, std::move(params), _items);
    connect(w.get(), &PulseSequenceThread::pace_warning, this,
            [this](double requested, double achieved, qint64 late) { _on_pace_warning(requested, achieved, late); });
    connect(w.get(), &PulseSequenceThread::channel_skew, this, [this](double skew) { _on_skew(skew); });
    return w;
}

void PulseSequenceTab::_new_curve(std::size_t n_rows) {
    _curve = axis_i->curve({curve_pen(0), curve_dots(0, dot_size_for(static_cast<long long>(n_rows))), QString()});
    // The curve reads the current of read k, drawn at pulse number k + 1,
    // from the reads themselves: no second copy of the points. The reads
    // never move once appended, and a new run clears the curves with them.
    axis_i->read(_curve, [rows = &_collected](int k) {
        return CurvePoint{static_cast<double>(k + 1), (*rows)[static_cast<std::size_t>(k)].i};
    });
}

void PulseSequenceTab::_clear_for_run() {
    // The previous run's curve goes before the reads it drew from; the view
    // fits the new run's points.
    _curve = nullptr;
    axis_i->clear();
    _collected.clear();
}

void PulseSequenceTab::_log_started(const RunParams& params) {
    const PulseSequenceThread* w = sequence_worker();
    _log(w ? pulse_sequence_started_line(params, w->rows().size()) : pulse_sequence_started_line(params));
}

void PulseSequenceTab::_on_error(const QString& text) { log->append(text, RED); }

void PulseSequenceTab::_on_info(const QString& text) { log->append(text); }

void PulseSequenceTab::_on_point(const PointRecord& pt) {
    _collected.push_back(sequence_read_of(pt));
    // One more point to read, never the whole series again: the plot fits
    // and redraws at most once a screen frame, however long the train.
    if (_curve) axis_i->grew(_curve, static_cast<int>(_collected.size()));
}

void PulseSequenceTab::_on_pace_warning(double requested_s, double achieved_s, qint64 late) {
    _log(pulse_sequence_pace_line(requested_s, achieved_s, late, _variable_interval), ORANGE);
}

void PulseSequenceTab::_on_skew(double skew_s) { _log(pulse_sequence_skew_line(skew_s), ORANGE); }

void PulseSequenceTab::_log_done() {
    // The last points drawn now, before the screenshot.
    axis_i->flush();
}

// ---- Saving -------------------------------------------------------------------------------

void PulseSequenceTab::_save() {
    PulseSequenceThread* w = sequence_worker();
    if (!w) return;
    // Each row made as it is written, its label and amplitude from the rows
    // the run played.
    const double v_read = get_double(w->params, "v_read");
    const CsvRows rows(_collected.size(),
                       [this, w, v_read](std::size_t k) { return sequence_csv_row(w->rows(), v_read, k, _collected[k]); });
    const PulseReport* report = w->pulse_report ? &*w->pulse_report : nullptr;
    // A run that a time-out or a lost port ended is saved as stopped
    // short, with what ended it.
    // The per-pulse record after the CSV, named in the metadata once
    // written; its rows let go once written, before the screenshot.
    _save_run("pulse_sequence", PULSE_SEQ_CSV_HEADER, rows, PULSE_SEQ_MD_TITLE, [&] {
        return pulse_sequence_metadata_sections(w->params, w->rows().size(), report, w->skew_s, w->ended_early(),
                                                _collected.size(), _run_end_items());
    }, {_pulse_record_file(report, w->pulse_report ? &*w->pulse_report : nullptr)});
}

}  // namespace tamso
