// The real main window with its update controller, the simulated instrument
// behind it, the controller's message boxes recorded and its calls into the
// release chain given by the test.
#pragma once

#include <QtTest/QTest>

#include <QCoreApplication>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/base/diagnostics.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/update/update_controller.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui/window/tamso_iv_vantor.hpp"
#include "gui_support.hpp"
#include "window_support.hpp"

namespace tamso::testing {

// One line the log panel was asked to add, with the colour it was given.
struct LogLine {
    std::string text, color;
};

// Serves both lists below: message boxes keep the icon the controller chose, while questions are
// stored with the Question icon.
struct Box {
    QMessageBox::Icon icon;
    std::string title, text;
};

// Notes and shipping firmware are set after construction because the record passed in holds only
// version, url, size and sha256. The digest is 64 characters long, the length of a SHA-256 in hex.
inline app_update::Release make_release(const std::string& version, const std::string& notes = "notes",
                                        std::optional<VersionTriple> shipping_fw = std::nullopt) {
    app_update::Release rel(Record{{"version", version},
                                   {"url", "https://downloads.example/setup.exe"},
                                   {"size", 100},
                                   {"sha256", std::string(64, 'a')}});
    rel.notes = notes;
    rel.shipping_fw = shipping_fw;
    return rel;
}

class UpdateWindow : public ::testing::Test {
protected:
    // The environment must stand before the window is built in it; TearDown takes the two down in
    // the opposite order.
    void SetUp() override {
        env.emplace(dir);
        make_window();
    }
    void TearDown() override {
        // A test may already have dropped the window, and then there is nothing to disconnect or
        // wait for.
        if (win) {
            win->on_disconnect();
            // Waiting this way keeps the event loop running, so workers can report and leave the
            // list before their controller is destroyed with the window.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !ctl || ctl->_threads.empty(); }, 60000));
            QCoreApplication::processEvents();
        }
        win.reset();
        env.reset();
    }
    // A test can call this again for a second window: the old one goes first and ctl is renewed,
    // but recorded lines, boxes and questions stay.
    void make_window() {
        win.reset();
        win = std::make_unique<TamsoApp>(test_table());
        win->live_timer->stop();
        ctl = win->updates;
        ctl->show_box = [this](QMessageBox::Icon icon, const QString& t, const QString& x) {
            boxes.push_back({icon, t.toStdString(), x.toStdString()});
        };
        // The answer is read when the question comes, so a test can change it between two
        // questions.
        ctl->ask = [this](const QString& t, const QString& x) {
            questions.push_back({QMessageBox::Question, t.toStdString(), x.toStdString()});
            return answer;
        };
        win->log->interpose([this](const QString& m, const QString& c, const LogPanel::AppendFn& kept) {
            lines.push_back({m.toStdString(), c.toStdString()});
            // Passes the line on, so the panel still shows what the test records.
            kept(m, c);
        });
    }
    void connect_sim() {
        connect_as_operator(*win, sim.port());
        ASSERT_TRUE(win->session);
    }
    // The default colour "*" accepts any colour; the text only has to contain the part.
    bool logged(const std::string& part, const std::string& color = "*") const {
        for (const auto& l : lines)
            if (l.text.find(part) != std::string::npos && (color == "*" || l.color == color)) return true;
        return false;
    }
    // Until every worker the controller started has finished and reported.
    void wait_workers() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return ctl->_threads.empty(); }, 60000));
        QCoreApplication::processEvents();
    }

    ScopedSettings settings;
    TempDir dir;
    std::optional<WindowEnv> env;
    sim::SimInstrument sim;
    std::unique_ptr<TamsoApp> win;
    // Borrowed from win and valid only as long as that window lives.
    UpdateController* ctl = nullptr;
    std::vector<LogLine> lines;
    std::vector<Box> boxes, questions;
    bool answer = true;
};

}  // namespace tamso::testing
