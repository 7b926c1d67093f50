/*
 * Writes a firmware image to a USB instrument by running an external loader program, with checks
 * before and after. flash_unit asks the unit who it is over its serial port, notes its USB serial
 * number, reboots it into its bootloader, runs the loader, finds the port again by that number and
 * compares the new answers with the old. recover goes straight to the loader for a board already
 * in bootloader mode. Both insist on exactly one such board, because the loader is told a chip
 * type and not a board. The identity and the USB number have to be read before the reboot request.
 */
#include "update/fw_flash.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/num_text.hpp"
#include "driver/serial_port.hpp"

extern char** environ;

namespace tamso::fw_flash {

namespace fs = std::filesystem;

namespace {

// What a message quotes (a port, a reply, a number): never translated.
FixedText given(std::string text) { return FixedText::as_given(std::move(text)); }

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

void pause_s(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

Clock::time_point after_s(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// "%d" of a number of seconds: the whole part.
std::string whole(double seconds) { return std::to_string(static_cast<long long>(seconds)); }

// Changes A to Z alone, whatever the locale, so bytes of UTF-8 text pass through untouched.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Splits at commas and trims each field. Empty fields are kept so that positions hold: "a,,c"
// gives three fields. Empty text gives one empty field, so the result has at least one entry.
std::vector<std::string> idn_fields(std::string_view idn) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = idn.find(',', start);
        out.push_back(strip_ws(idn.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                 : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

void say_line(const Say& say, const std::string& line) {
    if (say) {
        say(line);
    } else {
        std::cout << line << std::endl;
    }
}

// One line read within `timeout` seconds: up to and including its line
// feed, or whatever came when none did.
std::string read_line(SerialPort& p, double timeout) {
    // The deadline is fixed once, so a port that trickles bytes without a line feed cannot stretch
    // the wait.
    const auto deadline = after_s(timeout);
    std::string line;
    char buf[256];
    for (;;) {
        const std::size_t n = p.read_some(buf, sizeof buf, deadline);
        if (n == 0) return line;
        line.append(buf, n);
        const std::size_t lf = line.find('\n');
        if (lf != std::string::npos) {
            line.resize(lf + 1);  // the rest is dropped with the next command's discard
            return line;
        }
    }
}

// `name` against a pattern whose only special character is "*", without
// regard to (ASCII) case.
bool matches(std::string_view name, std::string_view pattern) {
    const std::string n = ascii_lower(std::string(name));
    const std::string p = ascii_lower(std::string(pattern));
    std::size_t ni = 0, pi = 0, star = std::string::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ni;
        } else if (pi < p.size() && p[pi] == n[ni]) {
            ++pi;
            ++ni;
        } else if (star != std::string::npos) {
            // Mismatch after a star: let the star swallow one more character and try the rest of
            // the pattern again. "ab1b.hex" against "a*b.hex" first pairs the star's "b" with the
            // name's first "b", fails at "1", then moves on until the second "b" fits. Going back
            // to the latest star is enough; earlier ones need no second try.
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The name is used up, so what is left of the pattern may be nothing but stars.
    return pi == p.size();
}

// A small sysfs attribute, trimmed; no value when it cannot be read.
std::optional<std::string> read_attribute(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string text;
    std::getline(in, text);
    // An empty file is no read error: it gives an empty string, which has_hex_id turns down by
    // itself.
    if (in.bad()) return std::nullopt;
    return strip_ws(text);
}

// The whole text must be hexadecimal digits without a prefix: "00ff" is 255, while "0x10" is
// refused because the parse stops at the "x". A file that cannot be read counts as no match.
bool has_hex_id(const fs::path& file, int id) {
    const auto text = read_attribute(file);
    if (!text || text->empty()) return false;
    int value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 16);
    return ec == std::errc() && end == text->data() + text->size() && value == id;
}

// ---- the loader's child process -----------------------------------------------------

struct Pipe {
    // -1 marks an end that is not open. Whoever closes an end early must set it back to -1, or the
    // destructor closes that number a second time, perhaps after it has been given to another
    // file.
    int r = -1;
    int w = -1;
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
};

void make_pipe(Pipe& p) {
    int fds[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile. The
    // copies that run_child puts on the child's streams 1 and 2 do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    p.r = fds[0];
    p.w = fds[1];
}

// Reads what the pipe holds now; false at its end.
bool drain_into(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            // A short read means the pipe is empty for now. 5000 waiting bytes come as 4096 and
            // 904, and the second read ends the call. Exactly 4096 bytes lead to one more read,
            // which must not block; run_child therefore makes the descriptor non-blocking.
            if (static_cast<std::size_t>(n) < sizeof buf) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;  // end, or an error that ends the stream alike
    }
}

// Raw output and outcome of one child. After a time-out exit_code is still 0, so timed_out has to
// be looked at first. A child ended by a signal has the negated signal number, such as -11 for
// signal 11.
struct LoaderRun {
    std::string out;
    std::string err;
    int exit_code = 0;
    bool timed_out = false;
};

// Runs argv[0], a path that is not searched for in PATH, and collects both output streams until
// they end and the child has ended, or until the time limit. Reading both at once matters: a child
// that fills one pipe while the parent waits on the other would stall. argv must not be empty.
// Throws std::system_error when the pipes or the child cannot be made, or when polling fails.
LoaderRun run_child(const std::vector<std::string>& argv, double timeout_s) {
    std::vector<char*> args;
    // The pointers borrow the strings in argv, which outlive the spawn. The cast is there for
    // posix_spawn's parameter type.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    Pipe out, err;
    make_pipe(out);
    make_pipe(err);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The actions run in the order they are added. Reading from /dev/null ends at once, so the
    // loader cannot hang on a question; the pipe ends must be copied to 1 and 2 before everything
    // from 3 up is closed.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.w, 1);
    posix_spawn_file_actions_adddup2(&actions, err.w, 2);
    // Nothing else of ours reaches the loader.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Ignored signals and a blocked mask would otherwise carry over into the loader from this
    // process.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, so that the time limit ends all of it
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    ::close(out.w);
    // While the parent holds a write end, the pipe cannot reach its end and the loop below would
    // run to the time limit.
    out.w = -1;
    ::close(err.w);
    err.w = -1;
    for (int fd : {out.r, err.r}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // The child's end shows on a process descriptor; where the system has
    // none, it is looked for a few times a second.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = after_s(timeout_s);
    LoaderRun run;
    bool out_open = true, err_open = true, ended = false;
    int status = 0;
    auto has_ended = [&] {
        // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed si_pid
        // is what tells the two cases apart.
        siginfo_t info{};
        // WNOWAIT: the child stays a zombie, so its group id cannot be
        // handed out again before the group is killed below.
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    };
    // The child leads its own group, so its pid is also the group's id, and the negative number
    // signals every member. waitpid then collects the child and fills in status; one that had
    // already ended keeps its real exit status despite the kill.
    auto end_group = [&] {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    };
    while (out_open || err_open || !ended) {
        const auto now = Clock::now();
        if (now >= deadline) {
            // Output gathered so far is returned with the flag set; the status of the killed child
            // is not passed on.
            if (!ended) {
                end_group();
                run.timed_out = true;
                if (pidfd >= 0) ::close(pidfd);
                return run;
            }
            break;  // it ended; a stray holder of its pipes is not waited for
        }
        // Closed streams and an ended child are left out, so positions shift from round to round.
        // An index of -1 means not polled this time.
        pollfd pf[3];
        nfds_t n = 0;
        int out_i = -1, err_i = -1;
        if (out_open) {
            out_i = static_cast<int>(n);
            pf[n++] = {out.r, POLLIN, 0};
        }
        if (err_open) {
            err_i = static_cast<int>(n);
            pf[n++] = {err.r, POLLIN, 0};
        }
        int pid_i = -1;
        if (!ended && pidfd >= 0) {
            pid_i = static_cast<int>(n);
            pf[n++] = {pidfd, POLLIN, 0};
        }
        // The cast drops fractions: with 0.4 ms left it gives 0, and poll would spin until the
        // deadline. One more makes it wait 1 ms.
        long long wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (!ended && pidfd < 0) wait_ms = std::min(wait_ms, 50LL);
        // The 60 s cap keeps the value within an int. A longer limit simply takes more rounds.
        const int r = ::poll(pf, n, static_cast<int>(std::min(wait_ms, 60'000LL)));
        // An interrupted poll is no failure: the revents set to 0 above stay 0, no pipe is read,
        // and the next round polls again.
        if (r < 0 && errno != EINTR) {
            const int e = errno;
            end_group();
            if (pidfd >= 0) ::close(pidfd);
            throw std::system_error(e, std::generic_category(), "cannot read the loader's output");
        }
        // A closed pipe may report POLLHUP without POLLIN. It is read all the same, since it is
        // drain_into's false that takes the stream out of the loop.
        if (out_i >= 0 && (pf[out_i].revents & (POLLIN | POLLHUP | POLLERR))) out_open = drain_into(out.r, run.out);
        if (err_i >= 0 && (pf[err_i].revents & (POLLIN | POLLHUP | POLLERR))) err_open = drain_into(err.r, run.err);
        if (!ended && (pid_i < 0 || (pf[pid_i].revents & POLLIN)) && has_ended()) {
            // What it left running in its group ends with it.
            end_group();
            // With the group gone, the write ends it held are closed, so the pipes normally reach
            // their end in the next rounds and the last output is still read.
            ended = true;
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.exit_code = -WTERMSIG(status);
    }
    return run;
}

// The loader's text split at line feeds, CR LF pairs and lone CRs.
std::vector<std::string> split_lines(const std::string& text) {
    // "a\r\nb\rc\n" gives a, b and c. Blank lines inside the text stay as empty strings; a final
    // line end adds none.
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(cur);
            cur.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// "... 12% .." becomes "12%", and a line of nothing but dots and spaces becomes empty, which is
// how _run_loader recognises progress dots to leave out.
std::string strip_dots_and_spaces(const std::string& s) {
    const std::size_t b = s.find_first_not_of(". ");
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(". ");
    return s.substr(b, e - b + 1);
}

std::string joined(const VersionTriple& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

}  // namespace

// ---- short queries and identity -----------------------------------------------------

QueryResult query(const std::string& port, const std::vector<std::string>& commands, double timeout) {
    // The answers are keyed by the command text. The timeout holds for one reply, not the whole
    // call, and the fixed pauses add up: seven commands take 0.4 + 7 x 0.3 = 2.5 s besides the
    // reading.
    QueryResult result = QueryResult::object();
    SerialPort p(port, BAUD, timeout);  // closed by its destructor on every path
    pause_s(0.4);
    for (const auto& command : commands) {
        p.reset_input_buffer();
        p.write(command + "\n");
        p.flush();
        pause_s(0.3);
        // Silence does not throw here: read_line returns what came, perhaps nothing, and that is
        // stored as the answer. Callers have to judge the text.
        result[command] = strip_ws(valid_utf8(read_line(p, timeout)));
    }
    p.close();
    return result;
}

// Takes the third to fifth fields. A reply with fewer fields leaves the missing ones empty instead
// of failing.
IdnFields parse_idn(std::string_view idn) {
    const auto f = idn_fields(idn);
    auto field = [&](std::size_t k) { return k < f.size() ? f[k] : std::string(); };
    return {field(2), field(3), field(4)};
}

// The second field must equal MODEL exactly, case included; a silent unit fails here for lack of a
// second field.
bool is_vantor(std::string_view idn) {
    const auto f = idn_fields(idn);
    return f.size() >= 2 && f[1] == MODEL;
}

std::optional<VersionTriple> version_tuple(std::string_view v) {
    auto digit = [&](std::size_t i) { return i < v.size() && v[i] >= '0' && v[i] <= '9'; };
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!digit(i)) continue;
        // The leftmost place where three runs of digits stand with a full
        // stop between each two: "1.2.3.4" gives 1.2.3, "a1b2.3.4" 2.3.4.
        std::array<std::string_view, 3> runs;
        std::size_t p = i;
        bool ok = true;
        for (std::size_t k = 0; k < 3 && ok; ++k) {
            const std::size_t b = p;
            while (digit(p)) ++p;
            runs[k] = v.substr(b, p - b);
            // The post-increment steps over the full stop, so the next run starts right behind it;
            // the third run needs none. "1..2" fails because its second run is empty, and "12.3"
            // because nothing follows its second run.
            ok = p > b && (k == 2 || (p < v.size() && v[p++] == '.'));
        }
        if (!ok) continue;
        VersionTriple out{};
        for (std::size_t k = 0; k < 3; ++k) {
            const auto n = parse_integer(runs[k]);
            if (!n) return std::nullopt;  // a run too long for a number
            out[k] = *n;
        }
        return out;
    }
    return std::nullopt;
}

// Does not pass on standard exceptions: the result then holds "error" alone, and answers already
// received are lost with it.
QueryResult capture_state(const std::string& port) {
    try {
        return query(port, {"*IDN?", ":SYST:SER?", ":SYST:CAL:DATE?", ":CAL:STAT?", ":SYST:LFR?", ":CAL1:GAIN?",
                            ":CAL2:GAIN?"});
    } catch (const std::exception& e) {
        QueryResult r = QueryResult::object();
        r["error"] = e.what();
        return r;
    }
}

// No value means either that the port is not listed or that it has no USB serial number;
// flash_unit treats both alike.
std::optional<std::string> usb_serial_of(const std::string& port) {
    for (const auto& p : list_ports())
        if (p.device == port) return p.serial_number;
    return std::nullopt;
}

std::optional<std::string> port_with_usb_serial(const std::string& usb_sn) {
    const auto ports = list_ports();
    // An empty number identifies nothing and could match a port whose own number is empty.
    if (usb_sn.empty()) return std::nullopt;
    for (const auto& p : ports)
        if (p.serial_number && *p.serial_number == usb_sn) return p.device;
    return std::nullopt;
}

// ---- bootloader detection and reboot request ------------------------------------------

std::optional<int> halfkay_count(const fs::path& usb_devices) {
    // No value means that the list could not be read, 0 that it was read and holds no such board.
    // flash_unit depends on the difference: it goes on at 0 and stops without a value.
    try {
        std::error_code ec;
        fs::directory_iterator it(usb_devices, ec);
        if (ec) return std::nullopt;
        int count = 0;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path dev = it->path();
            // A device whose identity cannot be read is passed over.
            if (has_hex_id(dev / "idVendor", TEENSY_VID) && has_hex_id(dev / "idProduct", HALFKAY_PID)) ++count;
        }
        if (ec) return std::nullopt;  // the walk broke off: the count so far tells nothing
        return count;
    } catch (...) {
        return std::nullopt;
    }
}

// No bytes are written: opening the port at REBOOT_BAUD and holding it for REBOOT_HOLD_S is the
// whole request. A port that cannot be opened throws to the caller, unlike a failing close.
void request_bootloader(const std::string& port) {
    SerialPort p(port, REBOOT_BAUD, 0.0);
    pause_s(REBOOT_HOLD_S);
    try {
        p.close();
    } catch (...) {
        // The unit leaving the bus under the close is the request working.
    }
}

// ---- firmware bundle and loader run ------------------------------------------------------

InstallPlaces InstallPlaces::of_this_program() {
    InstallPlaces at;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read the folder keeps its default; bundle_dir takes an empty one as
    // no bundle.
    if (!ec) at.program_folder = exe.parent_path();
    return at;
}

namespace {

// The loader beside the firmware wins over the system's one.
std::optional<fs::path> loader_for(const fs::path& folder, const InstallPlaces& at) {
    std::error_code ec;
    const fs::path own = folder / LOADER_EXE;
    if (fs::is_regular_file(own, ec)) return own;
    if (!at.system_loader.empty() && fs::is_regular_file(at.system_loader, ec)) return at.system_loader;
    return std::nullopt;
}

}  // namespace

// The folder counts as a bundle only when a loader can be found for it too, since images alone
// cannot be written.
std::optional<fs::path> bundle_dir(const InstallPlaces& at) {
    if (at.program_folder.empty()) return std::nullopt;
    const fs::path folder = at.program_folder / FIRMWARE_DIR;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    if (!loader_for(folder, at)) return std::nullopt;
    return folder;
}

// Picks the highest version, or the highest file of exactly version `want` when one is given.
// Versions compare number by number, so 1.10.0 beats 1.9.0, which a comparison of text would get
// wrong. Between equal versions the greater path wins, so the choice does not hang on the order of
// the directory walk.
std::optional<BundledFirmware> bundled_firmware(std::optional<VersionTriple> want, const InstallPlaces& at) {
    const auto folder = bundle_dir(at);
    if (!folder) return std::nullopt;
    const auto loader = loader_for(*folder, at);
    if (!loader) return std::nullopt;
    std::optional<std::pair<VersionTriple, fs::path>> best;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!matches(name, HEX_PATTERN)) continue;
        const auto v = version_tuple(name);
        if (!v || (want && *v != *want)) continue;
        std::pair<VersionTriple, fs::path> cand{*v, *folder / name};
        if (!best || cand.first > best->first ||
            (cand.first == best->first && cand.second.string() > best->second.string()))
            best = std::move(cand);
    }
    if (!best) return std::nullopt;
    return BundledFirmware{*loader, best->second, best->first};
}

void _run_loader(const fs::path& loader, const fs::path& hex_path, const Say& say, double timeout_s) {
    const LoaderRun run = run_child(
        {loader.string(), std::string("--mcu=") + MCU, "-w", "-v", hex_path.string()}, timeout_s);
    // Checked before the exit code, which is still 0 after a time-out and would pass for success.
    // From the loader run on, the FlashErrors thrown carry `true`; those before it do not.
    if (run.timed_out) throw FlashError(FixedText("the loader did not finish in {0} s", {given(whole(timeout_s))}), true);
    // Everything from standard output comes first, then standard error, so the lines are not in
    // the order of time.
    const std::string text = strip_ws(valid_utf8(run.out + run.err));
    for (const auto& line : split_lines(text)) {
        if (strip_dots_and_spaces(line).empty()) continue;
        say_line(say, "  " + strip_ws(line));
    }
    // Thrown after the output has been passed on, so the loader's own explanation is seen before
    // the failure.
    if (run.exit_code != 0)
        throw FlashError(FixedText("the loader reported failure (exit {0})", {given(std::to_string(run.exit_code))}),
                         true);
}

// ---- guarded write and rescue write ------------------------------------------------------------

Record flash_unit(const std::string& port, const std::string& expect_serial, const fs::path& loader,
                  const fs::path& hex_path, const Say& say, const FlashOptions& options) {
    // A file name without a version gives no value, and the version check after the write is then
    // skipped.
    const auto expected = version_tuple(hex_path.filename().string());

    // Both files are checked before the unit is touched; otherwise it could be left in its
    // bootloader with nothing to write.
    for (const fs::path& need : {loader, hex_path}) {
        std::error_code ec;
        if (!fs::is_regular_file(need, ec)) throw FlashError(FixedText("missing from this installation: {0}", {given(need.string())}));
    }

    std::string idn;
    try {
        idn = query(port, {"*IDN?"})["*IDN?"].get<std::string>();
    } catch (const std::exception& e) {
        throw FlashError(FixedText("{0} did not answer: {1}", {given(port), fixed_text_of(e)}));
    }
    const std::string serial = parse_idn(idn).serial;
    if (!is_vantor(idn))
        throw FlashError(FixedText("{0} is not an {1} (it says {2})", {given(port), given(MODEL), given(excerpt(idn))}));
    // An empty expect_serial accepts whichever unit answers. Its serial is still remembered for
    // the comparison after the write.
    if (!expect_serial.empty() && serial != expect_serial)
        throw FlashError(
            FixedText("{0} answers as {1}, not {2}", {given(port), given(clipped(serial, EXCERPT_CHARS)), given(expect_serial)}));

    // Read now, while the unit is still on its port: the port may have another name after the
    // write, and this number is what finds it again.
    const auto usb_sn = usb_serial_of(port);
    if (!usb_sn || usb_sn->empty())
        throw FlashError(FixedText("cannot read the USB serial number of {0}, so the unit could not be found again "
                                   "afterwards",
                                   {given(port)}));

    // Must come before the reboot request. A board already waiting there would later be taken for
    // this unit and overwritten.
    const auto stray = halfkay_count(options.usb_devices);
    if (!stray)
        throw FlashError(FixedText("the USB device list could not be read, so a stray board in bootloader mode "
                                   "could not be ruled out"));
    if (*stray > 0)
        throw FlashError(FixedText("another Teensy board is already in bootloader mode. Unplug every USB board "
                                   "except the Tamso and retry"));

    say_line(say, "Asking " + port + " (serial " + serial + ") to enter its bootloader...");
    try {
        request_bootloader(port);
    } catch (const std::exception& e) {
        throw FlashError(FixedText("could not send the reboot request: {0}", {fixed_text_of(e)}));
    }

    const auto booted = _wait([&] { return halfkay_count(options.usb_devices); }, options.bootloader_wait_s);
    if (!booted || *booted == 0)
        throw FlashError(FixedText("the unit did not enter its bootloader. It is still running its old firmware; "
                                   "unplug and replug USB"));
    // Another board may have entered its bootloader since the first count. The loader cannot be
    // told which one to write, so nothing is started.
    if (*booted != 1)
        throw FlashError(FixedText("{0} boards entered bootloader mode at once; nothing was written. Unplug the "
                                   "others, then unplug and replug the Tamso",
                                   {given(std::to_string(*booted))}));

    say_line(say, "Writing " + hex_path.filename().string() + " ...");
    _run_loader(loader, hex_path, say, options.loader_timeout_s);
    say_line(say, "Waiting for the instrument to come back...");

    // Looks by USB serial number and not by name, so what follows must use new_port instead of
    // port.
    const auto back = _wait([&] { return port_with_usb_serial(*usb_sn); }, options.return_wait_s, 0.5);
    if (!back || back->empty())
        throw FlashError(FixedText("the instrument did not reappear in {0} s", {given(whole(options.return_wait_s))}),
                         true);
    const std::string& new_port = *back;
    pause_s(1.0);

    QueryResult after;
    try {
        after = query(new_port, {"*IDN?", ":SYST:DAC:STAT?", ":SYST:ERR?"});
    } catch (const std::exception& e) {
        throw FlashError(FixedText("{0} did not answer after the write: {1}", {given(new_port), fixed_text_of(e)}),
                         true);
    }
    const std::string new_idn = after["*IDN?"].get<std::string>();
    const std::string dac = after[":SYST:DAC:STAT?"].get<std::string>();
    const std::string err = after[":SYST:ERR?"].get<std::string>();
    const IdnFields now = parse_idn(new_idn);
    // The serial from before the write must come back, so a different unit, or one that answers
    // nothing, is not reported as done.
    if (!is_vantor(new_idn) || now.serial != serial)
        throw FlashError(FixedText("after the write {0} answers {1}", {given(new_port), given(excerpt(new_idn))}),
                         true);
    // A version that cannot be parsed has no value and so differs from the expected one: it fails
    // as well.
    if (expected && version_tuple(now.version) != expected)
        throw FlashError(FixedText("after the write the unit reports {0}, expected v{1}",
                                   {given(clipped(now.version, EXCERPT_CHARS)), given(joined(*expected))}),
                         true);
    // Tests the beginning of the reply: "OK" with more text after it passes, "NOK" does not.
    if (dac.rfind("OK", 0) != 0)
        throw FlashError(FixedText("written, but the DAC self-test reports: {0}", {given(clipped(dac, EXCERPT_CHARS))}), true);

    Record result = Record::object();
    result["port"] = new_port;
    result["idn"] = new_idn;
    result["dac"] = dac;
    // The error reply is handed back for the caller to judge; no value of it makes the write fail.
    result["err"] = err;
    return result;
}

// For a board that can no longer answer on a serial port: there is no check of model, serial or
// version, and no wait for its return. The count is the one guard, so 0, several boards and an
// unreadable list all refuse. Returning means that the loader reported success, not that the unit
// runs.
void recover(const fs::path& loader, const fs::path& hex_path, const Say& say, const FlashOptions& options) {
    const auto count = halfkay_count(options.usb_devices);
    if (!count || *count != 1)
        throw FlashError(FixedText("recovery needs exactly one board in bootloader mode; found {0}",
                                   {count ? given(std::to_string(*count)) : FixedText("an unknown number")}));
    say_line(say, "Writing " + hex_path.filename().string() + " into the board in bootloader mode...");
    _run_loader(loader, hex_path, say, options.loader_timeout_s);
}

}  // namespace tamso::fw_flash
