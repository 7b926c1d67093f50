// The I-V sweep engine against the simulated instrument, inside the run wrapper.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_support.hpp"
#include "core/errors.hpp"
#include "engines/iv_core.hpp"

using namespace engtest;

namespace {

// Runs the I-V sweep engine against a simulated instrument and checks both what it reports and
// which commands the instrument receives. Tests start from one base record, five points from 0 to
// 0.4 V over two sweeps, change a few fields and call the engine inside wrapped. That call gives
// true for runs that finish or are aborted, and false when the engine refuses its parameters or
// meets a malformed reply. Hooks on the reporter and on the control's sleep inject trips, bad
// replies and aborts at a chosen point. The idx field runs on across sweeps, so idx 6 is the
// second point of sweep 1.
Record iv_params() {
    return Record{{"channel", 1},      {"compliance", 0.01},   {"neg_compliance", nullptr},
                  {"range", nullptr},  {"nplc", 1.0},          {"autozero", true},
                  {"sweep_type", "single"}, {"v_start", 0.0},  {"v_stop", 0.4},
                  {"v_step", 0.1},     {"n_sweeps", 2},        {"wait_ms", 0.0},
                  {"settle_ms", 0.0}};
}

// Holds only the tail of the trip message, from the unit onward, so that a test can put the
// formatted set-point in front. The result is compared for exact equality, so any change to the
// engine's wording has to be made here too.
const char* const TRIP_TEXT =
    " V — firmware safety tripped (ADC saturation E402, or OPA462 fault E403 if :SYST:OPA:PROT "
    "is on). Check :SYST:ERR?, lower range/compliance, and retry.";

}  // namespace

TEST(IvEngine, TwoSweepsReportInOrder) {
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    std::shared_ptr<FollowTracker> tracker;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { tracker = run_iv_sweep(ctl, rig.drivers, iv_params(), rep); }));

    EXPECT_EQ(rep.sweeps(), (std::vector<std::int64_t>{0, 1}));
    const auto pts = rep.points();
    ASSERT_EQ(pts.size(), 10u);
    const std::vector<double> volts = {0, 0.1, 0.2, 0.3, 0.4};
    for (std::size_t k = 0; k < pts.size(); ++k) {
        // Compares the order of the keys as well as their presence. The expected order is not
        // alphabetical, so the record must iterate its keys in the order the engine inserted them.
        std::vector<std::string> keys;
        for (auto it = pts[k].begin(); it != pts[k].end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"sweep", "idx", "v_set", "v_mon", "i"}));
        // Integer division gives the sweep. For k = 7 the sweep is 1, idx stays 7 and the
        // set-point is volts[2], 0.2 V.
        EXPECT_EQ(pts[k]["sweep"], static_cast<int>(k / 5));
        EXPECT_EQ(pts[k]["idx"], static_cast<int>(k));
        // The set-point must equal the decimal value exactly, because it comes from the sweep list
        // and not from a measurement. The two measured values below get a tolerance instead.
        EXPECT_EQ(pts[k]["v_set"].get<double>(), volts[k % 5]);
        EXPECT_NEAR(pts[k]["v_mon"].get<double>(), volts[k % 5], 1e-3);
        EXPECT_NEAR(pts[k]["i"].get<double>(), volts[k % 5] / 1e3, 1e-6);  // the 1 kOhm default
    }
    const auto prog = rep.progress_list();
    ASSERT_EQ(prog.size(), 10u);
    // Progress counts points done, so it is one ahead of idx: point 0 is followed by (1, 10) and
    // point 9 by (10, 10).
    for (std::size_t k = 0; k < prog.size(); ++k)
        EXPECT_EQ(prog[k], (std::pair<std::int64_t, std::int64_t>(k + 1, 10)));
    // Each point is followed by its progress; no error or information lines.
    EXPECT_EQ(rep.kinds().find("error"), std::string::npos);
    EXPECT_EQ(rep.kinds().find("info"), std::string::npos);
    EXPECT_TRUE(contains(rep.kinds(), "sweep point progress point progress"));
    ASSERT_TRUE(tracker);
    // One watch serves the whole run, and its total covers both sweeps: 2 sweeps of 5 points make
    // 10.
    EXPECT_EQ(tracker->watches.size(), 1u);
    EXPECT_EQ(tracker->watches[0].total, 10);

    // Set-up in order, every refused-while-on setting before the output goes on.
    const auto cmds = rig.commands();
    // A null range selects autoranging, and a null neg_compliance sends no :SOUR1:CURR:NEG at all.
    // The source is set to 0 V before the output goes on, and the reading that follows is the
    // discarded priming one, not point 0.
    const std::vector<std::string> head = {
        ":SYST:ERR?",       ":SOUR1:CURR 1.000000E-02", ":SENS1:CURR:RANG:AUTO ON",
        ":SENS1:CURR:NPLC 1", ":SYST:AZER:STAT ON",     ":SOUR1:VOLT 0.000000E+00",
        ":OUTP1 ON",        ":READ1?"};
    ASSERT_GE(cmds.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + head.size()), head);
    // The closing drain comes after the last reading.
    const auto last_read = std::find(cmds.rbegin(), cmds.rend(), ":READ1?");
    // Both iterators run backwards from the newest command, so this searches only what was sent
    // after the last reading. Reaching last_read means no error query was found there.
    EXPECT_NE(std::find(cmds.rbegin(), last_read, ":SYST:ERR?"), last_read);
}

TEST(IvEngine, SuppliedTrackerAndAsymmetricLimits) {
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    // A caller may pass in its own tracker. The engine must then register its watch in that object
    // and return the same pointer, not a new tracker.
    auto mine = std::make_shared<FollowTracker>();
    Record p = iv_params();
    p["n_sweeps"] = 1;
    // A value here adds one command, :SOUR1:CURR:NEG, directly after the positive limit. The
    // numeric range below likewise replaces the AUTO command with a fixed range.
    p["neg_compliance"] = 0.002;
    p["range"] = 1e-3;
    p["autozero"] = false;
    std::shared_ptr<FollowTracker> got;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { got = run_iv_sweep(ctl, rig.drivers, p, rep, mine); }));
    EXPECT_EQ(got, mine);
    EXPECT_EQ(mine->watches.at(0).total, 5);
    const auto cmds = rig.commands();
    const std::vector<std::string> head = {":SYST:ERR?", ":SOUR1:CURR 1.000000E-02",
                                           ":SOUR1:CURR:NEG 2.000000E-03",
                                           ":SENS1:CURR:RANG 1.000000E-03", ":SENS1:CURR:NPLC 1",
                                           ":SYST:AZER:STAT OFF"};
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + head.size()), head);
}

TEST(IvEngine, DoubleSweepAndHoldBetweenSweeps) {
    struct Case {
        const char* type;
        std::int64_t n_sweeps;
        // The output stays at the last set-point of the sweep before: 0 V after a double sweep,
        // which returns to its start, and 0.4 V after a single one. The case with one sweep has no
        // such hold, so its -1 is never compared.
        double held_v;  // where the output sits during the hold before sweep 1
    };
    Rig rig;
    // The rig is shared between the cases, so it is reset before each one. Otherwise commands and
    // channel state from one case would carry over into the next.
    for (const Case c : {Case{"double", 2, 0.0}, Case{"single", 2, 0.4}, Case{"single", 1, -1}}) {
        SCOPED_TRACE(c.type);
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        Record p = iv_params();
        p["sweep_type"] = c.type;
        p["v_stop"] = 0.4;
        p["n_sweeps"] = c.n_sweeps;
        p["wait_ms"] = 40.0;
        // Short waits (the hold's chunks; the soak waits 25 ms) between each
        // sweep's start and its first point, and the set-point during them.
        std::vector<int> waits;
        std::vector<double> held;
        bool watching = false;
        // Opens a window at each sweep event and closes it at the next point event. Waits after a
        // sweep's first point are therefore not counted as part of the hold.
        rep.hook = [&](const Event& e) {
            if (e.kind == "sweep") {
                watching = true;
                waits.push_back(0);
                // Stands for "no short wait seen"; the first one in this window overwrites it with
                // the real set-point.
                held.push_back(-1);
            }
            if (e.kind == "point") watching = false;
        };
        ctl.on_sleep = [&](double ms) {
            if (watching && ms < 25) {
                ++waits.back();
                held.back() = rig.sim.channel(1).v_set;
            }
        };
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_iv_sweep(ctl, rig.drivers, p, rep); }));
        ASSERT_EQ(waits.size(), static_cast<std::size_t>(c.n_sweeps));
        EXPECT_EQ(waits[0], 0);  // the first sweep starts without the hold
        if (c.n_sweeps > 1) {
            EXPECT_GE(waits[1], 2);  // 40 ms in chunks of at most 20 ms
            EXPECT_DOUBLE_EQ(held[1], c.held_v);
        }
        if (std::string(c.type) == "double") {
            std::vector<double> v;
            for (const auto& q : rep.points()) v.push_back(q["v_set"].get<double>());
            const std::vector<double> one = {0, 0.1, 0.2, 0.3, 0.4, 0.4, 0.3, 0.2, 0.1, 0};
            std::vector<double> both = one;
            // Two double sweeps are the same ten points twice over. The second starts again at 0
            // V, so 0 also appears twice in a row where the sweeps meet.
            both.insert(both.end(), one.begin(), one.end());
            EXPECT_EQ(v, both);  // the turning point twice, at consecutive indices
            EXPECT_EQ(rep.points()[5]["idx"], 5);
        }
    }
}

TEST(IvEngine, MissingReadingStopsTheRun) {
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    Record p = iv_params();
    p["n_sweeps"] = 3;
    // The firmware's safety turns the output off after the second point of
    // the second sweep: the third point reads the missing-reading value.
    rep.hook = [&](const Event& e) {
        // The trip is raised while idx 6 (0.1 V in sweep 1) is being reported, so the reading for
        // idx 7 at 0.2 V is the first one affected. That is the voltage the error text must name.
        if (e.kind == "point" && e.data["idx"] == 6) rig.sim.trip_now(1);
    };
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_iv_sweep(ctl, rig.drivers, p, rep); }));
    // A trip ends the run through the abort flag and not through an exception, which is why
    // wrapped still gives true above.
    EXPECT_TRUE(ctl.aborted());
    // Five points from sweep 0 and two from sweep 1. The point whose reading was missing is not
    // reported, and sweep 2 never starts.
    EXPECT_EQ(rep.points().size(), 7u);
    EXPECT_EQ(rep.sweeps(), (std::vector<std::int64_t>{0, 1}));
    const auto errs = rep.lines("error");
    // The first line comes from the point that failed, the second from the closing drain of the
    // error queue. Both are expected, in that order.
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(errs[0], std::string("Output auto-OFF at V_set=+0.200") + TRIP_TEXT);
    EXPECT_EQ(errs[1],
              "Firmware reported error(s) during the sweep — some points may be invalid:\n"
              "  E402,ADC saturation: output off");
    // The total keeps the planned 3 sweeps of 5 points, although the run stopped after 7.
    EXPECT_EQ(rep.progress_list().back(), (std::pair<std::int64_t, std::int64_t>(7, 15)));
}

// The missing-reading value with no E402/E403 queued is a reading over its
// range, not a trip: the text says so, and what the queue held is still
// reported at the end.
TEST(IvEngine, OverRangeReadingIsNotCalledATrip) {
    const std::string over =
        "Reading over range at V_set=+0.200 V — no firmware safety trip (E402/E403) is queued. "
        "Choose a larger range or AUTO and retry.";
    struct Case {
        const char* other_entry;  // queued with the over-range reading; "" none
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases{
        {"", {over}},
        {"E202,Compliance out of range",
         {over,
          "Firmware reported error(s) during the sweep — some points may be invalid:\n"
          "  E202,Compliance out of range"}},
    };
    for (const auto& c : cases) {
        Rig rig;
        RecordingReporter rep;
        TestControl ctl;
        Record p = iv_params();
        p["n_sweeps"] = 3;
        rep.hook = [&](const Event& e) {
            if (e.kind == "point" && e.data["idx"] == 6) {
                // Takes effect on the very next reading, so the failing point is again the one at
                // 0.2 V, as in the trip test. Only the content of the error queue tells the two
                // situations apart.
                rig.sim.over_range_after(1, 0);
                if (*c.other_entry) rig.sim.push_error(c.other_entry);
            }
        };
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_iv_sweep(ctl, rig.drivers, p, rep); }));
        EXPECT_TRUE(ctl.aborted());
        EXPECT_EQ(rep.points().size(), 7u);
        EXPECT_EQ(rep.lines("error"), c.errors) << c.other_entry;
        // No trip switched the output off here, so the end of the run itself must have done it.
        EXPECT_FALSE(rig.sim.channel(1).output_on);
    }
}

TEST(IvEngine, StaleErrorsAreInformationRunErrorsAreErrors) {
    Rig rig;
    // Queued before the run starts, so the engine's opening drain finds these two entries and
    // reports them on one information line, in queue order.
    rig.sim.push_error("E202,Compliance out of range");
    rig.sim.push_error("E100,Unknown command");
    RecordingReporter rep;
    TestControl ctl;
    Record p = iv_params();
    p["n_sweeps"] = 1;
    p["range"] = 0.5;  // not a sense range: the firmware refuses it during this run
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_iv_sweep(ctl, rig.drivers, p, rep); }));
    EXPECT_EQ(rep.lines("info"),
              (std::vector<std::string>{"Cleared 2 stale firmware error(s) from before the sweep: "
                                        "E202,Compliance out of range; E100,Unknown command"}));
    const auto errs = rep.lines("error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(contains(errs[0], "Firmware reported error(s) during the sweep"));
    EXPECT_TRUE(contains(errs[0], "\n  E204"));
    // The old entry must not come back in the closing report. This holds only if the opening drain
    // empties the queue before the set-up commands are sent.
    EXPECT_FALSE(contains(errs[0], "E202"));
}

TEST(IvEngine, FollowWarningOncePerChannel) {
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    Record p = iv_params();
    p["n_sweeps"] = 1;
    p["v_stop"] = 1.0;
    p["v_step"] = 0.25;
    // The points are 0, 0.25, 0.5, 0.75 and 1 V, while the output stays near 0.2 V from the second
    // one on. The miss is about 0.05 V at 0.25 V, which draws no warning, and about 0.3 V at 0.5
    // V, which does. The last two points miss by even more but add no second warning.
    p["compliance"] = 2e-4;  // 1 kOhm: the channel cannot reach beyond 0.2 V
    std::shared_ptr<FollowTracker> tracker;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { tracker = run_iv_sweep(ctl, rig.drivers, p, rep); }));
    EXPECT_EQ(rep.points().size(), 5u);
    const auto errs = rep.lines("error");
    // Has to remain an ASSERT: the while loop below has no bound of its own and relies on an error
    // event being present.
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(contains(errs[0], "Ch. A (channel 1)")) << errs[0];
    // The warning precedes the point at which the miss happened (the third, 0.5 V).
    std::size_t k = 0;
    while (rep.events[k].kind != "error") ++k;
    ASSERT_LT(k + 1, rep.events.size());
    EXPECT_EQ(rep.events[k + 1].data["v_set"].get<double>(), 0.5);
    // The count stands at the third point, where the warning came, although five points were
    // reported.
    EXPECT_EQ(tracker->watches.at(0).n, 3);
}

TEST(IvEngine, AbortIsHonouredAtTheNextCheck) {
    struct Case {
        const char* name;
        double settle_ms;
        double wait_ms;
        std::int64_t n_sweeps;
        // Number of points reported in full before the stop. Three means idx 0 to 2, whether the
        // stop comes just after idx 2 or while idx 3 settles.
        std::size_t points;
        std::vector<std::int64_t> sweeps;
    };
    // Abort requested from another thread: (a) right after point 2 is reported,
    // (b) while point 3 settles (its reading is then not taken), (c) during
    // the hold before sweep 1, (d) during the priming wait, before the first
    // sweep (the discarded reading is then not taken); (e) no sweeps at all.
    const std::vector<Case> cases = {
        {"after point", 0, 0, 2, 3, {0}},
        {"while settling", 30, 0, 2, 3, {0}},
        {"during hold", 0, 300, 2, 5, {0, 1}},
        {"during priming", 0, 0, 2, 0, {}},
        {"no sweeps", 0, 0, 0, 0, {}},
    };
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        Record p = iv_params();
        p["settle_ms"] = c.settle_ms;
        p["wait_ms"] = c.wait_ms;
        p["n_sweeps"] = c.n_sweeps;
        const std::string name = c.name;
        if (name == "after point")
            abort_after_point(rep, ctl, 2);
        if (name == "while settling")
            ctl.on_sleep = [&](double ms) {
                // Three reported points mean that the fourth is now settling. The limit of 25 ms
                // picks out the chunks of the 30 ms settle and leaves out the longer set-up waits.
                if (ms < 25 && rep.points().size() == 3) ctl.abort_from_other_thread();
            };
        if (name == "during hold")
            ctl.on_sleep = [&](double ms) {
                // The sweep event is sent before the hold begins, so a count of two marks the hold
                // before sweep 1. For the same reason this case expects sweeps 0 and 1 but only
                // five points.
                if (ms < 25 && rep.sweeps().size() == 2) ctl.abort_from_other_thread();
            };
        if (name == "during priming")
            ctl.on_sleep = [&](double ms) {
                if (ms == 50) ctl.abort_from_other_thread();
            };
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_iv_sweep(ctl, rig.drivers, p, rep); }));
        EXPECT_EQ(rep.points().size(), c.points);
        EXPECT_EQ(rep.sweeps(), c.sweeps);
        // A requested stop is a normal ending and must not be reported as an error.
        EXPECT_TRUE(rep.lines("error").empty());
        // Set up and switched on in every case, primed unless stopped first;
        // the closing drain still runs.
        const auto cmds = rig.commands();
        const auto on = rig.index_of(":OUTP1 ON");
        ASSERT_NE(on, std::string::npos);
        // A stop in the priming wait skips the discarded reading, so the command right after
        // switch-on is already the closing drain. With no sweeps at all the priming reading is
        // still taken.
        EXPECT_EQ(cmds.at(on + 1), name == "during priming" ? ":SYST:ERR?" : ":READ1?");
        const auto off = rig.index_of(":OUTP1 OFF");
        ASSERT_NE(off, std::string::npos);
        // The drain must be the last command before switch-off, so that the errors are read before
        // the wrapper shuts the output down.
        EXPECT_EQ(cmds.at(off - 1), ":SYST:ERR?");
    }
}

TEST(IvEngine, UnusableParametersFailWithAValueError) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* key;
        Record value;  // null with remove=true drops the key
        bool remove;
        const char* message;
        bool output_was_on;  // refused after the channel was switched on at 0 V
    };
    // The oversized n_sweeps row gives 300000000000 sweeps of 5 points, or 1.5e12, which is above
    // the limit of 1e12 points in one run.
    const std::vector<Case> cases = {
        {"compliance", nullptr, true, "ValueError: missing required parameter 'compliance'", false},
        {"range", nullptr, true, "ValueError: missing required parameter 'range'", false},
        {"nplc", nullptr, true, "ValueError: missing required parameter 'nplc'", false},
        {"autozero", nullptr, true, "ValueError: missing required parameter 'autozero'", false},
        {"sweep_type", nullptr, true, "ValueError: missing required parameter 'sweep_type'", false},
        {"v_step", nullptr, true, "ValueError: missing required parameter 'v_step'", false},
        {"n_sweeps", nullptr, true, "ValueError: missing required parameter 'n_sweeps'", false},
        {"wait_ms", nullptr, true, "ValueError: missing required parameter 'wait_ms'", false},
        {"channel", nullptr, true, "ValueError: missing required parameter 'channel'", false},
        {"channel", 3, false, "ValueError: parameter 'channel' must be 1 or 2, got 3", false},
        {"v_start", nan, false, "ValueError: parameter 'v_start' must be a finite number, got nan", false},
        {"v_stop", inf, false, "ValueError: parameter 'v_stop' must be a finite number, got inf", false},
        {"v_step", nan, false, "ValueError: parameter 'v_step' must be a finite number, got nan", false},
        {"settle_ms", nan, false, "ValueError: parameter 'settle_ms' must be a finite number, got nan", false},
        {"wait_ms", inf, false, "ValueError: parameter 'wait_ms' must be a finite number, got inf", false},
        {"compliance", inf, false, "ValueError: parameter 'compliance' must be a finite number, got inf", false},
        // The sweep is built before the first command as well.
        {"v_step", 0.0, false, "ValueError: v_step must be positive", false},
        {"sweep_type", "zigzag", false, "ValueError: Unknown sweep_type: 'zigzag'", false},
        {"n_sweeps", 300000000000LL, false,
         "ValueError: n_sweeps=300000000000 would take more than 1000000000000 points in one run", false},
    };
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.message);
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        // Each row changes a single key of a usable record, so the refusal can only come from that
        // key.
        const Record p = with_row(iv_params(), c);
        EXPECT_FALSE(wrapped(ctl, rig, rep, [&] { run_iv_sweep(ctl, rig.drivers, p, rep); }));
        const auto errs = rep.lines("error");
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_EQ(first_line(errs[0]), c.message);
        EXPECT_TRUE(rep.points().empty());
        EXPECT_EQ(rig.count(":OUTP1 ON"), c.output_was_on ? 1u : 0u);
        if (!c.output_was_on) {
            // The opening drain is the first command of a run, so a count of zero shows that the
            // set-up had not begun. It also shows that a refusal does not go through the closing
            // drain.
            EXPECT_EQ(rig.count(":SYST:ERR?"), 0u);  // nothing sent before the check
        }
    }
}

TEST(IvEngine, OversizedSweepIsRefusedNotBuilt) {
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    Record p = iv_params();
    p["v_start"] = -80.0;
    p["v_stop"] = 80.0;
    // The span of 160 V in steps of 1 nV is 160000000000 intervals, hence 160000000001 points. The
    // second text checked below is the bound on the list size, 1000000.
    p["v_step"] = 1e-9;
    EXPECT_FALSE(wrapped(ctl, rig, rep, [&] { run_iv_sweep(ctl, rig.drivers, p, rep); }));
    const auto errs = rep.lines("error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(contains(first_line(errs[0]), "ValueError: Sweep would have 160000000001 points"));
    EXPECT_TRUE(contains(first_line(errs[0]), "1000000"));
    EXPECT_FALSE(rig.sim.channel(1).output_on);  // the wrapper turned it off
}

TEST(IvEngine, ProgressTotalsCountBeyond32Bits) {
    // Five points swept three thousand million times: the total does not fit
    // 32 bits and must be reported whole.
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    Record p = iv_params();
    p["n_sweeps"] = 3000000000LL;
    // Stops after the very first point; without this the run would go on through all fifteen
    // thousand million.
    abort_after_point(rep, ctl, 0);
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_iv_sweep(ctl, rig.drivers, p, rep); }));
    EXPECT_EQ(rep.progress_list(),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 15000000000LL}}));
}

TEST(IvEngine, MalformedReplyLeavesWithoutClosingDrain) {
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    rep.hook = [&](const Event& e) {
        // The scripted reply is set while idx 1 is being reported, so the reading for idx 2 gets
        // it and two points remain.
        if (e.kind == "point" && e.data["idx"] == 1) rig.sim.script_reply(":READ1?", "garbage");
    };
    // A reply that cannot be parsed leaves the engine as an exception, hence false here, unlike a
    // missing reading, which ends as an abort.
    EXPECT_FALSE(wrapped(ctl, rig, rep, [&] { run_iv_sweep(ctl, rig.drivers, iv_params(), rep); }));
    EXPECT_EQ(rep.points().size(), 2u);
    ASSERT_EQ(rep.lines("error").size(), 1u);
    EXPECT_FALSE(contains(rep.lines("error")[0], "Firmware reported"));
    // No error-queue query after the set-up's drain.
    EXPECT_EQ(rig.count(":SYST:ERR?"), 1u);
}
