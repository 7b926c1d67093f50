// The measurement worker base, run against the simulated instrument.
#include <QPointer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>

#include "core/errors.hpp"
#include "engines/it_core.hpp"
#include "engines/iv_core.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/worker_owner.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// A worker whose body is given by the test.
class ScriptWorker : public MeasurementThread {
public:
    using Body = std::function<void(ScriptWorker&)>;
    ScriptWorker(ChannelDrivers d, Body b, RunParams p = RunParams::object())
        : MeasurementThread(std::move(d), std::move(p)), body(std::move(b)) {}
    Body body;
    using MeasurementThread::_post_in_order;

protected:
    void _run_impl() override { body(*this); }
};

// Everything a worker signals, as the main thread receives it.
struct Received : QObject {
    std::vector<std::string> kinds;
    std::vector<PointRecord> points;
    std::vector<std::string> errors, infos;
    std::vector<std::pair<int, int>> progress;
    int finished = 0;
    bool all_on_main = true;
    std::function<void(const PointRecord&)> on_point;

    void attach(MeasurementThread& w) {
        auto here = [this] {
            if (QThread::currentThread() != qApp->thread()) all_on_main = false;
        };
        connect(&w, &MeasurementThread::point_ready, this, [this, here](const PointRecord& p) {
            here();
            kinds.push_back("point");
            points.push_back(p);
            if (on_point) on_point(p);
        });
        connect(&w, &MeasurementThread::sweep_started, this, [this, here](int s) {
            here();
            kinds.push_back("sweep" + std::to_string(s));
        });
        connect(&w, &MeasurementThread::progress, this, [this, here](int c, int t) {
            here();
            kinds.push_back("progress");
            progress.emplace_back(c, t);
        });
        connect(&w, &MeasurementThread::error_occurred, this, [this, here](const QString& m) {
            here();
            kinds.push_back("error");
            errors.push_back(m.toStdString());
        });
        connect(&w, &MeasurementThread::info, this, [this, here](const QString& m) {
            here();
            kinds.push_back("info");
            infos.push_back(m.toStdString());
        });
        connect(&w, &MeasurementThread::measurement_finished, this, [this, here] {
            here();
            kinds.push_back("finished");
            ++finished;
        });
    }
    std::string joined() const {
        std::string out;
        for (const auto& k : kinds) out += (out.empty() ? "" : " ") + k;
        return out;
    }
};

class Worker : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        session = std::make_shared<TamsoSession>(sim.port());
        drivers = {std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)};
    }
    void TearDown() override { session->close(); }

    // Starts the worker, waits for its finished signal and its thread.
    void run(MeasurementThread& w, Received& got) {
        got.attach(w);
        w.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return got.finished > 0; }, 30000));
        ASSERT_TRUE(w.wait(30000));
        QCoreApplication::processEvents();
        EXPECT_FALSE(w.isRunning());
        EXPECT_EQ(got.finished, 1);
        EXPECT_TRUE(got.all_on_main);
        // A query is answered only after every write before it has acted.
        session->query("*IDN?");
        EXPECT_FALSE(sim.channel(1).output_on);
        EXPECT_FALSE(sim.channel(2).output_on);
    }

    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> session;
    ChannelDrivers drivers;
};

// Sweeps channel 1 over n voltages: one sweep start, then per point a
// reading and the progress, and a status line at the end.
void sweep_body(ScriptWorker& w, int n, std::atomic<bool>* was_on = nullptr) {
    auto rep = w.reporter();
    rep->sweep_started(0);
    w.drivers[0]->set_voltage(0.0);
    w.drivers[0]->output_on();
    w.drivers[1]->output_on();
    if (was_on) *was_on = true;
    for (int i = 0; i < n && !w.aborted(); ++i) {
        const double v = 0.1 * i;
        w.drivers[0]->set_voltage(v);
        const auto [v_mon, cur] = w.drivers[0]->read_iv();
        rep->point(PointRecord{{"idx", i}, {"v_set", v}, {"v_mon", v_mon}, {"i", cur}});
        rep->progress(i + 1, n);
    }
    rep->info("sweep done");
}

TEST_F(Worker, NormalRunDeliversEverythingInOrder) {
    std::atomic<bool> was_on{false};
    std::atomic<bool> checked{false};
    bool ok_empty_while_running = false, running_while_running = false, summary_refused_while_running = false;
    ScriptWorker w(drivers, [&](ScriptWorker& self) {
        sweep_body(self, 1, &was_on);
        // Hold the run until the main thread has looked at it mid-run.
        for (int i = 0; i < 3000 && !checked; ++i) self.msleep(2);
        auto rep = self.reporter();
        for (int i = 1; i < 5; ++i) {
            const auto [v_mon, cur] = self.drivers[0]->read_iv();
            rep->point(PointRecord{{"idx", i}, {"v_mon", v_mon}, {"i", cur}});
            rep->progress(i + 1, 5);
        }
    });
    Received got;
    got.on_point = [&](const PointRecord& p) {
        if (p["idx"] == 0) {
            ok_empty_while_running = !w.ok().has_value();
            running_while_running = w.isRunning();
            try {
                (void)w.follow_summary();  // the engine may be writing the tracker
            } catch (const Error&) {
                summary_refused_while_running = true;
            }
            checked = true;
        }
    };
    run(w, got);
    EXPECT_TRUE(was_on);
    EXPECT_TRUE(ok_empty_while_running);
    EXPECT_TRUE(running_while_running);
    EXPECT_TRUE(summary_refused_while_running);
    EXPECT_EQ(got.joined(),
              "sweep0 point progress info point progress point progress point progress point progress finished");
    ASSERT_EQ(got.points.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got.points[static_cast<std::size_t>(i)]["idx"], i);
    EXPECT_NEAR(got.points[0]["i"].get<double>(), 0.0, 1e-6);
    EXPECT_EQ(got.progress.back(), std::make_pair(5, 5));
    EXPECT_EQ(w.ok(), std::optional<bool>(true));
    EXPECT_FALSE(w.aborted());
    EXPECT_EQ(MeasurementThread::zero_convergence_info, nullptr);
}

// A worker's own event keeps its place among the points, however the
// drains of the queue fall.
TEST_F(Worker, CallsPostedInOrderRunOnTheMainThreadInTheirPlace) {
    Received got;
    bool calls_on_main = true;
    ScriptWorker w(drivers, [&](ScriptWorker& self) {
        auto rep = self.reporter();
        for (int trace = 0; trace < 3; ++trace) {
            self._post_in_order([&got, &calls_on_main, trace] {
                if (QThread::currentThread() != qApp->thread()) calls_on_main = false;
                got.kinds.push_back("start" + std::to_string(trace));
            });
            for (int i = 0; i < 2; ++i) rep->point(PointRecord{{"idx", i}});
            // A pause in the middle: the next events come with a later drain.
            if (trace == 1) self.msleep(40);
            self._post_in_order([&got] { got.kinds.push_back("end"); });
        }
    });
    run(w, got);
    EXPECT_TRUE(calls_on_main);
    EXPECT_EQ(got.joined(), "start0 point point end start1 point point end start2 point point end finished");
}

TEST_F(Worker, AbortFromTheWorkerAfterASafetyStop) {
    ScriptWorker w(drivers, [](ScriptWorker& self) {
        auto rep = self.reporter();
        self.drivers[0]->output_on();
        rep->point(PointRecord{{"idx", 0}});
        rep->error("⚠ firmware safety stop on Ch. A");
        self.abort();
        if (!self.aborted()) rep->point(PointRecord{{"idx", 1}});
    });
    Received got;
    run(w, got);
    EXPECT_EQ(got.joined(), "point error finished");
    EXPECT_EQ(w.ok(), std::optional<bool>(true));
    EXPECT_TRUE(w.aborted());
}

TEST_F(Worker, FailingBodyIsReportedOnceAfterItsPoints) {
    ScriptWorker w(drivers, [](ScriptWorker& self) {
        auto rep = self.reporter();
        self.drivers[0]->output_on();
        rep->point(PointRecord{{"idx", 0}});
        rep->point(PointRecord{{"idx", 1}});
        throw ValueError("bad step");
    });
    Received got;
    run(w, got);
    EXPECT_EQ(got.joined(), "point point error finished");
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_EQ(got.errors[0].substr(0, got.errors[0].find('\n')), "ValueError: bad step");
    EXPECT_NE(got.errors[0].find('\n'), std::string::npos);  // the trace follows
    EXPECT_EQ(w.ok(), std::optional<bool>(false));
    EXPECT_FALSE(w.aborted());
}

TEST_F(Worker, BaseClassWithoutABody) {
    MeasurementThread w(drivers, RunParams::object());
    Received got;
    run(w, got);
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_NE(got.errors[0].find("Subclass must implement _run_impl"), std::string::npos);
    EXPECT_EQ(got.errors[0].rfind("NotImplementedError: ", 0), 0u);
    EXPECT_EQ(w.ok(), std::optional<bool>(false));
}

// An abort asked before the thread runs holds from the run's first
// command: the body is not called, nothing of it sent, and the wrapper
// still turns every output off.
TEST_F(Worker, AbortBeforeStartStillRunsTheWrapper) {
    std::atomic<bool> body_called{false};
    ScriptWorker w(drivers, [&](ScriptWorker& self) {
        body_called = true;
        self.drivers[0]->output_on();
    });
    w.abort();
    Received got;
    sim.clear_commands();
    run(w, got);
    EXPECT_FALSE(body_called);
    EXPECT_TRUE(w.aborted());
    EXPECT_EQ(w.ok(), std::optional<bool>(true));
    const auto cmds = sim.commands();
    EXPECT_EQ(std::find(cmds.begin(), cmds.end(), ":OUTP1 ON"), cmds.end());
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), ":OUTP1 OFF"), cmds.end());
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), ":OUTP2 OFF"), cmds.end());
    EXPECT_TRUE(got.errors.empty()) << got.errors[0];
    // The session serves the next user again.
    EXPECT_FALSE(session->holding_writes());
}

TEST_F(Worker, OneChannelFailingToTurnOffDoesNotStopTheOther) {
    sim::SimInstrument other;
    auto other_session = std::make_shared<TamsoSession>(other.port());
    ChannelDrivers split{drivers[0], std::make_shared<DriverVSMU>(other_session, 2)};
    ScriptWorker w(split, [&](ScriptWorker& self) {
        self.drivers[0]->output_on();
        self.drivers[1]->output_on();
        session->close();  // channel 1's port is gone before the teardown
    });
    Received got;
    got.attach(w);
    w.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.finished > 0; }, 30000));
    ASSERT_TRUE(w.wait(30000));
    EXPECT_EQ(got.finished, 1);
    other_session->query("*IDN?");  // every write before it has acted
    EXPECT_FALSE(other.channel(2).output_on);
    EXPECT_EQ(w.ok(), std::optional<bool>(true));
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_NE(got.errors[0].find("output off not confirmed"), std::string::npos) << got.errors[0];
    other_session->close();
}

TEST_F(Worker, ReportersShareTheSignalsAndHelpersUseTheWorker) {
    sim.push_error("E202,Compliance out of range");
    std::vector<std::string> drained;
    ScriptWorker w(drivers, [&](ScriptWorker& self) {
        auto a = self.reporter();
        auto b = self.reporter();
        a->info("first");
        b->info("second");
        a->info("third");
        b->sweep_started(7);
        drained = self.drain_errors(self.drivers[0]);
    });
    Received got;
    run(w, got);
    EXPECT_EQ(got.infos, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(got.joined(), "info info info sweep7 finished");
    EXPECT_EQ(drained, (std::vector<std::string>{"E202,Compliance out of range"}));
}

TEST_F(Worker, CountsBeyondThirtyTwoBitsArriveWhole) {
    // An hour-long run at a fine interval, or a long endurance test, counts
    // past what an int holds.
    const std::vector<std::pair<std::int64_t, std::int64_t>> sent = {
        {1, 2}, {2147483648LL, 4294967296LL}, {5000000000LL, 9000000000000LL}, {-1, 0}};
    ScriptWorker w(drivers, [&](ScriptWorker& self) {
        auto rep = self.reporter();
        rep->sweep_started(4294967301LL);
        for (const auto& [c, t] : sent) rep->progress(c, t);
    });
    std::vector<std::pair<qint64, qint64>> progress;
    std::vector<qint64> sweeps;
    QObject sink;
    QObject::connect(&w, &MeasurementThread::progress, &sink,
                     [&](qint64 c, qint64 t) { progress.emplace_back(c, t); });
    QObject::connect(&w, &MeasurementThread::sweep_started, &sink, [&](qint64 s) { sweeps.push_back(s); });
    Received got;
    run(w, got);
    ASSERT_EQ(progress.size(), sent.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(progress[k].first, sent[k].first);
        EXPECT_EQ(progress[k].second, sent[k].second);
    }
    EXPECT_EQ(sweeps, std::vector<qint64>{4294967301LL});
}

TEST(WorkerSleep, SleepsWholeMillisecondsNotMicroseconds) {
    // A sleep never ends early, so a lower bound holds on any machine; a
    // sleep that took the count as microseconds would end a thousand times
    // too soon.
    ScriptWorker w({}, [](ScriptWorker&) {});
    for (double ms : {20.0, 45.0}) {
        const auto t0 = std::chrono::steady_clock::now();
        w.msleep(ms);
        const double took_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GE(took_ms, ms);
    }
}

TEST_F(Worker, OutputFollowWatch) {
    // The same notes through a tracker of our own say what must arrive.
    struct Note {
        const char* label;
        double v_set, v_mon;
        std::optional<double> i;
    };
    const std::vector<Note> notes{
        {"Ch. A", 10.0, 1.487, 0.0176}, {"Ch. B", -5.0, -5.0, 2e-3}, {"Ch. A", 10.0, 1.5, 0.0176},
        {"Ch. B", -5.0, -5.0, 2e-3},    {"Ch. A", 5.0, 5.0, 1e-3},   {"Ch. A", 12.0, 2.0, 0.02},
    };
    FollowTracker reference;
    std::vector<std::string> want_errors, want_infos;
    for (const auto& n : notes) {
        if (auto warn = reference.note(n.label, n.v_set, n.v_mon, n.i)) want_errors.push_back(*warn);
        for (const auto& line : reference.observations()) want_infos.push_back(line);
    }
    ASSERT_EQ(want_errors.size(), 1u);  // one channel missed, reported at its first miss

    ScriptWorker w(drivers, [&](ScriptWorker& self) {
        for (const auto& n : notes) self.watch_follow(n.label, n.v_set, n.v_mon, n.i);
    });
    EXPECT_EQ(w.follow_summary(), "all points reached their commanded voltage");
    Received got;
    run(w, got);
    EXPECT_EQ(got.errors, want_errors);
    EXPECT_EQ(got.infos, want_infos);
    EXPECT_EQ(w.follow_summary(), reference.summary());
    EXPECT_NE(w.follow_summary(), "all points reached their commanded voltage");
}

// ---- A real engine on the worker ------------------------------------------------------

// The I-V sweep engine on a worker, as a tab's worker runs it: the worker as
// the run control, a reporter of its own, the worker's follow tracker. A
// hook sees every point on the worker thread before it is signalled.
class IvWorker : public MeasurementThread {
public:
    using MeasurementThread::MeasurementThread;
    std::function<void(const PointRecord&)> during;
    std::shared_ptr<FollowTracker> tracker() const { return _follow; }

protected:
    void _run_impl() override {
        struct Tap : Reporter {
            Reporter& inner;
            const std::function<void(const PointRecord&)>& hook;
            Tap(Reporter& r, const std::function<void(const PointRecord&)>& h) : inner(r), hook(h) {}
            void point(const PointRecord& pt) override {
                if (hook) hook(pt);
                inner.point(pt);
            }
            void sweep_started(std::int64_t s) override { inner.sweep_started(s); }
            void progress(std::int64_t c, std::int64_t t) override { inner.progress(c, t); }
            void error(const std::string& m) override { inner.error(m); }
            void info(const std::string& m) override { inner.info(m); }
        };
        auto rep = reporter();
        Tap tap(*rep, during);
        run_iv_sweep(*this, drivers, params, tap, _follow);
    }
};

RunParams iv_params(double v_stop = 0.4, double v_step = 0.1, int n_sweeps = 2, double settle_ms = 0) {
    return RunParams{{"channel", 1},         {"compliance", 0.01}, {"neg_compliance", nullptr},
                     {"range", nullptr},     {"nplc", 1.0},        {"autozero", true},
                     {"sweep_type", "single"}, {"v_start", 0.0},   {"v_stop", v_stop},
                     {"v_step", v_step},     {"n_sweeps", n_sweeps}, {"wait_ms", 0.0},
                     {"settle_ms", settle_ms}};
}

TEST_F(Worker, EngineRunReachesTheMainThreadInOrder) {
    IvWorker w(drivers, iv_params());
    Received got;
    run(w, got);
    std::string want = "sweep0";
    for (int k = 0; k < 5; ++k) want += " point progress";
    want += " sweep1";
    for (int k = 0; k < 5; ++k) want += " point progress";
    EXPECT_EQ(got.joined(), want + " finished");
    ASSERT_EQ(got.points.size(), 10u);
    for (std::size_t k = 0; k < got.points.size(); ++k) {
        const auto& p = got.points[k];
        EXPECT_EQ(p["idx"], static_cast<int>(k));
        EXPECT_EQ(p["sweep"], static_cast<int>(k / 5));
        EXPECT_NEAR(p["v_mon"].get<double>(), 0.1 * static_cast<double>(k % 5), 1e-3);
        EXPECT_NEAR(p["i"].get<double>(), 0.1 * static_cast<double>(k % 5) / 1e3, 1e-6);  // 1 kOhm
        EXPECT_EQ(got.progress[k], std::make_pair(static_cast<int>(k) + 1, 10));
    }
    EXPECT_EQ(w.ok(), std::optional<bool>(true));
    EXPECT_FALSE(w.aborted());
    // The engine noted every point in the worker's own tracker.
    ASSERT_EQ(w.tracker()->watches.size(), 1u);
    EXPECT_EQ(w.tracker()->watches[0].total, 10);
    EXPECT_EQ(w.follow_summary(), "all points reached their commanded voltage");
}

TEST_F(Worker, EngineErrorsAndTheTemperatureLineComeLastBeforeFinished) {
    IvWorker w(drivers, iv_params());
    // Mid-run the instrument logs an error and its die warms by 5.7 degrees.
    w.during = [this](const PointRecord& p) {
        if (p["idx"] == 3) {
            sim.push_error("E202,Compliance out of range");
            sim.set_temperature(47.0);
        }
    };
    Received got;
    run(w, got);
    const std::string tail = " point progress error info finished";
    ASSERT_GE(got.joined().size(), tail.size());
    EXPECT_EQ(got.joined().substr(got.joined().size() - tail.size()), tail) << got.joined();
    EXPECT_EQ(got.points.size(), 10u);
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_NE(got.errors[0].find("E202,Compliance out of range"), std::string::npos) << got.errors[0];
    ASSERT_EQ(got.infos.size(), 1u);
    EXPECT_EQ(got.infos[0].rfind("⚠ The instrument moved ", 0), 0u) << got.infos[0];
    EXPECT_EQ(w.ok(), std::optional<bool>(true));
}

TEST_F(Worker, AbortFromTheMainThread) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<MeasurementThread>()> make;
        std::size_t points_of_a_full_run;
        int abort_at = 2;  // the point index at which Abort is pressed
    };
    const std::vector<Case> cases{
        {"a body of its own, 20000 readings 2 ms apart",
         [this] {
             return std::make_unique<ScriptWorker>(drivers, [](ScriptWorker& self) {
                 auto rep = self.reporter();
                 self.drivers[0]->output_on();
                 for (int i = 0; i < 20000 && !self.aborted(); ++i) {
                     const auto [v_mon, cur] = self.drivers[0]->read_iv();
                     rep->point(PointRecord{{"idx", i}, {"i", cur}});
                     self.msleep(2);
                 }
             });
         },
         20000},
        // 5 sweeps of 1001 points with a 2 ms dwell each.
        {"the I-V engine", [this] { return std::make_unique<IvWorker>(drivers, iv_params(1.0, 0.001, 5, 2)); }, 5005},
        // The engine then waits an hour for its next tick: Abort must end that wait.
        {"the I-t engine, one hour between samples",
         [this] {
             return std::make_unique<ScriptWorker>(drivers, [](ScriptWorker& self) {
                 auto rep = self.reporter();
                 const RunParams p{{"channel", 1}, {"bias", 0.5},     {"compliance", 0.01}, {"range", nullptr},
                                   {"nplc", 1.0},  {"autozero", true}, {"dt", 3600.0},      {"duration", 7200.0}};
                 run_it(self, self.drivers, p, *rep);
             });
         },
         3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = c.make();
        Received got;
        got.on_point = [&](const PointRecord& p) {
            if (p["idx"] == c.abort_at) w->abort();
        };
        run(*w, got);
        EXPECT_GE(got.points.size(), static_cast<std::size_t>(c.abort_at + 1));
        EXPECT_LT(got.points.size(), c.points_of_a_full_run);
        EXPECT_TRUE(got.errors.empty());
        EXPECT_EQ(w->ok(), std::optional<bool>(true));  // an abort is not a failure
        EXPECT_TRUE(w->aborted());
    }
}

TEST_F(Worker, EngineAbortsItselfAfterASafetyTrip) {
    sim.trip_after(1, 8);
    IvWorker w(drivers, iv_params(0.4, 0.1, 3));
    Received got;
    run(w, got);
    ASSERT_GE(got.errors.size(), 1u);
    EXPECT_EQ(got.errors[0].rfind("Output auto-OFF at V_set=", 0), 0u) << got.errors[0];
    EXPECT_LT(got.points.size(), 15u);
    // Nothing is measured after the trip: the points end before the error.
    const std::string kinds = got.joined();
    EXPECT_EQ(kinds.find("point", kinds.find("error")), std::string::npos) << kinds;
    EXPECT_EQ(w.ok(), std::optional<bool>(true));
    EXPECT_TRUE(w.aborted());
}

TEST_F(Worker, EngineRefusingItsParametersIsAFailedRun) {
    IvWorker w(drivers, iv_params(0.4, 0.0));
    Received got;
    sim.clear_commands();
    run(w, got);
    EXPECT_TRUE(got.points.empty());
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_EQ(got.errors[0].substr(0, got.errors[0].find('\n')), "ValueError: v_step must be positive");
    EXPECT_EQ(got.joined(), "error finished");
    EXPECT_EQ(w.ok(), std::optional<bool>(false));
    // The outputs were still sent off by the teardown.
    const auto cmds = sim.commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), ":OUTP1 OFF"), cmds.end());
}

// The main thread is woken for a worker's events at most about once a
// frame; what it emits must still be every event, in the order reported,
// measurement_finished last, however the drains fall.
TEST_F(Worker, EveryKindOfEventKeepsItsOrderAndFinishedComesLast) {
    constexpr int N = 300;
    std::string expected;
    auto add = [&expected](const std::string& k) { expected += (expected.empty() ? "" : " ") + k; };
    for (int i = 0; i < N; ++i) {
        if (i % 100 == 0) add("sweep" + std::to_string(i / 100));
        add("point");
        add("progress");
        if (i % 7 == 0) add("error");
        if (i % 11 == 0) add("info");
    }
    add("finished");
    auto body = [](ScriptWorker& self) {
        auto rep = self.reporter();
        for (int i = 0; i < N; ++i) {
            if (i % 100 == 0) rep->sweep_started(i / 100);
            rep->point(PointRecord{{"idx", i}});
            rep->progress(i + 1, N);
            if (i % 7 == 0) rep->error("e" + std::to_string(i));
            if (i % 11 == 0) rep->info("i" + std::to_string(i));
            if (i % 50 == 0) self.msleep(1);  // let some drains fall mid-run
        }
    };
    enum class Main { drains_as_they_come, busy_until_the_thread_ended, nested_loop_in_a_receiver };
    for (const Main how : {Main::drains_as_they_come, Main::busy_until_the_thread_ended,
                           Main::nested_loop_in_a_receiver}) {
        SCOPED_TRACE(static_cast<int>(how));
        ScriptWorker w(drivers, body);
        Received got;
        if (how == Main::nested_loop_in_a_receiver) {
            // A receiver that runs an event loop of its own while handling a
            // point: the events after it still come after it.
            got.on_point = [&got](const PointRecord& p) {
                if (p["idx"] == 10) {
                    EXPECT_TRUE(QTest::qWaitFor([&] { return got.points.size() >= 200; }, 30000));
                }
            };
        }
        got.attach(w);
        w.start();
        if (how == Main::busy_until_the_thread_ended) {
            ASSERT_TRUE(w.wait(30000));
            EXPECT_TRUE(got.kinds.empty());  // nothing reaches a receiver off the main thread
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return got.finished > 0; }, 30000));
        ASSERT_TRUE(w.wait(30000));
        QCoreApplication::processEvents();
        EXPECT_TRUE(got.all_on_main);
        EXPECT_EQ(got.joined(), expected);
        ASSERT_EQ(got.points.size(), static_cast<std::size_t>(N));
        for (int i = 0; i < N; ++i) EXPECT_EQ(got.points[static_cast<std::size_t>(i)]["idx"], i);
        ASSERT_EQ(got.errors.size(), static_cast<std::size_t>((N + 6) / 7));
        EXPECT_EQ(got.errors[1], "e7");
        EXPECT_EQ(got.infos[1], "i11");
        EXPECT_EQ(got.progress.back(), std::make_pair(N, N));
    }
}

// The queue keeps a point's values apart from its keys: every record comes
// out as it went in (keys, their order, value kinds), however the keys change
// from point to point, and one a receiver is still reading while it runs an
// event loop of its own stays as it was while later points arrive.
TEST_F(Worker, PointsOfChangingKeysAndKindsArriveAsTheyWereSent) {
    const std::vector<PointRecord> sent = {
        PointRecord{{"idx", 0}, {"v", 0.5}},
        PointRecord{{"idx", 1}, {"v", -0.0}},
        PointRecord{{"idx", 2}, {"v", 1.5}, {"label", "Ch. A"}},
        PointRecord{{"v", 2.5}, {"idx", 3}},
        PointRecord{{"idx", 4}, {"w", 2.5}},
        PointRecord{{"idx", 5}, {"v", nullptr}, {"ok", true}, {"n", std::uint64_t{1} << 63}},
        PointRecord{{"idx", 6}, {"list", {1, 2, 3}}, {"obj", {{"a", "b"}}}},
        PointRecord::object(),
        PointRecord::array({7, 8}),
        PointRecord{{"idx", 9}, {"v", 0.25}},
        PointRecord{{"idx", 10}, {"v", 0.75}},
    };
    for (bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "a receiver runs an event loop" : "plain receivers");
        ScriptWorker w(drivers, [&sent](ScriptWorker& self) {
            auto rep = self.reporter();
            for (const auto& pt : sent) rep->point(pt);
        });
        Received got;
        std::string held_while_waiting;
        if (nested) {
            got.on_point = [&](const PointRecord& p) {
                if (!p.is_object() || !p.contains("idx") || p["idx"] != 3) return;
                EXPECT_TRUE(QTest::qWaitFor([&] { return got.points.size() >= sent.size(); }, 30000));
                held_while_waiting = p.dump();
            };
        }
        got.attach(w);
        w.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return got.finished > 0; }, 30000));
        ASSERT_TRUE(w.wait(30000));
        ASSERT_EQ(got.points.size(), sent.size());
        for (std::size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(got.points[k].dump(), sent[k].dump()) << k;
        if (nested) {
            EXPECT_EQ(held_while_waiting, sent[3].dump());
        }
    }
}

TEST_F(Worker, ABurstOfPointsReachesTheMainThreadInFewWakeups) {
    constexpr int N = 2000;
    auto burst = [](ScriptWorker& self) {
        auto rep = self.reporter();
        for (int i = 0; i < N; ++i) rep->point(PointRecord{{"idx", i}, {"v", 0.001 * i}});
    };
    {
        // The main thread busy for the whole burst: one doorbell for the
        // burst, one for the end, and nothing more.
        ScriptWorker w(drivers, burst);
        Received got;
        got.attach(w);
        w.start();
        ASSERT_TRUE(w.wait(30000));
        EXPECT_EQ(w.doorbells(), 2);
        EXPECT_EQ(w.drains(), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return got.finished > 0; }, 30000));
        EXPECT_EQ(got.points.size(), static_cast<std::size_t>(N));
        EXPECT_LE(w.drains(), 3);
    }
    {
        // The main thread free: still a handful of wake-ups, not one a point.
        ScriptWorker w(drivers, burst);
        Received got;
        got.attach(w);
        w.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return got.finished > 0; }, 30000));
        ASSERT_TRUE(w.wait(30000));
        EXPECT_EQ(got.points.size(), static_cast<std::size_t>(N));
        EXPECT_LT(w.doorbells(), N / 20);
        EXPECT_LT(w.drains(), N / 20);
    }
}

TEST_F(Worker, ALonePointIsShownWhileTheRunWaitsOn) {
    ScriptWorker w(drivers, [](ScriptWorker& self) {
        auto rep = self.reporter();
        rep->point(PointRecord{{"idx", 0}});
        self.wait_unless_aborted(600);  // ten minutes to the next point
    });
    Received got;
    got.attach(w);
    w.start();
    // Were the point held until the run's end, this would wait in vain.
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.points.size() == 1; }, 30000));
    EXPECT_EQ(got.finished, 0);
    EXPECT_TRUE(w.isRunning());
    w.abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.finished > 0; }, 30000));
    ASSERT_TRUE(w.wait(30000));
    EXPECT_EQ(got.joined(), "point finished");
}

TEST_F(Worker, AWorkerDeletedWithADrainPendingIsHarmless) {
    std::mutex m;
    std::condition_variable cv;
    bool first_shown = false;
    WorkerOwner<MeasurementThread> owner;
    QPointer<MeasurementThread> w = owner.adopt(std::make_unique<ScriptWorker>(drivers, [&](ScriptWorker& self) {
        auto rep = self.reporter();
        rep->point(PointRecord{{"idx", 0}});
        {
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [&] { return first_shown; });
        }
        // The main thread drained a moment ago: these wait for the frame timer.
        rep->point(PointRecord{{"idx", 1}});
        rep->point(PointRecord{{"idx", 2}});
    }));
    Received got;
    got.attach(*w);
    w->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.points.size() == 1; }, 30000));
    {
        std::lock_guard<std::mutex> lk(m);
        first_shown = true;
    }
    cv.notify_all();
    ASSERT_TRUE(w->wait(30000));
    // Let go of once its thread has ended, before its queue was drained:
    // deleted at once, its pending drain (timer and posted wake-up) with it.
    owner.release();
    EXPECT_TRUE(w.isNull());
    QTest::qWait(100);  // the frame timer's time comes and goes
    QCoreApplication::processEvents();
    EXPECT_EQ(got.points.size(), 1u);
    EXPECT_EQ(got.finished, 0);
}

}  // namespace
