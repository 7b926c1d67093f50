// A stop from outside while a query waits on an instrument gone silent: the
// query is woken at once, the outputs go off and the command ends, without
// waiting out the reply time-out. The command runs in a child process of this
// test program, whose reply wait is made far longer than the test waits.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "cli/tamso_cli.hpp"
#include "driver/smu_driver.hpp"
#include "sim_instrument.hpp"

using namespace tamso;
using clitest::CliResult;
using clitest::contains;
using clitest::lines_of;

namespace {

constexpr char ARG_SEP = '\x1f';

// The reply wait of the child: ten minutes, far beyond the test's own limit.
constexpr const char* CHILD_REPLY_S = "600";

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ARG_SEP;
        out += a;
    }
    return out;
}

}  // namespace

// Not a test of its own: the entry of the child processes below.
TEST(CliChild, DISABLED_Entry) {
    const char* args = std::getenv("TAMSO_CLI_CHILD_ARGS");
    if (!args) GTEST_SKIP() << "runs only as a child process";
    if (const char* r = std::getenv("TAMSO_CLI_CHILD_REPLY_S")) detail::set_default_reply_s(std::stod(r));
    std::vector<std::string> argv;
    std::string cur;
    for (const char* c = args; *c; ++c) {
        if (*c == ARG_SEP) {
            argv.push_back(cur);
            cur.clear();
        } else {
            cur += *c;
        }
    }
    argv.push_back(cur);
    const int rc = tamso_cli_main(argv, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(rc);
}

TEST(CliStop, AStopWakesTheQueryWaitingOnASilentInstrument) {
    struct Case {
        int sig;
        std::string line;
    };
    const std::vector<Case> cases{{SIGINT, "KeyboardInterrupt"}, {SIGTERM, "interrupted by SIGTERM"}};
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Appended rather than joined with +: GCC 12 warns (wrongly) on the moved temporary.
    std::string reply_env = "TAMSO_CLI_CHILD_REPLY_S=";
    reply_env += CHILD_REPLY_S;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        sim::SimInstrument inst;
        inst.set_model(sim::make_resistor(1e6, 1e6));
        clitest::ExeProcess p(
            self, {"--gtest_filter=CliChild.DISABLED_Entry", "--gtest_also_run_disabled_tests"},
            {"TAMSO_CLI_CHILD_ARGS=" + joined({"it", "--port", inst.port(), "--dt", "0.05", "--duration", "600",
                                               "--bias", "0.3", "--quiet"}),
             reply_env});
        ASSERT_TRUE(inst.wait_for_command(":OUTP1 ON", 30.0));
        ASSERT_TRUE(inst.wait_for_command(":READ1?", 30.0));
        // The unit stops answering; the next reading is sent and waits.
        inst.set_silent(true);
        inst.clear_commands();
        ASSERT_TRUE(inst.wait_for_command(":READ1?", 30.0));
        p.signal(c.sig);
        // Far less than the reply wait: only a woken query ends in time.
        CliResult r = p.wait(120.0);
        EXPECT_FALSE(p.timed_out);
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
        EXPECT_TRUE(inst.wait_for_command(":OUTP1 OFF", 5.0));
        EXPECT_TRUE(inst.wait_for_command(":OUTP2 OFF", 5.0));
        EXPECT_FALSE(inst.channel(1).output_on);
        EXPECT_FALSE(inst.channel(2).output_on);
        ASSERT_FALSE(lines_of(r.err).empty());
        EXPECT_EQ(lines_of(r.err).back(), c.line) << r.err;
        // The woken query is the stop, not a failure of the run.
        EXPECT_FALSE(contains(r.err, "Traceback")) << r.err;
        EXPECT_FALSE(contains(r.err, "interrupted)")) << r.err;
    }
}
