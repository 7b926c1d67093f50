/*
 * Builds the page and the result texts for runs in which Vgs is swept at each Vds bias. It uses
 * the same fet_ helpers and collecting base class as the output tab, with the axes exchanged. What
 * it adds is check_fet_transfer_record, which the tab's _check_record override calls to hold a
 * finished record to the limits and which throws on the first value that fails. The points in
 * _collected feed both the done line and the saved files.
 */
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
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_iv.hpp"

namespace tamso {

namespace {

// Swept axis first, stepped axis second. The unnamed namespace keeps this constant apart from the
// one of the same name in the output tab.
const FETAxes AXES{"Vgs", "Vds"};

}  // namespace

// ---- Texts of a run -----------------------------------------------------------------------

std::string fet_transfer_started_line(const RunParams& p) {
    return fet_started_line(p, "FET transfer", AXES, " Vds step(s)");
}

std::string fet_transfer_done_line(std::size_t n_points) {
    return "FET transfer done — " + std::to_string(n_points) + " points";
}

// One name per drain bias: 1.5 gives "Vds=1.5 V".
QString fet_transfer_curve_name(double vds) { return QString::fromStdString("Vds=" + fmt_g(vds) + " V"); }

void check_fet_transfer_record(const RunParams& p) {
    // Shared ending of both voltage messages, so that they quote the same limit the comparisons
    // use.
    const std::string limit = " out of ±" + fmt_g(V_OUT_MAX) + "V range";
    for (const char* key : {"vgs_start", "vgs_stop"}) {
        const double v = get_double(p, key);
        // Written as a negated "within" test on purpose: a NaN compares false with everything, so
        // it is refused here, whereas a plain "greater than" test would let it pass. The other
        // checks in this function are written the same way.
        if (!(std::fabs(v) <= V_OUT_MAX)) throw ValueError(std::string(key) + "=" + fmt_repr(v) + limit);
    }
    // Every bias in the list is tested, not just its ends, since a typed list may come in any
    // order. An empty list passes this loop.
    for (double v : get_double_list(p, "vds_list"))
        if (!(std::fabs(v) <= V_OUT_MAX)) throw ValueError("Vds=" + fmt_repr(v) + limit);
    // Zero, negative and NaN steps all fail.
    if (!(get_double(p, "vgs_step") > 0)) throw ValueError("Vgs step must be positive");
    const double nplc = get_double(p, "nplc");
    // Both ends are allowed: 0.01 and 100 pass, 100.5 throws.
    if (!(nplc >= 0.01 && nplc <= 100)) throw ValueError("NPLC out of range: " + fmt_repr(nplc));
}

// ---- Result files -------------------------------------------------------------------------

FETTransferPoint fet_transfer_point_of(const PointRecord& pt) { return fet_point_of<FETTransferPoint>(pt, AXES); }

CsvRow fet_transfer_csv_row(const FETTransferPoint& pt) { return fet_csv_row(pt); }

std::vector<CsvRow> fet_transfer_csv_rows(const std::vector<FETTransferPoint>& points) { return fet_csv_rows(points); }

MetaSections fet_transfer_metadata_sections(const RunParams& p, const std::string& follow_summary, bool aborted,
                                            std::size_t n_collected, const MetaItems& run_end) {
    // The metadata calls the stepped axis "Vds values", while the log line counts "Vds step(s)";
    // the two wordings are separate and can be changed independently.
    return fet_metadata_sections(p, "FET transfer", AXES, "Vds values", follow_summary, aborted, n_collected,
                                 run_end);
}

// ---- The tab ------------------------------------------------------------------------------

FETTransferTab::FETTransferTab(LogPanel* log_panel, QWidget* parent)
    : FETCollectingTab(log_panel, AXES, run_fet_transfer, parent) {
    _build_ui();
}

FETTransferTab::~FETTransferTab() = default;

void FETTransferTab::_build_ui() {
    using namespace page_parts;
    _build_channel_box();
    _build_sweep_box("Gate sweep", "Double (hysteresis)");
    // Drain bias: the list and the range, only the one chosen editable.
    QGridLayout* dg = _build_step_box("Drain bias",
                                      {"vds", "Vds", "Vds values (comma-separated):", "Vds start:", "Vds stop:",
                                       "Vds step:", "1.0", "0.5", "2.0", "0.5"},
                                      TAMSO_STEP_LIST_MEMBERS_OF(vds));
    // The step box's grid also takes these extra rows, so dg must be obtained first.
    _add_wait_row(dg, "Wait per Vds step:",
                  "Settling time after each drain step, before the gate sweep\n"
                  "starts, in milliseconds.");
    _add_x_axis_row(dg, "Plot X axis: Vgs_set (commanded)",
                    "Checked: use commanded Vgs (clean monotonic axis under compliance).\n"
                    "Unchecked: use measured Vgs_mon (actual applied voltage).");
    _add_settle_row(dg);
    _build_sense_box();

    // Save box and run row.
    _build_save_box(QStringLiteral("fet_transfer"));
    QHBoxLayout* run_row = _build_run_row();

    // The two plots side by side, each under its log switch.
    plot_id = _make_plot("plot_id");
    plot_ig = _make_plot("plot_ig");
    const QString title = QStringLiteral("{sym} vs Vgs, color = Vds");
    axis_id = new LogAxisToggle(plot_id, QStringLiteral("Ids"), QStringLiteral("transfer.ids"), QStringLiteral("A"),
                                true, title);
    axis_ig = new LogAxisToggle(plot_ig, QStringLiteral("Igs"), QStringLiteral("transfer.igs"), QStringLiteral("A"),
                                false, title);
    // Plain pointers to the toggles' own checkboxes, given object names so that they can be found
    // by name. They can be set only after both toggles exist.
    cb_log_id = named(axis_id->checkbox.data(), "cb_log_id");
    cb_log_ig = named(axis_ig->checkbox.data(), "cb_log_ig");
    auto* plots = new QHBoxLayout;
    // The first pair spells out its type so that the list's element type can be deduced; the
    // second is converted to it. Each pass makes one column, and the equal stretch gives both
    // plots the same width.
    for (const auto& [box, pw] : {std::pair<QCheckBox*, QCustomPlot*>{cb_log_id, plot_id}, {cb_log_ig, plot_ig}}) {
        auto* column = new QVBoxLayout;
        column->addWidget(box);
        column->addWidget(pw, 1);
        plots->addLayout(column, 1);
    }
    _finish_page(plots, run_row);
}

// ---- The run ------------------------------------------------------------------------------

// ---- Saving -------------------------------------------------------------------------------

void FETTransferTab::_save() {
    // The header, the title and the metadata function belong together: the header's column order
    // must match what fet_transfer_csv_row writes.
    _save_points("fet_transfer", FET_TRANSFER_CSV_HEADER, FET_TRANSFER_MD_TITLE, _collected,
                 fet_transfer_metadata_sections);
}

}  // namespace tamso
