// A simulated Teensy-based unit on a simulated USB bus, for firmware-write
// tests. While it runs its firmware it is a SimInstrument on a
// pseudo-terminal, listed (ports()) with its USB serial number, and its USB
// device in a sysfs-like tree (usb_devices()) has the running product id.
// Opening its port at 134 baud is the reboot request: the port vanishes and
// the device shows the HalfKay bootloader's product id. Once a fake loader
// (write_fake_loader) has written an image, the bootloader device goes and
// the unit comes back on a new pseudo-terminal, answering with the image's
// version and the same USB serial number.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/serial_port.hpp"
#include "sim_instrument.hpp"

namespace tamso::sim {

class SimBoard {
public:
    struct Options {
        std::string usb_serial = "4827150";
        std::string serial = "K73-18-539";
        std::string version = "0.2.47";
        // False: the reboot request is ignored and the old firmware runs on.
        bool enters_bootloader = true;
        // Another board enters its bootloader at the same moment.
        bool second_board_boots = false;
        // False: after the write it stays away (no port, no bootloader).
        bool comes_back = true;
        // The identity it answers after the write, "{version}" standing for
        // the version in the written image's file name. Default: its own
        // identity with that version.
        std::optional<std::string> idn_after;
    };

    // `dir`: an empty folder of the test's own; the USB tree and the
    // loader's marker live in it.
    SimBoard(std::filesystem::path dir, Options options);
    ~SimBoard();
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    // Its serial port now; empty while it has none.
    std::string port() const;
    // The firmware running now (after a write, the one it came back with);
    // null while it has no serial port.
    SimInstrument* instrument() const;
    // Called with the firmware it comes back with, before its port is
    // listed (to give it a fault, say). Runs on the board's thread: it must
    // not call back into the board.
    void on_return(std::function<void(SimInstrument&)> prepare);

    // The USB device tree to count bootloaders in. Each change is a new
    // tree swapped in at once, so a reader never sees half of a change (two
    // boards entering their bootloaders together appear together).
    std::filesystem::path usb_devices() const;
    // A USB device of another board, e.g. a stray one in its bootloader
    // (0x16C0, 0x0478).
    void add_usb_device(const std::string& name, int vid, int pid);
    // The serial-port list: its own port with its USB serial number (while
    // it has one), then the ports added here. For set_port_lister.
    std::vector<PortInfo> ports() const;
    void add_listed_port(PortInfo info);

    // Wait until it has entered its bootloader / come back after a write.
    bool wait_in_bootloader(double timeout_s = 10.0) const;
    bool wait_back(double timeout_s = 10.0) const;
    // How many 134-baud opens it has seen.
    int reboot_requests() const;
    // The image a loader wrote into it, as the loader was given it; empty
    // before any write.
    std::string written_image() const;
    // The file by which a fake loader tells the board what it wrote.
    std::filesystem::path write_marker() const;

private:
    enum class State { running, bootloader, gone };
    struct UsbDevice {
        std::string name;
        int vid;
        int pid;
    };
    void run();
    // Sets (pid 0: removes) one device and publishes the whole tree anew.
    void set_device(const std::string& name, int vid, int pid);
    void publish();
    void start_firmware(const std::string& idn);

    std::filesystem::path dir_;
    Options options_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool stop_ = false;
    State state_ = State::running;
    bool request_seen_ = false;
    int requests_ = 0;
    int returns_ = 0;
    std::string written_;
    std::function<void(SimInstrument&)> prepare_;
    std::unique_ptr<SimInstrument> firmware_;
    std::unique_ptr<SimInstrument> next_;  // the firmware it will come back with
    std::vector<std::unique_ptr<SimInstrument>> retired_;
    std::vector<PortInfo> others_;
    std::vector<UsbDevice> devices_;
    int generation_ = 0;
    std::thread thread_;
};

// What a fake loader does when run.
struct FakeLoader {
    std::string out{};     // written to standard output
    std::string err{};     // written to standard error
    int exit_code = 0;
    bool writes = true;    // tells the board (through write_marker) that it wrote the image
    bool hangs = false;    // never ends, and leaves a child of its own running
};

// Writes an executable script at `path` that acts as the loader: it records
// its arguments in `path`.args (one a line), prints what `what` says, tells
// the board at `write_marker` (when given) that it wrote the image named by
// its last argument, and ends with the exit code. A hanging one writes the
// process id of the child it leaves running to `path`.child first.
void write_fake_loader(const std::filesystem::path& path, const FakeLoader& what,
                       const std::filesystem::path& write_marker = {});

}  // namespace tamso::sim
