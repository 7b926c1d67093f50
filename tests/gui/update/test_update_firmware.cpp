// The instrument's firmware update from the window: the status-bar button
// after a connect, the refusals, and the write end to end against a
// simulated unit on a simulated USB bus with a fake loader, through to the
// reconnect on the port it came back on and the write's log file.
#include <QtTest/QTest>

#include <QProgressDialog>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

#include "sim_board.hpp"
#include "update_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// The file name carries the version: the tests expect v0.2.51 to be offered because this is the
// image in the firmware folder.
constexpr char IMAGE[] = "tamso_iv_vantor_v0.2.51.hex";
constexpr char LOADER_OUT[] = "Teensy Loader, Command Line\nFound HalfKay Bootloader\nProgramming.....\nBooting\n";

// A file that cannot be opened gives an empty list, the same as an empty file. Tests that index
// the lines check the size first.
std::vector<std::string> file_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Runs the real update code inside the test's temporary folder. use_installation() decides which
// image and loader the app finds, and plug_board() adds a simulated unit with its own USB tree.
// Tests about refusals and messages do without the board: they connect to the base fixture's sim
// and replace single fw_calls.
class FirmwareUpdate : public UpdateWindow {
protected:
    void SetUp() override {
        UpdateWindow::SetUp();
        use_installation(true);
    }
    // The firmware folder of an installation (loader and the shipping
    // image), or none.
    void use_installation(bool with_firmware) {
        // Can be called again in mid-test to add or remove the image. The loader is written with
        // the board's marker path if there is a board by then, so it has to be written again once
        // a board exists.
        const fs::path prog = dir.path() / "prog";
        if (with_firmware) {
            fs::create_directories(prog / "firmware");
            std::ofstream(prog / "firmware" / IMAGE) << ":00000001FF\n";
            sim::write_fake_loader(prog / "firmware" / "teensy_loader_cli", loader_does,
                                   board ? board->write_marker() : fs::path());
        } else {
            fs::remove_all(prog);
        }
        // Both places lie under the temporary folder, and the second is never created, so a loader
        // installed on the machine running the tests cannot be picked up. prog is captured by copy
        // because the callback outlives this call.
        ctl->fw_calls.bundled_firmware = [prog](const VersionTriple& want) {
            return fw_flash::bundled_firmware(want, fw_flash::InstallPlaces{prog, prog / "no-system-loader"});
        };
    }
    // A unit on its simulated bus, listed with its USB serial number.
    void plug_board(sim::SimBoard::Options o = {}) {
        // The board comes first, since the lines below use it: use_installation() asks it for the
        // marker path of the loader. The lister asks the board anew each time, so a port that
        // changes after the write shows up in the next listing.
        board = std::make_unique<sim::SimBoard>(dir.path() / "bus", o);
        set_port_lister([this] { return board->ports(); });
        use_installation(true);
        const fs::path usb = board->usb_devices();
        // The real flash_unit runs, with its search for USB devices confined to the simulated
        // tree.
        ctl->fw_calls.flash_unit = [usb](const std::string& port, const std::string& serial, const fs::path& loader,
                                         const fs::path& hex, const fw_flash::Say& say) {
            fw_flash::FlashOptions options;
            options.usb_devices = usb;
            return fw_flash::flash_unit(port, serial, loader, hex, say, options);
        };
    }
    // The ports are listed again first, so that the unit's port is there to be chosen. A failed
    // ASSERT in a helper leaves the helper and not the test, so callers still go on to their own
    // checks.
    void connect_board() {
        win->refresh_ports();
        win->connection->cb_port->setCurrentText(QString::fromStdString(board->port()));
        win->connection->btn_connect->click();
        ASSERT_TRUE(win->session);
    }
    // The one fw_update_ file in the log folder.
    fs::path fw_log() const {
        // No file and more than one file both give an empty path, so a non-empty result also
        // proves that the update wrote exactly one log.
        std::vector<fs::path> found;
        if (fs::exists(logs_dir()))
            for (const auto& e : fs::directory_iterator(logs_dir()))
                if (e.path().filename().string().rfind("fw_update_", 0) == 0) found.push_back(e.path());
        return found.size() == 1 ? found[0] : fs::path();
    }
    // Returns the log from the first line with this beginning up to the end, or nothing when no
    // line matches.
    std::vector<LogLine> lines_from(const std::string& start) const {
        for (std::size_t k = 0; k < lines.size(); ++k)
            if (lines[k].text.rfind(start, 0) == 0) return {lines.begin() + static_cast<long>(k), lines.end()};
        return {};
    }

    // Read when use_installation() writes the loader, so a change made after that has no effect
    // until it is called again. board stays null in tests that do not call plug_board().
    sim::FakeLoader loader_does{.out = LOADER_OUT};
    std::unique_ptr<sim::SimBoard> board;
};

TEST_F(FirmwareUpdate, ButtonAfterConnectOnlyForAUnitBehindTheImage) {
    struct Case {
        const char* idn;
        bool firmware;
        const char* button;  // nullptr: hidden
    };
    // The button needs an image and a unit below it: 0.2.47 is behind 0.2.51, the same version is
    // not, and 0.3.0 is ahead because its second number decides before the third is looked at.
    // Without a readable version, or without an image, there is nothing to compare and the button
    // stays hidden.
    const std::vector<Case> cases{
        {"Vellmarch,Tamso-IV-Vantor,SN7,v0.2.47,CAL=FACTORY", true, "Firmware update: v0.2.47 → v0.2.51"},
        {"Vellmarch,Tamso-IV-Vantor,SN7,v0.2.51,CAL=FACTORY", true, nullptr},
        {"Vellmarch,Tamso-IV-Vantor,SN7,v0.3.0,CAL=FACTORY", true, nullptr},
        {"Vellmarch,Tamso-IV-Vantor,SN7,V0.2.47,CAL=FACTORY", true, nullptr},  // no version the window reads
        {"Vellmarch,Tamso-IV-Vantor,SN7,v0.2.47,CAL=FACTORY", false, nullptr},
    };
    detail::set_default_reply_s(1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.idn + std::string(c.firmware ? "" : " without firmware"));
        use_installation(c.firmware);
        sim.power_cycle();
        sim.set_idn(c.idn);
        connect_sim();
        EXPECT_EQ(!ctl->btn_fw->isHidden(), c.button != nullptr);
        if (c.button) {
            EXPECT_EQ(ctl->btn_fw->text(), c.button);
        }
        // Disconnecting hides the button again, since its text speaks of a unit that is no longer
        // there. Each case therefore starts from a hidden button.
        win->on_disconnect();
        EXPECT_TRUE(ctl->btn_fw->isHidden());
    }
    detail::set_default_reply_s(std::nullopt);
}

TEST_F(FirmwareUpdate, RefusalsChangeNothing) {
    const QString title = "Update instrument firmware";
    // Without a session the first refusal comes first, whatever the folder holds.
    ctl->update_firmware();
    use_installation(false);
    ctl->update_firmware();
    use_installation(true);
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& b : boxes) EXPECT_EQ(b.text, "Connect the instrument first.");
    EXPECT_EQ(boxes[0].title, title.toStdString());

    struct Case {
        const char* name;
        const char* idn;
        bool firmware, busy, answer;
        QMessageBox::Icon icon;
        std::string text;  // "": the confirmation was asked and declined
    };
    // Each row passes the checks before the one it is named for, which fixes their order: image,
    // identity, version, busy, and last the question. A current unit is thus told so even while a
    // measurement runs, because nothing would be written anyway.
    const std::vector<Case> cases{
        {"no image", "Vellmarch,Tamso-IV-Vantor,SN7,v0.2.47,CAL=FACTORY", false, false, true,
         QMessageBox::Information,
         "This copy of the app carries no firmware image (it is running from source, or the installation is "
         "damaged)."},
        {"other model", "Vellmarch,Other-Box,SN7,v0.2.47,CAL=FACTORY", true, false, true, QMessageBox::Warning,
         "The connected instrument did not identify itself as an Tamso I-V Vantor:\n"
         "Vellmarch,Other-Box,SN7,v0.2.47,CAL=FACTORY"},
        {"no serial", "Vellmarch,Tamso-IV-Vantor", true, false, true, QMessageBox::Warning,
         "The connected instrument did not identify itself as an Tamso I-V Vantor:\nVellmarch,Tamso-IV-Vantor"},
        {"current, even while busy", "Vellmarch,Tamso-IV-Vantor,SN7,v0.2.51,CAL=FACTORY", true, true, true,
         QMessageBox::Information,
         "The instrument already runs v0.2.51, the firmware this version of the app was validated with."},
        {"busy", "Vellmarch,Tamso-IV-Vantor,SN7,v0.2.47,CAL=FACTORY", true, true, true, QMessageBox::Information,
         "The firmware cannot be updated while a measurement, Zero or calibration is running."},
        {"declined", "Vellmarch,Tamso-IV-Vantor,SN7,v0.2.47,CAL=FACTORY", true, false, false,
         QMessageBox::NoIcon, ""},
    };
    detail::set_default_reply_s(1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_installation(c.firmware);
        sim.power_cycle();
        sim.set_idn(c.idn);
        connect_sim();
        boxes.clear();
        questions.clear();
        lines.clear();
        answer = c.answer;
        // update_firmware() runs on this thread while the lock is held, so it has to report the
        // running measurement and return. The lock is released directly afterwards, before the
        // checks and the disconnect.
        if (c.busy) win->session->lock().lock();
        ctl->update_firmware();
        if (c.busy) win->session->lock().unlock();
        if (c.text.empty()) {
            EXPECT_TRUE(boxes.empty());
            ASSERT_EQ(questions.size(), 1u);
            EXPECT_EQ(questions[0].title, title.toStdString());
            EXPECT_EQ(questions[0].text,
                      "Update the instrument's firmware?\n\nSerial:\t\tSN7\nFirmware now:\tv0.2.47\nWill install:\t"
                      "v0.2.51\n\nKept: the factory gain calibration, the serial number and the line frequency "
                      "(stored in the instrument).\nCleared: the offset zero, as by any power cycle. Let the "
                      "instrument warm up for about 25 minutes and press Zero afterwards.\n\nIt takes about 10 "
                      "seconds. Do not unplug the USB cable.");
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].icon, c.icon);
            EXPECT_EQ(boxes[0].title, title.toStdString());
            EXPECT_EQ(boxes[0].text, c.text);
            EXPECT_TRUE(questions.empty());
        }
        // Nothing logged, still connected, no log file.
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(win->session);
        // An empty path here means that no log was begun. The cases share one folder, so a file
        // left by a refusal would show up in the very case that wrote it.
        EXPECT_EQ(fw_log(), fs::path());
        win->on_disconnect();
    }
    detail::set_default_reply_s(std::nullopt);
}

TEST_F(FirmwareUpdate, WritesFromTheButtonAndReconnectsOnTheReturnedPort) {
    plug_board();
    // Kept now, because the unit comes back on another port and the log names both.
    const std::string old_port = board->port();
    connect_board();
    ASSERT_FALSE(ctl->btn_fw->isHidden());
    EXPECT_EQ(ctl->btn_fw->text(), "Firmware update: v0.2.47 → v0.2.51");
    std::string wait_label;
    ctl->progress_shown = [&](QProgressDialog& d) {
        wait_label = d.labelText().toStdString();
        EXPECT_EQ(d.windowTitle(), "Update instrument firmware");
        // A maximum of 0 makes the bar a plain busy sign, as the loader gives no share of the work
        // done. There is no cancel button, so the operator is given no means to break off a write
        // half way.
        EXPECT_EQ(d.maximum(), 0);
        EXPECT_EQ(d.findChild<QPushButton*>(), nullptr);  // no cancel button
    };
    lines.clear();
    ctl->btn_fw->click();
    EXPECT_EQ(wait_label, "Updating the firmware of K73-18-539…\nDo not unplug the USB cable.");
    ASSERT_TRUE(board->wait_back());
    const std::string new_port = board->port();
    EXPECT_NE(new_port, old_port);

    // Reconnected on the port the unit came back on, at the new version.
    ASSERT_TRUE(win->session);
    EXPECT_EQ(win->_port, QString::fromStdString(new_port));
    EXPECT_EQ(win->_connected_fw, (FwVersion{0, 2, 51}));
    EXPECT_TRUE(ctl->btn_fw->isHidden());

    const std::string new_idn = "Vellmarch,Tamso-IV-Vantor,K73-18-539,v0.2.51,CAL=FACTORY";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "Firmware update: K73-18-539 v0.2.47 → v0.2.51 on " + old_port);
    EXPECT_EQ(lines[0].color, "#c60");
    const std::vector<std::string> progress{"Asking " + old_port + " (serial K73-18-539) to enter its bootloader...",
                                            "Writing " + std::string(IMAGE) + " ...",
                                            "  Teensy Loader, Command Line",
                                            "  Found HalfKay Bootloader",
                                            "  Programming.....",
                                            "  Booting",
                                            "Waiting for the instrument to come back..."};
    // The grey lines are the progress of the write. Collecting them by colour leaves out the
    // window's own messages about disconnecting and connecting, which come in between, and the
    // comparison then fixes both content and order.
    std::vector<std::string> grey;
    for (const auto& l : lines)
        if (l.color == "#888") grey.push_back(l.text);
    EXPECT_EQ(grey, progress);
    EXPECT_TRUE(logged("Disconnected"));
    EXPECT_TRUE(logged("Firmware updated: " + new_idn, "#080"));
    EXPECT_TRUE(logged("Connected to " + new_port));

    const fs::path log = fw_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.parent_path(), fs::path(logs_dir()));
    const std::string name = log.filename().string();
    EXPECT_EQ(name.rfind("fw_update_K73-18-539_", 0), 0u);
    // The time in the name differs from run to run, so only its length is compared, against a
    // pattern of the same form.
    EXPECT_EQ(name.size(), std::string("fw_update_K73-18-539_YYYYMMDD_HHMMSS.log").size());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(boxes[0].text, "The firmware is now v0.2.51.\n\nLet the instrument warm up for about 25 minutes, then "
                             "press Zero.\n\nLog: " + log.string());

    // The unit's state before the write, the progress, the result.
    const auto file = file_lines(log);
    // Seven lines of state, seven of progress and one result make 15. The first line still shows
    // v0.2.47, so the state was read before the write began.
    ASSERT_EQ(file.size(), 7u + progress.size() + 1u);
    const std::vector<std::string> keys{"*IDN?",      ":SYST:SER?",  ":SYST:CAL:DATE?", ":CAL:STAT?",
                                        ":SYST:LFR?", ":CAL1:GAIN?", ":CAL2:GAIN?"};
    for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(file[k].rfind("  " + keys[k] + " ", 0), 0u) << file[k];
    EXPECT_EQ(file[0], "  *IDN? Vellmarch,Tamso-IV-Vantor,K73-18-539,v0.2.47,CAL=FACTORY");
    // Skips the seven state lines and the result. The file holds the same progress as the window's
    // log, line for line.
    EXPECT_EQ(std::vector<std::string>(file.begin() + 7, file.end() - 1), progress);
    EXPECT_EQ(file.back(), "RESULT {'port': '" + new_port + "', 'idn': '" + new_idn +
                               "', 'dac': 'OK,1,SELFTEST=PASS/PASS,04=0000,0B=0000,0C=0000', 'err': 'E000,No error'}");
}

TEST_F(FirmwareUpdate, RefusedWriteLeavesTheFirmwareAndTheWindowDisconnected) {
    plug_board();
    // Another board already waits in its bootloader: nothing is written.
    board->add_usb_device("9-9", 0x16C0, 0x0478);
    connect_board();
    lines.clear();
    ctl->update_firmware();
    // The session was given up for the update and is not opened again after a refusal, which is
    // why the box tells the operator to reconnect.
    EXPECT_FALSE(win->session);
    EXPECT_EQ(board->written_image(), "");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    const auto failed = lines_from("Firmware update failed: ");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed[0].color, "red");
    // The reason is taken from the log line and then expected in the box and at the end of the
    // file, so the three must agree while its wording stays free to change.
    const std::string msg = failed[0].text.substr(std::string("Firmware update failed: ").size());
    EXPECT_EQ(boxes[0].text, "The firmware was not changed:\n" + msg +
                                 "\n\nThe instrument still runs v0.2.47. Reconnect it as usual.");
    const auto file = file_lines(fw_log());
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), "FAILED " + msg + " (written=False)");
}

TEST_F(FirmwareUpdate, UnexpectedFailureGivesTheRecoveryInstructions) {
    sim.set_idn("Vellmarch,Tamso-IV-Vantor,A/B\\C,v0.2.47,CAL=FACTORY");
    connect_sim();
    // The state before the write cannot be read here. The update notes the error in the log file
    // and goes on, so a failed reading does not stop the write.
    ctl->fw_calls.capture_state = [](const std::string&) { return fw_flash::QueryResult{{"error", "port gone"}}; };
    // An exception that is not a FlashError says nothing about how far the write got. It is
    // therefore recorded as written=True, and the operator gets the recovery steps instead of the
    // message that the firmware was not changed.
    ctl->fw_calls.flash_unit = [](auto&&...) -> Record { throw std::runtime_error("boom"); };
    ctl->download_site = "https://example.test/fw";
    ctl->update_firmware();
    EXPECT_TRUE(logged("Firmware update failed: RuntimeError: boom", "red"));
    // The serial's separators stay out of the path: the file is in the log folder.
    const fs::path log = fw_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.filename().string().rfind("fw_update_A_B_C_", 0), 0u);
    EXPECT_EQ(file_lines(log), (std::vector<std::string>{"  error port gone", "FAILED RuntimeError: boom (written=True)"}));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "The update did not finish:\nRuntimeError: boom\n\n1. Unplug the USB cable, plug it back in, and "
              "connect again.\n2. If the instrument does not appear, download the Tamso firmware updater from "
              "https://example.test/fw and run \"Recover (instrument not found).bat\" in it.\n3. If that does not "
              "find it either, contact Vellmarch. Do not open the enclosure.\n\nLog: " +
                  log.string());
    EXPECT_FALSE(win->session);
}

// A link planted under the write's log name (serial and time to the second
// are easy to guess) is replaced by the log, never written through.
TEST_F(FirmwareUpdate, ALinkPlantedUnderTheLogNameIsNotFollowed) {
    sim.set_idn("Vellmarch,Tamso-IV-Vantor,K73-18-539,v0.2.47,CAL=FACTORY");
    connect_sim();
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "precious\n";
    ctl->fw_calls.capture_state = [](const std::string&) { return fw_flash::QueryResult{{"error", "port gone"}}; };
    // The write waits until the link is in place.
    auto planted = std::make_shared<std::atomic<bool>>(false);
    ctl->fw_calls.flash_unit = [planted](auto&&...) -> Record {
        while (!planted->load()) QThread::msleep(5);
        throw FlashError("refused", false);
    };
    fs::path log_path;
    ctl->progress_shown = [&](QProgressDialog&) {
        // The log's name holds the time of the start and cannot be known beforehand, so it is read
        // from the running thread. This hook runs while the write is held back, which leaves time
        // to plant the link before the log is written.
        for (QThread* t : ctl->_threads)
            if (auto* f = dynamic_cast<_FlashThread*>(t)) log_path = f->log_path;
        if (!log_path.empty()) fs::create_symlink(victim, log_path);
        // Set even when no path was found; otherwise the worker would wait for ever and the ASSERT
        // below would not be reached.
        planted->store(true);
    };
    ctl->update_firmware();
    ASSERT_FALSE(log_path.empty()) << (boxes.empty() ? "" : boxes[0].text);
    // The target keeps its one line, and the log path is now an ordinary file with the whole log
    // in it. Checking both rules out a log that was simply not written.
    EXPECT_EQ(file_lines(victim), (std::vector<std::string>{"precious"}));
    EXPECT_FALSE(fs::is_symlink(log_path));
    EXPECT_EQ(file_lines(log_path), (std::vector<std::string>{"  error port gone", "FAILED refused (written=False)"}));
}

TEST(FwLogName, KeepsTheSerialOneFileNameComponent) {
    // An ordinary serial passes unchanged. In the second name nine characters that separate paths
    // or are barred from Windows file names each become one underscore, so the name keeps its
    // length and cannot lead into another folder.
    EXPECT_EQ(fw_log_name("K73-18-539", "20261219_180000"), "fw_update_K73-18-539_20261219_180000.log");
    EXPECT_EQ(fw_log_name("a/b\\c:d*e?f\"g<h>i|j", "s"), "fw_update_a_b_c_d_e_f_g_h_i_j_s.log");
}

}  // namespace
