// The V-sense tab: one channel used as a voltmeter that draws no current.
// At every tick of a time grid the sense channel searches for the voltage
// at which its current is 0 A, the node's open-circuit voltage, while the
// other channel may hold a bias. The node voltage and its output resistance
// (from the search's slope) are drawn against time, the last reading is
// shown in large type, and the run is saved as a CSV of the readings, a
// Markdown metadata file and a screenshot of the window under one stem.
//
// The search exists only from firmware VSENSE_FW on: the tab is gated on
// the connected unit's version (search_fields, with the search's window and
// the sense-range table the VTC tab shares).
//
// The texts the tab writes (log lines, the last-reading label, CSV rows,
// metadata sections) are built by the free functions below from plain
// values, so their exact form can be checked without a window.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/point_rows.hpp"
#include "core/records.hpp"
#include "core/shared_text.hpp"
#include "driver/smu_driver.hpp"
#include "framework/file_io.hpp"
#include "framework/tick_core.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/base/type_fit.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/search_fields.hpp"
#include "engines/search_rows.hpp"
#include "gui/tabs/sense_rows.hpp"

class QCustomPlot;
class QCPCurve;

namespace tamso {

// One collected reading: the time of its tick since the grid started (s),
// the node voltage (V; only when the search found 0 A), the residual
// current (A), the output resistance (Ω), the search's status word, its
// step count and time (ms), and, with a bias channel, that channel's
// monitored voltage (V) and current (A). Absent: no number for it.
struct VSenseReading {
    double t = 0.0;
    std::optional<double> v;
    std::optional<double> i_resid;
    std::optional<double> r_out;
    SharedText status;  // the search's outcome, one of a few texts
    std::int64_t iterations = 0;
    std::int64_t ms = 0;
    std::optional<double> bias_mon;
    std::optional<double> bias_i;
};
// The reading as the tab collects it from the engine's record.
VSenseReading vsense_reading_of(const PointRecord& pt);
// A reading as the tab keeps it over a run: its time, voltage, residual and
// R_out in a fixed-size row of 40 bytes, each optional number's presence a
// bit beside it (the bias channel's two as well, whose numbers VSenseRows
// keeps apart), the search's cells coded (SearchRows).
struct VSenseRow : SearchCells {
    using Point = VSenseReading;
    static constexpr std::uint8_t HAS_BIAS_MON = 8, HAS_BIAS_I = 16;
    VSenseRow() = default;
    explicit VSenseRow(const VSenseReading& r);
    static bool fits(const VSenseReading&) { return true; }
    // The reading but its search's cells and its bias channel's numbers.
    VSenseReading point() const;

    double t = 0.0, v = 0.0, i_resid = 0.0, r_out = 0.0;
};

// A run's readings as the tab keeps them: the rows, and the bias channel's
// numbers of every reading from the first that has one on (a run with a
// bias channel: every reading; one without: none).
class VSenseRows : public SearchRows<VSenseRow> {
public:
    void push_back(const VSenseReading& r);
    VSenseReading operator[](std::size_t k) const;
    void clear();

private:
    struct Bias {
        double mon = 0.0, i = 0.0;
    };
    PointRows<Bias> _bias;
    std::size_t _bias_from = 0;
};

// ---- Texts of a run ---------------------------------------------------------------------

// A resistance as short text: "1.00 MΩ" from 1 MΩ up, "1000.0 kΩ" from
// 1 kΩ up, else whole ohms ("-2500 Ω"); the thresholds apply to the
// unscaled value.
std::string _ohms(double r);
// "V-sense started — Ch. A at 0 A, search -10...10 V" (and ", Ch. B held at
// +0 V" with a bias channel).
std::string vsense_started_line(const RunParams& p);
// "V-sense done — 20 readings (18 OK)".
std::string vsense_done_line(std::size_t n_readings, std::size_t n_ok);
// What the last-reading label shows for a reading: with a voltage, the
// translated template "+1.2346 V   (12 steps, 85 ms, R_out ≈ 12.3 kΩ)"
// (the R_out part only for a present, non-zero R_out); without one, the
// search's status word as it came (OPEN).
QString vsense_last_text(const VSenseReading& r);

// ---- Result files -----------------------------------------------------------------------

inline constexpr char VSENSE_MD_TITLE[] = "Tamso I-V Vantor — V-sense";
// The most readings drawn with markers; past them the voltage curve is a
// line alone and the R_out curve a thin line, which the plot thins to its
// width, so a long run draws as fast at its end as at its start.
inline constexpr int VSENSE_MARKERS_MAX = 800;
// Whether a run's parameters hold a bias channel.
bool vsense_has_bias(const RunParams& p);
// Seven columns, nine with a bias channel.
std::vector<std::string> vsense_csv_header(bool bias);
// The CSV row of one reading: an absent v, i_resid, r_out (and, with a bias
// channel, bias_mon and bias_i) is an empty cell.
CsvRow vsense_csv_row(const VSenseReading& r, bool bias);
std::vector<CsvRow> vsense_csv_rows(const std::vector<VSenseReading>& readings, bool bias);
// How many readings' search ended "OK".
std::size_t vsense_ok_count(const std::vector<VSenseReading>& readings);
std::size_t vsense_ok_count(const VSenseRows& readings);
// The metadata sections Measurement, Sense, Timing and Points. `ticks` is
// the engine's timing report (none when the engine failed before returning
// one: the summary reads "—"); `run_end` (how a run that stopped short
// ended) goes at the end of Points.
// `collected`: the points as a list, or as the tab keeps them.
template <class Points>
MetaSections vsense_metadata_sections(const RunParams& p, const std::optional<TickReport>& ticks, bool aborted,
                                      const Points& collected, const MetaItems& run_end = {});

// ---- The worker -------------------------------------------------------------------------

class VSenseThread : public MeasurementThread {
    Q_OBJECT
public:
    using MeasurementThread::MeasurementThread;

    // What the engine's tick loop achieved; set only when the engine
    // returned (none after a failure). Read once the run has ended.
    std::optional<TickReport> tick;

protected:
    void _run_impl() override;
};

// ---- The tab ----------------------------------------------------------------------------

// The "Channels" box: the sense channel, and the other channel held at a
// bias (its voltage and limit usable once cb_bias is ticked).
struct VSenseChannelFields {
    QGroupBox* gb_ch = nullptr;
    QComboBox* cb_sense = nullptr;
    QCheckBox* cb_bias = nullptr;
    QLineEdit* le_bias = nullptr;
    QLineEdit* le_bias_cc = nullptr;
};

class VSenseTab : public MeasurementTab,
                  public VSenseChannelFields,
                  public zero_search::FirmwareNoteFields,
                  public zero_search::SearchWindowFields,
                  public TimingFields {
    Q_OBJECT
public:
    explicit VSenseTab(LogPanel* log, QWidget* parent = nullptr);
    ~VSenseTab() override;

    // Reads and checks the fields into the run's parameters; throws the
    // first refusal. Warnings go to the log.
    RunParams _collect_params() override;
    // Stores the reading; one with a voltage goes on the voltage curve, one
    // with a positive R_out on the R_out curve; the label shows it.
    void _on_point(const PointRecord& pt) override;
    // The three files of the run, under one stem.
    void _save() override;

    // ---- Channels: VSenseChannelFields', with the firmware note ----
    // ---- Sense (0 A) (the window is SearchWindowFields', sampling the base's) ----
    QGroupBox* gb_sense = nullptr;
    QLineEdit* le_v_start = nullptr;
    QLineEdit* le_cc = nullptr;
    QComboBox* cb_range = nullptr;
    // ---- Timing (le_dt and le_duration are TimingFields') ----
    QGroupBox* gb_time = nullptr;
    // ---- Plots and the last reading ----
    QCustomPlot* plot_v = nullptr;
    QCustomPlot* plot_r = nullptr;
    // The voltage plot's is linear only, its check box never shown. Both
    // curves read the readings from _collected and draw a frame at a time.
    LogAxisToggle* axis_v = nullptr;
    LogAxisToggle* axis_r = nullptr;
    QCPCurve* curve_v = nullptr;
    QCPCurve* curve_r = nullptr;
    FitLabel* lbl_last = nullptr;
    // Smaller type for a reading wider than the plots.
    TypeFit* _last_type = nullptr;

    // Every reading of the run in arrival order, those without a voltage too.
    VSenseRows _collected;
    // The readings each curve draws: those with a voltage, and those with a
    // positive R_out.
    RowPicks _drawn_v, _drawn_r;

protected:
    QString _label() const override { return QStringLiteral("V-sense"); }
    // The sense channel, and the bias channel when one is held.
    std::vector<int> _channels_of(const RunParams& params) const override;
    std::unique_ptr<MeasurementThread> _make_worker(const ChannelDrivers& drivers, RunParams params) override;
    std::vector<QWidget*> _form_widgets() const override;
    void _clear_for_run() override;
    void _log_started(const RunParams& params) override;
    void _log_done() override;
    bool _has_points() const override { return !_collected.empty(); }
    std::vector<std::string> _csv_header() const override;
    std::optional<CsvRow> _csv_row(const PointRecord& pt) const override;

private:
    void _build_ui();
    // Whether the current (or last) run holds a bias channel.
    bool _run_has_bias() const;
    // Both curves read their readings from _collected anew, none yet.
    void _read_rows();
};

}  // namespace tamso
