// The zero convergence worker against the simulated instrument with a
// zero-current device: each way a run ends, what it leaves the instrument in,
// and the failed reads and preparation it must survive.
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "gui_support.hpp"
#include "zero_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

class ZeroWorker : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        session = std::make_shared<TamsoSession>(sim.port());
        drivers = {std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)};
    }
    void TearDown() override { session->close(); }

    void profiles(sim::ZeroProfile a, sim::ZeroProfile b) {
        const double start = time.now();
        sim.set_model(sim::make_zero_current([this, start] { return time.now() - start; }, a, b));
    }
    // Runs one worker to its end and delivers everything it signalled.
    void run(ZeroConvergeThread& w, ZeroReceived& got) {
        got.attach(w);
        w.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return got.ended; }, 60000));
        ASSERT_TRUE(w.wait(10000));
        QCoreApplication::processEvents();
        session->query("*IDN?");  // every write before it has acted
    }
    // Outputs off, and each channel's range and NPLC as before the run.
    void expect_restored(std::optional<double> r1, double n1, std::optional<double> r2, double n2) {
        EXPECT_FALSE(sim.channel(1).output_on);
        EXPECT_FALSE(sim.channel(2).output_on);
        EXPECT_EQ(sim.channel(1).sense_range, r1);
        EXPECT_EQ(sim.channel(1).nplc, n1);
        EXPECT_EQ(sim.channel(2).sense_range, r2);
        EXPECT_EQ(sim.channel(2).nplc, n2);
        for (const auto& e : sim.error_queue()) EXPECT_EQ(e.rfind("E303", 0), std::string::npos) << e;
    }
    std::size_t count(const std::string& cmd) const {
        const auto all = sim.commands();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), cmd));
    }

    FakeTime time;
    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> session;
    ChannelDrivers drivers;
};

TEST_F(ZeroWorker, SettledZeroIsCapturedOnceAndEverythingPutBack) {
    profiles(zp(0.3, 0.05, 0), zp(-0.2, 0.05, 0));
    drivers[0]->set_current_sense_range(1e-3);
    drivers[1]->set_nplc(2.0);  // channel 2 stays on auto range
    sim.clear_commands();
    ZeroConvergeThread w(drivers);
    ZeroReceived got;
    run(w, got);

    ASSERT_EQ(got.results.size(), 1u);
    const ZeroResult& r = got.results[0];
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.fail_reason, std::nullopt);
    // Not before 20 s nor before 20 readings: pass 20, 38 s after the first.
    EXPECT_EQ(r.iterations, 20);
    EXPECT_NEAR(r.duration_s, 38.0, 1.1);
    EXPECT_EQ(r.n_averaged, 20);
    ASSERT_EQ(r.settled_nA.size(), 2u);
    EXPECT_EQ(r.settled_nA[0].first, 1);
    EXPECT_NEAR(r.settled_nA[0].second, 0.3, 0.05);
    EXPECT_NEAR(r.settled_nA[1].second, -0.2, 0.05);
    EXPECT_NEAR(r.baseline_nA, 0.3, 0.05);
    ASSERT_EQ(r.captured.size(), 2u);
    EXPECT_EQ(r.captured[1], (std::pair<int, Captured>{2, 0.012}));

    // One tick and one sample per pass; fits only from the 20th reading on.
    ASSERT_EQ(got.samples.size(), 20u);
    ASSERT_EQ(got.ticks.size(), 20u);
    EXPECT_EQ(got.ticks[3].second, 4);
    EXPECT_EQ(got.ticks[3].first, static_cast<int>(got.samples[3].elapsed));
    for (std::size_t k = 0; k < got.samples.size(); ++k) {
        ASSERT_EQ(got.samples[k].channels.size(), 2u);
        EXPECT_EQ(got.samples[k].channels[0].ch, 1);
        EXPECT_EQ(got.samples[k].channels[1].ch, 2);
        EXPECT_EQ(std::isinf(got.samples[k].channels[0].drift_err), k < 19) << k;
    }
    EXPECT_TRUE(got.samples.back().channels[0].settled);
    // Progress on the first pass, then on the passes that reach 15 s and 30 s.
    ASSERT_EQ(got.progress.size(), 3u);
    EXPECT_EQ(got.progress[0].rfind("  zero settling 0s: Ch. A +0.", 0), 0u) << got.progress[0];

    // Every range and NPLC set before any output goes on, one re-zero per
    // channel after the last reading, and the state put back.
    const auto cmds = sim.commands();
    auto first = [&](const std::string& c) { return std::find(cmds.begin(), cmds.end(), c) - cmds.begin(); };
    EXPECT_LT(first(":SENS2:CURR:NPLC 10"), first(":OUTP1 ON"));
    EXPECT_EQ(count(":CAL1:REZERO"), 1u);
    EXPECT_EQ(count(":CAL2:REZERO"), 1u);
    EXPECT_EQ(count(":SENS2:CURR:RANG:AUTO ON"), 1u);  // auto range told from a failed read
    expect_restored(1e-3, 1.0, std::nullopt, 2.0);
    EXPECT_EQ(sim.channel(1).v_set, 0.0);
    EXPECT_TRUE(w.delivered());
}

TEST_F(ZeroWorker, UnsettledRunsEndAtTheDeadlineWithTheirReason) {
    struct Case {
        const char* name;
        sim::ZeroProfile a, b;
        const char* reason;
        double lo, hi;  // the run's duration
    };
    const std::vector<Case> cases{
        // A steady warm-up drift earns one extension of 60 s, then ends.
        {"warmup", zp(-3.0, 0.02, 1.0), zp(), "warmup", 360.0, 362.2},
        {"noise", zp(0.3, 3.0, 0), zp(), "noise", 300.0, 302.2},
        // Current through the device outranks the noise it also shows.
        {"dut_current", zp(), zp(25.0, 3.0, 0), "dut_current", 300.0, 302.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.power_cycle();
        profiles(c.a, c.b);
        ZeroConvergeThread w(drivers);
        ZeroReceived got;
        run(w, got);
        ASSERT_EQ(got.results.size(), 1u);
        const ZeroResult& r = got.results[0];
        EXPECT_FALSE(r.converged);
        EXPECT_EQ(r.fail_reason, c.reason);
        EXPECT_GT(r.duration_s, c.lo);
        EXPECT_LE(r.duration_s, c.hi);
        EXPECT_TRUE(r.settled_nA.empty());
        EXPECT_TRUE(r.captured.empty());
        EXPECT_EQ(count(":CAL1:REZERO"), 0u);
        if (std::string(c.name) == "dut_current") {
            EXPECT_NEAR(r.baseline_nA, 25.0, 3.0);
        }
        expect_restored(std::nullopt, 1.0, std::nullopt, 1.0);
    }
}

TEST_F(ZeroWorker, SkipEndsAtTheNextCheckWithTheTeardown) {
    profiles(zp(0.3, 3.0, 0), zp());
    ZeroConvergeThread w(drivers);
    // Asked between two passes, as the Skip button does.
    QObject::connect(&w, &ZeroConvergeThread::sample, &w,
                     [&w](const ZeroSample& s) { if (s.iteration == 5) w.abort(); }, Qt::DirectConnection);
    ZeroReceived got;
    run(w, got);
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_EQ(got.results[0].fail_reason, "skipped");
    EXPECT_EQ(got.results[0].iterations, 5);
    EXPECT_EQ(got.samples.size(), 5u);
    expect_restored(std::nullopt, 1.0, std::nullopt, 1.0);
}

// A Skip that lands in the pause between two passes ends the pause at
// once: the worker sleeps no more than the one short step it was in.
TEST_F(ZeroWorker, SkipInThePauseBetweenPassesEndsThePause) {
    profiles(zp(0.3, 3.0, 0), zp());
    ZeroConvergeThread w(drivers);
    std::atomic<bool> armed{false};
    std::atomic<double> slept_after_abort{0.0};
    QObject::connect(&w, &ZeroConvergeThread::sample, &w,
                     [&](const ZeroSample& s) { if (s.iteration == 5) armed = true; }, Qt::DirectConnection);
    ZeroConvergeThread::set_time_source(time.clock(), [&](double ms) {
        if (armed.exchange(false)) w.abort();  // the pause after pass 5 has begun
        if (w.aborted()) slept_after_abort = slept_after_abort + ms;
        time.advance_ms(ms);
    });
    ZeroReceived got;
    run(w, got);
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_EQ(got.results[0].fail_reason, "skipped");
    EXPECT_EQ(got.results[0].iterations, 5);
    EXPECT_LE(slept_after_abort.load(), 50.0);
    expect_restored(std::nullopt, 1.0, std::nullopt, 1.0);
}

TEST_F(ZeroWorker, AbortBeforeTheFirstPassStillPreparesAndTearsDown) {
    profiles(zp(), zp());
    sim.clear_commands();
    ZeroConvergeThread w(drivers);
    w.abort();
    ZeroReceived got;
    run(w, got);
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_EQ(got.results[0].fail_reason, "skipped");
    EXPECT_EQ(got.results[0].iterations, 0);
    EXPECT_TRUE(got.samples.empty());
    EXPECT_TRUE(got.ticks.empty());
    EXPECT_EQ(count(":OUTP1 ON"), 1u);
    EXPECT_EQ(count(":MEAS2:CURR?"), 1u);  // the priming read only
    expect_restored(std::nullopt, 1.0, std::nullopt, 1.0);
}

TEST_F(ZeroWorker, OnlyPresentChannelsTakePart) {
    profiles(zp(), zp(0.1, 0.02, 0));
    sim.clear_commands();
    ZeroConvergeThread w({nullptr, drivers[1]});
    ZeroReceived got;
    run(w, got);
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_TRUE(got.results[0].converged);
    EXPECT_EQ(got.results[0].settled_nA.size(), 1u);
    for (const auto& s : got.samples) {
        ASSERT_EQ(s.channels.size(), 1u);
        EXPECT_EQ(s.channels[0].ch, 2);
    }
    for (const auto& c : sim.commands())
        for (const char* head : {":SENS1", ":SOUR1", ":OUTP1", ":MEAS1", ":CAL1"})
            EXPECT_NE(c.rfind(head, 0), 0u) << c;  // no command for channel 1

    // No channel at all: skipped at once, nothing sent, nothing signalled.
    sim.clear_commands();
    ZeroConvergeThread none({nullptr, nullptr});
    ZeroReceived got2;
    got2.attach(none);
    none.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return got2.ended; }, 10000));
    none.wait();
    QCoreApplication::processEvents();
    ASSERT_EQ(got2.results.size(), 1u);
    EXPECT_EQ(got2.results[0].fail_reason, "skipped");
    EXPECT_TRUE(got2.samples.empty());
    EXPECT_TRUE(got2.ticks.empty());
    EXPECT_TRUE(got2.progress.empty());
    EXPECT_TRUE(sim.commands().empty());
}

TEST_F(ZeroWorker, ReadsThatFailOrAreMissingNeverBecomeZeros) {
    profiles(zp(), zp());
    // Channel 1 answers something that is not a number; channel 2 trips
    // after its priming read and answers the missing-reading value.
    for (int k = 0; k < 400; ++k) sim.script_reply(":MEAS1:CURR?", "garbage");
    sim.trip_after(2, 1);
    ZeroConvergeThread w(drivers);
    ZeroReceived got;
    run(w, got);
    ASSERT_EQ(got.results.size(), 1u);
    const ZeroResult& r = got.results[0];
    EXPECT_EQ(r.fail_reason, "timeout");
    EXPECT_EQ(r.baseline_nA, 0.0);
    ASSERT_FALSE(got.samples.empty());
    for (const auto& s : got.samples)
        for (const auto& c : s.channels) {
            EXPECT_EQ(c.zero_nA, std::nullopt);
            EXPECT_EQ(c.drift_per_min, 0.0);
            EXPECT_TRUE(std::isinf(c.drift_err));
            EXPECT_FALSE(c.settled);
        }
    EXPECT_NE(got.progress[0].find("Ch. B — drift —"), std::string::npos);
    expect_restored(std::nullopt, 1.0, std::nullopt, 1.0);
}

TEST_F(ZeroWorker, FailedPreparationEndsTheRunBeforeTheWatch) {
    // Channel 2 sits on a port that is already closed.
    sim::SimInstrument other;
    auto gone = std::make_shared<TamsoSession>(other.port());
    gone->close();
    drivers[0]->set_current_sense_range(1e-5);
    drivers[0]->set_nplc(5.0);
    sim.clear_commands();
    ZeroConvergeThread w({drivers[0], std::make_shared<DriverVSMU>(gone, 2)});
    ZeroReceived got;
    run(w, got);
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_EQ(got.results[0].fail_reason, "skipped");
    EXPECT_EQ(got.results[0].iterations, 0);
    ASSERT_EQ(got.failures.size(), 1u);
    EXPECT_NE(got.failures[0].find("Ch. B"), std::string::npos) << got.failures[0];
    EXPECT_NE(got.failures[0].find("setting the 1 µA range"), std::string::npos) << got.failures[0];
    EXPECT_TRUE(got.samples.empty());
    EXPECT_EQ(count(":OUTP1 ON"), 0u);
    EXPECT_EQ(count(":MEAS1:CURR?"), 0u);
    expect_restored(1e-5, 5.0, std::nullopt, 1.0);
}

}  // namespace
