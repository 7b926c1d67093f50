// A window built as the program builds it, connected to its own simulated
// instrument as the operator does, with one measurement tab selected: the
// rig of the window tests that drive one tab by its fields.
#pragma once

#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/base/diagnostics.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui/window/tamso_iv_vantor.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

namespace tamso::testing {

// `Tab` is the window's tab in `Member`. The log's lines (text, colour) and
// the run's events ("started", "log: …", "finished") are kept in order.
template <class Tab, MeasurementTab* TamsoApp::*Member>
struct ConnectedWindow {
    explicit ConnectedWindow(const TempDir& home, std::function<void(sim::SimInstrument&)> prepare = {}) {
        app()->setQuitOnLastWindowClosed(false);
        if (prepare) prepare(sim);
        win = std::make_unique<TamsoApp>(test_table(nullptr, {}, true));
        win->show_info = [](const QString&, const QString&) {};
        win->show_warning = [](const QString&, const QString&) {};
        tab = qobject_cast<Tab*>((*win).*Member);
        tab->le_dir->setText(home.qstr("out"));
        win->log->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            lines.push_back({t.toStdString(), c.toStdString()});
            events.push_back("log: " + t.toStdString());
            kept(t, c);
        });
        win->resize(1200, 800);
        win->show();
        connect_as_operator(*win, sim.port());
        session = win->session;
        win->tabs->setCurrentWidget(tab);
        QObject::connect(tab, &MeasurementTab::measurement_started, tab, [this] { events.push_back("started"); });
        QObject::connect(tab, &MeasurementTab::measurement_finished, tab, [this] { events.push_back("finished"); });
    }
    ~ConnectedWindow() {
        if (win) {
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return !tab->running() && !(tab->worker() && tab->worker()->isRunning()); }, 60000));
            win.reset();
        }
        if (session) session->close();
    }

    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> session;
    std::unique_ptr<TamsoApp> win;
    Tab* tab = nullptr;
    std::vector<std::pair<std::string, std::string>> lines;
    std::vector<std::string> events;
};

}  // namespace tamso::testing
