// The channel driver against the simulated instrument: the exact text of
// every command, the conversion of every reply form, the refusal of
// arguments the instrument cannot take, and the protection policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "core/value_text.hpp"
#include "sim_instrument.hpp"
#include "driver/smu_driver.hpp"

using namespace tamso;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Negative infinity is written as -kInf in the cases below. NaN compares unequal to itself, so
// results that may hold it are checked as text ("nan") or by a predicate, not with EXPECT_EQ on
// the number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The overload is chosen by the static type a driver method returns, so the expected text also
// pins that type: 1.5 for a double, 50 for a std::int64_t, True for a bool, quotes for a string,
// None for an empty optional. A plain int would be ambiguous between the double, std::int64_t and
// bool overloads and would not compile.
std::string show(std::optional<double> v) { return v ? fmt_repr(*v) : "None"; }
std::string show(double v) { return fmt_repr(v); }
std::string show(std::int64_t v) { return std::to_string(v); }
std::string show(bool v) { return py_bool(v); }
std::string show(const std::string& v) { return "'" + v + "'"; }
std::string show(std::optional<std::string> v) { return v ? "'" + *v + "'" : "None"; }

// The result of an operation as text, or "Type: message" for its failure.
std::string outcome(const std::function<std::string()>& op) {
    // Only Error and what derives from it becomes text. Another exception leaves this function and
    // fails the test, so a table cannot take a foreign exception for an expected refusal.
    try {
        return op();
    } catch (const Error& e) {
        return std::string(e.type_name()) + ": " + e.what();
    }
}

// One simulated instrument, one session and a driver per channel, shared by all tests of the
// suite. Instrument state such as compliances, output switches, queued errors and unused scripted
// replies passes from one test to the next, so a test that depends on such a state sets or drains
// it first.
class DriverOnSim : public ::testing::Test {
protected:
    // The order matters: the session needs the simulator's port, and both drivers need the
    // session. Both get the same session, so commands from channel 1 and channel 2 go out on one
    // line in the order they are called.
    static void SetUpTestSuite() {
        sim_ = new sim::SimInstrument();
        // The shared_ptr itself sits on the heap so that TearDownTestSuite can drop this reference
        // at a chosen moment. As a plain static object it would live until program exit, after the
        // simulator has been deleted.
        sess_ = new std::shared_ptr<TamsoSession>(std::make_shared<TamsoSession>(sim_->port()));
        d1_ = new DriverVSMU(*sess_, 1);
        d2_ = new DriverVSMU(*sess_, 2);
    }
    // Users go before what they use: the drivers, then the suite's session reference, and last the
    // simulator on whose port the session was opened.
    static void TearDownTestSuite() {
        delete d1_;
        delete d2_;
        delete sess_;
        delete sim_;
    }
    // This empties the command log and nothing else. Tests may therefore look at the log from its
    // start, but must not assume a freshly reset instrument.
    void SetUp() override { sim_->clear_commands(); }

    // The commands one operation sent.
    std::vector<std::string> sent_by(const std::function<void()>& op, std::size_t expect) {
        // Cleared here as well as in SetUp, because a table test calls this once per case and each
        // case is compared with the log from its first entry.
        sim_->clear_commands();
        try {
            op();
        } catch (const Error&) {
            // Only the command text matters here.
        }
        // A command without a reply gives the driver nothing to wait for, so the log may lag
        // behind the call. The result of the wait is not checked: when fewer than `expect` lines
        // arrive within two seconds, the short log is returned and the caller's comparison shows
        // what is absent.
        sim_->wait_for_count(expect, 2.0);
        return sim_->commands();
    }

    // Static, because the suite-wide set-up has no test object to store them in. It also lets
    // lambdas without captures use d1_ and d2_ in the case tables further down.
    static sim::SimInstrument* sim_;
    static std::shared_ptr<TamsoSession>* sess_;
    static DriverVSMU* d1_;
    static DriverVSMU* d2_;
};

sim::SimInstrument* DriverOnSim::sim_ = nullptr;
std::shared_ptr<TamsoSession>* DriverOnSim::sess_ = nullptr;
DriverVSMU* DriverOnSim::d1_ = nullptr;
DriverVSMU* DriverOnSim::d2_ = nullptr;

}  // namespace

// Uses a simulator of its own, since the check is about the first line a new session carries and
// the shared one has already been talked to.
TEST(DriverConstruct, ChannelMustBeOneOrTwoAndNothingIsSent) {
    sim::SimInstrument sim;
    auto sess = std::make_shared<TamsoSession>(sim.port());
    // The values lie on both sides of the valid pair, with a negative one added. ADD_FAILURE does
    // not end the test, so one accepted value does not hide the result for the others.
    for (int bad : {0, 3, -1}) {
        try {
            DriverVSMU d(sess, bad);
            ADD_FAILURE() << "channel " << bad << " accepted";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "channel must be 1 or 2");
        }
    }
    DriverVSMU d1(sess, 1), d2(sess, 2);
    EXPECT_EQ(d1.ch(), 1);
    EXPECT_EQ(d2.ch(), 2);
    // Compares addresses: the driver must hand out the very session it was given, not another one
    // on the same port.
    EXPECT_EQ(&d1.sess(), sess.get());
    sess->write("*CLS");  // a marker: nothing may come before it
    ASSERT_TRUE(sim.wait_for_count(1));
    // The marker travels on the same session after both constructions, so a command sent by a
    // constructor would stand ahead of it and break the exact match.
    EXPECT_THAT(sim.commands(), ElementsAre("*CLS"));
}

// One row of the command table. `op` receives both drivers and uses the one whose channel number
// should show in the text. `sent` is the full list in order, and its length also tells sent_by how
// many lines to wait for.
struct CommandCase {
    const char* label;
    std::function<void(DriverVSMU&, DriverVSMU&)> op;  // channel 1, channel 2
    std::vector<std::string> sent;
};

TEST_F(DriverOnSim, EveryCommandHasItsExactText) {
    using D = DriverVSMU;
    // Volts and amps go out with six decimals and an exponent, so -0.0025 becomes -2.500000E-03.
    // NPLC values take a short form instead: 1.0 is sent as 1, 0.1 as 0.1 and 0.00001 as 1e-05. A
    // saturation limit is cut toward zero, 7.9 to 7 and -2.5 to -2. Instrument-wide settings such
    // as :SYST:LFR carry no channel number whichever driver sends them. A temperature count below
    // one still takes one reading, and the fourth argument of measure_vsense does not appear in
    // the command.
    const std::vector<CommandCase> cases = {
        {"reset", [](D& a, D&) { a.reset(); }, {"*RST"}},
        {"cls", [](D& a, D&) { a.cls(); }, {"*CLS"}},
        {"get_idn", [](D& a, D&) { a.get_idn(); }, {"*IDN?"}},
        {"get_last_error", [](D& a, D&) { a.get_last_error(); }, {":SYST:ERR?"}},
        {"opc", [](D& a, D&) { a.opc(); }, {"*OPC?"}},
        {"set_voltage 1.0 ch1", [](D& a, D&) { a.set_voltage(1.0); }, {":SOUR1:VOLT 1.000000E+00"}},
        {"set_voltage -0.0025 ch2", [](D&, D& b) { b.set_voltage(-0.0025); }, {":SOUR2:VOLT -2.500000E-03"}},
        {"set_voltage 0", [](D& a, D&) { a.set_voltage(0.0); }, {":SOUR1:VOLT 0.000000E+00"}},
        {"set_voltage -80", [](D& a, D&) { a.set_voltage(-80.0); }, {":SOUR1:VOLT -8.000000E+01"}},
        {"get_voltage ch2", [](D&, D& b) { b.get_voltage(); }, {":SOUR2:VOLT?"}},
        {"set_current_compliance negative kept", [](D& a, D&) { a.set_current_compliance(-0.001); },
         {":SOUR1:CURR -1.000000E-03"}},
        {"set_current_compliance ch2", [](D&, D& b) { b.set_current_compliance(0.01); },
         {":SOUR2:CURR 1.000000E-02"}},
        {"get_current_compliance", [](D& a, D&) { a.get_current_compliance(); }, {":SOUR1:CURR?"}},
        {"set_negative_compliance", [](D&, D& b) { b.set_negative_compliance(0.002); },
         {":SOUR2:CURR:NEG 2.000000E-03"}},
        {"get_negative_compliance", [](D&, D& b) { b.get_negative_compliance(); }, {":SOUR2:CURR:NEG?"}},
        {"dac_status", [](D& a, D&) { a.dac_status(); }, {":SYST:DAC:STAT?"}},
        {"dac_ok", [](D& a, D&) { a.dac_ok(); }, {":SYST:DAC:STAT?"}},
        {"dac_reconfigure plain", [](D& a, D&) { a.dac_reconfigure(); }, {":SYST:DAC:STAT RECONF"}},
        {"dac_reconfigure hard", [](D& a, D&) { a.dac_reconfigure(true); }, {":SYST:DAC:STAT RESET"}},
        {"set_cc_offset", [](D& a, D&) { a.set_cc_offset(0.0123); }, {":SOUR1:CURR:OFFS 1.230000E-02"}},
        {"get_cc_offset", [](D&, D& b) { b.get_cc_offset(); }, {":SOUR2:CURR:OFFS?"}},
        {"output_on ch2", [](D&, D& b) { b.output_on(); }, {":OUTP2 ON"}},
        {"output_off ch1", [](D& a, D&) { a.output_off(); }, {":OUTP1 OFF"}},
        {"output_off ch2", [](D&, D& b) { b.output_off(); }, {":OUTP2 OFF"}},
        {"is_output_on", [](D&, D& b) { b.is_output_on(); }, {":OUTP2?"}},
        {"sense range auto", [](D&, D& b) { b.set_current_sense_range(std::nullopt); },
         {":SENS2:CURR:RANG:AUTO ON"}},
        {"sense range 1e-05", [](D&, D& b) { b.set_current_sense_range(1e-05); },
         {":SENS2:CURR:RANG 1.000000E-05"}},
        {"sense range zero is a value", [](D& a, D&) { a.set_current_sense_range(0.0); },
         {":SENS1:CURR:RANG 0.000000E+00"}},
        {"get sense range", [](D& a, D&) { a.get_current_sense_range(); }, {":SENS1:CURR:RANG?"}},
        {"set_nplc 1", [](D& a, D&) { a.set_nplc(1.0); }, {":SENS1:CURR:NPLC 1"}},
        {"set_nplc 0.1", [](D& a, D&) { a.set_nplc(0.1); }, {":SENS1:CURR:NPLC 0.1"}},
        {"set_nplc 2.5", [](D& a, D&) { a.set_nplc(2.5); }, {":SENS1:CURR:NPLC 2.5"}},
        {"set_nplc 100", [](D&, D& b) { b.set_nplc(100.0); }, {":SENS2:CURR:NPLC 100"}},
        {"set_nplc 0.01", [](D& a, D&) { a.set_nplc(0.01); }, {":SENS1:CURR:NPLC 0.01"}},
        {"set_nplc 1e-05", [](D& a, D&) { a.set_nplc(1e-05); }, {":SENS1:CURR:NPLC 1e-05"}},
        {"get_nplc", [](D&, D& b) { b.get_nplc(); }, {":SENS2:CURR:NPLC?"}},
        {"set_line_frequency 60", [](D& a, D&) { a.set_line_frequency(60); }, {":SYST:LFR 60"}},
        {"set_line_frequency 50", [](D&, D& b) { b.set_line_frequency(50); }, {":SYST:LFR 50"}},
        {"get_line_frequency", [](D& a, D&) { a.get_line_frequency(); }, {":SYST:LFR?"}},
        {"output-off mode gnd", [](D& a, D&) { a.set_output_off_mode("gnd"); }, {":OUTP:SMOD GND"}},
        {"output-off mode Open", [](D& a, D&) { a.set_output_off_mode("Open"); }, {":OUTP:SMOD OPEN"}},
        {"get_output_off_mode", [](D& a, D&) { a.get_output_off_mode(); }, {":OUTP:SMOD?"}},
        {"get_samples_per_cycle", [](D& a, D&) { a.get_samples_per_cycle(); }, {":SYST:SAMP:CYCL?"}},
        {"autozero on", [](D& a, D&) { a.set_autozero(true); }, {":SYST:AZER:STAT ON"}},
        {"autozero off", [](D&, D& b) { b.set_autozero(false); }, {":SYST:AZER:STAT OFF"}},
        {"get_autozero", [](D& a, D&) { a.get_autozero(); }, {":SYST:AZER:STAT?"}},
        {"set_autozero_nplc", [](D& a, D&) { a.set_autozero_nplc(0.1); }, {":SYST:AZER:NPLC 0.1"}},
        {"get_autozero_nplc", [](D& a, D&) { a.get_autozero_nplc(); }, {":SYST:AZER:NPLC?"}},
        {"measure_current ch2", [](D&, D& b) { b.measure_current(); }, {":MEAS2:CURR?"}},
        {"measure_voltage ch1", [](D& a, D&) { a.measure_voltage(); }, {":MEAS1:VOLT?"}},
        {"set_cal_nplc", [](D& a, D&) { a.set_cal_nplc(4.0); }, {":CAL:NPLC 4"}},
        {"cal_status", [](D& a, D&) { a.cal_status(); }, {":CAL:STAT?"}},
        {"cal_data", [](D& a, D&) { a.cal_data(); }, {":CAL:DATA?"}},
        {"saturation on", [](D& a, D&) { a.set_saturation_enabled(true); }, {":SYST:SAT:STAT ON"}},
        {"saturation off", [](D& a, D&) { a.set_saturation_enabled(false); }, {":SYST:SAT:STAT OFF"}},
        {"get_saturation_enabled", [](D& a, D&) { a.get_saturation_enabled(); }, {":SYST:SAT:STAT?"}},
        {"saturation limit 7.9 cut", [](D& a, D&) { a.set_saturation_limit(7.9); }, {":SYST:SAT:LIMIT 7"}},
        {"saturation limit -2.5 cut toward zero", [](D& a, D&) { a.set_saturation_limit(-2.5); },
         {":SYST:SAT:LIMIT -2"}},
        {"saturation limit 1000", [](D& a, D&) { a.set_saturation_limit(1000); }, {":SYST:SAT:LIMIT 1000"}},
        {"get_saturation_limit", [](D& a, D&) { a.get_saturation_limit(); }, {":SYST:SAT:LIMIT?"}},
        {"opa_faulted ch2", [](D&, D& b) { b.opa_faulted(); }, {":SYST:OPA2:STAT?"}},
        {"opa_enabled ch1", [](D& a, D&) { a.opa_enabled(); }, {":SYST:OPA1:ENAB?"}},
        {"opa protection on", [](D& a, D&) { a.set_opa_protection(true); }, {":SYST:OPA:PROT ON"}},
        {"opa protection off", [](D&, D& b) { b.set_opa_protection(false); }, {":SYST:OPA:PROT OFF"}},
        {"get_opa_protection", [](D& a, D&) { a.get_opa_protection(); }, {":SYST:OPA:PROT?"}},
        {"compliance mode soft ch2", [](D&, D& b) { b.set_compliance_mode("soft"); }, {":SOUR2:CURR:MODE SOFT"}},
        {"compliance mode Hw ch1", [](D& a, D&) { a.set_compliance_mode("Hw"); }, {":SOUR1:CURR:MODE HW"}},
        {"get_compliance_mode", [](D&, D& b) { b.get_compliance_mode(); }, {":SOUR2:CURR:MODE?"}},
        {"compliance_state", [](D& a, D&) { a.compliance_state(); }, {":STAT:COMP1?"}},
        {"ceiling_volts", [](D&, D& b) { b.ceiling_volts(); }, {":SOUR2:VOLT:CEIL?"}},
        {"read_iv ch2", [](D&, D& b) { b.read_iv(); }, {":READ2?"}},
        {"read_iv ch1", [](D& a, D&) { a.read_iv(); }, {":READ1?"}},
        {"measure_vsense", [](D& a, D&) { a.measure_vsense(0.0, -2.0, 2.0); },
         {":MEAS1:VSEN? 0.000000E+00,-2.000000E+00,2.000000E+00"}},
        {"measure_vsense ch2", [](D&, D& b) { b.measure_vsense(1.25, -0.5, 12.0, 2.0); },
         {":MEAS2:VSEN? 1.250000E+00,-5.000000E-01,1.200000E+01"}},
        {"rezero ch1", [](D& a, D&) { a.rezero(); }, {":CAL1:REZERO"}},
        {"drift ch2", [](D&, D& b) { b.drift(); }, {":CAL2:DRIFT?"}},
        {"get_temperature 3", [](D& a, D&) { a.get_temperature(3); },
         {":SYST:TEMP?", ":SYST:TEMP?", ":SYST:TEMP?"}},
        {"get_temperature 0 takes one", [](D& a, D&) { a.get_temperature(0); }, {":SYST:TEMP?"}},
        {"get_temperature -4 takes one", [](D& a, D&) { a.get_temperature(-4); }, {":SYST:TEMP?"}},
        {"get_temperature default 16", [](D& a, D&) { a.get_temperature(); },
         std::vector<std::string>(16, ":SYST:TEMP?")},
        {"apply_compliance symmetric", [](D& a, D&) { apply_compliance(a, 0.01); },
         {":SOUR1:CURR 1.000000E-02"}},
        {"apply_compliance asymmetric", [](D& a, D&) { apply_compliance(a, 0.01, 0.002); },
         {":SOUR1:CURR 1.000000E-02", ":SOUR1:CURR:NEG 2.000000E-03"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The comparison covers number, order and text of the lines, so asymmetric compliance must
        // send the positive side before the negative one.
        EXPECT_THAT(sent_by([&] { c.op(*d1_, *d2_); }, c.sent.size()), ElementsAreArray(c.sent));
    }
    // The simulator is used again by the following tests and SetUp leaves its outputs alone, so
    // both are switched off here.
    d1_->output_off();
    d2_->output_off();
}

// One row of a reply table: the simulator is told to answer `command` with `reply`, and `op` turns
// what the driver returns into text. `expected` is either that text or the "Type: message" form
// from outcome, so good and refused replies share one table.
struct ReplyCase {
    const char* label;
    std::string command;  // the command to answer
    std::string reply;    // the reply line
    std::function<std::string(DriverVSMU&)> op;
    std::string expected;
};

TEST_F(DriverOnSim, RepliesAreConvertedAsTheirKindSays) {
    using D = DriverVSMU;
    // The rows fix how strict each kind is. A flag is true for exactly "1", so ON, yes and 1.0 all
    // read as false without an error. A whole number may have a sign but no point or exponent: +2
    // is taken, 50.0 and 4e2 are refused. The value 9.91E+37 stays an ordinary number here. AUTO
    // must be upper case, while NONE for the ceiling may be in either case. read_iv needs two
    // fields and ignores a third. In a long quoted reply the two quote marks count toward
    // EXCERPT_CHARS, which leaves EXCERPT_CHARS - 2 characters of the reply before the ellipsis.
    const std::vector<ReplyCase> cases = {
        // raw
        {"idn raw", "*IDN?", "Tamso,VSMU, 0042 ,v0.2.50", [](D& d) { return show(d.get_idn()); },
         "'Tamso,VSMU, 0042 ,v0.2.50'"},
        {"error raw", ":SYST:ERR?", "E202,Compliance out of range", [](D& d) { return show(d.get_last_error()); },
         "'E202,Compliance out of range'"},
        {"opc raw", "*OPC?", "1", [](D& d) { return show(d.opc(2.0)); }, "'1'"},
        {"dac reconfigure raw", ":SYST:DAC:STAT RECONF", "OK,2,SELFTEST=PASS/PASS,0x1",
         [](D& d) { return show(d.dac_reconfigure()); }, "'OK,2,SELFTEST=PASS/PASS,0x1'"},
        // real
        {"real exponent", ":SOUR1:VOLT?", "1.500000E+00", [](D& d) { return show(d.get_voltage()); }, "1.5"},
        {"real negative", ":SOUR1:CURR?", "-1e-3", [](D& d) { return show(d.get_current_compliance()); }, "-0.001"},
        {"real nan word", ":MEAS1:CURR?", "nan", [](D& d) { return show(d.measure_current()); }, "nan"},
        {"real inf word", ":MEAS1:VOLT?", "-Infinity", [](D& d) { return show(d.measure_voltage()); }, "-inf"},
        {"real missing reading", ":MEAS1:CURR?", "9.91E+37", [](D& d) { return show(d.measure_current()); },
         "9.91e+37"},
        {"real not a number", ":SOUR1:VOLT?", "abc", [](D& d) { return show(d.get_voltage()); },
         "ValueError: could not convert string to float: 'abc'"},
        {"real two fields", ":SENS1:CURR:NPLC?", "1,2", [](D& d) { return show(d.get_nplc()); },
         "ValueError: could not convert string to float: '1,2'"},
        // A long reply is quoted by its start, never whole.
        {"real long reply", ":SOUR1:VOLT?", std::string(300, 'x'), [](D& d) { return show(d.get_voltage()); },
         "ValueError: could not convert string to float: '" + std::string(EXCERPT_CHARS - 2, 'x') + "'\u2026"},
        {"real autozero nplc", ":SYST:AZER:NPLC?", "0.1", [](D& d) { return show(d.get_autozero_nplc()); }, "0.1"},
        {"real cc offset", ":SOUR1:CURR:OFFS?", "2.5E-04", [](D& d) { return show(d.get_cc_offset()); }, "0.00025"},
        {"real negative compliance", ":SOUR1:CURR:NEG?", "4.000000E-03",
         [](D& d) { return show(d.get_negative_compliance()); }, "0.004"},
        // sense range
        {"range AUTO", ":SENS1:CURR:RANG?", "AUTO", [](D& d) { return show(d.get_current_sense_range()); }, "None"},
        {"range value", ":SENS1:CURR:RANG?", "1.000000E-05",
         [](D& d) { return show(d.get_current_sense_range()); }, "1e-05"},
        {"range lower-case auto", ":SENS1:CURR:RANG?", "auto",
         [](D& d) { return show(d.get_current_sense_range()); },
         "ValueError: could not convert string to float: 'auto'"},
        // whole
        {"whole 50", ":SYST:LFR?", "50", [](D& d) { return show(d.get_line_frequency()); }, "50"},
        {"whole 50.0", ":SYST:LFR?", "50.0", [](D& d) { return show(d.get_line_frequency()); },
         "ValueError: invalid literal for int() with base 10: '50.0'"},
        {"whole exponent", ":SYST:SAMP:CYCL?", "4e2", [](D& d) { return show(d.get_samples_per_cycle()); },
         "ValueError: invalid literal for int() with base 10: '4e2'"},
        {"whole long reply", ":SYST:LFR?", "5" + std::string(299, '0'), [](D& d) { return show(d.get_line_frequency()); },
         "ValueError: invalid literal for int() with base 10: '5" + std::string(EXCERPT_CHARS - 3, '0') + "'\u2026"},
        {"whole signed", ":STAT:COMP1?", "+2", [](D& d) { return show(d.compliance_state()); }, "2"},
        {"whole saturation limit", ":SYST:SAT:LIMIT?", "1000", [](D& d) { return show(d.get_saturation_limit()); },
         "1000"},
        // flag
        {"flag 1", ":OUTP1?", "1", [](D& d) { return show(d.is_output_on()); }, "True"},
        {"flag 0", ":OUTP1?", "0", [](D& d) { return show(d.is_output_on()); }, "False"},
        {"flag ON", ":OUTP1?", "ON", [](D& d) { return show(d.is_output_on()); }, "False"},
        {"flag 1.0", ":OUTP1?", "1.0", [](D& d) { return show(d.is_output_on()); }, "False"},
        {"flag autozero", ":SYST:AZER:STAT?", "1", [](D& d) { return show(d.get_autozero()); }, "True"},
        {"flag saturation", ":SYST:SAT:STAT?", "0", [](D& d) { return show(d.get_saturation_enabled()); }, "False"},
        {"flag opa fault", ":SYST:OPA1:STAT?", "1", [](D& d) { return show(d.opa_faulted()); }, "True"},
        {"flag opa enabled", ":SYST:OPA1:ENAB?", "yes", [](D& d) { return show(d.opa_enabled()); }, "False"},
        {"flag protection", ":SYST:OPA:PROT?", "1", [](D& d) { return show(d.get_opa_protection()); }, "True"},
        // DAC self-test
        {"dac ok", ":SYST:DAC:STAT?", "OK,1,SELFTEST=PASS/PASS,0x3C", [](D& d) { return show(d.dac_ok()); },
         "True"},
        {"dac fail", ":SYST:DAC:STAT?", "FAIL,3,SELFTEST=FAIL/PASS,0x00", [](D& d) { return show(d.dac_ok()); },
         "False"},
        {"dac lower-case ok", ":SYST:DAC:STAT?", "ok,1", [](D& d) { return show(d.dac_ok()); }, "False"},
        // ceiling
        {"ceiling NONE", ":SOUR1:VOLT:CEIL?", "NONE", [](D& d) { return show(d.ceiling_volts()); }, "None"},
        {"ceiling none", ":SOUR1:VOLT:CEIL?", "none", [](D& d) { return show(d.ceiling_volts()); }, "None"},
        {"ceiling value", ":SOUR1:VOLT:CEIL?", "2.5", [](D& d) { return show(d.ceiling_volts()); }, "2.5"},
        {"ceiling garbage", ":SOUR1:VOLT:CEIL?", "N/A", [](D& d) { return show(d.ceiling_volts()); },
         "ValueError: could not convert string to float: 'N/A'"},
        // read_iv
        {"iv pair", ":READ1?", "1.000000E+00,2.500000E-03",
         [](D& d) { auto p = d.read_iv(); return show(p.first) + "," + show(p.second); }, "1.0,0.0025"},
        {"iv missing readings stay numbers", ":READ1?", "9.91E+37,9.91E+37",
         [](D& d) { auto p = d.read_iv(); return show(p.first) + "," + show(p.second); }, "9.91e+37,9.91e+37"},
        {"iv three fields", ":READ1?", "1.5,-2e-6,7",
         [](D& d) { auto p = d.read_iv(); return show(p.first) + "," + show(p.second); }, "1.5,-2e-06"},
        {"iv one field", ":READ1?", "1.5",
         [](D& d) { auto p = d.read_iv(); return show(p.first) + "," + show(p.second); },
         "IndexError: list index out of range"},
        {"iv bad voltage", ":READ1?", "x,1",
         [](D& d) { auto p = d.read_iv(); return show(p.first) + "," + show(p.second); },
         "ValueError: could not convert string to float: 'x'"},
        {"iv bad current", ":READ1?", "1,",
         [](D& d) { auto p = d.read_iv(); return show(p.first) + "," + show(p.second); },
         "ValueError: could not convert string to float: ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The scripted reply is tied to the exact command text. A driver that sent a slightly
        // different command would get some other answer, and the result would no longer match.
        sim_->script_reply(c.command, c.reply);
        EXPECT_EQ(outcome([&] { return c.op(*d1_); }), c.expected);
        // The log is not cleared between the cases, so the check looks at its last entry. No wait
        // is needed, because each operation in this table has read its reply by the time it
        // returns or throws.
        EXPECT_EQ(sim_->commands().back(), c.command);
    }
}

namespace {
// The record's JSON shows all fields in one string, with null for a missing reading. One
// comparison then covers the values, the key names and their order.
std::string show_vsense(const VsenseResult& r) { return write_json(r.to_record()); }
}  // namespace

// Checks how the one-line answer of the search is split and converted, including when a missing
// reading becomes null and which malformed answers are refused.
TEST_F(DriverOnSim, ZeroCurrentSearchReplies) {
    // The arguments are part of the scripted command, so this text must agree with the call
    // measure_vsense(0.0, -2.0, 2.0, 2.0) in the loop, digit for digit.
    const std::string cmd = ":MEAS1:VSEN? 0.000000E+00,-2.000000E+00,2.000000E+00";
    struct Case {
        const char* label;
        std::string reply;
        std::string expected;
    };
    // Exactly six fields are accepted; five or seven give a TamsoError that quotes the reply and
    // names the command without its arguments. Unlike measure_current, this reply turns 9.91E+37,
    // its negative and NaN into null. The two counts must be whole, so 12.0 is refused, although
    // blanks around them are allowed. The status is trimmed and upper-cased: "  nonull " becomes
    // NONULL.
    const std::vector<Case> cases = {
        {"six fields", "1.234,2e-12,1.5e6,12,340,OK",
         R"({"v": 1.234, "i": 2e-12, "r_fit": 1500000.0, "iterations": 12, "ms": 340, "status": "OK"})"},
        {"status trimmed and upper-cased", "0.5,0,100, 3 , 7 ,  nonull ",
         R"({"v": 0.5, "i": 0.0, "r_fit": 100.0, "iterations": 3, "ms": 7, "status": "NONULL"})"},
        {"missing voltage", "9.91E+37,1e-9,2e3,40,900,OPEN",
         R"({"v": null, "i": 1e-09, "r_fit": 2000.0, "iterations": 40, "ms": 900, "status": "OPEN"})"},
        {"NaN words and negative missing value", "nan,-9.91E+37,NaN,0,1,off",
         R"({"v": null, "i": null, "r_fit": null, "iterations": 0, "ms": 1, "status": "OFF"})"},
        {"five fields", "1,2,3,4,5", "TamsoError: :MEAS1:VSEN? answered '1,2,3,4,5'"},
        {"seven fields", "1,2,3,4,5,OK,9", "TamsoError: :MEAS1:VSEN? answered '1,2,3,4,5,OK,9'"},
        {"status only", "1.5,OK", "TamsoError: :MEAS1:VSEN? answered '1.5,OK'"},
        {"bad voltage", "v,2,3,4,5,OK", "ValueError: could not convert string to float: 'v'"},
        {"bad resistance", "1,2,?,4,5,OK", "ValueError: could not convert string to float: '?'"},
        {"fractional iteration count", "1,2,3,12.0,5,OK",
         "ValueError: invalid literal for int() with base 10: '12.0'"},
        {"bad milliseconds", "1,2,3,4,5ms,OK", "ValueError: invalid literal for int() with base 10: '5ms'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim_->script_reply(cmd, c.reply);
        EXPECT_EQ(outcome([&] { return show_vsense(d1_->measure_vsense(0.0, -2.0, 2.0, 2.0)); }), c.expected);
    }
    // The same refusal through channel 2, since the message has to carry the number of the channel
    // asked and not a fixed 1.
    sim_->script_reply(":MEAS2:VSEN? 0.000000E+00,0.000000E+00,1.000000E+00", "1,2,3,4,5");
    EXPECT_EQ(outcome([&] { return show_vsense(d2_->measure_vsense(0.0, 0.0, 1.0, 2.0)); }),
              "TamsoError: :MEAS2:VSEN? answered '1,2,3,4,5'");
}

// Both replies are read leniently: a malformed one gives a reason word or an empty result where
// most other queries would throw.
TEST_F(DriverOnSim, ZeroRefreshAndDriftReplies) {
    struct Case {
        std::string reply;
        std::string expected;
    };
    // Prints both fields, so a case also proves that the other one is empty: an applied value
    // comes with no reason, and a reason comes with no value.
    auto show_rezero = [](const RezeroResult& r) { return show(r.applied_na) + " " + show(r.reason); };
    // The first field must be exactly REZERO, otherwise the reason is 'unknown', also for lower
    // case. With fewer than three fields the reason is 'FAIL'. With FAIL in the second field, the
    // third is passed on as the reason. In the remaining forms the third is read as a number, and
    // 'parse' says that this did not work. Fields are not trimmed: in "REZERO, FAIL, RATE" the
    // second one is " FAIL" with its blank, so the row ends as 'parse'.
    const std::vector<Case> rezero = {
        {"REZERO,OK,0.012", "0.012 None"},
        {"REZERO,APPLIED,-1.5", "-1.5 None"},
        {"REZERO,FAIL,RATE", "None 'RATE'"},
        {"REZERO,FAIL,ABS", "None 'ABS'"},
        {"REZERO", "None 'FAIL'"},
        {"REZERO,FAIL", "None 'FAIL'"},
        {"REZERO,OK", "None 'FAIL'"},
        {"REZERO,OK,abc", "None 'parse'"},
        {"REZERO, FAIL, RATE", "None 'parse'"},
        {"ZERO,OK,0.1", "None 'unknown'"},
        {"rezero,OK,0.1", "None 'unknown'"},
        {"E100,Unknown command", "None 'unknown'"},
    };
    for (const auto& c : rezero) {
        SCOPED_TRACE(c.reply);
        sim_->script_reply(":CAL1:REZERO", c.reply);
        EXPECT_EQ(outcome([&] { return show_rezero(d1_->rezero()); }), c.expected);
    }
    // An empty result prints as a single None, which keeps it apart from a result whose fields
    // happen to be zero, such as "1.0 0.0 'ABS'".
    auto show_drift = [](const std::optional<DriftResult>& r) {
        if (!r) return std::string("None");
        return show(r->applied_na) + " " + show(r->age_s) + " " + show(r->guard);
    };
    // The second field arrives in milliseconds and is returned in seconds, so 1500 gives 1.5 and
    // 250 gives 0.25. Without a third field the guard is 'OK', and a fourth is ignored. One field
    // alone, or a value or age that is not a number, gives an empty result, the same as the word
    // NONE.
    const std::vector<Case> drift = {
        {"NONE", "None"},
        {"0.5,1500", "0.5 1.5 'OK'"},
        {"-0.25,250,RATE", "-0.25 0.25 'RATE'"},
        {"1,0,ABS,extra", "1.0 0.0 'ABS'"},
        {"0.5", "None"},
        {"x,1500", "None"},
        {"0.5,soon", "None"},
        {"none", "None"},
    };
    for (const auto& c : drift) {
        SCOPED_TRACE(c.reply);
        sim_->script_reply(":CAL2:DRIFT?", c.reply);
        EXPECT_EQ(outcome([&] { return show_drift(d2_->drift()); }), c.expected);
    }
}

TEST_F(DriverOnSim, TemperatureIsTheMeanAndNeverFails) {
    // Replies scripted for the same command queue up and are used one per query. The mean is (40.0
    // + 41.0 + 42.5) / 3 = 123.5 / 3, printed with all its digits.
    for (const char* r : {"40.0", "41.0", "42.5"}) sim_->script_reply(":SYST:TEMP?", r);
    EXPECT_EQ(show(d1_->get_temperature(3)), "41.166666666666664");

    // The three scripted replies are used up by now, so the simulator answers from its own
    // temperature. All 16 default readings are equal and the mean is that same value.
    sim_->set_temperature(38.5);
    EXPECT_EQ(show(d2_->get_temperature()), "38.5");

    // A reply that is not a number ends the readings.
    sim_->script_reply(":SYST:TEMP?", "40.0");
    // Queued behind the 40.0, with the unreadable reply third, so that two good readings come
    // before the end.
    sim_->script_reply(":SYST:TEMP?", "42.0");
    sim_->script_reply(":SYST:TEMP?", "hot");
    sim_->clear_commands();
    // The readings taken before the bad reply still count: (40.0 + 42.0) / 2 = 41.0, divided by
    // the two good ones and not by the 16 asked for.
    EXPECT_EQ(show(d1_->get_temperature(16)), "41.0");
    // Two good queries and the failing one. The remaining 13 are not sent, which shows that the
    // loop stops and does not skip ahead.
    EXPECT_EQ(sim_->commands().size(), 3u);

    // Here the very first reading fails, so there is nothing to average. The result is an empty
    // optional, not an exception or a zero that could pass for a temperature.
    sim_->script_reply(":SYST:TEMP?", "E100,Unknown command");
    EXPECT_EQ(show(d1_->get_temperature()), "None");
}

// These arguments are refused by the driver itself, before the session is used, so the
// instrument's error queue plays no part in it.
TEST_F(DriverOnSim, WordAndFrequencyChecksSendNothing) {
    struct Case {
        const char* label;
        std::function<void()> op;
        std::string message;
    };
    // The word is upper-cased before it is compared and quoted, which is why 'float' comes back as
    // 'FLOAT'. It is not trimmed, so " gnd" is refused with its blank shown, and the empty word is
    // refused too.
    const std::vector<Case> cases = {
        {"frequency 55", [] { d1_->set_line_frequency(55); }, "line frequency must be 50 or 60, got 55"},
        {"frequency 0", [] { d1_->set_line_frequency(0); }, "line frequency must be 50 or 60, got 0"},
        {"frequency -60", [] { d1_->set_line_frequency(-60); }, "line frequency must be 50 or 60, got -60"},
        {"off mode float", [] { d1_->set_output_off_mode("float"); },
         "output-off mode must be GND or OPEN, got 'FLOAT'"},
        {"off mode with blank", [] { d1_->set_output_off_mode(" gnd"); },
         "output-off mode must be GND or OPEN, got ' GND'"},
        {"off mode empty", [] { d1_->set_output_off_mode(""); }, "output-off mode must be GND or OPEN, got ''"},
        {"compliance mode auto", [] { d2_->set_compliance_mode("auto"); },
         "compliance mode must be HW or SOFT, got 'AUTO'"},
        {"compliance mode soft!", [] { d2_->set_compliance_mode("soft!"); },
         "compliance mode must be HW or SOFT, got 'SOFT!'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim_->clear_commands();
        try {
            c.op();
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The log was cleared just before the call, so a command found here would come from the
        // refused operation.
        EXPECT_TRUE(sim_->commands().empty());
    }
}

// A NaN or an infinity has no meaning in a command, so each setter has to refuse it by name before
// it writes. The message names the method and the argument at fault.
TEST_F(DriverOnSim, NonFiniteNumbersAreNeverSent) {
    struct Case {
        const char* label;
        std::function<void()> op;
        std::string message;
        // Empty in all the rows, also for apply_compliance with a good positive side and a NaN
        // negative side. Both sides are therefore checked before the first is sent, and a refusal
        // cannot leave the instrument with half of a new setting.
        std::vector<std::string> sent;  // what may go out before the refusal
    };
    // The limit 1e300 is finite and passes the first check, but its whole part does not fit a
    // 64-bit integer, so it has a message of its own. For apply_compliance the message names that
    // function and its own arguments, not the setter it would have called.
    const std::vector<Case> cases = {
        {"voltage nan", [] { d1_->set_voltage(kNaN); }, "set_voltage: v must be a finite number, got nan", {}},
        {"voltage inf", [] { d2_->set_voltage(kInf); }, "set_voltage: v must be a finite number, got inf", {}},
        {"compliance -inf", [] { d1_->set_current_compliance(-kInf); },
         "set_current_compliance: i_amps must be a finite number, got -inf", {}},
        {"negative compliance nan", [] { d1_->set_negative_compliance(kNaN); },
         "set_negative_compliance: i_amps must be a finite number, got nan", {}},
        {"offset inf", [] { d1_->set_cc_offset(kInf); }, "set_cc_offset: volts must be a finite number, got inf", {}},
        {"range nan", [] { d1_->set_current_sense_range(kNaN); },
         "set_current_sense_range: range_a must be a finite number, got nan", {}},
        {"nplc inf", [] { d1_->set_nplc(kInf); }, "set_nplc: nplc must be a finite number, got inf", {}},
        {"autozero nplc nan", [] { d1_->set_autozero_nplc(kNaN); },
         "set_autozero_nplc: nplc must be a finite number, got nan", {}},
        {"cal nplc nan", [] { d1_->set_cal_nplc(kNaN); }, "set_cal_nplc: nplc must be a finite number, got nan", {}},
        {"saturation limit nan", [] { d1_->set_saturation_limit(kNaN); },
         "set_saturation_limit: n must be a finite number, got nan", {}},
        {"saturation limit beyond 64 bits", [] { d1_->set_saturation_limit(1e300); },
         "set_saturation_limit: n must be a whole number within the 64-bit range, got 1e+300", {}},
        {"vsense start", [] { d1_->measure_vsense(kNaN, -1, 1); },
         "measure_vsense: v_start must be a finite number, got nan", {}},
        {"vsense low", [] { d1_->measure_vsense(0, -kInf, 1); },
         "measure_vsense: v_lo must be a finite number, got -inf", {}},
        {"vsense high", [] { d1_->measure_vsense(0, -1, kInf); },
         "measure_vsense: v_hi must be a finite number, got inf", {}},
        {"apply_compliance negative side", [] { apply_compliance(*d1_, 0.01, kNaN); },
         "apply_compliance: neg_compliance must be a finite number, got nan", {}},
        {"apply_compliance symmetric side", [] { apply_compliance(*d1_, kInf, 0.002); },
         "apply_compliance: compliance must be a finite number, got inf", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim_->clear_commands();
        try {
            c.op();
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // A marker command: everything sent before it has arrived.
        d1_->cls();
        // The expected log is what the case allows plus the marker. Because the marker is sent
        // last on the same line, a forbidden command would stand before it and could not arrive
        // unnoticed after the comparison.
        std::vector<std::string> expected = c.sent;
        expected.push_back("*CLS");
        ASSERT_TRUE(sim_->wait_for_count(expected.size()));
        EXPECT_THAT(sim_->commands(), ElementsAreArray(expected));
    }
}

TEST_F(DriverOnSim, AgainstTheFirmwareModel) {
    // The simulated firmware refuses a compliance above the maximum and
    // keeps the previous value; the driver reads that back unconverted.
    while (d1_->get_last_error().rfind("E000", 0) != 0) {
    }
    // A value the firmware accepts comes first, so that there is a known previous value to fall
    // back to when the next one is refused.
    d1_->set_current_compliance(0.01);
    // 30 mA is above the 25 mA maximum, yet the driver sends it without an exception:
    // set_current_compliance checks that the number is finite, not that it is in range. The
    // refusal shows up only in the read-back and in the error queue.
    d1_->set_current_compliance(0.03);
    EXPECT_EQ(show(d1_->get_current_compliance()), "0.01");
    EXPECT_EQ(d1_->get_last_error().substr(0, 4), "E202");
    // Reading an error takes it off the queue. Since the queue was drained at the start, the
    // refused compliance must have left exactly one entry.
    EXPECT_EQ(d1_->get_last_error(), "E000,No error");
    // A reading of the default 1 kOhm load.
    d1_->set_voltage(1.0);
    d1_->output_on();
    // 1 V across 1 kOhm is 1 mA, well below the 10 mA compliance still in force, so the reading is
    // not clamped. The tolerances are one percent of each value: 10 mV and 10 uA.
    auto [v, i] = d1_->read_iv();
    EXPECT_NEAR(v, 1.0, 0.01);
    EXPECT_NEAR(i, 1e-3, 1e-5);
    EXPECT_TRUE(d1_->is_output_on());
    d1_->output_off();
    EXPECT_FALSE(d1_->is_output_on());
    // The simulator outlives this test, so channel 1 is given the full 25 mA again and does not
    // keep the 10 mA set above.
    d1_->set_current_compliance(0.025);
}

// ---- Amplifier-protection policy --------------------------------------------------

namespace {
// Records what a policy tells its listener, one entry per call, with the decision and the
// compliance recorded for each channel.
struct Heard {
    std::vector<std::pair<bool, std::map<int, std::optional<double>>>> calls;
    OpaProtectionPolicy::Listener listener() {
        // The function captures this object's address, so the Heard must stay where it is for as
        // long as the policy may call it. The map is taken by value, which makes it this
        // function's own to move into the list.
        return [this](bool armed, std::map<int, std::optional<double>> cc) {
            calls.emplace_back(armed, std::move(cc));
        };
    }
};
// Keeps the lines that begin with the protection command, in their order, and so sets aside the
// compliance writes and queries around them. The query form with a question mark has the same
// beginning and would be kept too.
std::vector<std::string> protection_commands(const std::vector<std::string>& cmds) {
    std::vector<std::string> out;
    for (const auto& c : cmds)
        if (c.rfind(":SYST:OPA:PROT", 0) == 0) out.push_back(c);
    return out;
}
}  // namespace

// Tests the decision alone, on a policy without session or instrument. wants_armed answers even
// though the policy is not enabled.
TEST(OpaPolicy, WantsArmedFollowsTheLimit) {
    OpaProtectionPolicy p;
    EXPECT_EQ(p.limit_a, OPA_PROT_CC_LIMIT_A);
    EXPECT_FALSE(p.enabled);
    // `armed` has three states: empty until a decision has been sent, then true or false for the
    // last one that was.
    EXPECT_FALSE(p.armed.has_value());
    // With no compliance recorded for either channel nothing exceeds the limit, so the answer is
    // to arm.
    EXPECT_TRUE(p.wants_armed());
    // The limit itself still counts as within: 0.005 arms, and 0.0051 a few lines on does not.
    p.cc[1] = 0.005;
    EXPECT_TRUE(p.wants_armed());
    p.cc[1] = 0.0051;
    EXPECT_FALSE(p.wants_armed());
    // An empty entry is skipped, as if the channel had no record. The 20 mA on channel 2 alone
    // then decides, so one channel over the limit is enough to release.
    p.cc[1] = std::nullopt;
    p.cc[2] = 0.02;
    EXPECT_FALSE(p.wants_armed());
    // The same 20 mA under a limit of 30 mA arms again, so the comparison uses the policy's own
    // limit and not the constant.
    OpaProtectionPolicy wide(0.03);
    wide.cc[2] = 0.02;
    EXPECT_TRUE(wide.wants_armed());
}

TEST(OpaPolicy, DisabledPolicyRecordsButSendsNothing) {
    sim::SimInstrument sim;
    auto sess = std::make_shared<TamsoSession>(sim.port());
    DriverVSMU d1(sess, 1), d2(sess, 2);
    // Both drivers share one policy, made on first use.
    EXPECT_EQ(&d1._opa_policy(), &d2._opa_policy());
    // 20 mA is over the limit, so an enabled policy would have something to decide here. Disabled,
    // it takes the record and leaves the line alone.
    d1.set_current_compliance(0.02);
    d2.set_current_compliance(-0.004);
    d2.set_negative_compliance(0.002);  // can only raise what is recorded
    OpaProtectionPolicy& pol = d1._opa_policy();
    EXPECT_EQ(show(pol.cc[1]), "0.02");
    // The record holds the magnitude, 0.004 for a setting of -0.004, while the command itself
    // keeps the sign. The negative side's 0.002 is smaller and has not changed it.
    EXPECT_EQ(show(pol.cc[2]), "0.004");
    d2.set_negative_compliance(0.008);
    EXPECT_EQ(show(pol.cc[2]), "0.008");
    d1.set_opa_protection(true);  // past the policy: changes none of its fields
    EXPECT_FALSE(pol.enabled);
    EXPECT_FALSE(pol.armed.has_value());
    // Four compliance settings and one explicit protection command make five. The exact match
    // after it shows that the policy added no line of its own.
    ASSERT_TRUE(sim.wait_for_count(5));
    EXPECT_THAT(sim.commands(),
                ElementsAre(":SOUR1:CURR 2.000000E-02", ":SOUR2:CURR -4.000000E-03", ":SOUR2:CURR:NEG 2.000000E-03",
                            ":SOUR2:CURR:NEG 8.000000E-03", ":SYST:OPA:PROT ON"));
}

TEST(OpaPolicy, EnablingSeedsFromTheInstrumentAndSendsOnce) {
    sim::SimInstrument sim;
    auto sess = std::make_shared<TamsoSession>(sim.port());
    DriverVSMU d1(sess, 1), d2(sess, 2);
    Heard heard;

    // The present compliances are scripted so that the seeds do not depend on what the simulator
    // starts with. Both lie under the limit, which makes the first decision "armed".
    sim.script_reply(":SOUR1:CURR?", "1.000000E-03");
    sim.script_reply(":SOUR2:CURR?", "1.000000E-03");
    // Through channel 2's driver: both channels are still seeded.
    OpaProtectionPolicy& pol = d2.enable_opa_protection_policy(OPA_PROT_CC_LIMIT_A, heard.listener());
    EXPECT_EQ(&pol, &d1._opa_policy());
    EXPECT_TRUE(pol.enabled);
    EXPECT_EQ(pol.armed, std::optional<bool>(true));
    // Enabling calls the listener once, after both channels are seeded. A call per channel would
    // show up here as two entries.
    ASSERT_EQ(heard.calls.size(), 1u);
    EXPECT_TRUE(heard.calls[0].first);
    EXPECT_EQ(show(heard.calls[0].second[1]), "0.001");
    EXPECT_EQ(show(heard.calls[0].second[2]), "0.001");
    ASSERT_TRUE(sim.wait_for_count(3));
    // Both queries come before the protection command, so the first decision rests on the values
    // of both channels.
    EXPECT_THAT(sim.commands(), ElementsAre(":SOUR1:CURR?", ":SOUR2:CURR?", ":SYST:OPA:PROT ON"));
    EXPECT_TRUE(sim.instrument().opa_protection);

    // A setting that leaves the decision unchanged sends nothing.
    sim.clear_commands();
    // 2 mA is still within the 5 mA limit, so the decision stays as it was. Neither a protection
    // command nor a listener call follows.
    d1.set_current_compliance(0.002);
    EXPECT_EQ(heard.calls.size(), 1u);
    // Over the limit: released; back within it: armed again.
    d1.set_current_compliance(0.01);
    // set_current_compliance replaces the record, so the 10 mA is forgotten and 1 mA arms again.
    // Keeping the larger value here would leave protection released for good.
    d1.set_current_compliance(0.001);
    ASSERT_TRUE(sim.wait_for_count(5));
    // Each protection command follows the compliance that caused it, whether it releases or arms.
    // The first setting has none behind it.
    EXPECT_THAT(sim.commands(),
                ElementsAre(":SOUR1:CURR 2.000000E-03", ":SOUR1:CURR 1.000000E-02", ":SYST:OPA:PROT OFF",
                            ":SOUR1:CURR 1.000000E-03", ":SYST:OPA:PROT ON"));
    ASSERT_EQ(heard.calls.size(), 3u);
    EXPECT_FALSE(heard.calls[1].first);
    EXPECT_EQ(show(heard.calls[1].second[1]), "0.01");
    EXPECT_TRUE(heard.calls[2].first);

    // The negative side raises the record and may release protection.
    sim.clear_commands();
    // Starts the record at 4 mA. The negative 2 mA is smaller and leaves it there; the negative 8
    // mA raises it above the 5 mA limit and releases protection.
    d1.set_current_compliance(0.004);
    d1.set_negative_compliance(0.002);
    EXPECT_EQ(show(pol.cc[1]), "0.004");
    d1.set_negative_compliance(0.008);
    EXPECT_EQ(show(pol.cc[1]), "0.008");
    EXPECT_EQ(pol.armed, std::optional<bool>(false));
    // Three settings and a single protection command: only the step to 8 mA changed the decision.
    ASSERT_TRUE(sim.wait_for_count(4));
    EXPECT_EQ(protection_commands(sim.commands()), std::vector<std::string>{":SYST:OPA:PROT OFF"});
    // The listener got copies: later changes do not reach them.
    pol.cc[1] = 0.0;
    EXPECT_EQ(show(heard.calls.back().second[1]), "0.008");
}

// Enables the same policy four times with different seeds, and follows both the record and the
// commands sent.
TEST(OpaPolicy, SeedingCasesAndRepeatedEnable) {
    sim::SimInstrument sim;
    auto sess = std::make_shared<TamsoSession>(sim.port());
    DriverVSMU d1(sess, 1);

    // Channel 2 holds 10 mA: protection released.
    sim.script_reply(":SOUR1:CURR?", "1.000000E-03");
    sim.script_reply(":SOUR2:CURR?", "1.000000E-02");
    EXPECT_EQ(d1.enable_opa_protection_policy().armed, std::optional<bool>(false));

    // A non-number for channel 1 records no value; a negative seed counts
    // as its magnitude.
    sim.script_reply(":SOUR1:CURR?", "E100,Unknown command");
    sim.script_reply(":SOUR2:CURR?", "-3.000000E-03");
    // Enabling again seeds afresh: the 0.001 recorded for channel 1 by the first call is replaced
    // by an empty entry, not kept. Channel 2's 3 mA then decides alone, and protection is armed.
    OpaProtectionPolicy& pol = d1.enable_opa_protection_policy();
    EXPECT_FALSE(pol.cc[1].has_value());
    EXPECT_EQ(show(pol.cc[2]), "0.003");
    EXPECT_EQ(pol.armed, std::optional<bool>(true));

    // A larger limit of the caller's own, and the same decision sent again.
    sim.script_reply(":SOUR1:CURR?", "2.000000E-02");
    sim.script_reply(":SOUR2:CURR?", "2.000000E-02");
    EXPECT_EQ(d1.enable_opa_protection_policy(0.025).armed, std::optional<bool>(true));
    sim.script_reply(":SOUR1:CURR?", "2.000000E-02");
    sim.script_reply(":SOUR2:CURR?", "2.000000E-02");
    // The decision is already true and is still sent. Enabling sends its result without comparing
    // it with the previous one, whereas a later compliance setting sends only a change.
    EXPECT_EQ(d1.enable_opa_protection_policy(0.025).armed, std::optional<bool>(true));
    EXPECT_EQ(pol.limit_a, 0.025);
    // Four calls, each with two queries and one protection command, make twelve lines.
    ASSERT_TRUE(sim.wait_for_count(12));
    EXPECT_EQ(protection_commands(sim.commands()),
              (std::vector<std::string>{":SYST:OPA:PROT OFF", ":SYST:OPA:PROT ON", ":SYST:OPA:PROT ON",
                                        ":SYST:OPA:PROT ON"}));
}

// Separates the two ways a refresh can fail: in the listener, when the command has already gone
// out, and in the write itself, when nothing has been sent.
TEST(OpaPolicy, FailuresLeaveTheStateAsDescribed) {
    sim::SimInstrument sim;
    auto sess = std::make_shared<TamsoSession>(sim.port());
    DriverVSMU d1(sess, 1);

    // The listener's failure reaches the caller after the send.
    sim.script_reply(":SOUR1:CURR?", "1e-3");
    sim.script_reply(":SOUR2:CURR?", "1e-3");
    EXPECT_THROW(d1.enable_opa_protection_policy(OPA_PROT_CC_LIMIT_A,
                                                 [](bool, std::map<int, std::optional<double>>) {
                                                     // ValueError stands for whatever a caller's listener
                                                     // may throw. It must come out unchanged and not be
                                                     // swallowed by the policy.
                                                     throw ValueError("listener broke");
                                                 }),
                 ValueError);
    OpaProtectionPolicy& pol = d1._opa_policy();
    // `armed` is set before the listener runs, so it records the decision that was sent even
    // though the call as a whole threw.
    EXPECT_EQ(pol.armed, std::optional<bool>(true));

    // A write that fails leaves armed unchanged, so the next refresh sends.
    pol.listener = {};
    sess->close();
    // The field is written directly, so no refresh runs yet. 20 mA is over the limit, which makes
    // the wanted decision false against an `armed` of true, and the refresh has to try a send on
    // the closed session.
    pol.cc[1] = 0.02;
    EXPECT_THROW(pol.refresh(*sess), PortError);
    // `armed` changes only after a write that worked. Had it become false here, a later refresh
    // would see no difference and leave the instrument armed against the policy's decision.
    EXPECT_EQ(pol.armed, std::optional<bool>(true));
}

// ---- Limits, validators, names -----------------------------------------------------

TEST(Limits, ConstantsAndMissingReadingTest) {
    EXPECT_EQ(V_OUT_MAX, 80.0);
    EXPECT_EQ(ICC_MAX, 0.025);
    EXPECT_EQ(ICC_MIN_RELIABLE, 0.001);
    EXPECT_EQ(OPA_PROT_CC_LIMIT_A, 0.005);
    EXPECT_EQ(TAMSO_USB_VID, 5824);
    struct Case {
        double v;
        bool missing;
    };
    // A reading counts as missing when its magnitude is above 1e36, or when it is NaN or infinite.
    // Exactly 1e36 is still a number and 1.0000001e36 is not. Ordinary readings, zero and negative
    // ones included, pass as present.
    for (const Case& c : std::vector<Case>{{9.91e37, true},
                                           {-9.91e37, true},
                                           {1e36, false},
                                           {1.0000001e36, true},
                                           {-1.0000001e36, true},
                                           {kNaN, true},
                                           {kInf, true},
                                           {-kInf, true},
                                           {0.0, false},
                                           {-0.003, false},
                                           {80.0, false}}) {
        SCOPED_TRACE(fmt_repr(c.v));
        // The three overloads must agree on the same value, whether it comes as a plain double, in
        // an optional or in a record.
        EXPECT_EQ(is_scpi_nan(c.v), c.missing);
        EXPECT_EQ(is_scpi_nan(std::optional<double>(c.v)), c.missing);
        EXPECT_EQ(is_scpi_nan(Record(c.v)), c.missing);
    }
    EXPECT_TRUE(is_scpi_nan(std::optional<double>()));
    // A record that is not a number counts as missing whatever it holds, even text that reads like
    // one. A whole number such as 3 is a number and is present.
    EXPECT_TRUE(is_scpi_nan(Record("1.0")));
    EXPECT_TRUE(is_scpi_nan(Record(nullptr)));
    EXPECT_TRUE(is_scpi_nan(Record::array({1.0})));
    EXPECT_FALSE(is_scpi_nan(Record(3)));
}

TEST(Validators, NplcMessages) {
    struct Case {
        double nplc;
        std::optional<std::string> msg;
    };
    const std::string not_whole = " is not a whole number of mains cycles, so it does not null the line frequency";
    const std::string partial =
        " is a partial mains cycle: hum is not rejected and appears as a phase-dependent OFFSET, not as extra "
        "noise. Use NPLC 1 or more unless you are tracking a transient.";
    // The first suggestion is the value rounded to a whole number, halves going to the even side,
    // and the second is one more: 2.5 gives 2 or 3, 3.5 gives 4 or 5, 2.7 gives 3 or 4. The
    // worst-case remark ends close to .45 and .55, where binary rounding decides: 2.45 and 2.55
    // get it, 1.45 and 1.55 do not, so rearranging the arithmetic can change these rows. A tiny
    // excess as in 1.0000005 counts as whole. Values below 1, zero and negatives included, get the
    // partial-cycle text, and NaN gets no message.
    const std::vector<Case> cases = {
        {2.5, "NPLC=2.5" + not_whole + " (x.5 is the worst case). Use 2 or 3."},
        {3.5, "NPLC=3.5" + not_whole + " (x.5 is the worst case). Use 4 or 5."},
        {1.5, "NPLC=1.5" + not_whole + " (x.5 is the worst case). Use 2 or 3."},
        {2.7, "NPLC=2.7" + not_whole + ". Use 3 or 4."},
        {2.3, "NPLC=2.3" + not_whole + ". Use 2 or 3."},
        {2.45, "NPLC=2.45" + not_whole + " (x.5 is the worst case). Use 2 or 3."},
        {2.55, "NPLC=2.55" + not_whole + " (x.5 is the worst case). Use 3 or 4."},
        {1.45, "NPLC=1.45" + not_whole + ". Use 1 or 2."},
        {1.55, "NPLC=1.55" + not_whole + ". Use 2 or 3."},
        {1.0000005, std::nullopt},
        {1.0, std::nullopt},
        {10.0, std::nullopt},
        {0.5, "NPLC=0.5" + partial},
        {0.0, "NPLC=0" + partial},
        {-1.0, "NPLC=-1" + partial},
        {1e-05, "NPLC=1e-05" + partial},
        {kNaN, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt_repr(c.nplc));
        EXPECT_EQ(validate_nplc(c.nplc), c.msg);
    }
    // The label replaces just the leading "NPLC". An empty result becomes "" through value_or and
    // fails the comparison instead of throwing.
    EXPECT_EQ(validate_nplc(0.5, "Autozero NPLC").value_or("").rfind("Autozero NPLC=0.5 is a partial", 0), 0u);
}

// Two strengths of answer: a value that is not positive or is above the maximum throws, while a
// small but usable one returns a warning for the caller to show.
TEST(Validators, ComplianceMessages) {
    struct Case {
        double i;
        std::string label;
        std::string outcome;
    };
    const std::string low_tail =
        " A; on this board the 400\u03A9 effective shunt is noise-limited there, so the clamp may be "
        "inaccurate/unstable";
    // Both bounds belong to the good range: 0.025 and 0.001 give no message, 0.03 throws and
    // 0.0005 warns. NaN gives no message either, so this check does not replace the finite-number
    // check in the setters.
    const std::vector<Case> cases = {
        {0.0, "Compliance", "ValueError: Compliance=0 A must be > 0"},
        {-0.001, "Compliance", "ValueError: Compliance=-0.001 A must be > 0"},
        {0.03, "Compliance",
         "ValueError: Compliance=0.03 A exceeds max 0.025 A \u2014 firmware rejects it (E202) and keeps the "
         "previous value"},
        {0.025, "Compliance", "None"},
        {0.0005, "Compliance", "'Compliance=0.0005 A is below ~0.001" + low_tail + "'"},
        {1e-05, "Negative compliance", "'Negative compliance=1e-05 A is below ~0.001" + low_tail + "'"},
        {0.001, "Compliance", "None"},
        {0.01, "Compliance", "None"},
        {kNaN, "Compliance", "None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt_repr(c.i));
        EXPECT_EQ(outcome([&] { return show(validate_compliance(c.i, c.label)); }), c.outcome);
    }
    // Called without a label, the message starts with "Compliance", the default.
    EXPECT_EQ(outcome([] { return show(validate_compliance(0.0)); }), "ValueError: Compliance=0 A must be > 0");
}

// Channels 1 and 2 have the letters A and B. Another number is shown as its digits and not
// refused, so a label can be made for a channel that a driver would not accept.
TEST(ChannelNames, LabelsNamesAndMetadata) {
    EXPECT_EQ(ch_label(1), "A");
    EXPECT_EQ(ch_label(2), "B");
    EXPECT_EQ(ch_label(3), "3");
    EXPECT_EQ(ch_label(0), "0");
    EXPECT_EQ(ch_name(1), "Ch. A");
    EXPECT_EQ(ch_name(2), "Ch. B");
    // The prefix is put in front as given, with no blank added: an empty one leaves the bare
    // letter, and "Channel " has to bring its own space.
    EXPECT_EQ(ch_name(1, ""), "A");
    EXPECT_EQ(ch_name(2, "Channel "), "Channel B");
    EXPECT_EQ(ch_meta(1), std::optional<std::string>("Ch. A (channel 1)"));
    EXPECT_EQ(ch_meta(2), std::optional<std::string>("Ch. B (channel 2)"));
    // No channel gives no text, so a caller can tell it from a channel that has a name.
    EXPECT_EQ(ch_meta(std::nullopt), std::nullopt);
}
