// A stop from outside: the question under way keeps its reply until it is
// overdue, nothing new is asked or set, the outputs go off and are asked
// about with the short wait of a silent unit, and the command ends without
// waiting out a reply time-out. Some commands run in a child process of this
// test program, whose reply wait is made far longer than the test waits; the
// others run the program itself, with its own reply wait.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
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
using clitest::read_file;

namespace {

constexpr char ARG_SEP = '\x1f';

// The reply wait of the child: ten minutes, far beyond the test's own limit.
constexpr const char* CHILD_REPLY_S = "600";

using Clock = std::chrono::steady_clock;

// The lines the unit received at or after `t`, in order.
std::vector<std::string> received_from(const sim::SimInstrument& inst, Clock::time_point t) {
    std::vector<std::string> out;
    for (const auto& e : inst.exchanges())
        if (e.received_at >= t) out.push_back(e.command);
    return out;
}

// The reading the unit was integrating when the stop came: received before
// `t` and answered after it.
std::optional<sim::SimInstrument::Exchange> read_under_way(const sim::SimInstrument& inst, Clock::time_point t) {
    for (const auto& e : inst.exchanges())
        if (e.command.rfind(":READ", 0) == 0 && e.received_at < t && e.replied_at > t) return e;
    return std::nullopt;
}

// The reply waits, in seconds, the teardown's texts say its questions got
// ("... not answered within 1 s").
std::vector<double> stated_waits(const std::string& err) {
    static const std::regex within(R"(not answered within ([0-9.]+) s)");
    std::vector<double> out;
    for (std::sregex_iterator it(err.begin(), err.end(), within), end; it != end; ++it)
        out.push_back(std::stod((*it)[1]));
    return out;
}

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
        // Far less than the reply wait: only a query the stop ends is over in time.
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

// A unit that stops answering mid-run, and Ctrl-C: the stop keeps to its
// bound whether it finds the run waiting on a reading the unit now leaves
// unanswered or between two readings, before anything has shown the unit
// silent. After the stop the unit is sent its outputs' off commands first
// and asked only the teardown's questions, none of them given a full reply
// wait.
TEST(CliStop, CtrlCOnAUnitGoneSilentEndsWithinItsBound) {
    struct Case {
        const char* name;
        const char* dt;
        bool on_a_reading;  // the stop waits until a reading is left unanswered
    };
    const std::vector<Case> cases{
        {"a reading under way, left unanswered", "0.05", true},
        {"between two readings", "5", false},
    };
    // A generous bound for a stop that takes some 2 s here; one that gives a
    // question the full reply wait takes 10 s and more.
    constexpr double STOP_BOUND_S = 8.0;
    const std::set<std::string> teardown{":OUTP1 OFF", ":OUTP2 OFF", ":OUTP1?", ":OUTP2?",
                                         TamsoSession::SYNC_QUERY};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimInstrument inst;
        inst.set_model(sim::make_resistor(1e6, 1e6));
        clitest::ExeProcess p(clitest::cli({"it", "--port", inst.port(), "--dt", c.dt, "--duration", "600",
                                            "--bias", "0.3"}));
        // Two points taken; the run waits for its next tick or reads it.
        ASSERT_TRUE(p.wait_for_err("[    1]", 60.0));
        inst.set_silent(true);
        if (c.on_a_reading) {
            ASSERT_TRUE(inst.wait_for_unanswered(1, 30.0));
        }
        const Clock::time_point stopped_at = Clock::now();
        p.signal(SIGINT);
        CliResult r = p.wait(60.0);
        const double took = std::chrono::duration<double>(Clock::now() - stopped_at).count();
        EXPECT_FALSE(p.timed_out);
        EXPECT_EQ(r.status, 130) << r.err;
        ASSERT_FALSE(lines_of(r.err).empty());
        EXPECT_EQ(lines_of(r.err).back(), "KeyboardInterrupt") << r.err;

        EXPECT_TRUE(inst.wait_for_command(":OUTP2 OFF", 30.0));
        // What crossed the wire after the stop: at most the reading the
        // stop found on its way (a loaded machine may send the signal
        // late), then the outputs off, then only the teardown's questions.
        std::vector<std::string> after = received_from(inst, stopped_at);
        if (!after.empty() && after.front() == ":READ1?") after.erase(after.begin());
        ASSERT_GE(after.size(), 2u) << r.err;
        EXPECT_EQ(after[0], ":OUTP1 OFF");
        EXPECT_EQ(after[1], ":OUTP2 OFF");
        for (const auto& cmd : after) EXPECT_TRUE(teardown.count(cmd)) << cmd;
        // The outputs were asked about (or the line was tried for it), even
        // after a reading the stop cut.
        EXPECT_TRUE(std::count(after.begin(), after.end(), ":OUTP1?") ||
                    std::count(after.begin(), after.end(), TamsoSession::SYNC_QUERY))
            << r.err;
        EXPECT_FALSE(inst.channel(1).output_on);

        // No question of the teardown was given the full reply wait.
        for (double w : stated_waits(r.err)) EXPECT_LT(w, TamsoSession::DEFAULT_TIMEOUT_S) << r.err;
        EXPECT_LT(took, STOP_BOUND_S) << r.err;
    }
}

// Ctrl-C while a slow unit integrates a reading: the reading is kept (its
// point is the last of the CSV) and nothing is set or asked after it but
// the teardown's commands.
TEST(CliStop, CtrlCKeepsTheReadingUnderWay) {
    clitest::TempDir dir;
    sim::SimInstrument inst;
    inst.set_model(sim::make_resistor(1e6, 1e6));
    inst.set_calibrated_timing(true);  // NPLC 25 with autozero: 2.1 s a reading
    const std::string csv = dir.str("stopped.csv");
    clitest::ExeProcess p(clitest::cli({"iv", "--port", inst.port(), "--v-start", "0", "--v-stop", "1", "--v-step",
                                        "0.1", "--nplc", "25", "--autozero", "--csv", csv, "--quiet"}));
    // A point after the first (whose soak reads are no rows), on its reading.
    const std::string second_point = ":SOUR1:VOLT 1.000000E-01";
    ASSERT_TRUE(inst.wait_for_command(second_point, 120.0));
    inst.clear_commands();
    ASSERT_TRUE(inst.wait_for_command(":READ1?", 60.0));
    const Clock::time_point stopped_at = Clock::now();
    p.signal(SIGINT);
    CliResult r = p.wait(120.0);
    EXPECT_FALSE(p.timed_out);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(lines_of(r.err).back(), "KeyboardInterrupt") << r.err;

    // Which point the unit was reading when the stop came, by the wire.
    const auto reading = read_under_way(inst, stopped_at);
    ASSERT_TRUE(reading.has_value()) << "the stop came after the reading's answer";
    // The set-point before it: the second point's, or a later one.
    std::string v_set = second_point.substr(12);
    for (const auto& e : inst.exchanges()) {
        if (e.received_at >= reading->received_at) break;
        if (e.command.rfind(":SOUR1:VOLT ", 0) == 0) v_set = e.command.substr(12);
    }
    const auto rows = lines_of(read_file(csv));
    ASSERT_GE(rows.size(), 2u) << r.err;
    EXPECT_EQ(rows[0], "sweep,idx,v_set,v_mon,i");
    // "0,3,0.300000000,..." for ":SOUR1:VOLT 3.000000E-01".
    const std::string last = rows.back();
    const std::size_t from = last.find(',', last.find(',') + 1) + 1;
    EXPECT_DOUBLE_EQ(std::stod(last.substr(from)), std::stod(v_set)) << read_file(csv);

    EXPECT_TRUE(inst.wait_for_command(":OUTP2 OFF", 30.0));  // handled once the reading's integration is over
    const auto after = received_from(inst, stopped_at);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], ":OUTP1 OFF");
    EXPECT_EQ(after[1], ":OUTP2 OFF");
    for (const auto& cmd : after) {
        EXPECT_NE(cmd.rfind(":SOUR", 0), 0u) << cmd;
        EXPECT_NE(cmd.rfind(":READ", 0), 0u) << cmd;
    }
}

// A second stop ends the reading under way at once: the command is over
// before the unit would have answered it.
TEST(CliStop, ASecondStopEndsTheReadingUnderWay) {
    sim::SimInstrument inst;
    inst.set_model(sim::make_resistor(1e6, 1e6));
    // The run's first reading is held as long as a calibrated unit's NPLC 100
    // reading with autozero (8.35 s) and a second more: past its own time,
    // within the margin a first stop leaves it, so a first stop alone would
    // wait for it. (Held from the start: a fast unit made slow mid-run could
    // let the whole sweep pass on a loaded machine before it took effect.)
    inst.delay_reply_once(":READ1?", 9.4);
    clitest::ExeProcess p(clitest::cli({"iv", "--port", inst.port(), "--v-start", "0", "--v-stop", "1", "--v-step",
                                        "0.1", "--nplc", "100", "--autozero", "--quiet"}));
    ASSERT_TRUE(inst.wait_for_command(":READ1?", 60.0));
    const Clock::time_point stopped_at = Clock::now();
    // Two signals of different kinds, so that neither merges into the other.
    p.signal(SIGINT);
    p.signal(SIGTERM);
    CliResult r = p.wait(120.0);
    const Clock::time_point ended_at = Clock::now();
    EXPECT_FALSE(p.timed_out);
    // The first signal handled names the stop.
    EXPECT_TRUE(r.status == 128 + SIGINT || r.status == 128 + SIGTERM) << r.status << "\n" << r.err;
    const auto reading = read_under_way(inst, stopped_at);
    ASSERT_TRUE(reading.has_value()) << "the stop came after the reading's answer";
    EXPECT_LT(ended_at, reading->replied_at)
        << std::chrono::duration<double>(ended_at - reading->replied_at).count() << " s after the answer\n" << r.err;
    EXPECT_TRUE(inst.wait_for_command(":OUTP1 OFF", 30.0));
    EXPECT_TRUE(inst.wait_for_command(":OUTP2 OFF", 30.0));
}
