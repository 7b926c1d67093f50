// A tab whose run samples at a fixed interval through a TickSeriesThread
// (I-t, retention): before the run, the warning that the interval is below
// what one reading takes at the sampling controls' settings; after it, the
// warning that ticks came late. Both tabs word them alike.
#pragma once

#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/paced_threads.hpp"

namespace tamso {

class TickSeriesTab : public MeasurementTab {
    Q_OBJECT
public:
    using MeasurementTab::MeasurementTab;

    // The interval-floor warning for dt (s) at the sampling controls' settings.
    void _warn_if_interval_is_below_the_floor(double dt);
    void _on_rate_warning(double requested_dt, double achieved_dt, double worst_dt);

protected:
    // The worker's rate warning goes to _on_rate_warning.
    void _watch_rate(const TickSeriesThread* w);
};

}  // namespace tamso
