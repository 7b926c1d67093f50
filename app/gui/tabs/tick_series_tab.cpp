/*
 * Logs the two timing warnings of a tab that samples at a fixed interval, one worked out from the
 * sampling controls and one relayed from the worker's signal.
 */
#include "gui/tabs/tick_series_tab.hpp"

#include <QString>

#include "gui/base/nplc_select.hpp"
#include "gui/tabs/module_it.hpp"

namespace tamso {

namespace {
const QString ORANGE = QStringLiteral("orange");
}  // namespace

void TickSeriesTab::_warn_if_interval_is_below_the_floor(double dt) {
    if (auto w = it_floor_warning(dt, sampling->read_time_s(), sampling->nplc(), sampling->autozero()))
        _log(*w, ORANGE);
}

void TickSeriesTab::_on_rate_warning(double requested_dt, double achieved_dt, double worst_dt) {
    _log(it_rate_warning(requested_dt, achieved_dt, worst_dt), ORANGE);
}

std::vector<int> TickSeriesTab::_channels_of(const RunParams& params) const { return channel_and_gate_of(params); }

void TickSeriesTab::_watch_rate(const TickSeriesThread* w) {
    // With the tab as context, the slot runs in the tab's thread and the connection ends with the
    // tab.
    connect(w, &TickSeriesThread::rate_warning, this,
            [this](double requested, double achieved, double worst) { _on_rate_warning(requested, achieved, worst); });
}

}  // namespace tamso
