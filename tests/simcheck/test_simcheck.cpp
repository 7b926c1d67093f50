// Self-test of the simulated instrument, talking to it over a plain file
// descriptor on its port, the way a serial layer would.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sim_instrument.hpp"

using namespace tamso::sim;

namespace {

class Line {
public:
    explicit Line(const std::string& port) {
        fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return;
        termios t{};
        ::tcgetattr(fd_, &t);
        cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
        ::ioctl(fd_, TIOCEXCL);
    }
    ~Line() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send(const std::string& cmd) {
        std::string b = cmd + "\n";
        ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // One line without its line feed, or none after `timeout_s`.
    std::optional<std::string> read_line(double timeout_s = 3.0) {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
        for (;;) {
            auto pos = buf_.find('\n');
            if (pos != std::string::npos) {
                std::string l = buf_.substr(0, pos);
                buf_.erase(0, pos + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            if (p.revents & (POLLHUP | POLLERR) && !(p.revents & POLLIN)) {
                hung_up_ = true;
                return std::nullopt;
            }
            char b[256];
            ssize_t n = ::read(fd_, b, sizeof b);
            if (n <= 0) {
                hung_up_ = true;
                return std::nullopt;
            }
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    std::string query(const std::string& cmd) {
        send(cmd);
        auto r = read_line();
        return r ? *r : std::string("<no reply>");
    }
    bool hung_up() const { return hung_up_; }

private:
    int fd_ = -1;
    std::string buf_;
    bool hung_up_ = false;
};

std::vector<std::string> fields(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ',') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

double num(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

}  // namespace

TEST(SimCheck, QueriesAnswerOneLineAndWritesNothing) {
    SimInstrument sim;
    Line line(sim.port());
    ASSERT_TRUE(line.ok());

    std::string idn = line.query("*IDN?");
    EXPECT_NE(idn.find("Tamso-IV-Vantor"), std::string::npos);
    EXPECT_EQ(fields(idn).size(), 5u);
    EXPECT_EQ(fields(idn)[3], "v0.2.51");

    // A write answers nothing: the next line read is the reply to the query after it.
    line.send(":SOUR1:VOLT 1.000000E+00");
    EXPECT_EQ(line.query(":SOUR1:VOLT?"), "1.000000E+00");
    EXPECT_EQ(line.query(":SENS1:CURR:RANG?"), "AUTO");
    EXPECT_EQ(line.query(":SOUR2:CURR:MODE?"), "SOFT");
    EXPECT_EQ(line.query(":SYST:SAT:LIMIT?"), "5");
    EXPECT_EQ(line.query(":SYST:OPA:PROT?"), "0");
    EXPECT_EQ(line.query(":SYST:SAMP:CYCL?"), "400");
    EXPECT_EQ(line.query(":SYST:DAC:STAT RECONF").rfind("OK,", 0), 0u);
    EXPECT_FALSE(line.read_line(0.2).has_value());

    std::vector<std::string> expected = {"*IDN?", ":SOUR1:VOLT 1.000000E+00", ":SOUR1:VOLT?",
                                         ":SENS1:CURR:RANG?", ":SOUR2:CURR:MODE?",
                                         ":SYST:SAT:LIMIT?", ":SYST:OPA:PROT?",
                                         ":SYST:SAMP:CYCL?", ":SYST:DAC:STAT RECONF"};
    EXPECT_EQ(sim.commands(), expected);

    sim.set_firmware_version("0.2.46");
    EXPECT_EQ(fields(line.query("*IDN?"))[3], "v0.2.46");
}

TEST(SimCheck, ResistorReadingsAndCompliance) {
    SimInstrument sim;  // 1 kΩ on each channel
    Line line(sim.port());
    ASSERT_TRUE(line.ok());
    line.send(":SOUR1:CURR 1.000000E-02");
    line.send(":SOUR1:VOLT 2.000000E+00");
    line.send(":OUTP1 ON");
    auto r = fields(line.query(":READ1?"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_DOUBLE_EQ(num(r[0]), 2.0);
    EXPECT_NEAR(num(r[1]), 2e-3, 1e-12);

    // Clamped at 1 mA: the current sits at the limit and the voltage sags to 1 V.
    line.send(":SOUR1:CURR 1.000000E-03");
    r = fields(line.query(":READ1?"));
    EXPECT_NEAR(num(r[1]), 1e-3, 1e-12);
    EXPECT_NEAR(num(r[0]), 1.0, 1e-6);
    EXPECT_EQ(line.query(":STAT:COMP1?"), "2");
    EXPECT_NEAR(num(line.query(":SOUR1:VOLT:CEIL?")), 1.0, 1e-6);

    // A separate negative limit.
    line.send(":SOUR1:CURR 1.000000E-02");
    line.send(":SOUR1:CURR:NEG 5.000000E-04");
    line.send(":SOUR1:VOLT -2.000000E+00");
    EXPECT_NEAR(num(line.query(":MEAS1:CURR?")), -5e-4, 1e-12);
    EXPECT_EQ(line.query(":SOUR1:CURR:NEG?"), "5.000000E-04");

    // Off in OPEN mode: no current.
    line.send(":OUTP1 OFF");
    EXPECT_EQ(line.query(":READ1?"), "0.000000E+00,0.000000E+00");
}

TEST(SimCheck, ErrorQueueRefusals) {
    SimInstrument sim;
    Line line(sim.port());
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line.query(":SYST:ERR?"), "E000,No error");

    line.send(":SOUR1:CURR 1.000000E-03");
    line.send(":SOUR1:CURR 3.000000E-02");  // above 25 mA: refused, previous value stays
    EXPECT_EQ(line.query(":SOUR1:CURR?"), "1.000000E-03");

    line.send(":OUTP2 ON");
    line.send(":SENS1:CURR:NPLC 2");        // refused while any output is on
    line.send(":SENS1:CURR:RANG 1.000000E-05");
    line.send(":SYST:LFR 50");
    line.send(":CAL:FULL");
    EXPECT_EQ(line.query("*OPC?"), "1");
    line.send(":BOGUS:CMD 1");
    EXPECT_EQ(line.query(":SENS1:CURR:NPLC?"), "1");
    EXPECT_EQ(line.query(":SENS1:CURR:RANG?"), "AUTO");
    EXPECT_EQ(line.query(":SYST:LFR?"), "60");

    std::vector<std::string> codes;
    for (;;) {
        std::string e = line.query(":SYST:ERR?");
        if (e.rfind("E000", 0) == 0) break;
        codes.push_back(e.substr(0, 4));
        ASSERT_LT(codes.size(), 20u);
    }
    std::vector<std::string> expected = {"E202", "E303", "E303", "E303", "E603", "E100"};
    EXPECT_EQ(codes, expected);

    // The queue holds 16 entries; later ones are dropped.
    for (int k = 0; k < 20; ++k) sim.push_error("E999,entry " + std::to_string(k));
    auto q = sim.error_queue();
    ASSERT_EQ(q.size(), 16u);
    EXPECT_EQ(q.front(), "E999,entry 0");
    EXPECT_EQ(q.back(), "E999,entry 15");
}

TEST(SimCheck, ZeroCurrentSearchOnInverter) {
    SimInstrument sim;
    sim.set_model(make_inverter(5.0));
    Line line(sim.port());
    ASSERT_TRUE(line.ok());

    // Output off: status OFF with missing values.
    auto r = fields(line.query(":MEAS2:VSEN? 5.000000E+00,-1.000000E-01,5.100000E+00"));
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[5], "OFF");
    EXPECT_GT(num(r[0]), 1e36);

    line.send(":OUTP1 ON");
    line.send(":SOUR2:CURR 1.000000E-05");
    line.send(":OUTP2 ON");
    // Reading the output node at 0 V: the node (5 V behind 10 kΩ) drives the
    // channel into its negative limit and the clamp lets the voltage rise
    // towards the node.
    r = fields(line.query(":READ2?"));
    EXPECT_NEAR(num(r[1]), -1e-5, 1e-12);
    EXPECT_NEAR(num(r[0]), 4.9, 1e-3);
    struct Case {
        double vin;
        double lo, hi;
        const char* status;
        double v;  // expected answer (checked for OK only)
    };
    const Case cases[] = {
        {0.0, -0.1, 5.1, "OK", 5.0},     // input low: output high
        {2.5, -0.1, 5.1, "OK", 2.5},     // the switching point
        {5.0, -0.1, 5.1, "OK", 0.0},     // input high: output low
        {0.0, -0.1, 3.0, "NONULL", 0},   // the output lies above the window
    };
    for (const Case& c : cases) {
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, ":SOUR1:VOLT %.6E", c.vin);
        line.send(cmd);
        std::snprintf(cmd, sizeof cmd, ":MEAS2:VSEN? 2.500000E+00,%.6E,%.6E", c.lo, c.hi);
        r = fields(line.query(cmd));
        ASSERT_EQ(r.size(), 6u) << cmd;
        EXPECT_EQ(r[5], c.status) << "vin " << c.vin;
        if (std::string(c.status) == "OK") {
            EXPECT_NEAR(num(r[0]), c.v, 0.01) << "vin " << c.vin;
            EXPECT_NEAR(num(r[2]), 10e3, 1.0);  // output resistance
            // The set point is left at the answer.
            EXPECT_NEAR(num(line.query(":SOUR2:VOLT?")), num(r[0]), 1e-6);
        }
    }

    sim.set_model(make_open());
    r = fields(line.query(":MEAS2:VSEN? 0.000000E+00,-2.000000E+00,2.000000E+00"));
    EXPECT_EQ(r[5], "OPEN");
}

TEST(SimCheck, CalibrationProgressThenCompletion) {
    SimInstrument sim;
    sim.set_cal_progress(3, 0.01);
    Line line(sim.port());
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line.query(":CAL:STAT?"), "NEVER");
    EXPECT_EQ(line.query(":CAL:DATA?"), "NEVER");
    line.send(":CAL:FULL");
    line.send("*OPC?");
    std::vector<std::string> got;
    for (int k = 0; k < 4; ++k) {
        auto l = line.read_line();
        ASSERT_TRUE(l.has_value()) << "after " << got.size() << " lines";
        got.push_back(*l);
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k].rfind("#", 0), 0u) << got[k];
    EXPECT_EQ(got[3], "1");
    EXPECT_EQ(line.query(":CAL:STAT?").rfind("DONE,", 0), 0u);
    EXPECT_EQ(fields(line.query(":CAL:DATA?")).size(), 24u);
}

TEST(SimCheck, MemristorFollowsPulsesAndIgnoresReads) {
    SimInstrument sim;
    auto mem = make_memristor();
    sim.set_model(mem);
    Line line(sim.port());
    ASSERT_TRUE(line.ok());
    line.send(":SOUR1:VOLT 1.000000E-01");
    line.send(":OUTP1 ON");
    double g0 = num(fields(line.query(":READ1?"))[1]) / 0.1;
    for (int k = 0; k < 5; ++k) line.query(":READ1?");
    double g_read = num(fields(line.query(":READ1?"))[1]) / 0.1;
    EXPECT_DOUBLE_EQ(g_read, g0);  // reads below threshold leave the state alone

    line.send(":SOUR1:VOLT 2.000000E+00");
    ::usleep(20000);
    line.send(":SOUR1:VOLT 1.000000E-01");
    double g_pot = num(fields(line.query(":READ1?"))[1]) / 0.1;
    EXPECT_GT(g_pot, g0);

    line.send(":SOUR1:VOLT -2.000000E+00");
    ::usleep(20000);
    line.send(":SOUR1:VOLT 1.000000E-01");
    double g_dep = num(fields(line.query(":READ1?"))[1]) / 0.1;
    EXPECT_LT(g_dep, g_pot);
    EXPECT_NEAR(mem->conductance(), g_dep, g_dep * 1e-6);
}

TEST(SimCheck, FaultsTripScriptSilenceAndVanish) {
    SimInstrument sim;
    Line line(sim.port());
    ASSERT_TRUE(line.ok());

    sim.trip_after(1, 2);
    line.send(":SOUR1:VOLT 1.000000E+00");
    line.send(":OUTP1 ON");
    EXPECT_LT(num(fields(line.query(":READ1?"))[0]), 1e36);
    EXPECT_LT(num(fields(line.query(":READ1?"))[0]), 1e36);
    EXPECT_EQ(line.query(":READ1?"), "9.910000E+37,9.910000E+37");
    EXPECT_EQ(line.query(":OUTP1?"), "0");
    EXPECT_EQ(line.query(":SYST:ERR?").substr(0, 4), "E402");

    sim.script_reply(":READ2?", "1.5,OK,extra");
    EXPECT_EQ(line.query(":READ2?"), "1.5,OK,extra");
    EXPECT_EQ(line.query(":READ2?"), "0.000000E+00,0.000000E+00");  // one-shot

    sim.send_line("# unsolicited");
    EXPECT_EQ(line.read_line(), "# unsolicited");

    sim.set_silent(true);
    line.send(":OUTP2 ON");
    line.send(":OUTP2?");
    EXPECT_FALSE(line.read_line(0.3).has_value());
    EXPECT_TRUE(sim.wait_for_command(":OUTP2?"));
    EXPECT_TRUE(sim.channel(2).output_on);  // writes still act while silent
    sim.set_silent(false);

    sim.vanish();
    EXPECT_FALSE(line.read_line(1.0).has_value());
    EXPECT_TRUE(line.hung_up());
}

// The countdown to silence answers exactly its count of readings (searches
// included), of either channel, and leaves the query after them unanswered
// (and counted).
TEST(SimCheck, SilenceAfterACountOfReadings) {
    SimInstrument sim;
    Line line(sim.port());
    ASSERT_TRUE(line.ok());
    sim.silent_after(3);
    EXPECT_NE(line.query(":READ1?"), "<no reply>");
    EXPECT_NE(line.query(":OUTP1?"), "<no reply>");  // not a reading: not counted
    EXPECT_NE(line.query(":READ2?"), "<no reply>");
    EXPECT_NE(line.query(":READ1?"), "<no reply>");
    line.send(":READ1?");
    EXPECT_FALSE(line.read_line(0.3).has_value());
    EXPECT_TRUE(sim.wait_for_unanswered(1));
    sim.set_silent(false);
    EXPECT_NE(line.query(":READ1?"), "<no reply>");
    // A negative count ends the countdown before it runs out.
    sim.silent_after(1);
    sim.silent_after(-1);
    EXPECT_NE(line.query(":READ1?"), "<no reply>");
    EXPECT_NE(line.query(":READ1?"), "<no reply>");
    // A zero-current search is a reading too.
    sim.silent_after(1);
    EXPECT_NE(line.query(":MEAS2:VSEN? 1,0,5"), "<no reply>");
    line.send(":READ1?");
    EXPECT_FALSE(line.read_line(0.3).has_value());
    EXPECT_TRUE(sim.wait_for_unanswered(1));
}

TEST(SimCheck, ZeroRefreshDriftTemperatureAndOlderFirmware) {
    SimInstrument sim;
    Line line(sim.port());
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line.query(":SYST:TEMP?"), "41.3");
    EXPECT_EQ(line.query(":CAL1:REZERO"), "REZERO,FAIL,OFF");
    EXPECT_EQ(line.query(":CAL1:DRIFT?"), "NONE");
    line.send(":OUTP1 ON");
    EXPECT_EQ(line.query(":CAL1:REZERO"), "REZERO,OK,0.0120");
    auto d = fields(line.query(":CAL1:DRIFT?"));
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0], "0.0120");
    EXPECT_EQ(d[2], "OK");
    sim.set_rezero_result(1, std::nullopt, "RATE");
    EXPECT_EQ(line.query(":CAL1:REZERO"), "REZERO,FAIL,RATE");
    EXPECT_EQ(fields(line.query(":CAL1:DRIFT?"))[2], "RATE");

    // A firmware older than a command does not know it: no answer, an E1xx entry.
    sim.set_firmware_version("0.2.46");
    line.send(":SOUR1:CURR:MODE?");
    EXPECT_FALSE(line.read_line(0.3).has_value());
    EXPECT_EQ(line.query(":SYST:ERR?").substr(0, 2), "E1");
    sim.set_unknown_query_reply("E100,Unknown command");
    EXPECT_EQ(line.query(":MEAS1:VSEN? 0,-1,1"), "E100,Unknown command");
    sim.set_firmware_version("0.2.50");
    EXPECT_EQ(fields(line.query(":MEAS1:VSEN? 0,-1,1")).size(), 6u);
}

TEST(SimCheck, DeviceModelsBehaveAsTheirPhysics) {
    auto fet = make_fet(1.0, 2e-3, 0.0);
    struct FetCase {
        double vds, vgs, id;
    };
    const FetCase fet_cases[] = {
        {5.0, 3.0, 4e-3},      // saturation: k/2 (vgs - vth)^2
        {0.5, 3.0, 1.75e-3},   // linear: k ((vgs - vth) vds - vds^2 / 2)
        {5.0, 0.5, 5e-11},     // below threshold: only the off-state leak
        {-0.5, 3.0, -2.25e-3}, // reversed: source and drain swap (vgs seen 3.5 V)
    };
    for (const auto& c : fet_cases)
        EXPECT_NEAR(fet->current(1, c.vds, c.vgs), c.id, std::fabs(c.id) * 1e-6 + 1e-15)
            << "vds " << c.vds << " vgs " << c.vgs;
    EXPECT_LT(std::fabs(fet->current(2, 5.0, 3.0)), 1e-9);  // gate leakage only

    auto diode = make_diode(1e-12, 1.0);
    EXPECT_NEAR(diode->current(1, -1.0, 0), -1e-12, 1e-15);
    EXPECT_GT(diode->current(1, 0.6, 0), 1e-3);

    // A synaptic transistor: a gate pulse lifts the drain current, which then
    // decays; a second pulse soon after lands on the residue (facilitation).
    auto syn = make_synapse(1e-6, 2e-3, 0.05, 1.0);
    double base = syn->current(1, 0.1, 0.0);
    syn->advance(0.01, 0.1, 2.0);
    double a1 = syn->current(1, 0.1, 0.0) - base;
    syn->advance(0.02, 0.1, 0.0);
    double residue = syn->current(1, 0.1, 0.0) - base;
    syn->advance(0.01, 0.1, 2.0);
    double a2 = syn->current(1, 0.1, 0.0) - base;
    EXPECT_GT(a1, 0.0);
    EXPECT_LT(residue, a1);
    EXPECT_GT(a2, a1);
}

// Replies held a drawn time each, in order; one reply repeated once; a unit
// marked calibrated at an uptime has been up at least that long.
TEST(SimCheck, DrawnDelaysARepeatedReplyAndTheCalibrationUptime) {
    SimInstrument sim;
    Line line(sim.port());
    ASSERT_TRUE(line.ok());
    sim.set_reply_delay_between(0.2, 0.4, 7);
    for (const char* cmd : {":SOUR1:VOLT?", ":OUTP1?", ":SYST:LFR?"}) {
        SCOPED_TRACE(cmd);
        const auto sent = std::chrono::steady_clock::now();
        line.send(cmd);
        EXPECT_FALSE(line.read_line(0.15));  // not before the shortest delay
        ASSERT_TRUE(line.read_line(1.0));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_LT(took, 1.0);
    }
    sim.set_reply_delay_between(0.0, 0.0);

    sim.duplicate_reply_once(":OUTP1?", 0.1);
    EXPECT_EQ(line.query(":OUTP1?"), "0");
    EXPECT_EQ(line.read_line(1.0), std::optional<std::string>("0"));  // the copy
    EXPECT_EQ(line.query(":SYST:LFR?"), "60");                         // once only
    EXPECT_FALSE(line.read_line(0.3));

    sim.set_cal_done(500'000);
    EXPECT_EQ(line.query(":CAL:STAT?"), "DONE,500000");
    sim.set_cal_progress(1, 0.01);
    line.send(":CAL:FULL");
    ASSERT_TRUE(line.read_line(2.0));  // its progress line
    EXPECT_EQ(line.query("*OPC?"), "1");
    const auto status = fields(line.query(":CAL:STAT?"));
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0], "DONE");
    EXPECT_GT(num(status[1]), 500'000);
}

TEST(SimCheck, AHeldReplyAndThoseAfterItWaitForTheRelease) {
    SimInstrument sim;
    Line line(sim.port());
    ASSERT_TRUE(line.ok());
    sim.hold_reply_once(":OUTP1?");
    EXPECT_EQ(line.query(":SYST:LFR?"), "60");  // another command is answered as usual
    EXPECT_FALSE(sim.holding_reply());
    line.send(":OUTP1?");
    line.send(":SYST:LFR?");
    ASSERT_TRUE(sim.wait_for_count(3));
    EXPECT_TRUE(sim.holding_reply());
    EXPECT_FALSE(line.read_line(0.3));
    const auto released = std::chrono::steady_clock::now();
    sim.release_held_replies();
    EXPECT_FALSE(sim.holding_reply());
    EXPECT_EQ(line.read_line(), std::optional<std::string>("0"));
    EXPECT_EQ(line.read_line(), std::optional<std::string>("60"));
    EXPECT_EQ(line.query(":OUTP1?"), "0");  // one-shot
    const auto wire = sim.exchanges();
    ASSERT_EQ(wire.size(), 4u);
    for (std::size_t k : {1u, 2u}) {
        EXPECT_EQ(wire[k].reply.has_value(), true) << wire[k].command;
        EXPECT_GE(wire[k].replied_at, released) << wire[k].command;
    }
    EXPECT_LT(wire[0].replied_at, released);
}
