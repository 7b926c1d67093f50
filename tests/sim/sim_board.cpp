/*
 * Plays a unit that reboots into its bootloader and returns with new firmware. One thread polls
 * the line speed and a marker file, and moves the state from running to bootloader, then back to
 * running or to gone. The mutex guards the state, the firmware and the device list, and the
 * condition variable wakes tests waiting for a change. Other processes see the board through
 * files: a USB tree that is swapped whole, and the marker that the generated loader script writes
 * when it has an image to report.
 */
#include "sim_board.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tamso::sim {

namespace fs = std::filesystem;

namespace {

constexpr int TEENSY_VID = 0x16C0;
constexpr int SERIAL_PID = 0x0483;  // a Teensy running firmware with a USB serial port
constexpr int HALFKAY_PID = 0x0478;
constexpr char MAIN_DEVICE[] = "1-1";
constexpr char SECOND_DEVICE[] = "1-2";

// Written beside and renamed into place, so that a reader sees the old
// text or the new, never half of one.
void write_atomically(const fs::path& file, const std::string& text) {
    // In the same folder as the target, so the rename stays within one file system and replaces
    // the file in one step.
    const fs::path tmp = file.string() + ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, file);
}

// Pads to four lowercase digits, as sysfs shows ids: 0x0483 becomes "0483".
std::string hex4(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The first "a.b.c" in a file name, as text.
std::string version_in(const std::string& name) {
    // Tries each start in turn. In "a1.2-3.4.5" the try at "1" stops at the dash after two runs of
    // digits, and a later one finds "3.4.5". Without three runs the result is empty.
    for (std::size_t i = 0; i < name.size(); ++i) {
        std::size_t p = i;
        int runs = 0;
        while (runs < 3) {
            const std::size_t b = p;
            while (p < name.size() && std::isdigit(static_cast<unsigned char>(name[p]))) ++p;
            if (p == b) break;
            ++runs;
            if (runs < 3) {
                if (p < name.size() && name[p] == '.') {
                    ++p;
                } else {
                    break;
                }
            }
        }
        if (runs == 3) return name.substr(i, p - i);
    }
    return {};
}

// The search goes on after the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// Single quotes in sh have no escape, so a quote closes the string, adds \' and opens it again:
// it's becomes 'it'\''s'.
std::string quoted(const std::string& s) { return "'" + replaced(s, "'", "'\\''") + "'"; }

}  // namespace

SimBoard::SimBoard(fs::path dir, Options options) : dir_(std::move(dir)), options_(std::move(options)) {
    // The hub and the interface are there so that a reader of the tree meets entries that are not
    // boards, as on a real bus.
    devices_ = {{"usb1", 0x1d6b, 0x0002},  // the root hub
                {"1-1:1.0", 0, 0},         // an interface: no ids of its own
                {MAIN_DEVICE, TEENSY_VID, SERIAL_PID}};
    publish();
    start_firmware("Vellmarch,Tamso-IV-Vantor," + options_.serial + ",v" + options_.version + ",CAL=FACTORY");
    // Started last: the setup above takes no lock, and the thread uses all of it.
    thread_ = std::thread([this] { run(); });
}

SimBoard::~SimBoard() {
    {
        std::lock_guard<std::mutex> lk(m_);
        // Set under the lock, so the thread cannot miss it between its check and its wait.
        stop_ = true;
    }
    cv_.notify_all();
    // The thread uses the members, so it must have ended before they are destroyed.
    thread_.join();
}

// Once the thread runs, the caller must hold the lock. Any entry of the same name is dropped
// first, so a name appears once.
void SimBoard::set_device(const std::string& name, int vid, int pid) {
    std::erase_if(devices_, [&](const UsbDevice& d) { return d.name == name; });
    if (pid != 0) devices_.push_back({name, vid, pid});
    publish();
}

void SimBoard::publish() {
    // A new folder for every state (an old one stays, for a reader still
    // walking it), and the link to it replaced in one rename.
    const fs::path tree = dir_ / ("usb." + std::to_string(++generation_));
    fs::create_directories(tree);
    for (const auto& d : devices_) {
        fs::create_directories(tree / d.name);
        // Such an entry keeps its folder but gets no id files.
        if (d.vid == 0) continue;
        std::ofstream(tree / d.name / "idVendor") << hex4(d.vid) << "\n";
        std::ofstream(tree / d.name / "idProduct") << hex4(d.pid) << "\n";
    }
    const fs::path link = dir_ / "usb.link";
    std::error_code ec;
    // A link left by an interrupted run would make the next call fail.
    fs::remove(link, ec);
    // The target is a bare name, such as usb.3, which resolves beside the link.
    fs::create_directory_symlink(tree.filename(), link);
    // rename replaces the old link itself, not the folder it points to.
    fs::rename(link, usb_devices());
}

// Uses the instrument set aside at the reboot, if there is one, or else a new one. The identity
// and the test's hook are applied before it becomes the current firmware, so no caller sees it
// half set up.
void SimBoard::start_firmware(const std::string& idn) {
    auto fw = next_ ? std::move(next_) : std::make_unique<SimInstrument>();
    fw->set_idn(idn);
    if (prepare_) prepare_(*fw);
    // Kept until the board is destroyed, so that a pointer a test got from instrument() stays
    // valid after a reboot.
    if (firmware_) retired_.push_back(std::move(firmware_));
    firmware_ = std::move(fw);
}

// Holds the lock except while waiting, so other threads see each transition whole.
void SimBoard::run() {
    std::unique_lock<std::mutex> lk(m_);
    while (!stop_) {
        // Neither a change of line speed nor the loader's marker raises an
        // event here, so both are looked at every few milliseconds.
        cv_.wait_for(lk, std::chrono::milliseconds(2));
        if (stop_) break;
        if (state_ == State::running && firmware_) {
            const auto speed = firmware_->line_speed();
            if (speed != 134) {
                // Leaving 134 baud arms the next request. A port that stays at 134 for ten polls
                // counts once; one that goes to another speed and back, with a poll between,
                // counts twice.
                request_seen_ = false;
                continue;
            }
            if (request_seen_) continue;
            request_seen_ = true;
            ++requests_;
            if (!options_.enters_bootloader) {
                cv_.notify_all();
                continue;
            }
            // The port it comes back on is taken while the old one is still
            // there, so that it gets another name, as a real unit may.
            next_ = std::make_unique<SimInstrument>();
            firmware_->vanish();
            retired_.push_back(std::move(firmware_));
            // The list is edited directly and published once. set_device would publish after each
            // change and show the two boards entering one after the other.
            std::erase_if(devices_, [](const UsbDevice& d) { return d.name == MAIN_DEVICE; });
            devices_.push_back({MAIN_DEVICE, TEENSY_VID, HALFKAY_PID});
            if (options_.second_board_boots) devices_.push_back({SECOND_DEVICE, TEENSY_VID, HALFKAY_PID});
            publish();
            state_ = State::bootloader;
            cv_.notify_all();
        } else if (state_ == State::bootloader) {
            // The error_code forms do not throw for a file that is not there; an exception leaving
            // this thread would end the process.
            std::error_code ec;
            if (!fs::exists(write_marker(), ec)) continue;
            written_ = read_all(write_marker());
            // Removed once read, so that the next reboot waits for a new write.
            fs::remove(write_marker(), ec);
            // Not visible yet: the set_device call on either path below publishes it.
            std::erase_if(devices_, [](const UsbDevice& d) { return d.name == SECOND_DEVICE; });
            if (!options_.comes_back) {
                set_device(MAIN_DEVICE, 0, 0);
                state_ = State::gone;
                cv_.notify_all();
                continue;
            }
            // Only the file name is searched, so digits in a folder name cannot pass for the
            // version.
            const std::string version = version_in(fs::path(written_).filename().string());
            const std::string idn =
                options_.idn_after
                    ? replaced(*options_.idn_after, "{version}", version)
                    : "Vellmarch,Tamso-IV-Vantor," + options_.serial + ",v" + version + ",CAL=FACTORY";
            // The firmware is in place before the tree shows the running product id again.
            start_firmware(idn);
            set_device(MAIN_DEVICE, TEENSY_VID, SERIAL_PID);
            state_ = State::running;
            ++returns_;
            cv_.notify_all();
        }
    }
}

std::string SimBoard::port() const {
    std::lock_guard<std::mutex> lk(m_);
    return firmware_ ? firmware_->port() : std::string();
}

SimInstrument* SimBoard::instrument() const {
    std::lock_guard<std::mutex> lk(m_);
    // Null between the reboot and the return, and for good if the board stays away.
    return firmware_.get();
}

void SimBoard::on_return(std::function<void(SimInstrument&)> prepare) {
    std::lock_guard<std::mutex> lk(m_);
    prepare_ = std::move(prepare);
}

fs::path SimBoard::usb_devices() const { return dir_ / "usb"; }

void SimBoard::add_usb_device(const std::string& name, int vid, int pid) {
    std::lock_guard<std::mutex> lk(m_);
    set_device(name, vid, pid);
}

std::vector<PortInfo> SimBoard::ports() const {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<PortInfo> out;
    if (firmware_) {
        PortInfo own;
        own.device = firmware_->port();
        own.vid = TEENSY_VID;
        own.pid = SERIAL_PID;
        own.serial_number = options_.usb_serial;
        own.description = "USB Serial";
        out.push_back(own);
    }
    out.insert(out.end(), others_.begin(), others_.end());
    return out;
}

void SimBoard::add_listed_port(PortInfo info) {
    std::lock_guard<std::mutex> lk(m_);
    others_.push_back(std::move(info));
}

bool SimBoard::wait_in_bootloader(double timeout_s) const {
    std::unique_lock<std::mutex> lk(m_);
    // Tests the state as it is now: true at once if already there, false at the timeout, and a
    // bootloader phase that has ended does not count.
    return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s),
                        [&] { return state_ == State::bootloader; });
}

bool SimBoard::wait_back(double timeout_s) const {
    std::unique_lock<std::mutex> lk(m_);
    // Unlike the state, this count never falls, so after the first return each later call succeeds
    // at once.
    return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return returns_ > 0; });
}

int SimBoard::reboot_requests() const {
    std::lock_guard<std::mutex> lk(m_);
    return requests_;
}

std::string SimBoard::written_image() const {
    std::lock_guard<std::mutex> lk(m_);
    return written_;
}

fs::path SimBoard::write_marker() const { return dir_ / "written"; }

void write_fake_loader(const fs::path& path, const FakeLoader& what, const fs::path& write_marker) {
    const std::string p = path.string();
    {
        // The texts go to files that the script prints with cat, so their bytes need no shell
        // quoting.
        std::ofstream(p + ".out", std::ios::binary) << what.out;
        std::ofstream(p + ".err", std::ios::binary) << what.err;
    }
    std::ostringstream s;
    s << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << quoted(p + ".args") << "\n"
      << "cat " << quoted(p + ".out") << "\n"
      << "cat " << quoted(p + ".err") << " >&2\n";
    if (what.hangs) {
        // The child's id is moved into place when complete, so a reader never gets an empty file.
        // The wait then keeps the script from reaching the marker and the exit while the child
        // lives.
        s << "sleep 1000 &\n"
          << "echo $! > " << quoted(p + ".child.tmp") << " && mv " << quoted(p + ".child.tmp") << " "
          << quoted(p + ".child") << "\n"
          << "wait\n";
    }
    if (what.writes && !write_marker.empty()) {
        const std::string m = write_marker.string();
        // The empty loop leaves the last argument in `last`. printf adds no newline, so the board
        // reads the path exactly as given, and the mv keeps it from reading half of it.
        s << "for last in \"$@\"; do :; done\n"
          << "printf '%s' \"$last\" > " << quoted(m + ".tmp") << " && mv " << quoted(m + ".tmp") << " "
          << quoted(m) << "\n";
    }
    s << "exit " << what.exit_code << "\n";
    write_atomically(path, s.str());
    // A newly created file is not executable, so the script could not be run without this.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace tamso::sim
