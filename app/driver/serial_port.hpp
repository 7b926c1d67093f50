// A small POSIX serial-port layer. libserialport lists the ports (it gives
// the USB vendor id and serial number) but refuses pseudo-terminals, so the
// port itself is opened here: O_NOCTTY, raw termios, the baud rate, poll for
// the read time-out, FIONREAD for bytes waiting, tcflush for buffer resets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamso {

// One entry of the port listing.
struct PortInfo {
    std::string device;                      // "/dev/ttyACM0"
    std::optional<int> vid;                  // USB vendor id; none for non-USB ports
    std::optional<int> pid;                  // USB product id
    std::optional<std::string> serial_number;
    std::string description;
};

// Every serial port of the machine, in the platform's order. Tests replace
// the listing with set_port_lister (a pseudo-terminal has no USB vendor id).
std::vector<PortInfo> list_ports();
using PortLister = std::function<std::vector<PortInfo>()>;
// Installs a replacement listing; an empty function restores the real one.
void set_port_lister(PortLister lister);

namespace detail {
// A wait in seconds as poll's time-out in whole milliseconds, rounded up
// (0 for none, negative or not-a-number; capped at a day).
int poll_timeout_ms(double seconds);
}  // namespace detail

class SerialPort {
public:
    // Opens the device exclusively (a second opener gets a "busy" PortError),
    // in raw mode at `baud`, with `read_timeout_s` bounding each read.
    // Throws PortError when the port cannot be opened.
    SerialPort(const std::string& device, int baud, double read_timeout_s);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Bytes waiting to be read. PortError on a port failure.
    std::size_t in_waiting();
    // Reads up to n bytes; returns early with fewer or none when the read
    // time-out passes. PortError on a port failure (vanished, closed).
    std::string read(std::size_t n);
    // Waits up to the read time-out for the first byte, then copies every
    // byte already there, at most max_n, to dst. Returns the number copied:
    // 0 when the time-out passed or the port was closed meanwhile.
    // PortError on a port failure.
    std::size_t read_some(char* dst, std::size_t max_n);
    // The same, waiting until `deadline` instead of the read time-out (a
    // deadline already passed takes only what is waiting, without waiting).
    std::size_t read_some(char* dst, std::size_t max_n, std::chrono::steady_clock::time_point deadline);
    // A read that a stop from outside may cut short: as read_some until
    // `deadline`, but it also returns 0, with `interrupted` set, once
    // interrupt() is called after `mark` was taken (interrupt_mark()).
    std::size_t read_some(char* dst, std::size_t max_n, std::chrono::steady_clock::time_point deadline,
                          std::uint64_t mark, bool& interrupted);
    // Ends the interruptible reads that began before this call, at once;
    // reads whose mark is taken afterwards wait as usual. Safe in a signal
    // handler (one atomic and one write(2)); any thread; after close too.
    void interrupt() noexcept;
    // What an interruptible read holds to tell a later interrupt from an
    // earlier one.
    std::uint64_t interrupt_mark() const noexcept { return interrupts_.load(); }
    // Waits up to timeout_s until a read would not block: bytes are waiting,
    // or the port failed (the read then says how). False when the time
    // passed or the port was closed meanwhile. Reads nothing.
    bool wait_readable(double timeout_s);
    // Writes every byte. PortError on failure.
    void write(const std::string& bytes);
    // Waits until every byte written has left. PortError on failure.
    void flush();
    void reset_input_buffer();
    void reset_output_buffer();
    // Closes the port. A read or write blocked in another thread is woken
    // and returns (a read with what it has, a write with a PortError); the
    // descriptor is released once no such call holds it.
    void close();
    bool is_open() const { return !closed_.load(); }
    const std::string& device() const { return device_; }

private:
    // Every operation but close() holds a use of the descriptor while it
    // runs; close() marks the port closed at once and the descriptor is
    // released by whoever lets go of it last, so a number that the system
    // hands out again can never be read or written by a late user.
    int acquire();
    void release();
    void close_fd_locked();
    void flush_queue(int queue, const char* which);
    // Waits until `deadline` for the first byte, then reads what is there,
    // at most max_n. 0 when the time passed or the port was closed.
    std::size_t read_until(int fd, char* dst, std::size_t max_n,
                           std::chrono::steady_clock::time_point deadline,
                           const std::uint64_t* mark = nullptr, bool* interrupted = nullptr);
    // Waits until `deadline` for input on fd, or for the close event:
    // poll's result for fd alone (0 when the time passed or the port was
    // closed), its revents in `revents`. PortError when poll fails.
    // With a mark, an interrupt() after it also ends the wait (0, and
    // `interrupted` set).
    int poll_input(int fd, std::chrono::steady_clock::time_point deadline, short& revents,
                   const std::uint64_t* mark = nullptr, bool* interrupted = nullptr);

    std::string device_;
    int fd_ = -1;
    int wake_fd_ = -1;  // an event that close() signals, so blocked calls end at once
    // An event that interrupt() signals; open until the port object goes, so
    // that a late interrupt never writes to a number handed out again.
    int intr_fd_ = -1;
    std::atomic<std::uint64_t> interrupts_{0};
    double read_timeout_s_;
    std::atomic<bool> closed_{false};
    std::mutex use_m_;
    int users_ = 0;
    bool exclusive_ = false;
};

}  // namespace tamso
