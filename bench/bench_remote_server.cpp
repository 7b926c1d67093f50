// The remote endpoint over loopback: tools/call of status (the token gate,
// the HTTP checks, JSON-RPC, the dispatch, a registry read, the answer's two
// forms) on one keep-alive connection and on 50 connections at once, beside
// a floor measured in the same run: ping, a fixed answer after the same gate
// and checks.
//
// The two are measured in pairs, at once, each side on an endpoint of its
// own, so that both see the same moment of a loaded machine (paired.hpp): pairs of a
// thousand requests each way on one connection, of fifty a connection on
// fifty; at least nine, then more until the median's interval clears the
// target (BENCH_REMOTE_SERVER_PAIRS, _MAX_PAIRS and _MAX_S bound them).
// Judged on wall time: the server's work runs on its own threads, and the
// goal is the rate a client gets. Printed at the end, per case: requests per second, median and
// 99th-percentile latency, failed requests (expected 0), and the median of
// the pairs' ratios (the status side's time over the floor's) with its
// spread.
//
// Target (ours): a status call at most 2 times the floor's cost (floor rate
// over status rate) on one connection and on fifty, with no failed request:
// the tool's own work (a registry read, the answer's two forms) should not
// outweigh the gate and the HTTP handling every request pays.
#include <benchmark/benchmark.h>

#include "bench_verdict.hpp"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "paired.hpp"
#include "remote/remote_server.hpp"

using namespace tamso;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// No call measured here goes to the window.
class IdleBench : public RemoteBench {
public:
    Record bench_status() override { return Record::object(); }
    RunRecordPtr start_run(const Prepared&, const std::string&) override { throw ToolError("not here"); }
    bool abort_remote_run() override { return false; }
};

struct Endpoint {
    IdleBench bench;
    RunRegistry reg;
    RemoteServer server{bench, reg, [](std::function<void()>) {}};
    int port = 0;
    std::string run_id;
    Endpoint() {
        run_id = reg.begin(prepare("iv"), "remote")->run_id;
        const std::string url = server.start("127.0.0.1", 0);
        port = std::stoi(url.substr(url.rfind(':') + 1));
    }
    ~Endpoint() { server.stop(); }
};

// The status calls and the floor's pings each go to an endpoint of their
// own, so that the two sides of a pair can run at once.
Endpoint& endpoint(bool floor) {
    static Endpoint status_side, floor_side;
    return floor ? floor_side : status_side;
}

std::string body_for(bool floor) {
    const Endpoint& e = endpoint(floor);
    if (floor) return R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
    return R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "status", "arguments": {"run_id": ")" +
           e.run_id + R"("}}})";
}

// One keep-alive connection sending `n` requests; latencies in seconds.
void client_loop(int n, bool floor, std::vector<double>& latencies, std::atomic<int>& failed) {
    Endpoint& e = endpoint(floor);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(e.port)});
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    http::request<http::string_body> req{http::verb::post, "/mcp", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(e.port));
    req.set(http::field::authorization, "Bearer " + e.server.token());
    req.set(http::field::content_type, "application/json");
    req.body() = body_for(floor);
    req.prepare_payload();
    boost::beast::flat_buffer buffer;
    for (int k = 0; k < n; ++k) {
        const auto t0 = Clock::now();
        boost::system::error_code ec;
        http::write(socket, req, ec);
        http::response<http::string_body> res;
        if (!ec) http::read(socket, buffer, res, ec);
        latencies.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        const bool ok = !ec && res.result_int() == 200 && res.body().find("\"isError\":true") == std::string::npos &&
                        res.body().find("\"error\"") == std::string::npos;
        if (!ok) ++failed;
        if (ec) return;
    }
}

struct Outcome {
    double rate = 0, median = 0, p99 = 0;
    int failed = 0;
};
std::map<std::string, Outcome> outcomes;

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

// One side's requests over `connections` connections at once: the wall
// time they took, their latencies added to `all`.
double one_side(int connections, int n, bool floor, std::vector<double>& all, std::atomic<int>& failed) {
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(connections));
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c)
        threads.emplace_back([&, c] { client_loop(n, floor, lat[static_cast<std::size_t>(c)], failed); });
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    return wall;
}

constexpr double RATIO_TARGET = 2.0;
std::map<std::string, benchpair::Spread> ratios_of;  // by " x1", " x50"
std::map<std::string, std::string> stopped_of;       // why no more pairs were taken, by " x1", " x50"

// The status calls and the floor's pings in pairs, at once, each on its
// own endpoint: each pair's ratio is the status side's wall time over the floor's (the floor's rate
// over the status call's).
void run_pairs(benchmark::State& state, int connections) {
    const int n = connections == 1 ? 1000 : 50;
    std::vector<double> status_lat, floor_lat, status_wall, floor_wall;
    std::atomic<int> status_failed{0}, floor_failed{0};
    benchpair::Paired paired;
    const benchpair::Budget budget = benchpair::budget_from_env("BENCH_REMOTE_SERVER", {9, 41, 120});
    for (auto _ : state)
        paired = benchpair::until_decided(
            RATIO_TARGET, budget,
            [&] {
                status_wall.push_back(one_side(connections, n, false, status_lat, status_failed));
                return status_wall.back();
            },
            [&] {
                floor_wall.push_back(one_side(connections, n, true, floor_lat, floor_failed));
                return floor_wall.back();
            },
            benchpair::Turns::side_by_side);
    const std::string conns = connections == 1 ? " x1" : " x50";
    auto outcome = [&](const std::vector<double>& lat, const std::vector<double>& wall, int failed) {
        Outcome o;
        double sum = 0;
        for (double w : wall) sum += w;
        o.rate = sum > 0 ? static_cast<double>(lat.size()) / sum : 0.0;
        o.median = quantile(lat, 0.5);
        o.p99 = quantile(lat, 0.99);
        o.failed = failed;
        return o;
    };
    outcomes["status" + conns] = outcome(status_lat, status_wall, status_failed);
    outcomes["floor" + conns] = outcome(floor_lat, floor_wall, floor_failed);
    ratios_of[conns] = benchpair::spread_of(paired.ratios);
    stopped_of[conns] = paired.stopped;
    state.counters["status_req_per_s"] = outcomes["status" + conns].rate;
    state.counters["floor_req_per_s"] = outcomes["floor" + conns].rate;
    state.counters["ratio"] = ratios_of[conns].median;
}

void BM_StatusVsFloor(benchmark::State& state) { run_pairs(state, static_cast<int>(state.range(0))); }

BENCHMARK(BM_StatusVsFloor)->Arg(1)->Arg(50)->ArgName("connections")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-12s %12s %12s %12s %8s\n", "case", "req/s", "median us", "p99 us", "failed");
    for (const auto& [name, o] : outcomes)
        std::printf("%-12s %12.0f %12.1f %12.1f %8d\n", name.c_str(), o.rate, o.median * 1e6, o.p99 * 1e6, o.failed);
    benchverdict::Verdict verdict;
    for (const char* conns : {" x1", " x50"}) {
        const auto s = outcomes.find(std::string("status") + conns);
        const auto f = outcomes.find(std::string("floor") + conns);
        const auto r = ratios_of.find(conns);
        if (s == outcomes.end() || f == outcomes.end() || r == ratios_of.end()) continue;
        const int failed = s->second.failed + f->second.failed;
        const benchpair::Standing st = benchpair::at_most(r->second, RATIO_TARGET);
        std::printf("status over floor%s, paired, on wall time: %s; failed %d; %s (%s; %s)\n", conns,
                    benchpair::text(r->second, "%.2fx").c_str(), failed, benchpair::said(st),
                    benchpair::why(r->second, RATIO_TARGET, "%.2fx").c_str(), stopped_of[conns].c_str());
        verdict.add(benchverdict::fmt("status%s on wall time ", conns) + benchpair::text(r->second, "%.2fx") +
                        " [" + benchpair::said(st) + ": " + benchpair::why(r->second, RATIO_TARGET, "%.2fx") + "; " +
                        stopped_of[conns] + "]" + benchverdict::fmt(" the floor, %d failed", failed),
                    benchverdict::fmt("at most %.1fx, none failed", RATIO_TARGET),
                    st == benchpair::Standing::met && failed == 0);
    }
    verdict.print("remote status call against the ping floor",
                  benchverdict::fmt("at most %.1fx, none failed", RATIO_TARGET));
    return 0;
}
