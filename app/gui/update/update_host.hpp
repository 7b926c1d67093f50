// What the update controller reads and asks of the window it sits in, which
// implements it: the window is built with the controller, so the controller
// knows it only by this view. Everything here is called on the window's
// thread.
#pragma once

#include <QString>

#include <array>
#include <optional>

#include "driver/smu_driver.hpp"

class QMainWindow;

namespace tamso {

class LogPanel;

class UpdateHost {
public:
    // The window itself: the controller's parent, its dialogs' parent, the
    // owner of the status bar its buttons sit in; closed for an install.
    virtual QMainWindow* update_main_window() = 0;
    // Whether remote control is on.
    virtual bool update_remote_running() const = 0;
    // Whether a measurement, a zero or a calibration holds the port.
    virtual bool _port_busy() const = 0;
    // The instrument's channel drivers (empty ones when none is connected).
    virtual const ChannelDrivers& update_drivers() const = 0;
    // The shared log panel.
    virtual LogPanel* update_log() const = 0;
    // The connected instrument: whether there is one, its firmware version,
    // identification and port as read at Connect.
    virtual bool update_instrument_connected() const = 0;
    virtual std::optional<std::array<int, 3>> update_connected_fw() const = 0;
    virtual QString update_instrument_idn() const = 0;
    virtual std::optional<QString> update_instrument_port() const = 0;
    // The window's own Disconnect, port list refresh and Connect.
    virtual void on_disconnect() = 0;
    virtual void refresh_ports() = 0;
    virtual void on_connect(const QString& port) = 0;

protected:
    ~UpdateHost() = default;
};

}  // namespace tamso
