// The run wrapper around every measurement, against the simulated instrument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "framework/ambient.hpp"
#include "fakes.hpp"
#include "framework/measure_core.hpp"
#include "framework/win_timer.hpp"

namespace tamso {
namespace {

using test::RecordingReporter;
using test::SimRig;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::EndsWith;

// Logs the system-timer requests of the guard while the test runs.
struct TimerLog {
    std::vector<std::string> calls;
    win_timer::detail::Api previous;
    TimerLog() {
        win_timer::detail::Api a;
        a.begin_period = [this](unsigned p) -> unsigned {
            calls.push_back("begin " + std::to_string(p));
            return 0;
        };
        a.end_period = [this](unsigned p) -> unsigned {
            calls.push_back("end " + std::to_string(p));
            return 0;
        };
        previous = win_timer::detail::set_api(a);
    }
    ~TimerLog() { win_timer::detail::set_api(previous); }
};

TEST(RunWrapper, CompletedBodyInOrder) {
    SimRig rig;
    TimerLog timer;
    RunControl ctl;
    RecordingReporter rep;
    rig.sim.set_temperature(30.0);
    std::vector<std::string> timer_in_body;
    const bool ok = run_measurement(ctl, rig.drivers, rep, [&] {
        timer_in_body = timer.calls;
        rig.drivers[0]->set_voltage(1.0);
        rig.drivers[0]->output_on();
    });
    rig.sync();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(rep.events.empty());
    EXPECT_EQ(timer_in_body, (std::vector<std::string>{"begin 1"}));
    EXPECT_EQ(timer.calls, (std::vector<std::string>{"begin 1", "end 1"}));
    // Start sample, body, channel 1 off, channel 2 off, end sample.
    const long first_temp = rig.find(":SYST:TEMP?");
    const long on = rig.find(":OUTP1 ON");
    const long off1 = rig.find(":OUTP1 OFF");
    const long off2 = rig.find(":OUTP2 OFF");
    ASSERT_GE(first_temp, 0);
    EXPECT_LT(first_temp, on);
    EXPECT_LT(on, off1);
    EXPECT_LT(off1, off2);
    EXPECT_LT(off2, rig.rfind(":SYST:TEMP?"));
    EXPECT_FALSE(rig.sim.channel(1).output_on);
    ASSERT_TRUE(ambient::start());
    EXPECT_NEAR(*ambient::start(), 30.0, 1e-9);
    EXPECT_NEAR(*ambient::end(), 30.0, 1e-9);
}

TEST(RunWrapper, AbortedBodyStillCompletes) {
    SimRig rig;
    RunControl ctl;
    RecordingReporter rep;
    const bool ok = run_measurement(ctl, rig.drivers, rep, [&] {
        rig.drivers[1]->output_on();
        ctl.abort();
        if (ctl.aborted()) return;
        ADD_FAILURE() << "abort not seen";
    });
    rig.sync();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(ctl.aborted());
    EXPECT_TRUE(rep.events.empty());
    EXPECT_FALSE(rig.sim.channel(2).output_on);
    EXPECT_TRUE(ambient::end());
}

// A query cut short by a stop (the window closing, Disconnect) ends an
// aborted run as the abort would; without an abort it is a failure like any.
TEST(RunWrapper, AnInterruptedQueryIsTheAbortNotAFailure) {
    for (const bool aborted : {true, false}) {
        SCOPED_TRACE(aborted ? "aborted" : "not aborted");
        SimRig rig;
        RunControl ctl;
        RecordingReporter rep;
        const bool ok = run_measurement(ctl, rig.drivers, rep, [&] {
            rig.drivers[0]->output_on();
            if (aborted) ctl.abort();
            throw QueryInterrupted("No response to: :READ1? (the wait was interrupted)");
        });
        rig.sync();
        EXPECT_EQ(ok, aborted);
        if (aborted) {
            EXPECT_TRUE(rep.events.empty());
        } else {
            ASSERT_FALSE(rep.events.empty());
            EXPECT_THAT(rep.events[0], StartsWith("error: QueryInterrupted: No response to: :READ1?"));
        }
        EXPECT_FALSE(rig.sim.channel(1).output_on);
    }
}

TEST(RunWrapper, FailingBodyReportedOnceThenTemperatureInfo) {
    SimRig rig;
    TimerLog timer;
    RunControl ctl;
    RecordingReporter rep;
    rig.sim.set_temperature(30.0);
    const bool ok = run_measurement(ctl, rig.drivers, rep, [&] {
        rig.drivers[0]->output_on();
        rig.sim.set_temperature(33.0);  // the room warmed during the run
        throw ValueError("step must not be zero");
    });
    rig.sync();
    EXPECT_FALSE(ok);
    ASSERT_EQ(rep.errors.size(), 1u);
    const std::string& report = rep.errors[0];
    EXPECT_THAT(report, StartsWith("ValueError: step must not be zero\n"));
    EXPECT_THAT(report, HasSubstr("\n  in run_measurement\n"));
    EXPECT_THAT(report, EndsWith("\nValueError: step must not be zero\n"));
    EXPECT_GE(std::count(report.begin(), report.end(), '\n'), 4);
    ASSERT_EQ(rep.events.size(), 2u);
    EXPECT_THAT(rep.events[0], StartsWith("error: "));
    EXPECT_THAT(rep.events[1], StartsWith("info: ⚠ The instrument moved +3.0 °C during this run."));
    EXPECT_FALSE(rig.sim.channel(1).output_on);
    EXPECT_GE(rig.find(":OUTP2 OFF"), 0);
    EXPECT_EQ(timer.calls, (std::vector<std::string>{"begin 1", "end 1"}));
}

TEST(RunWrapper, FailureReportNamesTheKind) {
    struct Case {
        std::function<void()> raise;
        std::string head;
    } cases[] = {
        {[] { throw TimeoutError("No response to: :READ1?"); }, "TimeoutError: No response to: :READ1?"},
        {[] { throw InputError("bad field"); }, "InputError: bad field"},
        {[] { throw std::invalid_argument("x"); }, "ValueError: x"},
        {[] { throw std::runtime_error(""); }, "RuntimeError: "},
    };
    for (const auto& c : cases) {
        RunControl ctl;
        RecordingReporter rep;
        EXPECT_FALSE(run_measurement(ctl, ChannelDrivers{}, rep, c.raise));
        ASSERT_EQ(rep.errors.size(), 1u);
        EXPECT_THAT(rep.errors[0], StartsWith(c.head + "\nTraceback (most recent call last):\n"));
        EXPECT_THAT(rep.errors[0], EndsWith("\n" + c.head + "\n"));
    }
}

TEST(RunWrapper, CallerTeardownReplacesOutputsOff) {
    SimRig rig;
    RunControl ctl;
    RecordingReporter rep;
    int cleanups = 0;
    EXPECT_TRUE(run_measurement(ctl, rig.drivers, rep, [] {}, [&] { ++cleanups; }));
    rig.sync();
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(rig.find(":OUTP1 OFF"), -1);
    EXPECT_EQ(rig.find(":OUTP2 OFF"), -1);
    EXPECT_TRUE(ambient::end());  // the end sample still follows
}

TEST(RunWrapper, OnlyPresentChannelsAreUsed) {
    SimRig rig;
    RunControl ctl;
    RecordingReporter rep;
    const ChannelDrivers only2{nullptr, rig.drivers[1]};
    EXPECT_TRUE(run_measurement(ctl, only2, rep, [] {}));
    rig.sync();
    EXPECT_EQ(rig.find(":OUTP1 OFF"), -1);
    EXPECT_GE(rig.find(":OUTP2 OFF"), 0);
    EXPECT_TRUE(ambient::start());
    EXPECT_TRUE(ambient::end());

    // No channel at all: no sample, nothing turned off, nothing said.
    ambient::note_start(1.0);
    RecordingReporter none;
    EXPECT_TRUE(run_measurement(ctl, ChannelDrivers{}, none, [] {}));
    EXPECT_FALSE(ambient::section());
    EXPECT_TRUE(none.events.empty());
}

TEST(RunWrapper, OutputOffFailureIsReportedAndOtherChannelStillOff) {
    // Channel 1 on an instrument whose port vanishes during the run, channel
    // 2 on a healthy one.
    SimRig gone;
    SimRig healthy;
    RunControl ctl;
    RecordingReporter rep;
    const ChannelDrivers mixed{gone.drivers[0], healthy.drivers[1]};
    const bool ok = run_measurement(ctl, mixed, rep, [&] {
        healthy.drivers[1]->output_on();
        gone.sim.vanish();
    });
    healthy.sync();
    EXPECT_TRUE(ok);  // the body completed; the report says what went wrong
    EXPECT_FALSE(healthy.sim.channel(2).output_on);
    ASSERT_EQ(rep.errors.size(), 1u);
    EXPECT_THAT(rep.errors[0], StartsWith("⚠ Ch. A: output off not confirmed: PortError: "));
    EXPECT_FALSE(ambient::end());  // the first present channel's port is gone

    // The teardown helper alone: without a reporter nothing is said.
    EXPECT_NO_THROW(cleanup_outputs(mixed));
    RecordingReporter direct;
    cleanup_outputs(mixed, &direct);
    ASSERT_EQ(direct.errors.size(), 1u);
    EXPECT_THAT(direct.errors[0], StartsWith("⚠ Ch. A: output off not confirmed: "));
}

// A write is never acknowledged: the teardown asks every channel whether it
// is off, and a channel the instrument does not confirm off is an error of
// the run. Once a query has gone unanswered, the teardown's own questions
// (and the end sample) wait only briefly.
TEST(RunWrapper, TeardownConfirmsEveryOutputOff) {
    struct Case {
        const char* name;
        std::function<void(SimRig&)> before_teardown;
        std::vector<std::string> errors;
        bool end_sample;  // the end temperature was read
        bool asked = true;  // the questions went out
        bool knows_identity = false;  // the session has had the unit's identity
    };
    const std::vector<Case> cases = {
        {"both answer off", [](SimRig&) {}, {}, true},
        {"channel 1 still on", [](SimRig& r) { r.sim.script_reply(":OUTP1?", "1"); },
         {"⚠ Ch. A: output off not confirmed: the instrument reports the output still on"}, true},
        // Without the unit's identity the session cannot get back in step:
        // the reply owed is given up once overdue, and each question is asked.
        {"silent after a query of the run timed out",
         [](SimRig& r) {
             r.sim.set_silent(true);
             EXPECT_THROW(r.sess->query(":READ1?", 0.05), TimeoutError);
         },
         {"⚠ Ch. A: output off not confirmed: :OUTP1? not answered within " + fmt_g(TEARDOWN_SILENT_TIMEOUT_S) + " s",
          "⚠ Ch. B: output off not confirmed: :OUTP2? not answered within " + fmt_g(TEARDOWN_SILENT_TIMEOUT_S) + " s"},
         false},
        // With it, a unit that leaves the session's question for its
        // identity unanswered is out of step: nothing more is asked, and the
        // texts say so rather than that a question went unanswered.
        {"out of step after a query of the run timed out",
         [](SimRig& r) {
             r.sim.set_silent(true);
             EXPECT_THROW(r.sess->query(":READ1?", 0.05), TimeoutError);
         },
         {"⚠ Ch. A: output off not confirmed: :OUTP1? not asked, the instrument being out of step (a reply it "
          "owed had not come)",
          "⚠ Ch. B: output off not confirmed: :OUTP2? not asked, the instrument being out of step (a reply it "
          "owed had not come)"},
         false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimRig rig;
        if (c.knows_identity) rig.sync();
        RunControl ctl;
        RecordingReporter rep;
        const bool ok = run_measurement(ctl, rig.drivers, rep, [&] {
            rig.drivers[0]->output_on();
            rig.drivers[1]->output_on();
            c.before_teardown(rig);
        });
        EXPECT_TRUE(ok);  // the body completed; the report says what went wrong
        EXPECT_EQ(rep.errors, c.errors);
        EXPECT_EQ(static_cast<bool>(ambient::end()), c.end_sample);
        rig.sim.set_silent(false);
        rig.sync();
        // Both writes went out (and acted), then both questions.
        const long off2 = rig.find(":OUTP2 OFF");
        EXPECT_LT(rig.find(":OUTP1 OFF"), off2);
        if (c.asked) {
            EXPECT_LT(off2, rig.find(":OUTP1?"));
            EXPECT_LT(rig.find(":OUTP1?"), rig.find(":OUTP2?"));
        } else {
            EXPECT_EQ(rig.find(":OUTP1?"), -1);
            EXPECT_EQ(rig.find(":OUTP2?"), -1);
        }
        EXPECT_FALSE(rig.sim.channel(1).output_on);
        EXPECT_FALSE(rig.sim.channel(2).output_on);
    }
}

TEST(RunWrapper, TeardownQueriesAreShortOnlyAfterATimeOut) {
    SimRig rig;
    EXPECT_EQ(teardown_timeout(rig.drivers), std::nullopt);
    rig.sim.set_silent(true);
    EXPECT_THROW(rig.sess->query("*IDN?", 0.05), TimeoutError);
    EXPECT_EQ(teardown_timeout(rig.drivers), std::optional<double>(TEARDOWN_SILENT_TIMEOUT_S));
    EXPECT_EQ(teardown_timeout({nullptr, rig.drivers[1]}), std::optional<double>(TEARDOWN_SILENT_TIMEOUT_S));
    rig.sim.set_silent(false);
    rig.sync();  // an answer: the instrument is back
    EXPECT_EQ(teardown_timeout(rig.drivers), std::nullopt);
    EXPECT_EQ(teardown_timeout(ChannelDrivers{}), std::nullopt);
    // A stopped run's questions are short too, and shorter once the unit
    // has left one unanswered.
    EXPECT_EQ(teardown_timeout(rig.drivers, true), std::optional<double>(STOPPED_CONFIRM_S));
    EXPECT_LT(STOPPED_CONFIRM_S, TamsoSession::DEFAULT_TIMEOUT_S);
    rig.sim.set_silent(true);
    EXPECT_THROW(rig.sess->query("*IDN?", 0.05), TimeoutError);
    EXPECT_EQ(teardown_timeout(rig.drivers, true), std::optional<double>(TEARDOWN_SILENT_TIMEOUT_S));
}

TEST(RunWrapper, ThrowingTeardownOrReporterLeavesAfterRelease) {
    SimRig rig;
    {
        TimerLog timer;
        RunControl ctl;
        RecordingReporter rep;
        EXPECT_THROW(run_measurement(ctl, rig.drivers, rep, [] {},
                                     [] { throw std::runtime_error("teardown broke"); }),
                     std::runtime_error);
        EXPECT_FALSE(ambient::end());  // the end sample was skipped
        EXPECT_EQ(timer.calls, (std::vector<std::string>{"begin 1", "end 1"}));
    }
    {
        // A reporter failing in error(): the teardown runs in full, then its error leaves.
        struct Broken : Reporter {
            void error(const std::string&) override { throw std::logic_error("reporter broke"); }
        } rep;
        TimerLog timer;
        RunControl ctl;
        rig.sim.clear_commands();
        rig.drivers[0]->output_on();
        EXPECT_THROW(run_measurement(ctl, rig.drivers, rep, [] { throw ValueError("x"); }),
                     std::logic_error);
        rig.sync();
        EXPECT_FALSE(rig.sim.channel(1).output_on);
        EXPECT_TRUE(ambient::end());
        EXPECT_EQ(timer.calls, (std::vector<std::string>{"begin 1", "end 1"}));
    }
}

TEST(RunWrapper, GetTemperatureWithoutValueNotesNoValue) {
    SimRig rig;
    RunControl ctl;
    RecordingReporter rep;
    // Replies that are not numbers: the driver gives no value.
    for (int k = 0; k < 16; ++k) rig.sim.script_reply(":SYST:TEMP?", "garbage");
    std::optional<double> seen = 0.0;
    bool called = false;
    sample_ambient(rig.drivers, [&](std::optional<double> t) {
        called = true;
        seen = t;
    });
    EXPECT_TRUE(called);
    EXPECT_FALSE(seen);
    bool called_none = false;
    sample_ambient(ChannelDrivers{}, [&](std::optional<double>) { called_none = true; });
    EXPECT_FALSE(called_none);
}


// A stop during the start temperature's burst ends the burst, and the run
// asks nothing of its set-up; when the unit had stopped answering, the
// run says that its error queue was not read.
struct SetupStopCase {
    const char* name;
    bool silent;
};

class RunWrapperSetupStop : public ::testing::TestWithParam<SetupStopCase> {};

TEST_P(RunWrapperSetupStop, EndsTheSetupAndSaysWhatWasNotRead) {
    const bool silent = GetParam().silent;
    const test::ShortReplyWait short_wait;
    SimRig rig;
    rig.sync();
    rig.sim.clear_commands();
    if (silent) rig.sim.set_silent(true);
    test::FakeControl ctl;
    // The stop comes while the first temperature reading is answered (or not).
    ctl.on_aborted = [&] { ctl.abort_flag = true; };
    RecordingReporter rep;
    bool body_ran = false;
    EXPECT_TRUE(run_measurement(ctl, rig.drivers, rep, [&] { body_ran = true; }));
    EXPECT_FALSE(body_ran);
    rig.sim.set_silent(false);
    rig.sync();
    const auto cmds = rig.sim.commands();
    const auto off = std::find(cmds.begin(), cmds.end(), ":OUTP1 OFF");
    ASSERT_NE(off, cmds.end());
    EXPECT_EQ(std::count(cmds.begin(), off, ":SYST:TEMP?"), 1);
    EXPECT_EQ(std::find(cmds.begin(), off, ":SYST:ERR?"), off);
    const bool said_unread = std::any_of(rep.infos.begin(), rep.infos.end(), [](const std::string& l) {
        return l.rfind("Firmware error queue not read at the end of the run: ", 0) == 0;
    });
    EXPECT_EQ(said_unread, silent);
    // The teardown reads the queue the body never got to, after the outputs'
    // confirmations, when the unit answers them.
    EXPECT_EQ(std::find(off, cmds.end(), ":SYST:ERR?") != cmds.end(), !silent);
}

INSTANTIATE_TEST_SUITE_P(Units, RunWrapperSetupStop,
                         ::testing::Values(SetupStopCase{"Answering", false}, SetupStopCase{"Silent", true}),
                         [](const ::testing::TestParamInfo<SetupStopCase>& i) { return std::string(i.param.name); });

// A stopped run's end temperature takes what its bound still allows: one
// reading at least where the unit answers, further ones only while they end
// within the bound; a run that was not stopped takes all sixteen. What is
// noted is the mean of the readings taken.
TEST(RunWrapper, AStoppedRunsEndSampleKeepsToItsBound) {
    struct Case {
        const char* name;
        double reply_delay_s;
        bool stop;
        long min_readings, max_readings;
    };
    const std::vector<Case> cases{
        {"stopped, quick unit", 0.0, true, 16, 16},
        {"stopped, slow unit", 0.4, true, 1, 4},
        {"not stopped, slow unit", 0.1, false, 16, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimRig rig;
        rig.sync();
        test::FakeControl ctl;
        RecordingReporter rep;
        double teardown_s = 0.0;
        double began = 0.0;
        const bool ok = run_measurement(
            ctl, rig.drivers, rep,
            [&] {
                rig.drivers[0]->output_on();
                rig.sim.set_reply_delay(c.reply_delay_s);
                rig.sim.clear_commands();
                // Readings that differ, so that the mean shows what was taken.
                for (int k = 0; k < 16; ++k) rig.sim.script_reply(":SYST:TEMP?", k % 2 ? "42.0" : "40.0");
                if (c.stop) ctl.abort_flag = true;
                began = wait_clock_s();
            });
        teardown_s = wait_clock_s() - began;
        rig.sim.set_reply_delay(0.0);
        EXPECT_TRUE(ok);
        const long n = rig.count(":SYST:TEMP?");
        EXPECT_GE(n, c.min_readings);
        EXPECT_LE(n, c.max_readings);
        ASSERT_TRUE(ambient::end());
        const double expected = n % 2 ? (40.0 * static_cast<double>((n + 1) / 2) + 42.0 * static_cast<double>(n / 2)) / static_cast<double>(n) : 41.0;
        EXPECT_NEAR(*ambient::end(), expected, 1e-9);
        // Its first reading may end past the bound, by one reply.
        if (c.stop) {
            EXPECT_LT(teardown_s, STOP_TEARDOWN_S + 2 * c.reply_delay_s + 0.5) << teardown_s;
        }
    }
}

// A run that ends on a reply that did not come, with no stop, says that
// the error queue was not read (its own closing drain never ran), and
// asks the silent unit nothing for it.
TEST(RunWrapper, ARunEndingOnAReplyTimeOutSaysTheQueueWasNotRead) {
    const test::ShortReplyWait short_wait;
    SimRig rig;
    RunControl ctl;
    RecordingReporter rep;
    EXPECT_FALSE(run_measurement(ctl, rig.drivers, rep, [&] {
        rig.sim.set_silent(true);
        (void)rig.drivers[0]->read_iv();
    }));
    ASSERT_FALSE(rep.errors.empty());
    EXPECT_THAT(rep.errors[0], StartsWith("TimeoutError: No response to: :READ1?"));
    const std::string unread = detail::unread_errors_text("run", UnreadWhy::unanswered);
    EXPECT_EQ(std::count(rep.infos.begin(), rep.infos.end(), unread), 1) << ::testing::PrintToString(rep.infos);
    rig.sim.set_silent(false);
    rig.sync();
    EXPECT_EQ(rig.count(":SYST:ERR?"), 0);
}

}  // namespace
}  // namespace tamso
