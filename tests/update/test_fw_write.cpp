// The guarded firmware write end to end against a simulated unit on a
// simulated USB bus, with a fake loader, and the rescue write.

#include <memory>

#include <gtest/gtest.h>

#include "bounded.hpp"
#include "sim_board.hpp"
#include "test_fw_support.hpp"

namespace tamso::test {
namespace {

namespace fs = std::filesystem;

// The version in this name matters: after the write flash_unit compares it with the version the
// unit reports, so it has to agree with what the simulated unit answers.
constexpr char IMAGE[] = "tamso_iv_vantor_v0.2.51.hex";
// The line of progress dots is kept because it begins with a word. Lines of nothing but dots and
// spaces would be dropped, and the expected texts below would change.
constexpr char LOADER_OUT[] = "Teensy Loader, Command Line\nFound HalfKay Bootloader\nProgramming.....\nBooting\n";
// A loader that writes the image and says so.
const sim::FakeLoader GOOD_LOADER{.out = LOADER_OUT};

// One unit on its bus, the port list showing it, a loader and an image.
struct Bench {
    // The body runs after all members exist. It puts both files in place, so by default a write
    // finds everything it needs, and each failure row takes away or alters one thing.
    explicit Bench(sim::SimBoard::Options board_options = {}, sim::FakeLoader loader_does = GOOD_LOADER)
        : board(dir.path / "bus", std::move(board_options)),
          ports([this] { return lister ? lister(board.ports()) : board.ports(); }) {
        write_file(hex, ":00000001FF\n");
        // The marker path links the two fakes: the loader gets it from the board, which is how the
        // board can report the written image.
        sim::write_fake_loader(loader, loader_does, board.write_marker());
        // Points the write at the simulated bus. Otherwise boards plugged into the machine running
        // the tests could change the outcome.
        options.usb_devices = board.usb_devices();
    }
    // The order of these members is part of the design. The paths and the board are built from
    // dir, so it must come first, and being first it is also destroyed last, after everything that
    // uses its files.
    TempDir dir;
    fs::path loader = dir.path / "teensy_loader_cli";
    fs::path hex = dir.path / IMAGE;
    sim::SimBoard board;
    // Rewrites the board's port list, when set.
    std::function<std::vector<PortInfo>(std::vector<PortInfo>)> lister;
    // Has to stay below board and lister, because its callback reads both. Members are destroyed
    // in reverse order, so the replaced port list is withdrawn while the two still exist.
    ScopedPorts ports;
    fw_flash::FlashOptions options;
    SaidLines said;
    // Called after each line is collected, when set (to act at a step).
    fw_flash::Say on_say;

    fw_flash::Say say() {
        // on_say is looked up at each line and not when this function is made, so a test may set
        // it later. The line is collected first, so it is recorded even if on_say throws.
        return [this, collect = said.say()](const std::string& line) {
            collect(line);
            if (on_say) on_say(line);
        };
    }
    Record flash(const std::string& expect_serial = "K73-18-539") {
        return fw_flash::flash_unit(board.port(), expect_serial, loader, hex, say(), options);
    }
};

TEST(FwWrite, WritesTheIdentifiedUnitAndFindsItAgainByItsUsbSerial) {
    Bench b;
    // Kept before the write because board.port() gives a different name once the unit has
    // returned.
    const std::string old_port = b.board.port();
    const Record r = b.flash();
    // The checks below use the returned instrument, so the test stops here if there is none.
    ASSERT_TRUE(b.board.wait_back());
    const std::string new_port = b.board.port();
    EXPECT_NE(new_port, old_port);  // back on a new port, found by its USB serial number
    // Both sides are compared as text, which fixes the order of the keys too. The error reply is
    // handed back even when it reports no error.
    EXPECT_EQ(r.dump(), Record({{"port", new_port},
                                {"idn", "Vellmarch,Tamso-IV-Vantor,K73-18-539,v0.2.51,CAL=FACTORY"},
                                {"dac", "OK,1,SELFTEST=PASS/PASS,04=0000,0B=0000,0C=0000"},
                                {"err", "E000,No error"}})
                            .dump());
    EXPECT_EQ(b.said.lines(), (std::vector<std::string>{
                                  "Asking " + old_port + " (serial K73-18-539) to enter its bootloader...",
                                  "Writing tamso_iv_vantor_v0.2.51.hex ...", "  Teensy Loader, Command Line",
                                  "  Found HalfKay Bootloader", "  Programming.....", "  Booting",
                                  "Waiting for the instrument to come back..."}));
    EXPECT_EQ(b.board.reboot_requests(), 1);
    EXPECT_EQ(b.board.written_image(), b.hex.string());
    EXPECT_EQ(file_lines(b.loader.string() + ".args"),
              (std::vector<std::string>{"--mcu=TEENSY40", "-w", "-v", b.hex.string()}));
    // This is the instrument that came back, so the identity query made before the write is not in
    // its list. The order shows that the unit is identified before its DAC state and error queue
    // are read.
    EXPECT_EQ(b.board.instrument()->commands(),
              (std::vector<std::string>{"*IDN?", ":SYST:DAC:STAT?", ":SYST:ERR?"}));
    EXPECT_EQ(fw_flash::halfkay_count(b.board.usb_devices()), 0);
}

TEST(FwWrite, PassesWithoutExpectedSerialOrVersionAndReturnsTheQueuedError) {
    struct Case {
        const char* what;
        std::string expect_serial;
        std::string image;
        std::optional<std::string> idn_after;
        std::string err;
    };
    // The image name decides whether versions are compared. "vlatest" holds no triple, so a unit
    // reporting v9.9.9 passes. In "v0.2.51/tamso_iv_vantor_vnext.hex" only the last part of the
    // path counts, so v0.3.0 passes too; reading the folder would demand v0.2.51 and fail.
    const std::vector<Case> cases = {
        {"no expected serial", "", IMAGE, std::nullopt, "E000,No error"},
        {"an image without a version in its name skips the version test", "K73-18-539",
         "tamso_iv_vantor_vlatest.hex", "Vellmarch,Tamso-IV-Vantor,K73-18-539,v9.9.9,CAL=FACTORY", "E000,No error"},
        {"a version in a folder name does not count", "K73-18-539", "v0.2.51/tamso_iv_vantor_vnext.hex",
         "Vellmarch,Tamso-IV-Vantor,K73-18-539,v0.3.0,CAL=FACTORY", "E000,No error"},
        {"a queued instrument error is handed back", "K73-18-539", IMAGE, std::nullopt,
         "E202,Compliance out of range"},
    };
    for (const auto& c : cases) {
        sim::SimBoard::Options o;
        o.idn_after = c.idn_after;
        Bench b(o);
        b.hex = b.dir.path / c.image;
        // Creates the folders in the name as well, which the row with a version in its folder
        // needs.
        write_file(b.hex, ":00000001FF\n");
        if (c.err != "E000,No error") {
            const std::string err = c.err;
            // The error is queued on the instrument that returns, since that is the one whose
            // queue is read after the write.
            b.board.on_return([err](sim::SimInstrument& fw) { fw.push_error(err); });
        }
        Record r;
        ASSERT_NO_THROW(r = b.flash(c.expect_serial)) << c.what;
        // An error waiting in the instrument does not turn a finished write into a failure; the
        // caller finds it in the record.
        EXPECT_EQ(r["err"], c.err) << c.what;
        EXPECT_EQ(r["port"], b.board.port()) << c.what;
    }
}

// ---- every refusal and failure, with its message and `written` --------------------------

struct Failure {
    // One row per way a write can stop. The two flags are separate because a unit may have been
    // sent to its bootloader without the loader having run: NoBootloaderAppears has reboot_sent
    // true and written false.
    const char* name;
    // Arranges the failure on a bench made with `board` options; gives the
    // message expected (the bench's ports are known only once it exists).
    sim::SimBoard::Options board;
    sim::FakeLoader loader = GOOD_LOADER;
    std::function<void(Bench&)> arrange;
    // Called after the write has ended. The port passed in is the one the write was given, while
    // board.port() on the bench gives the port the unit came back on, and messages after the write
    // need the latter.
    std::function<std::string(Bench&, const std::string& port)> message;
    bool written;
    bool reboot_sent;
    const char* port = nullptr;  // the port to write; none: the unit's
};

// Test names and failure reports show the row's name, not its bytes.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

// Lets a row change one option in place and leave the rest at their defaults. A "{version}" in
// idn_after is filled in by the simulated board, here with 0.2.51 from the image.
sim::SimBoard::Options with(std::function<void(sim::SimBoard::Options&)> f) {
    sim::SimBoard::Options o;
    f(o);
    return o;
}

// Holds a unit's port open, as another program would.
std::shared_ptr<std::unique_ptr<SerialPort>> holder() { return std::make_shared<std::unique_ptr<SerialPort>>(); }

std::string message_of(const char* text) { return text; }

const std::vector<Failure>& failures() {
    // Built at the first call and then shared. It copies GOOD_LOADER, which must therefore stay
    // defined above it.
    static const std::vector<Failure> table = {
        {"LoaderMissingIsNamedFirst", {}, GOOD_LOADER,
         [](Bench& b) {
             // Both files go, yet the message names the loader alone, which fixes the order of the
             // two checks.
             fs::remove(b.loader);
             fs::remove(b.hex);
         },
         [](Bench& b, const std::string&) { return "missing from this installation: " + b.loader.string(); }, false,
         false},
        {"ImageMissing", {}, GOOD_LOADER, [](Bench& b) { fs::remove(b.hex); },
         [](Bench& b, const std::string&) { return "missing from this installation: " + b.hex.string(); }, false,
         false},
        {"PortCannotBeOpened", {}, GOOD_LOADER, {},
         [](Bench&, const std::string&) {
             // The port's own error text is carried inside the message, so the user learns why
             // there was no answer. The bench's unit is not involved and must be left as it was.
             return std::string("/dev/tamso-gone did not answer: could not open port /dev/tamso-gone: [Errno 2] No "
                                "such file or directory");
         },
         false, false, "/dev/tamso-gone"},
        {"SilentUnit", {}, GOOD_LOADER, [](Bench& b) { b.board.instrument()->set_silent(true); },
         [](Bench&, const std::string& p) { return p + " is not an Tamso-IV-Vantor (it says '')"; }, false, false},
        {"AnotherModel", {}, GOOD_LOADER,
         [](Bench& b) { b.board.instrument()->set_idn("Vellmarch,Tamso-IV-Mini,K73-18-539,v0.2.47,CAL=x"); },
         [](Bench&, const std::string& p) {
             // The serial number is the expected one here, so the model alone has to be enough to
             // refuse.
             return p + " is not an Tamso-IV-Vantor (it says 'Vellmarch,Tamso-IV-Mini,K73-18-539,v0.2.47,CAL=x')";
         },
         false, false},
        {"AnotherSerial", with([](auto& o) { o.serial = "K73-99-001"; }), GOOD_LOADER, {},
         [](Bench&, const std::string& p) { return p + " answers as K73-99-001, not K73-18-539"; }, false, false},
        {"NoUsbSerial", {}, GOOD_LOADER,
         [](Bench& b) {
             // Works on a copy of the board's list at each lookup. The port itself stays listed
             // and can still be opened; only its serial number is gone.
             b.lister = [](std::vector<PortInfo> ps) {
                 for (auto& p : ps) p.serial_number.reset();
                 return ps;
             };
         },
         [](Bench&, const std::string& p) {
             // This has to be settled before the reboot request, because the unit returns under
             // another port name and the USB serial number is what leads back to it.
             return "cannot read the USB serial number of " + p + ", so the unit could not be found again afterwards";
         },
         false, false},
        {"EmptyUsbSerial", with([](auto& o) { o.usb_serial = ""; }), GOOD_LOADER, {},
         [](Bench&, const std::string& p) {
             // An empty number is as useless as none, since port_with_usb_serial finds nothing for
             // empty text.
             return "cannot read the USB serial number of " + p + ", so the unit could not be found again afterwards";
         },
         false, false},
        {"UsbDevicesCannotBeListed", {}, GOOD_LOADER,
         [](Bench& b) { b.options.usb_devices = b.dir.path / "no-usb-here"; },
         [](Bench&, const std::string&) {
             // An unreadable list is not taken as "no boards". The refusal comes while the unit
             // still runs its old firmware.
             return message_of("the USB device list could not be read, so a stray board in bootloader mode could "
                               "not be ruled out");
         },
         false, false},
        {"UsbDeviceListIsNoFolder", {}, GOOD_LOADER,
         [](Bench& b) {
             // A plain file where a folder is expected has to end the same way as a missing one,
             // not as a count of 0.
             b.options.usb_devices = b.dir.path / "usb-file";
             write_file(b.options.usb_devices, "not a folder\n");
         },
         [](Bench&, const std::string&) {
             return message_of("the USB device list could not be read, so a stray board in bootloader mode could "
                               "not be ruled out");
         },
         false, false},
        {"StrayBootloader", {}, GOOD_LOADER, [](Bench& b) { b.board.add_usb_device("3-4", 0x16c0, 0x0478); },
         [](Bench&, const std::string&) {
             // The loader's arguments name the processor and the image but no particular board, so
             // a second one in its bootloader could receive the image instead of the unit.
             return message_of("another Teensy board is already in bootloader mode. Unplug every USB board except "
                               "the Tamso and retry");
         },
         false, false},
        {"RebootRequestCannotBeSent", {}, GOOD_LOADER,
         [](Bench& b) {
             // Another program takes the port between the identity query and the request.
             auto held = holder();
             // The first line said is "Asking ... to enter its bootloader...", which falls just
             // after the identity query and before the request, so taking the port here makes the
             // request fail and not the query. The handle sits behind a shared pointer because a
             // std::function must be copyable and a unique_ptr is not.
             b.on_say = [held, port = b.board.port()](const std::string&) {
                 // The test for an empty handle keeps later lines from opening the port again,
                 // which would throw because it is already held.
                 if (!*held) *held = std::make_unique<SerialPort>(port, 115200, 0.1);
             };
         },
         [](Bench&, const std::string& p) {
             return "could not send the reboot request: could not open port " + p +
                    ": the port is busy (already open in another program or session)";
         },
         false, false},
        {"NoBootloaderAppears", with([](auto& o) { o.enters_bootloader = false; }), GOOD_LOADER,
         [](Bench& b) { b.options.bootloader_wait_s = 0.5; },
         [](Bench&, const std::string&) {
             // The request did go out, but no bootloader was seen within the shortened wait, so
             // the loader was not started and the error says nothing was written.
             return message_of("the unit did not enter its bootloader. It is still running its old firmware; unplug "
                               "and replug USB");
         },
         false, true},
        {"TwoBootloadersAppear", with([](auto& o) { o.second_board_boots = true; }), GOOD_LOADER, {},
         [](Bench&, const std::string&) {
             // The stray check before the request found 0 and a second board turned up only
             // afterwards, so the count has to be taken again before the loader runs.
             return message_of("2 boards entered bootloader mode at once; nothing was written. Unplug the others, "
                               "then unplug and replug the Tamso");
         },
         false, true},
        {"LoaderFails", {}, {.out = "Programming..\n", .err = "error writing to Teensy\n", .exit_code = 1, .writes = false}, {},
         [](Bench&, const std::string&) { return message_of("the loader reported failure (exit 1)"); }, true, true},
        {"LoaderHangs", {}, {.writes = false, .hangs = true}, [](Bench& b) { b.options.loader_timeout_s = 1.0; },
         [](Bench&, const std::string&) { return message_of("the loader did not finish in 1 s"); }, true, true},
        {"UnitDoesNotReappear", with([](auto& o) { o.comes_back = false; }), GOOD_LOADER,
         [](Bench& b) { b.options.return_wait_s = 1.0; },
         [](Bench&, const std::string&) { return message_of("the instrument did not reappear in 1 s"); }, true, true},
        {"NoAnswerAfterTheWrite", {}, GOOD_LOADER,
         [](Bench& b) {
             // Takes the port as the unit returns. The write then finds it by its USB serial
             // number but cannot open it. The callback shares the handle, so the port stays held
             // after the callback ends.
             auto held = holder();
             b.board.on_return([held](sim::SimInstrument& fw) {
                 *held = std::make_unique<SerialPort>(fw.port(), 115200, 0.1);
             });
         },
         [](Bench& b, const std::string&) {
             // The unit is on a new port by now, so the name is asked of the board and the
             // argument with the old one is ignored.
             const std::string p = b.board.port();
             return p + " did not answer after the write: could not open port " + p +
                    ": the port is busy (already open in another program or session)";
         },
         true, true},
        {"SilentAfterTheWrite", {}, GOOD_LOADER,
         [](Bench& b) { b.board.on_return([](sim::SimInstrument& fw) { fw.set_silent(true); }); },
         [](Bench& b, const std::string&) { return "after the write " + b.board.port() + " answers ''"; }, true,
         true},
        {"AnotherSerialAfterTheWrite",
         with([](auto& o) { o.idn_after = "Vellmarch,Tamso-IV-Vantor,K73-00-002,v{version},CAL=FACTORY"; }),
         GOOD_LOADER, {},
         [](Bench& b, const std::string&) {
             // The model and version are right and only the serial number differs, 002 in place of
             // 539, so this shows that the serial number is checked again after the write.
             return "after the write " + b.board.port() +
                    " answers 'Vellmarch,Tamso-IV-Vantor,K73-00-002,v0.2.51,CAL=FACTORY'";
         },
         true, true},
        {"AnotherModelAfterTheWrite",
         with([](auto& o) { o.idn_after = "Vellmarch,Teensy-Blink,K73-18-539,v{version}"; }), GOOD_LOADER, {},
         [](Bench& b, const std::string&) {
             // Here the serial number and version are right and the model is wrong, the
             // counterpart of the row above.
             return "after the write " + b.board.port() + " answers 'Vellmarch,Teensy-Blink,K73-18-539,v0.2.51'";
         },
         true, true},
        {"AnotherVersionAfterTheWrite",
         with([](auto& o) { o.idn_after = "Vellmarch,Tamso-IV-Vantor,K73-18-539,v0.2.50,CAL=FACTORY"; }),
         GOOD_LOADER, {},
         [](Bench&, const std::string&) {
             // Model and serial number agree, so the check gets as far as the version: 0.2.50 was
             // reported and 0.2.51 is in the image's name. It has a message of its own because the
             // right unit did answer.
             return message_of("after the write the unit reports v0.2.50, expected v0.2.51");
         },
         true, true},
        {"DacSelfTestFails", {}, GOOD_LOADER,
         [](Bench& b) { b.board.on_return([](sim::SimInstrument& fw) { fw.set_dac_fault(-1); }); },
         [](Bench&, const std::string&) {
             // The unit is back, identified and at the right version, and the write still counts
             // as failed. The whole reply is quoted so that the reader sees which part failed.
             return message_of("written, but the DAC self-test reports: FAIL,1,SELFTEST=FAIL/FAIL,04=0000,0B=0000,"
                               "0C=0000");
         },
         true, true},
        // The reply must begin with "OK": holding it further on is not enough,
        // and the test is case-sensitive.
        {"DacSelfTestSaysNotOk", {}, GOOD_LOADER,
         [](Bench& b) { b.board.on_return([](sim::SimInstrument& fw) { fw.script_reply(":SYST:DAC:STAT?", "NOT OK"); }); },
         [](Bench&, const std::string&) { return message_of("written, but the DAC self-test reports: NOT OK"); }, true,
         true},
        {"DacSelfTestSaysOkInLowerCase", {}, GOOD_LOADER,
         [](Bench& b) { b.board.on_return([](sim::SimInstrument& fw) { fw.script_reply(":SYST:DAC:STAT?", "ok,1"); }); },
         [](Bench&, const std::string&) { return message_of("written, but the DAC self-test reports: ok,1"); }, true,
         true},
    };
    return table;
}

class FwWriteFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(FwWriteFailure, StopsWithItsMessageAndWritten) {
    const Failure& f = GetParam();
    // Shared with the write, which runs under a bound of the test's own: a
    // time limit that does not work fails here with a message, and the
    // bench stays for a write that overran.
    const auto bench = std::make_shared<Bench>(f.board, f.loader);
    Bench& b = *bench;
    // Runs before the port is read and the write starts, because it may change the options, the
    // files or the instrument that the write will use.
    if (f.arrange) f.arrange(b);
    // Remembered now, since the unit may be on another port by the time the message is compared.
    const std::string port = f.port ? f.port : b.board.port();
    // The bench and the port are captured by value, so a write that overruns its bound does not
    // refer to this test's local variables.
    const auto outcome = ends_within("the write", [bench, port] {
        return flash_error_of(
            [&] { fw_flash::flash_unit(port, "K73-18-539", bench->loader, bench->hex, bench->say(), bench->options); });
    });
    // Without an outcome there is nothing to unpack below, and the bench may still be in use by
    // the write.
    ASSERT_TRUE(outcome.has_value());
    const auto [message, written] = *outcome;
    EXPECT_EQ(message, f.message(b, port));
    EXPECT_EQ(written, f.written);
    // The loader ran exactly when the flash may have been touched.
    EXPECT_EQ(fs::exists(b.loader.string() + ".args"), f.written);
    if (!f.reboot_sent) {
        // Refused before the request: the unit runs its old firmware.
        ASSERT_NE(b.board.instrument(), nullptr);
        // 134 baud is the reboot request itself, so a unit last opened at another speed was not
        // asked. The count of requests on the next line checks the same from the board's side.
        EXPECT_NE(b.board.instrument()->line_speed(), 134);
        EXPECT_EQ(b.board.reboot_requests(), 0);
    }
}

// The row's name becomes part of the test's name. GoogleTest accepts only letters, digits and
// underscores there, and the names must differ, so a new row needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Table, FwWriteFailure, ::testing::ValuesIn(failures()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the rescue write ------------------------------------------------------------------

TEST(FwRecover, NeedsExactlyOneBoardInItsBootloader) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> devices;  // vid, pid
        // False leaves out the device folder altogether, which makes the count unknown and not 0.
        bool listable;
        std::string count_text;
    };
    const std::vector<Case> cases = {
        {"none", {{0x16c0, 0x0483}}, true, "0"},
        {"two", {{0x16c0, 0x0478}, {0x16c0, 0x0478}}, true, "2"},
        {"untold", {}, false, "an unknown number"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path loader = dir.path / "teensy_loader_cli";
        // The loader exists but the image is never created. The message expected is still the one
        // about the count, so boards have to be counted before the image is looked for.
        sim::write_fake_loader(loader, GOOD_LOADER);
        fw_flash::FlashOptions o;
        o.usb_devices = dir.path / "usb";
        if (c.listable) fs::create_directories(o.usb_devices);
        int k = 0;
        for (const auto& [vid, pid] : c.devices) {
            // The counter goes up before use, giving "1-1" and "1-2", so two boards with equal ids
            // still get folders of their own.
            const fs::path d = o.usb_devices / ("1-" + std::to_string(++k));
            write_file(d / "idVendor", vid == 0x16c0 ? "16c0\n" : "0000\n");
            write_file(d / "idProduct", pid == 0x0478 ? "0478\n" : "0483\n");
        }
        SaidLines said;
        const auto [message, written] =
            flash_error_of([&] { fw_flash::recover(loader, dir.path / IMAGE, said.say(), o); });
        EXPECT_EQ(message, "recovery needs exactly one board in bootloader mode; found " + c.count_text) << c.what;
        EXPECT_FALSE(written) << c.what;
        // The "Writing ..." line must not appear either: a refusal leaves no trace that could be
        // read as a started write.
        EXPECT_TRUE(said.lines().empty()) << c.what;
        EXPECT_FALSE(fs::exists(loader.string() + ".args")) << c.what;
    }
}

TEST(FwRecover, WritesTheOneBoardInItsBootloader) {
    Bench b;
    // recover does not send the request itself; it expects a board that is already in its
    // bootloader.
    fw_flash::request_bootloader(b.board.port());
    // The change takes time. Calling recover too early would find 0 boards and be refused.
    ASSERT_TRUE(b.board.wait_in_bootloader());
    fw_flash::recover(b.loader, b.hex, b.said.say(), b.options);
    // The list ends with the loader's last line. Unlike flash_unit, recover says nothing about
    // waiting for the unit, so the test waits for its return itself.
    EXPECT_EQ(b.said.lines(), (std::vector<std::string>{
                                  "Writing tamso_iv_vantor_v0.2.51.hex into the board in bootloader mode...",
                                  "  Teensy Loader, Command Line", "  Found HalfKay Bootloader",
                                  "  Programming.....", "  Booting"}));
    ASSERT_TRUE(b.board.wait_back());
    EXPECT_EQ(b.board.instrument()->idn(), "Vellmarch,Tamso-IV-Vantor,K73-18-539,v0.2.51,CAL=FACTORY");
}

TEST(FwRecover, ALoaderFailureMeansTheFlashMayBeTouched) {
    // The fake loader is told not to write, so the flash is in fact unchanged in this test.
    Bench b({}, {.err = "no device\n", .exit_code = 1, .writes = false});
    fw_flash::request_bootloader(b.board.port());
    ASSERT_TRUE(b.board.wait_in_bootloader());
    const auto [message, written] = flash_error_of([&] { fw_flash::recover(b.loader, b.hex, b.said.say(), b.options); });
    EXPECT_EQ(message, "the loader reported failure (exit 1)");
    // recover cannot tell how far a failed loader got. It has to report written after any such
    // failure, even this one, where nothing reached the board.
    EXPECT_TRUE(written);
    EXPECT_EQ(b.said.lines(), (std::vector<std::string>{
                                  "Writing tamso_iv_vantor_v0.2.51.hex into the board in bootloader mode...",
                                  "  no device"}));
}

}  // namespace
}  // namespace tamso::test
