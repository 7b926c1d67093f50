// The FET output tab: the drain channel swept (single, or out and back) at
// each gate step of a typed list or a start / stop / step range, drain
// current and gate leakage read at every point and drawn live as one Ids
// and one Ig curve per gate step; the run saved as a CSV of the points, a
// Markdown metadata file and a screenshot of the window under one stem.
//
// The stepped-axis operations (parse_voltage_list, build_step_range,
// format_values, STEP_RANGE_MAX) come with this header; the FET transfer
// tab uses the same ones. The texts the tab writes (log lines, CSV rows,
// metadata sections) are built by the free functions below from plain
// values, so their exact form can be checked without a window.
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

// One collected point: the gate step's index (from 0; -1 when the point
// named none), the commanded and monitored gate voltage, the commanded and
// monitored drain voltage (V), the drain and the gate current (A).
TAMSO_FET_POINT(FETOutputPoint, vgs, vds);

// ---- Texts of a run ---------------------------------------------------------------------

// "FET output started — Drain Ch. A, Gate Ch. B, 6 Vgs steps, I cc D
// ±1.000E-02 A, G ±1.000E-02 A".
std::string fet_output_started_line(const RunParams& p);
// "FET output done — 12 points".
std::string fet_output_done_line(std::size_t n_points);
// The name of a gate step's curves: "Vgs=2.5 V".
QString fet_output_curve_name(double vgs);

// ---- Result files -----------------------------------------------------------------------

inline const std::vector<std::string> FET_OUTPUT_CSV_HEADER{"Vgs_set [V]", "Vgs_mon [V]", "Vds_set [V]",
                                                            "Vds_mon [V]", "Ids [A]",     "Ig [A]"};
inline constexpr char FET_OUTPUT_MD_TITLE[] = "Tamso I-V Vantor — FET output";
// The point as the tab collects it from the engine's record (a missing
// value not a number, a missing index -1).
FETOutputPoint fet_output_point_of(const PointRecord& pt);
// The CSV row of one point: the six values in the header's order.
CsvRow fet_output_csv_row(const FETOutputPoint& point);
std::vector<CsvRow> fet_output_csv_rows(const std::vector<FETOutputPoint>& points);
// The metadata sections Measurement, Sense and Points; `run_end` (how a run
// that stopped short ended) goes at the end of Points.
MetaSections fet_output_metadata_sections(const RunParams& p, const std::string& follow_summary, bool aborted,
                                          std::size_t n_collected, const MetaItems& run_end = {});

// ---- The tab ----------------------------------------------------------------------------

class FETOutputTab
    : public FETCollectingTab<fet_output_point_of, fet_output_csv_row, FET_OUTPUT_CSV_HEADER> {
    Q_OBJECT
public:
    explicit FETOutputTab(LogPanel* log, QWidget* parent = nullptr);
    ~FETOutputTab() override;

    // The three files of the run, under one stem.
    void _save() override;

    // ---- Gate steps (the start / stop / step fields are the base's), with _vgs_values() and _vgs_source() ----
    TAMSO_STEP_LIST_MEMBERS(vgs)
    // The drain current's plot (the gate current's is the base's plot_ig).
    QCustomPlot* plot = nullptr;

protected:
    QString _label() const override { return QStringLiteral("FET output"); }
    std::string _started_line(const RunParams& params) const override { return fet_output_started_line(params); }
    std::string _done_line() const override { return fet_output_done_line(_collected.size()); }
    QString _curve_name(double vgs) const override { return fet_output_curve_name(vgs); }

private:
    void _build_ui();
};

}  // namespace tamso
