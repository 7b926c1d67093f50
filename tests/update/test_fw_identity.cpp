// The short queries of a firmware write, the readers of the identification
// reply and of version texts, and the USB serial number lookups.

#include <thread>

#include <gtest/gtest.h>

#include "sim_instrument.hpp"
#include "test_fw_support.hpp"

namespace tamso::test {
namespace {

using fw_flash::IdnFields;

TEST(FwIdentity, ParseIdnReadsFieldsThreeToFive) {
    struct Case {
        std::string idn;
        IdnFields want;
    };
    // Fields are split at commas and trimmed at both ends, while spaces inside stay: "  K73 18 "
    // gives "K73 18". Missing fields read as empty text, and whatever follows the fifth is
    // ignored.
    const std::vector<Case> cases = {
        {"", {"", "", ""}},
        {"Vellmarch,Tamso-IV-Vantor,K73-18-539,v0.2.51,CAL=2026-01-05", {"K73-18-539", "v0.2.51", "CAL=2026-01-05"}},
        {"Vellmarch,Tamso-IV-Vantor,K73-18-539", {"K73-18-539", "", ""}},
        {"a,b,c,d,e,f,g", {"c", "d", "e"}},
        {"a , b ,  K73 18 , v0.2.51 ,\tCAL=x\r\n", {"K73 18", "v0.2.51", "CAL=x"}},
        {"a,b,,,", {"", "", ""}},
    };
    for (const auto& c : cases) {
        const IdnFields got = fw_flash::parse_idn(c.idn);
        EXPECT_EQ(got.serial, c.want.serial) << c.idn;
        EXPECT_EQ(got.version, c.want.version) << c.idn;
        EXPECT_EQ(got.cal, c.want.cal) << c.idn;
    }
}

TEST(FwIdentity, IsVantorWantsTheExactModelInFieldTwo) {
    // The whole second field is compared, after trimming and with case. A longer name that merely
    // begins with the model, such as "Tamso-IV-Vantor2", must not pass, because flash_unit decides
    // by the model whether a unit may be written.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Vellmarch,Tamso-IV-Vantor,K73-18-539,v0.2.51,CAL=x", true},
        {"Vellmarch,  Tamso-IV-Vantor  ,K73", true},
        {"Vellmarch,Tamso-IV-Vantor", true},
        {"Tamso-IV-Vantor", false},
        {"", false},
        {"Vellmarch,tamso-iv-vantor,K73", false},
        {"Vellmarch,Tamso-IV-Vantor2,K73", false},
        {"Vellmarch,Tamso-IV-Vantor Mini,K73", false},
    };
    for (const auto& [idn, want] : cases) EXPECT_EQ(fw_flash::is_vantor(idn), want) << idn;
}

TEST(FwIdentity, VersionTupleTakesTheFirstThreeDottedNumbersAnywhere) {
    using V = std::optional<VersionTriple>;
    // The three numbers have to be joined by single dots. In "a1b2.3.4" the 1 is followed by a
    // letter, so the triple starts at 2. Leading zeros vanish, making "0.02.051" equal 0, 2, 51. A
    // number of twenty nines does not fit even 64 bits and gives no version instead of a wrapped
    // one.
    const std::vector<std::pair<std::string, V>> cases = {
        {"v0.2.51", VersionTriple{0, 2, 51}},
        {"0.2.51", VersionTriple{0, 2, 51}},
        {"tamso_iv_vantor_v0.2.51.hex", VersionTriple{0, 2, 51}},
        {"tamso_iv_vantor_v0.2.51-rc1.hex", VersionTriple{0, 2, 51}},
        {"1.2.3.4", VersionTriple{1, 2, 3}},
        {"0.02.051", VersionTriple{0, 2, 51}},
        {"build 7 of 1.2.3", VersionTriple{1, 2, 3}},
        {"a1b2.3.4", VersionTriple{2, 3, 4}},
        {" v1.2.3 ", VersionTriple{1, 2, 3}},
        {"v1.0", std::nullopt},
        {"tamso_iv_vantor_vlatest.hex", std::nullopt},
        {"", std::nullopt},
        {"1..2.3", std::nullopt},
        {"99999999999999999999.1.2", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(fw_flash::version_tuple(text), want) << text;
}

TEST(FwIdentity, FlashErrorCarriesItsMessageAndWritten) {
    const FlashError plain("nothing was sent");
    EXPECT_STREQ(plain.what(), "nothing was sent");
    // Written is false unless the thrower says otherwise, so code that throws after the loader has
    // started must pass true.
    EXPECT_FALSE(plain.written);
    EXPECT_EQ(error_text(plain), "FlashError: nothing was sent");
    EXPECT_TRUE(FlashError("the loader ran", true).written);
}

TEST(FwQuery, RepliesAreTrimmedAndKeptInFirstSentOrder) {
    sim::SimInstrument sim;
    sim.script_reply(":SYST:SER?", "  K73-18-539 \r");  // CR LF at the end
    sim.script_reply(":SYST:LFR?", " \t ");              // white space only
    // 0xFF cannot occur in UTF-8. The reply is expected with the replacement character U+FFFD in
    // its place, the bytes EF BF BD.
    sim.script_reply(":CAL:STAT?", std::string("DONE\xff,12"));
    // Only the first line is the reply. The second must not be taken as the answer to the command
    // that follows, so the repeated *IDN? still has to read "second".
    sim.script_reply(":SYST:ERR?", "# progress line\nE000,No error");
    sim.script_reply("*IDN?", "first");
    sim.script_reply("*IDN?", "second");
    const auto r = fw_flash::query(sim.port(), {"*IDN?", ":SYST:SER?", ":SYST:LFR?", ":CAL:STAT?", ":SYST:ERR?", "*IDN?"});
    // Six commands give five entries. The repeated *IDN? overwrites its value but keeps its place
    // at the front.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"*IDN?", "second"},
        {":SYST:SER?", "K73-18-539"},
        {":SYST:LFR?", ""},
        {":CAL:STAT?", "DONE\xEF\xBF\xBD,12"},
        {":SYST:ERR?", "# progress line"},
    };
    // Stops the test on a wrong size, since the loop below indexes want by position.
    ASSERT_EQ(r.size(), want.size()) << r.dump();
    std::size_t k = 0;
    for (const auto& [cmd, reply] : r.items()) {
        EXPECT_EQ(cmd, want[k].first);
        EXPECT_EQ(reply.get<std::string>(), want[k].second) << cmd;
        ++k;
    }
    // Each command went out once per sending, with a line feed, at the query speed.
    EXPECT_EQ(sim.commands(), (std::vector<std::string>{"*IDN?", ":SYST:SER?", ":SYST:LFR?", ":CAL:STAT?",
                                                        ":SYST:ERR?", "*IDN?"}));
    EXPECT_EQ(sim.line_speed(), fw_flash::BAUD);
}

TEST(FwQuery, SilentUnitGivesEmptyRepliesAndEmptyListOpensOnly) {
    sim::SimInstrument sim;
    sim.set_silent(true);
    const auto r = fw_flash::query(sim.port(), {"*IDN?", ":SYST:ERR?"}, 0.2);
    // Silence is not an error here. Each command keeps its key with empty text, and it is left to
    // the caller to judge that, as flash_unit does when it refuses a unit that says ''.
    EXPECT_EQ(r.dump(), R"({"*IDN?":"",":SYST:ERR?":""})");

    const auto none = fw_flash::query(sim.port(), {});
    EXPECT_TRUE(none.is_object());
    EXPECT_TRUE(none.empty());
    // The port was closed again: another connection may open it.
    EXPECT_NO_THROW(SerialPort(sim.port(), fw_flash::BAUD, 0.1));
}

TEST(FwQuery, PortErrorsPassThroughUnchanged) {
    EXPECT_THROW(fw_flash::query("/dev/tamso-no-such-port", {"*IDN?"}), PortError);

    // The port goes away while the third command waits for its reply.
    sim::SimInstrument sim;
    sim.delay_reply_once(":SYST:LFR?", 60.0);
    std::thread pull([&] {
        // The port goes only after the command has arrived, so the failure hits the wait for the
        // reply and not the opening. The 30 s bound lets this thread end even if the command never
        // comes.
        if (sim.wait_for_command(":SYST:LFR?", 30.0)) sim.vanish();
    });
    EXPECT_THROW(fw_flash::query(sim.port(), {"*IDN?", ":SYST:SER?", ":SYST:LFR?"}), PortError);
    // The thread uses sim by reference and has to finish before sim is destroyed. Destroying a
    // std::thread that was not joined would also end the whole process.
    pull.join();
}

TEST(FwQuery, CaptureStateTakesTheSevenStateQueriesOrAnError) {
    sim::SimInstrument sim;
    sim.set_idn("Vellmarch,Tamso-IV-Vantor,K73-18-539,v0.2.47,CAL=FACTORY");
    sim.set_cal_done(123456);
    const auto r = fw_flash::capture_state(sim.port());
    // Comparing the dump fixes the order of the keys as well as the values, and shows that numbers
    // such as "60" stay text.
    EXPECT_EQ(r.dump(), "{\"*IDN?\":\"Vellmarch,Tamso-IV-Vantor,K73-18-539,v0.2.47,CAL=FACTORY\","
                        "\":SYST:SER?\":\"K73-18-539\",\":SYST:CAL:DATE?\":\"UPTIME,123456\","
                        "\":CAL:STAT?\":\"DONE,123456\",\":SYST:LFR?\":\"60\","
                        "\":CAL1:GAIN?\":\"1.000000E+00\",\":CAL2:GAIN?\":\"1.000000E+00\"}");

    // Unlike query, a port that cannot be opened does not throw here; the failure becomes the
    // record's single "error" entry.
    const auto missing = fw_flash::capture_state("/dev/tamso-no-such-port");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing["error"], "could not open port /dev/tamso-no-such-port: [Errno 2] No such file or directory");
}

TEST(FwPorts, UsbSerialLookupsWalkThePortListInOrder) {
    auto port = [](std::string dev, std::optional<std::string> sn) {
        PortInfo p;
        p.device = std::move(dev);
        p.serial_number = std::move(sn);
        return p;
    };
    ScopedPorts ports([&] {
        return std::vector<PortInfo>{port("/dev/ttyS0", std::nullopt), port("/dev/ttyACM0", "4827150"),
                                     port("/dev/ttyACM1", "4827150"), port("/dev/ttyACM2", "")};
    });
    using O = std::optional<std::string>;
    // Names are compared exactly, with case. A listed port with an empty serial number gives empty
    // text, while a port without one and an unlisted port both give nothing.
    const std::vector<std::pair<std::string, O>> of = {
        {"/dev/ttyACM0", "4827150"}, {"/dev/ttyACM2", ""},     {"/dev/ttyS0", std::nullopt},
        {"/dev/TTYACM0", std::nullopt}, {"/dev/ttyACM9", std::nullopt},
    };
    for (const auto& [dev, want] : of) EXPECT_EQ(fw_flash::usb_serial_of(dev), want) << dev;
    // The serial number must match in full, so "482715" does not find "4827150".
    const std::vector<std::pair<std::string, O>> with = {
        {"4827150", "/dev/ttyACM0"},  // the first listed of two
        {"", std::nullopt},           // matches nothing, not even a port without a number
        {"482715", std::nullopt},
    };
    for (const auto& [sn, want] : with) EXPECT_EQ(fw_flash::port_with_usb_serial(sn), want) << sn;
}

}  // namespace
}  // namespace tamso::test
