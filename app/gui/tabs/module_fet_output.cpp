/*
 * Builds the page and the result texts for runs in which Vds is swept at each step of Vgs. The
 * text functions pass this module's labels and AXES to fet_ helpers shared with the transfer tab,
 * so what is particular to this module is wording and axis order. The constructor gives AXES and
 * run_fet_output to the collecting base class and then fills the page. Points gather in
 * _collected, and _save turns them into files with the same row and metadata functions.
 */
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
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_iv.hpp"

namespace tamso {

namespace {

// Swept axis first, stepped axis second; the transfer tab has the two the other way round.
// Swapping them would exchange the roles of drain and gate in the started line, the points and the
// metadata.
const FETAxes AXES{"Vds", "Vgs"};

}  // namespace

// ---- Texts of a run -----------------------------------------------------------------------

std::string fet_output_started_line(const RunParams& p) {
    // The unit text starts with a space because it follows the step count directly, as in "6 Vgs
    // steps"; the metadata label further down has none.
    return fet_started_line(p, "FET output", AXES, " Vgs steps");
}

std::string fet_output_done_line(std::size_t n_points) {
    return "FET output done — " + std::to_string(n_points) + " points";
}

// One name per gate step: 2.5 gives "Vgs=2.5 V".
QString fet_output_curve_name(double vgs) { return QString::fromStdString("Vgs=" + fmt_g(vgs) + " V"); }

// ---- Result files -------------------------------------------------------------------------

FETOutputPoint fet_output_point_of(const PointRecord& pt) { return fet_point_of<FETOutputPoint>(pt, AXES); }

CsvRow fet_output_csv_row(const FETOutputPoint& pt) { return fet_csv_row(pt); }

std::vector<CsvRow> fet_output_csv_rows(const std::vector<FETOutputPoint>& points) { return fet_csv_rows(points); }

MetaSections fet_output_metadata_sections(const RunParams& p, const std::string& follow_summary, bool aborted,
                                          std::size_t n_collected, const MetaItems& run_end) {
    return fet_metadata_sections(p, "FET output", AXES, "Vgs steps", follow_summary, aborted, n_collected, run_end);
}

// ---- The tab ------------------------------------------------------------------------------

FETOutputTab::FETOutputTab(LogPanel* log_panel, QWidget* parent)
    : FETCollectingTab(log_panel, AXES, run_fet_output, parent) {
    // Called here because this class's fields and overrides do not exist yet while the base
    // constructor runs.
    _build_ui();
}

FETOutputTab::~FETOutputTab() = default;

void FETOutputTab::_build_ui() {
    _build_channel_box();
    _build_sweep_box("Drain sweep", "Double");
    // Gate steps: the list and the range, only the one chosen editable.
    QGridLayout* gg = _build_step_box("Gate steps",
                                      {"vgs", "Vgs", "Vgs values (comma-separated):", "Vgs start:", "Vgs stop:",
                                       "Vgs step:", "0, 1, 2, 3, 4, 5", "0", "5", "1"},
                                      TAMSO_STEP_LIST_MEMBERS_OF(vgs));
    // This row and the next two go into the grid that _build_step_box returned, so the step box
    // has to be built first.
    _add_wait_row(gg, "Wait per Vgs step:",
                  "Settling time after each gate step, before the drain sweep\n"
                  "starts, in milliseconds.");
    _add_settle_row(gg);
    _add_x_axis_row(gg, "Plot X axis: Vds_set (commanded)",
                    "Checked: use commanded Vds (clean monotonic axis under compliance).\n"
                    "Unchecked: use measured Vds_mon (actual applied voltage).");
    _build_sense_box();

    // Save box and run row.
    _build_save_box(QStringLiteral("fet_output"));
    // Made here but placed on the page only by _finish_page, at the end.
    QHBoxLayout* run_row = _build_run_row();

    // The two plots with their switches on the right, one above the other.
    plot = _make_plot("plot");
    plot_ig = _make_plot("plot_ig");
    // Each toggle is tied to a plot that already exists, so both plots are made before either
    // toggle.
    axis_id = new LogAxisToggle(plot, QStringLiteral("Ids"), QStringLiteral("output.ids"), QStringLiteral("A"), false,
                                QStringLiteral("{sym} vs Vds, color = Vgs"));
    axis_ig = new LogAxisToggle(plot_ig, QStringLiteral("Ig"), QStringLiteral("output.ig"), QStringLiteral("A"), true,
                                QStringLiteral("{sym} vs Vds"));
    auto* right = new QVBoxLayout;
    right->addWidget(axis_id->checkbox);
    // Both plots have stretch 1 and the checkboxes none, so the plots share the spare height
    // equally.
    right->addWidget(plot, 1);
    right->addWidget(axis_ig->checkbox);
    right->addWidget(plot_ig, 1);
    _finish_page(right, run_row);
}

// ---- The run ------------------------------------------------------------------------------

// ---- Saving -------------------------------------------------------------------------------

void FETOutputTab::_save() {
    // The metadata function is handed over by name. Its default for run_end does not travel with
    // it, so whoever calls it through this argument has to supply all five values.
    _save_points("fet_output", FET_OUTPUT_CSV_HEADER, FET_OUTPUT_MD_TITLE, _collected, fet_output_metadata_sections);
}

}  // namespace tamso
