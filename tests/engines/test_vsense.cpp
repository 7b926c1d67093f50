// Zero-current search helpers and the V-sense engine against the simulated
// instrument, inside the run wrapper.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <thread>

#include "engine_support.hpp"
#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "engines/vsense_core.hpp"

using namespace engtest;
using namespace tamso::detail;

namespace {

// These defaults plan five ticks: 0.2 s at 0.05 s apart gives t = 0, 0.05, 0.10, 0.15 and 0.20. No
// bias key is present, so a test that wants the second channel must add bias_channel together with
// its level and compliance.
Record vs_params() {
    return Record{{"sense_channel", 2}, {"v_start", 2.0},  {"v_lo", 0.0},
                  {"v_hi", 5.0},        {"sense_compliance", 1e-5}, {"sense_range", 1e-5},
                  {"nplc", 1.0},        {"autozero", true}, {"dt", 0.05},
                  {"duration", 0.2}};
}

// Builds the exact text of a search query, with the arguments in the order start, low rail, high
// rail. Scripted replies are keyed on this text, so a start of 1.2345 has to come out as
// 1.234500E+00, just as the engine sends it, or the script is not matched.
std::string search_cmd(int ch, double start, double lo, double hi) {
    return ":MEAS" + std::to_string(ch) + ":VSEN? " + fmt_e6(start) + "," + fmt_e6(lo) + "," +
           fmt_e6(hi);
}

}  // namespace

// The expected bounds all fit 6.6 s plus 16 mains periods per NPLC. At NPLC 1 and 60 Hz that is
// 6.6 + 16/60 = 6.8667 s, and at NPLC 100 it is 6.6 + 1600/60 = 33.2667 s.
TEST(ZeroCurrentSearch, TimeBound) {
    EXPECT_NEAR(vsense_timeout_s(0.01), 6.6027, 1e-4);
    EXPECT_NEAR(vsense_timeout_s(0.1), 6.6267, 1e-4);
    EXPECT_NEAR(vsense_timeout_s(1), 6.8667, 1e-4);
    EXPECT_NEAR(vsense_timeout_s(10), 9.2667, 1e-4);
    EXPECT_NEAR(vsense_timeout_s(100), 33.2667, 1e-4);
    // At 50 Hz the periods are longer: 6.6 + 16/50 = 6.92 s. This value is exact, hence the much
    // tighter tolerance.
    EXPECT_NEAR(vsense_timeout_s(1, 50.0), 6.92, 1e-9);
    // A frequency of zero or none gives the 60 Hz figure, so zero never ends up as a divisor.
    EXPECT_NEAR(vsense_timeout_s(1, 0.0), 6.8667, 1e-4);
    EXPECT_NEAR(vsense_timeout_s(1, std::nullopt), 6.8667, 1e-4);
}

TEST(ZeroCurrentSearch, StatusTextsAnswersAndErrorSorting) {
    const std::string where = "t=2.000 s";
    EXPECT_EQ(_status_text("OPEN", where),
              "Sense input open at t=2.000 s: no current flows at any voltage (nothing connected, "
              "or above ~100 Mohm).");
    EXPECT_EQ(_status_text("NONULL", where),
              "No 0 A point at t=2.000 s: a constant current flows whatever the sense voltage "
              "(something forces current into the node, or the node sits outside the search "
              "rails).");
    EXPECT_EQ(_status_text("MAXIT", "Vin=+2.5000 V"),
              "Search did not settle at Vin=+2.5000 V; the point is left empty.");
    EXPECT_EQ(_status_text("ERR", where), "Sense status ERR at t=2.000 s.");

    SearchResult r;
    r.v = 1.2345;
    r.i = 1e-12;
    // An absent fit must still leave its key in the point, as null, so that points keep the same
    // set of columns whatever the search found.
    r.r_fit = std::nullopt;
    r.iterations = 7;
    r.ms = 31;
    r.status = "OK";
    EXPECT_EQ(_answer(r), 1.2345);
    PointRecord ok;
    add_search_fields(ok, r, "vout");
    // Comparing the dumped text also fixes the order of the keys, which a field-by-field check
    // would miss. The caller chooses the name of the voltage key: "vout" here, "v" further down.
    EXPECT_EQ(ok.dump(), R"({"vout":1.2345,"i_resid":1e-12,"r_out":null,"status":"OK","iterations":7,"ms":31})");
    r.status = "MAXIT";
    // The voltage in r is still 1.2345 here. The status alone decides that there is no answer, and
    // the residual current and iteration count are kept for diagnosis.
    EXPECT_FALSE(_answer(r).has_value());
    PointRecord maxit;
    add_search_fields(maxit, r, "v");
    EXPECT_TRUE(maxit["v"].is_null());
    EXPECT_EQ(maxit["i_resid"], 1e-12);
    EXPECT_EQ(maxit["iterations"], 7);

    // Sorting goes by the start of the text: "E7010" counts as expected because it begins with
    // E701, while "x E701" stays a real error because the code is not at the front. Both lists
    // keep the order of the input.
    const auto [real, expected] = _split_errors({"E701,Power flows in", "E402,ADC saturation", "E7010", "x E701"});
    EXPECT_EQ(real, (std::vector<std::string>{"E402,ADC saturation", "x E701"}));
    EXPECT_EQ(expected, (std::vector<std::string>{"E701,Power flows in", "E7010"}));
}

TEST(ZeroCurrentSearch, MainsFrequencyInForce) {
    Rig rig;
    DriverVSMU& d = *rig.drivers[1];
    d.set_line_frequency(50);
    EXPECT_EQ(_mains_hz(d), 50.0);
    d.set_line_frequency(60);
    EXPECT_EQ(_mains_hz(d), 60.0);
    rig.sim.script_reply(":SYST:LFR?", "garbage");
    EXPECT_EQ(_mains_hz(d), 50.0);  // unknown: the slower mains, the longer bound
    // A readable number is not enough: 55 is neither of the two known mains frequencies, so it is
    // treated like the unreadable reply.
    rig.sim.script_reply(":SYST:LFR?", "55");
    EXPECT_EQ(_mains_hz(d), 50.0);
}

TEST(ZeroCurrentSearch, BothEnginesWaitForASlowSearchAtFiftyHertz) {
    // At NPLC 10 the bound of one search is 9.8 s on a 50 Hz unit but only
    // 9.27 s at 60 Hz. A healthy search answered after 9.5 s must be waited
    // for by both engines. The two runs share the wait: one thread each.
    struct Outcome {
        bool completed = false;
        std::vector<std::string> errors;
        std::vector<Record> points;
    };
    // Each call builds its own rig, reporter and control, so the two threads share nothing but the
    // Outcome each one was given. Checks are left to the main thread, after the join.
    auto slow_run = [](bool vtc, Outcome& out) {
        Rig rig;
        rig.sim.set_model(sim::make_inverter());
        rig.drivers[0]->set_line_frequency(50);
        rig.sim.clear_commands();
        // 9.5 s lies between the two bounds, 9.2667 s and 9.8 s, so the run passes only if the
        // engine really used the 50 Hz figure. The delay applies to one reply.
        rig.sim.delay_reply_once(":MEAS2:VSEN?", 9.5);
        RecordingReporter rep;
        TestControl ctl;
        Record p;
        if (vtc) {
            // Equal start and stop voltages make a sweep of one point, which keeps the VTC run
            // down to a single slow search.
            p = Record{{"input_channel", 1},  {"sense_channel", 2},     {"sweep_type", "single"},
                       {"vin_start", 0.0},    {"vin_stop", 0.0},        {"vin_step", 0.5},
                       {"v_lo", 0.0},         {"v_hi", 5.0},            {"sense_compliance", 1e-5},
                       {"sense_range", 1e-5}, {"input_compliance", 1e-3}, {"input_range", nullptr},
                       {"settle_ms", 0.0},    {"wait_ms", 0.0},         {"nplc", 10.0},
                       {"autozero", true}};
        } else {
            p = vs_params();
            p["nplc"] = 10.0;
            p["dt"] = 1.0;
            p["duration"] = 0.5;  // one tick
        }
        out.completed = wrapped(ctl, rig, rep, [&] {
            if (vtc)
                run_vtc(ctl, rig.drivers, p, rep);
            else
                run_vsense(ctl, rig.drivers, p, rep);
        });
        out.errors = rep.lines("error");
        out.points = rep.points();
    };
    Outcome vs, vtc;
    std::thread other([&] { slow_run(true, vtc); });
    slow_run(false, vs);
    // The join must come before the loop below, because it reads the outcome that the other thread
    // writes.
    other.join();
    for (const Outcome* o : {&vs, &vtc}) {
        SCOPED_TRACE(o == &vs ? "V-sense" : "VTC");
        EXPECT_TRUE(o->completed);
        EXPECT_TRUE(o->errors.empty()) << (o->errors.empty() ? "" : o->errors[0]);
        ASSERT_EQ(o->points.size(), 1u);
        EXPECT_EQ(o->points[0]["status"], "OK");
    }
}

TEST(VsenseEngine, SetUpSearchesAndBiasReads) {
    Rig rig;
    rig.sim.set_model(sim::make_inverter());  // ch1 drives the input, ch2 senses the output
    RecordingReporter rep;
    TestControl ctl;
    Record p = vs_params();
    // Naming a bias channel adds its set-up commands, a :READ1? after the search and the two bias
    // fields at the end of the point.
    p["bias_channel"] = 1;
    p["bias"] = 0.0;
    p["bias_compliance"] = 1e-3;
    TickReport report;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { report = run_vsense(ctl, rig.drivers, p, rep); }));

    const auto cmds = rig.commands();
    // The order matters as much as the content: limits, ranges and levels are set before either
    // output goes on, the bias output comes on before the sense output, and one :READ2? precedes
    // the first search.
    const std::vector<std::string> setup = {
        ":SYST:LFR?", ":SYST:ERR?",
        ":SOUR2:CURR 1.000000E-05", ":SENS2:CURR:RANG 1.000000E-05", ":SENS2:CURR:NPLC 1",
        ":SYST:AZER:STAT ON", ":SOUR2:VOLT 2.000000E+00",
        ":SOUR1:CURR 1.000000E-03", ":SENS1:CURR:NPLC 1", ":SOUR1:VOLT 0.000000E+00", ":OUTP1 ON",
        ":OUTP2 ON", ":READ2?",
        search_cmd(2, 2.0, 0.0, 5.0), ":READ1?"};
    ASSERT_GE(cmds.size(), setup.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + setup.size()), setup);
    // There is no parameter for a bias range, and the engine sends no range command for that
    // channel.
    EXPECT_TRUE(rig.commands_starting(":SENS1:CURR:RANG").empty());

    const auto pts = rep.points();
    // The number of ticks that fit into 0.2 s depends on real time, so the test asks for at least
    // two points and compares the rest with the engine's own count.
    ASSERT_GE(pts.size(), 2u);
    EXPECT_EQ(static_cast<std::int64_t>(pts.size()), report.n);
    std::vector<std::string> keys;
    for (auto it = pts[0].begin(); it != pts[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"idx", "t", "v", "i_resid", "r_out", "status",
                                              "iterations", "ms", "bias_mon", "bias_i"}));
    EXPECT_EQ(pts[0]["status"], "OK");
    EXPECT_NEAR(pts[0]["v"].get<double>(), 5.0, 0.001);
    EXPECT_NEAR(pts[0]["bias_mon"].get<double>(), 0.0, 1e-3);
    // Each search starts at the previous answer, within the entered rails.
    const auto searches = rig.commands_starting(":MEAS2:VSEN?");
    EXPECT_EQ(searches.at(1), search_cmd(2, pts[0]["v"].get<double>(), 0.0, 5.0));
    // The closing report ran after the loop; no error or information lines.
    EXPECT_EQ(cmds.at(rig.index_of(":OUTP1 OFF") - 1), ":SYST:ERR?");
    EXPECT_TRUE(rep.lines("error").empty());
    EXPECT_TRUE(rep.lines("info").empty());
    // The second number of a progress pair is the planned total, 0.2 / 0.05 + 1 = 5, even if fewer
    // points were taken.
    EXPECT_EQ(rep.progress_list().back().second, 5);
    EXPECT_EQ(rep.progress_list().size(), pts.size());
}

TEST(VsenseEngine, StatusChangesAndTheSearchStart) {
    Rig rig;
    RecordingReporter rep;
    TestControl ctl;
    Record p = vs_params();
    p["duration"] = 10.0;
    const char* ok1 = "1.234500E+00,1.0E-12,1.0E+05,5,20,OK";
    const char* open = "9.91E+37,2.0E-13,9.91E+37,3,4,OPEN";
    // This reply carries a plausible 5 V, yet the point must be empty, and the next search must
    // start from 1.2345 again and not from 5.
    const char* nonull = "5.000000E+00,1.0E-06,9.91E+37,12,9,NONULL";
    const char* ok2 = "1.500000E+00,3.0E-12,2.0E+05,4,18,OK";
    // Replies by the start voltage each search must be sent with.
    rig.sim.script_reply(search_cmd(2, 2.0, 0, 5), ok1);
    // Four replies are queued under one command and are used in this order. The start stays at
    // 1.2345 through OPEN, OPEN and NONULL, and moves to 1.5 after the next OK.
    rig.sim.script_reply(search_cmd(2, 1.2345, 0, 5), open);
    rig.sim.script_reply(search_cmd(2, 1.2345, 0, 5), open);
    rig.sim.script_reply(search_cmd(2, 1.2345, 0, 5), nonull);
    rig.sim.script_reply(search_cmd(2, 1.2345, 0, 5), ok2);
    rig.sim.script_reply(search_cmd(2, 1.5, 0, 5), open);
    // Point numbers start at 0, so stopping after number 5 leaves six points, one for each
    // scripted reply.
    abort_after_point(rep, ctl, 5);
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { run_vsense(ctl, rig.drivers, p, rep); }));

    const auto pts = rep.points();
    ASSERT_EQ(pts.size(), 6u);
    const std::vector<std::string> status = {"OK", "OPEN", "OPEN", "NONULL", "OK", "OPEN"};
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(pts[k]["status"], status[k]);
        EXPECT_EQ(pts[k]["v"].is_null(), k != 0 && k != 4) << k;
        EXPECT_FALSE(pts[k].contains("bias_mon"));
    }
    EXPECT_EQ(pts[0]["v"], 1.2345);
    EXPECT_EQ(pts[1]["i_resid"], 2e-13);
    EXPECT_TRUE(pts[1]["r_out"].is_null());
    EXPECT_EQ(pts[3]["iterations"], 12);
    // Information at the second, fourth and sixth ticks, each before its point.
    EXPECT_EQ(rep.kinds(),
              "point progress info point progress point progress info point progress "
              "point progress info point progress");
    const auto infos = rep.lines("info");
    const std::regex open_re("Sense input open at t=[0-9]+\\.[0-9]{3} s: no current flows.*");
    EXPECT_TRUE(std::regex_match(infos[0], open_re)) << infos[0];
    EXPECT_TRUE(contains(infos[1], "No 0 A point at t=")) << infos[1];
    EXPECT_TRUE(std::regex_match(infos[2], open_re)) << infos[2];
    // Every scripted reply was used: the starts were as expected.
    EXPECT_EQ(rig.commands_starting(":MEAS2:VSEN? 1.234500E+00").size(), 4u);
    EXPECT_EQ(rig.commands_starting(":MEAS2:VSEN? 1.500000E+00").size(), 1u);
}

TEST(VsenseEngine, OpenNodeIsReportedOnceAndLeavesEveryPointEmpty) {
    Rig rig;
    rig.sim.set_model(sim::make_open());
    RecordingReporter rep;
    TestControl ctl;
    TickReport report;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { report = run_vsense(ctl, rig.drivers, vs_params(), rep); }));
    const auto pts = rep.points();
    ASSERT_GE(pts.size(), 2u);
    for (const auto& pt : pts) {
        EXPECT_EQ(pt["status"], "OPEN");
        EXPECT_TRUE(pt["v"].is_null());
        EXPECT_TRUE(pt["r_out"].is_null());
        // Only the voltage and the resistance are blanked on an open node; the measured residual
        // current remains in the point.
        EXPECT_FALSE(pt["i_resid"].is_null());
    }
    const auto infos = rep.lines("info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(std::regex_match(infos[0], std::regex("Sense input open at t=0\\.[0-9]{3} s: no "
                                                      "current flows at any voltage.*")))
        << infos[0];
    // The information comes before the first point.
    EXPECT_EQ(rep.kinds().substr(0, 11), "info point ");
    // With no good answer every search starts where the first one did.
    for (const auto& c : rig.commands_starting(":MEAS2:VSEN?")) EXPECT_EQ(c, search_cmd(2, 2.0, 0, 5));
    EXPECT_TRUE(rep.lines("error").empty());
}

TEST(VsenseEngine, SenseOutputOffStopsAndErrorsAreSorted) {
    Rig rig;
    // Both errors are queued before the run, so the opening drain must report them as stale and
    // keep them out of the closing report.
    rig.sim.push_error("E202,Compliance out of range");
    rig.sim.push_error("E100,Unknown command");
    RecordingReporter rep;
    TestControl ctl;
    Record p = vs_params();
    p["duration"] = 10.0;
    // The hook acts from inside the run. E701 is queued after the first point for the closing
    // report to sort, and channel 2 trips after the third point, so the fourth tick is the one
    // that finds the output off.
    rep.hook = [&](const Event& e) {
        if (e.kind != "point") return;
        if (e.data["idx"] == 0) rig.sim.push_error("E701,Power flows in");
        if (e.data["idx"] == 2) rig.sim.trip_now(2);
    };
    TickReport report;
    ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { report = run_vsense(ctl, rig.drivers, p, rep); }));
    EXPECT_EQ(rep.points().size(), 3u);
    EXPECT_TRUE(ctl.aborted());
    EXPECT_TRUE(report.stopped_by_callback);
    // The tick that found the output off is counted although it gave no point: four ticks, three
    // points.
    EXPECT_EQ(report.n, 4);
    const auto infos = rep.lines("info");
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0],
              "Cleared 2 stale firmware error(s) from before the run: E202,Compliance out of "
              "range; E100,Unknown command");
    EXPECT_EQ(infos[1], "Expected in V-sense: E701,Power flows in");
    const auto errs = rep.lines("error");
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_TRUE(std::regex_match(errs[0], std::regex("The sense channel's output went off at "
                                                     "t=[0-9]+\\.[0-9]{3} s \\(firmware safety: "
                                                     "E402 / E403\\)\\. Check :SYST:ERR\\?\\.")))
        << errs[0];
    // The trip itself queued this E402, so one event gives two error lines: one from the engine at
    // the tick, one from the closing report.
    EXPECT_EQ(errs[1],
              "Firmware reported error(s) during the run — some points may be invalid:\n"
              "  E402,ADC saturation: output off");
    // The info about E701 comes before the error line.
    EXPECT_TRUE(contains(rep.kinds(), "info error"));
}

TEST(VsenseEngine, TickErrorsAbortsAndBadParameters) {
    Rig rig;
    {
        SCOPED_TRACE("malformed search answer");
        RecordingReporter rep;
        TestControl ctl;
        // A search answer has six fields. Three of them raise an error that ends the run as
        // failed, instead of a point with gaps.
        rig.sim.script_reply(search_cmd(2, 2.0, 0, 5), "1,2,3");
        EXPECT_FALSE(wrapped(ctl, rig, rep, [&] { run_vsense(ctl, rig.drivers, vs_params(), rep); }));
        ASSERT_EQ(rep.lines("error").size(), 1u);
        EXPECT_EQ(first_line(rep.lines("error")[0]), "TamsoError: :MEAS2:VSEN? answered '1,2,3'");
        EXPECT_EQ(rig.count(":SYST:ERR?"), 1u);  // no closing report
    }
    {
        SCOPED_TRACE("abort between ticks");
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        Record p = vs_params();
        p["duration"] = 10.0;
        // Channel 0 means none, so bias and bias_compliance may be absent here. With channel 1 the
        // same omission is refused, as the table below shows.
        p["bias_channel"] = 0;  // no bias channel
        abort_after_point(rep, ctl, 1);
        TickReport report;
        ASSERT_TRUE(wrapped(ctl, rig, rep, [&] { report = run_vsense(ctl, rig.drivers, p, rep); }));
        EXPECT_TRUE(report.aborted);
        EXPECT_EQ(rep.points().size(), 2u);
        EXPECT_EQ(rig.count(":SYST:ERR?"), 2u);
        EXPECT_EQ(rig.count(":OUTP1 ON"), 0u);
    }
    const double inf = std::numeric_limits<double>::infinity();
    // A row holds the key, the bad value, whether to remove the key instead of setting it, and the
    // expected message. Infinite values are refused here too, since the run length is derived from
    // the duration.
    const std::vector<BadParam> cases = {
        {"duration", inf, false, "ValueError: parameter 'duration' must be a finite number, got inf"},
        {"v_start", -inf, false, "ValueError: parameter 'v_start' must be a finite number, got -inf"},
        {"sense_range", nullptr, true, "ValueError: missing required parameter 'sense_range'"},
        {"v_hi", nullptr, true, "ValueError: missing required parameter 'v_hi'"},
        {"bias_channel", 1, false, "ValueError: missing required parameter 'bias'"},
        {"sense_channel", 0, false, "ValueError: parameter 'sense_channel' must be 1 or 2, got 0"},
    };
    expect_refused_before_sending(rig, vs_params(), cases, run_vsense);
}
