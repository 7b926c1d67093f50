// The registry of remote runs: ids, one run at a time, the last twenty kept,
// each run's reports, the queries a client makes, and all of it from several
// threads at once.
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "remote_support.hpp"

using namespace tamso;
using namespace remote_test;

namespace {

// The static is built on the first call and shared by the tests, so every run here has the same
// kind, "it", and the same parameters; the language makes that first call safe between threads.
const Prepared& it_run() {
    static const Prepared p = prepare("it", J(R"({"duration": 5, "dt": 0.5})"));
    return p;
}

// A wall clock the test moves by hand.
struct FakeClock {
    // The time sits behind a shared pointer that fn() copies into its lambda. A registry's clock
    // therefore follows later stores to now and stays valid even if the FakeClock is gone first.
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
    RunRegistry::Clock fn() const {
        auto n = now;
        return [n] { return n->load(); };
    }
};

// The point depends on k alone, so a test can build the expected point again from its index
// instead of keeping what it filed.
PointRecord it_point(std::int64_t k) {
    PointRecord pt = Record::object();
    pt["idx"] = k;
    pt["t"] = 0.001 * static_cast<double>(k);
    pt["v_mon"] = 0.5;
    pt["i"] = std::sin(0.01 * static_cast<double>(k)) * 1e-6;
    return pt;
}

// Callers compare the result with a vector, so the order of the keys counts as well as their
// names.
std::vector<std::string> keys_of(const Record& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.items()) out.push_back(k);
    return out;
}

std::string missing(const RunRegistry& reg, const std::string& id) {
    return refusal([&] { reg.status(id); });
}

}  // namespace

TEST(RemoteRegistry, IdsCountUpAndAreNeverReused) {
    RunRegistry reg;
    EXPECT_EQ(reg.active(), nullptr);
    auto r1 = reg.begin(it_run(), "lab-client");
    EXPECT_EQ(r1->run_id, "run-1");
    EXPECT_EQ(r1->client, "lab-client");
    EXPECT_EQ(reg.active(), r1);
    reg.finish(r1, true, false);
    EXPECT_EQ(reg.active(), nullptr);

    auto r2 = reg.begin(it_run());
    EXPECT_EQ(r2->run_id, "run-2");
    EXPECT_EQ(r2->client, "remote");
    // Unlike finish, discard also drops the record from those kept. Both free the active place,
    // and the number stays spent: the next run is run-3.
    reg.discard(r2);
    EXPECT_EQ(reg.active(), nullptr);
    EXPECT_EQ(missing(reg, "run-2"), "no run 'run-2'; runs kept: run-1");

    auto r3 = reg.begin(it_run());
    EXPECT_EQ(r3->run_id, "run-3");
    EXPECT_EQ(refusal([&] { reg.begin(it_run()); }), "busy: run-3 (it) is still running");
    EXPECT_EQ(reg.active(), r3);
    EXPECT_EQ(missing(reg, "run-9"), "no run 'run-9'; runs kept: run-1, run-3");
    reg.finish(r3, false, false);
    EXPECT_EQ(reg.begin(it_run())->run_id, "run-4");  // the refused begin drew no number
    // Discarding a record that is no longer kept is no error.
    EXPECT_NO_THROW(reg.discard(r2));
}

TEST(RemoteRegistry, TheTwentyFirstRunEvictsTheOldestFinishedOne) {
    RunRegistry reg;
    EXPECT_EQ(missing(reg, "run-1"), "no run 'run-1'; runs kept: none");
    // Holding the pointers here keeps the records usable after the registry has let go of them, as
    // runs[0] is below.
    std::vector<RunRecordPtr> runs;
    // Each run must finish before the next begin, which would otherwise be refused as busy. After
    // the loop run-1 to run-20 are kept, all finished.
    for (int k = 0; k < 20; ++k) {
        runs.push_back(reg.begin(it_run()));
        reg.finish(runs.back(), true, false);
    }
    auto r21 = reg.begin(it_run());
    std::string kept;
    // Builds "run-2, run-3, ..., run-21", twenty names: the running run counts among the twenty,
    // so its begin already pushed run-1 out.
    for (int k = 2; k <= 21; ++k) kept += (k > 2 ? ", run-" : "run-") + std::to_string(k);
    EXPECT_EQ(missing(reg, "run-1"), "no run 'run-1'; runs kept: " + kept);
    // The evicted record lives on for whoever still holds it.
    EXPECT_EQ(runs[0]->run_id, "run-1");

    // Finishing an older record leaves the running one active, and a run
    // that stays running is never evicted.
    reg.finish(runs[5], false, true);
    EXPECT_EQ(reg.active(), r21);
    // runs[5] is run-6, as the index starts at zero. It had finished as done, and the second
    // finish replaces that state.
    EXPECT_EQ(reg.status("run-6")["state"], "aborted");
}

TEST(RemoteRegistry, FinishStatesAndWhatFinishKeeps) {
    struct Case {
        bool ok, aborted;
        const char* state;
    };
    // aborted outranks ok: the last case passes both as true and still ends as "aborted". ok only
    // decides between "done" and "failed".
    for (const auto& c : {Case{true, false, "done"}, Case{false, false, "failed"}, Case{false, true, "aborted"},
                          Case{true, true, "aborted"}}) {
        RunRegistry reg;
        auto rec = reg.begin(it_run());
        reg.finish(rec, c.ok, c.aborted);
        const Record r = reg.result(rec->run_id);
        EXPECT_EQ(r["state"], c.state);
        // A finish without summary or files leaves an empty object and an empty list, so a client
        // can read both without testing for null.
        EXPECT_EQ(form(r["summary"]), "{}");
        EXPECT_EQ(form(r["files"]), "[]");
    }

    RunRegistry reg;
    auto rec = reg.begin(it_run());
    Record summary = J(R"({"points": 11, "note": "ok"})");
    std::vector<std::string> files = {"/data/b.csv", "/data/a.md"};
    reg.finish(rec, true, false, summary, files);
    // The caller goes on changing its own summary and files after the finish. The record must hold
    // copies, or "late" would show up and the files would vanish from the result below.
    summary["late"] = 1;
    summary.erase("note");
    files.clear();
    const Record r = reg.result(rec->run_id);
    EXPECT_EQ(form(r["summary"]), R"({"points": 11, "note": "ok"})");
    // The files come back in the order given, b before a, not sorted.
    EXPECT_EQ(form(r["files"]), R"(["/data/b.csv", "/data/a.md"])");
}

TEST(RemoteRegistry, ReportsFillTheRecord) {
    FakeClock clock;
    RunRegistry reg(clock.fn());
    auto rec = reg.begin(it_run(), "c1");
    auto rep = reg.reporter(rec);

    Record s = reg.status(rec->run_id);
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"run_id", "kind", "state", "client", "progress", "n_points",
                                                     "elapsed_s", "warnings", "errors", "recent_info"}));
    EXPECT_EQ(form(s["progress"]), R"({"current": 0, "total": 0})");
    EXPECT_EQ(form(s["recent_info"]), "[]");

    PointRecord pt = it_point(0);
    rep->point(pt);
    pt["i"] = 99.0;  // the producer reuses its record
    rep->sweep_started(1);
    rep->progress(1, 11);
    rep->error("first");
    rep->error("second");
    for (int k = 1; k <= 3; ++k) rep->info("line " + std::to_string(k));
    s = reg.status(rec->run_id);
    EXPECT_EQ(form(s["progress"]), R"({"current": 1, "total": 11})");
    EXPECT_EQ(s["n_points"], 1);
    EXPECT_EQ(form(s["errors"]), R"(["first", "second"])");
    EXPECT_EQ(form(s["recent_info"]), R"(["line 1", "line 2", "line 3"])");
    // it_point(0) has a current of 0, so this fails if the record shares the producer's point,
    // whose "i" is 99.0 by now.
    EXPECT_EQ(form(reg.data(rec->run_id)["points"][0]), form(it_point(0)));

    // With the three above this makes 51 lines, of which status shows the newest five, oldest
    // first.
    for (int k = 4; k <= 51; ++k) rep->info("line " + std::to_string(k));
    EXPECT_EQ(form(reg.status(rec->run_id)["recent_info"]),
              R"(["line 47", "line 48", "line 49", "line 50", "line 51"])");

    // Elapsed time to the nearest tenth, ties to the even tenth, fixed at finish.
    clock.now->store(1000.75);
    // The run began at 1000.0 on the fake clock, so 0.75 s have passed. That number is exact in
    // binary, which makes it a true tie between 0.7 and 0.8; the even tenth is 0.8.
    EXPECT_EQ(form(reg.status(rec->run_id)["elapsed_s"]), "0.8");
    clock.now->store(1002.0);
    EXPECT_EQ(form(reg.status(rec->run_id)["elapsed_s"]), "2.0");
    reg.finish(rec, true, false);
    clock.now->store(1100.0);
    // The clock has moved on by 98 s, but the run finished at 1002.0 and its elapsed time stays at
    // 2.0.
    EXPECT_EQ(form(reg.status(rec->run_id)["elapsed_s"]), "2.0");

    // A report that arrives after the finish still lands in the record.
    rep->point(it_point(1));
    EXPECT_EQ(reg.status(rec->run_id)["n_points"], 2);
}

TEST(RemoteRegistry, AReportOutlivingItsRunAndRegistryLandsSafely) {
    // Both are declared outside the block so that they outlive the registry, which is destroyed at
    // the block's end.
    std::unique_ptr<Reporter> rep;
    RunRecordPtr rec;
    {
        RunRegistry reg;
        rec = reg.begin(it_run());
        rep = reg.reporter(rec);
        reg.finish(rec, true, false);
        // begin runs first, as the argument of finish, so no two runs overlap. The twentieth of
        // these already evicts run-1.
        for (int k = 0; k < 21; ++k) reg.finish(reg.begin(it_run()), true, false);
        EXPECT_NE(missing(reg, rec->run_id).find("no run 'run-1'"), std::string::npos);
    }
    // From here on a reporter that reached back into the registry, for its lock for example, would
    // touch a destroyed object. It has to work on what it holds or shares itself.
    rep->point(it_point(0));
    rep->progress(1, 1);
    rep->error("late");
    rep->info("late");
    EXPECT_EQ(rec->run_id, "run-1");
}

TEST(RemoteRegistry, ResultCarriesTheParametersAndStaysAsGiven) {
    RunRegistry reg;
    auto rec = reg.begin(it_run());
    auto rep = reg.reporter(rec);
    const Record r = reg.result(rec->run_id);
    // A result is the ten keys of a status in the same order, followed by params, summary and
    // files.
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"run_id", "kind", "state", "client", "progress", "n_points",
                                                     "elapsed_s", "warnings", "errors", "recent_info", "params",
                                                     "summary", "files"}));
    EXPECT_EQ(r["state"], "running");
    EXPECT_EQ(form(r["params"]), form(it_run().params));
    EXPECT_EQ(form(r["summary"]), "{}");
    // The text is taken while the run is still running. The reports and the finish that follow
    // change the record, but must not reach the answer already handed out.
    const std::string given = form(r);
    rep->point(it_point(0));
    rep->error("e");
    reg.finish(rec, true, false, J(R"({"n": 1})"), {"f.csv"});
    EXPECT_EQ(form(r), given);
    EXPECT_EQ(reg.result(rec->run_id)["state"], "done");
}

TEST(RemoteRegistry, WaitTimeoutsAreBounded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Anything below zero becomes 0 and anything above 60 becomes 60. NaN needs care because every
    // ordered comparison with it is false, so a plain clamp could let it through; it counts as 0.
    const std::vector<std::pair<double, double>> cases = {
        {0.0, 0.0}, {-1.0, 0.0}, {nan, 0.0}, {-inf, 0.0}, {0.5, 0.5}, {60.0, 60.0}, {3600.0, 60.0}, {inf, 60.0}};
    for (const auto& [given, bound] : cases) EXPECT_EQ(_wait_seconds(given), bound) << given;

    RunRegistry reg;
    EXPECT_EQ(refusal([&] { reg.wait("run-1", 0.0); }), "no run 'run-1'; runs kept: none");
    auto rec = reg.begin(it_run());
    // Running out of time is no error: wait answers with the state as it stands, here at once
    // because all three timeouts come to 0.
    for (double t : {0.0, -5.0, nan}) EXPECT_EQ(reg.wait(rec->run_id, t)["state"], "running");
    reg.finish(rec, false, false);
    EXPECT_EQ(reg.wait(rec->run_id)["state"], "failed");
}

// A waiter wakes for the end of its run; the reports that arrive meanwhile
// never end its wait, so it answers with the final state.
TEST(RemoteRegistry, WaitEndsWhenTheRunIsFinished) {
    RunRegistry reg;
    auto rec = reg.begin(it_run());
    auto rep = reg.reporter(rec);
    // The async policy forces a thread of its own; the default one may put the call off until
    // get(), after the finish. Should the thread start late anyway, it finds the finished run and
    // answers the same.
    auto waiter = std::async(std::launch::async, [&] { return reg.wait(rec->run_id, 60.0); });
    for (std::int64_t k = 0; k < 2000; ++k) {
        rep->point(it_point(k));
        rep->progress(k + 1, 2000);
        if (k % 100 == 0) rep->error("e" + std::to_string(k));
        if (k % 10 == 0) rep->info("i" + std::to_string(k));
    }
    reg.finish(rec, true, false);
    const Record s = waiter.get();
    EXPECT_EQ(s["state"], "done");
    EXPECT_EQ(s["n_points"], 2000);
}

// A discarded run keeps its state: a waiter that already found it sleeps
// on to its limit and answers "running". A waiter that comes after the
// discard finds no run; the scene is played until a waiter came first.
TEST(RemoteRegistry, AWaiterOnADiscardedRunAnswersRunning) {
    RunRegistry reg;
    auto rec = reg.begin(it_run());
    // Nothing wakes this waiter before its limit, so the test takes as long as WAIT_MAX_S.
    auto waiter = std::async(std::launch::async, [&] { return std::string(reg.wait(rec->run_id, WAIT_MAX_S)["state"]); });
    // Discarded only once the waiter holds the run and waits on it.
    while (reg.waiting() == 0) std::this_thread::yield();
    // Discarding earlier could make the waiter throw "no run" out of get() instead of answering.
    reg.discard(rec);
    EXPECT_EQ(waiter.get(), "running");
    // The count must be lowered before wait returns, since get() has only just delivered the
    // answer.
    EXPECT_EQ(reg.waiting(), 0u);
    // A wait that starts after the discard finds no run.
    try {
        reg.wait(rec->run_id, 0.0);
        ADD_FAILURE() << "a discarded run was found";
    } catch (const ToolError& e) {
        // rfind with position 0 can match only at the start, so this checks the prefix and leaves
        // the list of kept runs open.
        EXPECT_EQ(std::string(e.what()).rfind("no run '" + rec->run_id + "'", 0), 0u) << e.what();
    }
}

TEST(RemoteRegistry, DataPagesOrDecimates) {
    RunRegistry reg;
    auto empty = reg.begin(it_run());
    EXPECT_EQ(form(reg.data(empty->run_id)), R"({"offset": 0, "n_total": 0, "points": []})");
    // The fourth argument switches from paging to decimating, and the answer changes shape:
    // decimated_to comes in and offset drops out.
    EXPECT_EQ(form(reg.data(empty->run_id, 0, 500, 10.0)), R"({"n_total": 0, "decimated_to": 0, "points": []})");
    reg.finish(empty, true, false);

    auto rec = reg.begin(it_run());
    auto rep = reg.reporter(rec);
    std::vector<PointRecord> filed;
    for (std::int64_t k = 0; k < 300; ++k) {
        filed.push_back(it_point(k));
        rep->point(filed.back());
    }
    const std::string id = rec->run_id;
    // The expected answers come from page and decimate applied to a copy of the filed points. This
    // checks that the registry passes on the right points and arguments, not how those functions
    // choose.
    EXPECT_EQ(form(reg.data(id)), form(page(filed)));
    // The page reaches past the end: of the 100 points asked for, only 250 to 299 exist.
    EXPECT_EQ(form(reg.data(id, 250, 100)), form(page(filed, 250, 100)));
    EXPECT_EQ(refusal([&] { reg.data(id, -1); }), "offset must be >= 0");
    EXPECT_EQ(refusal([&] { reg.data("run-x"); }), "no run 'run-x'; runs kept: run-1, run-2");

    struct Case {
        double max_points;
        std::size_t expected_at_most;
    };
    // A fraction is cut off, so 10.7 asks for 10, while 0 and -4 still allow two points.
    for (const auto& c : {Case{10.7, 10}, Case{0, 2}, Case{-4, 2}, Case{3, 3}}) {
        SCOPED_TRACE(c.max_points);
        const Record d = reg.data(id, -7, -1, c.max_points);  // offset and limit play no part
        EXPECT_EQ(keys_of(d), (std::vector<std::string>{"n_total", "decimated_to", "points"}));
        EXPECT_EQ(d["n_total"], 300);
        EXPECT_LE(d["decimated_to"].get<std::size_t>(), c.expected_at_most);
        EXPECT_EQ(d["decimated_to"].get<std::size_t>(), d["points"].size());
        EXPECT_EQ(form(d["points"]), form(Record(decimate(filed, std::trunc(c.max_points)))));
    }
    // At least the whole run, within a page: every point, in order.
    const Record all = reg.data(id, 0, 500, 1000.0);
    EXPECT_EQ(all["decimated_to"], 300);
    EXPECT_EQ(form(all["points"]), form(Record(filed)));

    // The request for 1000 now covers all 900 points, yet the answer may hold no more than
    // PAGE_MAX.
    for (std::int64_t k = 300; k < 900; ++k) rep->point(it_point(k));
    const Record big = reg.data(id, 0, 500, 1000.0);
    EXPECT_EQ(big["n_total"], 900);
    EXPECT_LE(big["decimated_to"].get<std::int64_t>(), PAGE_MAX);
    EXPECT_THROW(reg.data(id, 0, 500, std::numeric_limits<double>::quiet_NaN()), ValueError);
}

// One thread files a long run while others ask about it: every answer is
// consistent in itself, and nothing a reader got changes afterwards.
TEST(RemoteRegistry, QueriesDuringALongRunAreConsistent) {
    constexpr std::int64_t N = 100000;
    RunRegistry reg;
    auto rec = reg.begin(it_run());
    auto rep = reg.reporter(rec);
    const std::string id = rec->run_id;
    std::atomic<bool> done{false};

    auto producer = std::thread([&] {
        for (std::int64_t k = 0; k < N; ++k) {
            // The point is filed before its progress is reported. The readers rely on this order
            // when they check that current never exceeds the number of points.
            rep->point(it_point(k));
            rep->progress(k + 1, N);
            if (k % 1000 == 0) rep->error("error at " + std::to_string(k));
            if (k % 100 == 0) rep->info("info at " + std::to_string(k));
        }
        reg.finish(rec, true, false, J(R"({"n": 100000})"), {"run.csv"});
        // Set only after the finish, so a reader keeps asking until the run has ended.
        done = true;
    });
    auto waiter = std::async(std::launch::async, [&] {
        // A wait may reach its 60 s on a slow machine and answer "running", so it is repeated
        // until the run has ended.
        Record s;
        do s = reg.wait(id, 60.0);
        while (s["state"] == "running");
        return s;
    });

    auto reader = [&](int which) {
        std::int64_t last_n = 0;
        int rounds = 0;
        // At least three rounds are played, even if the producer is done before this thread
        // starts.
        while (!done || rounds < 3) {
            ++rounds;
            const Record s = reg.status(id);
            const std::int64_t n = s["n_points"].get<std::int64_t>();
            EXPECT_GE(n, last_n);
            EXPECT_LE(s["progress"]["current"].get<std::int64_t>(), n);
            // Errors come at k = 0, 1000, 2000 and so on, each after its point. With 1001 points
            // there are at most two, and 1001 / 1000 + 1 is 2.
            EXPECT_LE(s["errors"].size(), static_cast<std::size_t>(n / 1000 + 1));
            last_n = n;
            if (which == 0) {
                // Asks for the newest 500 points known to the status. The producer may file more
                // before data is called, so total can exceed n but never fall below it.
                const std::int64_t offset = std::max<std::int64_t>(0, n - 500);
                const Record pg = reg.data(id, offset, 500);
                const std::int64_t total = pg["n_total"].get<std::int64_t>();
                EXPECT_GE(total, n);
                std::int64_t expect = offset;
                for (const auto& pt : pg["points"]) EXPECT_EQ(pt["idx"].get<std::int64_t>(), expect++);
                // With n = 1200 and total = 1260, the offset is 700 and the page must run from 700
                // to 1199 without a gap, which leaves expect at 1200.
                EXPECT_EQ(expect, std::min(total, offset + 500));
            } else {
                const Record d = reg.data(id, 0, 500, 200.0);
                const std::int64_t total = d["n_total"].get<std::int64_t>();
                std::int64_t prev = -1;
                for (const auto& pt : d["points"]) {
                    const std::int64_t idx = pt["idx"].get<std::int64_t>();
                    EXPECT_GT(idx, prev);
                    prev = idx;
                }
                if (total > 0) {
                    // Decimating must keep the newest point, so a client's plot reaches the end of
                    // the run so far.
                    EXPECT_EQ(prev, total - 1);
                }
                EXPECT_LE(d["decimated_to"].get<std::int64_t>(), 200);
            }
        }
    };
    std::thread pager(reader, 0), decimator(reader, 1);
    producer.join();
    pager.join();
    decimator.join();
    const Record s = waiter.get();
    EXPECT_EQ(s["state"], "done");
    EXPECT_EQ(s["n_points"], N);
    EXPECT_EQ(form(s["progress"]), R"({"current": 100000, "total": 100000})");
    // One error per thousand points, from k = 0 to k = 99000, makes 100.
    EXPECT_EQ(s["errors"].size(), 100u);
    EXPECT_EQ(form(s["recent_info"]), R"(["info at 99500", "info at 99600", "info at 99700", "info at 99800", "info at 99900"])");
    // Only one point is left from this offset on, so a limit of 5 yields a list of one.
    EXPECT_EQ(form(reg.data(id, N - 1, 5)["points"]), "[" + form(it_point(N - 1)) + "]");
}
