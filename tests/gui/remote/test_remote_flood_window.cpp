// The real window with remote control on, under floods of connections that
// each send the start of a request and stall (a request line; a request line
// and headers that come one by one, each connection on its own clock or all
// of them at the same moments; a request line and a wrong token) at 12,000
// connections a second: a raw client with the token that is silent a moment
// before it sends its whole request is answered, and sessions of the
// official MCP client (run by Node from tests/remote/node) started during the
// flood complete. Under a churn of silent connections (three floods opening
// connections that send nothing, about 13,500 a second), a raw client with
// the token that sends its head up to the middle of its Authorization line
// and the rest 100 ms or 1 s later is answered. Each row a flood at one
// connection bound; rows at the bound of 64 only count.
#include <QProcess>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../remote/flood_support.hpp"
#include "../../remote/server_support.hpp"
#include "gui/tabs/module_iv.hpp"
#include "remote/remote_server.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;
namespace fs = std::filesystem;

namespace {

const fs::path NODE_DIR = fs::path(TAMSO_SOURCE_DIR) / "tests" / "remote" / "node";
const std::string PING = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";

enum class Flood { request_line, slow_headers, slow_headers_together, wrong_token, silent_churn };

struct FloodRow {
    Flood flood;
    std::uint64_t descriptors;  // the limit the endpoint bounds itself by; 0: the process's own
    std::size_t bound;
    bool asserted;  // false: the figures are only counted
};

std::string flood_name(Flood f) {
    switch (f) {
        case Flood::request_line: return "RequestLine";
        case Flood::slow_headers: return "SlowHeaders";
        case Flood::slow_headers_together: return "SlowHeadersTogether";
        case Flood::silent_churn: return "SilentChurn";
        case Flood::wrong_token: return "WrongToken";
    }
    return "?";
}

bool node_ready() {
    QProcess p;
    p.start(QStringLiteral("node"), {QStringLiteral("--version")});
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 &&
           fs::exists(NODE_DIR / "node_modules" / "@modelcontextprotocol" / "sdk");
}

class FloodWindow : public TabWindowTest<IVTab, &TamsoApp::iv_tab>, public ::testing::WithParamInterface<FloodRow> {
protected:
    void TearDown() override {
        if (win) win->close();
        shut(true);
        TabWindowTest::TearDown();
    }
    // Runs fn on a thread of its own while the window's loop runs here.
    template <class Fn>
    void off_the_window(Fn fn) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            fn();
            done = true;
        });
        const bool ended = QTest::qWaitFor([&] { return done.load(); }, 600000);
        t.join();
        ASSERT_TRUE(ended);
    }
};

TEST_P(FloodWindow, ATokenHolderSilentAMomentAndOfficialClientSessionsAreAnswered) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the flood cannot fill the bound under ThreadSanitizer";
#endif
    const FloodRow row = GetParam();
    remote_test::DescriptorRoom room(8192);
    if (!room.ok()) GTEST_SKIP() << "needs 8192 descriptors";
    RemoteServer& srv = win->_remote();
    if (row.descriptors) srv.set_descriptor_limit_for_test(row.descriptors);
    const std::string url = srv.start("127.0.0.1", 0);
    ASSERT_EQ(srv.connection_bound(), row.bound);
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string token = srv.token();

    // The official client, its code run once before the flood, as a client
    // that has been up a while has; its sessions start during the flood.
    const bool with_node = node_ready();
    QProcess node;
    node.setProcessChannelMode(QProcess::MergedChannels);
    node.setWorkingDirectory(QString::fromStdString(NODE_DIR.string()));
    if (with_node) {
        node.start(QStringLiteral("node"), {QString::fromStdString((NODE_DIR / "flood_sessions.mjs").string()),
                                            QString::fromStdString(url), QString::fromStdString(token),
                                            QStringLiteral("21"), QStringLiteral("--warm-first"),
                                            QStringLiteral("--one-by-one")});
        ASSERT_TRUE(node.waitForStarted(30000));
        std::string seen;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                seen += node.readAll().toStdString();
                return seen.find("warm\n") != std::string::npos || node.state() == QProcess::NotRunning;
            },
            120000));
        ASSERT_NE(seen.find("warm\n"), std::string::npos) << seen;
    }

    const std::string line = "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\n";
    remote_test::ConnectionFlood::Options o{.port = port, .per_second = 12000, .held = 3 * row.bound, .most_s = 240};
    int floods = 1;
    switch (row.flood) {
        case Flood::request_line: o.payload = "POST /mcp HTTP/1.1\r\n"; break;
        case Flood::slow_headers:
            o.payload = line;
            // A header line more on each connection half a second after
            // its last, each on its own clock: the endpoint closes most of
            // them before their next line is due.
            o.drip = "X-Slow: 1\r\n";
            o.drip_every_s = 0.5;
            break;
        case Flood::slow_headers_together:
            // A header line more on every held connection at the same
            // moment, every 50 ms: each time, every head the endpoint holds
            // has made progress after a client that connected just before.
            o.payload = line;
            o.drip = "X-Slow: 1\r\n";
            o.drip_every_s = 0.05;
            o.drip_together = true;
            break;
        case Flood::wrong_token: o.payload = line + "Authorization: Bearer " + std::string(32, 'A') + "\r\n"; break;
        case Flood::silent_churn:
            // Three floods of connections that send nothing, 13,500 a second
            // in all, each re-opening its oldest once it holds its share.
            floods = 3;
            o.payload = "";
            o.per_second = 4500;
            o.held = row.bound;
            break;
    }
    std::vector<std::unique_ptr<remote_test::ConnectionFlood>> flood;
    for (int k = 0; k < floods; ++k) flood.push_back(std::make_unique<remote_test::ConnectionFlood>(o));
    for (auto& f : flood) ASSERT_TRUE(f->wait_turned_away(2 * row.bound / floods)) << "the flood never filled the bound";
    const auto rate = [&] {
        double r = 0;
        for (auto& f : flood) r += f->rate();
        return r;
    };
    const auto ended = [&] {
        return std::any_of(flood.begin(), flood.end(), [](const auto& f) { return f->ended(); });
    };

    // A raw token holder: connects, is silent for `delay`, sends its whole
    // request; or, under the churn, sends its head up to the middle of its
    // Authorization line and the rest `delay` later.
    const std::string request = line + "Authorization: Bearer " + token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(PING.size()) + "\r\n\r\n" + PING;
    const bool split = row.flood == Flood::silent_churn;
    const std::size_t cut = line.size() + std::string("Authorization: Bearer ").size() + token.size() / 2;
    const std::vector<int> delays = split ? std::vector<int>{100, 1000} : std::vector<int>{5, 20, 50, 200};
    std::map<int, int> answered;
    std::map<int, std::string> misses;
    off_the_window([&] {
        for (const int delay_ms : delays) {
            for (int round = 0; round < 21; ++round) {
                try {
                    remote_test::Client holder(port);
                    if (split) holder.write_raw(request.substr(0, cut));
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));  // the client's own pause
                    holder.write_raw(split ? request.substr(cut) : request);
                    if (!holder.readable(2.0)) {
                        misses[delay_ms] += "\n  no answer within 2 s";
                        continue;
                    }
                    const remote_test::Reply r = holder.read();
                    if (r.status == 200 && r.json().at("id") == 1) ++answered[delay_ms];
                    else misses[delay_ms] += "\n  " + std::to_string(r.status) + " " + r.body;
                } catch (const std::exception& e) {
                    misses[delay_ms] += std::string("\n  closed: ") + e.what();
                }
            }
        }
    });
    for (const int delay_ms : delays) {
        std::printf("%s flood, bound %zu: %s %d ms, answered %d of 21 (%.0f connections a second)\n",
                    flood_name(row.flood).c_str(), row.bound, split ? "head cut mid-line, the rest" : "silent",
                    delay_ms, answered[delay_ms], rate());
        if (row.asserted && (split || delay_ms <= 20)) {
            EXPECT_GE(answered[delay_ms], 19) << delay_ms << " ms, beside a flood of " << rate()
                                              << " connections a second:" << misses[delay_ms];
        }
    }

    if (!with_node) {
        EXPECT_FALSE(ended()) << "the flood stopped before the token holders were done";
        GTEST_SKIP() << "node or the Node packages (npm ci in tests/remote/node) are missing: the official client's "
                        "sessions are skipped";
    }
    node.write("go\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return node.state() == QProcess::NotRunning; }, 240000));
    const std::string out = node.readAll().toStdString();
    int finished = -1;
    if (const auto at = out.find("flood sessions: "); at != std::string::npos)
        finished = std::atoi(out.c_str() + at + std::string("flood sessions: ").size());
    std::printf("%s flood, bound %zu: official client sessions finished %d of 21\n", flood_name(row.flood).c_str(),
                row.bound, finished);
    if (row.asserted) {
        EXPECT_GE(finished, 19) << out;
    }
    EXPECT_FALSE(ended()) << "the flood stopped before the clients were done";
    srv.stop();
}

std::vector<FloodRow> rows() {
    std::vector<FloodRow> out;
    for (const Flood f : {Flood::request_line, Flood::slow_headers, Flood::slow_headers_together, Flood::wrong_token,
                          Flood::silent_churn}) {
        out.push_back({f, 1024, 512, true});
        out.push_back({f, 0, 1024, true});
        out.push_back({f, 128, 64, false});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodWindow, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<FloodRow>& info) {
                             return flood_name(info.param.flood) + "AtBound" + std::to_string(info.param.bound);
                         });

}  // namespace
