// EPSC/PPF: the time-line and scoring functions against traces with known
// A1, A2 and PPF index, and the engine against the simulated synaptic
// transistor: channel roles, set-up order, the per-tick pulse and read, the
// per-delay scores, trips, aborts, failures raised again and unusable times.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "core/errors.hpp"
#include "pulse/epsc_core.hpp"
#include "pulse/epsc_score.hpp"
#include "pulse_support.hpp"

using namespace tamso;
using namespace pulsetest;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();
const double nA = 1e-9;

RunParams epsc_params() {
    return RunParams{{"read_ch", 1},      {"gate_ch", 2},       {"three_terminal", false}, {"pulse_on", "drain"},
                     {"v_read", 0.1},     {"v_gate", 0.0},      {"amp", 1.5},              {"width", 0.04},
                     {"start", 0.04},     {"step", 0.01},       {"duration", 0.2},         {"delays", Record::array({0.06, 0.03})},
                     {"n_pulses", 2},     {"wait", 0.0},        {"compliance", 0.001},     {"neg_compliance", nullptr},
                     {"range", nullptr},  {"nplc", 1.0},        {"autozero", true}};
}

// A run control whose waits are only recorded: the plain ones in ms, the
// abortable ones in seconds.
class NoSleepControl : public Control {
public:
    void msleep(double ms) override { sleeps.push_back(ms); }
    void wait_unless_aborted(double s) override { waits.push_back(s); }
    std::vector<double> waits;
};

struct Started {
    std::int64_t idx;
    double delay;
    std::vector<double> onsets;
    std::int64_t n_ticks;
};

// One engine run with its callbacks recorded.
struct EpscRun {
    std::vector<Started> started;
    std::vector<DelayScore> finished;
    std::function<void(const Started&)> on_start;  // runs inside on_started

    void operator()(RunControlBase& ctl, const ChannelDrivers& drivers, const RunParams& p, Reporter& rep,
                    const EpscFunctions& fns = epsc_functions()) {
        run_epsc_ppf(
            ctl, drivers, p, rep,
            [&](std::int64_t idx, double delay, std::vector<double> onsets, std::int64_t n_ticks) {
                started.push_back({idx, delay, std::move(onsets), n_ticks});
                if (on_start) on_start(started.back());
            },
            [&](const DelayScore& s) { finished.push_back(s); }, fns);
    }
};

// The points of the trace of one delay, in order.
std::vector<Record> points_of(const Recorder& rep, double delay) {
    std::vector<Record> out;
    for (const auto& pt : rep.points())
        if (pt["dt"].get<double>() == delay) out.push_back(pt);
    return out;
}

std::vector<std::string> keys_of(const Record& r) {
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    return keys;
}

void expect_score_matches_trace(const DelayScore& score, const std::vector<Record>& pts,
                                const std::vector<double>& onsets, double width, double start) {
    std::vector<double> times, currents;
    for (const auto& pt : pts) {
        times.push_back(pt["t"].get<double>());
        currents.push_back(pt["i"].get<double>());
    }
    const PpfScore s = ppf_from_trace(times, currents, onsets, width, start);
    auto same = [](const Record& got, const std::optional<double>& want) {
        if (!want) return got.is_null();
        return got.is_number() && got.get<double>() == *want;
    };
    EXPECT_TRUE(same(score["a1"], s.a1)) << score.dump();
    EXPECT_TRUE(same(score["a2"], s.a2)) << score.dump();
    EXPECT_TRUE(same(score["index"], s.index)) << score.dump();
}

const std::string TRIP_TAIL =
    " s — firmware safety tripped (E402 saturation, or E403 OPA fault). Lower amplitude or compliance and retry.";

}  // namespace

// ---- Time line and scoring ------------------------------------------------------------

TEST(EpscTimeline, OnsetsAndSpacing) {
    struct Case {
        double start;
        std::int64_t n;
        double width, delay;
        std::vector<double> onsets;
    };
    const std::vector<Case> cases = {
        {3.0, 3, 0.1, 0.1, {3.0, 3.2, 3.4}},
        {3.0, 2, 0.1, 0.4, {3.0, 3.5}},
        {3.0, 1, 0.1, 0.4, {3.0}},
        {3.0, 0, 0.1, 0.1, {}},
        {3.0, -2, 0.1, 0.1, {}},
    };
    for (const auto& c : cases) {
        const auto got = build_pulse_times(c.start, c.n, c.width, c.delay);
        ASSERT_EQ(got.size(), c.onsets.size()) << c.n;
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_DOUBLE_EQ(got[k], c.onsets[k]) << c.n << " " << k;
    }
    // The spacing is width plus delay, not the delay.
    EXPECT_DOUBLE_EQ(onset_interval(0.1, 0.1), 0.2);
}

TEST(EpscTimeline, PulseWindowIsHalfOpenAndNudged) {
    const std::vector<double> onsets{3.0, 3.2};
    struct Case {
        double t;
        bool inside;
    };
    const std::vector<Case> cases = {
        {3.0, true},   {3.0 - 5e-10, true}, {3.1 - 2e-9, true}, {3.2, true},
        {3.0 - 2e-9, false}, {3.1, false},  {3.15, false},      {2.0, false}, {3.3, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_pulse_rightnow(c.t, onsets, 0.1), c.inside) << c.t;
    // On the 50 ms sample grid a 100 ms pulse covers exactly two ticks.
    std::vector<int> hits;
    for (int k = 0; k < 200; ++k)
        if (is_pulse_rightnow(k * 0.05, onsets, 0.1)) hits.push_back(k);
    EXPECT_EQ(hits, (std::vector<int>{60, 61, 64, 65}));
    for (double t : {-1.0, 0.0, 3.0, 1e9}) EXPECT_FALSE(is_pulse_rightnow(t, {}, 0.1)) << t;
}

TEST(EpscTimeline, GridCheckAndSamplesBetweenPulses) {
    struct Grid {
        double value, step;
        const char* name;
        std::optional<std::string> text;
    };
    const std::vector<Grid> grids = {
        {0.125, 0.05, "Pulse width",
         "Pulse width (125 ms) is not a whole number of 50 ms ticks. Nearest legal values: 100 ms or 150 ms."},
        {0.03, 0.05, "delay", "delay (30 ms) is not a whole number of 50 ms ticks. Nearest legal values: 0 ms or 50 ms."},
        {-0.025, 0.05, "delay",
         "delay (-25 ms) is not a whole number of 50 ms ticks. Nearest legal values: -50 ms or 0 ms."},
        {0.3001, 0.05, "start",
         "start (300.1 ms) is not a whole number of 50 ms ticks. Nearest legal values: 300 ms or 350 ms."},
        {0.15, 0.05, "x", std::nullopt},  // the quotient is 2.9999999999999996
        {3.00000004, 0.05, "x", std::nullopt},
        {0.0, 0.05, "x", std::nullopt},
        {0.1, 0.0, "x", "Sample interval must be positive"},
        {0.1, -0.05, "x", "Sample interval must be positive"},
    };
    for (const auto& g : grids) EXPECT_EQ(check_grid(g.value, g.step, g.name), g.text) << g.value << " " << g.step;

    struct Count {
        double width, delay, step;
        std::int64_t n;
    };
    const std::vector<Count> counts = {
        {0.1, 0.1, 0.05, 2}, {0.1, 0.025, 0.05, 0}, {0.1, 0.125, 0.05, 2},
        {5.0, 0.1, 0.05, 2},  // the width does not enter
        {0.1, -0.1, 0.05, 0}, {0.1, 0.1, 0.0, 0}, {0.1, 0.1, -0.05, 0},
    };
    for (const auto& c : counts)
        EXPECT_EQ(samples_between_pulses(c.width, c.delay, c.step), c.n) << c.delay << " " << c.step;
}

TEST(EpscTimeline, LastPulseEndAgainstTheMeasurementTime) {
    EXPECT_EQ(last_pulse_end(3.0, 2, 0.5, 0.5), 4.5);
    EXPECT_EQ(last_pulse_end(3.0, 1, 0.1, 0.7), 3.1);  // one pulse: the delay does not move it
    EXPECT_DOUBLE_EQ(last_pulse_end(3.0, 2, 0.1, 0.1), 3.3);
    struct Case {
        double end, duration, step;
        bool after;
    };
    const std::vector<Case> cases = {
        {last_pulse_end(3.0, 2, 0.1, 0.1), 3.3, 0.05, false},  // 3.3000000000000003: rounding alone
        {4.5, 4.5, 0.05, false},
        {4.5, 4.45, 0.05, true},
        {3.3, 3.25, 0.05, true},
        {3.3, 3.4, 0.05, false},
        {3.3 + 1e-7, 3.3, 0.05, true},  // a fifth of a microsecond past a 50 ms grid is past
        {3.3 + 1e-9, 3.3, 0.05, false},
        {3.3 + 1e-9, 3.3, 0.0, true},  // no grid: only rounding is forgiven
        {86400.0 + 1e-11, 86400.0, 1e-6, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ends_after(c.end, c.duration, c.step), c.after) << c.end << " " << c.duration;
}

TEST(EpscTimeline, RestLevelOfThePulsedTerminal) {
    struct Case {
        Record pulse_on;  // null: key absent
        double level;
    };
    const std::vector<Case> cases = {{"gate", 0.5}, {"drain", 0.1}, {"read", 0.1}, {nullptr, 0.1}, {"Gate", 0.1}};
    for (const auto& c : cases) {
        RunParams p{{"v_gate", 0.5}, {"v_read", 0.1}};
        if (!c.pulse_on.is_null()) p["pulse_on"] = c.pulse_on;
        EXPECT_DOUBLE_EQ(pulse_base(p), c.level) << p.dump();
    }
    EXPECT_THROW(pulse_base(RunParams{{"pulse_on", "gate"}, {"v_read", 0.1}}), ValueError);
    EXPECT_THROW(pulse_base(RunParams{{"pulse_on", "drain"}, {"v_gate", 0.1}}), ValueError);
}

TEST(EpscScore, KnownTraces) {
    const std::vector<double> t{0, 1, 2, 3, 4, 5};
    const std::vector<double> i{1 * nA, 1 * nA, 5 * nA, 3 * nA, 7 * nA, 2 * nA};
    auto with = [&](std::size_t k, double v) {
        auto c = i;
        c[k] = v;
        return c;
    };
    struct Case {
        const char* what;
        std::vector<double> times, currents, onsets;
        double baseline_end;
        std::optional<double> a1, a2, index;  // amplitudes in nA
    };
    const std::vector<Case> cases = {
        {"two onsets", t, i, {2, 4}, 2, 4, 6, 1.5},
        {"a third onset lies in A2's window", t, i, {2, 3, 4}, 2, 4, 6, 1.5},
        {"no baseline sample", t, i, {2, 4}, 0, 5, 7, 1.4},
        {"a dip counts by its magnitude", t, with(2, -2 * nA), {2, 4}, 2, 3, 6, 2},
        {"no sample in A1's window", t, i, {2.2, 2.6}, 2, std::nullopt, 6, std::nullopt},
        {"A1 of zero is an amplitude but gives no index", t, {1 * nA, 1 * nA, 1 * nA, 1 * nA, 7 * nA, 2 * nA}, {2, 4}, 2, 0,
         6, std::nullopt},
        {"nothing at or after the second onset", {0, 1, 2, 3}, {1 * nA, 1 * nA, 5 * nA, 3 * nA}, {2, 4}, 2, 4,
         std::nullopt, std::nullopt},
        {"a single onset", t, i, {2}, 2, std::nullopt, std::nullopt, std::nullopt},
        {"an empty trace", {}, {}, {2, 4}, 2, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const PpfScore s = ppf_from_trace(c.times, c.currents, c.onsets, 0.1, c.baseline_end);
        auto amp = [&](const std::optional<double>& got, const std::optional<double>& want, const char* which) {
            ASSERT_EQ(got.has_value(), want.has_value()) << c.what << " " << which;
            if (want) {
                EXPECT_NEAR(*got, *want * nA, 1e-21) << c.what << " " << which;
            }
        };
        amp(s.a1, c.a1, "a1");
        amp(s.a2, c.a2, "a2");
        ASSERT_EQ(s.index.has_value(), c.index.has_value()) << c.what;
        if (c.index) {
            EXPECT_NEAR(*s.index, *c.index, 1e-12) << c.what;
        }
    }
}

// ---- Engine ------------------------------------------------------------------------------

TEST(EpscEngine, RolesAndActiveChannels) {
    Rig rig;
    const auto& d1 = rig.drivers[0];
    const auto& d2 = rig.drivers[1];
    struct Case {
        bool three;
        const char* pulse_on;
        std::int64_t read_ch, gate_ch;
        std::shared_ptr<DriverVSMU> read, gate, pulse;
    };
    const std::vector<Case> cases = {
        {false, "drain", 1, 2, d1, nullptr, d1},
        {false, "read", 2, 1, d2, nullptr, d2},
        {true, "gate", 1, 2, d1, d2, d2},
        {true, "gate", 2, 1, d2, d1, d1},
        {true, "drain", 1, 2, d1, d2, d1},
        {true, "Gate", 1, 2, d1, d2, d1},
    };
    for (const auto& c : cases) {
        RunParams p = epsc_params();
        p["three_terminal"] = c.three;
        p["pulse_on"] = c.pulse_on;
        p["read_ch"] = c.read_ch;
        p["gate_ch"] = c.gate_ch;
        const EpscRoles r = resolve_drivers(rig.drivers, p);
        EXPECT_EQ(r.d_read, c.read) << p.dump();
        EXPECT_EQ(r.d_gate, c.gate) << p.dump();
        EXPECT_EQ(r.d_pulse, c.pulse) << p.dump();
        const auto active = active_drivers(r.d_read, r.d_gate, r.d_pulse);
        const std::vector<std::shared_ptr<DriverVSMU>> want =
            c.three ? std::vector<std::shared_ptr<DriverVSMU>>{c.read, c.gate}
                    : std::vector<std::shared_ptr<DriverVSMU>>{c.read};
        EXPECT_EQ(active, want) << p.dump();
    }
    // Identity, not equality of value: the same object is taken once.
    EXPECT_EQ(active_drivers(d1, d1, d1), std::vector<std::shared_ptr<DriverVSMU>>{d1});
    EXPECT_EQ(active_drivers(d1, nullptr, d1), std::vector<std::shared_ptr<DriverVSMU>>{d1});
    auto twin = std::make_shared<DriverVSMU>(rig.sess, 1);
    EXPECT_EQ(active_drivers(d1, twin, twin), (std::vector<std::shared_ptr<DriverVSMU>>{d1, twin}));

    // A gate to pulse without a gate channel, or a missing read driver, is refused
    // rather than dereferenced.
    RunParams p = epsc_params();
    p["pulse_on"] = "gate";
    EXPECT_THROW(resolve_drivers(rig.drivers, p), ValueError);
    EXPECT_THROW(resolve_drivers(ChannelDrivers{nullptr, d2}, epsc_params()), ValueError);
}

// Two-terminal, drain pulsed, two delays in a non-monotonic order against a
// synaptic transistor whose facilitation outlasts the gap between pulses.
TEST(EpscEngine, DrainPulsedTracesAndScores) {
    Rig rig;
    rig.sim.set_model(sim::make_synapse(1e-6, 2e-3, 0.5, 1.0));
    Control ctl;
    Recorder rep;
    EpscRun run;
    const RunParams p = epsc_params();
    run(ctl, rig.drivers, p, rep);
    rig.sync();

    EXPECT_EQ(rep.lines("info"), std::vector<std::string>{"Settling..."});
    EXPECT_TRUE(rep.lines("error").empty());
    EXPECT_TRUE(rep.progress_list().empty());
    EXPECT_FALSE(ctl.aborted());

    ASSERT_EQ(run.started.size(), 2u);
    ASSERT_EQ(run.finished.size(), 2u);
    const double delays[] = {0.06, 0.03};
    std::int64_t ticks = 0;
    for (std::size_t k = 0; k < 2; ++k) {
        const Started& s = run.started[k];
        EXPECT_EQ(s.idx, static_cast<std::int64_t>(k));
        EXPECT_EQ(s.delay, delays[k]);
        EXPECT_EQ(s.onsets, build_pulse_times(0.04, 2, 0.04, delays[k]));
        EXPECT_EQ(s.n_ticks, 21);

        const DelayScore& score = run.finished[k];
        EXPECT_EQ(keys_of(score), (std::vector<std::string>{"idx", "delay", "a1", "a2", "index", "late", "n",
                                                            "achieved_s", "summary"}));
        EXPECT_EQ(score["idx"], static_cast<std::int64_t>(k));
        EXPECT_EQ(score["delay"], delays[k]);

        const auto pts = points_of(rep, delays[k]);
        ASSERT_GE(pts.size(), 10u) << k;
        EXPECT_EQ(score["n"].get<std::int64_t>(), static_cast<std::int64_t>(pts.size()));
        ticks += score["n"].get<std::int64_t>();
        EXPECT_TRUE(std::isfinite(score["achieved_s"].get<double>()));
        EXPECT_EQ(score["summary"].get<std::string>().rfind("requested 10.00 ms, achieved ", 0), 0u) << score.dump();

        // Every trace starts its own clock; the level follows the pulse test.
        EXPECT_EQ(keys_of(pts[0]), (std::vector<std::string>{"dt", "t", "level", "i"}));
        EXPECT_LT(pts[0]["t"].get<double>(), 0.005);
        bool saw_amp = false, saw_base = false;
        for (const auto& pt : pts) {
            const bool on = is_pulse_rightnow(pt["t"].get<double>(), s.onsets, 0.04);
            EXPECT_EQ(pt["level"].get<double>(), on ? 1.5 : 0.1) << pt.dump();
            (on ? saw_amp : saw_base) = true;
        }
        EXPECT_TRUE(saw_amp && saw_base) << k;

        // The score is that of the reported trace, and the second response is
        // facilitated by what the first left behind.
        expect_score_matches_trace(score, pts, s.onsets, 0.04, 0.04);
        ASSERT_TRUE(score["index"].is_number()) << score.dump();
        EXPECT_GT(score["index"].get<double>(), 1.1) << score.dump();
    }
    EXPECT_EQ(static_cast<std::int64_t>(rep.points().size()), ticks);

    // Set-up, then one write and one read per tick; after each trace the
    // pulsed terminal goes back to its rest level. No second channel.
    const auto cmds = rig.commands();
    // The error queue is emptied first and read again after the last trace.
    const std::vector<std::string> setup{":SYST:ERR?", ":SOUR1:CURR 1.000000E-03", ":SENS1:CURR:RANG:AUTO ON",
                                         ":SENS1:CURR:NPLC 1", ":SYST:AZER:STAT ON", ":SOUR1:VOLT 1.000000E-01",
                                         ":OUTP1 ON"};
    ASSERT_GT(cmds.size(), setup.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 7), setup);
    EXPECT_EQ(rig.starting(":SYST:ERR?").size(), 2u);
    EXPECT_LT(std::find(cmds.rbegin(), cmds.rend(), ":SYST:ERR?"), std::find(cmds.rbegin(), cmds.rend(), ":READ1?"));
    EXPECT_EQ(static_cast<std::int64_t>(rig.starting(":SOUR1:VOLT").size()), 1 + ticks + 2);
    EXPECT_EQ(rig.starting(":SOUR1:VOLT").back(), ":SOUR1:VOLT 1.000000E-01");
    EXPECT_TRUE(rig.starting(":SOUR2").empty());
    EXPECT_TRUE(rig.starting(":OUTP2").empty());
    EXPECT_TRUE(rig.sim.error_queue().empty());
}

TEST(EpscEngine, GatePulsedThreeTerminal) {
    Rig rig;
    rig.sim.set_model(sim::make_synapse(1e-6, 2e-3, 0.5, 1.0));
    Control ctl;
    Recorder rep;
    EpscRun run;
    RunParams p = epsc_params();
    p["three_terminal"] = true;
    p["pulse_on"] = "gate";
    p["v_gate"] = 0.2;
    p["neg_compliance"] = 0.0005;
    p["range"] = 1e-5;
    p["autozero"] = false;
    p["delays"] = Record::array({0.04});
    p["duration"] = 0.15;
    run(ctl, rig.drivers, p, rep);
    rig.sync();

    // Both channels get the same four settings before any output; the gate
    // comes on before the read channel, each at its bias; priming reads both.
    const auto cmds = rig.commands();
    const std::vector<std::string> setup{
        ":SYST:ERR?",
        ":SOUR1:CURR 1.000000E-03",      ":SOUR1:CURR:NEG 5.000000E-04", ":SENS1:CURR:RANG 1.000000E-05",
        ":SENS1:CURR:NPLC 1",            ":SYST:AZER:STAT OFF",          ":SOUR2:CURR 1.000000E-03",
        ":SOUR2:CURR:NEG 5.000000E-04",  ":SENS2:CURR:RANG 1.000000E-05", ":SENS2:CURR:NPLC 1",
        ":SYST:AZER:STAT OFF",           ":SOUR1:VOLT 1.000000E-01",     ":SOUR2:VOLT 2.000000E-01",
        ":OUTP2 ON",                     ":OUTP1 ON",                    ":READ1?",
        ":READ2?"};
    ASSERT_GT(cmds.size(), setup.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + static_cast<long>(setup.size())), setup);
    EXPECT_TRUE(rep.lines("error").empty());  // no setting was refused

    // The read channel holds its bias; the gate alternates between its rest
    // level and the amplitude and is the only channel written per tick.
    ASSERT_EQ(run.finished.size(), 1u);
    const std::int64_t n = run.finished[0]["n"].get<std::int64_t>();
    EXPECT_EQ(rig.starting(":SOUR1:VOLT"), std::vector<std::string>{":SOUR1:VOLT 1.000000E-01"});
    EXPECT_EQ(static_cast<std::int64_t>(rig.starting(":SOUR2:VOLT").size()), 1 + n + 1);
    EXPECT_TRUE(rig.starting(":READ2").size() == 1u);  // the gate is read only to prime it
    std::set<double> levels;
    for (const auto& pt : rep.points()) levels.insert(pt["level"].get<double>());
    EXPECT_EQ(levels, (std::set<double>{0.2, 1.5}));
    expect_score_matches_trace(run.finished[0], rep.points(), run.started[0].onsets, 0.04, 0.04);
    ASSERT_TRUE(run.finished[0]["index"].is_number());
    EXPECT_GT(run.finished[0]["index"].get<double>(), 1.1);
}

TEST(EpscEngine, ThreeTerminalWithTheReadChannelPulsed) {
    Rig rig;
    for (const char* pulse_on : {"drain", "read", "Gate"}) {
        Control ctl;
        Recorder rep;
        EpscRun run;
        RunParams p = epsc_params();
        p["three_terminal"] = true;
        p["pulse_on"] = pulse_on;
        p["v_gate"] = -0.3;
        p["start"] = 0.0;
        p["width"] = 0.02;
        p["n_pulses"] = 1;
        p["duration"] = 0.04;
        p["delays"] = Record::array({0.01});
        rig.clear();
        run(ctl, rig.drivers, p, rep);
        rig.sync();
        EXPECT_EQ(rig.starting(":SOUR2:VOLT"), std::vector<std::string>{":SOUR2:VOLT -3.000000E-01"}) << pulse_on;
        EXPECT_GE(rig.count(":SOUR1:VOLT 1.500000E+00"), 1u) << pulse_on;
        EXPECT_LT(rig.index_of(":OUTP2 ON"), rig.index_of(":OUTP1 ON")) << pulse_on;
        // One pulse: the trace is recorded and reported, but nothing can be scored.
        ASSERT_EQ(run.finished.size(), 1u);
        EXPECT_FALSE(rep.points().empty());
        for (const char* key : {"a1", "a2", "index"}) EXPECT_TRUE(run.finished[0][key].is_null()) << key;
    }
}

// The engine uses exactly the functions it is handed.
TEST(EpscEngine, UsesTheHandedFunctions) {
    Rig rig;
    Control ctl;
    Recorder rep;
    EpscRun run;
    EpscFunctions fns = epsc_functions();
    int built = 0, based = 0;
    fns.build_pulse_times = [&](double, std::int64_t, double, double) {
        ++built;
        return std::vector<double>{0.0, 0.02};
    };
    fns.pulse_base = [&](const RunParams&) {
        ++based;
        return 0.05;
    };
    fns.ppf_from_trace = [](const std::vector<double>&, const std::vector<double>&, const std::vector<double>& onsets,
                            double width, double baseline_end) {
        EXPECT_EQ(onsets, (std::vector<double>{0.0, 0.02}));
        EXPECT_EQ(width, 0.01);
        EXPECT_EQ(baseline_end, 0.5);
        return PpfScore{1.0, 2.0, 3.0};
    };
    RunParams p = epsc_params();
    p["width"] = 0.01;
    p["start"] = 0.5;  // only the scoring sees it
    p["duration"] = 0.05;
    p["delays"] = Record::array({0.2, 0.1});
    run(ctl, rig.drivers, p, rep, fns);
    rig.sync();
    EXPECT_EQ(built, 2);
    EXPECT_EQ(based, 1);  // once for the whole run
    ASSERT_EQ(run.finished.size(), 2u);
    EXPECT_EQ(run.finished[1]["a1"], 1.0);
    EXPECT_EQ(run.finished[1]["a2"], 2.0);
    EXPECT_EQ(run.finished[1]["index"], 3.0);
    std::set<double> levels;
    for (const auto& pt : rep.points()) levels.insert(pt["level"].get<double>());
    EXPECT_EQ(levels, (std::set<double>{0.05, 1.5}));
    EXPECT_EQ(rig.starting(":SOUR1:VOLT").back(), ":SOUR1:VOLT 5.000000E-02");
}

TEST(EpscEngine, TripsEndTheSweepAfterTheDelayIsScored) {
    struct Case {
        const char* what;
        std::size_t trip_delay;  // the delay whose trace trips
        int good_reads;          // tick readings before the trip; -1: a malformed reply
        std::string error_head;
    };
    const std::vector<Case> cases = {
        {"missing reading at the fourth tick", 0, 3, "Output auto-OFF at t="},
        {"missing reading at the first tick", 0, 0, "Output auto-OFF at t="},
        {"missing reading in the second trace", 1, 5, "Output auto-OFF at t="},
        {"malformed reply", 0, -1, "EPSC/PPF read failed: "},
    };
    for (const auto& c : cases) {
        Rig rig;
        Control ctl;
        Recorder rep;
        EpscRun run;
        RunParams p = epsc_params();
        p["start"] = 0.0;
        p["delays"] = Record::array({0.06, 0.03, 0.02});
        // Armed once the set-up's own readings are done.
        run.on_start = [&](const Started& s) {
            if (static_cast<std::size_t>(s.idx) != c.trip_delay) return;
            if (c.good_reads < 0) rig.sim.script_reply(":READ1?", "garbage");
            else rig.sim.trip_after(1, c.good_reads);
        };
        run(ctl, rig.drivers, p, rep);
        rig.sync();

        const auto errors = rep.lines("error");
        // A trip's own queue entry follows; a failed read ends without asking.
        ASSERT_EQ(errors.size(), c.good_reads >= 0 ? 2u : 1u) << c.what;
        if (c.good_reads >= 0) {
            EXPECT_EQ(errors[1], TRIP_QUEUE_REPORT);
        }
        EXPECT_EQ(errors[0].rfind(c.error_head, 0), 0u) << errors[0];
        if (c.good_reads >= 0) {
            ASSERT_GT(errors[0].size(), TRIP_TAIL.size());
            const std::size_t cut = errors[0].size() - TRIP_TAIL.size();
            EXPECT_EQ(errors[0].substr(cut), TRIP_TAIL);
            EXPECT_TRUE(std::regex_match(errors[0].substr(0, cut), std::regex("Output auto-OFF at t=[0-9]+\\.[0-9]{3}")))
                << errors[0];
        } else {
            EXPECT_GT(errors[0].size(), std::string(c.error_head).size()) << errors[0];
        }
        EXPECT_TRUE(ctl.aborted()) << c.what;
        // The tripped delay is still scored and reported; no delay after it starts.
        ASSERT_EQ(run.started.size(), c.trip_delay + 1) << c.what;
        ASSERT_EQ(run.finished.size(), c.trip_delay + 1) << c.what;
        const DelayScore& last = run.finished.back();
        const auto pts = points_of(rep, last["delay"].get<double>());
        const std::size_t good = c.good_reads < 0 ? 0 : static_cast<std::size_t>(c.good_reads);
        EXPECT_EQ(pts.size(), good) << c.what;
        EXPECT_EQ(last["n"].get<std::int64_t>(), static_cast<std::int64_t>(good) + 1) << c.what;
        expect_score_matches_trace(last, pts, run.started.back().onsets, 0.04, 0.0);
        if (good == 0) {
            for (const char* key : {"a1", "a2", "index"}) EXPECT_TRUE(last[key].is_null()) << key;
        }
        // The pulsed terminal was sent back to its rest level after the trip.
        EXPECT_EQ(rig.starting(":SOUR1:VOLT").back(), ":SOUR1:VOLT 1.000000E-01") << c.what;
    }
}

TEST(EpscEngine, OverRangeReadingIsNotCalledATrip) {
    Rig rig;
    Control ctl;
    Recorder rep;
    EpscRun run;
    RunParams p = epsc_params();
    p["start"] = 0.0;
    p["delays"] = Record::array({0.06, 0.03});
    run.on_start = [&](const Started& s) {
        if (s.idx == 0) rig.sim.over_range_after(1, 3);
    };
    run(ctl, rig.drivers, p, rep);
    const auto errors = rep.lines("error");
    ASSERT_EQ(errors.size(), 1u);  // nothing queued: no firmware report follows
    EXPECT_TRUE(std::regex_match(errors[0], std::regex("Reading over range at t=[0-9]+\\.[0-9]{3} s — no firmware "
                                                       "safety trip \\(E402/E403\\) is queued\\. Choose a larger "
                                                       "range or AUTO and retry\\.")))
        << errors[0];
    EXPECT_TRUE(ctl.aborted());
    EXPECT_EQ(run.finished.size(), 1u);
    EXPECT_EQ(rep.points().size(), 3u);
}

TEST(EpscEngine, AbortDuringATraceScoresWhatWasTaken) {
    Rig rig;
    Control ctl;
    Recorder rep;
    EpscRun run;
    rep.hook = [&](const Event& e) {
        if (e.kind == "point" && rep.points().size() == 3) ctl.abort();
    };
    run(ctl, rig.drivers, epsc_params(), rep);
    EXPECT_EQ(rep.points().size(), 3u);
    ASSERT_EQ(run.started.size(), 1u);
    ASSERT_EQ(run.finished.size(), 1u);
    EXPECT_EQ(run.finished[0]["n"], 3);
    EXPECT_TRUE(rep.lines("error").empty());
}

// A stop can land between a tick's own look at it and that tick's write: the
// window's Abort then has the session refuse the write. The trace ends there
// as an aborted one, with no failure said.
TEST(EpscEngine, AStopBetweenTheTicksCheckAndItsWriteIsNoFailure) {
    Rig rig;
    Control ctl;
    Recorder rep;
    EpscRun run;
    EpscFunctions fns = epsc_functions();
    const auto real = fns.is_pulse_rightnow;
    int ticks = 0;
    fns.is_pulse_rightnow = [&](double t, const std::vector<double>& onsets, double width) {
        // Inside the fourth tick, past its check and before its write.
        if (++ticks == 4) {
            ctl.abort_from_other_thread();
            rig.sess->hold_writes();
        }
        return real(t, onsets, width);
    };
    run(ctl, rig.drivers, epsc_params(), rep, fns);
    rig.sess->accept_commands();
    EXPECT_TRUE(rep.lines("error").empty()) << rep.lines("error").front();
    EXPECT_EQ(rep.points().size(), 3u);
    ASSERT_EQ(run.finished.size(), 1u);
    EXPECT_EQ(run.finished[0]["n"], 4);  // the tick the stop cut short counts, as a tripped one does
}

// A failure of the tick step outside its guarded write and read is not
// dropped: the delay is scored and reported, then the failure is raised.
TEST(EpscEngine, TickFailuresOutsideTheReadAreRaisedAgain) {
    struct Case {
        const char* what;
        bool in_pulse_test;  // else the reporter fails
    };
    for (const Case& c : {Case{"pulse test", true}, Case{"reporter", false}}) {
        Rig rig;
        Control ctl;
        Recorder rep;
        EpscRun run;
        EpscFunctions fns = epsc_functions();
        int tests = 0;
        if (c.in_pulse_test) {
            fns.is_pulse_rightnow = [&](double t, const std::vector<double>& onsets, double width) {
                if (++tests == 4) throw ValueError("onset list is broken");
                return is_pulse_rightnow(t, onsets, width);
            };
        } else {
            rep.hook = [&](const Event& e) {
                if (e.kind == "point" && rep.points().size() == 4) throw ValueError("onset list is broken");
            };
        }
        try {
            run(ctl, rig.drivers, epsc_params(), rep, fns);
            ADD_FAILURE() << c.what << ": nothing raised";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "onset list is broken") << c.what;
        }
        ASSERT_EQ(run.started.size(), 1u) << c.what;
        ASSERT_EQ(run.finished.size(), 1u) << c.what;
        EXPECT_EQ(run.finished[0]["n"], 4) << c.what;
        rig.sync();
        EXPECT_EQ(rig.starting(":SOUR1:VOLT").back(), ":SOUR1:VOLT 1.000000E-01") << c.what;
    }
    // Through the run wrapper: the run fails with that error and the outputs are off.
    Rig rig;
    Control ctl;
    Recorder rep;
    EpscFunctions fns = epsc_functions();
    fns.is_pulse_rightnow = [](double, const std::vector<double>&, double) -> bool {
        throw ValueError("onset list is broken");
    };
    EpscRun run;
    const bool ok = run_measurement(ctl, rig.drivers, rep, [&] { run(ctl, rig.drivers, epsc_params(), rep, fns); });
    EXPECT_FALSE(ok);
    ASSERT_FALSE(rep.lines("error").empty());
    EXPECT_EQ(rep.lines("error").back().rfind("ValueError: onset list is broken", 0), 0u) << rep.lines("error").back();
    rig.sync();
    EXPECT_FALSE(rig.sim.channel(1).output_on);
}

TEST(EpscEngine, TickCountsHoldsAndEarlyEnds) {
    Rig rig;
    {  // the expected tick count handed to on_started
        struct Case {
            double duration, step;
            std::int64_t n_ticks;
        };
        for (const Case& c : {Case{10.0, 0.05, 201}, Case{1.0, 0.3, 4}, Case{0.3, 0.1, 4}, Case{0.01, 0.05, 1},
                              Case{1.0, 0.0, 1}, Case{1.0, -0.05, 1}}) {
            Control ctl;
            Recorder rep;
            EpscRun run;
            run.on_start = [&](const Started&) { ctl.abort(); };  // no trace needs to run
            RunParams p = epsc_params();
            p["duration"] = c.duration;
            p["step"] = c.step;
            run(ctl, rig.drivers, p, rep);
            ASSERT_EQ(run.started.size(), 1u) << c.duration << "/" << c.step;
            EXPECT_EQ(run.started[0].n_ticks, c.n_ticks) << c.duration << "/" << c.step;
            ASSERT_EQ(run.finished.size(), 1u);
            EXPECT_EQ(run.finished[0]["n"], 0);
            EXPECT_EQ(run.finished[0]["summary"], "no ticks");
            EXPECT_TRUE(rep.points().empty());
        }
    }
    {  // the extra hold after settling; an abort seen after set-up starts no delay
        struct Case {
            double wait;
            std::vector<double> holds;  // the abortable hold, s
        };
        for (const Case& c : {Case{0.0, {}}, Case{-1.0, {}}, Case{0.0004, {0.0004}}, Case{1.5, {1.5}}}) {
            NoSleepControl ctl;
            ctl.abort();  // requested during set-up: the soak ends at once
            Recorder rep;
            EpscRun run;
            RunParams p = epsc_params();
            p["wait"] = c.wait;
            rig.clear();
            run(ctl, rig.drivers, p, rep);
            rig.sync();
            EXPECT_EQ(ctl.sleeps, std::vector<double>{50}) << c.wait;  // the priming wait
            EXPECT_EQ(ctl.waits, c.holds) << c.wait;
            EXPECT_TRUE(run.started.empty());
            EXPECT_TRUE(run.finished.empty());
            EXPECT_TRUE(rep.points().empty());
            EXPECT_NE(rig.index_of(":OUTP1 ON"), std::string::npos);
        }
    }
    {  // no delays: set-up only
        Control ctl;
        Recorder rep;
        EpscRun run;
        RunParams p = epsc_params();
        p["delays"] = Record::array();
        rig.clear();
        run(ctl, rig.drivers, p, rep);
        rig.sync();
        EXPECT_TRUE(run.started.empty());
        EXPECT_TRUE(rep.points().empty());
        EXPECT_EQ(rep.lines("info"), std::vector<std::string>{"Settling..."});
        EXPECT_NE(rig.index_of(":OUTP1 ON"), std::string::npos);
    }
}

// Times that cannot be meant end in a ValueError before anything is sent,
// instead of a trace that never ends or a tick count that cannot be held.
TEST(EpscEngine, UnusableTimesAreValueErrors) {
    Rig rig;
    struct Case {
        const char* key;
        Record value;
    };
    const std::vector<Case> cases = {
        {"step", NaN},        {"step", Inf},          {"duration", Inf},        {"duration", NaN},
        {"wait", Inf},        {"wait", NaN},          {"width", NaN},           {"start", -Inf},
        {"delays", Record::array({0.1, NaN})}, {"delays", Record::array({Inf})},   {"duration", 1e300},
    };
    for (const auto& c : cases) {
        Control ctl;
        Recorder rep;
        EpscRun run;
        RunParams p = epsc_params();
        p[c.key] = c.value;
        rig.clear();
        EXPECT_THROW(run(ctl, rig.drivers, p, rep), ValueError) << c.key << " " << c.value.dump();
        rig.sync();
        EXPECT_EQ(rig.commands(), std::vector<std::string>{"*IDN?"}) << c.key;
        EXPECT_TRUE(run.started.empty());
    }
    {  // the set-up on its own refuses a hold that is no time, before any output
        Control ctl;
        Recorder rep;
        RunParams p = epsc_params();
        p["wait"] = Inf;
        rig.clear();
        EXPECT_THROW(setup_outputs(ctl, rig.drivers[0], nullptr, rig.drivers[0], p, rep), ValueError);
        rig.sync();
        EXPECT_EQ(rig.commands(), std::vector<std::string>{"*IDN?"});
    }
    {  // a step so small that the tick count cannot be held
        Control ctl;
        Recorder rep;
        EpscRun run;
        RunParams p = epsc_params();
        p["step"] = 1e-300;
        p["duration"] = 100.0;
        EXPECT_THROW(run(ctl, rig.drivers, p, rep), ValueError);
        EXPECT_TRUE(run.started.empty());
    }
}
