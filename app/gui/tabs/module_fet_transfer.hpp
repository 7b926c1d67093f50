// The FET transfer tab: the gate channel swept (single, or out and back for
// hysteresis) at each drain bias of a typed list or a start / stop / step
// range, drain current and gate leakage read at every point and drawn live
// as one Ids and one Igs curve per drain bias; the run saved as a CSV of the
// points, a Markdown metadata file and a screenshot of the window under one
// stem. The remote runner drives it by its field names.
//
// The drain-bias list, range and preview use the stepped-axis operations of
// step_values. The texts the tab writes (log lines, CSV rows, metadata
// sections) are built by the free functions below from plain values, so
// their exact form can be checked without a window.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/file_io.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/tabs/collecting_tab.hpp"
#include "gui/tabs/fet_tab.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/step_values.hpp"

namespace tamso {

// One collected point: the drain bias's index (from 0; -1 when the point
// named none), the commanded and monitored drain voltage, the commanded and
// monitored gate voltage (V), the drain and the gate current (A).
TAMSO_FET_POINT(FETTransferPoint, vds, vgs);

// ---- Texts of a run ---------------------------------------------------------------------

// "FET transfer started — Drain Ch. A, Gate Ch. B, 2 Vds step(s), I cc D
// ±1.000E-02 A, G +1.000E-02/−5.000E-03 A".
std::string fet_transfer_started_line(const RunParams& p);
// "FET transfer done — 12 points".
std::string fet_transfer_done_line(std::size_t n_points);
// The name of a drain bias's curves: "Vds=1.5 V".
QString fet_transfer_curve_name(double vds);

// ---- Result files -----------------------------------------------------------------------

inline const std::vector<std::string> FET_TRANSFER_CSV_HEADER{"Vds_set [V]", "Vds_mon [V]", "Vgs_set [V]",
                                                              "Vgs_mon [V]", "Ids [A]",     "Ig [A]"};
inline constexpr char FET_TRANSFER_MD_TITLE[] = "Tamso I-V Vantor — FET transfer";
// The point as the tab collects it from the engine's record (a missing
// value not a number, a missing index -1).
FETTransferPoint fet_transfer_point_of(const PointRecord& pt);
// The CSV row of one point: the six values in the header's order.
CsvRow fet_transfer_csv_row(const FETTransferPoint& point);
std::vector<CsvRow> fet_transfer_csv_rows(const std::vector<FETTransferPoint>& points);
// The metadata sections Measurement, Sense and Points; `run_end` (how a run
// that stopped short ended) goes at the end of Points.
MetaSections fet_transfer_metadata_sections(const RunParams& p, const std::string& follow_summary, bool aborted,
                                            std::size_t n_collected, const MetaItems& run_end = {});

// ---- The run's record -----------------------------------------------------------------

// The finished record held to the instrument's limits once more: every
// voltage within ±V_OUT_MAX, a positive Vgs step, an NPLC from 0.01 to 100.
// ValueError with the first failure.
void check_fet_transfer_record(const RunParams& p);

// ---- The tab ----------------------------------------------------------------------------

class FETTransferTab
    : public FETCollectingTab<fet_transfer_point_of, fet_transfer_csv_row, FET_TRANSFER_CSV_HEADER> {
    Q_OBJECT
public:
    explicit FETTransferTab(LogPanel* log, QWidget* parent = nullptr);
    ~FETTransferTab() override;

    // The three files of the run, under one stem.
    void _save() override;

    // ---- Drain bias (the start / stop / step fields are the base's), with _vds_values() and _vds_source() ----
    TAMSO_STEP_LIST_MEMBERS(vds)
    // The drain current's plot (the gate current's is the base's plot_ig)
    // and the two log switches by name (each toggle keeps its curves'
    // signed data).
    QCustomPlot* plot_id = nullptr;
    QCheckBox* cb_log_id = nullptr;
    QCheckBox* cb_log_ig = nullptr;

protected:
    QString _label() const override { return QStringLiteral("FET transfer"); }
    std::string _started_line(const RunParams& params) const override { return fet_transfer_started_line(params); }
    std::string _done_line() const override { return fet_transfer_done_line(_collected.size()); }
    QString _curve_name(double vds) const override { return fet_transfer_curve_name(vds); }
    void _check_record(const RunParams& p) const override { check_fet_transfer_record(p); }

private:
    void _build_ui();
};

}  // namespace tamso
