// Run control, per-point dwell, soak, priming and the firmware error drain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "fakes.hpp"
#include "framework/measure_core.hpp"

namespace tamso {
namespace {

using test::FakeControl;
using test::SimRig;

TEST(RunControl, AbortFlagAndPlainWait) {
    RunControl ctl;
    EXPECT_FALSE(ctl.aborted());
    ctl.msleep(0);
    ctl.msleep(-5);
    // An abort from another thread during a wait does not shorten it.
    std::thread other([&] { ctl.abort(); });
    const auto t0 = std::chrono::steady_clock::now();
    ctl.msleep(30);
    const auto waited = std::chrono::steady_clock::now() - t0;
    other.join();
    EXPECT_GE(waited, std::chrono::milliseconds(30));
    EXPECT_TRUE(ctl.aborted());
    EXPECT_TRUE(ctl.aborted());  // never cleared
}

TEST(SettlePoint, NothingToWait) {
    for (std::optional<double> ms : {std::optional<double>{}, std::optional<double>{0.0},
                                     std::optional<double>{-3.0}}) {
        FakeControl ctl;
        EXPECT_EQ(settle_point(ctl, ms), 0.0);
        EXPECT_EQ(ctl.aborted_calls, 0);
        EXPECT_TRUE(ctl.sleeps.empty());
    }
}

TEST(SettlePoint, ChunksOfAtMost20WholeMilliseconds) {
    FakeControl ctl;
    // When each chunk ended: on a busy machine a sleep runs long, and the
    // next chunk is then rightly shorter than 20 ms.
    std::vector<std::chrono::steady_clock::time_point> ends;
    ctl.on_msleep = [&] { ends.push_back(std::chrono::steady_clock::now()); };
    const auto t0 = std::chrono::steady_clock::now();
    const double elapsed = settle_point(ctl, 50);
    EXPECT_GE(elapsed, 50.0);  // the dwell only ends once its time has passed
    ASSERT_GE(ctl.sleeps.size(), 1u);
    EXPECT_EQ(ctl.sleeps[0], 20.0);
    // While at least 20 ms were left, a chunk is 20 ms.
    if (ends[0] - t0 < std::chrono::milliseconds(29)) {
        ASSERT_GE(ctl.sleeps.size(), 2u);
        EXPECT_EQ(ctl.sleeps[1], 20.0);
        // And while time is left, another chunk follows.
        if (ends[1] - t0 < std::chrono::milliseconds(49)) {
            EXPECT_GE(ctl.sleeps.size(), 3u);
        }
    }
    for (double c : ctl.sleeps) {
        EXPECT_GE(c, 1.0);
        EXPECT_LE(c, 20.0);
        EXPECT_EQ(c, std::floor(c));
    }

    FakeControl tiny;
    settle_point(tiny, 0.4);
    EXPECT_EQ(tiny.sleeps, (std::vector<double>{1.0}));
}

TEST(SettlePoint, AbortIsSeenBeforeEveryChunk) {
    FakeControl pre;
    pre.abort_flag = true;
    settle_point(pre, 500);
    EXPECT_EQ(pre.aborted_calls, 1);
    EXPECT_TRUE(pre.sleeps.empty());

    FakeControl during;
    during.on_msleep = [&] {
        if (during.sleeps.size() == 2) during.abort_flag = true;
    };
    const double elapsed = settle_point(during, 10000);
    EXPECT_EQ(during.sleeps.size(), 2u);
    EXPECT_LT(elapsed, 10000.0);
}

TEST(Soak, NoDriverOrAbortedReadsNothing) {
    FakeControl ctl;
    EXPECT_EQ(soak_until_stable(ctl, nullptr), (std::pair<double, std::int64_t>{0.0, 0}));
    EXPECT_EQ(ctl.aborted_calls, 0);

    SimRig rig;
    rig.sim.clear_commands();
    FakeControl ab;
    ab.abort_flag = true;
    EXPECT_EQ(soak_until_stable(ab, rig.drivers[0]).second, 0);
    rig.sync();
    EXPECT_EQ(rig.count(":READ1?"), 0);
}

TEST(Soak, EndsOnAgreementNanOrFailure) {
    SimRig rig;
    {
        // A steady current: 4 readings, each after one 25 ms wait.
        FakeControl ctl;
        const auto [ms, reads] = soak_until_stable(ctl, rig.drivers[0]);
        EXPECT_EQ(reads, 4);
        EXPECT_EQ(ctl.sleeps, (std::vector<double>(4, 25.0)));
        EXPECT_GT(ms, 0.0);
    }
    {
        // A difference above the tolerance starts the count again.
        for (const char* r : {"0,1.0E-06", "0,1.1E-06", "0,1.1E-06", "0,1.1E-06", "0,1.1E-06"})
            rig.sim.script_reply(":READ1?", r);
        FakeControl ctl;
        EXPECT_EQ(soak_until_stable(ctl, rig.drivers[0], 1).second, 5);
        for (const char* r : {"0,1.0E-09", "0,1.2E-09", "0,1.4E-09", "0,1.6E-09"})
            rig.sim.script_reply(":READ1?", r);  // within the 5e-10 floor, not the 2 %
        EXPECT_EQ(soak_until_stable(ctl, rig.drivers[0], 1).second, 4);
        for (const char* r : {"0,0.0E+00", "0,5.0E-01", "0,1.0E+00", "0,1.5E+00"})
            rig.sim.script_reply(":READ1?", r);  // differences exactly at the tolerance
        EXPECT_EQ(soak_until_stable(ctl, rig.drivers[0], 1, 0.5, 0.0).second, 4);
    }
    {
        rig.sim.script_reply(":READ1?", "0,1.0E-06");
        rig.sim.script_reply(":READ1?", "0,9.91E+37");
        FakeControl ctl;
        EXPECT_EQ(soak_until_stable(ctl, rig.drivers[0], 1).second, 2);  // counted, then stop
        rig.sim.script_reply(":READ1?", "0,1.0E-06");
        rig.sim.script_reply(":READ1?", "garbage");
        EXPECT_EQ(soak_until_stable(ctl, rig.drivers[0], 1).second, 1);  // failure not counted
        rig.sim.script_reply(":READ1?", "nonsense");
        EXPECT_EQ(soak_until_stable(ctl, rig.drivers[0], 1).second, 0);
    }
}

TEST(Soak, ChangingCurrentRunsToTheBudget) {
    SimRig rig;
    for (int k = 0; k < 400; ++k) rig.sim.script_reply(":READ1?", k % 2 ? "0,1.0E-06" : "0,2.0E-06");
    FakeControl ctl;
    const auto [ms, reads] = soak_until_stable(ctl, rig.drivers[0], 2, 5e-10, 0.02, 3, 60);
    EXPECT_GE(ms, 60.0);  // only the budget ends such a soak
    EXPECT_GE(reads, 2);
}

TEST(Prime, WaitsOnceThenReadsInListOrder) {
    SimRig rig;
    rig.sim.clear_commands();
    FakeControl ctl;
    prime_reads(ctl, DriverList{rig.drivers[0], nullptr});
    rig.sync();
    EXPECT_EQ(ctl.sleeps, (std::vector<double>{50.0}));
    EXPECT_EQ(rig.count(":READ1?"), 1);

    // A stopped run asks for no reading it would throw away.
    rig.sim.clear_commands();
    ctl.on_msleep = [&] { ctl.abort_flag = true; };
    prime_reads(ctl, rig.drivers, 50, 2);
    rig.sync();
    EXPECT_EQ(rig.count(":READ1?") + rig.count(":READ2?"), 0);
    ctl.on_msleep = nullptr;
    ctl.abort_flag = false;

    rig.sim.clear_commands();
    prime_reads(ctl, rig.drivers, 0, 2);
    rig.sync();
    auto cmds = rig.sim.commands();
    cmds.pop_back();  // the sync query
    EXPECT_EQ(cmds, (std::vector<std::string>{":READ1?", ":READ2?", ":READ1?", ":READ2?"}));

    rig.sim.script_reply(":READ1?", "junk");  // a failed read is swallowed
    EXPECT_NO_THROW(prime_reads(ctl, rig.drivers, 0, 1));
}

TEST(DrainErrors, ReturnsQueuedRepliesUpToTheLimit) {
    SimRig rig;
    EXPECT_TRUE(drain_errors(nullptr).empty());

    rig.sim.push_error("E202,Compliance out of range");
    rig.sim.push_error("E203,NPLC out of range");
    rig.sim.clear_commands();
    EXPECT_EQ(drain_errors(rig.drivers[0]),
              (std::vector<std::string>{"E202,Compliance out of range", "E203,NPLC out of range"}));
    EXPECT_EQ(rig.count(":SYST:ERR?"), 3);

    for (int k = 0; k < 16; ++k) rig.sim.push_error("E1" + std::to_string(10 + k) + ",x");
    rig.sim.clear_commands();
    const auto all = drain_errors(rig.drivers[1]);
    EXPECT_EQ(all.size(), 16u);
    EXPECT_EQ(all.front(), "E110,x");
    EXPECT_EQ(rig.count(":SYST:ERR?"), 16);  // no 17th query

    for (int k = 0; k < 5; ++k) rig.sim.push_error("E30" + std::to_string(k) + ",y");
    EXPECT_EQ(drain_errors(rig.drivers[0], 2), (std::vector<std::string>{"E300,y", "E301,y"}));
    EXPECT_EQ(rig.sim.error_queue().size(), 3u);

    rig.sim.vanish();
    EXPECT_NO_THROW(EXPECT_TRUE(drain_errors(rig.drivers[0]).empty()));
}

// The run's error report and what its files say of it are one text apart:
// the entries read back from the report line are the ones it listed.
TEST(RunErrors, TheReportLineGivesBackItsEntriesAndTheirNote) {
    struct Recorder : Reporter {
        std::vector<std::string> errors;
        void point(const PointRecord&) override {}
        void sweep_started(std::int64_t) override {}
        void progress(std::int64_t, std::int64_t) override {}
        void error(const std::string& m) override { errors.push_back(m); }
        void info(const std::string&) override {}
    };
    SimRig rig;
    rig.sim.push_error("E303,Output on: setting refused");
    rig.sim.push_error("E303,Output on: setting refused");
    rig.sim.push_error("E402,ADC saturated");
    Recorder rep;
    report_run_errors(rig.drivers[0], rep, "sweep");
    ASSERT_EQ(rep.errors.size(), 1u);
    const auto entries = run_error_entries(rep.errors[0]);
    EXPECT_EQ(entries, (std::vector<std::string>{"E303,Output on: setting refused", "E303,Output on: setting refused",
                                                 "E402,ADC saturated"}));
    EXPECT_EQ(run_errors_note(entries), "E303, E303, E402 — some points may be invalid");

    struct Case {
        std::string message;
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases{
        {"Firmware reported error(s) during the run — some points may be invalid:\n  E201,x", {"E201,x"}},
        {"Firmware reported error(s) during the run — some points may be invalid:\n  E9", {"E9"}},
        // Other error lines of a run carry no entries, whatever follows them.
        {"TimeoutError: No response to: :READ1?\n  E201,x", {}},
        {"Firmware reported error(s) during the run", {}},
        {"Output auto-OFF at t=1.000s — firmware safety tripped", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(run_error_entries(c.message), c.entries) << c.message;
    EXPECT_FALSE(run_errors_note({}));
    EXPECT_EQ(run_errors_note({"E9"}), "E9 — some points may be invalid");
}


// The closing drain of a run keeps every entry it got, and says the queue
// was not read whenever the unit stopped answering on the way.
struct ClosingDrainCase {
    const char* name;
    std::vector<std::string> held;    // read ahead of the drain
    std::vector<std::string> queued;  // still in the firmware's queue
    bool silent_before = false;       // the session's latest query went unanswered
    bool silent_on_first_question = false;
    std::vector<std::string> entries;
    bool unread;
    UnreadWhy why = UnreadWhy::none;
    bool refused_by_stop = false;  // the run's stop refuses every further query
};

class ClosingDrain : public ::testing::TestWithParam<ClosingDrainCase> {};

TEST_P(ClosingDrain, KeepsWhatItReadAndSaysWhatItCouldNot) {
    const ClosingDrainCase& c = GetParam();
    const test::ShortReplyWait short_wait;
    SimRig rig;
    rig.sync();
    for (const auto& e : c.queued) rig.sim.push_error(e);
    if (c.silent_before) {
        rig.sim.set_silent(true);
        EXPECT_THROW((void)rig.drivers[0]->read_iv(), TimeoutError);
    }
    if (c.silent_on_first_question) rig.sim.silent_from(":SYST:ERR?");
    if (c.refused_by_stop) rig.sess->refuse_commands();
    rig.sess->hold_errors(c.held);
    const RunErrors got = drain_run_errors(rig.drivers[0]);
    rig.sess->accept_commands();
    EXPECT_EQ(got.entries, c.entries);
    EXPECT_EQ(got.unread, c.unread);
    EXPECT_EQ(got.why, c.why);
    // What the run says of it: the entries, then why the rest is not known.
    test::RecordingReporter rep;
    report_drained_errors(got, rep, "sweep");
    EXPECT_EQ(rep.errors.size(), c.entries.empty() ? 0u : 1u);
    const bool said = std::count(rep.infos.begin(), rep.infos.end(), detail::unread_errors_text("sweep", c.why)) == 1;
    EXPECT_EQ(said, c.unread);
}

// Each way the queue can stay unread is said as what happened.
TEST(ClosingDrainTexts, SayWhatHappened) {
    const std::string head = "Firmware error queue not read at the end of the sweep: ";
    const std::string tail = ", so any error(s) it queued are not reported.";
    EXPECT_EQ(detail::unread_errors_text("sweep", UnreadWhy::unanswered),
              head + "the instrument did not answer within its time" + tail);
    EXPECT_EQ(detail::unread_errors_text("sweep", UnreadWhy::out_of_step),
              head + "it was not asked, the instrument being out of step (a reply it owed had not come)" + tail);
    EXPECT_EQ(detail::unread_errors_text("sweep", UnreadWhy::stopped),
              head + "it was not asked, the stop letting no further question go out" + tail);
    EXPECT_EQ(detail::unread_errors_text("sweep", UnreadWhy::cut),
              head + "the stop ended its question before an answer came within its time" + tail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosingDrain,
    ::testing::Values(
        ClosingDrainCase{"Answering", {}, {"E202,Compliance out of range"}, false, false,
                         {"E202,Compliance out of range"}, false},
        ClosingDrainCase{"HeldThenAnswering", {"E402,ADC saturation: output off"}, {"E202,x"}, false, false,
                         {"E402,ADC saturation: output off", "E202,x"}, false},
        ClosingDrainCase{"HeldThenSilent", {"E402,ADC saturation: output off", "E100,Unknown command"}, {},
                         true, false, {"E402,ADC saturation: output off", "E100,Unknown command"}, true,
                         UnreadWhy::unanswered},
        ClosingDrainCase{"SilentOnItsFirstQuestion", {}, {"E303,Settings locked while output on"}, false, true,
                         {}, true, UnreadWhy::unanswered},
        ClosingDrainCase{"HeldThenSilentOnTheQueue", {"E403,OPA fault: output off"}, {"E202,x"}, false, true,
                         {"E403,OPA fault: output off"}, true, UnreadWhy::unanswered},
        // The stop refuses the drain's question: not asked, and said so.
        ClosingDrainCase{"RefusedByTheStop", {}, {"E202,x"}, false, false, {}, true, UnreadWhy::stopped, true},
        ClosingDrainCase{"HeldThenRefusedByTheStop", {"E402,ADC saturation: output off"}, {"E202,x"}, false,
                         false, {"E402,ADC saturation: output off"}, true, UnreadWhy::stopped, true}),
    [](const ::testing::TestParamInfo<ClosingDrainCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tamso
