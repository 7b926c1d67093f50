// Finding and opening the instrument: the port listing is injected, the
// ports are simulated instruments on pseudo-terminals.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "cli_support.hpp"
#include "driver/serial_port.hpp"
#include "sim_instrument.hpp"
#include "cli/tamso_cli.hpp"
#include "driver/smu_driver.hpp"

using namespace tamso;
using clitest::contains;
using clitest::run_cli;

namespace {

// Carries the USB ids that make discovery open the port and query it; tests pass a simulator's
// pseudo-terminal as the device, so the probe meets a live peer.
PortInfo teensy(const std::string& device) {
    PortInfo p;
    p.device = device;
    p.vid = TEENSY_VID;
    p.pid = 0x0483;
    p.description = "USB Serial";
    return p;
}

// Sets no USB ids, so the entry stands for a port that discovery passes over; its path need not
// exist.
PortInfo plain_serial(const std::string& device) {
    PortInfo p;
    p.device = device;
    p.description = "ttyS";
    return p;
}

// Installs a listing for the test's lifetime.
struct Listing {
    explicit Listing(std::vector<PortInfo> ports) {
        // The lambda holds its own copy of the list, so the lister stays valid after the
        // constructor's argument is gone.
        set_port_lister([ports] { return ports; });
    }
    // The lister is shared by the whole process. Resetting it in the destructor also covers a test
    // that returns early from a failed ASSERT, so no listing leaks into the next test.
    ~Listing() { set_port_lister({}); }
};

// A port can be opened again only once every session on it was closed.
bool reopenable(const std::string& port) {
    // Relies on the session's constructor throwing while the port is still held. The session
    // opened here is closed at once, so the check itself leaves the port free for a later one.
    try {
        TamsoSession s(port);
        s.close();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Keeps the info messages in the order they arrive, so a test can check both their number and
// their text.
class Infos : public Reporter {
public:
    void info(const std::string& m) override { lines.push_back(m); }
    std::vector<std::string> lines;
};

}  // namespace

TEST(Discovery, ListShowsOnlyPortsThatAnswerAsTheInstrument) {
    sim::SimInstrument tamso, jig, shouting;
    jig.set_idn("Vellmarch,Tamso-Cal-Jig,SN0009,v1.0");
    // Differs from the instrument's model name only in letter case, and the expected list leaves
    // it out: the match is case-sensitive.
    shouting.set_idn("Vellmarch,TAMSO-IV-VANTOR,SN0002,v0.2.51");
    Listing listing({plain_serial("/dev/ttyS_not_probed"), teensy(jig.port()), teensy(tamso.port()),
                     teensy(shouting.port())});

    auto text = run_cli({"list"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, tamso.port() + "  " + tamso.idn() + "\n");
    EXPECT_TRUE(text.err.empty());

    auto json = run_cli({"--json", "list"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\"ports\": [{\"port\": \"" + tamso.port() + "\", \"idn\": \"" + tamso.idn() + "\"}]}\n");
    // Every probe session was closed again.
    EXPECT_TRUE(reopenable(tamso.port()));
    EXPECT_TRUE(reopenable(jig.port()));
}

TEST(Discovery, NothingFound) {
    Listing listing({plain_serial("/dev/ttyS_not_probed")});
    auto text = run_cli({"list"});
    EXPECT_EQ(text.status, 1);
    EXPECT_TRUE(text.out.empty());
    EXPECT_EQ(text.err, "no Tamso Vantor found\n");

    auto json = run_cli({"list", "--json"});
    EXPECT_EQ(json.status, 1);
    // With --json an empty result is still a complete document on stdout; the status of 1 alone
    // tells a script that nothing was found.
    EXPECT_EQ(json.out, "{\"ports\": []}\n");
    EXPECT_TRUE(json.err.empty());

    // The message goes to stderr whatever the flags: neither --json nor --quiet suppresses it, and
    // stdout stays empty.
    for (auto argv : std::vector<std::vector<std::string>>{{"iv"}, {"--json", "it"}, {"retention", "--quiet"}}) {
        auto run = run_cli(argv);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.out.empty());
        EXPECT_EQ(run.err, "no Tamso Vantor found; name one with --port\n");
    }
}

TEST(Discovery, TwoInstrumentsAreNotGuessedBetween) {
    sim::SimInstrument a, b;
    // A further field after the version does not stop the identity from matching, so this board
    // counts as a second instrument.
    b.set_idn("Vellmarch,Tamso-IV-Vantor,SN0002,v0.2.51,CAL=FACTORY");
    Listing listing({teensy(a.port()), teensy(b.port())});
    auto run = run_cli({"iv", "--json"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.err, "more than one Tamso Vantor is connected; name one with --port:\n  " + a.port() + "  " +
                           a.idn() + "\n  " + b.port() + "  " + b.idn() + "\n");

    auto json = run_cli({"list", "--json"});
    EXPECT_TRUE(contains(json.out, "[{\"port\": \"" + a.port() + "\""));
    EXPECT_TRUE(contains(json.out, "}, {\"port\": \"" + b.port() + "\""));

    // With --port nothing is probed and the named port is used.
    Record args{{"port", b.port()}};
    // The runs above have already probed this board, so its log must be emptied before an empty
    // log can prove that it was left alone.
    a.clear_commands();
    EXPECT_EQ(resolve_port(args), b.port());
    EXPECT_TRUE(a.commands().empty());
}

TEST(Discovery, ABusyPortIsSkippedAndTheNextOneStillProbed) {
    sim::SimInstrument held, free_one;
    TamsoSession holder(held.port());  // another program has it open
    Listing listing({teensy(held.port()), teensy(free_one.port())});
    auto found = find_tamso_ports();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, free_one.port());
    // No port is named in the record, so the choice falls to the probe, which finds exactly one
    // instrument and needs no --port.
    EXPECT_EQ(resolve_port(Record{{"cmd", "iv"}}), free_one.port());
    // The holder must stay open until here, since both the search and the resolving above probe
    // the held port.
    holder.close();
}

TEST(OpenDriver, DacSelfTestGetsOneReconfigure) {
    sim::SimInstrument inst;
    inst.set_dac_fault(1);  // passes after one reconfigure
    Infos infos;
    OpenedInstrument opened = open_driver(inst.port(), infos);
    EXPECT_EQ(opened.idn, inst.idn());
    // Checked with ASSERT because the next line dereferences the second driver; index 1 holds
    // channel 2.
    ASSERT_TRUE(opened.drivers[0] && opened.drivers[1]);
    EXPECT_EQ(opened.drivers[1]->ch(), 2);
    ASSERT_EQ(infos.lines.size(), 2u);
    EXPECT_EQ(infos.lines[0], "connected: " + inst.idn());
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // details after FAIL open.
    EXPECT_EQ(infos.lines[1].rfind("DAC self-test did not pass (FAIL", 0), 0u);
    EXPECT_TRUE(contains(infos.lines[1], ") \u2014 reconfiguring"));
    const auto cmds = inst.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), ":SYST:DAC:STAT RECONF"), 1);
    opened.session->close();

    sim::SimInstrument healthy;
    Infos one;
    OpenedInstrument ok = open_driver(healthy.port(), one);
    // A board that passes at first gives the connection line alone, with no word of a reconfigure.
    EXPECT_EQ(one.lines, std::vector<std::string>{"connected: " + healthy.idn()});
    ok.session->close();
}

TEST(OpenDriver, ABoardWhoseDacKeepsFailingIsRefusedAndClosed) {
    sim::SimInstrument inst;
    // Unlike the count of 1 above, which clears after one reconfigure, -1 keeps the fault through
    // it.
    inst.set_dac_fault(-1);
    auto run = run_cli({"--json", "iv", "--port", inst.port()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty());
    const std::string advice =
        "\n  Leave the instrument supply ON, unplug and replug the USB, and try again. Ignore the "
        "register columns -- 04/0B/0C read 0000 on a healthy board too.\n";
    EXPECT_EQ(run.err.rfind("info: connected: " + inst.idn() + "\n", 0), 0u) << run.err;
    EXPECT_TRUE(contains(run.err, "\nDAC self-test still failing after a reconfigure: FAIL")) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - advice.size()), advice);
    // run_cli works inside this process, so a session left open on the error path would still hold
    // the port here.
    EXPECT_TRUE(reopenable(inst.port()));
    EXPECT_FALSE(inst.channel(1).output_on);
}

TEST(OpenDriver, ANamedPortMustAnswerAsTheInstrument) {
    sim::SimInstrument jig;
    jig.set_idn("Vellmarch,Tamso-Cal-Jig,SN0009,v1.0");
    auto run = run_cli({"iv", "--port", jig.port(), "--json"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.err, jig.port() + " is not a Tamso Vantor: it answered 'Vellmarch,Tamso-Cal-Jig,SN0009,v1.0' "
                                    "to *IDN?\n");
    // Nothing but the identification query reached the board.
    EXPECT_EQ(jig.commands(), std::vector<std::string>{"*IDN?"});
    EXPECT_TRUE(reopenable(jig.port()));
}

TEST(OpenDriver, SilentPortsAreLeftOutOrRefused) {
    // Each silent port costs the full reply wait of the identification
    // query; the probe and the named port wait side by side.
    sim::SimInstrument silent, named, tamso;
    silent.set_silent(true);
    named.set_silent(true);
    Listing listing({teensy(silent.port()), teensy(tamso.port())});
    // The async policy forces a thread of its own; a deferred call would start only at get(),
    // after the probe, and the two waits of 10 s would add up to about 20 s.
    auto refused = std::async(std::launch::async, [&] { return run_cli({"it", "--port", named.port()}); });
    const auto found = find_tamso_ports();
    const auto run = refused.get();

    // The silent port comes first in the listing, so finding the second shows that a timeout drops
    // one port without ending the search.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, tamso.port());
    EXPECT_TRUE(reopenable(silent.port()));

    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.err, "no answer to *IDN? from " + named.port() +
                           " within 10 s; no Tamso Vantor there? Name its port with --port.\n");
    // A single entry also shows that the query is not repeated after the timeout.
    EXPECT_EQ(named.commands(), std::vector<std::string>{"*IDN?"});
    EXPECT_TRUE(reopenable(named.port()));
}
