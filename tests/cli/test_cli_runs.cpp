// Whole command-line runs through the real executable, against the
// simulated instrument on a pseudo-terminal: the streams, the files, the
// exit status and the instrument's state afterwards.
#include <gtest/gtest.h>

#include <signal.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.hpp"
#include "file_size_limit.hpp"
#include "core/num_text.hpp"
#include "sim_instrument.hpp"
#include "driver/smu_driver.hpp"

using namespace tamso;
using clitest::cli;
using clitest::CliResult;
using clitest::contains;
using clitest::keys_of;
using clitest::lines_of;
using clitest::only_json_line;
using clitest::read_file;
using clitest::run_exe;
using clitest::TempDir;

namespace {

bool fs_is_fifo(const std::string& path) {
    return std::filesystem::is_fifo(std::filesystem::symlink_status(path));
}

bool any_line_starts(const std::string& text, const std::string& prefix) {
    for (const auto& l : lines_of(text))
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// Waits (up to 4 s) until the instrument has answered n readings of channel 1.
void wait_for_reads(const sim::SimInstrument& inst, long n) {
    for (int k = 0; k < 200; ++k) {
        const auto cmds = inst.commands();
        if (std::count(cmds.begin(), cmds.end(), ":READ1?") >= n) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class CliRuns : public ::testing::Test {
protected:
    void SetUp() override { inst.set_model(sim::make_resistor(1e6, 1e6)); }
    sim::SimInstrument inst;
    TempDir dir;
};

}  // namespace

TEST_F(CliRuns, IvWritesItsPointsAsCsvOnStandardOutput) {
    auto r = run_exe(cli({"iv", "--port", inst.port(), "--v-stop", "0.5", "--v-step", "0.25"}));
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "sweep,idx,v_set,v_mon,i");
    EXPECT_EQ(lines[1].rfind("0,0,0.000000000,", 0), 0u);
    EXPECT_EQ(lines[3].rfind("0,2,0.500000000,", 0), 0u);
    // 0.5 V over 1 MOhm: half a microampere, in exponent form.
    EXPECT_TRUE(contains(lines[3], ",5.0")) << lines[3];
    EXPECT_TRUE(contains(lines[3], "e-07")) << lines[3];
    // Everything for a person is on standard error.
    EXPECT_TRUE(any_line_starts(r.err, "info: connected: " + inst.idn()));
    EXPECT_TRUE(any_line_starts(r.err, "  [    0]  sweep 0  V_set   +0.0000")) << r.err;
    EXPECT_TRUE(any_line_starts(r.err, "-- sweep 0 --"));
    EXPECT_FALSE(inst.channel(1).output_on);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST_F(CliRuns, IvWithCsvWritesTheFileAndItsSidecar) {
    const std::string csv = dir.str("sweep.csv");
    auto r = run_exe(cli({"iv", "--port", inst.port(), "--v-stop", "0.5", "--v-step", "0.25", "--csv", csv,
                          "--quiet", "--nplc", "0.5"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    auto rows = lines_of(read_file(csv));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], "sweep,idx,v_set,v_mon,i");
    // The points' partial file gave way to the CSV.
    EXPECT_FALSE(std::filesystem::exists(dir.str("sweep.partial.csv")));
    const std::string md = read_file(dir.str("sweep.md"));
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor \u2014 I-V sweep\n", 0), 0u) << md;
    EXPECT_TRUE(contains(md, "- **nplc**: 0.5\n"));
    EXPECT_TRUE(contains(md, "## Points\n- **Total collected**: 3\n- **aborted**: false\n- **errors**: none\n"));
    EXPECT_TRUE(contains(md, "## Voltage reached\n- **summary**: all points reached their commanded voltage\n"));
    EXPECT_TRUE(contains(md, "## Warnings\n- **n**: 1\n"));
    EXPECT_TRUE(any_line_starts(r.err, "warning: NPLC=0.5 is a partial mains cycle"));
    EXPECT_TRUE(any_line_starts(r.err, "info: wrote 3 points to " + csv));
    EXPECT_TRUE(any_line_starts(r.err, "info: wrote " + dir.str("sweep.md")));
    EXPECT_FALSE(contains(r.err, "[    0]"));  // --quiet
}

TEST_F(CliRuns, IvWithJsonWritesOneResultObject) {
    auto r = run_exe(cli({"--json", "iv", "--port", inst.port(), "--v-stop", "0.5", "--v-step", "0.25"}));
    ASSERT_EQ(r.status, 0) << r.err;
    Record obj = only_json_line(r);
    EXPECT_EQ(keys_of(obj), (std::vector<std::string>{"idn", "port", "params", "ok", "aborted", "n_points",
                                                      "voltage_reached", "warnings", "errors", "points"}));
    EXPECT_EQ(obj["idn"], inst.idn());
    EXPECT_EQ(obj["port"], inst.port());
    EXPECT_TRUE(obj["ok"].get<bool>());
    EXPECT_FALSE(obj["aborted"].get<bool>());
    EXPECT_EQ(obj["n_points"], 3);
    EXPECT_EQ(obj["points"].size(), 3u);
    EXPECT_EQ(keys_of(obj["points"][0]), (std::vector<std::string>{"sweep", "idx", "v_set", "v_mon", "i"}));
    EXPECT_EQ(obj["params"]["v_stop"].get<double>(), 0.5);
    EXPECT_EQ(keys_of(obj["params"]), keys_of(IV_DEFAULTS->values()));
    EXPECT_EQ(obj["voltage_reached"], "all points reached their commanded voltage");
    // No point lines with --json, but the information lines stay.
    EXPECT_FALSE(contains(r.err, "[    0]"));
    EXPECT_TRUE(any_line_starts(r.err, "info: connected: "));
}

TEST_F(CliRuns, IvWithJsonWritesEveryPointOfALongRunInOrder) {
    // 2001 points: the summary reaches the stream in several pieces.
    auto r = run_exe(cli({"--json", "iv", "--port", inst.port(), "--v-stop", "2", "--v-step", "0.001", "--quiet",
                          "--nplc", "0.01", "--no-autozero", "--settle-ms", "0"}));
    ASSERT_EQ(r.status, 0) << r.err;
    Record obj = only_json_line(r);
    ASSERT_EQ(obj["points"].size(), 2001u);
    for (std::size_t k = 0; k < 2001; k += 250) {
        EXPECT_EQ(obj["points"][k]["idx"], k);
        EXPECT_EQ(obj["points"][k]["v_set"].get<double>(), static_cast<double>(k) / 1000) << k;
    }
    // Read back and written again, the line is the very same text: no piece
    // lost, doubled or cut.
    EXPECT_EQ(r.out, write_json(obj) + "\n");
}

TEST_F(CliRuns, IvThatMissesItsVoltageCollectsEveryPointYetFails) {
    inst.set_model(sim::make_resistor(100.0, 100.0));  // 1 V into 100 Ohm needs 10 mA
    auto r = run_exe(cli({"iv", "--port", inst.port(), "--json", "--csv", dir.str("miss.csv")}));
    EXPECT_EQ(r.status, 1) << r.err;
    Record obj = only_json_line(r);
    EXPECT_FALSE(obj["ok"].get<bool>());
    EXPECT_EQ(obj["n_points"], 11);
    ASSERT_FALSE(obj["errors"].empty());
    EXPECT_TRUE(contains(obj["voltage_reached"].get<std::string>(), "Ch. A")) << obj["voltage_reached"];
    EXPECT_TRUE(contains(read_file(dir.str("miss.md")), "## Voltage reached\n- **summary**: Ch. A"));
    EXPECT_TRUE(any_line_starts(r.err, "ERROR: "));
    EXPECT_FALSE(inst.channel(1).output_on);
}

TEST_F(CliRuns, DryRunsTouchNoPort) {
    auto human = run_exe(cli({"iv", "--dry-run", "--port", "/dev/no-such-port", "--v-stop", "1", "--v-step", "0.5",
                              "--n-sweeps", "2"}));
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, "3 set-points x 2 sweep(s) = 6 points\n  +0, +0.5, +1\n");

    auto json = run_exe(cli({"iv", "--dry-run", "--json", "--nplc", "0.5", "--port", inst.port()}));
    EXPECT_EQ(json.status, 0);
    Record obj = only_json_line(json);
    EXPECT_EQ(keys_of(obj), (std::vector<std::string>{"params", "n_points", "v_list", "warnings"}));
    EXPECT_EQ(obj["n_points"], 11);
    EXPECT_EQ(obj["warnings"].size(), 1u);
    EXPECT_TRUE(any_line_starts(json.err, "warning: NPLC=0.5"));

    auto it = run_exe(cli({"it", "--dry-run", "--port", inst.port()}));
    EXPECT_EQ(it.out, "about 101 points at 0.1 s over 10 s at +0.5 V\n");
    auto it_json = run_exe(cli({"--json", "it", "--dry-run"}));
    EXPECT_EQ(keys_of(only_json_line(it_json)), (std::vector<std::string>{"params", "n_points", "warnings"}));

    auto ret = run_exe(cli({"retention", "--dry-run", "--port", inst.port()}));
    EXPECT_EQ(ret.status, 0);
    EXPECT_EQ(ret.out, "program +1 V for 1 ms, then about 61 reads at +0.1 V every 1 s for 60 s\n");
    auto ret_json = run_exe(cli({"retention", "--dry-run", "--json"}));
    Record rj = only_json_line(ret_json);
    EXPECT_EQ(keys_of(rj), (std::vector<std::string>{"params", "n_points", "warnings"}));
    EXPECT_EQ(rj["n_points"], 61);

    EXPECT_TRUE(inst.commands().empty());
}

TEST_F(CliRuns, ParameterFileSetsTheRunAndFlagsOverrideIt) {
    const std::string params = dir.str("run.json");
    clitest::write_file(params, R"({"sweep_type": "double", "v_stop": 0.5, "v_step": 0.25, "n_sweeps": 2})");
    auto r = run_exe(cli({"--json", "iv", "--port", inst.port(), "--params", params, "--v-stop", "0.25"}));
    ASSERT_EQ(r.status, 0) << r.err;
    Record obj = only_json_line(r);
    // double sweep 0, 0.25 and back, twice.
    EXPECT_EQ(obj["n_points"], 8);
    EXPECT_EQ(obj["params"]["sweep_type"], "double");
    EXPECT_EQ(obj["params"]["n_sweeps"], 2);
    EXPECT_TRUE(obj["params"]["v_stop"].is_number_float());

    clitest::write_file(params, R"({"zz": 1, "Vstart": 0, "nplc": 2})");
    auto unknown = run_exe(cli({"--json", "iv", "--port", inst.port(), "--params", params}));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(unknown.out.empty());
    EXPECT_EQ(unknown.err, "unknown parameter(s) in " + params + ": Vstart, zz\n");

    clitest::write_file(params, R"({"compliance": "0.001"})");
    auto kind = run_exe(cli({"it", "--port", inst.port(), "--params", params}));
    EXPECT_EQ(kind.status, 1);
    EXPECT_EQ(kind.err, "parameter file " + params + ": compliance must be a number, not \"0.001\"\n");

    clitest::write_file(params, "{\"v_stop\": ");
    auto broken = run_exe(cli({"iv", "--port", inst.port(), "--params", params}));
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(contains(broken.err, "ValueError: parameter file " + params + " is not valid JSON"));
}

TEST_F(CliRuns, ItSamplesOnTheTickGrid) {
    const std::string csv = dir.str("it.csv");
    auto r = run_exe(cli({"it", "--port", inst.port(), "--dt", "0.05", "--duration", "0.2", "--bias", "0.2",
                          "--json", "--csv", csv}));
    ASSERT_EQ(r.status, 0) << r.err;
    Record obj = only_json_line(r);
    EXPECT_EQ(keys_of(obj), (std::vector<std::string>{"idn", "port", "params", "ok", "aborted", "n_points",
                                                      "timing", "warnings", "errors", "points"}));
    ASSERT_TRUE(obj["timing"].is_object());
    EXPECT_EQ(keys_of(obj["timing"]),
              (std::vector<std::string>{"requested_s", "achieved_s", "late", "worst_s", "summary"}));
    EXPECT_EQ(obj["timing"]["requested_s"].get<double>(), 0.05);
    EXPECT_GE(obj["n_points"].get<int>(), 2);
    EXPECT_EQ(lines_of(read_file(csv))[0], "idx,t,v_mon,i");
    const std::string summary = obj["timing"]["summary"].get<std::string>();
    EXPECT_EQ(obj["n_points"].get<long>(), clitest::reported_ticks(summary)) << summary;
    EXPECT_EQ(static_cast<long>(lines_of(read_file(csv)).size()), 1 + clitest::reported_ticks(summary));
    EXPECT_EQ(summary.rfind("requested 50.00 ms, achieved ", 0), 0u);
    EXPECT_TRUE(any_line_starts(r.err, "info: " + summary));
    EXPECT_TRUE(contains(read_file(dir.str("it.md")), "## Timing\n- **summary**: " + summary + "\n"));
    EXPECT_FALSE(inst.channel(1).output_on);
}

TEST_F(CliRuns, RetentionProgramsOnceThenSamples) {
    const std::string csv = dir.str("ret.csv");
    auto r = run_exe(cli({"retention", "--port", inst.port(), "--dt", "0.05", "--duration", "0.15", "--csv", csv,
                          "--json", "--prog-width", "0.0005"}));
    ASSERT_EQ(r.status, 0) << r.err;
    Record obj = only_json_line(r);
    EXPECT_EQ(keys_of(obj), (std::vector<std::string>{"idn", "port", "params", "ok", "aborted", "n_points",
                                                      "program", "timing", "warnings", "errors", "points"}));
    EXPECT_EQ(keys_of(obj["program"]),
              (std::vector<std::string>{"requested_width_s", "worst_width_error_s", "summary"}));
    EXPECT_EQ(obj["program"]["requested_width_s"].get<double>(), 0.0005);
    EXPECT_EQ(keys_of(obj["timing"]), (std::vector<std::string>{"requested_s", "achieved_s", "late", "summary"}));
    EXPECT_EQ(lines_of(read_file(csv))[0], "idx,t,v_mon,i,g");
    const std::string width = obj["program"]["summary"].get<std::string>();
    EXPECT_EQ(width.rfind("worst deviation ", 0), 0u);
    EXPECT_TRUE(contains(width, "(pulse 1 of 1)"));
    EXPECT_TRUE(any_line_starts(r.err, "info: " + width));
    const std::string md = read_file(dir.str("ret.md"));
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor \u2014 retention\n", 0), 0u);
    EXPECT_TRUE(contains(md, "## Program pulse\n- **summary**: " + width + "\n\n## Timing\n"));
    EXPECT_FALSE(inst.channel(1).output_on);

    // A read bias of 0 V gives conductances that are not numbers: NaN in the
    // result object, nan in the CSV, and the run still completes.
    auto zero = run_exe(cli({"retention", "--port", inst.port(), "--dt", "0.05", "--duration", "0.05",
                             "--v-read", "0", "--json", "--csv", dir.str("zero.csv")}));
    EXPECT_EQ(zero.status, 0) << zero.err;
    EXPECT_TRUE(contains(zero.out, "\"g\": NaN")) << zero.out;
    EXPECT_TRUE(contains(read_file(dir.str("zero.csv")), ",nan\n"));
}

// it and retention in the two forms the tests above leave to iv: the points
// CSV alone on standard output (no file anywhere), and a parameter file whose
// values reach the instrument, with a flag overriding one of them.
TEST_F(CliRuns, ItAndRetentionAsTextAndFromAParameterFile) {
    struct Case {
        std::string cmd;
        std::string header;
        std::string file;                   // the parameter file
        std::vector<std::string> flags;     // override one of its keys
        std::vector<std::string> sent;      // commands the instrument must have seen
        std::string overridden_key;
        double overridden;
    };
    const std::vector<Case> cases = {
        {"it", "idx,t,v_mon,i", R"({"bias": 0.2, "dt": 0.05, "duration": 0.125, "nplc": 2})",
         {"--bias", "0.3"}, {":SOUR1:VOLT 3.000000E-01", ":SENS1:CURR:NPLC 2"}, "bias", 0.3},
        {"retention", "idx,t,v_mon,i,g",
         R"({"v_prog": 1.5, "prog_width": 0.002, "v_read": 0.1, "dt": 0.05, "duration": 0.125})",
         {"--v-read", "0.2"}, {":SOUR1:VOLT 1.500000E+00", ":SOUR1:VOLT 2.000000E-01"}, "v_read", 0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        // Text: the points CSV is the whole of standard output.
        auto text = run_exe(cli({c.cmd, "--port", inst.port(), "--dt", "0.05", "--duration", "0.125"}));
        ASSERT_EQ(text.status, 0) << text.err;
        auto rows = lines_of(text.out);
        // The header, then a sample at about 0, 0.05 and 0.1 s (the grid
        // stops at the first tick past the duration), one a tick the run
        // says it took: a late tick re-anchors the grid, and fewer follow.
        EXPECT_EQ(static_cast<long>(rows.size()), 1 + clitest::reported_ticks(text.err)) << text.err;
        ASSERT_GE(rows.size(), 2u) << text.out;
        EXPECT_LE(rows.size(), 4u) << text.out;
        EXPECT_EQ(rows[0], c.header);
        EXPECT_EQ(rows[1].rfind("0,", 0), 0u);
        EXPECT_TRUE(any_line_starts(text.err, "info: connected: "));
        EXPECT_TRUE(any_line_starts(text.err, "  [    0]  t ")) << text.err;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path));
        EXPECT_FALSE(inst.channel(1).output_on);

        // Parameter file, then the flag.
        const std::string params = dir.str(c.cmd + ".json");
        clitest::write_file(params, c.file);
        inst.clear_commands();
        std::vector<std::string> argv{c.cmd, "--port", inst.port(), "--params", params, "--json"};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        auto run = run_exe(cli(argv));
        ASSERT_EQ(run.status, 0) << run.err;
        Record obj = only_json_line(run);
        EXPECT_EQ(obj["params"][c.overridden_key].get<double>(), c.overridden);
        EXPECT_EQ(obj["params"]["dt"].get<double>(), 0.05);
        EXPECT_GE(obj["n_points"].get<int>(), 2);
        EXPECT_EQ(obj["points"].size(), obj["n_points"].get<std::size_t>());
        const auto cmds = inst.commands();
        for (const auto& sent : c.sent)
            EXPECT_NE(std::find(cmds.begin(), cmds.end(), sent), cmds.end()) << sent;
        std::filesystem::remove(params);
    }
}

TEST_F(CliRuns, SafetyTripDuringRetentionKeepsThePointsAndFails) {
    inst.trip_after(1, 4);
    auto r = run_exe(cli({"retention", "--port", inst.port(), "--dt", "0.02", "--duration", "1", "--json",
                          "--csv", dir.str("trip.csv")}));
    EXPECT_EQ(r.status, 1) << r.err;
    Record obj = only_json_line(r);
    EXPECT_TRUE(obj["aborted"].get<bool>());
    EXPECT_FALSE(obj["ok"].get<bool>());
    ASSERT_EQ(obj["errors"].size(), 2u);
    EXPECT_EQ(obj["errors"][0].get<std::string>().rfind("Output auto-OFF at t=", 0), 0u);
    EXPECT_EQ(obj["errors"][1], "Firmware reported error(s) during the run \u2014 some points may be invalid:\n  E402,ADC saturation: output off");
    // The points before the trip are kept, in the result and in the file;
    // the run stopped long before its duration.
    const auto n = obj["n_points"].get<std::size_t>();
    EXPECT_GE(n, 1u);
    EXPECT_LT(n, 10u);
    EXPECT_EQ(lines_of(read_file(dir.str("trip.csv"))).size(), n + 1);
    ASSERT_TRUE(obj["timing"].is_object());
    EXPECT_TRUE(any_line_starts(r.err, "ERROR: Output auto-OFF at t="));
    EXPECT_TRUE(any_line_starts(r.err, "info: " + obj["timing"]["summary"].get<std::string>()));
    EXPECT_TRUE(contains(read_file(dir.str("trip.md")), "- **aborted**: true\n"));
    EXPECT_FALSE(inst.channel(1).output_on);
}

TEST_F(CliRuns, OutputsThatCannotBeConfirmedOffFailTheRun) {
    // The port goes away in the middle of a run: the teardown cannot confirm
    // any output off, says so per channel, and the run must not exit 0.
    clitest::ExeProcess p(cli({"it", "--port", inst.port(), "--dt", "0.05", "--duration", "60", "--json"}));
    ASSERT_TRUE(inst.wait_for_command(":OUTP1 ON", 20.0));
    wait_for_reads(inst, 3);
    inst.vanish();
    CliResult r = p.wait(40.0);
    EXPECT_FALSE(p.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Ch. A: output off not confirmed")) << r.err;
    EXPECT_TRUE(contains(r.err, "Ch. B: output off not confirmed")) << r.err;
    EXPECT_FALSE(contains(r.out, "\"ok\": true")) << r.out;
}

// Every output off is confirmed by asking the instrument: an "on" answer or
// silence fails the run, and once the instrument has gone silent the rest of
// the teardown does not wait a full time-out per question. Each case is a
// test of its own, so that they run side by side.
namespace {

struct OutputsOffCase {
    const char* name;
    const char* test_name;
    std::function<void(sim::SimInstrument&, clitest::ExeProcess&)> during;  // once the run is under way
    int status;
    std::vector<std::string> lines;  // on standard error
};

void PrintTo(const OutputsOffCase& c, std::ostream* os) { *os << c.name; }

class CliOutputsOff : public CliRuns, public ::testing::WithParamInterface<OutputsOffCase> {};

}  // namespace

TEST_P(CliOutputsOff, OutputsOffAreConfirmedByTheInstrument) {
    const OutputsOffCase& c = GetParam();
    SCOPED_TRACE(c.name);
    inst.set_silent(false);
    inst.clear_commands();
    clitest::ExeProcess p(cli({"it", "--port", inst.port(), "--dt", "0.05", "--duration", "2", "--quiet"}));
    ASSERT_TRUE(inst.wait_for_command(":OUTP1 ON", 20.0));
    wait_for_reads(inst, 3);
    c.during(inst, p);
    CliResult r = p.wait(60.0);
    EXPECT_FALSE(p.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const auto& line : c.lines) EXPECT_TRUE(any_line_starts(r.err, line)) << line << "\n" << r.err;
    // The off commands went out (and acted) whatever the answers were.
    EXPECT_TRUE(inst.wait_for_command(":OUTP1 OFF", 5.0));
    EXPECT_TRUE(inst.wait_for_command(":OUTP2 OFF", 5.0));
    EXPECT_FALSE(inst.channel(1).output_on);
}

INSTANTIATE_TEST_SUITE_P(
    EachAnswer, CliOutputsOff,
    ::testing::Values(
        OutputsOffCase{"the instrument still reports channel 1 on", "ChannelOneStillOn",
                       [](sim::SimInstrument& inst, clitest::ExeProcess&) { inst.script_reply(":OUTP1?", "1"); }, 1,
                       {"ERROR: ⚠ Ch. A: output off not confirmed: the instrument reports the output still on"}},
        OutputsOffCase{"Ctrl-C on an instrument gone silent", "CtrlCOnASilentInstrument",
                       [](sim::SimInstrument& inst, clitest::ExeProcess& p) {
                           inst.set_silent(true);
                           p.signal(SIGINT);
                       },
                       130,
                       // Asked and left unanswered, or not asked behind a question the
                       // stop cut short: which depends on where the stop found the run.
                       {"ERROR: ⚠ Ch. A: output off not confirmed: :OUTP1? not ",
                        "ERROR: ⚠ Ch. B: output off not confirmed: :OUTP2? not asked, the instrument being out "
                        "of step",
                        "KeyboardInterrupt"}}),
    [](const ::testing::TestParamInfo<OutputsOffCase>& info) { return std::string(info.param.test_name); });

TEST_F(CliRuns, RefusalsAndUsageErrorsEndBeforeTheInstrument) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_end;  // the last line of standard error
    };
    const std::vector<Case> cases = {
        {{"iv", "--v-stop", "100"}, 1, "v_stop=100 V is outside the +/-80 V output range"},
        {{"iv", "--compliance", "nan"}, 1, "Compliance=nan A is not a finite number"},
        {{"it", "--duration", "inf", "--json"}, 1, "duration=inf s is not a finite number"},
        {{"it", "--three-terminal", "--gate-neg-compliance=-inf"}, 1,
         "Gate negative compliance=-inf A is not a finite number"},
        {{"retention", "--prog-width", "0"}, 1, "prog_width=0 s must be > 0"},
        {{"it", "--three-terminal", "--gate-channel", "1"}, 1,
         "the gate and the measured channel cannot be the same channel"},
        {{"iv", "--compliance", "0.03"}, 1,
         "ValueError: Compliance=0.03 A exceeds max 0.025 A \u2014 firmware rejects it (E202) and keeps the "
         "previous value"},
        {{"iv", "--channel", "3"}, 2, "tamso_cli iv: error: argument --channel: invalid choice: 3 (choose from 1, 2)"},
        {{"iv", "--autozero", "--no-autozero"}, 2,
         "tamso_cli iv: error: argument --no-autozero: not allowed with argument --autozero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        args.push_back("--port");
        args.push_back(inst.port());
        auto r = run_exe(cli(args));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.out.empty()) << r.out;
        auto lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.err_end);
        if (c.status == 1 && c.err_end.rfind("ValueError", 0) != 0) {
            EXPECT_EQ(lines.size(), 1u) << r.err;
        }
    }
    EXPECT_TRUE(inst.commands().empty());

    auto help = run_exe(cli({"retention", "--help"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.err.empty());
    EXPECT_TRUE(contains(help.out, "  --prog-width PROG_WIDTH\n                        program pulse width, SECONDS\n"));

    auto none = run_exe(cli({}));
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(lines_of(none.err).back(), "tamso_cli: error: the following arguments are required: cmd");
    // (Without "cli" the window starts: the start-up tests of the window cover it.)
}

// Ctrl-C and the signals that end a program from outside (a `timeout`, a
// batch scheduler, a closed terminal) stop a run the same way: outputs off,
// session closed, one line saying why, exit status 128 + the signal.
TEST_F(CliRuns, StopSignalsTurnTheOutputsOffAndEndTheRun) {
    struct Case {
        int sig;
        std::string line;
    };
    const std::vector<Case> cases = {
        {SIGINT, "KeyboardInterrupt"},
        {SIGTERM, "interrupted by SIGTERM"},
        {SIGHUP, "interrupted by SIGHUP"},
        {SIGQUIT, "interrupted by SIGQUIT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        inst.clear_commands();
        clitest::ExeProcess p(cli({"it", "--port", inst.port(), "--dt", "0.05", "--duration", "600", "--bias",
                                   "0.3", "--quiet"}));
        ASSERT_TRUE(inst.wait_for_command(":OUTP1 ON", 20.0));
        wait_for_reads(inst, 5);
        EXPECT_TRUE(inst.channel(1).output_on);
        p.signal(c.sig);
        CliResult r = p.wait(20.0);
        EXPECT_FALSE(p.timed_out);
        EXPECT_EQ(r.status, 128 + c.sig);
        EXPECT_EQ(lines_of(r.err).back(), c.line) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;  // nothing saved, no result object
        EXPECT_FALSE(inst.channel(1).output_on);
        EXPECT_TRUE(inst.wait_for_command(":OUTP1 OFF", 1.0));
        // The session was closed: the port opens again.
        EXPECT_NO_THROW({
            TamsoSession again(inst.port());
            again.close();
        });
    }
}

// A reader that has gone away (`... | head`) does not kill the program with
// an output on: the failed write stops the run as an interrupt.
TEST_F(CliRuns, AClosedOutputStreamStopsTheRunAsAnInterrupt) {
    struct Case {
        const char* name;
        clitest::ClosedPipe closed;
        std::vector<std::string> args;
        bool ran;  // the run got under way (else it stopped at its first line)
    };
    const std::vector<Case> cases = {
        // The points CSV goes to standard output once the run is over.
        {"standard output", clitest::ClosedPipe::out, {"--duration", "0.2"}, true},
        // The first line on standard error ("info: connected: ...") comes
        // before any output is turned on.
        {"standard error", clitest::ClosedPipe::err, {"--duration", "600"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inst.clear_commands();
        std::vector<std::string> args{"it", "--port", inst.port(), "--dt", "0.05"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        clitest::ExeProcess p(cli(args), c.closed);
        CliResult r = p.wait(60.0);
        EXPECT_FALSE(p.timed_out);
        EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
        if (c.ran) {
            EXPECT_EQ(lines_of(r.err).back(), "interrupted: the output stream was closed") << r.err;
            EXPECT_TRUE(inst.wait_for_command(":OUTP1 OFF", 5.0));
        } else {
            EXPECT_FALSE(inst.wait_for_command(":OUTP1 ON", 0.5));
        }
        EXPECT_FALSE(inst.channel(1).output_on);
    }
}

// Where the points will go is settled before anything is sent: a place that
// cannot be written, or a file that is one of the run's inputs, refuses the
// run at once instead of losing every point after it.
TEST_F(CliRuns, OutputsAreCheckedBeforeTheRun) {
    std::filesystem::create_directories(dir.str("folder"));
    std::filesystem::create_directories(dir.str("side.md"));  // the sidecar's name is taken by a folder
    const std::string params = dir.str("run.json");
    const std::string params_text = R"({"v_stop": 0.5})";
    clitest::write_file(params, params_text);
    clitest::write_file(dir.str("file.txt"), "x");
    // A socket at the path: neither a file, a pipe nor a device.
    const std::string sock = dir.str("sock.csv");
    const int sock_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock_fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::bind(sock_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct Case {
        std::string csv;
        std::vector<std::string> more;
        std::string message;
    };
    const std::vector<Case> cases = {
        {sock, {}, "cannot write the CSV " + sock + ": it is neither a file, a pipe nor a device"},
        {dir.str("missing/run.csv"), {}, "cannot write the CSV " + dir.str("missing/run.csv") + ": No such file or directory"},
        {dir.str("folder"), {}, "cannot write the CSV " + dir.str("folder") + ": Is a directory"},
        {dir.str("file.txt/run.csv"), {}, "cannot write the CSV " + dir.str("file.txt/run.csv") + ": Not a directory"},
        {"/proc/tamso_run.csv", {}, "cannot write the CSV /proc/tamso_run.csv: No such file or directory"},
        {dir.str("side.csv"), {}, "cannot write the sidecar " + dir.str("side.md") + ": it is not a file"},
        {dir.str("x.md"), {}, "--csv " + dir.str("x.md") + ": the sidecar " + dir.str("x.md") +
                                  " would replace the points; give the CSV another extension"},
        {params, {"--params", params}, "--csv " + params + " is the --params file: the points would replace it"},
        // The same file under another name.
        {dir.str("./run.json"), {"--params", params},
         "--csv " + dir.str("./run.json") + " is the --params file: the points would replace it"},
        {dir.str("run.csv"), {"--params", dir.str("run.md")},
         "--csv " + dir.str("run.csv") + ": its sidecar " + dir.str("run.md") + " is the --params file and would replace it"},
    };
    clitest::write_file(dir.str("run.md"), "{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.csv);
        std::vector<std::string> args{"iv", "--port", inst.port(), "--csv", c.csv};
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = run_exe(cli(args));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_TRUE(inst.commands().empty());  // nothing was sent, not even *IDN?
    ::close(sock_fd);
    EXPECT_EQ(read_file(params), params_text);
    EXPECT_EQ(read_file(dir.str("run.md")), "{}");
    EXPECT_FALSE(std::filesystem::exists(dir.str("run.csv")));  // not left behind
    EXPECT_FALSE(std::filesystem::exists(dir.str("side.csv")));

    // The pulse file of a sequence is an input too.
    const std::string pulses = dir.str("pulses.csv");
    clitest::write_file(pulses, "v\n1.0\n");
    auto seq = run_exe(cli({"sequence", "--port", inst.port(), "--csv-in", pulses, "--csv", pulses}));
    EXPECT_EQ(seq.status, 1);
    EXPECT_EQ(seq.err, "--csv " + pulses + " is the --csv-in file: the points would replace it\n");
    EXPECT_EQ(read_file(pulses), "v\n1.0\n");

    // A run that never starts leaves an existing CSV as it was and removes
    // one it created.
    clitest::write_file(dir.str("old.csv"), "old points\n");
    for (const std::string name : {"old.csv", "new.csv"}) {
        auto gone = run_exe(cli({"iv", "--port", dir.str("no-such-port"), "--csv", dir.str(name)}));
        EXPECT_EQ(gone.status, 1) << name;
    }
    EXPECT_EQ(read_file(dir.str("old.csv")), "old points\n");
    EXPECT_FALSE(std::filesystem::exists(dir.str("new.csv")));
}

// Ctrl-C (or another stop signal) with --csv keeps the points measured so
// far: the file and a sidecar that says the run was interrupted.
TEST_F(CliRuns, InterruptedRunWithCsvKeepsItsPoints) {
    const std::string csv = dir.str("stopped.csv");
    clitest::ExeProcess p(cli({"it", "--port", inst.port(), "--dt", "0.05", "--duration", "600", "--csv", csv,
                               "--json"}));
    ASSERT_TRUE(inst.wait_for_command(":OUTP1 ON", 20.0));
    wait_for_reads(inst, 9);  // the priming and soak reads, then samples
    p.signal(SIGINT);
    CliResult r = p.wait(20.0);
    EXPECT_FALSE(p.timed_out);
    EXPECT_EQ(r.status, 130);
    EXPECT_TRUE(r.out.empty()) << r.out;  // no result object
    EXPECT_EQ(lines_of(r.err).back(), "KeyboardInterrupt");
    const auto rows = lines_of(read_file(csv));
    ASSERT_GE(rows.size(), 3u);  // the header and the samples taken
    EXPECT_EQ(rows[0], "idx,t,v_mon,i");
    const std::string md = read_file(dir.str("stopped.md"));
    EXPECT_TRUE(contains(md, "- **Total collected**: " + std::to_string(rows.size() - 1) + "\n")) << md;
    EXPECT_TRUE(contains(md, "- **interrupted**: SIGINT\n")) << md;
    EXPECT_TRUE(any_line_starts(r.err, "info: wrote " + std::to_string(rows.size() - 1) + " points to " + csv));
    EXPECT_FALSE(inst.channel(1).output_on);
    EXPECT_FALSE(std::filesystem::exists(dir.str("stopped.partial.csv")));
}

// A run killed outright (no handler runs: SIGKILL, a crash, a power cut)
// still has its points on disk, in the partial file beside the CSV, at most
// the last second of them missing. The next run leaves that file alone.
TEST_F(CliRuns, ARunKilledMidwayLeavesItsPointsInThePartialFile) {
    const std::string csv = dir.str("long.csv");
    const std::string partial = dir.str("long.partial.csv");
    {
        clitest::ExeProcess p(cli({"it", "--port", inst.port(), "--dt", "0.05", "--duration", "600", "--csv", csv,
                                   "--quiet"}));
        ASSERT_TRUE(inst.wait_for_command(":OUTP1 ON", 20.0));
        // Until the program has written some of its points out by itself.
        std::vector<std::string> rows;
        for (int k = 0; k < 3000 && rows.size() < 4; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            rows = lines_of(read_file(partial));
        }
        ASSERT_GE(rows.size(), 4u);
        p.signal(SIGKILL);
        CliResult r = p.wait(20.0);
        EXPECT_EQ(r.status, 128 + SIGKILL);
    }
    const auto rows = lines_of(read_file(partial));
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0], "idx,t,v_mon,i");
    for (std::size_t k = 1; k < rows.size(); ++k) {
        EXPECT_EQ(rows[k].rfind(std::to_string(k - 1) + ",", 0), 0u) << rows[k];
        EXPECT_EQ(std::count(rows[k].begin(), rows[k].end(), ','), 3) << rows[k];
    }
    EXPECT_EQ(read_file(csv), "");  // claimed at the start, never written

    // The killed program left its output on: the runs below use a fresh unit.
    sim::SimInstrument fresh;
    fresh.set_model(sim::make_resistor(1e6, 1e6));

    // A CSV that cannot be written at the end (a folder took its name
    // mid-run) leaves the points in the partial file, and says so.
    {
        const std::string csv2 = dir.str("taken.csv");
        clitest::ExeProcess p(cli({"it", "--port", fresh.port(), "--dt", "0.05", "--duration", "600", "--csv", csv2,
                                   "--quiet"}));
        std::vector<std::string> rows2;
        for (int k = 0; k < 3000 && rows2.size() < 3; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            rows2 = lines_of(read_file(dir.str("taken.partial.csv")));
        }
        ASSERT_GE(rows2.size(), 3u);
        std::filesystem::remove(csv2);
        std::filesystem::create_directories(csv2);
        p.signal(SIGINT);
        CliResult r = p.wait(20.0);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, "ERROR: the points are kept in " + dir.str("taken.partial.csv") + "\n")) << r.err;
        EXPECT_GE(lines_of(read_file(dir.str("taken.partial.csv"))).size(), rows2.size());
    }

    // A disk that fills: the program (which takes this process's file size
    // limit) writes the partial file up to the limit, cut back to its last
    // whole row, and says how many of the run's points it holds.
    {
        const std::string csv3 = dir.str("full.csv");
        CliResult r;
        {
            const tamso::testing::FileSizeLimit full(300);
            r = run_exe(cli({"it", "--port", fresh.port(), "--dt", "0.05", "--duration", "0.6", "--csv", csv3,
                             "--quiet"}));
        }
        EXPECT_NE(r.status, 0);
        const std::string text = read_file(dir.str("full.partial.csv"));
        ASSERT_GE(text.size(), 1u);
        EXPECT_EQ(text.back(), '\n');
        const auto rows3 = lines_of(text);
        ASSERT_GE(rows3.size(), 2u);
        for (std::size_t k = 1; k < rows3.size(); ++k)
            EXPECT_EQ(std::count(rows3[k].begin(), rows3[k].end(), ','), 3) << rows3[k];
        const std::string told = "ERROR: only " + std::to_string(rows3.size() - 1) + " of the run's ";
        const auto at = r.err.find(told);
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::size_t total = std::stoul(r.err.substr(at + told.size()));
        EXPECT_GT(total, rows3.size() - 1);
        EXPECT_TRUE(contains(r.err, " points are kept, in " + dir.str("full.partial.csv") + "; the other " +
                                        std::to_string(total - (rows3.size() - 1)) + " were not saved\n"))
            << r.err;
        EXPECT_FALSE(contains(r.err, "the points are kept in")) << r.err;
        // Beside the partial file, nothing at the path asked for: no empty
        // or cut-short CSV.
        EXPECT_FALSE(std::filesystem::exists(csv3));
    }

    // The next run under the same name keeps the killed run's points.
    const std::string before = read_file(partial);
    auto again = run_exe(cli({"it", "--port", fresh.port(), "--dt", "0.05", "--duration", "0.3", "--csv", csv,
                              "--quiet"}));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(partial), before);
    EXPECT_FALSE(std::filesystem::exists(dir.str("long_2.partial.csv")));
    EXPECT_GE(lines_of(read_file(csv)).size(), 2u);
}

// An earlier file at --csv is replaced only by a whole CSV of a run with
// points: a run that takes none (the instrument is silent from its first
// reading on) or whose CSV a full disk cuts short leaves it byte for byte, and
// says so.
struct EarlierFileCase {
    const char* name;
    bool full_disk;
    std::string told;  // what the command says about the earlier file, with PATH for the CSV
};

class CsvOverAnEarlierFile : public ::testing::TestWithParam<EarlierFileCase> {
protected:
    void SetUp() override { inst.set_model(sim::make_resistor(1e6, 1e6)); }
    sim::SimInstrument inst;
    TempDir dir;
};

TEST_P(CsvOverAnEarlierFile, LeavesItAsItWas) {
    const EarlierFileCase& c = GetParam();
    const std::string csv = dir.str("it.csv");
    const std::string earlier = "idx,t,v_mon,i\n0,0.000000000,0.100000000,1.000000000000e-07\nold\n";
    clitest::write_file(csv, earlier);
    if (!c.full_disk) inst.silent_from(":READ1?");
    CliResult r;
    {
        std::optional<tamso::testing::FileSizeLimit> full;
        if (c.full_disk) full.emplace(earlier.size() + 40);
        r = run_exe(cli({"it", "--port", inst.port(), "--dt", "0.05", "--duration", "0.6", "--csv", csv}));
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_file(csv), earlier);
    std::string told = c.told;
    told.replace(told.find("PATH"), 4, csv);
    EXPECT_TRUE(contains(r.err, told)) << r.err;
    // Nothing of the write is left beside it.
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CsvOverAnEarlierFile,
    ::testing::Values(EarlierFileCase{"NoPoints", false,
                                      "the run has no points: no CSV written to PATH; the earlier file there is left "
                                      "as it was\n"},
                      EarlierFileCase{"FullDisk", true, "ERROR: the earlier file at PATH is left as it was\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe named as --csv: a reader already waiting gets the whole CSV once,
// and the command ends.
TEST_F(CliRuns, CsvToAPipeGivesTheReaderTheWholeCsv) {
    const std::string fifo = dir.str("f.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::atomic<bool> read_done{false};
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
        }
        read_done = true;
    });
    auto r = run_exe(cli({"iv", "--port", inst.port(), "--v-stop", "0.5", "--v-step", "0.25", "--csv", fifo}));
    // A reader the command never served is let go, so that the test ends.
    if (!read_done) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(got);
    ASSERT_EQ(lines.size(), 4u) << got;
    EXPECT_EQ(lines[0], "sweep,idx,v_set,v_mon,i");
    EXPECT_EQ(lines[3].rfind("0,2,0.500000000,", 0), 0u) << lines[3];
    EXPECT_TRUE(contains(r.err, "wrote 3 points to " + fifo + "\n")) << r.err;
    EXPECT_TRUE(fs_is_fifo(fifo));
}

// Whether the text is well-formed UTF-8 (no byte outside a sequence).
bool is_utf8(const std::string& s) { return valid_utf8(s) == s; }

// Input from outside is bounded: too deep, too large or unreadable files are
// refused with a message naming the file and the reason in plain words, a
// message never echoes more than about 200 characters of a value, and the
// error stream stays UTF-8 whatever bytes the input held.
TEST_F(CliRuns, HostileInputIsRefusedInPlainWords) {
    const std::string deep = dir.str("deep.json");
    clitest::write_file(deep, "{\"v_stop\": " + std::string(50000, '[') + std::string(50000, ']') + "}");
    const std::string shallow = dir.str("shallow.json");  // 32 levels: the most a file may nest
    clitest::write_file(shallow, "{\"v_stop\": " + std::string(31, '[') + std::string(31, ']') + "}");
    const std::string broken = dir.str("broken.json");
    clitest::write_file(broken, "{\"v_stop\": 1,\n  \"v_step\": }");
    const std::string long_value = dir.str("long.json");
    clitest::write_file(long_value, "{\"sweep_type\": \"" + std::string(300000, 'x') + "\"}");
    const std::string long_cell = dir.str("long.csv");
    clitest::write_file(long_cell, "v\n" + std::string(300000, 'x') + "\n");
    const std::string commas = dir.str("commas.csv");
    clitest::write_file(commas, "v\n" + std::string(5 * 1024 * 1024, ','));
    const std::string odd_name = dir.str("odd\xff\xfe.json");  // not UTF-8, and missing
    // A sequence file whose name would turn a terminal red: shown escaped,
    // once, whether the reader names the file (it is missing) or not.
    const std::string red = dir.str("seq\x1b[31mRED.csv");
    const std::string red_shown = "'" + dir.str("seq") + "\\x1b[31mRED.csv'";
    const std::string red_missing = dir.str("gone\x1b[31mRED.csv");
    clitest::write_file(red, "v\nx\n");
    // A typed value: the opening quote and 199 characters of it, then the ellipsis.
    const std::string clip = std::string(199, 'x') + "\u2026";
    // A value from a file: a short quotation, closed and marked as cut.
    const std::string quoted = std::string(EXCERPT_CHARS - 2, 'x') + "'\u2026";
    struct Case {
        std::vector<std::string> args;
        std::string err_end;  // the last line of standard error
    };
    const std::vector<Case> cases = {
        {{"iv", "--params", deep}, "parameter file " + deep + " nests deeper than 32 levels"},
        {{"iv", "--params", shallow}, "parameter file " + shallow + ": v_stop must be a number, not " +
                                          std::string(31, '[') + std::string(31, ']')},
        {{"iv", "--params", "/dev/zero"}, "parameter file /dev/zero is larger than 4194304 bytes; refusing to read it"},
        {{"iv", "--params", dir.str()}, "RuntimeError: cannot read parameter file " + dir.str() + ": Is a directory"},
        {{"iv", "--params", dir.str("none.json")},
         "RuntimeError: cannot read parameter file " + dir.str("none.json") + ": No such file or directory"},
        {{"iv", "--params", broken}, "ValueError: parameter file " + broken + " is not valid JSON (at line 2, column 13)"},
        {{"iv", "--params", long_value}, "Unknown sweep_type: '" + quoted},
        {{"iv", "--params", odd_name},
         "RuntimeError: cannot read parameter file " + dir.str("odd\uFFFD\uFFFD.json") + ": No such file or directory"},
        {{"sequence", "--csv-in", "/dev/zero"}, "/dev/zero is larger than 4194304 bytes; refusing to read it"},
        {{"sequence", "--csv-in", commas}, commas + " is larger than 4194304 bytes; refusing to read it"},
        {{"sequence", "--csv-in", long_cell}, long_cell + ": row 2, column 'v': '" + quoted + " is not a number"},
        {{"sequence", "--dry-run", "--csv-in", red}, red_shown + ": row 2, column 'v': 'x' is not a number"},
        {{"sequence", "--dry-run", "--csv-in", red_missing},
         "cannot read '" + dir.str("gone") + "\\x1b[31mRED.csv': No such file or directory"},
        {{"iv", "--sweep-type", std::string(100000, 'x')},
         "tamso_cli iv: error: argument --sweep-type: invalid choice: '" + clip +
             " (choose from 'single', 'double', 'cycle')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err_end.substr(0, 120));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--port", inst.port()});
        auto r = run_exe(cli(args));
        EXPECT_EQ(r.status, c.args[1] == "--sweep-type" ? 2 : 1);  // never a crash
        EXPECT_TRUE(r.out.empty());
        EXPECT_TRUE(is_utf8(r.err));
        EXPECT_LT(r.err.size(), 2000u);  // no huge value echoed
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        const auto lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.err_end);
    }
    EXPECT_TRUE(inst.commands().empty());
}

// Counts and totals never wrap, and a run larger than the engines take is
// refused by the check, before any port is opened.
TEST_F(CliRuns, CountsBeyondTheEnginesBoundsAreRefused) {
    // A million gate voltages, for a million drain voltages each.
    std::string many = "{\"vgs_list\": [0";
    for (int k = 0; k < 1000000; ++k) many += ",0";
    const std::string family = dir.str("family.json");
    clitest::write_file(family, many + "]}");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;  // the first line of standard output, or of standard error when refused
    };
    const std::vector<Case> cases = {
        {{"iv", "--n-sweeps", "1000000000000000000"}, 1,
         "n_sweeps=1000000000000000000 would take more than 1000000000000 points in one run"},
        {{"iv", "--n-sweeps", "-3"}, 1, "n_sweeps=-3 must be at least 1"},
        {{"iv", "--n-sweeps", "0"}, 1, "n_sweeps=0 must be at least 1"},
        {{"iv", "--n-sweeps", "90000000000"}, 0, "11 set-points x 90000000000 sweep(s) = 990000000000 points"},
        {{"ltp", "--pot-count", "1000000000000000"}, 1,
         "pot_count, dep_count and cycles would play 1000000000000010 pulses, more than the 2000000 a run may play"},
        {{"ltp", "--pot-count", "1000000", "--dep-count", "1000000"}, 0,
         "2000000 pulses at 50 ms spacing, read at +0.1 V"},
        {{"ltp", "--pot-count", "1000000", "--dep-count", "1000001"}, 1,
         "pot_count, dep_count and cycles would play 2000001 pulses, more than the 2000000 a run may play"},
        // The endurance bounds offer a million cycles: two pulses each.
        {{"endurance", "--cycles", "1000000"}, 0, "2000000 pulses at 50 ms spacing, read at +0.1 V"},
        {{"endurance", "--cycles", "1000001"}, 1, "cycles would play 2000002 pulses, more than the 2000000 a run may play"},
        {{"epsc", "--n-pulses", "2000000"}, 0, "1 delta-t values, 201 ticks each at 50 ms"},
        {{"epsc", "--n-pulses", "2000001"}, 1, "n_pulses would play 2000001 pulses, more than the 2000000 a run may play"},
        {{"fet-output", "--vds-start", "0", "--vds-stop", "9.99999", "--vds-step", "0.00001", "--params", family},
         1, "the family would take more than 1000000000000 points in one run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--dry-run", "--port", inst.port()});
        auto r = run_exe(cli(args));
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto lines = lines_of(c.status == 0 ? r.out : r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.line);
    }
    EXPECT_TRUE(inst.commands().empty());
}

TEST_F(CliRuns, CtrlCInProcessClosesTheSession) {
    CliResult result;
    std::thread runner([&] {
        result = clitest::run_cli({"it", "--port", inst.port(), "--dt", "0.05", "--duration", "60", "--quiet"});
    });
    const bool running = inst.wait_for_command(":OUTP1 ON", 20.0);
    if (running) {
        wait_for_reads(inst, 3);
        ::kill(::getpid(), SIGINT);  // the runner's handler is in place while the run goes on
    }
    runner.join();
    ASSERT_TRUE(running) << result.err;
    EXPECT_EQ(result.status, 130);
    EXPECT_FALSE(inst.channel(1).output_on);
    // The port is free again: the session was closed.
    EXPECT_NO_THROW({
        TamsoSession again(inst.port());
        again.close();
    });
}

TEST(CliList, ExecutableListsWhatThisMachineHas) {
    // Whatever is attached here: one JSON line, and the status says whether
    // an instrument was found.
    auto r = run_exe(cli({"list", "--json"}));
    Record obj = only_json_line(r);
    ASSERT_TRUE(obj.contains("ports"));
    ASSERT_TRUE(obj["ports"].is_array());
    EXPECT_EQ(r.status, obj["ports"].empty() ? 1 : 0);
    auto text = run_exe(cli({"list"}));
    EXPECT_EQ(text.status, r.status);
    if (obj["ports"].empty()) {
        EXPECT_EQ(text.err, "no Tamso Vantor found\n");
    }
}
