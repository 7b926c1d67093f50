// What the remote side reads of the main window, which implements it: the
// window is built from the remote side's parts, so they know it only by this
// view. Everything here is called on the window's thread.
#pragma once

#include <QString>

#include <string>
#include <vector>

class QTabWidget;
class QWidget;

namespace tamso {

class MeasurementTab;

class RemoteWindow {
public:
    // The member that holds a tab, by its member name (nullptr when absent).
    virtual QWidget* tab_member(const std::string& member) const = 0;
    // The window's tab bar, which shows, hides and brings the tabs forward.
    virtual QTabWidget* remote_tab_widget() const = 0;
    // The measurement tabs in the window's order.
    virtual const std::vector<MeasurementTab*>& remote_measurement_tabs() const = 0;
    // Whether an instrument is connected, and its identification (empty
    // when none was read).
    virtual bool remote_instrument_connected() const = 0;
    virtual QString remote_instrument_idn() const = 0;
    // Brings the status bar's remote-control banner up to date.
    virtual void _sync_remote_banner() = 0;

protected:
    ~RemoteWindow() = default;
};

}  // namespace tamso
