// Real peers against the endpoint: the official TypeScript MCP client (also
// beside a connection flood) and the MCP conformance suite, run by Node from tests/remote/node (installed
// there by `npm ci` from its lock file). Without Node or those packages the
// tests say they are skipped.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "flood_support.hpp"
#include "server_support.hpp"

using namespace tamso;
using namespace remote_test;

namespace {

const std::filesystem::path NODE_DIR = std::filesystem::path(TAMSO_SOURCE_DIR) / "tests" / "remote" / "node";

struct Ran {
    int status = -1;
    std::string output;
};

Ran run(const std::string& command) {
    Ran r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The major version of the node on PATH, 0 without one.
int node_major() {
    const Ran r = run("node --version");
    if (r.status != 0 || r.output.size() < 2 || r.output[0] != 'v') return 0;
    return std::atoi(r.output.c_str() + 1);
}

// A bench whose runs file their set-points as points from a thread of their
// own and then finish with three files; a run of two sweeps goes on until
// it is aborted.
class NodeBench : public RemoteBench {
public:
    explicit NodeBench(RunRegistry& reg) : reg_(reg) {}
    ~NodeBench() override {
        for (auto& t : threads_) t.join();
    }
    Record bench_status() override { return Record{{"connected", true}}; }
    RunRecordPtr start_run(const Prepared& prepared, const std::string& client) override {
        RunRecordPtr rec = reg_.begin(prepared, client);
        {
            std::lock_guard<std::mutex> lock(mu_);
            active_ = rec;
        }
        if (prepared.params.value("n_sweeps", 1) != 1) return rec;
        const Record points = prepared.summary.at("set_points");
        threads_.emplace_back([this, rec, points] {
            auto rep = reg_.reporter(rec);
            for (const auto& v : points) rep->point(PointRecord{{"v", v}, {"i", 1e-3 * v.get<double>()}});
            reg_.finish(rec, true, false, Record::object(), {"/bench/IV_1.csv", "/bench/IV_1.jpg", "/bench/IV_1.md"});
        });
        return rec;
    }
    // Also called by stop() on the test's own thread.
    bool abort_remote_run() override {
        std::lock_guard<std::mutex> lock(mu_);
        RunRecordPtr rec = active_;
        if (!rec || reg_.active() != rec) return false;
        reg_.finish(rec, false, true);
        return true;
    }

private:
    RunRegistry& reg_;
    std::mutex mu_;
    RunRecordPtr active_;
    std::vector<std::thread> threads_;
};

class NodePeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (node_major() == 0) GTEST_SKIP() << "node is not installed: the Node peer tests are skipped";
        if (!std::filesystem::exists(NODE_DIR / "node_modules" / "@modelcontextprotocol"))
            GTEST_SKIP() << "the Node packages are not installed (npm ci in tests/remote/node): skipped";
        url = server.start("127.0.0.1", 0);
    }
    void TearDown() override { server.stop(); }

    FakeGui gui;
    RunRegistry reg;
    NodeBench bench{reg};
    RemoteServer server{bench, reg, gui.post()};
    std::string url;
};

}  // namespace

TEST_F(NodePeer, TheOfficialClientRunsMeasuresAndAborts) {
    const Ran r = run("node " + (NODE_DIR / "sdk_client.mjs").string() + " " + url + " " + server.token());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("sdk client: all checks passed"), std::string::npos) << r.output;
}

TEST_F(NodePeer, ConformanceSuiteInitializePingAndToolsList) {
    if (node_major() < 20) GTEST_SKIP() << "the conformance suite needs node 20 or later: skipped";
    const Ran r = run("node " + (NODE_DIR / "conformance.mjs").string() + " " + url + " " + server.token() +
                      " server-initialize ping tools-list");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* s : {"server-initialize", "ping", "tools-list"})
        EXPECT_NE(r.output.find(std::string("conformance ") + s + ": passed"), std::string::npos) << r.output;
}

// Sessions of the official client started during a flood of 12,000
// connections a second that each send one byte, at the bound of a
// 1,024-descriptor limit: nine at once, each from initialize to close, and
// then the whole measuring session, run, wait, data and abort.
TEST_F(NodePeer, TheOfficialClientFinishesSessionsStartedDuringAFlood) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the flood cannot fill the bound under ThreadSanitizer";
#endif
    DescriptorRoom room(8192);
    if (!room.ok()) GTEST_SKIP() << "needs 8192 descriptors";
    server.stop();
    server.set_descriptor_limit_for_test(1024);
    url = server.start("127.0.0.1", 0);
    ASSERT_EQ(server.connection_bound(), 512u);
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    ConnectionFlood flood({.port = port, .per_second = 12000, .payload = "x", .held = 1536, .most_s = 120});
    ASSERT_TRUE(flood.wait_turned_away(1024)) << "the flood never filled the bound";
    const Ran many = run("node " + (NODE_DIR / "flood_sessions.mjs").string() + " " + url + " " + server.token() + " 9");
    EXPECT_EQ(many.status, 0) << many.output;
    EXPECT_NE(many.output.find("flood sessions: 9 of 9 finished"), std::string::npos) << many.output;
    const Ran whole = run("node " + (NODE_DIR / "sdk_client.mjs").string() + " " + url + " " + server.token());
    EXPECT_EQ(whole.status, 0) << whole.output;
    EXPECT_NE(whole.output.find("sdk client: all checks passed"), std::string::npos) << whole.output;
    EXPECT_FALSE(flood.ended()) << "the flood stopped before the sessions were done";
    std::printf("flood: %.0f connections a second, %zu turned away\n", flood.rate(), flood.turned_away());
}
