// The Debug tab: direct, manual control of both channels, one channel panel
// each (voltage, compliance, negative compliance, sense range, NPLC, the
// output), a reading on demand or every 200 ms, and V_mon and I of both
// channels plotted against time.
//
// It has no worker thread: every instrument call is one driver call on the
// window's thread. The window keeps it off the port while a run, a zero or a
// calibration holds the instrument (its auto-read suspended, the tab
// disabled) and hands it how to share the port with the idle poll.
//
// The lines the tab writes are built by the free functions below, so their
// exact form can be checked without a window.
#pragma once

#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/smu_driver.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/tabs/measurement_tab.hpp"

class QCustomPlot;
class QCPCurve;

namespace tamso {

class ChannelPanel;
class LogPanel;

// Points kept per channel in the plots, the oldest dropped first: 100 s of
// auto-read at its interval.
inline constexpr int PLOT_MAX_POINTS = 500;
// Each channel's auto-read interval (ms).
inline constexpr int AUTO_READ_INTERVAL_MS = 200;

// ---- The tab's lines ----------------------------------------------------------------
// Channels are indexes: 0 for channel 1 ("Ch. A"), 1 for channel 2.

// The manual commands of a channel panel.
enum class DebugCommand { set_v, set_cc, set_cc_neg, set_range, set_nplc, outp };

struct DebugLine {
    std::string text;
    std::string colour;  // empty: the log's plain colour
};

// A command sent: "Ch. A: V set to 12.3457 V", "Ch. A: Compliance = ±1.000E-02 A",
// "Ch. B: Negative compliance = −2.000E-03 A", "Ch. A: Range = AUTO" or
// "= 1E-05 A", "Ch. A: NPLC = 1.0", "Ch. A: OUTP ON" (green) / "OUTP OFF".
// `value`: volts, amps, the range (none: AUTO), the NPLC; for the output,
// on when present and not 0.
DebugLine debug_sent_line(DebugCommand cmd, int i, std::optional<double> value);
// A command that failed: "Ch. A set_voltage error: <message>" in red.
DebugLine debug_failure_line(DebugCommand cmd, int i, const std::string& message);
// A compliance warning before its command: "Ch. A: <warning>" in orange.
DebugLine debug_warning_line(int i, const std::string& warning);
// Text the panel refused: "Ch. B: V set is empty" in red.
DebugLine debug_refusal_line(int i, const std::string& message);
// A reading that failed: "Ch. A read error: <message>" in red.
DebugLine debug_read_error_line(int i, const std::string& message);
// A reading without values (the output went off): the orange line with the
// likely causes and the remedies.
DebugLine debug_missing_reading_line(int i);
// "Ch. A: auto-read started (200 ms)" / "Ch. A: auto-read stopped".
DebugLine debug_auto_line(int i, bool on);
// An output the tab had on that a run's end turned off: "Ch. A: OUTP OFF —
// turned off at the end of the run".
DebugLine debug_run_off_line(int i);

// ---- The tab ------------------------------------------------------------------------

class DebugTab : public DebugTabBase {
    Q_OBJECT
public:
    explicit DebugTab(LogPanel* log_panel, QWidget* parent = nullptr);
    ~DebugTab() override;

    // Connected while entry 0 is present: both panels enabled. Otherwise
    // timers stopped, Auto and OUTP cleared (their handlers run and find no
    // driver), panels disabled, plots emptied. Sends nothing.
    void set_drivers(const ChannelDrivers& driver_list) override;
    // Empties both channels' data and curves and restarts the time origin.
    void clear_plots();

    // Stops both timers; which were running, channel 1 first. Logs nothing.
    std::array<bool, 2> suspend_auto_read() override;
    // Restarts each timer that was running, whose Auto box is still ticked
    // and whose channel has a driver. Logs nothing.
    void resume_auto_read(std::array<bool, 2> was) override;
    // Each channel in `off` whose OUTP box is ticked: the box shows the
    // output off (nothing is sent: it is off already), Range and NPLC are
    // unlocked, the readout shows the output off, its line is logged, and
    // the channel's auto-read ends (its readings would come back without
    // values). Other channels are left as they are.
    void outputs_turned_off_by_run(std::array<bool, 2> off) override;

    // ---- Manual commands: one driver call and one line each ----
    void _on_set_v(int i, double v);
    void _on_set_cc(int i, double i_amps);
    void _on_set_cc_neg(int i, double i_amps);
    void _on_set_range(int i, std::optional<double> r);
    void _on_set_nplc(int i, double n);
    // A failed output command puts the box back to its state before the
    // command (its signals blocked), and the Range/NPLC lock follows it:
    // the box never shows off for an output that may still be on.
    void _on_outp(int i, bool on);

    // ---- Reading ----
    // One reading of channel i: a good one goes to the readout and the
    // plots; a failed one ends the channel's auto-read; one without values
    // also turns the channel's output off through its OUTP box.
    void _read_once(int i);
    void _on_auto(int i, bool on);
    // A good reading of channel i at t (s since t0): appended to the
    // channel's data and curves; past PLOT_MAX_POINTS the oldest goes.
    void _plot_reading(int i, double t, double v_mon, double i_amps);

    LogPanel* log;
    ChannelDrivers driver{};
    std::array<ChannelPanel*, 2> panel{};
    std::array<QTimer*, 2> auto_timer{};
    // Wall-clock seconds (time of day) of the plots' time origin.
    double t0 = 0.0;
    std::array<std::vector<double>, 2> t_data, v_data, i_data;
    QCustomPlot* plot_v = nullptr;
    QCustomPlot* plot_i = nullptr;
    LogAxisToggle* axis_v = nullptr;
    LogAxisToggle* axis_i = nullptr;
    std::array<QCPCurve*, 2> curve_v{};
    std::array<QCPCurve*, 2> curve_i{};
    // The wall clock in seconds; tests may replace it.
    std::function<double()> wall_clock;


private:
    // Runs `call` for channel i's driver under one guard; a failure is
    // logged as cmd's failure line. False when nothing was sent or it failed.
    bool _send(DebugCommand cmd, int i, const std::function<void(DriverVSMU&)>& call);
    // Whether the call is put off until the idle poll has ended.
    bool _held(const std::function<void()>& again);
    void _log(const DebugLine& line);
    // A reading put off behind the idle poll, per channel: no second one queues.
    std::array<bool, 2> _read_waiting{false, false};
};

}  // namespace tamso
