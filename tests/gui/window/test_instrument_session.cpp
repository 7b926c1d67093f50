// The window's instrument rules apart from the widgets: firmware version and
// gates, the connect texts, the port list with extra ports, one idle-poll
// reading against the simulated instrument, and the run readout's mapping.
#include <gtest/gtest.h>

#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// A missing text counts as not containing the part, so a warning that never came fails the check
// instead of being dereferenced.
bool has(const std::optional<std::string>& text, const std::string& part) {
    return text && text->find(part) != std::string::npos;
}

TEST(FirmwareVersion, ReadFromTheIdentification) {
    using V = std::optional<FwVersion>;
    EXPECT_EQ(_fw_version("Vellmarch,Tamso-IV-Vantor,SN0001,v0.2.51,CAL=FACTORY"), (V{{0, 2, 51}}));
    EXPECT_EQ(_fw_version("Vellmarch,Tamso,SN1,V0.2.51,x"), std::nullopt);  // upper-case V
    // With two versions in the text the first one wins.
    EXPECT_EQ(_fw_version("a v1.2.3 b v0.2.51"), (V{{1, 2, 3}}));
    EXPECT_EQ(_fw_version(""), std::nullopt);
    // Parts compare as numbers: 100 is above 51, though as text "100" would sort before "51".
    EXPECT_TRUE(at_least(FwVersion{0, 2, 100}, SHIPPING_FW_VERSION));
    // An unknown version meets no minimum, so it is treated like firmware that is too old.
    EXPECT_FALSE(at_least(std::nullopt, MIN_FW_VERSION));
}

TEST(FirmwareVersion, OneWarningByVersion) {
    struct Case {
        std::optional<FwVersion> fw;
        const char* part;  // nullptr: no warning
    };
    // The rows sit on both sides of each limit: 0.2.51 is silent, 0.2.47 and 0.2.20 are only
    // behind the shipping build, and 0.2.19 falls below the minimum and gets the stronger text. An
    // unknown version gets that stronger text too.
    const std::vector<Case> cases{
        {FwVersion{0, 2, 51}, nullptr},
        {FwVersion{0, 2, 100}, nullptr},
        {FwVersion{0, 2, 47}, "⚠ Firmware v0.2.47 is behind the shipping build v0.2.51. "},
        {FwVersion{0, 2, 20}, "⚠ Firmware v0.2.20 is behind the shipping build v0.2.51. "},
        {FwVersion{0, 2, 19}, "⚠ Firmware v0.2.19 is older than v0.2.20 — this app assumes"},
        {std::nullopt, "⚠ Firmware unknown is older than v0.2.20 — "},
    };
    for (const auto& c : cases) {
        const auto w = version_warning(c.fw);
        // The null part must be caught first, since has() would build a std::string from it.
        if (!c.part) EXPECT_EQ(w, std::nullopt);
        else EXPECT_TRUE(has(w, c.part)) << w.value_or("<none>");
    }
}

TEST(ConnectTexts, MainsColdCalAndOffMode) {
    // One power line cycle lasts 1000 / 60 = 16.67 ms, or 1000 / 50 = 20.00 ms; the sample count
    // is passed in and does not change the time.
    EXPECT_EQ(mains_line(60, 400), "Mains: 60 Hz — 1 NPLC = 400 samples = 16.67 ms (paced)");
    EXPECT_EQ(mains_line(50, 400), "Mains: 50 Hz — 1 NPLC = 400 samples = 20.00 ms (paced)");
    // A mains frequency of zero has no cycle length, so it must be refused rather than printed.
    EXPECT_THROW(mains_line(0, 400), ValueError);

    // The number is in milliseconds: 899999 / 60000 rounds to 15.0 in the text, yet still warns
    // because it is under the limit of 900000.
    EXPECT_TRUE(has(cold_cal_warning("DONE,899999"), "⚠ This cal ran 15.0 min after power-on"));
    EXPECT_TRUE(has(cold_cal_warning("DONE,300000"), "ran 5.0 min"));
    // Exactly 900000 is already warm enough. A missing, non-numeric or surplus field, another
    // status word and an empty reply all give no warning rather than an error.
    for (const char* quiet : {"DONE,900000", "DONE", "DONE,abc", "DONE,1,2", "NEVER", ""})
        EXPECT_EQ(cold_cal_warning(quiet), std::nullopt) << quiet;

    EXPECT_EQ(off_mode_text("GND"), "grounded — an off output holds the probe at 0 V (100 µA limit)");
    // A mode without a text of its own comes back unchanged.
    EXPECT_EQ(off_mode_text("FLOAT"), "FLOAT");
}

TEST(Ports, InstrumentFirstThenExtraPorts) {
    auto port = [](const char* dev, std::optional<int> vid = std::nullopt) {
        PortInfo p;
        p.device = dev;
        p.vid = vid;
        return p;
    };
    // Clears the variable for this test, so that a setting on the developer's machine cannot add
    // ports to the expected lists.
    ScopedEnv none(EXTRA_PORTS_ENV, std::nullopt);
    // The detected port is listed last here and must move to the front, while the others keep
    // their order.
    PortList pl = port_list({port("/dev/ttyS0"), port("/dev/ttyS1"), port("/dev/ttyACM0", 0x16C0)},
                            std::string("/dev/ttyACM0"));
    EXPECT_EQ(pl.names, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS1"}));
    EXPECT_EQ(pl.log_line, "Found 3 serial port(s), Teensy auto-detected at /dev/ttyACM0");
    EXPECT_FALSE(pl.empty_warning);

    // A detected port missing from the listing changes nothing but the line.
    pl = port_list({port("/dev/ttyS0")}, std::string("/dev/ttyACM9"));
    EXPECT_EQ(pl.names, (std::vector<std::string>{"/dev/ttyS0"}));
    EXPECT_EQ(pl.log_line, "Found 1 serial port(s), Teensy auto-detected at /dev/ttyACM9");

    pl = port_list({}, std::nullopt);
    EXPECT_TRUE(pl.names.empty());
    EXPECT_EQ(pl.log_line, "No serial ports found.");
    EXPECT_TRUE(pl.empty_warning);

    // Extra ports: existing character devices only, once each, after the listing.
    sim::SimInstrument sim;
    TempDir dir;
    write_file(dir.path() / "plain", "x");
    // Of these entries only the simulator's port survives, and once: the others are a path that
    // does not exist, a plain file, an empty entry, a repeat, and a port the listing already has.
    ScopedEnv extra(EXTRA_PORTS_ENV, sim.port() + ":/dev/nonexistent:" + dir.str("plain") + "::" + sim.port() +
                                         ":/dev/ttyS0");
    pl = port_list({port("/dev/ttyS0")}, std::nullopt);
    EXPECT_EQ(pl.names, (std::vector<std::string>{"/dev/ttyS0", sim.port()}));
}

// One driver for channel 1 on a session with the simulated instrument. The simulator is declared
// first, so it is destroyed last and outlives the session that talks to it.
class Poll : public ::testing::Test {
protected:
    void SetUp() override {
        session = std::make_shared<TamsoSession>(sim.port());
        d1 = std::make_shared<DriverVSMU>(session, 1);
    }
    // Closes the session while the simulator is still there; members are destroyed only after
    // TearDown.
    void TearDown() override { session->close(); }
    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> session;
    std::shared_ptr<DriverVSMU> d1;
};

TEST_F(Poll, EachOutcomeOfOneChannel) {
    // Set by poll_channel when the instrument does not answer; it is carried through all the polls
    // below, so the check after the bad reading also covers the earlier ones.
    bool silent = false;
    d1->set_voltage(0.5);
    LiveChannel c = poll_channel(*d1, silent);
    EXPECT_EQ(c.state, "output OFF");
    EXPECT_EQ(c.kind, "off");
    // The set voltage is reported even with the output off, but there is no measured voltage to
    // show.
    EXPECT_EQ(c.v_set, 0.5);
    EXPECT_EQ(c.v_out, std::nullopt);

    d1->output_on();
    c = poll_channel(*d1, silent);
    EXPECT_EQ(c.state, "output ON");
    EXPECT_EQ(c.kind, "ok");
    ASSERT_TRUE(c.i_sense);
    // Ohm's law on the simulated load: 0.5 V / 1 kΩ = 0.5 mA.
    EXPECT_NEAR(*c.i_sense, 0.5e-3, 1e-6);  // 1 kΩ

    // A reading that is not a number: the error's type name, never its message.
    sim.script_reply(":READ1?", "abc,def");
    c = poll_channel(*d1, silent);
    // The state keeps its {error} placeholder unfilled, and the error's name travels separately in
    // c.error.
    EXPECT_EQ(c.state, "read failed ({error})");
    EXPECT_EQ(c.error, "ValueError");
    EXPECT_EQ(c.kind, "err");
    EXPECT_EQ(c.v_set, 0.5);
    // A garbled reply is still an answer, so it must not count as silence.
    EXPECT_FALSE(silent);

    // The missing-reading value: shown as off, never as a number.
    sim.trip_now(1);
    d1->output_on();
    sim.script_reply(":READ1?", "9.910000E+37,9.910000E+37");
    c = poll_channel(*d1, silent);
    EXPECT_EQ(c.state, "output OFF");
    EXPECT_EQ(c.i_sense, std::nullopt);

    // A silent instrument: one short wait, and the tick is told to stop.
    sim.set_silent(true);
    c = poll_channel(*d1, silent);
    EXPECT_TRUE(silent);
    EXPECT_EQ(c.error, "TimeoutError");
    EXPECT_EQ(c.kind, "err");
    // The same error, made without polling a channel.
    EXPECT_EQ(silent_channel().error, "TimeoutError");
}

TEST(RunReadout, PointsOntoChannelsByRun) {
    // In each array index 0 is channel 1 and index 1 is channel 2.
    struct Case {
        const char* name;
        Record params, pt;
        std::array<std::optional<double>, 2> vset, vout, i;
        std::array<const char*, 2> state;
    };
    const std::optional<double> no;
    // A plain run fills only the channel it names; a FET run spreads one point over two channels
    // by role, so with drain on 2 and gate on 1 the gate's 3.0 V lands at index 0 and the drain's
    // 0.1 V at index 1. Drain and gate set voltages are found under vds_set and vgs_set or under
    // plain vds and vgs. Endurance shows i_hrs, not i_lrs. A run with only roles, or on channel 3,
    // leaves both channels idle.
    const std::vector<Case> cases{
        {"I-V", {{"channel", 1}}, {{"v_set", 1.0}, {"v_mon", 0.99}, {"i", 1e-3}},
         {1.0, no}, {0.99, no}, {1e-3, no}, {"Run", "not in this run"}},
        {"I-t on channel 2", {{"channel", 2}}, {{"t", 0.1}, {"v_mon", 0.5}, {"i", 2e-6}},
         {no, no}, {no, 0.5}, {no, 2e-6}, {"not in this run", "Run"}},
        {"endurance", {{"channel", 1}}, {{"i_hrs", 3e-6}, {"i_lrs", 9e-6}},
         {no, no}, {no, no}, {3e-6, no}, {"Run", "not in this run"}},
        {"FET output", {{"drain_channel", 1}, {"gate_channel", 2}},
         {{"vds_set", 2.0}, {"vgs", 1.5}, {"vds_mon", 1.98}, {"vgs_mon", 1.49}, {"ids", 1e-4}, {"ig", 1e-12}},
         {2.0, 1.5}, {1.98, 1.49}, {1e-4, 1e-12}, {"Run — drain", "Run — gate"}},
        {"FET transfer, swapped channels", {{"drain_channel", 2}, {"gate_channel", 1}},
         {{"vds", 0.1}, {"vgs_set", 3.0}, {"vds_mon", 0.1}, {"vgs_mon", 3.0}, {"ids", 5e-4}, {"ig", 0.0}},
         {3.0, 0.1}, {3.0, 0.1}, {0.0, 5e-4}, {"Run — gate", "Run — drain"}},
        {"pulse sequence", {{"roles", {{"1", "drain"}}}}, {{"v", 1.0}, {"i", 1e-6}},
         {no, no}, {no, no}, {no, no}, {"not in this run", "not in this run"}},
        {"channel 3", {{"channel", 3}}, {{"v_set", 1.0}}, {no, no}, {no, no}, {no, no},
         {"not in this run", "not in this run"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = live_from_point(c.params, c.pt, "Run");
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(got[k].v_set, c.vset[k]);
            EXPECT_EQ(got[k].v_out, c.vout[k]);
            EXPECT_EQ(got[k].i_sense, c.i[k]);
            EXPECT_EQ(got[k].state, c.state[k]);
            // The expected state is a char pointer, so it is made a string to compare the text and
            // not the address.
            EXPECT_EQ(got[k].kind, std::string(c.state[k]) == "not in this run" ? "idle" : "ok");
            // Only the fixed "not in this run" text is marked for translation; states built from
            // the caller's run label are not.
            EXPECT_EQ(got[k].translate, std::string(c.state[k]) == "not in this run");
        }
    }
}

}  // namespace
