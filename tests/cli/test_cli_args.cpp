// The command line: sub-commands, value forms, abbreviations, usage errors
// (status 2) and help (status 0).
#include <gtest/gtest.h>

#include <cmath>

#include "cli/cli_args.hpp"
#include "cli_support.hpp"
#include "core/num_text.hpp"

using namespace tamso;
using clitest::lines_of;

namespace {

// The tests parse in-process through this call and read the status, the text meant for each stream
// and the argument record from its result. The width is fixed at 80 columns because usage and help
// are compared as wrapped text; another width would move the line breaks the literals expect.
ParsedCommandLine parse(const std::vector<std::string>& argv) { return parse_command_line(argv, 80); }

// For command lines that must be accepted. Status -1 means the parser neither printed help (0) nor
// refused (2). The check is an EXPECT, so after a failure the record is still returned and the
// caller's lookups go on; the parser's error text is printed with the failure.
Record args_of(const std::vector<std::string>& argv) {
    ParsedCommandLine r = parse(argv);
    EXPECT_EQ(r.status, -1) << r.err;
    return r.args;
}

// The usage block ahead of an error can wrap over several lines, so only the last line is taken as
// the message. Empty text gives an empty string, since back() on an empty vector is undefined.
std::string last_line(const std::string& text) {
    auto lines = lines_of(text);
    return lines.empty() ? "" : lines.back();
}

}  // namespace

TEST(CliHelp, ProgramHelpListsTheSubCommandsInOrder) {
    ParsedCommandLine r = parse({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.empty());
    // The whole text is compared, so a sub-command that is added, renamed or moved must be changed
    // in three places here: the two brace lists and the described list.
    EXPECT_EQ(r.out,
              "usage: tamso_cli [-h] [--json]\n"
              "                 {list,iv,it,fet-output,fet-transfer,retention,endurance,ltp,sequence,epsc}\n"
              "                 ...\n"
              "\n"
              "Drive the Tamso I-V Vantor from a command line, with no GUI.\n"
              "\n"
              "positional arguments:\n"
              "  {list,iv,it,fet-output,fet-transfer,retention,endurance,ltp,sequence,epsc}\n"
              "    list                Tamso instruments this machine can see\n"
              "    iv                  run an I-V sweep\n"
              "    it                  hold a bias and sample current vs time\n"
              "    fet-output          Ids vs Vds, stepping Vgs\n"
              "    fet-transfer        Ids vs Vgs, stepping Vds\n"
              "    retention           program the state once, then watch it decay\n"
              "    endurance           N cycles of SET, read, RESET, read\n"
              "    ltp                 potentiation then depression train\n"
              "    sequence            play a pulse file, reading each pulse\n"
              "    epsc                EPSC / PPF delta-t sweep\n"
              "\n"
              "options:\n"
              "  -h, --help            show this help message and exit\n"
              "  --json                one machine-readable object on stdout; human output\n"
              "                        stays on stderr\n");
    EXPECT_EQ(parse({"--help"}).out, r.out);
}

TEST(CliHelp, SubCommandHelpShowsItsFlagsWithTheirHelpTexts) {
    ParsedCommandLine list = parse({"list", "--help"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out,
              "usage: tamso_cli list [-h] [--json]\n"
              "\n"
              "options:\n"
              "  -h, --help  show this help message and exit\n"
              "  --json      as the global --json, accepted here too\n");

    ParsedCommandLine iv = parse({"iv", "-h"});
    EXPECT_EQ(iv.status, 0);
    auto lines = lines_of(iv.out);
    // This must stop the test when it fails, because fixed indices up to 8 are read below.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "usage: tamso_cli iv [-h] [--json] [--port PORT] [--params JSON] [--csv PATH]");
    EXPECT_EQ(lines[1], "                    [--dry-run] [--quiet] [--range RANGE] [--nplc NPLC]");
    EXPECT_EQ(lines[7], "                    [--autozero | --no-autozero]");
    EXPECT_EQ(lines[8], "");
    EXPECT_TRUE(clitest::contains(iv.out, "\n  --params JSON         parameter file; flags override what it sets\n"));
    // Help texts start at column 24. "  --compliance COMPLIANCE" is already 25 characters long, so
    // its text drops to the next line, while "  --vds-list VDS_LIST" with 21 characters keeps its
    // text beside it.
    EXPECT_TRUE(clitest::contains(iv.out, "\n  --compliance COMPLIANCE\n                        amps\n"));
    // A flag without a help text takes one line, with the next flag straight after it.
    EXPECT_TRUE(clitest::contains(iv.out, "\n  --sweep-type {single,double,cycle}\n  --v-start V_START\n"));

    ParsedCommandLine seq = parse({"sequence", "-h"});
    EXPECT_TRUE(clitest::contains(seq.out, "  --csv-in PATH         the pulse sequence file to play\n"));
    EXPECT_TRUE(clitest::contains(seq.out, "  --pulse-width PULSE_WIDTH\n"
                                           "                        default width, seconds; a file row may override it\n"));
    ParsedCommandLine fet = parse({"fet-transfer", "-h"});
    EXPECT_TRUE(clitest::contains(fet.out, "  --vds-list VDS_LIST   comma-separated volts to step through\n"));
    EXPECT_TRUE(clitest::contains(fet.out, "[--vgs-start VGS_START]"));
}

TEST(CliUsage, ErrorsGiveStatusTwoTheUsageAndOneErrorLine) {
    struct Case {
        std::vector<std::string> argv;
        std::string usage_prog;  // whose usage heads the text
        std::string error;       // the last line
    };
    // The program named in the message depends on who refuses. A missing or unknown command and
    // leftover arguments are reported by the program itself; a bad value, a missing value or a
    // clash between known flags is reported by the sub-command. So "iv --delays 0.1" is headed by
    // tamso_cli, but "iv --port" by tamso_cli iv.
    const std::vector<Case> cases = {
        {{}, "tamso_cli", "tamso_cli: error: the following arguments are required: cmd"},
        {{"--json"}, "tamso_cli", "tamso_cli: error: the following arguments are required: cmd"},
        {{"measure"}, "tamso_cli",
         "tamso_cli: error: argument cmd: invalid choice: 'measure' (choose from 'list', 'iv', 'it', "
         "'fet-output', 'fet-transfer', 'retention', 'endurance', 'ltp', 'sequence', 'epsc')"},
        {{"list", "--port", "COM5"}, "tamso_cli", "tamso_cli: error: unrecognized arguments: --port COM5"},
        {{"iv", "--delays", "0.1"}, "tamso_cli", "tamso_cli: error: unrecognized arguments: --delays 0.1"},
        {{"fet-output", "--vgs-start", "1"}, "tamso_cli",
         "tamso_cli: error: unrecognized arguments: --vgs-start 1"},
        {{"iv", "extra"}, "tamso_cli", "tamso_cli: error: unrecognized arguments: extra"},
        {{"iv", "--port"}, "tamso_cli iv", "tamso_cli iv: error: argument --port: expected one argument"},
        {{"iv", "--v-start", "1,5"}, "tamso_cli iv",
         "tamso_cli iv: error: argument --v-start: invalid float value: '1,5'"},
        {{"iv", "--v-start", "0x10"}, "tamso_cli iv",
         "tamso_cli iv: error: argument --v-start: invalid float value: '0x10'"},
        {{"iv", "--v-start="}, "tamso_cli iv", "tamso_cli iv: error: argument --v-start: invalid float value: ''"},
        {{"iv", "--n-sweeps", "2.0"}, "tamso_cli iv",
         "tamso_cli iv: error: argument --n-sweeps: invalid int value: '2.0'"},
        {{"iv", "--channel", "3"}, "tamso_cli iv",
         "tamso_cli iv: error: argument --channel: invalid choice: 3 (choose from 1, 2)"},
        {{"iv", "--channel", "1.5"}, "tamso_cli iv",
         "tamso_cli iv: error: argument --channel: invalid int value: '1.5'"},
        {{"iv", "--sweep-type", "Single"}, "tamso_cli iv",
         "tamso_cli iv: error: argument --sweep-type: invalid choice: 'Single' (choose from 'single', "
         "'double', 'cycle')"},
        {{"iv", "--autozero", "--no-autozero"}, "tamso_cli iv",
         "tamso_cli iv: error: argument --no-autozero: not allowed with argument --autozero"},
        {{"iv", "--v-st", "1"}, "tamso_cli iv",
         "tamso_cli iv: error: ambiguous option: --v-st could match --v-start, --v-stop, --v-step"},
        {{"iv", "--dry-run=yes"}, "tamso_cli iv",
         "tamso_cli iv: error: argument --dry-run: ignored explicit argument 'yes'"},
        {{"fet-output", "--vgs-list", "0;0.5"}, "tamso_cli fet-output",
         "tamso_cli fet-output: error: argument --vgs-list: '0;0.5' is not a list of voltages"},
        {{"epsc", "--delays", "0.1,abc"}, "tamso_cli epsc",
         "tamso_cli epsc: error: argument --delays: '0.1,abc' is not a list of voltages"},
        // A list whose first number is negative must be attached with "=".
        {{"fet-output", "--vgs-list", "-1,0"}, "tamso_cli fet-output",
         "tamso_cli fet-output: error: argument --vgs-list: expected one argument"},
        // So must a negative number in exponent form.
        {{"iv", "--v-start", "-1e-3"}, "tamso_cli iv",
         "tamso_cli iv: error: argument --v-start: expected one argument"},
    };
    for (const auto& c : cases) {
        // All rows share the assertions below, so the trace is what tells which command line
        // failed.
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        ParsedCommandLine r = parse(c.argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out.empty());
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // "begins with". The " [-h]" after the name matters: without it, the usage of "tamso_cli
        // iv" would also pass where that of "tamso_cli" is expected.
        EXPECT_EQ(r.err.rfind("usage: " + c.usage_prog + " [-h]", 0), 0u) << r.err;
        EXPECT_EQ(last_line(r.err), c.error);
    }
}

TEST(CliArgs, JsonFromEitherLevelAndOnlyOn) {
    EXPECT_FALSE(args_of({"iv"})["json"].get<bool>());
    // The sub-command has a --json of its own. Its absence there must not write false over the
    // true already set at the program level.
    EXPECT_TRUE(args_of({"--json", "iv"})["json"].get<bool>());
    EXPECT_TRUE(args_of({"iv", "--json"})["json"].get<bool>());
    EXPECT_TRUE(args_of({"--json", "iv", "--json"})["json"].get<bool>());
    EXPECT_TRUE(args_of({"list", "--json"})["json"].get<bool>());
    // Prefixes work before the sub-command too; "--js" fits only --json.
    EXPECT_TRUE(args_of({"--js", "list"})["json"].get<bool>());
    Record a = args_of({"list"});
    EXPECT_EQ(a["cmd"], "list");
    EXPECT_EQ(a.size(), 2u);  // cmd and json only
}

TEST(CliArgs, FlagsLeftOutStayAbsent) {
    Record a = args_of({"iv"});
    EXPECT_EQ(a["cmd"], "iv");
    // These two switches are present as false when left out, unlike the settings in the loop
    // below, which have no key at all.
    EXPECT_FALSE(a["dry_run"].get<bool>());
    EXPECT_FALSE(a["quiet"].get<bool>());
    // A missing key tells "not given" from "given as false or zero". Flags override the parameter
    // file, so a default stored here would look like a flag the user had typed.
    for (const char* key : {"autozero", "three_terminal", "channel", "v_start", "port", "params", "csv"})
        EXPECT_FALSE(a.contains(key)) << key;

    EXPECT_FALSE(args_of({"iv", "--no-autozero"})["autozero"].get<bool>());
    EXPECT_TRUE(args_of({"iv", "--autozero"})["autozero"].get<bool>());
    // Repeating one form is accepted; only mixing it with the opposite form is refused, as the
    // usage errors show.
    EXPECT_TRUE(args_of({"iv", "--autozero", "--autozero"})["autozero"].get<bool>());
    EXPECT_TRUE(args_of({"it", "--three-terminal"})["three_terminal"].get<bool>());
    EXPECT_FALSE(args_of({"it"}).contains("three_terminal"));
}

TEST(CliArgs, ValueFormsAndWhereValuesMayStand) {
    // Each flag tries another spelling: "-1" may stand apart because it reads as a negative
    // number, "-.5" is attached with "=", " 1_0 " loses its blanks and its digit separator and
    // becomes 10, and "nan" and "INFINITY" count as floats.
    Record a = args_of({"iv", "--v-start", "-1", "--v-stop=-.5", "--channel", "2", "--n-sweeps", " 1_0 ",
                        "--compliance", "nan", "--port", "/dev/x", "--range", "INFINITY", "--nplc", "1e0"});
    // The stored type is checked apart from the value, since an integer -1 would also come back as
    // -1.0 through get<double>().
    EXPECT_TRUE(a["v_start"].is_number_float());
    EXPECT_EQ(a["v_start"].get<double>(), -1.0);
    EXPECT_EQ(a["v_stop"].get<double>(), -0.5);
    EXPECT_TRUE(a["channel"].is_number_integer());
    EXPECT_EQ(a["channel"].get<std::int64_t>(), 2);
    EXPECT_EQ(a["n_sweeps"].get<std::int64_t>(), 10);
    // NaN is unequal to itself, so an equality check could not pass. The parser lets it through; a
    // run refuses such values later with status 1, as with a pulse interval of nan.
    EXPECT_TRUE(std::isnan(a["compliance"].get<double>()));
    EXPECT_EQ(a["port"], "/dev/x");
    EXPECT_TRUE(std::isinf(a["range"].get<double>()));
    EXPECT_EQ(a["nplc"].get<double>(), 1.0);

    // A value holding a blank may begin with a hyphen.
    EXPECT_EQ(args_of({"iv", "--csv", "-my points.csv"})["csv"], "-my points.csv");
    // The later of two wins; a unique prefix names its flag.
    Record b = args_of({"iv", "--v-stop", "1", "--v-stop", "2", "--dry", "--sw", "double", "--no"});
    // The prefixes resolve because one flag fits each: "--dry" is --dry-run, "--sw" is
    // --sweep-type, and "--no" is --no-autozero, since --nplc already differs at its second
    // letter.
    EXPECT_EQ(b["v_stop"].get<double>(), 2.0);
    EXPECT_TRUE(b["dry_run"].get<bool>());
    EXPECT_EQ(b["sweep_type"], "double");
    EXPECT_FALSE(b["autozero"].get<bool>());
    // Exact names win over longer ones they prefix.
    EXPECT_EQ(args_of({"sequence", "--csv", "o.csv", "--csv-in", "p.csv"})["csv_in"], "p.csv");
}

TEST(CliArgs, StepListsOfTheFetCommandsAndDelays) {
    struct Case {
        std::string text;
        std::vector<double> values;
    };
    // Commas and blanks both separate, and a run of them counts as one separator, so "0,,0.5 ,1,"
    // gives three values and no empty entry. An empty text is a valid empty list here; fet-output
    // refuses it later as having nothing to step.
    const std::vector<Case> cases = {
        {"0, 0.5, 1", {0.0, 0.5, 1.0}},
        {"0,,0.5 ,1,", {0.0, 0.5, 1.0}},
        {"  1e-3\t2 ", {0.001, 2.0}},
        {"", {}},
    };
    for (const auto& c : cases) {
        Record a = args_of({"fet-output", "--vgs-list", c.text});
        // The empty text must still store an array, not leave the key out.
        ASSERT_TRUE(a["vgs_list"].is_array()) << c.text;
        std::vector<double> got;
        for (const auto& v : a["vgs_list"]) got.push_back(v.get<double>());
        EXPECT_EQ(got, c.values) << c.text;
    }
    // The "=" is needed: standing apart, "-1,-0.5" is not a plain number and would be taken for a
    // flag, leaving --vds-list without its argument.
    Record neg = args_of({"fet-transfer", "--vds-list=-1,-0.5"});
    EXPECT_EQ(neg["vds_list"][0].get<double>(), -1.0);
    Record d = args_of({"epsc", "--delays", "0.1 0.2"});
    EXPECT_EQ(d["delays"].size(), 2u);
    // The refusal quotes the text in representation form.
    try {
        // This text holds a single quote, so the message puts it in double quotes, where the other
        // refusals use single ones. FAIL() is reached only when nothing is thrown.
        _voltage_list("1;'2");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "\"1;'2\" is not a list of voltages");
    }
}

TEST(CliArgs, EverySubCommandParsesWithItsOwnFlagsOnly) {
    // The count matches the names in the program help, so a new sub-command has to be added in
    // both tests.
    ASSERT_EQ(cli_subcommands().size(), 10u);
    EXPECT_EQ(args_of({"endurance", "--cycles", "3", "--set-width", "0.002", "--three-terminal",
                       "--gate-channel", "2"})["cycles"].get<std::int64_t>(), 3);
    EXPECT_EQ(args_of({"ltp", "--pulse-target", "gate"})["pulse_target"], "gate");
    EXPECT_EQ(args_of({"epsc", "--pulse-on", "gate", "--read-ch", "1"})["pulse_on"], "gate");
    EXPECT_EQ(args_of({"retention", "--v-prog", "2"})["v_prog"].get<double>(), 2.0);
    // These use parse() because args_of() expects acceptance. The first two give a sub-command a
    // flag it does not take; the last gives a known flag a value outside its choices.
    EXPECT_EQ(parse({"retention", "--bias", "1"}).status, 2);
    EXPECT_EQ(parse({"it", "--gate-base-v", "1"}).status, 2);
    EXPECT_EQ(parse({"ltp", "--pulse-target", "source"}).status, 2);
}
