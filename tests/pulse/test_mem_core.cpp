// LTP/LTD and endurance against the simulated instrument: the shared set-up
// (with every refused-while-on setting before the first output), the
// terminal levels of each phase, the points and progress, the memristor's
// response, the missing-reading stop and the failures raised again.
#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.hpp"
#include "pulse/mem_core.hpp"
#include "pulse_support.hpp"

using namespace tamso;
using namespace pulsetest;

namespace {

// Runs LTP and endurance trains on a simulated two-channel instrument and checks what was sent,
// what was reported and how the run ended. The parameter helpers describe a complete small run, 3
// potentiating and 2 depressing pulses for LTP or 3 set/reset cycles for endurance, and the tests
// change the keys they are about. A run reports through a Recorder, takes and raises its stop
// through a Control, and returns a PulseReport, so one run can be checked from three sides. Tests
// that compare commands call sync first, and clear beforehand where one rig serves several runs.
RunParams ltp_params() {
    return RunParams{{"channel", 1},        {"v_read", 0.1},      {"pulse_interval", 0.004}, {"read_settle", 0.0005},
                     {"compliance", 0.001}, {"neg_compliance", nullptr}, {"range", nullptr}, {"nplc", 1.0},
                     {"autozero", true},    {"three_terminal", false},   {"gate_channel", 2}, {"gate_base_v", 0.0},
                     {"gate_compliance", 0.001}, {"gate_neg_compliance", nullptr}, {"cycles", 1},
                     {"pot_count", 3},      {"dep_count", 2},     {"v_set", 2.0},            {"v_reset", -2.0},
                     {"pulse_width", 0.001}, {"pulse_target", "drain"}};
}

// Starts from the LTP set, so channel, bias, compliance and both pulse levels are shared, then
// swaps the per-phase counts and the single width for one width per polarity.
RunParams endurance_params() {
    RunParams p = ltp_params();
    for (const char* k : {"pot_count", "dep_count", "pulse_width", "pulse_target"}) p.erase(k);
    p["cycles"] = 3;
    p["set_width"] = 0.001;
    p["reset_width"] = 0.001;
    return p;
}

// Strings come out bare and other values as their JSON text, so a count of 3 is compared as "3"
// and text and number columns can share one helper.
std::vector<std::string> column(const std::vector<Record>& pts, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& p : pts) out.push_back(p[key].is_string() ? p[key].get<std::string>() : p[key].dump());
    return out;
}

// Everything before the first output-on must include every NPLC and range
// command, and the firmware must have refused nothing.
void expect_settings_before_outputs(Rig& rig) {
    const auto cmds = rig.commands();
    // A command that was not sent has the index npos, the largest size_t, so taking the smaller
    // index also works when just one channel came on.
    const std::size_t first_on = rig.index_of(":OUTP1 ON") < rig.index_of(":OUTP2 ON") ? rig.index_of(":OUTP1 ON")
                                                                                       : rig.index_of(":OUTP2 ON");
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_NE(first_on, std::string::npos);
    for (std::size_t k = first_on; k < cmds.size(); ++k) {
        EXPECT_EQ(cmds[k].find(":CURR:NPLC"), std::string::npos) << cmds[k];
        EXPECT_EQ(cmds[k].find(":CURR:RANG"), std::string::npos) << cmds[k];
    }
    // The streamed message is evaluated only on failure, so front() is not reached while the queue
    // is empty.
    EXPECT_TRUE(rig.sim.error_queue().empty()) << rig.sim.error_queue().front();
}

}  // namespace

TEST(Ltp, DrainPulsedTrainPointsAndMemristorResponse) {
    Rig rig;
    auto mem = sim::make_memristor({});
    rig.sim.set_model(mem);
    Control ctl;
    Recorder rep;
    RunParams p = ltp_params();
    p["cycles"] = 2;
    const PulseReport report = run_ltp(ctl, rig.drivers, p, rep);
    rig.sync();

    const auto pts = rep.points();
    // Two cycles of 3 + 2 pulses give 10 points.
    ASSERT_EQ(pts.size(), 10u);
    EXPECT_EQ(column(pts, "phase"), (std::vector<std::string>{"pot", "pot", "pot", "dep", "dep", "pot", "pot", "pot", "dep", "dep"}));
    // The number n counts each phase by itself and runs on across cycles: potentiation has 0 to 2,
    // then 3 to 5, and depression 0 and 1, then 2 and 3. The idx column counts all pulses
    // together.
    EXPECT_EQ(column(pts, "n"), (std::vector<std::string>{"0", "1", "2", "0", "1", "3", "4", "5", "2", "3"}));
    EXPECT_EQ(column(pts, "cycle"), (std::vector<std::string>{"0", "0", "0", "0", "0", "1", "1", "1", "1", "1"}));
    EXPECT_EQ(column(pts, "idx"), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
    std::vector<std::string> keys;
    for (auto it = pts[0].begin(); it != pts[0].end(); ++it) keys.push_back(it.key());
    // The comparison includes the order of the keys, which is not alphabetical, so a point must
    // keep them in the order they were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "idx", "n", "cycle", "v_mon", "i", "g"}));
    const auto prog = rep.progress_list();
    ASSERT_EQ(prog.size(), 10u);
    EXPECT_EQ(prog.front(), (std::pair<std::int64_t, std::int64_t>{1, 10}));
    EXPECT_EQ(prog.back(), (std::pair<std::int64_t, std::int64_t>{10, 10}));

    // Potentiation raises the conductance read after each pulse, depression lowers it.
    for (int k : {1, 2, 6, 7}) EXPECT_GT(pts[k]["g"].get<double>(), pts[k - 1]["g"].get<double>()) << k;
    for (int k : {3, 4, 8, 9}) EXPECT_LT(pts[k]["g"].get<double>(), pts[k - 1]["g"].get<double>()) << k;
    EXPECT_DOUBLE_EQ(pts[0]["g"].get<double>(), pts[0]["i"].get<double>() / 0.1);

    EXPECT_EQ(report.n, 10);
    EXPECT_EQ(report.steps.size(), 10u);
    // Index 3 is the first depressing pulse, after potentiating pulses 0 to 2.
    EXPECT_EQ(report.steps[3].label, "dep");
    EXPECT_DOUBLE_EQ(report.steps[3].v_req, -2.0);
    EXPECT_FALSE(report.variable_interval);
    EXPECT_TRUE(rep.lines("error").empty());

    // The run's per-pulse record: the header and one row per pulse.
    TempDir dir;
    Log log;
    const std::string csv = dir.file("ltp_pulses.csv");
    ASSERT_EQ(save_pulse_record(csv, &report, log), csv);
    const std::string text = read_file(csv);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
    // The row pins the reset level, the empty second-level field and the requested width of 0.001
    // s written as 1 ms.
    EXPECT_NE(text.find("\r\n3,dep,-2.000000E+00,,+1.000000E+00,"), std::string::npos) << text;
    EXPECT_EQ(log.lines, (std::vector<std::pair<std::string, std::string>>{{"Saved: " + csv + "  (10 pulses)", "#080"}}));

    // Set-up, then per step: pulse, 0 V, read bias, read, 0 V.
    const auto cmds = rig.commands();
    // The error queue is emptied first, and read again after the train.
    const std::vector<std::string> setup{":SYST:ERR?", ":SOUR1:CURR 1.000000E-03", ":SENS1:CURR:RANG:AUTO ON",
                                         ":SENS1:CURR:NPLC 1", ":SYST:AZER:STAT ON", ":SOUR1:VOLT 0.000000E+00",
                                         ":OUTP1 ON"};
    // After the 7 set-up commands come 10 steps of 5 commands and one closing error query, so 51
    // more in all.
    ASSERT_GE(cmds.size(), setup.size() + 51);
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 7), setup);
    const std::vector<std::string> dep_step{":SOUR1:VOLT -2.000000E+00", ":SOUR1:VOLT 0.000000E+00",
                                            ":SOUR1:VOLT 1.000000E-01", ":READ1?", ":SOUR1:VOLT 0.000000E+00"};
    // Step 3 starts 3 × 5 = 15 commands after the set-up and is the first one at the reset level.
    EXPECT_EQ(std::vector<std::string>(cmds.begin() + 7 + 15, cmds.begin() + 7 + 20), dep_step);
    EXPECT_EQ(cmds[7 + 50], ":SYST:ERR?");
    // A two-terminal run leaves channel 2 untouched although the parameters name it as the gate.
    EXPECT_TRUE(rig.starting(":SOUR2").empty());
    EXPECT_TRUE(rig.starting(":OUTP2").empty());
}

TEST(Ltp, GatePulsedThreeTerminal) {
    Rig rig;
    Control ctl;
    Recorder rep;
    RunParams p = ltp_params();
    p["three_terminal"] = true;
    p["pulse_target"] = "gate";
    p["gate_base_v"] = 0.2;
    // A value here adds the :SOUR2:CURR:NEG command to the set-up. The drain's negative limit
    // stays null, and no such command is sent for channel 1.
    p["gate_neg_compliance"] = 0.0005;
    p["v_set"] = 1.5;
    p["pot_count"] = 2;
    p["dep_count"] = 1;
    run_ltp(ctl, rig.drivers, p, rep);
    rig.sync();

    EXPECT_EQ(rep.points().size(), 3u);
    expect_settings_before_outputs(rig);
    const auto cmds = rig.commands();
    // The order matters throughout: the gate's NPLC is sent before either output is on, the drain
    // comes on at 0 V, the gate comes on at its base level, and the drain is raised to the read
    // bias last.
    const std::vector<std::string> setup{
        ":SYST:ERR?",
        ":SOUR1:CURR 1.000000E-03", ":SENS1:CURR:RANG:AUTO ON", ":SENS1:CURR:NPLC 1", ":SYST:AZER:STAT ON",
        ":SENS2:CURR:NPLC 1",       ":SOUR1:VOLT 0.000000E+00", ":OUTP1 ON",          ":SOUR2:CURR 1.000000E-03",
        ":SOUR2:CURR:NEG 5.000000E-04", ":SOUR2:VOLT 2.000000E-01", ":OUTP2 ON",      ":SOUR1:VOLT 1.000000E-01"};
    ASSERT_GE(cmds.size(), setup.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + static_cast<long>(setup.size())), setup);
    // The drain holds the read bias; the gate goes amplitude, base, (read), base.
    EXPECT_EQ(rig.starting(":SOUR1:VOLT").size(), 2u);
    const std::vector<std::string> step{":SOUR2:VOLT 1.500000E+00", ":SOUR2:VOLT 2.000000E-01", ":READ1?",
                                        ":SOUR2:VOLT 2.000000E-01"};
    // The set-up is 13 commands long, so the first step starts at index 13. It has 4 commands, not
    // the 5 of a drain-pulsed step, because the drain already holds its read bias.
    EXPECT_EQ(std::vector<std::string>(cmds.begin() + 13, cmds.begin() + 17), step);
    EXPECT_TRUE(rig.starting(":SENS2:CURR:RANG").empty());
    EXPECT_TRUE(rig.starting(":READ2").empty());
}

TEST(Ltp, ThreeTerminalDrainPulsedLeavesTheGateAlone) {
    // The target is matched exactly: a capital letter or a trailing space does not select the
    // gate, and the drain is pulsed.
    for (const char* target : {"drain", "Gate", "gate "}) {
        Rig rig;
        Control ctl;
        Recorder rep;
        RunParams p = ltp_params();
        p["three_terminal"] = true;
        p["pulse_target"] = target;
        p["gate_base_v"] = -0.3;
        run_ltp(ctl, rig.drivers, p, rep);
        rig.sync();
        // Comparing the whole list shows that the gate is set to its base once and not moved again
        // during the train.
        EXPECT_EQ(rig.starting(":SOUR2:VOLT"), std::vector<std::string>{":SOUR2:VOLT -3.000000E-01"}) << target;
        // One write of the set level for each of the 3 potentiating pulses.
        EXPECT_EQ(rig.count(":SOUR1:VOLT 2.000000E+00"), 3u) << target;
        expect_settings_before_outputs(rig);
    }
    // "gate" without a second channel pulses the drain.
    Rig rig;
    Control ctl;
    Recorder rep;
    RunParams p = ltp_params();
    p["pulse_target"] = "gate";
    run_ltp(ctl, rig.drivers, p, rep);
    rig.sync();
    EXPECT_TRUE(rig.starting(":SOUR2").empty());
    EXPECT_EQ(rig.count(":SOUR1:VOLT 2.000000E+00"), 3u);
}

TEST(Ltp, CountsAndCycles) {
    struct Case {
        Record pot, dep, cycles;  // null cycles: key absent
        std::size_t points;
        std::vector<std::string> cycle_col;
    };
    // An absent cycle count means one cycle, 0 and -3 are raised to one, and 2.9 is cut to 2. A
    // negative pulse count plays no pulses of that phase. For example, 0 + 4 pulses over 2 cycles
    // give 8 points, four in each cycle.
    const std::vector<Case> cases = {
        {0, 0, 1, 0, {}},
        {0, 4, 2, 8, {"0", "0", "0", "0", "1", "1", "1", "1"}},
        {1, 1, nullptr, 2, {"0", "0"}},
        {1, 0, 0, 1, {"0"}},
        {1, 0, -3, 1, {"0"}},
        {1, 1, 2.9, 4, {"0", "0", "1", "1"}},
        {-2, 1, 1, 1, {"0"}},
    };
    Rig rig;
    for (const auto& c : cases) {
        Control ctl;
        Recorder rep;
        RunParams p = ltp_params();
        p["pot_count"] = c.pot;
        p["dep_count"] = c.dep;
        // The key is removed rather than set to null, since the case is about a parameter that is
        // not there.
        if (c.cycles.is_null()) p.erase("cycles");
        else p["cycles"] = c.cycles;
        p["pulse_interval"] = 0.002;
        // The rig is shared by all cases; without clearing, the output-on of an earlier case would
        // satisfy the check at the end of the loop.
        rig.clear();
        const PulseReport r = run_ltp(ctl, rig.drivers, p, rep);
        rig.sync();
        EXPECT_EQ(rep.points().size(), c.points) << p.dump();
        EXPECT_EQ(column(rep.points(), "cycle"), c.cycle_col) << p.dump();
        EXPECT_EQ(r.n, static_cast<std::int64_t>(c.points));
        EXPECT_NE(rig.index_of(":OUTP1 ON"), std::string::npos);  // the set-up always runs
    }
}

TEST(Ltp, MissingReadingStopsWithItsPlace) {
    struct Case {
        int pot, dep, cycles, good_reads;
        std::string place;
        std::size_t points;
    };
    // For the second case, cycle 1 uses 20 reads and the potentiation of cycle 2 another 10. Read
    // 31 is depression pulse 11, still good, so read 32 fails at depression pulse 12. A run of one
    // cycle leaves the cycle out of the message.
    const std::vector<Case> cases = {
        {3, 2, 1, 2, "pot pulse 3", 2},
        {10, 10, 2, 31, "dep pulse 12 of cycle 2", 31},
        {2, 2, 3, 5, "pot pulse 4 of cycle 2", 5},  // the count runs across cycles
    };
    for (const auto& c : cases) {
        Rig rig;
        Control ctl;
        Recorder rep;
        RunParams p = ltp_params();
        p["pot_count"] = c.pot;
        p["dep_count"] = c.dep;
        p["cycles"] = c.cycles;
        p["pulse_interval"] = 0.002;
        // Channel 1 delivers this many good readings and then trips, so the fault must be armed
        // before the run starts.
        rig.sim.trip_after(1, c.good_reads);
        const PulseReport r = run_ltp(ctl, rig.drivers, p, rep);
        EXPECT_EQ(rep.lines("error"),
                  (std::vector<std::string>{"Output auto-OFF during " + c.place +
                                                " — firmware safety tripped (E402/E403). Lower amplitude/compliance and retry.",
                                            TRIP_QUEUE_REPORT}));
        EXPECT_TRUE(ctl.aborted());
        EXPECT_TRUE(r.stopped_by_callback);
        // The missing reading ends the train through the callback's stop answer, not through an
        // exception.
        EXPECT_FALSE(r.callback_error);
        EXPECT_EQ(rep.points().size(), c.points);
        EXPECT_EQ(rep.progress_list().size(), c.points);  // no progress for the failed read
        // The pulse whose reading failed was played, so it counts in n although it gave no point.
        EXPECT_EQ(r.n, static_cast<std::int64_t>(c.points) + 1);
    }
}

TEST(Ltp, MissingCurrentAloneStopsAZeroBiasDoesNot) {
    {
        Rig rig;
        Control ctl;
        Recorder rep;
        // The voltage in this reply is good; the current alone decides that the reading is
        // missing.
        rig.sim.script_reply(":READ1?", "1.000000E-01,9.910000E+37");
        run_ltp(ctl, rig.drivers, ltp_params(), rep);
        // One line, not the two that follow a trip.
        EXPECT_EQ(rep.lines("error").size(), 1u);
        EXPECT_TRUE(rep.points().empty());
        EXPECT_TRUE(ctl.aborted());
    }
    {
        Rig rig;
        Control ctl;
        Recorder rep;
        RunParams p = ltp_params();
        p["v_read"] = 0.0;
        run_ltp(ctl, rig.drivers, p, rep);
        ASSERT_EQ(rep.points().size(), 5u);
        // Zero bias makes the conductance NaN in each of the 3 + 2 points, and this must not be
        // taken for a missing reading, or the run would stop at the first pulse.
        for (const auto& pt : rep.points()) EXPECT_TRUE(std::isnan(pt["g"].get<double>()));
        EXPECT_FALSE(ctl.aborted());
    }
}

TEST(Ltp, FailuresInsideTheTrainAreRaisedAgain) {
    Rig rig;
    {
        Control ctl;
        Recorder rep;
        rig.sim.script_reply(":READ1?", "garbage");
        // A reply with no second field ends as an IndexError, whereas one whose second field is no
        // number, as in the next block, ends as a ValueError.
        EXPECT_THROW(run_ltp(ctl, rig.drivers, ltp_params(), rep), IndexError);
        EXPECT_TRUE(rep.points().empty());
    }
    {  // through the run wrapper: reported as the run's failure, outputs off
        Control ctl;
        Recorder rep;
        rig.sim.script_reply(":READ1?", "1.0,x");
        // Called directly, run_ltp lets the exception out. The wrapper turns it into a false
        // result and an error line that starts with the type's name.
        const bool ok = run_measurement(ctl, rig.drivers, rep, [&] { run_ltp(ctl, rig.drivers, ltp_params(), rep); });
        EXPECT_FALSE(ok);
        ASSERT_FALSE(rep.lines("error").empty());
        EXPECT_EQ(rep.lines("error")[0].rfind("ValueError: ", 0), 0u) << rep.lines("error")[0];
        rig.sync();
        EXPECT_FALSE(rig.sim.channel(1).output_on);
    }
    {  // a missing key fails the run
        Control ctl;
        Recorder rep;
        RunParams p = ltp_params();
        p.erase("v_set");
        EXPECT_THROW(run_ltp(ctl, rig.drivers, p, rep), ValueError);
        // The set is built anew because the one above has lost a key, which would raise the same
        // error type and hide the channel check.
        p = ltp_params();
        p["channel"] = 3;
        EXPECT_THROW(run_ltp(ctl, rig.drivers, p, rep), ValueError);
    }
}

TEST(Ltp, UnusableTimesAreRefusedBeforeAnythingIsSent) {
    Rig rig;
    for (const char* key : {"pulse_width", "pulse_interval", "read_settle"}) {
        // -1e300 is finite, so it tests the limit on size and not just the check for NaN and
        // infinity.
        for (double bad : {double(NAN), double(INFINITY), -1e300}) {
            Control ctl;
            Recorder rep;
            RunParams p = ltp_params();
            p[key] = bad;
            rig.clear();
            EXPECT_THROW(run_ltp(ctl, rig.drivers, p, rep), ValueError) << key;
            rig.sync();
            // The *IDN? belongs to the sync, so the refused run itself sent nothing.
            EXPECT_EQ(rig.commands(), std::vector<std::string>{"*IDN?"}) << key;
        }
    }
    Control ctl;
    Recorder rep;
    RunParams p = ltp_params();
    // An infinite count has no whole number to be cut to, unlike the 2.9 accepted elsewhere.
    p["cycles"] = INFINITY;
    EXPECT_THROW(run_ltp(ctl, rig.drivers, p, rep), ValueError);
}

TEST(Ltp, NoDriverForTheGate) {
    Rig rig;
    Control ctl;
    Recorder rep;
    RunParams p = ltp_params();
    p["three_terminal"] = true;
    // The pulse target is still the drain, but a three-terminal run needs the gate driver anyway
    // to hold the base level.
    ChannelDrivers one{rig.drivers[0], nullptr};
    rig.clear();
    EXPECT_THROW(run_ltp(ctl, one, p, rep), ValueError);
    rig.sync();
    EXPECT_TRUE(rig.starting(":OUTP").empty());  // refused before any output came on
}

TEST(Endurance, CyclesPointsAndSwitching) {
    Rig rig;
    rig.sim.set_model(sim::make_memristor({}));
    Control ctl;
    Recorder rep;
    RunParams p = endurance_params();
    // The fraction is dropped, so 3 cycles are played.
    p["cycles"] = 3.7;
    // The two widths differ so that the recorded width of the reset step shows which one it used.
    p["set_width"] = 0.002;
    p["reset_width"] = 0.003;
    const PulseReport report = run_endurance(ctl, rig.drivers, p, rep);
    rig.sync();

    const auto pts = rep.points();
    ASSERT_EQ(pts.size(), 3u);
    std::vector<std::string> keys;
    for (auto it = pts[0].begin(); it != pts[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cycle", "i_lrs", "i_hrs", "g_lrs", "g_hrs"}));
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(pts[c]["cycle"], c);
        EXPECT_GT(pts[c]["i_lrs"].get<double>(), pts[c]["i_hrs"].get<double>()) << c;
        EXPECT_DOUBLE_EQ(pts[c]["g_lrs"].get<double>(), pts[c]["i_lrs"].get<double>() / 0.1);
    }
    // Progress counts cycles, not pulses: 3 entries for the 6 recorded steps.
    EXPECT_EQ(rep.progress_list(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
    ASSERT_EQ(report.steps.size(), 6u);
    EXPECT_EQ(report.steps[0].label, "set");
    EXPECT_EQ(report.steps[1].label, "reset");
    EXPECT_DOUBLE_EQ(report.steps[1].width_req_ms, 3.0);

    const auto cmds = rig.commands();
    // A cycle is two steps of 5 commands, each pulse followed by its own read, and the first
    // begins right after the 7 set-up commands.
    const std::vector<std::string> cycle{
        ":SOUR1:VOLT 2.000000E+00", ":SOUR1:VOLT 0.000000E+00", ":SOUR1:VOLT 1.000000E-01", ":READ1?",
        ":SOUR1:VOLT 0.000000E+00", ":SOUR1:VOLT -2.000000E+00", ":SOUR1:VOLT 0.000000E+00", ":SOUR1:VOLT 1.000000E-01",
        ":READ1?", ":SOUR1:VOLT 0.000000E+00"};
    ASSERT_GE(cmds.size(), 17u);
    EXPECT_EQ(std::vector<std::string>(cmds.begin() + 7, cmds.begin() + 17), cycle);
}

TEST(Endurance, NoSwitchingNoCyclesAndTheGate) {
    {  // a resistor does not switch: the SET read is still the LRS
        Rig rig;
        rig.sim.set_model(sim::make_resistor(1e3));
        Control ctl;
        Recorder rep;
        RunParams p = endurance_params();
        p["cycles"] = 1;
        p["v_read"] = 0.0;
        run_endurance(ctl, rig.drivers, p, rep);
        ASSERT_EQ(rep.points().size(), 1u);
        // Without a bias neither conductance can be formed, yet the cycle still yields its point.
        EXPECT_TRUE(std::isnan(rep.points()[0]["g_lrs"].get<double>()));
        EXPECT_TRUE(std::isnan(rep.points()[0]["g_hrs"].get<double>()));
    }
    // Zero and negative counts play nothing here, whereas LTP raises them to one cycle. The set-up
    // still runs and switches the output on.
    for (double cycles : {0.0, -2.0}) {
        Rig rig;
        Control ctl;
        Recorder rep;
        RunParams p = endurance_params();
        p["cycles"] = cycles;
        const PulseReport r = run_endurance(ctl, rig.drivers, p, rep);
        rig.sync();
        EXPECT_EQ(r.n, 0);
        // The list covers progress and errors as well as points, so an empty train is silent.
        EXPECT_TRUE(rep.events.empty());
        EXPECT_NE(rig.index_of(":OUTP1 ON"), std::string::npos);
    }
    {  // three-terminal, even with "gate" as target: the drain is pulsed, the gate parked
        Rig rig;
        Control ctl;
        Recorder rep;
        RunParams p = endurance_params();
        p["three_terminal"] = true;
        p["pulse_target"] = "gate";
        p["gate_base_v"] = 0.4;
        p["cycles"] = 2;
        run_endurance(ctl, rig.drivers, p, rep);
        rig.sync();
        // The gate is written once, at its base level, because endurance ignores the pulse target;
        // the 2 V writes on channel 1 match the 2 cycles.
        EXPECT_EQ(rig.starting(":SOUR2:VOLT"), std::vector<std::string>{":SOUR2:VOLT 4.000000E-01"});
        EXPECT_EQ(rig.count(":SOUR1:VOLT 2.000000E+00"), 2u);
        expect_settings_before_outputs(rig);
    }
}

TEST(Endurance, MissingReadingNamesCycleAndStep) {
    struct Case {
        int good_reads;
        bool over_range;  // the reading goes over its range instead of tripping
        std::vector<std::string> errors;
        std::size_t points;
    };
    // A cycle takes two reads. Eight good ones fill 4 cycles, so the ninth, the SET read of cycle
    // 5, fails; after one good read it is the RESET read of cycle 1, and the half-finished cycle
    // gives no point.
    const std::vector<Case> cases = {
        {8, false, {"Output auto-OFF during cycle 5 (SET) — firmware safety tripped (E402/E403). Lower amplitude/compliance and retry.", TRIP_QUEUE_REPORT}, 4},
        {1, false, {"Output auto-OFF during cycle 1 (RESET) — firmware safety tripped (E402/E403). Lower amplitude/compliance and retry.", TRIP_QUEUE_REPORT}, 0},
        {8, true, {"Reading over range during cycle 5 (SET) — no firmware safety trip (E402/E403) is queued. Choose a larger range or AUTO and retry."}, 4},
    };
    for (const auto& c : cases) {
        Rig rig;
        Control ctl;
        Recorder rep;
        RunParams p = endurance_params();
        p["cycles"] = 6;
        p["pulse_interval"] = 0.002;
        // Both faults end the run in the same way, but an over-range reading queues no trip, so
        // its message differs and the queue report is absent.
        if (c.over_range) rig.sim.over_range_after(1, c.good_reads);
        else rig.sim.trip_after(1, c.good_reads);
        const PulseReport r = run_endurance(ctl, rig.drivers, p, rep);
        EXPECT_EQ(rep.lines("error"), c.errors);
        EXPECT_EQ(rep.points().size(), c.points);
        // Calling back() on an empty list is undefined, hence the guard. Points count cycles from
        // 0 and the messages from 1, so the last complete cycle before "cycle 5" has index 3.
        if (c.points) {
            EXPECT_EQ(rep.points().back()["cycle"], 3);
        }
        EXPECT_TRUE(ctl.aborted());
        EXPECT_TRUE(r.stopped_by_callback);
    }
}

TEST(Endurance, FailuresAndTimes) {
    Rig rig;
    Control ctl;
    Recorder rep;
    rig.sim.script_reply(":READ1?", "garbage");
    EXPECT_THROW(run_endurance(ctl, rig.drivers, endurance_params(), rep), IndexError);
    for (const char* key : {"set_width", "reset_width", "pulse_interval", "read_settle"}) {
        // A fresh set for each key, so that only one time is unusable and the error can be tied to
        // it.
        RunParams p = endurance_params();
        p[key] = NAN;
        EXPECT_THROW(run_endurance(ctl, rig.drivers, p, rep), ValueError) << key;
    }
    RunParams p = endurance_params();
    // Endurance has no default for the cycle count, whereas LTP takes a missing one as a single
    // cycle.
    p.erase("cycles");
    EXPECT_THROW(run_endurance(ctl, rig.drivers, p, rep), ValueError);
}
