// The Remote control dialog against a real endpoint on loopback: its Off
// and On states, the caps it hands over, the command it shows and copies,
// a start that fails, the LAN warning, and the window's banner and close.
#include <QApplication>
#include <QClipboard>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/remote/remote_dialog.hpp"
#include "gui/remote/remote_window_bench.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui/window/tamso_iv_vantor.hpp"
#include "gui_support.hpp"
#include "remote/remote_server.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// A socket bound to a port of loopback that the system chose; listening
// when asked (a busy port), else closed at once (a port nothing listens on).
class LoopbackPort {
public:
    explicit LoopbackPort(bool listen) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Zero-initialised, so sin_port is 0 when bind sees it, and that asks the system to pick
        // an unused port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The order matters: getsockname can report the chosen port only once bind has succeeded,
        // and it writes the real address back into a.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (listen && ::listen(fd_, 1) != 0))
            throw std::runtime_error("no loopback port");
        // The port arrives in network byte order; without ntohs a little-endian machine would read
        // 8765 (0x223D) as 15650 (0x3D22).
        port_ = ntohs(a.sin_port);
        if (!listen) close_fd();
    }
    ~LoopbackPort() { close_fd(); }
    int port() const { return port_; }

private:
    // Runs twice for a port that is not listening, from the constructor and from the destructor.
    // Setting fd_ to -1 makes the second call do nothing, so it cannot close a descriptor number
    // that has been reused since.
    void close_fd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
    int port_ = 0;
};

// The temporary is gone when this returns, so nothing holds the port any more; callers pass the
// number straight to turn_on.
int free_port() { return LoopbackPort(false).port(); }

// Each test gets its own window in its own home directory, with message boxes replaced by
// callbacks: the window's are dropped, the dialog's are collected in warnings.
class RemoteDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.emplace(home);
        win = std::make_unique<TamsoApp>(test_table(nullptr, {}, true));
        win->show_info = [](const QString&, const QString&) {};
        win->show_warning = [](const QString&, const QString&) {};
        // Borrowed from the window, not owned: use it only while win is alive.
        srv = &win->_remote();
    }
    // The reverse of SetUp: the window goes while the environment it was built in still stands.
    void TearDown() override {
        win.reset();
        env.reset();
    }
    // The dialog refers to the window and its server, so it has to die first. Tests keep it in a
    // local, which ends before TearDown.
    std::unique_ptr<RemoteDialog> dialog() {
        auto d = std::make_unique<RemoteDialog>(win.get(), *srv);
        d->show_warning = [this](const QString& title, const QString& text) {
            warnings.push_back({title.toStdString(), text.toStdString()});
        };
        return d;
    }
    // ASSERT_TRUE returns from this helper only, not from the test that called it. On failure it
    // prints the last warning the dialog gave.
    void turn_on(RemoteDialog& d, int port) {
        d.sb_port->setValue(port);
        d.btn_toggle->click();
        ASSERT_TRUE(srv->running()) << (warnings.empty() ? "" : warnings.back().second);
    }
    std::vector<QWidget*> inputs(RemoteDialog& d) {
        return {d.cb_host, d.sb_port, d.cb_lim_v, d.sb_lim_v, d.cb_lim_i, d.sb_lim_i};
    }

    // Members are destroyed from the bottom up, so home outlives env, which was built from it.
    ScopedSettings settings;
    TempDir home;
    std::optional<WindowEnv> env;
    std::unique_ptr<TamsoApp> win;
    RemoteServer* srv = nullptr;
    std::vector<std::pair<std::string, std::string>> warnings;
};

TEST_F(RemoteDialogTest, OffAtFirstWithThisPcOnlyAndNoCaps) {
    auto d = dialog();
    EXPECT_EQ(d->windowTitle(), "Remote control");
    EXPECT_TRUE(d->lbl_state->text().startsWith("<b>Off.</b>"));
    EXPECT_EQ(d->btn_toggle->text(), "Turn on");
    EXPECT_EQ(d->cb_host->currentText(), "127.0.0.1");
    EXPECT_EQ(d->cb_host->itemText(d->cb_host->count() - 1), "127.0.0.1");
    EXPECT_EQ(d->sb_port->value(), 8765);
    EXPECT_FALSE(d->cb_lim_v->isChecked());
    EXPECT_FALSE(d->cb_lim_i->isChecked());
    EXPECT_EQ(d->sb_lim_v->text(), "5.00 V");
    EXPECT_EQ(d->sb_lim_i->text(), "1.000 mA");
    // isHidden reads the widget's own flag. The dialog is never shown here, so isVisible would be
    // false for every child and prove nothing.
    EXPECT_TRUE(d->gb_conn->isHidden());
    EXPECT_TRUE(d->lbl_lan->isHidden());
    for (QWidget* w : inputs(*d)) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    // The spin boxes' ranges.
    EXPECT_EQ(d->sb_lim_i->minimum(), 0.001);
    EXPECT_EQ(d->sb_lim_i->maximum(), 25.0);
    EXPECT_EQ(d->sb_lim_v->minimum(), 0.1);
    EXPECT_EQ(d->sb_lim_v->maximum(), 80.0);
    EXPECT_EQ(d->sb_port->minimum(), 1024);
    EXPECT_EQ(d->sb_port->maximum(), 65535);
}

TEST_F(RemoteDialogTest, LimitsFollowTheBoxes) {
    auto d = dialog();
    const LabLimits none = d->limits();
    // An unchecked box gives no cap, even though its spin box already holds 5 V or 1 mA.
    EXPECT_FALSE(none.max_abs_volts());
    EXPECT_FALSE(none.max_compliance());
    d->cb_lim_v->setChecked(true);
    d->cb_lim_i->setChecked(true);
    const LabLimits both = d->limits();
    EXPECT_EQ(both.max_abs_volts(), 5.0);
    // The box counts in milliamperes and the limit in amperes: 1.000 mA becomes 0.001.
    EXPECT_EQ(both.max_compliance(), 0.001);
}

TEST_F(RemoteDialogTest, ANetworkAddressIsWarnedAbout) {
    auto d = dialog();
    // Added first because setCurrentText on a combo box that is not editable selects only an entry
    // already in the list. The endpoint is never started here, so the machine need not own the
    // address.
    d->cb_host->addItem("192.0.2.7");
    d->cb_host->setCurrentText("192.0.2.7");
    EXPECT_FALSE(d->lbl_lan->isHidden());
    EXPECT_NE(d->lbl_lan->text().indexOf("plain HTTP"), -1);
    d->cb_host->setCurrentText("127.0.0.1");
    EXPECT_TRUE(d->lbl_lan->isHidden());
}

TEST_F(RemoteDialogTest, TurnOnShowsTheConnectionAndTheBannerThenTurnOffAndOnGivesANewToken) {
    auto d = dialog();
    d->cb_lim_v->setChecked(true);
    turn_on(*d, free_port());
    const QString url = QString::fromStdString(srv->url());
    const QString token = QString::fromStdString(srv->token());
    EXPECT_EQ(srv->limits().max_abs_volts(), 5.0);
    EXPECT_FALSE(srv->limits().max_compliance());
    EXPECT_EQ(d->btn_toggle->text(), "Turn off");
    EXPECT_EQ(d->lbl_state->text(), "<b>On</b> at " + url);
    for (QWidget* w : inputs(*d)) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_FALSE(d->gb_conn->isHidden());
    EXPECT_EQ(d->le_url->text(), url);
    EXPECT_EQ(d->le_token->text(), token);
    const QString cmd = "claude mcp add --transport http tamso " + url + " --header \"Authorization: Bearer " + token + "\"";
    EXPECT_EQ(d->txt_cmd->toPlainText(), cmd);
    d->btn_copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(), cmd);
    EXPECT_FALSE(win->lbl_remote->isHidden());
    EXPECT_EQ(win->lbl_remote->text(), "Remote control ON — " + url);
    // The update controller's question is answered by the server itself.
    EXPECT_TRUE(win->remote_running());

    // Closed and opened again: the same endpoint, the inputs at their defaults, disabled.
    d.reset();
    // The second dialog can learn of the running endpoint only from the server, which outlived the
    // first dialog.
    auto again = dialog();
    EXPECT_EQ(again->le_token->text(), token);
    EXPECT_EQ(again->sb_port->value(), 8765);
    EXPECT_FALSE(again->cb_lim_v->isChecked());
    EXPECT_FALSE(again->cb_host->isEnabled());

    again->btn_toggle->click();
    EXPECT_FALSE(srv->running());
    EXPECT_FALSE(win->remote_running());
    EXPECT_TRUE(win->lbl_remote->isHidden());
    EXPECT_EQ(again->btn_toggle->text(), "Turn on");
    turn_on(*again, free_port());
    // The token belongs to one start of the endpoint, so a command copied before the restart no
    // longer matches.
    EXPECT_NE(again->le_token->text(), token);
    EXPECT_NE(again->txt_cmd->toPlainText(), cmd);
}

TEST_F(RemoteDialogTest, ABusyPortIsRefusedWithTheServersText) {
    // Stays in scope, and so keeps listening, until the test ends; the server's attempt to take
    // the same port has to fail.
    const LoopbackPort busy(true);
    auto d = dialog();
    d->sb_port->setValue(busy.port());
    d->btn_toggle->click();
    EXPECT_FALSE(srv->running());
    // ASSERT rather than EXPECT, since the lines below index warnings[0].
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].first, "Remote control");
    EXPECT_NE(warnings[0].second.find("could not listen on 127.0.0.1:" + std::to_string(busy.port())),
              std::string::npos)
        << warnings[0].second;
    EXPECT_EQ(d->btn_toggle->text(), "Turn on");
    for (QWidget* w : inputs(*d)) EXPECT_TRUE(w->isEnabled());
    EXPECT_TRUE(win->lbl_remote->isHidden());
}

TEST_F(RemoteDialogTest, ClosingTheWindowTurnsTheEndpointOff) {
    auto d = dialog();
    turn_on(*d, free_port());
    // The dialog is destroyed first, so it is the window's own close that turns the endpoint off.
    d.reset();
    win->close();
    EXPECT_FALSE(srv->running());
    EXPECT_EQ(srv->token(), "");
}

// Closing the window while a remote run goes: the endpoint goes off first,
// the run is aborted through its tab, and the window closes once the
// worker has ended (outputs off, as for any run).
TEST_F(RemoteDialogTest, ClosingTheWindowDuringARemoteRunAbortsItAndClosesAfterItsEnd) {
    sim::SimInstrument sim;
    connect_as_operator(*win, sim.port());
    ASSERT_TRUE(win->session);
    // A copy held by the test, so the session can still be closed at the end whatever the window
    // does with its own member.
    auto session = win->session;
    win->iv_tab->le_dir->setText(home.qstr("out"));
    win->show();
    // Port 0 lets the system choose. The dialog could not ask for this, as its port box starts at
    // 1024.
    srv->start("127.0.0.1", 0);
    // Long enough to be still going at the close: 1.0 in steps of 0.01 is about 100 steps, at 20
    // ms each some 2 s a sweep, and 50 sweeps take about 100 s. That is also more than the 60 s
    // waited below, so a run left to finish would fail the test.
    const RunRecordPtr rec = win->_remote_bench->start_run(
        prepare("iv", Record{{"v_stop", 1.0}, {"v_step", 0.01}, {"n_sweeps", 50}, {"settle_ms", 20}}), "remote");
    ASSERT_TRUE(rec);
    win->close();
    EXPECT_FALSE(srv->running());
    // The close waits for the run's end; then the window goes.
    EXPECT_TRUE(win->isVisible());
    // qWaitFor keeps the event loop turning, which the window needs to hear of the worker's end
    // and finish closing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win->isVisible(); }, 60000));
    EXPECT_EQ(win->_remote_registry->status(rec->run_id).at("state"), "aborted");
    EXPECT_FALSE(win->iv_tab->worker()->isRunning());
    // Closed while sim, declared first and so destroyed last, is still there to talk to.
    session->close();
}

}  // namespace
