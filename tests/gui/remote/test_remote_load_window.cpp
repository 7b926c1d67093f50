// The window's real endpoint under load and at a run's own end, driven over
// loopback HTTP against the simulated instrument: a run its engine stopped on
// an over-range reading fails (an Abort from outside aborts), and a window
// whose descriptor limit is the desktop's usual 1024 keeps its run's files
// and answers a client with the token while 1,100 idle connections press on
// it (the window then runs in a child process of this program, with the
// limit lowered there, the connections coming from here).
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../remote/server_support.hpp"
#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "remote/remote_server.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

extern char** environ;

using namespace tamso;
using namespace tamso::testing;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

// A tools/call request's text.
std::string tool_request(const std::string& name, const Record& args) {
    return Record{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", Record{{"name", name}, {"arguments", args}}}}
        .dump();
}

remote_test::Headers with_token(int port, const std::string& token) {
    return {{"Host", "127.0.0.1:" + std::to_string(port)},
            {"Authorization", "Bearer " + token},
            {"Content-Type", "application/json"}};
}

// A JPEG as a whole: its start and end markers.
bool whole_jpeg(const fs::path& p) {
    const std::string b = read_file(p);
    return b.size() > 4 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
           static_cast<unsigned char>(b[b.size() - 2]) == 0xFF && static_cast<unsigned char>(b[b.size() - 1]) == 0xD9;
}

// ---- The window and its endpoint in this process -------------------------------------

class RemoteEndpointWindow : public TabWindowTest<IVTab, &TamsoApp::iv_tab> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
        const std::string url = win->_remote().start("127.0.0.1", 0);
        port = std::stoi(url.substr(url.rfind(':') + 1));
        token = win->_remote().token();
    }
    void TearDown() override {
        if (win) win->close();
        shut(true);
        TabWindowTest::TearDown();
    }
    // A tool's structured answer, asked from another thread while the
    // window's loop runs here; a failure as {"error": text}.
    Record tool(const std::string& name, const Record& args = Record::object()) {
        std::atomic<bool> done{false};
        Record out;
        std::thread client([&] {
            try {
                remote_test::Client c(port);
                const Record r = c.send(http::verb::post, "/mcp", with_token(port, token), tool_request(name, args)).json();
                const Record& result = r.at("result");
                out = result.at("isError").get<bool>() ? Record{{"error", result.at("content").at(0).at("text")}}
                                                       : result.at("structuredContent");
            } catch (const std::exception& e) {
                out = Record{{"error", std::string("client failed: ") + e.what()}};
            }
            done = true;
        });
        const bool answered = QTest::qWaitFor([&] { return done.load(); }, 120000);
        client.join();
        EXPECT_TRUE(answered);
        return out;
    }
    // The run's final status, by waits of the client.
    Record wait_end(const std::string& id) {
        Record s;
        for (int k = 0; k < 5; ++k) {
            s = tool("wait", Record{{"run_id", id}, {"timeout_s", 60}});
            if (s.value("state", "") != "running") break;
        }
        return s;
    }

    int port = 0;
    std::string token;
};

// An engine that stops its run on an error of its own fails the run, with
// that error among the errors; a stop from outside aborts it.
TEST_F(RemoteEndpointWindow, ARunItsEngineStoppedOnAnOverRangeReadingFailed) {
    struct Case {
        const char* what;
        std::string tool;
        Record args;
        int readings;  // of channel 1 before it reads over range
    };
    auto* seq = qobject_cast<PulseSequenceTab*>(win->pulse_seq_tab);
    ASSERT_NE(seq, nullptr);
    seq->le_dir->setText(home.qstr("seq"));
    Record items = Record::array();
    for (int k = 0; k < 8; ++k) items.push_back(Record{{"v", 0.1 + 0.01 * k}});
    const std::vector<Case> cases{
        // AUTO range: a fixed range set at the start would end the fault.
        {"an I-V run", "run_iv", Record{{"v_stop", 1.0}, {"v_step", 0.1}, {"range", nullptr}}, 6},
        {"a pulse sequence", "run_sequence",
         Record{{"items", items}, {"ch1_role", "pulse"}, {"ch2_role", "off"}, {"read_channel", 1},
                {"pulse_width", 0.002}, {"pulse_interval", 0.01}, {"range", nullptr}},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim.over_range_after(1, c.readings);
        const Record started = tool(c.tool, c.args);
        ASSERT_TRUE(started.contains("run_id")) << started.dump();
        const Record end = wait_end(started.at("run_id").get<std::string>());
        EXPECT_EQ(end.value("state", ""), "failed") << end.dump();
        bool named = false;
        for (const auto& e : end.value("errors", Record::array()))
            named = named || e.get<std::string>().find("Reading over range") != std::string::npos;
        EXPECT_TRUE(named) << end.dump();
        sim.over_range_after(1, -1);
    }

    // The operator's Abort, and the client's, still abort.
    auto held = std::make_shared<HeldResistor>(0.25);
    sim.set_model(held);
    for (const bool by_client : {false, true}) {
        SCOPED_TRACE(by_client ? "the client's abort" : "the operator's Abort");
        const Record started = tool("run_iv", Record{{"v_stop", 2.0}, {"v_step", 0.05}});
        ASSERT_TRUE(started.contains("run_id")) << started.dump();
        const std::string id = started.at("run_id").get<std::string>();
        ASSERT_TRUE(QTest::qWaitFor([&] { return tool("status", Record{{"run_id", id}}).value("n_points", 0) >= 2; },
                                    60000));
        if (by_client)
            EXPECT_EQ(tool("abort").value("aborted", false), true);
        else
            win->iv_tab->btn_abort->click();
        held->release();
        EXPECT_EQ(wait_end(id).value("state", ""), "aborted");
        held = std::make_shared<HeldResistor>(0.25);
        sim.set_model(held);
    }
    held->release();
}

// Turn off while clients wait on a run whose reading the instrument holds:
// each waiting client is told that remote control was turned off (503, a
// JSON-RPC error with its request's id) rather than closed without an
// answer; the run is left to the Abort that Turn off presses, and ends
// aborted once the reading comes.
TEST_F(RemoteEndpointWindow, TurnOffTellsTheWaitingClientsAndTheRunEndsAsItsAbortEndsIt) {
    auto held = std::make_shared<HeldResistor>(0.25);
    sim.set_model(held);
    const Record started = tool("run_iv", Record{{"v_stop", 2.0}, {"v_step", 0.05}});
    ASSERT_TRUE(started.contains("run_id")) << started.dump();
    const std::string id = started.at("run_id").get<std::string>();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return tool("status", Record{{"run_id", id}}).value("n_points", 0) >= 2; }, 60000));
    constexpr int WAITS = 12;
    std::vector<remote_test::Reply> replies(WAITS);
    std::vector<std::thread> waiters;
    for (int k = 0; k < WAITS; ++k)
        waiters.emplace_back([&, k] {
            try {
                remote_test::Client c(port);
                replies[k] = c.send(http::verb::post, "/mcp", with_token(port, token),
                                    Record{{"jsonrpc", "2.0"}, {"id", 100 + k}, {"method", "tools/call"},
                                           {"params", Record{{"name", "wait"},
                                                             {"arguments", Record{{"run_id", id}, {"timeout_s", 60}}}}}}
                                        .dump());
            } catch (const std::exception&) {
                // closed without an answer: status 0 below
            }
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return win->_remote_registry->waiting() >= WAITS; }, 60000));
    win->_remote().stop();  // as the dialog's Turn off does
    for (auto& t : waiters) t.join();
    for (int k = 0; k < WAITS; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(replies[k].status, 503u) << "(0: closed without an answer) " << replies[k].body;
        if (replies[k].status != 503) continue;
        const Record r = replies[k].json();
        EXPECT_EQ(r.at("id"), 100 + k);
        EXPECT_EQ(r.at("error").at("message"), "remote control was turned off");
    }
    held->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win->iv_tab->running(); }, 60000));
    EXPECT_EQ(win->_remote_registry->status(id).at("state"), "aborted");
}

// ---- The window in a child process with the usual desktop limit -----------------------

constexpr rlim_t CHILD_DESCRIPTORS = 1024;
constexpr int IDLE_CONNECTIONS = 1100;

void write_text(const fs::path& p, const std::string& text) {
    const fs::path part = p.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary);
        out << text;
    }
    fs::rename(part, p);  // whole or not at all for the reader
}

// This program again, running only the serving half below.
pid_t spawn_serving_child(const fs::path& dir) {
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> kvs;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("XDG_DATA_HOME=", 0) != 0) kvs.emplace_back(*e);
    kvs.push_back("TAMSO_REMOTE_LOAD_DIR=" + dir.string());
    // A save's fall-back folder stays in the test's own folder too.
    kvs.push_back("XDG_DATA_HOME=" + (dir / "xdg").string());
    std::vector<char*> envp;
    for (auto& kv : kvs) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string a1 = "--gtest_filter=RemoteLoadChild.DISABLED_Serve";
    std::string a2 = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), a1.data(), a2.data(), nullptr};
    const std::string out = (dir / "child.out").string(), err = (dir / "child.err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Idle connections without a token, held open from this side.
class IdleCrowd {
public:
    explicit IdleCrowd(int port) : port_(port) {}
    // Drops the connections held, then opens n new ones.
    void renew(int n) {
        sockets_.clear();
        for (int k = 0; k < n; ++k) {
            auto s = std::make_unique<boost::asio::ip::tcp::socket>(io_);
            boost::system::error_code ec;
            s->connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
            if (ec) {
                ++failed;
                continue;
            }
            sockets_.push_back(std::move(s));
        }
    }
    int failed = 0;

private:
    int port_;
    boost::asio::io_context io_;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets_;
};

TEST(RemoteLoadWindow, IdleConnectionsAtTheDescriptorLimitLeaveTheRunItsFilesAndTheClientItsAnswers) {
    // This side holds the idle connections: it needs more than the child.
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const rlim_t wanted = 4 * IDLE_CONNECTIONS;
    if (rl.rlim_cur < wanted && rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 2 * IDLE_CONNECTIONS + 64)
        GTEST_SKIP() << "the descriptor limit of this test (" << rl.rlim_max << ") is too low to hold the connections";
    const rlimit before = rl;
    if (rl.rlim_cur < wanted) {
        rl.rlim_cur = (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= wanted) ? wanted : rl.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    struct Restore {
        rlimit r;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
    } restore{before};

    TempDir dir;
    const pid_t pid = spawn_serving_child(dir.path());
    ASSERT_GT(pid, 0);
    struct Reap {
        pid_t pid;
        fs::path quit;
        int status = -1;
        bool reaped = false;
        // Asks the child to end; after a minute it is killed.
        void end() {
            if (reaped) return;
            write_text(quit, "quit");
            for (int k = 0; k < 600 && !reaped; ++k) {
                if (::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
                else std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!reaped) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                reaped = true;
                status = -1;
            }
        }
        ~Reap() { end(); }
    } reap{pid, dir.path() / "quit"};

    // The child names its endpoint once it serves (or fails).
    const fs::path endpoint = dir.path() / "endpoint.txt";
    for (int k = 0; k < 1200 && !fs::exists(endpoint); ++k) {
        if (::waitpid(pid, &reap.status, WNOHANG) == pid) {
            reap.reaped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(fs::exists(endpoint)) << read_file(dir.path() / "child.out") << read_file(dir.path() / "child.err");
    const auto lines = split_lines(read_file(endpoint));
    ASSERT_EQ(lines.size(), 3u) << read_file(endpoint);
    const int port = std::stoi(lines[0]);
    const std::string token = lines[1];
    EXPECT_EQ(lines[2], std::to_string(connection_bound(CHILD_DESCRIPTORS))) << "the bound the child's endpoint holds";

    auto call = [&](const std::string& name, const Record& args) {
        remote_test::Client c(port);
        const Record r = c.send(http::verb::post, "/mcp", with_token(port, token), tool_request(name, args)).json();
        const Record& result = r.at("result");
        EXPECT_FALSE(result.at("isError").get<bool>()) << r.dump();
        return result.value("structuredContent", Record::object());
    };
    // A ping with the token on a fresh connection, and how long it took.
    auto timed_ping = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        remote_test::Client c(port);
        const auto r = c.send(http::verb::post, "/mcp", with_token(port, token),
                              R"({"jsonrpc": "2.0", "id": 7, "method": "ping"})");
        EXPECT_EQ(r.status, 200u);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };

    IdleCrowd crowd(port);
    crowd.renew(IDLE_CONNECTIONS);
    EXPECT_LE(timed_ping(), 2.0) << "a client with the token waited on the crowd";

    const Record started = call("run_iv", Record{{"v_stop", 1.0}, {"v_step", 0.02}});
    ASSERT_TRUE(started.contains("run_id")) << started.dump();
    const std::string id = started.at("run_id").get<std::string>();
    crowd.renew(IDLE_CONNECTIONS);  // the crowd presses while the run goes on and saves
    Record status;
    for (int k = 0; k < 5; ++k) {
        status = call("wait", Record{{"run_id", id}, {"timeout_s", 60}});
        if (status.value("state", "") != "running") break;
    }
    EXPECT_EQ(status.value("state", ""), "done") << status.dump();

    crowd.renew(IDLE_CONNECTIONS);
    EXPECT_LE(timed_ping(), 2.0) << "a client with the token waited on the crowd";
    EXPECT_EQ(crowd.failed, 0);

    const Record result = call("result", Record{{"run_id", id}});
    for (const auto& line : result.at("summary").at("bench_log"))
        EXPECT_EQ(line.get<std::string>().find("failed"), std::string::npos) << line.dump();
    const auto files = result.at("files").get<std::vector<std::string>>();
    ASSERT_EQ(files.size(), 3u) << result.dump();
    const int n = result.at("n_points").get<int>();
    EXPECT_EQ(n, 51);
    EXPECT_EQ(split_lines(read_file(files[0])).size(), static_cast<std::size_t>(n) + 1) << files[0];
    EXPECT_TRUE(whole_jpeg(files[1])) << files[1];
    const std::string md = read_file(files[2]);
    const std::string tail = "## Remote\n- **Started by**: remote 127.0.0.1 (MCP)\n- **Run id**: " + id + "\n";
    ASSERT_GT(md.size(), tail.size());
    EXPECT_EQ(md.substr(md.size() - tail.size()), tail);
    EXPECT_TRUE(files_with_prefix(fs::path(files[0]).parent_path(), "").size() == 3u)
        << "a partial file or another file was left beside the run's three";

    reap.end();
    ASSERT_TRUE(WIFEXITED(reap.status)) << read_file(dir.path() / "child.err");
    EXPECT_EQ(WEXITSTATUS(reap.status), 0) << read_file(dir.path() / "child.out") << read_file(dir.path() / "child.err");
}

}  // namespace

// Not a test of its own: the serving half, run by the test above in a child
// process. The window with the usual desktop descriptor limit, connected to
// the simulated instrument, its endpoint on until told to quit.
TEST(RemoteLoadChild, DISABLED_Serve) {
    const char* where = std::getenv("TAMSO_REMOTE_LOAD_DIR");
    if (!where) GTEST_SKIP() << "runs only as a child process";
    const fs::path dir(where);
    int rc = 0;
    {
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = std::min<rlim_t>(CHILD_DESCRIPTORS, rl.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            std::fprintf(stderr, "could not lower the descriptor limit\n");
            std::_Exit(3);
        }
        ScopedSettings settings;
        app()->setQuitOnLastWindowClosed(false);
        detail::set_app_dir_override((dir / "app").string());
        set_port_lister([] { return std::vector<PortInfo>{}; });
        sim::SimInstrument sim;
        auto win = std::make_unique<TamsoApp>(test_table(nullptr, {}, true));
        win->show_info = [](const QString&, const QString&) {};
        win->show_warning = [](const QString&, const QString&) {};
        win->iv_tab->le_dir->setText(QString::fromStdString((dir / "out").string()));
        win->resize(1200, 800);
        win->show();
        connect_as_operator(*win, sim.port());
        std::shared_ptr<TamsoSession> session = win->session;
        if (!session) {
            std::fprintf(stderr, "the window did not connect\n");
            std::_Exit(4);
        }
        RemoteServer& srv = win->_remote();
        const std::string url = srv.start("127.0.0.1", 0);
        write_text(dir / "endpoint.txt", url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1) + "\n" +
                                             srv.token() + "\n" + std::to_string(srv.connection_bound()) + "\n");
        if (!QTest::qWaitFor([&] { return fs::exists(dir / "quit"); }, 300000)) rc = 5;
        win->close();
        for (MeasurementTab* tab : win->_measurement_tabs)
            if (!QTest::qWaitFor([&] { return !(tab->worker() && tab->worker()->isRunning()); }, 60000)) rc = 6;
        win.reset();
        session->close();
        set_port_lister({});
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
