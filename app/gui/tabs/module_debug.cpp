/*
 * Gives manual control of two instrument channels: panel signals become driver calls, readings go
 * to the readouts and plots, and outcomes become log lines. The command handlers share one path:
 * check for a driver, give way to the poll through _held, then run under _send, which turns an
 * exception into a log line. Readings, started by the Read button or a timer, follow a similar
 * path in _read_once, with their own error handling. The panels' Auto and OUTP boxes double as
 * state, so code that changes a box either lets its handler run or blocks its signals on purpose.
 * The driver list must be in place before a command has any effect.
 */
#include "gui/tabs/module_debug.hpp"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <chrono>
#include <utility>

#include <qcustomplot.h>

#include "core/num_text.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/plot_ticks.hpp"
#include "gui/base/scroll_column.hpp"
#include "gui/panels/channel_panel.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/ui.hpp"

namespace tamso {

namespace {

const char* const RED = "red";
const char* const ORANGE = "orange";
const char* const GREEN = "#080";

// Channels are counted from 0 here and from 1 in ch_name, so index 0 asks for ch_name(1).
std::string name_of(int i) { return ch_name(i + 1); }

// Fractional seconds of the system clock. It follows adjustments of that clock, so a clock change
// during a session shifts the plotted times.
double system_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

QVector<double> as_vector(const std::vector<double>& v) { return QVector<double>(v.begin(), v.end()); }

QPen channel_pen(int i) {
    QPen pen(QColor(QString::fromLatin1(i == 0 ? "#1f77b4" : "#d62728")), 2);
    // A cosmetic pen keeps its width of 2 in device pixels whatever scaling the painter applies.
    pen.setCosmetic(true);
    return pen;
}

}  // namespace

// ---- The tab's lines ----------------------------------------------------------------

DebugLine debug_sent_line(DebugCommand cmd, int i, std::optional<double> value) {
    const std::string ch = name_of(i);
    // The fallback to 0 only serves the cases that expect a number; the range and output cases
    // look at value itself, because there its absence has a meaning.
    const double x = value.value_or(0.0);
    switch (cmd) {
        case DebugCommand::set_v:
            return {ch + ": V set to " + fmt_g(x) + " V", ""};
        case DebugCommand::set_cc:
            return {ch + ": Compliance = \u00B1" + fmt_exp_upper(x, 3) + " A", ""};
        case DebugCommand::set_cc_neg:
            return {ch + ": Negative compliance = \u2212" + fmt_exp_upper(x, 3) + " A", ""};
        case DebugCommand::set_range:
            // Tests value rather than x: x would turn "none" into 0 and the AUTO case would be
            // lost.
            return {ch + ": Range = " + (value ? fmt_exp_upper(*value, 0) + " A" : std::string("AUTO")), ""};
        case DebugCommand::set_nplc:
            return {ch + ": NPLC = " + fmt_repr(x), ""};
        case DebugCommand::outp:
            // Absent and 0.0 both read as OFF; _on_outp passes 1.0 or 0.0, so 1.0 gives the green
            // ON line.
            if (value && *value != 0.0) return {ch + ": OUTP ON", GREEN};
            return {ch + ": OUTP OFF", ""};
    }
    return {ch, ""};
}

DebugLine debug_failure_line(DebugCommand cmd, int i, const std::string& message) {
    const char* action = "";
    switch (cmd) {
        case DebugCommand::set_v: action = "set_voltage"; break;
        case DebugCommand::set_cc: action = "compliance"; break;
        case DebugCommand::set_cc_neg: action = "negative compliance"; break;
        case DebugCommand::set_range: action = "range"; break;
        case DebugCommand::set_nplc: action = "nplc"; break;
        case DebugCommand::outp: action = "OUTP"; break;
    }
    return {name_of(i) + " " + action + " error: " + message, RED};
}

DebugLine debug_warning_line(int i, const std::string& warning) { return {name_of(i) + ": " + warning, ORANGE}; }

DebugLine debug_refusal_line(int i, const std::string& message) { return {name_of(i) + ": " + message, RED}; }

DebugLine debug_read_error_line(int i, const std::string& message) {
    return {name_of(i) + " read error: " + message, RED};
}

DebugLine debug_missing_reading_line(int i) {
    return {name_of(i) +
                ": read returned N/A \u2014 output auto-OFF likely (ADC saturation E402, or OPA462 fault E403 if OPA "
                "protection is on). Try a lower range or lower I cc; check :SYST:ERR?.",
            ORANGE};
}

DebugLine debug_auto_line(int i, bool on) {
    // The interval in the text is taken from the constant that also sets the timers, so the two
    // cannot drift apart.
    if (on) return {name_of(i) + ": auto-read started (" + std::to_string(AUTO_READ_INTERVAL_MS) + " ms)", ""};
    return {name_of(i) + ": auto-read stopped", ""};
}

DebugLine debug_run_off_line(int i) { return {name_of(i) + ": OUTP OFF \u2014 turned off at the end of the run", ""}; }

// ---- The tab ------------------------------------------------------------------------

DebugTab::DebugTab(LogPanel* log_panel, QWidget* parent) : DebugTabBase(parent), log(log_panel) {
    // Must be set before t0 is taken further down: calling an empty std::function throws.
    wall_clock = system_seconds;
    for (int i = 0; i < 2; ++i) {
        auto* p = new ChannelPanel(tamso::tr(QString::fromStdString(name_of(i))), this);
        p->setObjectName(QStringLiteral("panel_%1").arg(i + 1));
        p->setMaximumWidth(340);
        panel[static_cast<std::size_t>(i)] = p;
    }
    for (auto& timer : auto_timer) {
        timer = new QTimer(this);
        timer->setInterval(AUTO_READ_INTERVAL_MS);
        // Repeats until stopped, so one start keeps the readings coming until a failure, a missing
        // value or the Auto box ends them.
        timer->setSingleShot(false);
    }
    t0 = wall_clock();

    // White background, black axes and text, a faint grid on both axes,
    // the time below; each Y axis linear or logarithmic as last chosen.
    plot_v = new QCustomPlot(this);
    plot_v->setObjectName(QStringLiteral("plot_v"));
    keep_plot_legible(plot_v);
    frame_plot(plot_v, QStringLiteral("Time (s)"));
    plot_i = current_plot(this);
    plot_i->setObjectName(QStringLiteral("plot_i"));
    frame_plot(plot_i, QStringLiteral("Time (s)"));
    axis_v = new LogAxisToggle(plot_v, QStringLiteral("V_mon"), QStringLiteral("debug.v"), QStringLiteral("V"), false,
                               QStringLiteral("{sym} vs t"));
    axis_i = new LogAxisToggle(plot_i, QStringLiteral("I"), QStringLiteral("debug.i"), QStringLiteral("A"), false,
                               QStringLiteral("{sym} vs t"));
    plot_v->legend->setVisible(true);
    for (int i = 0; i < 2; ++i) {
        const auto k = static_cast<std::size_t>(i);
        curve_v[k] = axis_v->curve({channel_pen(i), std::nullopt, tamso::tr(QString::fromStdString(name_of(i)))});
        // The name is left empty because the legend is switched on for the voltage plot alone;
        // both plots use the same pen per channel, so that legend explains the colours of both.
        curve_i[k] = axis_i->curve({channel_pen(i), std::nullopt, QString()});
    }

    auto* left = new QVBoxLayout;
    left->addWidget(panel[0]);
    left->addWidget(panel[1]);
    left->addStretch(1);
    auto* plots = new QVBoxLayout;
    plots->addWidget(axis_v->checkbox, 0);
    plots->addWidget(plot_v, 1);
    plots->addWidget(axis_i->checkbox, 0);
    plots->addWidget(plot_i, 1);
    auto* page = new QHBoxLayout(this);
    page->addWidget(scroll_column(left), 0);
    page->addLayout(plots, 1);

    // Each connection carries its own channel's index.
    for (int i = 0; i < 2; ++i) {
        ChannelPanel* p = panel[static_cast<std::size_t>(i)];
        // The index is captured by value, since the loop variable is gone by the time a signal
        // arrives. Passing this as context ends the connection when the tab is destroyed.
        connect(p, &ChannelPanel::set_v_clicked, this, [this, i](double v) { _on_set_v(i, v); });
        connect(p, &ChannelPanel::set_cc_clicked, this, [this, i](double a) { _on_set_cc(i, a); });
        connect(p, &ChannelPanel::set_cc_neg_clicked, this, [this, i](double a) { _on_set_cc_neg(i, a); });
        connect(p, &ChannelPanel::set_range_clicked, this, [this, i](std::optional<double> r) { _on_set_range(i, r); });
        connect(p, &ChannelPanel::set_nplc_clicked, this, [this, i](double n) { _on_set_nplc(i, n); });
        connect(p, &ChannelPanel::outp_toggled, this, [this, i](bool on) { _on_outp(i, on); });
        connect(p, &ChannelPanel::input_rejected, this,
                [this, i](const QString& message) { _log(debug_refusal_line(i, message.toStdString())); });
        // Timer and Read button lead to the same function, so a reading waiting behind the poll
        // holds back both sources.
        connect(auto_timer[static_cast<std::size_t>(i)], &QTimer::timeout, this, [this, i] { _read_once(i); });
        connect(p, &ChannelPanel::read_clicked, this, [this, i] { _read_once(i); });
        connect(p, &ChannelPanel::auto_read_toggled, this, [this, i](bool on) { _on_auto(i, on); });
    }
}

DebugTab::~DebugTab() = default;

void DebugTab::_log(const DebugLine& line) {
    // fromStdString decodes UTF-8, so lines with signs such as ± or — have to reach this point in
    // that encoding.
    log->append(QString::fromStdString(line.text), QString::fromStdString(line.colour));
}

void DebugTab::set_drivers(const ChannelDrivers& driver_list) {
    // Replaced before any box is cleared below: clearing a box can run its handler, which must see
    // the new list and not the old drivers.
    driver = driver_list;
    // A reading put off behind the poll of an earlier connection never comes.
    _read_waiting = {false, false};
    // Entry 0 decides for both panels. The command handlers and _read_once still test their own
    // channel's entry before they use it.
    if (driver[0]) {
        for (ChannelPanel* p : panel) {
            p->set_enabled(true);
            // Range and NPLC stay locked while the box says the output is on.
            p->lock_settings_for_outp_on(p->cb_outp->isChecked());
        }
        return;
    }
    for (std::size_t k = 0; k < 2; ++k) {
        auto_timer[k]->stop();
        // Their handlers run and find no driver: nothing is sent.
        panel[k]->cb_auto->setChecked(false);
        panel[k]->cb_outp->setChecked(false);
        // Opened explicitly, because _on_outp returns before it reaches the lock when its channel
        // has no driver.
        panel[k]->lock_settings_for_outp_on(false);
    }
    for (ChannelPanel* p : panel) p->set_enabled(false);
    clear_plots();
}

void DebugTab::clear_plots() {
    for (std::size_t k = 0; k < 2; ++k) {
        t_data[k].clear();
        v_data[k].clear();
        i_data[k].clear();
        // The curves are emptied together with the vectors: _plot_reading appends to both and
        // relies on them holding the same points.
        axis_v->set_data(curve_v[k], {}, {});
        axis_i->set_data(curve_i[k], {}, {});
    }
    t0 = wall_clock();
}

// True means the caller must return without touching the port, as `again` will repeat its work
// later. With no hold_for_poll set there is nothing to wait for and the result is false.
bool DebugTab::_held(const std::function<void()>& again) {
    return port_access.hold_for_poll && port_access.hold_for_poll(again);
}

bool DebugTab::_send(DebugCommand cmd, int i, const std::function<void(DriverVSMU&)>& call) {
    // The local copy of the pointer keeps the driver alive for the whole call, even if the channel
    // list is replaced meanwhile.
    const std::shared_ptr<DriverVSMU> d = driver[static_cast<std::size_t>(i)];
    if (!d) return false;
    try {
        // The callers log their sent line inside `call`, after the driver function. If that
        // function throws, the line is skipped and the failure line stands alone, so the log never
        // reports a failed command as sent.
        call(*d);
        return true;
    } catch (const std::exception& e) {
        _log(debug_failure_line(cmd, i, e.what()));
        if (port_access.failed) port_access.failed(e);
        return false;
    }
}

void DebugTab::_on_set_v(int i, double v) {
    // The driver is tested first, so nothing is put off for a channel without one. The lambda
    // copies its arguments because it may run after this function has returned, and it re-enters
    // here so that the driver is tested again. The other command handlers follow the same pattern.
    if (!driver[static_cast<std::size_t>(i)] || _held([this, i, v] { _on_set_v(i, v); })) return;
    _send(DebugCommand::set_v, i, [&](DriverVSMU& d) {
        d.set_voltage(v);
        _log(debug_sent_line(DebugCommand::set_v, i, v));
    });
}

void DebugTab::_on_set_cc(int i, double i_amps) {
    if (!driver[static_cast<std::size_t>(i)] || _held([this, i, i_amps] { _on_set_cc(i, i_amps); })) return;
    _send(DebugCommand::set_cc, i, [&](DriverVSMU& d) {
        // A warning does not hold the command back: it is logged first, then the value goes to the
        // driver unchanged.
        if (const auto warning = validate_compliance(i_amps)) _log(debug_warning_line(i, *warning));
        d.set_current_compliance(i_amps);
        _log(debug_sent_line(DebugCommand::set_cc, i, i_amps));
    });
}

void DebugTab::_on_set_cc_neg(int i, double i_amps) {
    if (!driver[static_cast<std::size_t>(i)] || _held([this, i, i_amps] { _on_set_cc_neg(i, i_amps); })) return;
    _send(DebugCommand::set_cc_neg, i, [&](DriverVSMU& d) {
        // The label is passed so the warning can be told apart from one about the ordinary
        // compliance.
        if (const auto warning = validate_compliance(i_amps, "Negative compliance"))
            _log(debug_warning_line(i, *warning));
        d.set_negative_compliance(i_amps);
        _log(debug_sent_line(DebugCommand::set_cc_neg, i, i_amps));
    });
}

void DebugTab::_on_set_range(int i, std::optional<double> r) {
    if (!driver[static_cast<std::size_t>(i)] || _held([this, i, r] { _on_set_range(i, r); })) return;
    _send(DebugCommand::set_range, i, [&](DriverVSMU& d) {
        d.set_current_sense_range(r);
        _log(debug_sent_line(DebugCommand::set_range, i, r));
    });
}

void DebugTab::_on_set_nplc(int i, double n) {
    if (!driver[static_cast<std::size_t>(i)] || _held([this, i, n] { _on_set_nplc(i, n); })) return;
    _send(DebugCommand::set_nplc, i, [&](DriverVSMU& d) {
        d.set_nplc(n);
        _log(debug_sent_line(DebugCommand::set_nplc, i, n));
    });
}

void DebugTab::_on_outp(int i, bool on) {
    if (!driver[static_cast<std::size_t>(i)] || _held([this, i, on] { _on_outp(i, on); })) return;
    ChannelPanel* p = panel[static_cast<std::size_t>(i)];
    const bool sent = _send(DebugCommand::outp, i, [&](DriverVSMU& d) {
        if (on)
            d.output_on();
        else
            d.output_off();
        _log(debug_sent_line(DebugCommand::outp, i, on ? 1.0 : 0.0));
        // Inside the guarded call, so the lock changes only once the driver has accepted the
        // command.
        p->lock_settings_for_outp_on(on);
    });
    if (sent) return;
    // The output is where it was, or unknown: the box shows what it showed
    // before the command rather than the operator's wish.
    {
        // Without the blocker, setting the box would come back through outp_toggled and send the
        // opposite command. Example: switching on fails with on = true, so the box returns to
        // unticked and the lock opens; when switching off fails, the box returns to ticked and the
        // settings stay locked.
        const QSignalBlocker quiet(p->cb_outp);
        p->cb_outp->setChecked(!on);
    }
    p->lock_settings_for_outp_on(p->cb_outp->isChecked());
}

// Starting takes no reading at once; the first comes one interval later. This also runs when code
// unticks the box, which is how a failed reading gets its stopped line.
void DebugTab::_on_auto(int i, bool on) {
    QTimer* timer = auto_timer[static_cast<std::size_t>(i)];
    if (on)
        timer->start();
    else
        timer->stop();
    _log(debug_auto_line(i, on));
}

std::array<bool, 2> DebugTab::suspend_auto_read() {
    // Taken before the timers stop, as isActive would be false afterwards. The Auto boxes stay as
    // they are, so resume_auto_read can still consult them.
    const std::array<bool, 2> was{auto_timer[0]->isActive(), auto_timer[1]->isActive()};
    for (QTimer* t : auto_timer) t->stop();
    return was;
}

void DebugTab::resume_auto_read(std::array<bool, 2> was) {
    for (std::size_t k = 0; k < 2; ++k)
        if (was[k] && panel[k]->cb_auto->isChecked() && driver[k]) auto_timer[k]->start();
}

void DebugTab::outputs_turned_off_by_run(std::array<bool, 2> off) {
    for (std::size_t k = 0; k < 2; ++k) {
        ChannelPanel* p = panel[k];
        if (!off[k] || !p->cb_outp->isChecked()) continue;
        {
            // Blocked so that _on_outp does not run and send an output-off command. The lock and
            // readout are therefore updated by hand below.
            const QSignalBlocker quiet(p->cb_outp);
            p->cb_outp->setChecked(false);
        }
        p->lock_settings_for_outp_on(false);
        p->update_readout(std::nullopt, std::nullopt);
        _log(debug_run_off_line(static_cast<int>(k)));
        // Its handler logs the stopped line; resume_auto_read then leaves it off.
        p->cb_auto->setChecked(false);
    }
}

void DebugTab::_read_once(int i) {
    const auto k = static_cast<std::size_t>(i);
    const std::shared_ptr<DriverVSMU> d = driver[k];
    // While a reading waits, further requests are dropped. A poll lasting 1 s spans about five
    // timer ticks, yet leaves one reading to catch up, not five.
    if (!d || _read_waiting[k]) return;
    if (_held([this, k, i] {
            // Cleared before the repeat, which would otherwise return at its own check of this
            // flag and block the channel's readings from then on.
            _read_waiting[k] = false;
            _read_once(i);
        })) {
        _read_waiting[k] = true;
        return;
    }
    ChannelPanel* p = panel[k];
    double v_mon = 0.0, i_amps = 0.0;
    try {
        // A unit that has stopped answering fails at once, not after the
        // full reply wait on the window's thread.
        if (port_access.check_answering) port_access.check_answering();
        std::tie(v_mon, i_amps) = d->read_iv();
    } catch (const std::exception& e) {
        _log(debug_read_error_line(i, e.what()));
        // A failed reading ends auto-read but leaves the OUTP box alone, since it says nothing
        // about the output. The cleanup comes before port_access.failed is told.
        auto_timer[k]->stop();
        p->cb_auto->setChecked(false);
        if (port_access.failed) port_access.failed(e);
        return;
    }
    // One missing value is enough to reject the pair. Returning from this branch keeps such values
    // out of the data and curves.
    if (is_scpi_nan(v_mon) || is_scpi_nan(i_amps)) {
        _log(debug_missing_reading_line(i));
        auto_timer[k]->stop();
        p->cb_auto->setChecked(false);
        // Its handler sends the output-off when the box was ticked.
        p->cb_outp->setChecked(false);
        // The lock follows the box: open, unless the off command failed and
        // the box was put back.
        p->lock_settings_for_outp_on(p->cb_outp->isChecked());
        p->update_readout(v_mon, i_amps);
        return;
    }
    p->update_readout(v_mon, i_amps);
    // The clock is read after the reply, so a point's time includes the duration of the read. With
    // t0 = 1000 and the clock at 1012.5, the point lands at 12.5 s.
    _plot_reading(i, wall_clock() - t0, v_mon, i_amps);
}

void DebugTab::_plot_reading(int i, double t, double v_mon, double i_amps) {
    const auto k = static_cast<std::size_t>(i);
    t_data[k].push_back(t);
    v_data[k].push_back(v_mon);
    i_data[k].push_back(i_amps);
    // Up to the limit, a point is simply added to the curves; beyond it, both curves are rebuilt
    // from the vectors at every reading.
    if (t_data[k].size() <= static_cast<std::size_t>(PLOT_MAX_POINTS)) {
        axis_v->append(curve_v[k], t, v_mon);
        axis_i->append(curve_i[k], t, i_amps);
        return;
    }
    // The window is full: the oldest point goes, and the curves take the
    // window as it now stands.
    const auto drop = static_cast<std::ptrdiff_t>(t_data[k].size() - static_cast<std::size_t>(PLOT_MAX_POINTS));
    for (auto* data : {&t_data[k], &v_data[k], &i_data[k]}) data->erase(data->begin(), data->begin() + drop);
    const QVector<double> ts = as_vector(t_data[k]);
    axis_v->set_data(curve_v[k], ts, as_vector(v_data[k]));
    axis_i->set_data(curve_i[k], ts, as_vector(i_data[k]));
}

}  // namespace tamso
