// The official TypeScript MCP client (run by Node from tests/remote/node)
// against the endpoint of the real window, offscreen, driving the simulated
// instrument: the catalogue, a dry run, an I-V run through the I-V tab to its
// files, paged and reduced data, an abort and a refusal. The window's event
// loop keeps running the whole time. Without Node or the npm packages the
// test says it is skipped.
#include <QProcess>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "remote/remote_server.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;
namespace fs = std::filesystem;

namespace {

const fs::path NODE_DIR = fs::path(TAMSO_SOURCE_DIR) / "tests" / "remote" / "node";

bool node_present() {
    QProcess p;
    p.start(QStringLiteral("node"), {QStringLiteral("--version")});
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

class WindowNodePeer : public TabWindowTest<IVTab, &TamsoApp::iv_tab> {
protected:
    void SetUp() override {
        if (!node_present()) GTEST_SKIP() << "node is not installed: the MCP client test of the window is skipped";
        if (!fs::exists(NODE_DIR / "node_modules" / "@modelcontextprotocol" / "sdk"))
            GTEST_SKIP() << "the Node packages are not installed (npm ci in tests/remote/node): skipped";
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
    }
    void TearDown() override {
        if (win) win->close();
        shut(true);
        TabWindowTest::TearDown();
    }
};

TEST_F(WindowNodePeer, TheOfficialClientRunsTheRealWindow) {
    RemoteServer& srv = win->_remote();
    const std::string url = srv.start("127.0.0.1", 0);
    win->_sync_remote_banner();
    EXPECT_FALSE(win->lbl_remote->isHidden());

    // Ticks of the window's loop while the client works.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);

    QProcess node;
    node.setProcessChannelMode(QProcess::MergedChannels);
    node.setWorkingDirectory(QString::fromStdString(NODE_DIR.string()));
    node.start(QStringLiteral("node"), {QString::fromStdString((NODE_DIR / "window_client.mjs").string()),
                                        QString::fromStdString(url), QString::fromStdString(srv.token())});
    ASSERT_TRUE(node.waitForStarted(30000));
    const int ticks_at_start = ticks;
    ASSERT_TRUE(QTest::qWaitFor([&] { return node.state() == QProcess::NotRunning; }, 240000));
    const std::string out = node.readAll().toStdString();
    EXPECT_EQ(node.exitStatus(), QProcess::NormalExit) << out;
    EXPECT_EQ(node.exitCode(), 0) << out;
    EXPECT_NE(out.find("window client: all checks passed"), std::string::npos) << out;
    EXPECT_GT(ticks, ticks_at_start);

    // Both runs went through the I-V tab and left the bench free.
    EXPECT_FALSE(win->iv_tab->running());
    const auto csvs = files_with_prefix(home.path() / "out", "");
    EXPECT_FALSE(csvs.empty());
    srv.stop();
    win->_sync_remote_banner();
    EXPECT_TRUE(win->lbl_remote->isHidden());
}

}  // namespace
