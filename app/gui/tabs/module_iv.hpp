// The I-V tab: one channel swept through a voltage list (single, double or
// cycle, repeated), every point drawn live on a linear and a logarithmic
// plot, and the run saved as a CSV of the points, a Markdown metadata file
// and a screenshot of the window under one stem.
//
// The texts the tab writes (log lines, CSV rows, metadata sections) are
// built by the free functions below from plain values, so their exact form
// can be checked without a window; the tab only gathers the values.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QString>
#include <QVector>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/file_io.hpp"
#include "gui/io_thread.hpp"
#include "gui/nplc_select.hpp"
#include "gui/plot_style.hpp"
#include "gui/worker_owner.hpp"

class QCustomPlot;
class QCPCurve;

namespace tamso {

// One collected point: the sweep index (from 0), the commanded and the
// monitored voltage (V) and the current (A).
struct IVPoint {
    std::int64_t sweep = 0;
    double v_set = 0.0;
    double v_mon = 0.0;
    double i = 0.0;
};

// What an I-V metadata file records of the last zero convergence.
struct ZeroInfo {
    bool converged = false;
    std::int64_t iterations = 0;
    double duration_s = 0.0;
    double baseline_nA = 0.0;
    std::optional<std::string> fail_reason;
};

// ---- Texts of a run ---------------------------------------------------------------------

// The compliance as the started line shows it: "±1.000E-02 A", or with a
// separate negative limit "+1.000E-02/−5.000E-03 A".
std::string iv_limit_text(double compliance, std::optional<double> neg_compliance);
// "I-V sweep started — Ch. A, single, 1 cycle(s), I cc ±1.000E-02 A".
std::string iv_started_line(const RunParams& p);
// "Settle 200 ms/point × 84 points adds 16.8 s to the run." (no value
// when settle_ms is 0).
std::optional<std::string> iv_settle_line(const RunParams& p);
// The report of a run's end: the done line, and with points the V_set span
// (and the V_mon span when the monitored voltage was the X axis).
std::vector<std::string> iv_done_lines(const std::vector<IVPoint>& points, bool x_is_vset);

// ---- Result files -----------------------------------------------------------------------

inline const std::vector<std::string> IV_CSV_HEADER{"sweep", "V_set [V]", "V_mon [V]", "I [A]", "log10|I|"};
inline constexpr char IV_MD_TITLE[] = "Tamso I-V Vantor — I-V sweep";
// The CSV rows, one per point in order; the last cell the base-10 logarithm
// of |I|, or the whole number -15 at or below 1e-15 A (and for a current
// that is not a number).
std::vector<CsvRow> iv_csv_rows(const std::vector<IVPoint>& points);
// The metadata sections Measurement, Source / Sense, Points and, with a
// zero result, Zero convergence.
MetaSections iv_metadata_sections(const RunParams& p, const std::string& follow_summary, bool aborted,
                                  std::size_t n_collected, const std::optional<ZeroInfo>& zero);

// ---- The worker -------------------------------------------------------------------------

class IVSweepThread : public MeasurementThread {
    Q_OBJECT
public:
    using MeasurementThread::MeasurementThread;

protected:
    void _run_impl() override;
};

// ---- The tab ----------------------------------------------------------------------------

class IVTab : public QWidget {
    Q_OBJECT
public:
    // Appends one line to the shared log in a colour of the log vocabulary
    // (empty: the default colour).
    using LogFn = std::function<void(const QString& text, const QString& colour)>;

    // The sense-range choices in the order of cb_range; no value is auto range.
    static const std::vector<std::pair<QString, std::optional<double>>>& RANGE_OPTIONS();
    // The folder "data" beside the program's folder.
    static QString DEFAULT_SAVE_DIR();

    explicit IVTab(LogFn log, QWidget* parent = nullptr);
    ~IVTab() override;

    void set_drivers(const ChannelDrivers& drivers);
    void set_enabled(bool enabled);
    // Whether a run is going (from on_run until the end of _on_done).
    bool running() const { return _running; }

    // The window's last zero result, handed to the tab for its metadata.
    std::optional<ZeroInfo> zero_info;

    ChannelDrivers drivers{};
    // The current (or last) run's worker; replaced by the next run.
    WorkerOwner<IVSweepThread> worker;

    // ---- Sweep ----
    QGroupBox* gb_sweep = nullptr;
    QRadioButton* rb_single = nullptr;
    QRadioButton* rb_double = nullptr;
    QRadioButton* rb_cycle = nullptr;
    QLineEdit* le_vstart = nullptr;
    QLineEdit* le_vstop = nullptr;
    QLineEdit* le_vstep = nullptr;
    QSpinBox* sb_nsweeps = nullptr;
    QLineEdit* le_wait = nullptr;
    QLineEdit* le_settle = nullptr;
    QCheckBox* cb_x_vset = nullptr;
    // ---- Source / Sense ----
    QGroupBox* gb_sense = nullptr;
    QComboBox* cb_channel = nullptr;
    QLineEdit* le_cc = nullptr;
    QCheckBox* cb_cc_asym = nullptr;
    QLineEdit* le_cc_neg = nullptr;
    QComboBox* cb_range = nullptr;
    SamplingControls* sampling = nullptr;
    // ---- Save ----
    QGroupBox* gb_save = nullptr;
    QLineEdit* le_dir = nullptr;
    QPushButton* btn_browse = nullptr;
    QLineEdit* le_name = nullptr;
    QCheckBox* cb_autosave = nullptr;
    // ---- Run row ----
    QPushButton* btn_run = nullptr;
    QPushButton* btn_abort = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* lbl_status = nullptr;
    // ---- Plots ----
    QCustomPlot* plot_lin = nullptr;
    QCustomPlot* plot_log = nullptr;
    LogAxisToggle* axis_lin = nullptr;
    LogAxisToggle* axis_log = nullptr;

    // The run's points in arrival order.
    std::vector<IVPoint> _collected;
    // Per sweep: the X values and the signed currents its curves are drawn from.
    std::vector<std::pair<QVector<double>, QVector<double>>> _curve_buffers;
    // Per sweep: its curve in the linear plot and in the log plot.
    std::vector<std::pair<QCPCurve*, QCPCurve*>> _items;

    // Reads and checks the fields into the run's parameters; throws the
    // parser's or the sweep builder's error. Warnings go to the log.
    RunParams _collect_params();

signals:
    void measurement_started();
    void measurement_finished();

public slots:
    void on_run();
    void on_abort();
    void on_browse();

public:
    void _on_sweep_start(int sweep);
    void _on_point(const tamso::PointRecord& pt);
    void _on_progress(int done, int total);
    void _on_error(const QString& text);
    void _on_done();
    void _save();

private:
    void _build_ui();
    void _set_running(bool running);
    void _log(const QString& text, const QString& colour = QString());
    void _log(const std::string& text, const QString& colour = QString());

    LogFn _log_fn;
    bool _running = false;
};

}  // namespace tamso
