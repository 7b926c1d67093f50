/*
 * Opens a serial device in raw mode and moves bytes through it, turning system failures into
 * PortError. Operations borrow the descriptor with acquire and give it back through a guard that
 * calls release. Closing marks the port closed; if calls are still under way it only signals an
 * event, and the last release closes the descriptor, so its number cannot be reused under a
 * running call. Reads go through read_until and poll_input, which wait against a steady-clock
 * deadline and end early on a close or, when asked, an interrupt. Listing ports is separate and
 * goes through a replaceable lister.
 */
#include "driver/serial_port.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <libserialport.h>

#include "core/errors.hpp"

namespace tamso {

namespace {

// Guards g_lister, and is held just long enough to copy or replace it.
std::mutex g_lister_m;
PortLister g_lister;

// A failed enumeration gives an empty list, the same as a machine without ports. The array ends
// with a null pointer.
std::vector<PortInfo> list_system_ports() {
    std::vector<PortInfo> out;
    struct sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK || ports == nullptr) return out;
    for (int k = 0; ports[k] != nullptr; ++k) {
        struct sp_port* p = ports[k];
        PortInfo info;
        // The strings belong to the library's list, so they are copied before sp_free_port_list; a
        // null one leaves the field as it was.
        if (const char* name = sp_get_port_name(p)) info.device = name;
        if (const char* desc = sp_get_port_description(p)) info.description = desc;
        if (sp_get_port_transport(p) == SP_TRANSPORT_USB) {
            int vid = 0, pid = 0;
            if (sp_get_port_usb_vid_pid(p, &vid, &pid) == SP_OK) {
                info.vid = vid;
                info.pid = pid;
            }
            if (const char* sn = sp_get_port_usb_serial(p)) info.serial_number = sn;
        }
        if (!info.device.empty()) out.push_back(std::move(info));
    }
    sp_free_port_list(ports);
    return out;
}

std::string errno_text(int err) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}

// termios takes named speed constants, so a rate outside this table cannot be passed on; false
// makes the constructor refuse it.
bool baud_constant(int baud, speed_t& out) {
    switch (baud) {
        // The rate whose mere opening asks a Teensy-based unit to reboot
        // into its bootloader.
        case 134: out = B134; return true;
        case 9600: out = B9600; return true;
        case 19200: out = B19200; return true;
        case 38400: out = B38400; return true;
        case 57600: out = B57600; return true;
        case 115200: out = B115200; return true;
        case 230400: out = B230400; return true;
        case 460800: out = B460800; return true;
        case 500000: out = B500000; return true;
        case 576000: out = B576000; return true;
        case 921600: out = B921600; return true;
        case 1000000: out = B1000000; return true;
        case 1152000: out = B1152000; return true;
        case 1500000: out = B1500000; return true;
        case 2000000: out = B2000000; return true;
        case 2500000: out = B2500000; return true;
        case 3000000: out = B3000000; return true;
        case 3500000: out = B3500000; return true;
        case 4000000: out = B4000000; return true;
        default: return false;
    }
}

}  // namespace

namespace detail {

// Zero, negative and NaN waits all fail the first test and give 0, a poll that does not block.
// Waits over a day are capped at 86,400,000 ms, which fits an int. For example, 0.0004 s becomes 1
// ms and 1.2345 s becomes 1235 ms.
int poll_timeout_ms(double seconds) {
    if (!(seconds > 0)) return 0;
    if (seconds > 3600.0 * 24) return 3600 * 24 * 1000;
    // Rounded up: a wait of a fraction of a millisecond is a wait, not a
    // poll that returns at once and spins.
    return static_cast<int>(std::ceil(seconds * 1000.0));
}

}  // namespace detail

std::vector<PortInfo> list_ports() {
    PortLister lister;
    {
        std::lock_guard<std::mutex> g(g_lister_m);
        lister = g_lister;
    }
    // Runs on the copy with the mutex free, so a slow lister blocks nobody and one that calls
    // set_port_lister does not deadlock.
    if (lister) return lister();
    return list_system_ports();
}

void set_port_lister(PortLister lister) {
    std::lock_guard<std::mutex> g(g_lister_m);
    g_lister = std::move(lister);
}

// Works on local descriptors and stores them in the members last. A constructor that throws does
// not run the destructor, so every failure path has to close what was opened before it.
SerialPort::SerialPort(const std::string& device, int baud, double read_timeout_s)
    : device_(device), read_timeout_s_(read_timeout_s) {
    speed_t speed = B0;
    if (!baud_constant(baud, speed))
        throw PortError("could not open port " + device + ": unsupported baud rate " +
                        std::to_string(baud));

    // O_NONBLOCK keeps the open from waiting for a carrier and later reads and writes from
    // blocking, as poll does the waiting. O_NOCTTY keeps the device from becoming the process's
    // controlling terminal.
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EBUSY)
            throw PortError("could not open port " + device +
                            ": the port is busy (already open in another program or session)");
        throw PortError("could not open port " + device + ": " + errno_text(err));
    }

    // One opener at a time: the advisory lock stops every opener that asks
    // for it (including a privileged one, which TIOCEXCL alone would let in);
    // TIOCEXCL also keeps out programs that do not lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno before the message is built.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            throw PortError("could not open port " + device +
                            ": the port is busy (already open in another program or session)");
        throw PortError("could not open port " + device + ": " + errno_text(err));
    }

    struct termios tio;
    if (::tcgetattr(fd, &tio) != 0) {
        int err = errno;
        ::close(fd);
        throw PortError("could not open port " + device + ": " + errno_text(err));
    }
    struct termios raw = tio;
    ::cfmakeraw(&raw);
    // CLOCAL ignores the modem control lines, so a device that does not drive them still works;
    // CREAD enables the receiver.
    raw.c_cflag |= (CLOCAL | CREAD);
    // With both at zero a read returns at once with whatever is there, and the deadlines stay with
    // poll.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    // A separate copy, so that raw still holds the settings without the speed for the fallback
    // below.
    struct termios with_speed = raw;
    bool speed_ok = ::cfsetispeed(&with_speed, speed) == 0 && ::cfsetospeed(&with_speed, speed) == 0;
    // A pseudo-terminal has no line speed; when the speed cannot be set the
    // raw mode alone is applied.
    if (!(speed_ok && ::tcsetattr(fd, TCSANOW, &with_speed) == 0)) {
        if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
            int err = errno;
            ::close(fd);
            throw PortError("could not open port " + device + ": " + errno_text(err));
        }
    }

    // Two events with different lives: this one signals the close and stays signalled, the next
    // carries interrupts and is emptied by the reader. Both are non-blocking, so neither side can
    // hang on them.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int err = errno;
        ::close(fd);
        throw PortError("could not open port " + device + ": " + errno_text(err));
    }
    int intr = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (intr < 0) {
        int err = errno;
        ::close(wake);
        ::close(fd);
        throw PortError("could not open port " + device + ": " + errno_text(err));
    }
    // Failure is accepted, as the lock is already held; the flag records whether there is
    // something to undo on closing.
    if (::ioctl(fd, TIOCEXCL) == 0) exclusive_ = true;
    fd_ = fd;
    wake_fd_ = wake;
    intr_fd_ = intr;
}

// close leaves the interrupt event open, so interrupt can still be called on a closed port. No
// other thread may be inside a call once destruction begins.
SerialPort::~SerialPort() {
    close();
    if (intr_fd_ >= 0) ::close(intr_fd_);
}

void SerialPort::interrupt() noexcept {
    // The count first: a reader woken by the event always sees it moved.
    interrupts_.fetch_add(1);
    // An eventfd adds up what is written, so several interrupts before a read leave a single
    // readable event. The result can be ignored: a write refused because the counter is full finds
    // the event signalled already.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t k = ::write(intr_fd_, &one, sizeof one);
}

// The check and the count share the mutex with close, so the descriptor cannot be closed between
// them. A throw counts nothing, which is why callers create their guard after this returns; each
// success needs exactly one release.
int SerialPort::acquire() {
    std::lock_guard<std::mutex> g(use_m_);
    if (closed_.load() || fd_ < 0) throw PortError("Attempting to use a port that is not open");
    ++users_;
    return fd_;
}

void SerialPort::release() {
    std::lock_guard<std::mutex> g(use_m_);
    --users_;
    if (users_ == 0 && closed_.load()) close_fd_locked();
}

// The caller holds use_m_ and no use is left. The -1 makes a second call do nothing.
void SerialPort::close_fd_locked() {
    if (fd_ < 0) return;
    // Exclusive mode belongs to the terminal rather than to this descriptor, so it is lifted while
    // the descriptor is still valid.
    if (exclusive_) ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
}

namespace {
// Releases a use of the descriptor on every path.
template <class F>
class UseGuard {
public:
    explicit UseGuard(F rel) : rel_(std::move(rel)) {}
    ~UseGuard() { rel_(); }
    // A copy would release the same use twice and let the descriptor close under a running call.
    UseGuard(const UseGuard&) = delete;
    UseGuard& operator=(const UseGuard&) = delete;

private:
    F rel_;
};
}  // namespace

namespace {
// Waits up to timeout_ms for `events` on fd, or for the close event (and
// for the interrupt event when intr_fd is not -1; `intr_seen` then says
// whether it was signalled). Returns poll's result for fd alone: 0 when the
// time passed or the port was closed meanwhile; the revents of fd in
// `revents`.
int poll_port(int fd, int wake_fd, short events, int timeout_ms, short& revents, int intr_fd = -1,
              bool* intr_seen = nullptr) {
    struct pollfd pfd[3] = {{fd, events, 0}, {wake_fd, POLLIN, 0}, {intr_fd, POLLIN, 0}};
    // The interrupt entry sits last, so it can be left out by count; poll skips a negative
    // descriptor in an entry before it.
    const nfds_t n = intr_fd >= 0 ? 3 : (wake_fd >= 0 ? 2 : 1);
    int r = ::poll(pfd, n, timeout_ms);
    revents = pfd[0].revents;
    if (intr_seen) *intr_seen = r > 0 && intr_fd >= 0 && (pfd[2].revents & POLLIN);
    if (r <= 0) return r;
    // poll counts all the entries, so a close or interrupt alone gives r = 1 with no revents on
    // fd, and that is reported as 0.
    return pfd[0].revents != 0 ? 1 : 0;
}
}  // namespace

std::size_t SerialPort::in_waiting() {
    int fd = acquire();
    UseGuard g([this] { release(); });
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) {
        int err = errno;
        throw PortError("could not read bytes waiting on " + device_ + ": " + errno_text(err));
    }
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

namespace {
// A negative time counts as zero, a deadline already reached; 0.25 s becomes 250,000 microseconds.
std::chrono::steady_clock::time_point deadline_in(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::microseconds(static_cast<long long>(std::max(0.0, seconds) * 1e6));
}
}  // namespace

// Returns 1 when fd has any event, errors and hang-ups included, and 0 when the time passed, the
// port closed or the read was interrupted. A caller that gives mark must also give interrupted,
// which is written only when an interrupt ends the wait.
int SerialPort::poll_input(int fd, std::chrono::steady_clock::time_point deadline, short& revents,
                           const std::uint64_t* mark, bool* interrupted) {
    while (!closed_.load()) {
        // Catches an interrupt that came after the mark was taken but before this wait, even if
        // its event was already consumed.
        if (mark && interrupts_.load() != *mark) {
            *interrupted = true;
            return 0;
        }
        // Worked out again each turn, so a signal or an old interrupt does not lengthen the wait:
        // with 2 s allowed and a wake at 0.5 s, the next poll gets 1.5 s.
        const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        bool intr_seen = false;
        const int r = poll_port(fd, wake_fd_, POLLIN, detail::poll_timeout_ms(left), revents, mark ? intr_fd_ : -1,
                                &intr_seen);
        if (intr_seen) {
            // One interruptible read waits at a time (the session's query),
            // so the event is taken here; the count, looked at again after
            // taking it, tells an interrupt for this read from an old one.
            std::uint64_t taken = 0;
            // Reading resets the event to zero; left signalled, it would make every following poll
            // return at once.
            [[maybe_unused]] ssize_t k = ::read(intr_fd_, &taken, sizeof taken);
            // With a mark of 4, an event left by the fourth interrupt finds the count still 4 and
            // is dropped, while a fifth makes it 5 and ends the read.
            if (interrupts_.load() != *mark) {
                *interrupted = true;
                return 0;
            }
            if (r == 0) continue;  // an old interrupt alone: wait on
        }
        if (r >= 0) return r;
        if (errno != EINTR) {
            int err = errno;
            throw PortError("read failed on " + device_ + ": " + errno_text(err));
        }
    }
    return 0;
}

// Returns after the first successful read, so the result may be less than max_n. Zero means that
// no data came and nothing failed.
std::size_t SerialPort::read_until(int fd, char* dst, std::size_t max_n,
                                   std::chrono::steady_clock::time_point deadline, const std::uint64_t* mark,
                                   bool* interrupted) {
    while (true) {
        short revents = 0;
        // 0: the time passed, the port was closed or the read was interrupted.
        if (poll_input(fd, deadline, revents, mark, interrupted) == 0) return 0;
        if (revents & POLLNVAL) throw PortError("read failed on " + device_ + ": port closed");
        // Tested before the hang-up, so bytes that arrived before a disconnect are still
        // delivered.
        if (revents & POLLIN) {
            ssize_t k = ::read(fd, dst, max_n);
            if (k > 0) return static_cast<std::size_t>(k);
            // The data went elsewhere or a signal came in between: wait again, against the same
            // deadline.
            if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (k < 0) {
                int err = errno;
                throw PortError("read failed on " + device_ + ": " + errno_text(err));
            }
            throw PortError("device reports readiness to read but returned no data "
                            "(device disconnected or multiple access on port?)");
        }
        // Without the throw the loop would spin, since poll reports a hang-up at once every time.
        if (revents & (POLLHUP | POLLERR))
            throw PortError("read failed on " + device_ + ": device disconnected");
    }
}

// Collects up to n bytes and returns what came: if 4 of 10 arrive before the deadline, the result
// has 4. A failure part way throws, and the bytes collected so far are lost with it.
std::string SerialPort::read(std::size_t n) {
    std::string out;
    if (n == 0) return out;
    int fd = acquire();
    UseGuard g([this] { release(); });
    out.resize(n);
    std::size_t got = 0;
    // Set once for the whole call, so bytes that trickle in do not extend it.
    const auto deadline = deadline_in(read_timeout_s_);
    while (got < n) {
        const std::size_t k = read_until(fd, out.data() + got, n - got, deadline);
        if (k == 0) break;
        got += k;
    }
    out.resize(got);
    return out;
}

std::size_t SerialPort::read_some(char* dst, std::size_t max_n) {
    return read_some(dst, max_n, deadline_in(read_timeout_s_));
}

std::size_t SerialPort::read_some(char* dst, std::size_t max_n, std::chrono::steady_clock::time_point deadline) {
    // A read of zero bytes would return 0 and be taken for a disconnected device.
    if (max_n == 0) return 0;
    int fd = acquire();
    UseGuard g([this] { release(); });
    return read_until(fd, dst, max_n, deadline);
}

// mark is a value of the interrupt count taken earlier by the caller; any interrupt since then
// ends the read, even one that came before this call.
std::size_t SerialPort::read_some(char* dst, std::size_t max_n, std::chrono::steady_clock::time_point deadline,
                                  std::uint64_t mark, bool& interrupted) {
    interrupted = false;
    if (max_n == 0) return 0;
    int fd = acquire();
    UseGuard g([this] { release(); });
    return read_until(fd, dst, max_n, deadline, &mark, &interrupted);
}

// Takes no data. A hang-up or error also gives true, so the read that follows may throw instead of
// returning bytes.
bool SerialPort::wait_readable(double timeout_s) {
    int fd = acquire();
    UseGuard g([this] { release(); });
    short revents = 0;
    return poll_input(fd, deadline_in(timeout_s), revents) > 0;
}

// Returns once the system has accepted every byte, which may be before they are on the line; flush
// waits for that. When it throws, the first part may already have gone out.
void SerialPort::write(const std::string& bytes) {
    int fd = acquire();
    UseGuard g([this] { release(); });
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t k = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (k > 0) {
            sent += static_cast<std::size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == EAGAIN) {
            // The output buffer is full: wait for room, in slices so that a
            // close from another thread ends the wait.
            if (closed_.load()) throw PortError("write failed on " + device_ + ": port closed");
            short revents = 0;
            // After a slice without room the loop tries the write again, and a full buffer leads
            // back to the closed check.
            int r = poll_port(fd, wake_fd_, POLLOUT, 500, revents);
            if (r < 0 && errno != EINTR) {
                int err = errno;
                throw PortError("write failed on " + device_ + ": " + errno_text(err));
            }
            if (r > 0 && (revents & (POLLHUP | POLLERR | POLLNVAL)))
                throw PortError("write failed on " + device_ + ": device disconnected");
            continue;
        }
        // A write that returns 0 sets no errno, so a general I/O error is reported in its place.
        int err = k < 0 ? errno : EIO;
        throw PortError("write failed on " + device_ + ": " + errno_text(err));
    }
}

// Discards what the chosen queue holds, without sending or returning it; which serves the error
// text alone.
void SerialPort::flush_queue(int queue, const char* which) {
    int fd = acquire();
    UseGuard g([this] { release(); });
    if (::tcflush(fd, queue) != 0) {
        int err = errno;
        throw PortError(std::string("could not reset the ") + which + " buffer of " + device_ + ": " +
                        errno_text(err));
    }
}

void SerialPort::flush() {
    int fd = acquire();
    UseGuard g([this] { release(); });
    int rc;
    // A signal can cut the drain short with output still unsent, so it is started again.
    do rc = ::tcdrain(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        throw PortError("could not flush the output of " + device_ + ": " + errno_text(err));
    }
}

void SerialPort::reset_input_buffer() { flush_queue(TCIFLUSH, "input"); }

void SerialPort::reset_output_buffer() { flush_queue(TCOFLUSH, "output"); }

// May be called repeatedly. The flag is set under the mutex, so no new use can start after it, but
// with calls still under way the descriptor stays open until the last of them releases it.
void SerialPort::close() {
    std::lock_guard<std::mutex> g(use_m_);
    closed_.store(true);
    if (users_ == 0) {
        close_fd_locked();
    } else if (wake_fd_ >= 0) {
        // Wakes every call blocked on the port; it stays signalled, as the
        // port never opens again.
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t k = ::write(wake_fd_, &one, sizeof one);
    }
}

}  // namespace tamso
