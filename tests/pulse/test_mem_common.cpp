// Reading the device state, the host-timing floor warning, and the
// per-pulse record file with its log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/errors.hpp"
#include "framework/file_io.hpp"
#include "pulse/mem_common.hpp"
#include "pulse_support.hpp"

using namespace tamso;
using namespace pulsetest;

namespace {

// Checks the single-reading helpers, the short-pulse warning and the CSV record of a pulse report.
// The reading tests drive a simulated instrument through a Rig: a reply is scripted or the default
// load is left in place, a helper is called, and the commands that arrived are compared as one
// whole list. The record tests need no instrument; they build reports from synthetic rows, hand
// over a Log that keeps pairs of text and colour, and read the file back. Each test makes its own
// fixtures, so no state passes between tests.
PulseReport report_with_rows(int n) {
    PulseReport r(0.05);
    r.n = n;
    for (int k = 0; k < n; ++k) {
        StepRow row;
        row.idx = k;
        row.label = k % 2 ? "dep" : "pot";
        row.v_req = 1.5;
        row.width_req_ms = 10;
        row.width_act_ms = 10.4;
        row.slot_s = 0.05 * k;
        row.start_s = 0.05 * k + 0.0012;
        r.steps.push_back(row);
    }
    return r;
}

}  // namespace

TEST(StateReading, ConductanceAndRawValues) {
    Rig rig;
    auto& d = *rig.drivers[0];
    d.set_voltage(0.5);
    d.output_on();
    const StateReading r = measure_state(d, 0.5);
    // 0.5 V across the load gives 0.5 mA; the tolerance of 10 µA is 2 % of that.
    EXPECT_NEAR(r.i, 0.5e-3, 1e-5);  // the 1 kΩ default load
    EXPECT_DOUBLE_EQ(r.g, r.i / 0.5);

    struct Case {
        const char* reply;
        double v_read;
        double v_mon, i, g;  // g NaN: not-a-number expected
    };
    // The bias passed in is the divisor: -1e-6 A / -0.5 V = 2e-6 S. Either sign of zero gives NaN
    // instead of a division, and 9.91e37 is passed on like any current, so 9.91e37 / 0.1 =
    // 9.91e38.
    const std::vector<Case> cases = {
        {"0.000000E+00,1.000000E-06", 0.0, 0.0, 1e-6, NAN},
        {"0.000000E+00,1.000000E-06", -0.0, 0.0, 1e-6, NAN},
        {"-5.000000E-01,-1.000000E-06", -0.5, -0.5, -1e-6, 2e-6},
        {"1.000000E-01,9.910000E+37", 0.1, 0.1, 9.91e37, 9.91e38},
    };
    for (const auto& c : cases) {
        rig.sim.script_reply(":READ1?", c.reply);
        const StateReading s = measure_state(d, c.v_read);
        EXPECT_DOUBLE_EQ(s.v_mon, c.v_mon) << c.reply;
        EXPECT_DOUBLE_EQ(s.i, c.i) << c.reply;
        // NaN compares unequal even to itself, so it needs its own branch.
        if (std::isnan(c.g)) EXPECT_TRUE(std::isnan(s.g)) << c.reply;
        else EXPECT_DOUBLE_EQ(s.g, c.g) << c.reply;
    }
    // measure_state never writes the output: one query per reading.
    rig.clear();
    measure_state(d, 0.5);
    // The sync itself leaves the closing *IDN? in the command list; the helper under test sends
    // just the :READ1?.
    rig.sync();
    EXPECT_EQ(rig.commands(), (std::vector<std::string>{":READ1?", "*IDN?"}));

    // A malformed reply passes as the driver's own failure.
    rig.sim.script_reply(":READ1?", "garbage");
    EXPECT_ANY_THROW(measure_state(d, 0.5));
}

TEST(StateReading, ReadStateSetsTheBiasAndRoundsTheSettle) {
    Rig rig;
    auto& d = *rig.drivers[0];
    d.output_on();
    rig.sync();
    struct Case {
        double settle_s;
        bool with_sleeper;
        std::vector<std::int64_t> calls;
    };
    // Whole milliseconds reach the sleeper, with halves going to the even neighbour: 2.5 ms
    // becomes 2 and 3.5 ms becomes 4. A positive 0.4 ms still calls it, with 0, while zero and
    // negative times skip the call.
    const std::vector<Case> cases = {
        {0.0004, true, {0}}, {0.0025, true, {2}}, {0.0035, true, {4}}, {0.0, true, {}},
        {-0.01, true, {}},   {0.5, false, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> calls;
        rig.clear();
        std::function<void(std::int64_t)> sleeper;
        // Without this assignment the std::function stays empty, which is how a caller passes no
        // sleeper.
        if (c.with_sleeper) sleeper = [&](std::int64_t ms) { calls.push_back(ms); };
        const StateReading r = read_state(d, 0.2, c.settle_s, sleeper);
        rig.sync();
        EXPECT_EQ(calls, c.calls) << c.settle_s;
        EXPECT_EQ(rig.commands(), (std::vector<std::string>{":SOUR1:VOLT 2.000000E-01", ":READ1?", "*IDN?"}))
            << c.settle_s;
        EXPECT_DOUBLE_EQ(r.g, r.i / 0.2);
    }
    // A settling time that is no time at all is refused before anything is sent.
    rig.clear();
    // 1e300 is finite, so a test for NaN and infinity alone would let it through.
    for (double bad : {double(NAN), double(INFINITY), 1e300})
        EXPECT_THROW(read_state(d, 0.2, bad, [](std::int64_t) {}), ValueError);
    rig.sync();
    EXPECT_EQ(rig.commands(), std::vector<std::string>{"*IDN?"});
}

TEST(PulseFloor, Warning) {
    // The floor itself is allowed: exactly 2 ms gives no warning.
    EXPECT_FALSE(pulse_floor_warning(0.002));
    EXPECT_FALSE(pulse_floor_warning(0.5));
    EXPECT_EQ(pulse_floor_warning(0.0015),
              "Pulse width 1.5 ms is below the host-timing floor (~2 ms); the actual pulse will be wider. "
              "For sub-ms pulses use a pulse generator.");
    // The width is shown in ms with six significant digits, so 0.1234567 becomes 0.123457.
    EXPECT_TRUE(contains(*pulse_floor_warning(0.0001234567), "Pulse width 0.123457 ms is below"));
    EXPECT_TRUE(contains(*pulse_floor_warning(0.0), "Pulse width 0 ms"));
    EXPECT_TRUE(contains(*pulse_floor_warning(-0.001), "Pulse width -1 ms"));
}

TEST(PulseRecord, WritesRowsAndLogs) {
    TempDir dir;
    Log log;
    const std::string path = dir.file("run_20240101_120000_pulses.csv");

    // Nothing to write: no file, no line.
    EXPECT_FALSE(save_pulse_record(path, nullptr, log));
    PulseReport empty(0.05);
    EXPECT_FALSE(save_pulse_record(path, &empty, log));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(std::filesystem::exists(path));

    const PulseReport r = report_with_rows(100);
    EXPECT_EQ(save_pulse_record(path, &r, log), path);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, "Saved: " + path + "  (100 pulses)");
    EXPECT_EQ(log.lines[0].second, "#080");
    const std::string text = read_file(path);
    std::size_t lines = 0;
    // Stepping by 2 moves past the pair just found. The total of 101 is the header plus 100 rows,
    // so the last row must end in a line break too.
    for (std::size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
    EXPECT_EQ(lines, 101u);
    EXPECT_EQ(text.substr(0, text.find("\r\n")),
              "idx,label,v_req [V],v2_req [V],width_req [ms],width_act [ms],slot [s],start [s]");
    const std::size_t second = text.find("\r\n") + 2;
    // Row 0 has no second level, which leaves an empty field between two commas rather than a
    // zero.
    EXPECT_EQ(text.substr(second, text.find("\r\n", second) - second),
              "0,pot,+1.500000E+00,,+1.000000E+01,+1.040000E+01,+0.000000E+00,+1.200000E-03");
}

TEST(PulseRecord, AFailedWriteIsLoggedNotRaised) {
    TempDir dir;
    Log log;
    const PulseReport r = report_with_rows(3);
    // A folder where a file stands cannot be made.
    const std::string blocker = dir.write("blocker", "x");
    const std::string path = blocker + "/sub/run_pulses.csv";
    std::optional<std::string> got;
    EXPECT_NO_THROW(got = save_pulse_record(path, &r, log));
    EXPECT_FALSE(got);
    ASSERT_EQ(log.lines.size(), 1u);
    // A match at position 0 means the line starts with this prefix; the size check below then
    // demands that some reason follows it.
    EXPECT_EQ(log.lines[0].first.rfind("Pulse record save failed: ", 0), 0u);
    EXPECT_GT(log.lines[0].first.size(), std::string("Pulse record save failed: ").size());
    EXPECT_EQ(log.lines[0].second, "orange");

    // The caller's writer is used as given, and its failure is caught the same way.
    int called = 0;
    auto writer = [&](const std::string& p, const std::vector<std::string>& header,
                      const std::vector<std::vector<Record>>& rows) {
        // The count proves that the writer ran, so the false result comes from its exception and
        // not from an earlier refusal.
        ++called;
        EXPECT_EQ(p, "x_pulses.csv");
        EXPECT_EQ(header.size(), 8u);
        EXPECT_EQ(rows.size(), 3u);
        throw std::runtime_error("disk full");
    };
    EXPECT_FALSE(save_pulse_record("x_pulses.csv", &r, log, writer));
    EXPECT_EQ(called, 1);
    // The log still holds the line of the first failure, hence the look at the last entry.
    EXPECT_EQ(log.lines.back(), (std::pair<std::string, std::string>{"Pulse record save failed: disk full", "orange"}));
}
