// FET output and transfer engines and their shared set-up, against the
// simulated instrument inside the run wrapper.
#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "core/errors.hpp"
#include "engines/fet_core.hpp"

using namespace engtest;

namespace {

// The base set serves both engines: output steps vgs_list and sweeps vds_start to vds_stop, 3
// gates x 3 drains = 9 points, while transfer steps vds_list and sweeps vgs_start to vgs_stop, 2 x
// 4 = 8 points. It comes back by value, so a test can edit or erase keys without touching the
// others. A null range selects autoranging, and a null or absent negative compliance sends no
// :CURR:NEG command.
Record fet_params() {
    return Record{{"drain_channel", 1},     {"gate_channel", 2},      {"drain_compliance", 0.01},
                  {"drain_neg_compliance", nullptr}, {"gate_compliance", 1e-3},
                  {"range", nullptr},       {"nplc", 1.0},            {"autozero", true},
                  {"sweep_type", "single"}, {"vds_start", 0.0},       {"vds_stop", 1.0},
                  {"vds_step", 0.5},        {"vgs_list", {0.0, 2.0, 3.0}},
                  {"vgs_start", 0.0},       {"vgs_stop", 3.0},        {"vgs_step", 1.0},
                  {"vds_list", {0.5, 1.0}}, {"wait_ms", 0.0},         {"settle_ms", 0.0}};
}

// Keeps the record's own iteration order, so comparing with a literal list pins the order of the
// columns as well as their names.
std::vector<std::string> keys_of(const Record& r) {
    std::vector<std::string> out;
    for (auto it = r.begin(); it != r.end(); ++it) out.push_back(it.key());
    return out;
}

// The square-law FET of the simulated instrument (vth 1 V, k 2 mA/V^2, lambda 0.01).
double fet_ids(double vgs, double vds) {
    const double ov = vgs - 1.0;
    if (ov <= 0) return 0.0;
    // Linear branch below the overdrive, saturation from there on. Both give ov * ov / 2 at vds ==
    // ov, so the boundary point may fall on either side.
    const double core = vds < ov ? ov * vds - vds * vds / 2 : ov * ov / 2;
    return 2e-3 * core * (1 + 0.01 * vds);
}

// The commands after the set-up's first discarded readings.
std::vector<std::string> loop_commands(const Rig& rig) {
    auto cmds = rig.commands();
    // Cuts at the first switch-off, so shutdown commands can't be taken for points; with no
    // switch-off in the log, find returns end and the list is complete. The set-up stays at the
    // front, so each caller picks its own starting index.
    const auto off = std::find(cmds.begin(), cmds.end(), ":OUTP1 OFF");
    return std::vector<std::string>(cmds.begin(), off);
}

}  // namespace

// Pins the exact command order of the set-up, then the reading order, the records and the progress
// of a complete output family. The negative gate limit is set here so that its place, right after
// the positive one, is covered too.
TEST(FetEngines, OutputFamilySetUpReadsAndRecords) {
    Rig rig;
    rig.sim.set_model(sim::make_fet());
    RecordingReporter rep;
    TestControl ctl;
    Record p = fet_params();
    p["gate_neg_compliance"] = 5e-4;
    std::shared_ptr<FollowTracker> tracker;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { tracker = run_fet_output(ctl, rig.drivers, p, rep); }));

    const auto cmds = rig.commands();
    const std::vector<std::string> setup = {
        ":SYST:ERR?",
        ":SOUR1:CURR 1.000000E-02", ":SENS1:CURR:RANG:AUTO ON", ":SENS1:CURR:NPLC 1",
        ":SOUR2:CURR 1.000000E-03", ":SOUR2:CURR:NEG 5.000000E-04", ":SENS2:CURR:RANG:AUTO ON",
        ":SENS2:CURR:NPLC 1",
        ":SYST:AZER:STAT ON",
        ":SOUR1:VOLT 0.000000E+00", ":SOUR2:VOLT 0.000000E+00",
        ":OUTP1 ON", ":OUTP2 ON",
        ":READ1?", ":READ2?",
        ":SOUR2:VOLT 0.000000E+00"};  // the first gate step
    // Must be an ASSERT: the next line forms cmds.begin() + setup.size(), which needs at least
    // that many commands.
    ASSERT_GE(cmds.size(), setup.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + setup.size()), setup);
    // Autozero belongs to the instrument and not to a channel, so two configured channels still
    // send it once.
    EXPECT_EQ(rig.count(":SYST:AZER:STAT ON"), 1u);

    // Every point: drain set, (soak at the first), drain read, gate read.
    const auto loop = loop_commands(rig);
    for (std::size_t k = setup.size(); k + 2 < loop.size(); ++k) {
        // rfind with position 0 is a starts-with test, so this picks out the drain set-points
        // whatever their voltage.
        if (loop[k].rfind(":SOUR1:VOLT", 0) != 0) continue;
        // r steps over soak readings until it rests on the last drain reading before the gate's.
        // For READ1, READ1, READ1, READ2 it stops at the third READ1, which is the one belonging
        // to the point.
        std::size_t r = k + 1;
        while (loop[r] == ":READ1?" && loop[r + 1] == ":READ1?") ++r;  // the soak
        EXPECT_EQ(loop[r], ":READ1?");
        EXPECT_EQ(loop[r + 1], ":READ2?");
    }

    EXPECT_EQ(rep.sweeps(), (std::vector<std::int64_t>{0, 1, 2}));
    const auto pts = rep.points();
    ASSERT_EQ(pts.size(), 9u);
    const std::vector<double> vgs = {0, 2, 3}, vds = {0, 0.5, 1.0};
    // The drain runs fastest: k / 3 is the gate step and k % 3 the drain step, while idx counts on
    // through the whole family without restarting. Point 5 is vgs 2 V, vds 1 V, where the model
    // gives 1.01 mA.
    for (std::size_t k = 0; k < pts.size(); ++k) {
        EXPECT_EQ(keys_of(pts[k]), (std::vector<std::string>{"vgs_idx", "vgs", "vgs_mon", "idx",
                                                              "vds_set", "vds_mon", "ids", "ig"}));
        EXPECT_EQ(pts[k]["vgs_idx"], static_cast<int>(k / 3));
        EXPECT_EQ(pts[k]["idx"], static_cast<int>(k));
        // Set-points are compared exactly because they are the requested numbers; the monitored
        // values below are readings and get a tolerance.
        EXPECT_EQ(pts[k]["vgs"].get<double>(), vgs[k / 3]);
        EXPECT_EQ(pts[k]["vds_set"].get<double>(), vds[k % 3]);
        EXPECT_NEAR(pts[k]["vgs_mon"].get<double>(), vgs[k / 3], 1e-3);
        EXPECT_NEAR(pts[k]["vds_mon"].get<double>(), vds[k % 3], 1e-3);
        EXPECT_NEAR(pts[k]["ids"].get<double>(), fet_ids(vgs[k / 3], vds[k % 3]), 1e-6);
        EXPECT_LT(std::fabs(pts[k]["ig"].get<double>()), 1e-9);
    }
    EXPECT_EQ(rep.progress_list().back(), (std::pair<std::int64_t, std::int64_t>(9, 9)));
    EXPECT_TRUE(rep.lines("error").empty());  // nothing refused (no E303)
    // Both channels are watched at every point, drain first.
    ASSERT_EQ(tracker->watches.size(), 2u);
    EXPECT_EQ(tracker->watches[0].label, "Ch. A (channel 1)");
    EXPECT_EQ(tracker->watches[1].label, "Ch. B (channel 2)");
    EXPECT_EQ(tracker->watches[1].total, 9);
}

// Swaps the two channels and expects the order drain first, gate second to survive in the limits,
// the bias, the switch-on and the first readings, even though the drain now has the higher number.
TEST(FetEngines, RolesFollowTerminalsNotChannelNumbers) {
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    Record p = fet_params();
    p["drain_channel"] = 2;
    p["gate_channel"] = 1;
    // One gate value keeps this to three points. It equals none of the drain values 0, 0.5 and 1
    // V, so exchanged columns would show at every point.
    p["vgs_list"] = {0.3};
    p["autozero"] = false;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_fet_output(ctl, rig.drivers, p, rep); }));
    const auto cmds = rig.commands();
    const std::vector<std::string> setup = {
        ":SYST:ERR?",
        ":SOUR2:CURR 1.000000E-02", ":SENS2:CURR:RANG:AUTO ON", ":SENS2:CURR:NPLC 1",
        ":SOUR1:CURR 1.000000E-03", ":SENS1:CURR:RANG:AUTO ON", ":SENS1:CURR:NPLC 1",
        ":SYST:AZER:STAT OFF",
        ":SOUR2:VOLT 0.000000E+00", ":SOUR1:VOLT 0.000000E+00",
        ":OUTP2 ON", ":OUTP1 ON",
        ":READ2?", ":READ1?"};
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + setup.size()), setup);
    EXPECT_EQ(rig.count(":SYST:AZER:STAT OFF"), 1u);
    EXPECT_EQ(rig.count(":SYST:AZER:STAT ON"), 0u);
    // The records still carry the drain (channel 2) as vds_mon and ids.
    const auto pts = rep.points();
    ASSERT_EQ(pts.size(), 3u);
    for (const auto& q : pts) {
        EXPECT_NEAR(q["vds_mon"].get<double>(), q["vds_set"].get<double>(), 1e-3);
        // No FET is installed here, so each channel sees a plain 1 kOhm load: 0.5 V on the drain
        // reads 0.5 mA, and the gate's 0.3 V reads 0.3 mA.
        EXPECT_NEAR(q["ids"].get<double>(), q["vds_set"].get<double>() / 1e3, 1e-6);
        EXPECT_NEAR(q["vgs_mon"].get<double>(), 0.3, 1e-3);
        EXPECT_NEAR(q["ig"].get<double>(), 0.3e-3, 1e-6);
    }
}

// Checks what both terminals hold while a transfer curve waits to begin, then the reading order,
// which is the reverse of the output engine's: gate first, drain second.
TEST(FetEngines, TransferFamilyReadsGateFirstAndHoldsBeforeEachCurve) {
    Rig rig;
    rig.sim.set_model(sim::make_fet());
    RecordingReporter rep;
    TestControl ctl;
    Record p = fet_params();
    p["wait_ms"] = 40.0;
    // The gate's set-point during each curve's hold: 0 V before the first,
    // the previous curve's last set-point before the second.
    std::vector<double> gate_during_hold;
    std::vector<double> drain_during_hold;
    std::size_t curves_started = 0;
    ctl.on_sleep = [&](double ms) {
        // Picks one sleep per curve. Slices under 25 ms belong to the hold, since the soak sleeps
        // exactly 25. The counts match only before the curve's sweep event: 0 points with 0 curves
        // started, then 4 points with 1. The last test stops a second sample in the same hold.
        if (ms < 25 && rep.points().size() == curves_started * 4 && gate_during_hold.size() == curves_started) {
            // The stepped drain's command has no reply: wait until the
            // instrument has acted on it (it must have been sent by now).
            const char* sent = curves_started == 0 ? ":SOUR1:VOLT 5.000000E-01" : ":SOUR1:VOLT 1.000000E+00";
            // The wait is bounded, and a command that never arrives is recorded as -1, so the
            // comparison below fails instead of the test hanging. The gate is sampled after this
            // wait, once the new drain value is in force.
            drain_during_hold.push_back(rig.sim.wait_for_command(sent, 2.0) ? rig.sim.channel(1).v_set : -1);
            gate_during_hold.push_back(rig.sim.channel(2).v_set);
        }
    };
    rep.hook = [&](const Event& e) {
        if (e.kind == "sweep") ++curves_started;
    };
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_fet_transfer(ctl, rig.drivers, p, rep); }));
    // The gate isn't returned to 0 V between curves: the first sweep ends at 3 V, and that is what
    // the second hold sees.
    EXPECT_EQ(gate_during_hold, (std::vector<double>{0.0, 3.0}));
    EXPECT_EQ(drain_during_hold, (std::vector<double>{0.5, 1.0}));

    const auto loop = loop_commands(rig);
    // Going by the 14 set-up commands listed in the roles test, index 14 is the first drain step
    // and 15 the first swept gate value. Starting earlier would catch the set-up's own
    // :SOUR2:VOLT, which is followed by an output command and not by a reading.
    for (std::size_t k = 15; k + 2 < loop.size(); ++k) {
        if (loop[k].rfind(":SOUR2:VOLT", 0) != 0) continue;
        std::size_t r = k + 1;
        // At the first point of a curve the drain is soaked.
        while (loop[r] == ":READ1?") ++r;
        EXPECT_EQ(loop[r], ":READ2?");
        EXPECT_EQ(loop[r + 1], ":READ1?");
    }
    // The soak (more than one extra drain reading) happens once per curve.
    std::size_t soaks = 0;
    // An ordinary point goes from the gate set-point straight to :READ2?, so two drain readings
    // right after the set-point mark a soak. Starting at 0 does no harm, because the set-up's gate
    // command is followed by :OUTP1 ON.
    for (std::size_t k = 0; k + 2 < loop.size(); ++k)
        if (loop[k].rfind(":SOUR2:VOLT", 0) == 0 && loop[k + 1] == ":READ1?" && loop[k + 2] == ":READ1?")
            ++soaks;
    EXPECT_EQ(soaks, 2u);

    const auto pts = rep.points();
    ASSERT_EQ(pts.size(), 8u);
    EXPECT_EQ(keys_of(pts[0]), (std::vector<std::string>{"vds_idx", "vds", "vds_mon", "idx", "vgs_set",
                                                         "vgs_mon", "ids", "ig"}));
    for (std::size_t k = 0; k < pts.size(); ++k) {
        const double vds = k < 4 ? 0.5 : 1.0;
        // The sweep starts at 0 V in 1 V steps, so the gate step number is also its voltage. Point
        // 6 is vds 1 V, vgs 2 V.
        const double vgs = static_cast<double>(k % 4);
        EXPECT_EQ(pts[k]["vds_idx"], static_cast<int>(k / 4));
        EXPECT_EQ(pts[k]["idx"], static_cast<int>(k));
        EXPECT_EQ(pts[k]["vds"].get<double>(), vds);
        EXPECT_EQ(pts[k]["vgs_set"].get<double>(), vgs);
        EXPECT_NEAR(pts[k]["ids"].get<double>(), fet_ids(vgs, vds), 1e-6);
    }
    EXPECT_EQ(rep.progress_list().back(), (std::pair<std::int64_t, std::int64_t>(8, 8)));
}

// A trip on either channel must end the run at the next point, with a message naming that point's
// set-points, the stepped terminal first. The run still counts as completed by the wrapper,
// because the engine aborts and doesn't throw.
TEST(FetEngines, MissingReadingOnEitherChannelStopsTheRun) {
    struct Case {
        bool transfer;
        int tripped_channel;
        const char* message;
    };
    const char* tail = " V — likely ADC saturation (E402). Lower range or compliance and retry.";
    const std::vector<Case> cases = {
        {false, 2, "Output auto-OFF at Vgs=+2.000, Vds=+0.500"},  // the gate, drain values valid
        {false, 1, "Output auto-OFF at Vgs=+2.000, Vds=+0.500"},
        {true, 1, "Output auto-OFF at Vds=+1.000, Vgs=+0.000"},  // the next curve
    };
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        rig.reset();
        rig.sim.set_model(sim::make_fet());
        RecordingReporter rep;
        TestControl ctl;
        // Trip after the fourth point (output: vgs 2 V, vds 0 V; transfer:
        // vds 0.5 V, last gate point): the next point reads the missing value.
        const int trip_idx = 3;
        // The hook acts when point 3 is reported, before point 4 is read. Point 4 is vgs 2 V, vds
        // 0.5 V in the output family and the first gate value of the second curve in the transfer
        // family, hence the differing messages.
        rep.hook = [&](const Event& e) {
            if (e.kind == "point" && e.data["idx"] == trip_idx) rig.sim.trip_now(c.tripped_channel);
        };
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] {
            if (c.transfer)
                run_fet_transfer(ctl, rig.drivers, fet_params(), rep);
            else
                run_fet_output(ctl, rig.drivers, fet_params(), rep);
        }));
        EXPECT_TRUE(ctl.aborted());
        // Points 0 to 3 are kept. The point that met the missing value is neither recorded nor
        // counted in the progress below.
        EXPECT_EQ(rep.points().size(), 4u);
        const auto errs = rep.lines("error");
        // Two separate errors: the engine's own message when it stops, then the firmware's queued
        // entry, fetched by the closing report.
        ASSERT_EQ(errs.size(), 2u);
        EXPECT_EQ(errs[0], std::string(c.message) + tail);
        EXPECT_EQ(errs[1],
                  "Firmware reported error(s) during the sweep — some points may be invalid:\n"
                  "  E402,ADC saturation: output off");
        EXPECT_EQ(rep.progress_list().size(), 4u);
    }
}

TEST(FetEngines, BothChannelsMissingWarnDrainFirstBeforeThePoint) {
    Rig rig;  // 1 kOhm on each channel
    RecordingReporter rep;
    TestControl ctl;
    Record p = fet_params();
    // 0.5 V across 1 kOhm would draw 0.5 mA, five times this 0.1 mA limit, so both channels are
    // limited at once. Equal start and stop make the sweep a single point.
    p["drain_compliance"] = 1e-4;
    p["gate_compliance"] = 1e-4;
    p["vds_start"] = 0.5;
    p["vds_stop"] = 0.5;
    p["vgs_list"] = {0.5};
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_fet_output(ctl, rig.drivers, p, rep); }));
    // The warnings come before the point they concern, and the point and its progress are still
    // reported, so the run isn't stopped.
    EXPECT_EQ(rep.kinds(), "sweep error error point progress");
    const auto errs = rep.lines("error");
    EXPECT_TRUE(contains(errs[0], "Ch. A (channel 1)")) << errs[0];
    EXPECT_TRUE(contains(errs[1], "Ch. B (channel 2)")) << errs[1];
}

TEST(FetEngines, ProgressTotalBeyond32Bits) {
    // A swept list at the size bound times 2148 stepped values: more than
    // 2^31 points in one run, reported whole.
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    Record p = fet_params();
    p["vds_start"] = 0.0;
    p["vds_stop"] = 9.99999;
    p["vds_step"] = 0.00001;
    // 0 to 9.99999 V in 0.00001 V steps is 1,000,000 values; times 2148 that is 2,148,000,000,
    // just over 2^31 = 2,147,483,648. The repeated 0 V entries each count as a step.
    p["vgs_list"] = std::vector<double>(2148, 0.0);
    // Stops after the first point, since the total is already known by then and the family is far
    // too long to run.
    abort_after_point(rep, ctl, 0);
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_fet_output(ctl, rig.drivers, p, rep); }));
    EXPECT_EQ(rep.progress_list(),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2148000000LL}}));
}

TEST(FetEngines, EmptyListsAbortsAndBadParameters) {
    Rig rig;
    {
        SCOPED_TRACE("empty stepped list");
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        Record p = fet_params();
        // An empty stepped list is a valid run with no curves: the outputs are set up and the
        // closing report is made, but no sweep, point or progress event is sent.
        p["vgs_list"] = Record::array();
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_fet_output(ctl, rig.drivers, p, rep); }));
        EXPECT_EQ(rep.kinds(), "");
        EXPECT_EQ(rig.count(":OUTP1 ON"), 1u);
        EXPECT_EQ(rig.count(":SYST:ERR?"), 2u);  // the set-up drain and the closing report
        // The swept list is still built, and must be valid: before anything is sent.
        rig.reset();
        p["vds_step"] = 0.0;
        EXPECT_FALSE(wrapped(ctl, rig, rep, [&] { run_fet_output(ctl, rig.drivers, p, rep); }));
        EXPECT_EQ(first_line(rep.lines("error").at(0)), "ValueError: v_step must be positive");
        EXPECT_EQ(rig.count(":OUTP2 ON"), 0u);
        EXPECT_EQ(rig.count(":SYST:ERR?"), 0u);
        // So is a family too large for one run.
        rig.reset();
        // A fresh reporter, because rep already holds the step error and at(0) would return that
        // one again.
        RecordingReporter big;
        p["vds_step"] = 0.00001;
        p["vds_stop"] = 9.99999;
        // 1,000,001 gates x 1,000,000 drain values is 1,000,001,000,000 points, the smallest gate
        // count that passes the limit with this sweep.
        p["vgs_list"] = std::vector<double>(1000001, 0.0);
        EXPECT_FALSE(wrapped(ctl, rig, big, [&] { run_fet_output(ctl, rig.drivers, p, big); }));
        EXPECT_EQ(first_line(big.lines("error").at(0)),
                  "ValueError: the family would take more than 1000000000000 points in one run");
        EXPECT_EQ(rig.count(":OUTP1 ON"), 0u);
    }
    {
        SCOPED_TRACE("abort during the hold");
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        Record p = fet_params();
        p["wait_ms"] = 300.0;
        ctl.on_sleep = [&](double ms) {
            // Aborts in the first slice of the 300 ms hold. The sweep event is there but no point
            // follows, and the closing queue read is still made after an abort.
            if (ms < 25) ctl.abort_from_other_thread();
        };
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_fet_output(ctl, rig.drivers, p, rep); }));
        EXPECT_EQ(rep.kinds(), "sweep");
        EXPECT_EQ(rig.count(":SYST:ERR?"), 2u);
    }
    {
        SCOPED_TRACE("abort during the soak");
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        ctl.on_sleep = [&](double ms) {
            // The soak sleeps before it reads, so an abort in its first 25 ms leaves just the
            // set-up's discarded reading on each channel.
            if (ms == 25) ctl.abort_from_other_thread();
        };
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_fet_transfer(ctl, rig.drivers, fet_params(), rep); }));
        // The stop asks for no reading after it: neither the soak's next nor the point's.
        EXPECT_EQ(rep.kinds(), "sweep");
        EXPECT_EQ(rig.count(":READ1?"), 1u);  // the set-up's discarded one
        EXPECT_EQ(rig.count(":READ2?"), 1u);
    }
    // One key is removed per pass. The range entry shows that null and absent differ: null means
    // autoranging, while a missing key is refused.
    const std::vector<std::pair<const char*, const char*>> missing = {
        {"wait_ms", "ValueError: missing required parameter 'wait_ms'"},
        {"drain_compliance", "ValueError: missing required parameter 'drain_compliance'"},
        {"gate_compliance", "ValueError: missing required parameter 'gate_compliance'"},
        {"range", "ValueError: missing required parameter 'range'"},
        {"vgs_list", "ValueError: missing required parameter 'vgs_list'"},
        {"vds_step", "ValueError: missing required parameter 'vds_step'"},
        {"gate_channel", "ValueError: missing required parameter 'gate_channel'"},
    };
    for (const auto& [key, message] : missing) {
        SCOPED_TRACE(key);
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        Record p = fet_params();
        p.erase(key);
        EXPECT_FALSE(wrapped(ctl, rig, rep, [&] { run_fet_output(ctl, rig.drivers, p, rep); }));
        EXPECT_EQ(first_line(rep.lines("error").at(0)), message);
        EXPECT_EQ(rig.count(":SYST:ERR?"), 0u);  // nothing was sent
    }
    {
        SCOPED_TRACE("non-finite stepped value");
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        Record p = fet_params();
        // The bad value is second, so checking the first entry alone wouldn't catch it. The
        // transfer engine is used because vds_list is its stepped list.
        p["vds_list"] = {0.5, std::numeric_limits<double>::infinity()};
        EXPECT_FALSE(wrapped(ctl, rig, rep, [&] { run_fet_transfer(ctl, rig.drivers, p, rep); }));
        EXPECT_EQ(first_line(rep.lines("error").at(0)),
                  "ValueError: parameter 'vds_list' must hold finite numbers, got inf");
        EXPECT_EQ(rig.count(":OUTP1 ON"), 0u);
    }
}
