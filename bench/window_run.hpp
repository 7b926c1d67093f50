// What the whole-window benchmarks share: the application with a home of
// its own, the real window offscreen and connected to a simulated
// instrument that answers at once, and one run of a tab as the operator
// starts it from the run header.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/window/startup.hpp"
#include "gui/panels/ui.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui/update/update_controller.hpp"
#include "gui/window/tamso_iv_vantor.hpp"
#include "sim_instrument.hpp"

namespace benchwin {

// The folder that stands for the user's home: settings, the program's
// folder and anything a run saves.
inline QTemporaryDir& home() {
    static QTemporaryDir d;
    return d;
}

inline QApplication* app(const char* name) {
    static QApplication* a = [name] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("XDG_CONFIG_HOME", home().filePath(QStringLiteral("config")).toUtf8());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home().filePath(QStringLiteral("config")));
        tamso::detail::SETTINGS_INI = home().filePath(QStringLiteral("settings.ini"));
        tamso::detail::set_app_dir_override(home().filePath(QStringLiteral("app")).toStdString());
        static int argc = 1;
        static char* argv[] = {const_cast<char*>(name), nullptr};
        return new QApplication(argc, argv);
    }();
    return a;
}

// The window shown and connected through its connection panel to a
// simulated instrument of its own. Throws when it does not connect.
struct Window {
    tamso::sim::SimInstrument sim;
    std::unique_ptr<tamso::TamsoApp> win;
    explicit Window(const char* name) {
        // The heap as the program's own start sets it.
        tamso::settle_heap_policy();
        app(name);
        tamso::set_port_lister([] { return std::vector<tamso::PortInfo>{}; });
        win = std::make_unique<tamso::TamsoApp>();
        win->show_info = [](const QString&, const QString&) {};
        win->show_warning = [](const QString&, const QString&) {};
        win->show();
        ::setenv(tamso::EXTRA_PORTS_ENV, sim.port().c_str(), 1);
        win->refresh_ports();
        ::unsetenv(tamso::EXTRA_PORTS_ENV);
        win->connection->cb_port->setCurrentText(QString::fromStdString(sim.port()));
        win->connection->btn_connect->click();
        for (int k = 0; k < 10; ++k) QCoreApplication::processEvents();
        if (!win->driver[0]) throw std::runtime_error("the window did not connect");
    }
    ~Window() {
        win.reset();
        tamso::set_port_lister({});
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
};

inline double thread_cpu_s() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The window's start as the program makes it: the silent update check
// started, then waited for, and the resident size let settle, so that an
// idle read after it holds what the window keeps, not what it is still
// taking in its first seconds. The check is over when its timer has fired
// and its thread has ended; the growth, when the resident size has moved by
// less than 64 KiB over half a second (at most 30 s).
inline long long resident_kib() {
    std::ifstream st("/proc/self/status");
    std::string line;
    while (std::getline(st, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
    return -1;
}
inline void start_up_as_the_program_does(Window& w) {
    tamso::UpdateController* updates = w.win->updates;
    if (updates) updates->start_startup_check();
    QElapsedTimer waited;
    waited.start();
    auto pump = [](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    while (updates && updates->startup_timer &&
           (updates->startup_timer->isActive() || !updates->_threads.empty()) && waited.elapsed() < 30000)
        pump(50);
    long long before = resident_kib();
    while (waited.elapsed() < 30000) {
        pump(500);
        const long long now = resident_kib();
        if (now - before < 64) break;
        before = now;
    }
}

struct TabRun {
    double wall_s = 0;  // Run pressed to the tab's end handled
    double cpu_s = 0;   // the window thread's CPU time over the same span
    long long points = 0;
};

// One run of `tab` as the operator starts it: the tab shown, Run pressed in
// the window's header, and the event loop run until the tab has handled
// its end. `on_point` (if any) is called in the window's thread as each
// point reaches it. Throws when Run cannot be pressed or the run does not end
// within `guard_s` seconds.
inline TabRun run_tab(tamso::TamsoApp& win, tamso::MeasurementTab* tab, const std::function<void()>& on_point = {},
                      int guard_s = 300) {
    win.tabs->setCurrentWidget(tab);
    QCoreApplication::processEvents();
    if (!win.run_header->btn_run->isEnabled()) throw std::runtime_error("Run is not enabled");
    TabRun r;
    QEventLoop loop;
    QObject::connect(tab, &tamso::MeasurementTab::measurement_finished, &loop, &QEventLoop::quit);
    QObject::connect(tab, &tamso::MeasurementTab::measurement_started, &loop, [&] {
        if (tab->worker())
            QObject::connect(tab->worker(), &tamso::MeasurementThread::point_ready, &loop,
                             [&](const tamso::PointRecord&) {
                                 ++r.points;
                                 if (on_point) on_point();
                             });
    });
    bool timed_out = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        loop.quit();
    });
    guard.start(1000 * guard_s);
    QElapsedTimer wall;
    const double cpu0 = thread_cpu_s();
    wall.start();
    bool started = false;
    QObject::connect(tab, &tamso::MeasurementTab::measurement_started, &loop, [&] { started = true; });
    win.run_header->btn_run->click();
    for (int k = 0; k < 10 && !started; ++k) QCoreApplication::processEvents();
    if (!started) {
        // Refused (a field the tab does not accept): its reason is the log's last line.
        const QString log = win.log->text->toPlainText();
        throw std::runtime_error("the run did not start: " + log.section(QLatin1Char('\n'), -1).toStdString());
    }
    loop.exec();
    r.wall_s = static_cast<double>(wall.nsecsElapsed()) * 1e-9;
    r.cpu_s = thread_cpu_s() - cpu0;
    if (timed_out) throw std::runtime_error("the run did not end");
    // Let whatever the end scheduled (the last redraws) go before the next run.
    for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
    return r;
}

// The median of `v`; `if_empty` when there is none.
inline double median(std::vector<double> v, double if_empty) {
    std::sort(v.begin(), v.end());
    return v.empty() ? if_empty : v[v.size() / 2];
}

}  // namespace benchwin
