// A tab whose run samples at a fixed interval through a TickSeriesThread
// (I-t, retention), drawn as one curve over time: its sample interval and
// duration (TimingFields) and its plot and curve; before
// the run, the warning that the interval is below what one reading takes
// at the sampling controls' settings; after it, the warning that ticks came
// late. Both tabs word them alike.
#pragma once

#include <vector>

#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/paced_threads.hpp"
#include "gui/tabs/sense_rows.hpp"

class QCustomPlot;
class QCPCurve;

namespace tamso {

class TickSeriesTab : public MeasurementTab, public TimingFields {
    Q_OBJECT
public:
    using MeasurementTab::MeasurementTab;

    // The series' plot and its one curve, made by the tab's page (the drawn
    // values are the tab's log-axis toggle's).
    QCustomPlot* plot = nullptr;
    QCPCurve* curve = nullptr;

    // The interval-floor warning for dt (s) at the sampling controls' settings.
    void _warn_if_interval_is_below_the_floor(double dt);
    void _on_rate_warning(double requested_dt, double achieved_dt, double worst_dt);

protected:
    // The measured channel, and the gate's in a 3-terminal run.
    std::vector<int> _channels_of(const RunParams& params) const override;
    // The worker's rate warning goes to _on_rate_warning.
    void _watch_rate(const TickSeriesThread* w);
};

}  // namespace tamso
