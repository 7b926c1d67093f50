// The test tabs of window_support.hpp (their meta-objects are generated here).
#include "window_support.hpp"

#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"

namespace tamso::testing {

void connect_as_operator(TamsoApp& win, const std::string& port) {
    {
        ScopedEnv extra(EXTRA_PORTS_ENV, port);
        win.refresh_ports();
    }
    win.connection->cb_port->setCurrentText(QString::fromStdString(port));
    win.connection->btn_connect->click();
}

}  // namespace tamso::testing
