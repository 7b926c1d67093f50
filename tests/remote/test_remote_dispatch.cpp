// Tool calls through the endpoint against a stand-in bench: the catalogue,
// the shape of every result, each tool's argument checks in their order,
// and the bridge to the window's thread with its time limit.
#include <utility>  // before Asio, whose awaitable uses std::exchange

#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "remote/remote_catalogue.hpp"
#include "remote/remote_dispatch.hpp"
#include "remote_support.hpp"
#include "server_support.hpp"

using namespace tamso;
using namespace remote_test;

namespace {

// A run of the I-V kind with `n` points filed, finished or still running.
RunRecordPtr filed_run(RunRegistry& reg, int n, bool finish) {
    const RunRecordPtr rec = reg.begin(prepare("iv"), "remote");
    auto rep = reg.reporter(rec);
    for (int k = 0; k < n; ++k) rep->point(PointRecord{{"v", 0.01 * k}, {"i", 1e-6 * k}});
    if (finish) reg.finish(rec, true, false);
    return rec;
}

// Ends `rec` as soon as any wait blocks on the registry, until stopped: a
// wait that blocked then reports the run's end.
class EndOnWait {
public:
    EndOnWait(RunRegistry& reg, const RunRecordPtr& rec)
        : thread_([this, &reg, rec] {
              while (!stopped_) {
                  if (reg.waiting() > 0) {
                      reg.finish(rec, true, false);
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~EndOnWait() { stop(); }
    void stop() {
        stopped_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

}  // namespace

// ---- Catalogue --------------------------------------------------------------------------

TEST_F(ServerTest, ToolsListIsTheWholeCatalogueInItsOrder) {
    const Record r = rpc("tools/list", Record{{"cursor", "next-page"}});
    const Record& tools = r.at("result").at("tools");
    EXPECT_FALSE(r.at("result").contains("nextCursor"));
    ASSERT_EQ(tools.size(), 24u);
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t.at("name"));
    std::vector<std::string> expected{"instrument_status"};
    for (const char* k : KINDS) {
        expected.push_back(std::string("dry_run_") + k);
        expected.push_back(std::string("run_") + k);
    }
    for (const char* n : {"wait", "status", "result", "get_data", "abort"}) expected.push_back(n);
    EXPECT_EQ(names, expected);
    for (const auto& t : tools) {
        SCOPED_TRACE(t.at("name").get<std::string>());
        std::vector<std::string> members;
        for (const auto& [k, v] : t.items()) members.push_back(k);
        EXPECT_EQ(members, (std::vector<std::string>{"name", "description", "inputSchema", "annotations"}));
        const std::string d = t.at("description");
        EXPECT_NE(d.front(), ' ');
        EXPECT_NE(d.back(), ' ');
        const Record& a = t.at("annotations");
        if (a.at("readOnlyHint") == true) {
            EXPECT_EQ(a, (Record{{"readOnlyHint", true}, {"destructiveHint", false}}));
        } else {
            EXPECT_EQ(a, (Record{{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", false},
                                 {"openWorldHint", false}}));
        }
    }
    for (std::size_t k = 0; k < KINDS.size(); ++k) {
        const Record& dry = tools[1 + 2 * k];
        const Record& run = tools[2 + 2 * k];
        EXPECT_EQ(dry.at("inputSchema"), run.at("inputSchema"));
        EXPECT_EQ(dry.at("inputSchema"), input_schema(KINDS[k]));
        EXPECT_EQ(run.at("annotations").at("readOnlyHint"), false);
    }
    EXPECT_EQ(tools[1].at("description"),
              DESCRIPTIONS("iv") + " Checks the parameters and returns the set-points and point count without "
                                   "touching the instrument. Omitted fields take the default shown in the schema.");
    const Record empty = {{"type", "object"}, {"properties", Record::object()}, {"required", Record::array()},
                          {"additionalProperties", false}};
    EXPECT_EQ(form(tools[0].at("inputSchema")), form(empty));
    EXPECT_EQ(form(tools[23].at("inputSchema")), form(empty));
    EXPECT_EQ(form(tools[19].at("inputSchema").at("properties").at("timeout_s")),
              R"({"type": "number", "minimum": 0, "maximum": 60.0, "default": 30, "description": "Return early when the run ends."})");
    EXPECT_EQ(form(tools[22].at("inputSchema")),
              R"({"type": "object", "properties": {"run_id": {"type": "string", "description": "As returned by )"
              R"(run_<kind>."}, "offset": {"type": "integer", "minimum": 0, "default": 0}, "limit": {"type": )"
              R"("integer", "minimum": 1, "maximum": 500, "default": 500}, "max_points": {"type": "integer", )"
              R"("minimum": 2, "maximum": 500, "description": "Instead of a page: the whole run reduced to at most )"
              R"(this many points, keeping peaks."}}, "required": ["run_id"], "additionalProperties": false})");
    const Record& data = tools[22].at("inputSchema").at("properties");
    EXPECT_FALSE(data.at("max_points").contains("default"));
    EXPECT_EQ(data.at("limit").at("default"), data.at("limit").at("maximum"));
    EXPECT_EQ(tools[22].at("inputSchema").at("required"), Record::array({"run_id"}));
}

// ---- Result shape -----------------------------------------------------------------------

TEST_F(ServerTest, AnswersCarryTheirJsonTextAndTheRecordItself) {
    bench.status = Record{{"name", "Ohm – Ω"}, {"reading", std::numeric_limits<double>::quiet_NaN()}, {"n", 3}};
    const Record r = call("instrument_status", Record{{"ignored", 1}});
    EXPECT_EQ(r.at("isError"), false);
    ASSERT_EQ(r.at("content").size(), 1u);
    EXPECT_EQ(form(r.at("content").at(0)),
              R"({"type": "text", "text": "{\"name\": \"Ohm \\u2013 \\u03a9\", \"reading\": NaN, \"n\": 3}"})");
    // Strict JSON beside it: the number that is not one is null.
    EXPECT_EQ(form(r.at("structuredContent")), R"({"name": "Ohm \u2013 \u03a9", "reading": null, "n": 3})");
    EXPECT_EQ(bench.off_thread, 0);
}

TEST_F(ServerTest, RefusalsAndFailuresAreErrorResultsWithTheirTextAlone) {
    server.stop();
    start(LabLimits(5.0, std::nullopt));
    struct Case {
        const char* tool;
        Record args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"foo", Record::object(), "unknown tool 'foo'"},
        {"it's", Record::object(), "unknown tool \"it's\""},
        {"a\nb", Record::object(), "unknown tool 'a\\nb'"},
        {"dry_run_iv", Record{{"v_stop", 6}}, "v_stop=6 V exceeds this lab's remote limit of ±5 V"},
        {"run_nope", Record::object(), "unknown tool 'run_nope'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const Record r = call(c.tool, c.args);
        EXPECT_EQ(r.at("isError"), true);
        EXPECT_FALSE(r.contains("structuredContent"));
        EXPECT_EQ(r.at("content"), Record::array({Record{{"type", "text"}, {"text", c.text}}}));
    }
    const std::string long_name(1000, 'x');
    const std::string text = refusal(long_name);
    EXPECT_EQ(text, "unknown tool " + excerpt(long_name));
    EXPECT_LT(text.size(), 300u);

    bench.status_failure = [] { throw std::runtime_error("the window broke"); };
    EXPECT_EQ(refusal("instrument_status"), "internal error in instrument_status: RuntimeError: the window broke");
    bench.status_failure = [] { throw ToolError("no instrument connected"); };
    EXPECT_EQ(refusal("instrument_status"), "no instrument connected");
}

TEST_F(ServerTest, ArgumentsMissingNullOrEmptyReachTheToolAsAnEmptyMap) {
    for (const char* params : {R"({"name": "dry_run_iv"})", R"({"name": "dry_run_iv", "arguments": null})",
                               R"({"name": "dry_run_iv", "arguments": {}})"}) {
        SCOPED_TRACE(params);
        const Reply r =
            post(std::string(R"({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": )") + params + "}");
        ASSERT_EQ(r.status, 200u);
        const Record result = r.json().at("result");
        EXPECT_EQ(result.at("isError"), false);
        EXPECT_EQ(result.at("structuredContent"), dry_run("iv"));
    }
}

// ---- Dispatch ---------------------------------------------------------------------------

TEST_F(ServerTest, ArgumentChecksInTheirOrder) {
    const RunRecordPtr done = filed_run(reg, 3, true);
    const std::string id = done->run_id;
    const std::string no_run = "no run 'run-99'; runs kept: " + id;
    struct Case {
        const char* tool;
        const char* args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"wait", R"({"timeout_s": "x"})", "run_id is required"},
        {"wait", R"({"run_id": "RUN", "timeout_s": true})", "timeout_s must be a number"},
        {"wait", R"({"run_id": "RUN", "timeout_s": "30"})", "timeout_s must be a number"},
        {"wait", R"({"run_id": "RUN", "timeout_s": null})", "timeout_s must be a number"},
        {"wait", R"({"run_id": "run-99"})", no_run},
        {"status", R"({})", "run_id is required"},
        {"status", R"({"run_id": null})", "run_id is required"},
        {"status", R"({"run_id": ""})", "run_id is required"},
        {"status", R"({"run_id": 5})", "run_id is required"},
        {"status", R"({"run_id": "run-99"})", no_run},
        {"result", R"({"run_id": ["RUN"]})", "run_id is required"},
        {"result", R"({"run_id": "run-99"})", no_run},
        {"get_data", R"({"offset": 2.5})", "run_id is required"},
        {"get_data", R"({"run_id": "RUN", "offset": 2.5, "limit": "x"})", "offset must be a whole number"},
        {"get_data", R"({"run_id": "RUN", "offset": true})", "offset must be a whole number"},
        {"get_data", R"({"run_id": "RUN", "offset": "0"})", "offset must be a whole number"},
        {"get_data", R"({"run_id": "RUN", "limit": 10.0, "max_points": "x"})", "limit must be a whole number"},
        {"get_data", R"({"run_id": "RUN", "max_points": [2]})", "max_points must be a whole number"},
        {"get_data", R"({"run_id": "run-99", "offset": -1})", no_run},
        {"get_data", R"({"run_id": "RUN", "offset": -1})", "offset must be >= 0"},
        {"run_iv", R"({"v_step": "fast"})", "v_step must be a number"},
        {"dry_run_iv", R"({"bogus": 1})", "unknown parameter(s) for iv: bogus"},
    };
    for (const auto& c : cases) {
        std::string args = c.args;
        if (const auto at = args.find("RUN"); at != std::string::npos) args.replace(at, 3, id);
        SCOPED_TRACE(std::string(c.tool) + " " + args);
        EXPECT_EQ(refusal(c.tool, Record::parse(args)), c.text);
    }
    EXPECT_EQ(bench.start_calls, 0) << "a refused run never reaches the bench";
}

TEST_F(ServerTest, GetDataPagesAndReducedViews) {
    const std::string id = filed_run(reg, 1200, true)->run_id;
    struct Case {
        const char* args;
        std::size_t points;
        bool reduced;
    };
    const std::vector<Case> cases = {
        {R"({})", 500, false},
        {R"({"offset": null, "limit": null})", 500, false},
        {R"({"max_points": null})", 500, false},
        {R"({"limit": 0})", 1, false},
        {R"({"limit": 100000})", 500, false},
        {R"({"offset": 1000, "limit": 500})", 200, false},
        {R"({"offset": 5000})", 0, false},
        {R"({"offset": 99999999999999999999})", 0, false},
        {R"({"max_points": 1})", 2, true},
        {R"({"max_points": 100000})", 500, true},  // at most
        {R"({"max_points": 10, "offset": -1})", 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Record args = Record::parse(c.args);
        args["run_id"] = id;
        const Record r = call("get_data", args);
        if (r.value("isError", false) && std::string(c.args).find("9999") != std::string::npos) {
            // A whole number too large for any integer is a real to a JSON parser.
            EXPECT_EQ(r.at("content").at(0).at("text"), "offset must be a whole number");
            continue;
        }
        const Record a = r.at("structuredContent");
        if (c.reduced) {
            EXPECT_LE(a.at("points").size(), c.points);
            EXPECT_GE(a.at("points").size(), 2u);
            EXPECT_EQ(a.at("decimated_to"), a.at("points").size());
        } else {
            EXPECT_EQ(a.at("points").size(), c.points);
        }
        EXPECT_EQ(a.at("n_total"), 1200);
        EXPECT_EQ(a.contains("decimated_to"), c.reduced);
    }
}

TEST_F(ServerTest, RunAnswersAtOnceWithItsOwnKeysAndTheClientsLabel) {
    const Record a = answer("run_iv", Record{{"v_stop", 0.5}});
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "kind", "state", "n_points", "warnings", "next"}));
    EXPECT_EQ(a.at("kind"), "iv");
    EXPECT_EQ(a.at("state"), "running");
    EXPECT_EQ(a.at("next"), "call wait with this run_id");
    EXPECT_EQ(a.at("n_points"), dry_run("iv", Record{{"v_stop", 0.5}}).at("n_points"));
    EXPECT_EQ(bench.last_client, "remote 127.0.0.1");
    EXPECT_EQ(answer("status", Record{{"run_id", a.at("run_id")}}).at("client"), "remote 127.0.0.1");
    EXPECT_EQ(bench.off_thread, 0);

    const Record dry = answer("dry_run_iv", Record{{"v_stop", 0.5}});
    EXPECT_TRUE(dry.contains("params"));
    EXPECT_TRUE(dry.contains("set_points"));

    // A second start while the first goes: the bench's own refusal, unchanged.
    bench.refusal = "a remote run is already active";
    EXPECT_EQ(refusal("run_iv"), "a remote run is already active");
    EXPECT_EQ(reg.status(a.at("run_id")).at("state"), "running");
}

TEST_F(ServerTest, AbortStopsOnlyARemoteRun) {
    EXPECT_EQ(form(answer("abort", Record{{"whatever", 1}})), R"({"aborted": false, "note": "no remote run was active"})");
    const std::string id = answer("run_iv").at("run_id");
    EXPECT_EQ(form(answer("abort")), R"({"aborted": true, "note": null})");
    EXPECT_EQ(answer("status", Record{{"run_id", id}}).at("state"), "aborted");
}

TEST_F(ServerTest, WaitAnswersWhenTheRunEndsOrAtOnceWhenItHasEnded) {
    const RunRecordPtr rec = filed_run(reg, 2, false);
    Record waited;
    std::thread client([&] {
        waited = answer("wait", Record{{"run_id", rec->run_id}, {"timeout_s", 60}});
    });
    while (reg.waiting() == 0) std::this_thread::yield();
    // Other calls are served while the wait blocks.
    EXPECT_EQ(answer("status", Record{{"run_id", rec->run_id}}).at("state"), "running");
    reg.finish(rec, true, false);
    client.join();
    EXPECT_EQ(waited.at("state"), "done");
    for (const Record& t : {Record(0), Record(-5), Record(2.5)}) {
        SCOPED_TRACE(t.dump());
        EXPECT_EQ(answer("wait", Record{{"run_id", rec->run_id}, {"timeout_s", t}}).at("state"), "done");
    }
    const RunRecordPtr still = filed_run(reg, 0, false);
    EXPECT_EQ(answer("wait", Record{{"run_id", still->run_id}, {"timeout_s", 0}}).at("state"), "running");
    reg.finish(still, true, false);
}

// No time to wait means no waiting at all: a wait that blocked would see
// the run end (it is ended as soon as any wait blocks) and report that.
TEST_F(ServerTest, WaitWithNoTimeLeftAnswersTheStateAtOnce) {
    for (const Record& t : {Record(0), Record(0.0), Record(-1), Record(-1e9)}) {
        SCOPED_TRACE(t.dump());
        const RunRecordPtr rec = filed_run(reg, 1, false);
        EndOnWait ender(reg, rec);
        const Record waited = answer("wait", Record{{"run_id", rec->run_id}, {"timeout_s", t}});
        ender.stop();
        EXPECT_EQ(waited.at("state"), "running");
        if (reg.status(rec->run_id).at("state") == "running") reg.finish(rec, true, false);
    }
}

// A wait's time runs from its request's arrival, not from when its thread
// comes to it: a request that arrived longer ago than its timeout is
// answered with the state at once. A wait that blocked would see the run end
// (it is ended as soon as any wait blocks) and report that.
TEST(WaitTool, TheTimeSinceTheRequestArrivedCountsAgainstTheWait) {
    FakeGui gui;
    RunRegistry reg;
    FakeBench bench{reg, gui};
    const Carry inline_call = [](std::function<Record()> fn) -> boost::asio::awaitable<Record> { co_return fn(); };
    DispatchEnv env{bench, reg, LabLimits{}, inline_call, inline_call, [] { return false; }};
    struct Case {
        double arrived_s_ago, timeout_s;
        const char* state;
    };
    for (const Case& c : std::vector<Case>{{61.0, 60.0, "running"}, {30.0, 20.0, "running"}, {0.0, 60.0, "done"}}) {
        SCOPED_TRACE(std::to_string(c.arrived_s_ago) + " s ago, " + std::to_string(c.timeout_s) + " s");
        const RunRecordPtr rec = filed_run(reg, 1, false);
        EndOnWait ender(reg, rec);
        const Arrival arrived =
            std::chrono::steady_clock::now() -
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(c.arrived_s_ago));
        boost::asio::io_context io;
        Record waited;
        // The call holds these by reference until it ends.
        const std::string name = "wait", client = "remote";
        const Record args{{"run_id", rec->run_id}, {"timeout_s", c.timeout_s}};
        boost::asio::co_spawn(io, dispatch(env, name, args, client, arrived),
                              [&](std::exception_ptr e, Record r) {
                                  if (e) std::rethrow_exception(e);
                                  waited = std::move(r);
                              });
        io.run();
        ender.stop();
        EXPECT_EQ(waited.value("state", ""), c.state);
        if (reg.status(rec->run_id).at("state") == "running") reg.finish(rec, true, false);
    }
}

// Each wait keeps its own time from its request's arrival, however many
// others wait at once.
TEST_F(ServerTest, TwelveConcurrentWaitsOfFiveSecondsAreAllBackWithinSix) {
    const RunRecordPtr rec = filed_run(reg, 1, false);
    constexpr int N = 12;
    std::vector<double> took(N, -1.0);
    std::vector<std::string> states(N);
    std::vector<std::thread> waiters;
    for (int k = 0; k < N; ++k)
        waiters.emplace_back([&, k] {
            const auto t0 = std::chrono::steady_clock::now();
            const Record r = answer("wait", Record{{"run_id", rec->run_id}, {"timeout_s", 5}});
            took[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            states[k] = r.value("state", "");
        });
    for (auto& w : waiters) w.join();
    for (int k = 0; k < N; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(states[k], "running");
        EXPECT_LT(took[k], 6.0);
        EXPECT_GE(took[k], 4.9);
    }
    reg.finish(rec, true, false);
}

// ---- The bridge -------------------------------------------------------------------------

TEST_F(ServerTest, AWindowThatDoesNotAnswerInTimeNeverRunsTheCallAfterwards) {
    server.set_gui_timeout_for_test(0.2);
    server.stop();
    start();
    gui.hold();
    EXPECT_EQ(refusal("instrument_status"), "the bench app did not answer in time; it may be showing a dialog");
    EXPECT_EQ(refusal("run_iv"), "the bench app did not answer in time; it may be showing a dialog");
    gui.release();
    gui.drain();
    EXPECT_EQ(bench.status_calls, 0);
    EXPECT_EQ(bench.start_calls, 0);
    EXPECT_EQ(reg.active(), nullptr);
    // The window answers again once free.
    EXPECT_EQ(answer("instrument_status"), bench.status);
}

TEST_F(ServerTest, CallsArrivingTogetherRunOneAfterTheOtherOnTheWindowsThread) {
    gui.hold();
    std::vector<std::thread> clients;
    std::vector<Record> answers(4);
    for (int k = 0; k < 4; ++k)
        clients.emplace_back([&, k] { answers[k] = answer("instrument_status"); });
    gui.wait_posted(4);
    gui.release();
    for (auto& c : clients) c.join();
    for (const auto& a : answers) EXPECT_EQ(a, bench.status);
    EXPECT_EQ(bench.status_calls, 4);
    EXPECT_EQ(bench.off_thread, 0);
}

TEST(RemoteDispatch, ClientLabelAndWholeNumberArguments) {
    EXPECT_EQ(_client(std::nullopt), "remote");
    EXPECT_EQ(_client(std::string("192.168.1.20")), "remote 192.168.1.20");
    struct Case {
        const char* args;
        std::optional<std::int64_t> expected;  // nullopt with `refused` for a refusal
        bool refused;
    };
    const std::vector<Case> cases = {
        {R"({})", 7, false},
        {R"({"n": null})", 7, false},
        {R"({"n": -3})", -3, false},
        {R"({"n": 18446744073709551615})", std::numeric_limits<std::int64_t>::max(), false},
        {R"({"n": 10.0})", std::nullopt, true},
        {R"({"n": false})", std::nullopt, true},
        {R"({"n": "4"})", std::nullopt, true},
        {R"({"n": {}})", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Record args = Record::parse(c.args);
        if (c.refused) {
            EXPECT_EQ(refusal([&] { _int(args, "n", 7); }), "n must be a whole number");
        } else {
            EXPECT_EQ(_int(args, "n", 7), c.expected);
        }
    }
    EXPECT_EQ(_int(Record::object(), "n", std::nullopt), std::nullopt);
}
