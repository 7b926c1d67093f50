// Writing released firmware into the instrument, headless. The rule behind
// it all: never write into a board that was not identified. The unit is
// identified while it still runs its firmware (model, serial number, the
// USB serial number of its port); no other Teensy board may sit in its
// HalfKay bootloader; after the 134-baud reboot request exactly one must
// appear; the external loader writes the image; and the same board has to
// come back with the image's version and a passing DAC self-test.
//
// Every refusal or failure detected here is a FlashError whose `written`
// tells whether the loader was started. Progress goes, one line at a time,
// to the caller's `say` (standard output without one). Everything blocks
// the calling thread; the caller closes its own connection to the port
// first, since these functions open it themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/errors.hpp"
#include "core/records.hpp"
#include "update/app_update.hpp"

namespace tamso::fw_flash {

inline constexpr int TEENSY_VID = 0x16C0;
inline constexpr int HALFKAY_PID = 0x0478;
inline constexpr char MODEL[] = "Tamso-IV-Vantor";
inline constexpr char MCU[] = "TEENSY40";
// The loader shipped in the firmware folder, and the one the system's
// package installs, used when the folder carries none. PATH is never searched.
inline constexpr char LOADER_EXE[] = "teensy_loader_cli";
inline constexpr char SYSTEM_LOADER[] = "/usr/bin/teensy_loader_cli";
inline constexpr char FIRMWARE_DIR[] = "firmware";
inline constexpr char HEX_PATTERN[] = "tamso_iv_vantor_v*.hex";
inline constexpr int BAUD = 115200;
// Opening the unit's port at this rate is the request to reboot into the
// bootloader; the port is held open this long.
inline constexpr int REBOOT_BAUD = 134;
inline constexpr double REBOOT_HOLD_S = 0.1;
inline constexpr double QUERY_TIMEOUT_S = 3.0;
inline constexpr double BOOTLOADER_WAIT_S = 10.0;
inline constexpr double LOADER_TIMEOUT_S = 120.0;
inline constexpr double RETURN_WAIT_S = 30.0;
// Where the system lists its USB devices, one folder a device with its
// idVendor and idProduct files.
inline constexpr char USB_DEVICES_ROOT[] = "/sys/bus/usb/devices";

// Command -> reply line (trimmed; empty when none came), in the order the
// commands were first sent.
using QueryResult = Record;

// One short conversation on a connection of its own at BAUD: after a 0.4 s
// settle, for each command the pending input is discarded, the command and
// a line feed are written and flushed, and after 0.3 s one line is read
// (up to its line feed, or what came within `timeout`). A command sent
// twice keeps its first place and its last reply. Errors of the serial
// layer pass through unchanged, after the port was closed.
QueryResult query(const std::string& port, const std::vector<std::string>& commands,
                  double timeout = QUERY_TIMEOUT_S);

// Fields 3, 4 and 5 of an identification reply, each trimmed, empty when absent.
struct IdnFields {
    std::string serial;
    std::string version;
    std::string cal;
};
IdnFields parse_idn(std::string_view idn);
// Whether field 2 of the identification reply is exactly MODEL.
bool is_vantor(std::string_view idn);
// The first "digits.digits.digits" anywhere in the text (a reply field, a
// file name); no value without one, or when a run is too long for a number.
std::optional<VersionTriple> version_tuple(std::string_view v);

// The seven state queries on one connection ("*IDN?", ":SYST:SER?",
// ":SYST:CAL:DATE?", ":CAL:STAT?", ":SYST:LFR?", ":CAL1:GAIN?",
// ":CAL2:GAIN?"), answers uninterpreted; on any error only "error" with
// the error's text. Never fails.
QueryResult capture_state(const std::string& port);

// The USB serial number the port list gives for exactly this device name;
// no value when the port is not listed or has none.
std::optional<std::string> usb_serial_of(const std::string& port);
// The first listed port that carries this USB serial number; an empty
// number matches nothing.
std::optional<std::string> port_with_usb_serial(const std::string& usb_sn);

// How many USB devices under `usb_devices` are Teensy boards in their
// HalfKay bootloader (idVendor 16c0, idProduct 0478). No value, never 0,
// when the list cannot be read. Never fails.
std::optional<int> halfkay_count(const std::filesystem::path& usb_devices = USB_DEVICES_ROOT);

// Opens the port at REBOOT_BAUD for REBOOT_HOLD_S and closes it. The open's
// error passes on; an error of the close is the unit leaving the bus, and
// is swallowed.
void request_bootloader(const std::string& port);

namespace detail {
// Whether a polled value counts as found: present, not zero, not empty.
template <class T>
bool found(const T& v) {
    if constexpr (requires { v.has_value(); }) {
        return v.has_value() && found(*v);
    } else if constexpr (requires { v.empty(); }) {
        return !v.empty();
    } else {
        return v != T{};
    }
}
}  // namespace detail

// Calls `predicate` every `step` seconds until it gives a found value, which
// it returns at once; once `seconds` have passed (on a monotonic clock) it
// returns the value of one last call, found or not.
template <class Predicate>
auto _wait(Predicate&& predicate, double seconds, double step = 0.25) {
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline) {
        auto v = predicate();
        if (detail::found(v)) return v;
        std::this_thread::sleep_for(std::chrono::duration<double>(step));
    }
    return predicate();
}

// Where an installation keeps its firmware: the folder FIRMWARE_DIR in the
// running executable's own folder (as the system reports it: never the
// command line's program path, which may point into the working folder).
struct InstallPlaces {
    std::filesystem::path program_folder;
    std::filesystem::path system_loader = SYSTEM_LOADER;
    // This program's places: the folder of /proc/self/exe.
    static InstallPlaces of_this_program();
};

// The firmware folder when it exists and a loader is there for it (its own
// LOADER_EXE, or the system's); no value otherwise. Looked at anew each call.
std::optional<std::filesystem::path> bundle_dir(const InstallPlaces& at = InstallPlaces::of_this_program());

struct BundledFirmware {
    std::filesystem::path loader;  // the folder's own loader, else the system's
    std::filesystem::path hex;     // the chosen image, named as the folder lists it
    VersionTriple version;         // read from the image's file name
};
// The image in the firmware folder whose name matches HEX_PATTERN (without
// regard to case) and carries a version: of exactly `want` when given, else
// the newest; between equal versions the greater path. No value when there
// is no folder or no such image.
std::optional<BundledFirmware> bundled_firmware(std::optional<VersionTriple> want = std::nullopt,
                                                const InstallPlaces& at = InstallPlaces::of_this_program());

using Say = std::function<void(const std::string&)>;

// Runs `loader --mcu=TEENSY40 -w -v hex_path` without a shell, in a process
// group of its own, its standard output and error captured apart. The whole
// group is killed at `timeout_s` (FlashError "the loader did not finish in
// %d s", nothing said). Otherwise each output line that holds more than
// full stops and spaces goes to `say` as two spaces and the trimmed line,
// and an exit other than 0 is FlashError "the loader reported failure (exit
// %d)". Both carry `written` true. A loader that cannot be started is a
// std::system_error.
void _run_loader(const std::filesystem::path& loader, const std::filesystem::path& hex_path, const Say& say,
                 double timeout_s = LOADER_TIMEOUT_S);

// The limits of a write and where the USB devices are listed. The defaults
// are the program's; a test shortens them.
struct FlashOptions {
    double bootloader_wait_s = BOOTLOADER_WAIT_S;
    double return_wait_s = RETURN_WAIT_S;
    double loader_timeout_s = LOADER_TIMEOUT_S;
    std::filesystem::path usb_devices = USB_DEVICES_ROOT;
};

// The guarded write into the unit running its firmware on `port`, answering
// as MODEL with the serial number `expect_serial` (not compared when empty).
// Gives {"port": the port it came back on, "idn", "dac", "err": its replies
// after the write}, or throws FlashError.
Record flash_unit(const std::string& port, const std::string& expect_serial, const std::filesystem::path& loader,
                  const std::filesystem::path& hex_path, const Say& say = {}, const FlashOptions& options = {});

// The rescue write into the one board that already sits in its bootloader
// (the operator has confirmed it is the only board plugged in).
void recover(const std::filesystem::path& loader, const std::filesystem::path& hex_path, const Say& say = {},
             const FlashOptions& options = {});

}  // namespace tamso::fw_flash
