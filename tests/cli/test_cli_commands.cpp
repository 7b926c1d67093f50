// The fet-output, fet-transfer, endurance, ltp, sequence and epsc commands
// through the real executable against the simulated instrument: the
// streams, the files, the result object, the exit status and the outputs
// left off.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli/cli_defaults.hpp"
#include "cli_support.hpp"
#include "core/num_text.hpp"
#include "sim_instrument.hpp"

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
using clitest::write_file;

namespace {

using Keys = std::vector<std::string>;

// Matches a line in full, so extra text before or after the expected line makes it fail;
// contains() is the looser check.
bool has_line(const std::string& text, const std::string& line) {
    const auto lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Index of the first line that begins with `prefix`, or -1.
long first_line(const std::string& text, const std::string& prefix) {
    // The index serves two uses: -1 tells that a line is absent, and two indices compared tell
    // which line was printed first.
    const auto lines = lines_of(text);
    for (std::size_t k = 0; k < lines.size(); ++k)
        if (lines[k].rfind(prefix, 0) == 0) return static_cast<long>(k);
    return -1;
}

// Index of the first line that holds `piece`, or -1.
long first_line_with(const std::string& text, const std::string& piece) {
    // For text that stands inside a line, such as the delay column of a point line, where a prefix
    // search would miss it.
    const auto lines = lines_of(text);
    for (std::size_t k = 0; k < lines.size(); ++k)
        if (contains(lines[k], piece)) return static_cast<long>(k);
    return -1;
}

// Counts prefixes, not whole lines, so lines that end in measured numbers can be counted without
// knowing them. Zero is used to show that something was never reported.
long count_lines(const std::string& text, const std::string& prefix) {
    long n = 0;
    for (const auto& l : lines_of(text))
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

// googletest builds a new fixture for each test, so every test has its own simulated instrument
// and its own folder. The program runs as a child process and reaches the simulator through the
// port name alone; the test then reads the simulator's state and command log directly.
class CliCommands : public ::testing::Test {
protected:
    // Called once the child has ended, it reads the simulator and not the program's report. Both
    // channels are checked even when the command used one, so that an output left on by a failing
    // path is noticed.
    void expect_outputs_off() {
        EXPECT_FALSE(inst.channel(1).output_on);
        EXPECT_FALSE(inst.channel(2).output_on);
    }
    // The port goes at the end and "cli" at the front, so a caller may begin its list with a
    // program-level flag such as --json.
    std::vector<std::string> run_args(std::vector<std::string> args) {
        args.push_back("--port");
        args.push_back(inst.port());
        return cli(args);
    }
    sim::SimInstrument inst;
    TempDir dir;
};

sim::Memristor::Params memristor() {
    sim::Memristor::Params p;
    p.g_init = 1e-5;
    return p;
}

// keys_of() keeps the record's order, so comparing with these lists checks the order of the keys
// as well as their presence.
const Keys kResultHead{"idn", "port", "params", "ok", "aborted", "n_points"};
// The keys of a single command stand between the common head and the common tail: for endurance,
// six head keys, then "pulses", then warnings, errors and points, ten in all.
Keys result_keys(const Keys& extras) {
    Keys k = kResultHead;
    k.insert(k.end(), extras.begin(), extras.end());
    for (const char* tail : {"warnings", "errors", "points"}) k.push_back(tail);
    return k;
}

}  // namespace

// ---- Dry runs ---------------------------------------------------------------------------

TEST_F(CliCommands, DryRunsPrintTheirPlanAndTouchNoPort) {
    const std::string pulse_file = dir.str("twelve.csv");
    std::string rows = "v,label\n";
    // Labels run from p0 to p11. The count of 12 returns in the plan text and the first label in
    // the JSON items.
    for (int k = 0; k < 12; ++k) rows += "1.5,p" + std::to_string(k) + "\n";
    write_file(pulse_file, rows);
    const std::string items_file = dir.str("items.json");
    write_file(items_file, R"({"items": [{"v": 1.0}, {"v": -1.0}]})");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The plans can be worked out by hand. From 0 to 1 V in 0.1 V steps is 11 set-points, times 3
    // gate steps is 33. A cycle between -1 and 1 V in 1 V steps visits 0, 1, 0, -1, 0. Three
    // endurance cycles are 6 pulses, a SET and a RESET each. Ticks include time zero: 201 at 50 ms
    // span 10 s, and a duration shorter than one step still leaves 1 tick.
    const std::vector<Case> cases = {
        {{"fet-output"},
         "11 vds set-points x 3 steps = 33 points\n"
         "  swept : +0, +0.1, +0.2, +0.3, +0.4, +0.5, +0.6, +0.7, +0.8, +0.9, +1\n"
         "  steps : +0, +0.5, +1\n"},
        {{"fet-transfer", "--vgs-stop", "0.5", "--vgs-step", "0.25", "--vds-list=-0.5"},
         "3 vgs set-points x 1 steps = 3 points\n  swept : +0, +0.25, +0.5\n  steps : -0.5\n"},
        {{"fet-output", "--sweep-type", "cycle", "--vds-start", "-1", "--vds-stop", "1", "--vds-step", "1",
          "--vgs-list", "0 ,0.5,,1"},
         "5 vds set-points x 3 steps = 15 points\n  swept : +0, +1, +0, -1, +0\n  steps : +0, +0.5, +1\n"},
        {{"ltp"}, "20 pulses at 50 ms spacing, read at +0.1 V\n"},
        {{"ltp", "--cycles", "0"}, "20 pulses at 50 ms spacing, read at +0.1 V\n"},
        {{"endurance", "--cycles", "3", "--pulse-interval", "0.0015", "--v-read", "0"},
         "6 pulses at 1.5 ms spacing, read at +0 V\n"},
        {{"sequence", "--csv-in", pulse_file}, "12 pulses from the file, read at +0.1 V on channel 1\n"},
        // An empty --csv-in reads nothing: the parameter file's items stay.
        {{"sequence", "--csv-in", "", "--params", items_file},
         "2 pulses from the file, read at +0.1 V on channel 1\n"},
        {{"sequence", "--csv-in", pulse_file, "--v-read", "-0.2"},
         "12 pulses from the file, read at -0.2 V on channel 1\n"},
        {{"epsc"}, "1 delta-t values, 201 ticks each at 50 ms\n"},
        {{"epsc", "--delays", "0.1,0.2,0.3", "--step", "0.01", "--duration", "0.005"},
         "3 delta-t values, 1 ticks each at 10 ms\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        // The port does not exist, so a dry run that tried to open it could not end with status 0.
        for (const char* a : {"--dry-run", "--port", "/dev/no-such-port"}) args.push_back(a);
        auto r = run_exe(cli(args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }

    // With --json: one object each, keys in their order.
    auto fet = run_exe(cli({"--json", "fet-transfer", "--dry-run"}));
    Record f = only_json_line(fet);
    EXPECT_EQ(keys_of(f), (Keys{"params", "n_points", "v_list", "stepped", "warnings"}));
    // 11 gate set-points for each of the 2 default drain steps listed in "stepped".
    EXPECT_EQ(f["n_points"], 22);
    EXPECT_EQ(f["v_list"].size(), 11u);
    EXPECT_EQ(f["stepped"], (Record{0.5, 1.0}));
    EXPECT_EQ(f["warnings"], Record::array());
    // With no flag given, params still holds every default setting, in the order of the defaults.
    EXPECT_EQ(keys_of(f["params"]), keys_of(FET_DEFAULTS->values()));

    auto ltp = run_exe(cli({"ltp", "--dry-run", "--json"}));
    Record l = only_json_line(ltp);
    EXPECT_EQ(keys_of(l), (Keys{"params", "n_pulses", "warnings"}));
    EXPECT_EQ(l["n_pulses"], 20);

    auto seq = run_exe(cli({"sequence", "--dry-run", "--json", "--csv-in", pulse_file}));
    Record s = only_json_line(seq);
    EXPECT_EQ(keys_of(s), (Keys{"params", "n_pulses", "warnings"}));
    EXPECT_EQ(s["n_pulses"], 12);
    EXPECT_EQ(s["params"]["items"].size(), 12u);
    // An item gets keys only for the columns its file has, with the voltage as a number and the
    // label as text.
    EXPECT_EQ(s["params"]["items"][0], (Record{{"v", 1.5}, {"label", "p0"}}));

    auto epsc = run_exe(cli({"epsc", "--dry-run", "--json", "--nplc", "0.5"}));
    Record e = only_json_line(epsc);
    EXPECT_EQ(keys_of(e), (Keys{"params", "n_delays", "warnings", "ticks_per_trace"}));
    EXPECT_EQ(e["n_delays"], 1);
    EXPECT_EQ(e["ticks_per_trace"], 201);
    // The same warning appears twice, as an entry in the object and as a line on standard error.
    // Index 0 in the next check means that it is the first line there.
    EXPECT_EQ(e["warnings"].size(), 1u);
    EXPECT_EQ(first_line(epsc.err, "warning: NPLC=0.5 is a partial mains cycle"), 0);

    // A warning of a dry run goes to standard error, the plan alone to standard output.
    auto warn = run_exe(cli({"fet-output", "--dry-run", "--gate-compliance", "0.0005", "--vds-stop", "0"}));
    EXPECT_EQ(warn.status, 0);
    // A sweep that ends where it starts still has a plan of three lines: the heading, the swept
    // values and the steps. A fourth line would mean the warning had leaked into it.
    EXPECT_EQ(lines_of(warn.out).size(), 3u);
    EXPECT_TRUE(has_line(warn.err,
                         "warning: Gate compliance=0.0005 A is below ~0.001 A; on this board the 400\u03a9 "
                         "effective shunt is noise-limited there, so the clamp may be inaccurate/unstable"));
    // The runs above were given a port that does not exist or none at all, so the empty log shows
    // that none of them found its way to the simulator.
    EXPECT_TRUE(inst.commands().empty());
}

TEST_F(CliCommands, RefusalsEndWithTheirMessageAloneBeforeAnyPort) {
    const std::string bad_file = dir.str("bad.csv");
    // The header is valid and the fault is in a cell: "abc" where a width in milliseconds belongs.
    write_file(bad_file, "v,width_ms\n1.0,abc\n");
    const std::string roles = dir.str("roles.json");
    // Channel 1 is the read channel unless told otherwise, so this map switches off the channel
    // that has to measure.
    write_file(roles, R"({"role": {"1": "off", "2": "pulse"}, "items": [{"v": 1.0}]})");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string last;  // the last line of standard error
    };
    // Status 1 comes from the command's own checks of values that parsed well; status 2 comes from
    // the parser. The tick refusal can be traced: 120 ms over 50 ms is 2.4 ticks, so the
    // neighbours offered are 2 ticks (100 ms) and 3 ticks (150 ms).
    const std::vector<Case> cases = {
        {{"endurance", "--compliance", "0.03"}, 1,
         "Compliance=0.03 A exceeds max 0.025 A \u2014 firmware rejects it (E202) and keeps the previous value"},
        {{"ltp", "--dep-count", "0"}, 1, "pot_count and dep_count must both be at least 1"},
        {{"ltp", "--pulse-target", "gate", "--v-set", "90"}, 1, "pulsing the gate needs --three-terminal"},
        {{"endurance", "--pulse-interval", "nan"}, 1, "pulse_interval=nan s must be > 0"},
        {{"fet-output", "--vgs-list", ""}, 1, "vgs_list is empty; there is nothing to step"},
        {{"fet-transfer", "--drain-channel", "2"}, 1, "the drain and the gate cannot be the same channel"},
        {{"fet-output", "--sweep-type", "cycle"}, 1, "Cycle sweep requires v_stop > 0 and v_start < 0"},
        {{"sequence"}, 1, "no sequence loaded: give --csv-in a pulse file"},
        {{"sequence", "--params", roles}, 1, "the read channel cannot be off"},
        {{"sequence", "--csv-in", bad_file}, 1, ""},  // checked below: the path and the reader's message
        {{"sequence", "--params", roles, "--other-base-v", "81"}, 1, "the read channel cannot be off"},
        {{"epsc", "--delays", "0.12"}, 1,
         "delay (120 ms) is not a whole number of 50 ms ticks. Nearest legal values: 100 ms or 150 ms."},
        {{"epsc", "--delays", "0.1,-0.1"}, 1, "delay=-0.1 s must be >= 0"},
        {{"epsc", "--start", "-3"}, 1, "start=-3 s must be >= 0"},
        {{"epsc", "--n-pulses", "0"}, 1, "n_pulses=0 must be at least 1"},
        {{"epsc", "--wait", "-0.5"}, 1, "wait=-0.5 s must be >= 0"},
        {{"epsc", "--compliance", "0", "--json"}, 1, "Compliance=0 A must be > 0"},
        {{"epsc", "--delays", "0.1,a"}, 2,
         "tamso_cli epsc: error: argument --delays: '0.1,a' is not a list of voltages"},
        {{"fet-output", "--vgs-list", "0,a"}, 2,
         "tamso_cli fet-output: error: argument --vgs-list: '0,a' is not a list of voltages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Unlike the dry runs, these are given the simulator's real port, so the empty command log
        // at the end proves that each refusal came before any traffic.
        auto r = run_exe(run_args(c.args));
        EXPECT_EQ(r.status, c.status);
        // This holds with --json too: a refused run prints no object, so a caller has to look at
        // the status before parsing.
        EXPECT_TRUE(r.out.empty()) << r.out;
        auto lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        // A parser error has the usage block ahead of its message, so the single line is asked of
        // status 1 alone.
        if (c.status == 1) {
            EXPECT_EQ(lines.size(), 1u) << r.err;
        }
        if (c.last.empty()) {
            // Only the leading path is pinned for the faulty file; the wording after it belongs to
            // the file reader.
            EXPECT_EQ(r.err.rfind(bad_file + ": ", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(lines.back(), c.last);
        }
    }
    EXPECT_TRUE(inst.commands().empty());
}

// ---- FET ---------------------------------------------------------------------------------

TEST_F(CliCommands, FetOutputWritesItsFamilyAsCsvOnStandardOutput) {
    inst.set_model(sim::make_fet());
    // 0 to 0.5 V in 0.25 V steps is 3 points, and two gate steps make 6 rows plus the header. With
    // neither --csv nor --json the table goes to standard output.
    auto r = run_exe(run_args({"fet-output", "--vds-stop", "0.5", "--vds-step", "0.25", "--vgs-list", "0,1.5"}));
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = lines_of(r.out);
    ASSERT_EQ(rows.size(), 7u) << r.out;
    EXPECT_EQ(rows[0], "idx,vgs_idx,vgs,vgs_mon,vds_set,vds_mon,ids,ig");
    // The first column counts on through the whole family while the second counts the gate steps:
    // the last row is point 5 of step 1, not point 2.
    EXPECT_EQ(rows[1].rfind("0,0,0.000000000,", 0), 0u) << rows[1];
    EXPECT_EQ(rows[6].rfind("5,1,1.500000000,", 0), 0u) << rows[6];
    // Currents in exponent form: 0.25 mA at Vgs 1.5 V, Vds 0.5 V.
    EXPECT_TRUE(contains(rows[6], ",2.5")) << rows[6];
    EXPECT_TRUE(contains(rows[6], "e-04,")) << rows[6];
    // One heading for each gate step, on standard error, so the table on standard output stays
    // plain CSV.
    EXPECT_EQ(count_lines(r.err, "-- sweep "), 2);
    EXPECT_NE(first_line(r.err, "info: connected: " + inst.idn()), -1);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    expect_outputs_off();
}

TEST_F(CliCommands, FetTransferWithCsvAndJson) {
    inst.set_model(sim::make_fet());
    const std::string csv = dir.str("transfer.csv");
    const std::string params = dir.str("fet.json");
    // The parameter file and the flags set different things here. The file's single drain step
    // replaces the two default ones, and the flags give the gate sweep 0, 0.5, 1 and 1.5 V, so 4
    // points come out.
    write_file(params, R"({"drain_neg_compliance": -0.002, "vds_list": [0.5]})");
    auto r = run_exe(run_args({"--json", "fet-transfer", "--vgs-stop", "1.5", "--vgs-step", "0.5", "--csv", csv,
                               "--params", params, "--nplc", "2"}));
    ASSERT_EQ(r.status, 0) << r.err;
    Record obj = only_json_line(r);
    EXPECT_EQ(keys_of(obj), result_keys({"voltage_reached"}));
    EXPECT_TRUE(obj["ok"].get<bool>());
    EXPECT_EQ(obj["n_points"], 4);
    EXPECT_EQ(obj["voltage_reached"], "all points reached their commanded voltage");
    // The keys of a point in the object and the columns of the CSV follow different orders: the
    // object begins with vds_idx, the file with idx. Both are fixed here, so a change to one must
    // not be copied to the other.
    EXPECT_EQ(keys_of(obj["points"][0]),
              (Keys{"vds_idx", "vds", "vds_mon", "idx", "vgs_set", "vgs_mon", "ids", "ig"}));
    EXPECT_EQ(obj["params"]["drain_neg_compliance"].get<double>(), -0.002);
    EXPECT_EQ(lines_of(read_file(csv))[0], "idx,vds_idx,vds,vds_mon,vgs_set,vgs_mon,ids,ig");
    // The parameter file's negative limit reached the drain.
    const auto cmds = inst.commands();
    // The command log holds the text as sent, with six decimals and an exponent, so -0.002 is
    // looked for as -2.000000E-03.
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), ":SOUR1:CURR:NEG -2.000000E-03"), cmds.end());
    // The sidecar takes the CSV's name with its ending changed: transfer.csv gives transfer.md
    // beside it.
    const std::string md = read_file(dir.str("transfer.md"));
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor \u2014 FET vgs sweep\n", 0), 0u) << md;
    // The sections are matched in one piece, blank lines included, so a section slipped in between
    // them would fail here.
    EXPECT_TRUE(contains(md, "## Points\n- **Total collected**: 4\n- **aborted**: false\n- **errors**: none\n\n"
                             "## Voltage reached\n- **summary**: all points reached their commanded voltage\n\n"
                             "## Warnings\n- **n**: none\n"))
        << md;
    EXPECT_TRUE(has_line(r.err, "info: wrote 4 points to " + csv));
    EXPECT_EQ(first_line(r.err, "  [    0]"), -1);  // --json: no point lines
    expect_outputs_off();
}

TEST_F(CliCommands, FetDrainInComplianceCollectsEveryPointYetFails) {
    inst.set_model(sim::make_fet());
    // Vgs 3 V: the drain wants 4 mA against its 1 mA limit.
    auto r = run_exe(run_args({"--json", "fet-output", "--vgs-list", "3", "--vds-stop", "1", "--vds-step", "0.5",
                               "--csv", dir.str("miss.csv")}));
    // Having every point is not enough for success. The sweep runs to its end with 0, 0.5 and 1 V,
    // and the voltage that was not reached then turns the status to 1.
    EXPECT_EQ(r.status, 1) << r.err;
    Record obj = only_json_line(r);
    EXPECT_FALSE(obj["ok"].get<bool>());
    EXPECT_EQ(obj["n_points"], 3);
    // The miss is reported once for the run, not once a point: one entry here, one ERROR line on
    // standard error and a count of 1 in the sidecar.
    ASSERT_EQ(obj["errors"].size(), 1u) << obj["errors"];
    EXPECT_TRUE(contains(obj["voltage_reached"].get<std::string>(), "Ch. A")) << obj["voltage_reached"];
    EXPECT_EQ(count_lines(r.err, "ERROR: "), 1);
    const std::string md = read_file(dir.str("miss.md"));
    EXPECT_TRUE(contains(md, "## Voltage reached\n- **summary**: Ch. A")) << md;
    EXPECT_TRUE(contains(md, "- **errors**: 1\n"));
    expect_outputs_off();
}

// ---- endurance, ltp ----------------------------------------------------------------------

TEST_F(CliCommands, EnduranceCyclesWithItsPulseReport) {
    inst.set_model(sim::make_memristor(memristor()));
    const std::string csv = dir.str("end.csv");
    // Two cycles give two points but four pulses, because a point joins the read after SET with
    // the read after RESET.
    auto r = run_exe(run_args({"endurance", "--cycles", "2", "--pulse-interval", "0.02", "--v-set", "1.5",
                               "--v-reset", "-1.5", "--csv", csv, "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    Record obj = only_json_line(r);
    EXPECT_EQ(keys_of(obj), result_keys({"pulses"}));
    EXPECT_EQ(obj["n_points"], 2);
    const Record& pulses = obj["pulses"];
    EXPECT_EQ(keys_of(pulses), (Keys{"n", "late", "requested_interval_s", "achieved_interval_s",
                                     "worst_width_error_s", "interval", "width"}));
    EXPECT_EQ(pulses["n"], 4);
    EXPECT_EQ(pulses["requested_interval_s"].get<double>(), 0.02);
    // The requested interval is compared exactly. The achieved one depends on how the machine
    // schedules the run, so only its being a number is checked.
    EXPECT_TRUE(pulses["achieved_interval_s"].is_number());
    // The two summaries are taken from the object and then looked for on standard error and in the
    // sidecar. All three places must show the same measured text, though the test never fixes the
    // measured numbers.
    const std::string interval = pulses["interval"].get<std::string>();
    const std::string width = pulses["width"].get<std::string>();
    EXPECT_EQ(interval.rfind("requested 20.0 ms, achieved ", 0), 0u) << interval;
    EXPECT_TRUE(contains(interval, " mean, 4 pulses, ")) << interval;
    EXPECT_EQ(width.rfind("worst deviation ", 0), 0u) << width;
    // Both summaries on standard error, interval first, after the run.
    const long i_line = first_line(r.err, "info: " + interval);
    EXPECT_NE(i_line, -1) << r.err;
    // The width line must follow the interval line directly, with nothing printed between them.
    EXPECT_EQ(first_line(r.err, "info: " + width), i_line + 1);
    EXPECT_EQ(keys_of(obj["points"][0]), (Keys{"cycle", "i_lrs", "i_hrs", "g_lrs", "g_hrs"}));
    // SET raised the state above what RESET left.
    EXPECT_GT(obj["points"][0]["g_lrs"].get<double>(), obj["points"][0]["g_hrs"].get<double>());
    EXPECT_EQ(lines_of(read_file(csv))[0], "cycle,i_lrs,i_hrs,g_lrs,g_hrs");
    const std::string md = read_file(dir.str("end.md"));
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor \u2014 endurance\n", 0), 0u) << md;
    EXPECT_TRUE(contains(md, "## Pulses\n- **interval**: " + interval + "\n- **width**: " + width +
                                 "\n\n## Warnings\n- **n**: none\n"))
        << md;
    expect_outputs_off();
}

TEST_F(CliCommands, LtpTrainAsTextWithAWarning) {
    inst.set_model(sim::make_memristor(memristor()));
    // Two potentiation and two depression pulses give four rows and a header.
    auto r = run_exe(run_args({"ltp", "--pot-count", "2", "--dep-count", "2", "--pulse-interval", "0.004",
                               "--v-set", "1.5", "--v-reset", "-1.5"}));
    // A short interval is allowed and only warned about, so the status stays 0; an interval that
    // is not a number is refused before the run.
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = lines_of(r.out);
    ASSERT_EQ(rows.size(), 5u) << r.out;
    EXPECT_EQ(rows[0], "idx,v_mon,i,phase,n,cycle,g");
    // The fields after the phase are the pulse number and the cycle. The number starts again with
    // each phase, so the fourth row is "dep,1,0" and not "dep,3,0".
    EXPECT_TRUE(contains(rows[1], ",pot,0,0,")) << rows[1];
    EXPECT_TRUE(contains(rows[4], ",dep,1,0,")) << rows[4];
    // 4 ms is shorter than the 1 ms pulse plus the 5 ms settle.
    EXPECT_EQ(first_line(r.err, "warning: pulse_interval=4 ms is below the 6.0 ms the pulse and settle alone "
                                "need"),
              0);
    // Without --json the readable point lines are printed on standard error, next to the CSV on
    // standard output.
    EXPECT_NE(first_line(r.err, "  [    0]  cycle 0  pot  n 0  V_mon   +0.1000  I +"), -1) << r.err;
    EXPECT_NE(first_line(r.err, "info: requested 4.0 ms, achieved "), -1) << r.err;
    EXPECT_NE(first_line(r.err, "info: worst deviation "), -1) << r.err;
    expect_outputs_off();
}

TEST_F(CliCommands, LtpSafetyTripKeepsTheReportAndFails) {
    inst.set_model(sim::make_memristor(memristor()));
    // The trip is set so that two reads succeed: the run ends with 2 points while its third pulse
    // has already started.
    inst.trip_after(1, 2);
    auto r = run_exe(run_args({"--json", "ltp", "--pot-count", "3", "--dep-count", "3", "--pulse-interval",
                               "0.01", "--csv", dir.str("trip.csv")}));
    EXPECT_EQ(r.status, 1) << r.err;
    Record obj = only_json_line(r);
    EXPECT_TRUE(obj["aborted"].get<bool>());
    EXPECT_FALSE(obj["ok"].get<bool>());
    EXPECT_EQ(obj["n_points"], 2);
    // The report can also be null, so its type is settled before its fields are read.
    ASSERT_TRUE(obj["pulses"].is_object());
    // The report counts the pulses started, not the points kept, so it is one ahead of n_points
    // after this trip.
    EXPECT_EQ(obj["pulses"]["n"], 3);
    // The engine's own line, then the trip's entry in the firmware's queue.
    ASSERT_EQ(obj["errors"].size(), 2u);
    EXPECT_EQ(obj["errors"][0].get<std::string>().rfind("Output auto-OFF during pot pulse 3", 0), 0u);
    EXPECT_EQ(obj["errors"][1], "Firmware reported error(s) during the run \u2014 some points may be invalid:\n  E402,ADC saturation: output off");
    EXPECT_NE(first_line(r.err, "info: " + obj["pulses"]["interval"].get<std::string>()), -1);
    // The header and the two points taken before the trip: an aborted run still writes its partial
    // data.
    EXPECT_EQ(lines_of(read_file(dir.str("trip.csv"))).size(), 3u);
    EXPECT_TRUE(contains(read_file(dir.str("trip.md")), "- **aborted**: true\n"));
    expect_outputs_off();

    // The firmware's missing reading at the first read: one pulse started, no
    // achieved interval.
    inst.script_reply(":READ1?", "9.91E+37,9.91E+37");
    auto first = run_exe(run_args({"--json", "ltp", "--pot-count", "2", "--dep-count", "2", "--pulse-interval",
                                   "0.01"}));
    EXPECT_EQ(first.status, 1) << first.err;
    Record f = only_json_line(first);
    EXPECT_EQ(f["n_points"], 0);
    EXPECT_EQ(f["pulses"]["n"], 1);
    // An interval needs two pulse starts. With a single pulse the report itself exists, but its
    // achieved interval is null in the object and "n/a" in the text.
    EXPECT_TRUE(f["pulses"]["achieved_interval_s"].is_null()) << f["pulses"];
    EXPECT_TRUE(contains(f["pulses"]["interval"].get<std::string>(), "achieved n/a mean, 1 pulses"));
}

TEST_F(CliCommands, PulsedRunWhoseEngineRaisedHasNoPulseReport) {
    inst.set_model(sim::make_memristor(memristor()));
    // A reply that is no number makes the engine throw, where a safety trip lets it return with
    // what it has. That difference decides whether there is a pulse report.
    inst.script_reply(":READ1?", "garbage");
    auto r = run_exe(run_args({"--json", "endurance", "--cycles", "1", "--pulse-interval", "0.01", "--csv",
                               dir.str("raised.csv")}));
    EXPECT_EQ(r.status, 1) << r.err;
    Record obj = only_json_line(r);
    // The key stays in the object with a null value, so the set of keys is the same for good and
    // failed runs.
    EXPECT_TRUE(obj["pulses"].is_null());
    EXPECT_FALSE(obj["ok"].get<bool>());
    EXPECT_EQ(obj["errors"].size(), 1u);
    // With no report there is nothing to summarise, so neither timing line may be printed.
    EXPECT_EQ(first_line(r.err, "info: requested "), -1);
    EXPECT_EQ(first_line(r.err, "info: worst deviation"), -1);
    // The sidecar keeps the section and both of its items and puts a dash where a value is
    // missing.
    EXPECT_TRUE(contains(read_file(dir.str("raised.md")),
                         "## Pulses\n- **interval**: \u2014\n- **width**: \u2014\n"));
    expect_outputs_off();
}

// ---- sequence ----------------------------------------------------------------------------

TEST_F(CliCommands, SequenceOnBothChannelsMeasuresTheSkew) {
    inst.set_model(sim::make_memristor(memristor()));
    const std::string pulse_file = dir.str("train.csv");
    // The v2 column carries the other channel's voltage, and interval_ms gives each row its own
    // interval.
    write_file(pulse_file, "v,v2,label,interval_ms\n1.5,0.5,a,10\n1.5,0.5,b,10\n-1.5,-0.5,c,10\n");
    const std::string params = dir.str("both.json");
    // The single item of 9 V must not survive: the rows of the pulse file take the place of the
    // whole list, so 3 points are expected and not 4.
    write_file(params, R"({"role": {"1": "pulse", "2": "pulse"}, "items": [{"v": 9.0}]})");
    const std::string csv = dir.str("seq.csv");
    auto r = run_exe(run_args({"sequence", "--params", params, "--csv-in", pulse_file, "--pulse-interval", "0.01",
                               "--csv", csv, "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    Record obj = only_json_line(r);
    EXPECT_EQ(keys_of(obj), result_keys({"channel_skew_s", "pulses"}));
    // The pulse file replaced the parameter file's items.
    EXPECT_EQ(obj["n_points"], 3);
    EXPECT_EQ(obj["params"]["items"].size(), 3u);
    // The role map keeps text keys in the object, while the sidecar prints the same map with bare
    // numbers, as {1: 'pulse', 2: 'pulse'}.
    EXPECT_EQ(obj["params"]["role"], (Record{{"1", "pulse"}, {"2", "pulse"}}));
    // With one channel driven this value is null, and reading null as a double throws, so the type
    // is checked first.
    ASSERT_TRUE(obj["channel_skew_s"].is_number()) << obj["channel_skew_s"];
    const double skew = obj["channel_skew_s"].get<double>();
    // The skew is measured in real time, so only its sign can be relied on.
    EXPECT_GE(skew, 0.0);
    // Endurance also reports its requested and achieved intervals as numbers. Here the rows carry
    // their own intervals, so the report has no single requested value and says "per-pulse
    // (variable)", even though all three rows happen to ask for 10 ms.
    EXPECT_EQ(keys_of(obj["pulses"]), (Keys{"n", "late", "interval", "width"}));
    EXPECT_EQ(obj["pulses"]["n"], 3);
    EXPECT_EQ(obj["pulses"]["interval"].get<std::string>().rfind("requested per-pulse (variable), achieved ", 0), 0u);
    EXPECT_EQ(keys_of(obj["points"][0]), (Keys{"idx", "label", "v_req", "v_mon", "i", "g"}));
    EXPECT_EQ(obj["points"][2]["label"], "c");
    // The object holds seconds and the texts show milliseconds with three decimals: a skew of
    // 0.000125 s reads "0.125 ms mean". Rebuilding the text from the object shows that the log and
    // the sidecar report the same measurement.
    const std::string skew_text = fmt_fixed(skew * 1000, 3) + " ms mean";
    EXPECT_TRUE(has_line(r.err, "info: channel skew " + skew_text)) << r.err;
    EXPECT_EQ(lines_of(read_file(csv))[0], "idx,v_mon,i,label,v_req,g");
    const std::string md = read_file(dir.str("seq.md"));
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor \u2014 pulse sequence\n", 0), 0u) << md;
    EXPECT_TRUE(contains(md, "- **role**: {1: 'pulse', 2: 'pulse'}\n")) << md;
    EXPECT_TRUE(contains(md, "- **channel skew**: " + skew_text + "\n\n## Warnings\n")) << md;
    // Both channels were driven.
    const auto cmds = inst.commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), ":SOUR2:VOLT 5.000000E-01"), cmds.end());
    expect_outputs_off();
}

TEST_F(CliCommands, SequenceOnOneChannelHasNoSkew) {
    inst.set_model(sim::make_memristor(memristor()));
    const std::string pulse_file = dir.str("one.csv");
    // "amplitude" is accepted as the name of the voltage column. With no label column the pulses
    // are named by position, which is why the first point line below says p0.
    write_file(pulse_file, "amplitude\n1.5\n-1.5\n");
    auto r = run_exe(run_args({"sequence", "--csv-in", pulse_file, "--pulse-interval", "0.01", "--csv",
                               dir.str("one_run.csv")}));
    ASSERT_EQ(r.status, 0) << r.err;
    // With --csv the table goes to the file, so standard output stays empty unless --json asks for
    // the object.
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(first_line(r.err, "info: channel skew"), -1);
    // A file with no interval column plays at the run's interval.
    EXPECT_NE(first_line(r.err, "info: requested 10.0 ms, achieved "), -1) << r.err;
    EXPECT_NE(first_line(r.err, "  [    0]  p0  V_req   +1.5000"), -1) << r.err;
    EXPECT_TRUE(contains(read_file(dir.str("one_run.md")), "- **channel skew**: \u2014\n"));
    // Only the read channel was turned on.
    const auto cmds = inst.commands();
    // The command log is searched because the final state could not show an output that was
    // switched on and off again.
    EXPECT_EQ(std::find(cmds.begin(), cmds.end(), ":OUTP2 ON"), cmds.end());

    auto json = run_exe(run_args({"--json", "sequence", "--csv-in", pulse_file, "--pulse-interval", "0.01"}));
    ASSERT_EQ(json.status, 0) << json.err;
    Record obj = only_json_line(json);
    // A run on one channel keeps the skew key and sets it to null, just as the sidecar shows a
    // dash for it.
    EXPECT_TRUE(obj["channel_skew_s"].is_null());
    EXPECT_EQ(obj["pulses"]["n"], 2);
    expect_outputs_off();
}

TEST_F(CliCommands, SequenceWhoseEngineRaisedReportsNothingOfTheTrain) {
    // A role map without the other channel passes the checks; the engine
    // refuses it inside the run wrapper before anything is switched on.
    inst.set_model(sim::make_memristor(memristor()));
    const std::string params = dir.str("half.json");
    // The map names channel 1 alone; channel 2 is left out, which is not the same as giving it the
    // role "off".
    write_file(params, R"({"role": {"1": "pulse"}, "items": [{"v": 1.0}]})");
    auto r = run_exe(run_args({"--json", "sequence", "--params", params, "--csv", dir.str("half.csv")}));
    EXPECT_EQ(r.status, 1) << r.err;
    Record obj = only_json_line(r);
    EXPECT_TRUE(obj["pulses"].is_null());
    EXPECT_TRUE(obj["channel_skew_s"].is_null());
    ASSERT_EQ(obj["errors"].size(), 1u);
    EXPECT_TRUE(contains(obj["errors"][0].get<std::string>(), "no role for channel 2"));
    // All three items stay in the section as dashes, the skew included.
    EXPECT_TRUE(contains(read_file(dir.str("half.md")),
                         "## Pulses\n- **interval**: \u2014\n- **width**: \u2014\n- **channel skew**: \u2014\n"));
    const auto cmds = inst.commands();
    // That the outputs are off at the end would also be true after a run that had switched them
    // on. Only the missing ON command shows that the refusal came first.
    EXPECT_EQ(std::find(cmds.begin(), cmds.end(), ":OUTP1 ON"), cmds.end());
}

// ---- epsc --------------------------------------------------------------------------------

namespace {

// A short trace: 31 ticks of 10 ms, pulses of 20 ms from 100 ms.
std::vector<std::string> short_epsc(std::vector<std::string> more) {
    std::vector<std::string> a{"epsc", "--step", "0.01", "--duration", "0.3", "--start", "0.1", "--width", "0.02",
                               "--amp", "2"};
    // The caller's flags go last. Since the later of two equal flags wins, a test can override any
    // of the settings above.
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

}  // namespace

TEST_F(CliCommands, EpscScoresEveryDelayAfterTheSweep) {
    inst.set_model(sim::make_synapse());
    const std::string csv = dir.str("ppf.csv");
    // The 20 ms delay is asked for twice on purpose: each request must be played and scored as a
    // trace of its own, though the sidecar will show that delay once.
    auto r = run_exe(run_args(short_epsc({"--delays", "0.02,0.04,0.02", "--csv", csv})));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    const std::string& err = r.err;
    // Start lines before their trace's points; scores only after the sweep, in delay order.
    const long start1 = first_line(err, "info: delta-t 20 ms: 31 ticks");
    const long start2 = first_line(err, "info: delta-t 40 ms: 31 ticks");
    const long first_of_2 = first_line_with(err, "  dt   +0.0400");
    const long score1 = first_line(err, "info: delta-t 20 ms  A1 ");
    const long score2 = first_line(err, "info: delta-t 40 ms  A1 ");
    // A missing line has index -1, which would satisfy the less-than check below, so its presence
    // is settled first.
    ASSERT_NE(start1, -1) << err;
    EXPECT_LT(start1, first_line_with(err, "  dt   +0.0200"));
    EXPECT_LT(start2, first_of_2);
    EXPECT_EQ(count_lines(err, "info: delta-t 20 ms: 31 ticks"), 2);
    ASSERT_NE(score1, -1) << err;
    long last_point = -1;
    const auto lines = lines_of(err);
    // The scan covers the points of all three traces, so the comparison after it places the first
    // score behind the whole sweep and not just behind its own trace.
    for (std::size_t k = 0; k < lines.size(); ++k)
        if (contains(lines[k], "  dt ")) last_point = static_cast<long>(k);
    EXPECT_GT(score1, last_point);
    EXPECT_EQ(score2, score1 + 1);
    // The repeated delay has two score lines, one for each trace, with the 40 ms line between
    // them.
    EXPECT_EQ(count_lines(err, "info: delta-t 20 ms  A1 "), 2);
    const std::string line = lines[static_cast<std::size_t>(score1)];
    EXPECT_TRUE(contains(line, "  A2 ")) << line;
    EXPECT_TRUE(contains(line, "  PPF ")) << line;
    EXPECT_TRUE(contains(line, "  [requested 10.00 ms, achieved ")) << line;
    EXPECT_EQ(line.back(), ']');

    // One row a tick taken: 3 traces of 31 slots (0 to 0.3 s, the last one
    // included), less any tick the grid skipped after a late one, as the
    // scores say.
    auto rows = lines_of(read_file(csv));
    const long ticks = clitest::reported_ticks(err);
    // The tick count is summed from the score lines and comes out as 0 if none of them matches.
    // The lower bound keeps an unmatched summary from passing as a run without rows; the upper one
    // is 3 traces of 31 slots, 93.
    EXPECT_GE(ticks, 3);
    EXPECT_LE(ticks, 93);
    ASSERT_EQ(static_cast<long>(rows.size()), 1 + ticks);
    EXPECT_EQ(rows[0], "t,i,dt,level");
    // The sidecar: one item per delay, the repeated delay showing its later score.
    const std::string md = read_file(dir.str("ppf.md"));
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor \u2014 EPSC / PPF\n", 0), 0u) << md;
    const auto scored_at = md.find("## Scored\n- **delta-t 20 ms**: PPF ");
    ASSERT_NE(scored_at, std::string::npos) << md;
    // The section is cut at its first blank line, so the checks below cannot match text from a
    // later section.
    const std::string section = md.substr(scored_at, md.find("\n\n", scored_at) - scored_at);
    // Three lines are the heading and two items, although three traces were played: items go by
    // delay, and the second 20 ms score takes the place of the first.
    EXPECT_EQ(lines_of(section).size(), 3u) << section;
    EXPECT_TRUE(contains(section, "\n- **delta-t 40 ms**: PPF ")) << section;
    // The repeated 20 ms trace was asked for last, so its score is the line right after the 40 ms
    // score.
    const std::string third_score = lines[static_cast<std::size_t>(score2 + 1)];
    // The number whole, however many digits it has: up to the space after it.
    const std::size_t ppf_at = third_score.find("  PPF ");
    ASSERT_NE(ppf_at, std::string::npos) << third_score;
    // 6 is the length of "  PPF " with its blanks, so the number starts here and runs to the next
    // blank.
    const std::size_t ppf_from = ppf_at + 6;
    const std::string ppf3 = third_score.substr(ppf_from, third_score.find(' ', ppf_from) - ppf_from);
    ASSERT_FALSE(ppf3.empty()) << third_score;
    // The " (" after the number makes the match exact: if the score were 1.2, a sidecar showing
    // 1.23 would not pass.
    EXPECT_TRUE(contains(section, "- **delta-t 20 ms**: PPF " + ppf3 + " (")) << section << "\n" << third_score;
    EXPECT_TRUE(contains(md, "\n\n## Warnings\n- **n**: none\n"));
    expect_outputs_off();
}

TEST_F(CliCommands, EpscWithOnePulseScoresNothingAndSucceeds) {
    inst.set_model(sim::make_synapse());
    auto r = run_exe(run_args(short_epsc({"--n-pulses", "1", "--delays", "0.02,0.04", "--json", "--csv",
                                          dir.str("epsc1.csv")})));
    // Having nothing to score is not a failure: the status stays 0 and the two amplitudes and the
    // index are null.
    ASSERT_EQ(r.status, 0) << r.err;
    Record obj = only_json_line(r);
    EXPECT_EQ(keys_of(obj), result_keys({"scored"}));
    // Each delay still gets its entry, which carries the tick count and timing even when there is
    // no score.
    ASSERT_EQ(obj["scored"].size(), 2u);
    for (const auto& s : obj["scored"]) {
        EXPECT_EQ(keys_of(s), (Keys{"idx", "delay", "a1", "a2", "index", "late", "n", "achieved_s", "summary"}));
        EXPECT_TRUE(s["a1"].is_null());
        EXPECT_TRUE(s["a2"].is_null());
        EXPECT_TRUE(s["index"].is_null());
    }
    EXPECT_EQ(obj["scored"][1]["delay"].get<double>(), 0.04);
    EXPECT_EQ(keys_of(obj["points"][0]), (Keys{"dt", "t", "level", "i"}));
    EXPECT_EQ(count_lines(r.err, "info: delta-t "), 2);  // start lines only
    // The heading is kept with no items under it, unlike the pulse section, which fills its gaps
    // with dashes.
    EXPECT_TRUE(contains(read_file(dir.str("epsc1.md")), "## Scored\n\n## Warnings\n"));
    expect_outputs_off();
}

TEST_F(CliCommands, EpscSafetyTripInTheSecondTraceEndsTheSweep) {
    inst.set_model(sim::make_synapse());
    // The set-up reads a handful of times, the first trace 30 times; the
    // trip comes some ten ticks into the second trace.
    inst.trip_after(1, 45);
    auto r = run_exe(run_args(short_epsc({"--delays", "0.02,0.04,0.06", "--json"})));
    EXPECT_EQ(r.status, 1) << r.err;
    Record obj = only_json_line(r);
    EXPECT_TRUE(obj["aborted"].get<bool>());
    EXPECT_FALSE(obj["ok"].get<bool>());
    // Two entries for three delays: the trace that was cut short keeps its entry with fewer ticks,
    // and the third trace never starts.
    ASSERT_EQ(obj["scored"].size(), 2u) << obj["scored"];
    EXPECT_LT(obj["scored"][1]["n"].get<int>(), 30);
    EXPECT_EQ(count_lines(r.err, "info: delta-t 60 ms"), 0);
    EXPECT_EQ(count_lines(r.err, "info: delta-t 40 ms: 31 ticks"), 1);
    // The abort does not cost the finished trace its score, which is still printed afterwards.
    EXPECT_EQ(count_lines(r.err, "info: delta-t 20 ms  A1 "), 1);
    ASSERT_EQ(obj["errors"].size(), 2u);
    EXPECT_EQ(obj["errors"][0].get<std::string>().rfind("Output auto-OFF at t=", 0), 0u);
    EXPECT_EQ(obj["errors"][1], "Firmware reported error(s) during the run \u2014 some points may be invalid:\n  E402,ADC saturation: output off");
    const auto n = obj["n_points"].get<std::size_t>();
    // The bounds are loose because the set-up's reads also count towards the 45 and a late tick
    // can be skipped. The total must lie above one trace's worth of points and below two.
    EXPECT_GT(n, 30u);
    EXPECT_LT(n, 60u);
    expect_outputs_off();
}

// The slot due exactly at the duration is sampled: dt 0.2, 0.5 and 1.0 over
// one second give 6, 3 and 2 rows, each the tick's own.
TEST_F(CliCommands, ATimedRunSamplesTheSlotAtTheDuration) {
    struct Case {
        const char* dt;
        int rows;
    };
    // The slots are the whole steps in one second plus the one at time zero: 1 / 0.2 is 5 steps
    // and 6 rows. The step is kept as text, so it reaches the command line exactly as written and
    // can also name the file.
    for (const Case c : {Case{"0.2", 6}, Case{"0.5", 3}, Case{"1.0", 2}}) {
        SCOPED_TRACE(c.dt);
        const std::string csv = dir.str(std::string("it_") + c.dt + ".csv");
        auto r = run_exe(run_args({"--json", "it", "--dt", c.dt, "--duration", "1", "--csv", csv}));
        ASSERT_EQ(r.status, 0) << r.err;
        Record obj = only_json_line(r);
        EXPECT_EQ(obj["n_points"], c.rows);
        EXPECT_EQ(obj["points"].size(), static_cast<std::size_t>(c.rows));
        // The time in a row is when the sample was taken, not the planned slot, so the last one
        // may lie a little after 1 s but not before it.
        EXPECT_GE(obj["points"][static_cast<std::size_t>(c.rows - 1)]["t"].get<double>(), 1.0);
        EXPECT_EQ(lines_of(read_file(csv)).size(), static_cast<std::size_t>(c.rows) + 1);
        expect_outputs_off();
    }
}

// A setting the firmware refuses (a sense range the unit does not have) is
// found in its error queue at the end of every kind of run and fails the
// run; what was queued before the run is cleared and only mentioned.
TEST_F(CliCommands, FirmwareRefusalsFailEveryRun) {
    inst.set_model(sim::make_memristor(memristor()));
    const std::string pulse_file = dir.str("two.csv");
    write_file(pulse_file, "v\n1.0\n-1.0\n");
    // Each run is kept small: the two time series take 3 samples, the epsc trace 7 ticks.
    const std::vector<std::vector<std::string>> cases = {
        {"it", "--dt", "0.05", "--duration", "0.1"},
        {"retention", "--dt", "0.05", "--duration", "0.1"},
        {"endurance", "--cycles", "2", "--pulse-interval", "0.01"},
        {"ltp", "--pot-count", "2", "--dep-count", "1", "--pulse-interval", "0.01"},
        {"sequence", "--csv-in", pulse_file, "--pulse-interval", "0.01"},
        {"epsc", "--step", "0.01", "--duration", "0.06", "--start", "0.02", "--width", "0.01", "--delays", "0.02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        // The six runs share one simulated instrument, so each starts with a power cycle, and only
        // then is the old error put in the queue.
        inst.power_cycle();
        inst.push_error("E100,Unknown command");  // left by something before the run
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), c.begin(), c.end());
        // --range belongs to the sub-command, so it has to follow it, while --json was put ahead
        // of it at the program level.
        args.insert(args.end(), {"--range", "1e-4"});
        auto r = run_exe(run_args(args));
        EXPECT_EQ(r.status, 1) << r.err;
        Record obj = only_json_line(r);
        EXPECT_FALSE(obj["ok"].get<bool>());
        // The refused setting does not stop the run. It is found when the queue is read at the
        // end, so the run has failed but was not aborted.
        EXPECT_FALSE(obj["aborted"].get<bool>());
        // The whole array is compared: the range error alone may be in it. The older E100 entry
        // must not appear here, only in the notice checked below.
        EXPECT_EQ(obj["errors"], Record::array({"Firmware reported error(s) during the run \u2014 some points may be "
                                                "invalid:\n  E204,Invalid current range"}));
        EXPECT_NE(first_line(r.err, "ERROR: Firmware reported error(s) during the run"), -1) << r.err;
        EXPECT_NE(first_line(r.err, "info: Cleared 1 stale firmware error(s) from before the run: E100,Unknown command"),
                  -1)
            << r.err;
        expect_outputs_off();
    }
}
