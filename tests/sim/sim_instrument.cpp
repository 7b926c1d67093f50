// The simulated instrument's firmware: one thread on the master side of a
// pseudo-terminal. It cuts the incoming bytes into lines, handles each line
// in arrival order when it is not busy (a late reply, an emulated
// integration time or a running calibration keeps it busy), and queues its
// replies and progress lines as timed output events.
//
// Number text here is written with printf forms on purpose: the simulated
// firmware is an independent implementation of the other end of the line,
// so the program's own number unit is not used to produce what it parses.

#include "sim_instrument.hpp"
#include "driver/smu_driver.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <time.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace tamso::sim {

namespace {

using Clock = std::chrono::steady_clock;

// push_err drops new entries once this many are waiting, so after a burst of errors the queue
// holds the oldest ones, and :SYST:ERR? returns them in the order they happened.
constexpr std::size_t ERROR_QUEUE_SIZE = 16;
// Largest compliance magnitude accepted for either polarity; exactly 0.025 still passes, because
// the checks refuse only what is greater.
constexpr double ICC_LIMIT = 0.025;
constexpr double V_LIMIT = 80.0;
constexpr double GND_MODE_LIMIT = 100e-6;  // an off output in GND mode holds 0 V through 100 µA
constexpr int SAMPLES_PER_CYCLE = 400;

// Six decimals in exponent form, so 0.012 becomes "1.200000E-02". A NaN prints as letters rather
// than digits, which is how a tripped or over-range reading shows up on the line.
std::string fmt_e(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.6E", v);
    return b;
}

// Six significant digits without trailing zeros: 1.0 becomes "1" and 0.01 stays "0.01". Used for
// the NPLC replies.
std::string fmt_gen(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

std::string fmt_fix(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// The cast to unsigned char matters: toupper is undefined for negative values, and a stray byte
// above 127 from the line would be one where char is signed.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Text of nothing but blanks gives an empty string, which the number parsers below treat as no
// value and handle() treats as a line to skip.
std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The whole trimmed text has to be a number: "1.5" passes, "1.5V" does not. The isfinite test also
// turns away "nan", "inf" and values that overflow, such as "1e999", so settings stay finite.
std::optional<double> to_real(const std::string& text) {
    std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<long> to_int(const std::string& text) {
    std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    // strtol leaves errno alone on success, so an ERANGE left by an earlier call would reject a
    // good number if it were not cleared here.
    errno = 0;
    long v = std::strtol(t.c_str(), &end, 10);
    // "50" passes and "50.0" fails, since parsing stops at the dot before the end of the text. An
    // out-of-range number is refused instead of being taken as the saturated limit.
    if (end != t.c_str() + t.size() || errno == ERANGE) return std::nullopt;
    return v;
}

std::optional<bool> to_switch(const std::string& text) {
    std::string t = upper(trim(text));
    if (t == "ON" || t == "1") return true;
    if (t == "OFF" || t == "0") return false;
    return std::nullopt;
}

// Empty fields are kept, so n separators give n + 1 fields: "1,,3" gives three and an empty string
// gives one empty field. The identity and the search arguments rely on this for fixed field
// positions.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

using Version = std::array<int, 3>;

// The first "a.b.c" anywhere in the text; none when there is no such run.
std::optional<Version> find_version(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) continue;
        // A match may start only at the first digit of a run; otherwise the tail of a longer
        // number could be taken as the first part of a version.
        if (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) continue;
        Version v{};
        std::size_t p = i;
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
            std::size_t q = p;
            while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) ++q;
            if (q == p) { ok = false; break; }
            v[k] = std::atoi(s.substr(p, q - p).c_str());
            p = q;
            // The first two numbers need a dot after them and the third does not, so text behind
            // it is ignored. In the default identity "0001" fails for lack of a dot, and the scan
            // goes on to "0.2.51", giving {0, 2, 51}.
            if (k < 2) {
                if (p < s.size() && s[p] == '.') ++p;
                else ok = false;
            }
        }
        if (ok) return v;
    }
    return std::nullopt;
}

// Matches heads of the form prefix + channel digit + suffix (":SOUR1:VOLT").
bool channel_head(const std::string& head, const char* prefix, const char* suffix, int& ch) {
    std::size_t pl = std::strlen(prefix), sl = std::strlen(suffix);
    // The exact length check makes head[pl] safe to read and keeps ":SOUR1:VOLT" from matching
    // ":SOUR1:VOLT?" or ":SOUR1:VOLT:CEIL?". That is why the order of the tests in execute() does
    // not matter for such heads. ch is written only on a full match.
    if (head.size() != pl + 1 + sl) return false;
    if (head.compare(0, pl, prefix) != 0) return false;
    char d = head[pl];
    if (d != '1' && d != '2') return false;
    if (head.compare(pl + 1, sl, suffix) != 0) return false;
    ch = d - '0';
    return true;
}

// Model currents reach the firmware through here, so the clamp solver and the replies work with
// finite numbers. NaN is tested first because clamp would pass it through; infinities end up at
// plus or minus 1000 A.
double safe_current(DeviceModel& m, int ch, double v1, double v2) {
    double i = m.current(ch, v1, v2);
    if (std::isnan(i)) return 0.0;
    return std::clamp(i, -1e3, 1e3);
}

// One channel as the firmware sees it: the public ChannelState plus scripted faults and the
// zero-refresh record. reset_channels() replaces the whole struct, so a new field is lost on *RST
// unless it is copied there.
struct Chan {
    ChannelState s;
    int trip_countdown = -1;  // readings left before a scripted trip; -1 none
    int over_range_left = -1;  // normal readings left before readings go over range; -1 never
    bool opa_fault = false;
    bool keeps_on = false;  // its off switch is broken: an output-off leaves the output as it is
    // Zero refresh.
    std::optional<double> rezero_next_na = 0.012;
    // When not empty, rezero() refuses with this text as the reason and leaves the last applied
    // correction alone.
    std::string rezero_reject;
    // The last correction applied; none until a rezero succeeds, and :CAL:DRIFT? answers "NONE"
    // until then.
    std::optional<double> drift_na;
    Clock::time_point drift_at{};
    // "OK" after a successful rezero, or the reason of a later refusal. A refusal does not touch
    // drift_na or drift_at, so the host can see an ageing correction together with the reason it
    // was not renewed.
    std::string drift_guard = "OK";
};

struct Reading {
    double v = 0.0;
    double i = 0.0;
};

}  // namespace

// State shared by the firmware thread and the test's threads. Public methods lock m, change fields
// and leave; run() picks the changes up on its next pass. The helpers do not lock, so their
// callers must hold m, and none of them may call a public SimInstrument method that locks it
// again.
struct SimInstrument::Impl {
    int master = -1;
    std::string slave_name;
    // A pipe that lets other threads cut the poll in run() short: wake_thread() writes a byte to
    // the second end, and run() polls and drains the first.
    int wake[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> stop{false};
    // Zero means the thread has not stored its id yet; yield_to_host() blocks on that value.
    std::atomic<pid_t> tid{0};  // the thread's own id, once it runs

    mutable std::mutex m;
    // Notified after each handled line and when the master side is closed. The wait_for_ methods
    // and vanish() sleep on it, so new state they should wait for must change before one of those
    // notifications.
    mutable std::condition_variable cv;

    // Received lines and what has been handled.
    std::uint64_t next_seq = 0;
    std::uint64_t handled_seq = 0;  // every seq below this has been handled
    // Lines are recorded on arrival, before they are handled, so commands() can show a line that
    // has had no effect yet. The waits compare the sequence number with handled_seq to count
    // handled lines only.
    std::vector<std::pair<std::uint64_t, std::string>> cmds;
    bool keep_commands = true;
    std::deque<std::pair<std::uint64_t, std::string>> inlines;
    // Pushed and popped together with inlines; the two must stay the same length, or arrival times
    // would be paired with the wrong lines.
    std::deque<Clock::time_point> inline_times;  // when each line of inlines arrived
    Clock::time_point received_at{};  // the arrival of the line being handled
    // Bytes after the last newline wait here, so a command split over several reads is still
    // handled as one line.
    std::string inbuf;

    // Output.
    std::string outq;
    // Ordered by due time. Entries with equal times keep their insertion order, which multimap
    // guarantees, so replies released at the same moment leave in the order they were given.
    std::multimap<Clock::time_point, std::string> events;
    // No line is handled before this time, while events still go out. That is how calibration
    // progress lines appear while the unit takes no commands.
    Clock::time_point busy_until{};

    // Faults and options.
    bool silent = false;
    std::size_t unanswered = 0;  // queries left unanswered since silence began
    int silent_countdown = -1;   // readings left before the firmware goes silent; -1 none
    bool silence_pending = false;  // the countdown ended: silent from the next line on
    std::optional<std::string> silent_from;  // silent from the next command with this prefix on
    double reply_delay = 0.0;
    // Each reply held a time drawn from [lo, hi] (set_reply_delay_between).
    double delay_lo = 0.0, delay_hi = 0.0;
    std::mt19937 delay_rng{1};
    bool emulate_timing = false;
    bool calibrated_timing = false;
    bool fast = false;  // counted among the units faster than the model
    std::vector<SimInstrument::Exchange> exchanges;
    bool vanish_requested = false;
    // Atomic because vanish_after_this_reply() sets it without taking m.
    std::atomic<bool> vanish_soon{false};
    bool vanished = false;
    int cal_lines = 4;
    double cal_interval = 0.02;
    // Accepted RECONF or RESET commands still needed before the status turns to OK. A negative
    // value is not counted down, so such a fault stays for good.
    int dac_reconf_needed = 0;
    int dac_attempts = 1;
    double temperature = 41.3;
    std::optional<std::string> unknown_query_reply;
    // One-shot replies, matched on the exact text of the line. Several for the same command are
    // used up in the order they were added.
    std::deque<std::pair<std::string, std::string>> scripts;
    std::deque<std::pair<std::string, double>> one_delays;  // command prefix, seconds
    std::deque<std::pair<std::string, double>> one_dups;    // command prefix, seconds
    std::optional<std::string> hold_from;  // hold the reply to the next command with this prefix
    // The held replies, in order, each with its exchange's index (or none);
    // while there is one, every later reply is held behind it.
    std::vector<std::pair<std::string, std::optional<std::size_t>>> held;

    // Firmware state.
    Clock::time_point boot = Clock::now();
    std::array<Chan, 2> ch;
    InstrumentState inst;
    Clock::time_point cal_end{};
    std::deque<std::string> errq;
    std::string idn = "Vellmarch,Tamso-IV-Vantor,SN0001,v0.2.51,CAL=FACTORY";
    // Not null at any time: set_model() puts an open circuit in place of a null pointer, so the
    // helpers use it without a check.
    std::shared_ptr<DeviceModel> model = make_resistor();
    Clock::time_point last_advance = Clock::now();

    Impl() { inst.line_hz = 60; }

    // ---- helpers (lock held) ---------------------------------------------------
    void wake_thread() {
        // The result is ignored on purpose. The pipe does not block, and a write fails when it is
        // full only because unread bytes are already there, which wake the thread just as well.
        if (wake[1] >= 0) {
            char c = 1;
            ssize_t r = ::write(wake[1], &c, 1);
            (void)r;
        }
    }

    void push_err(const std::string& e) {
        if (errq.size() < ERROR_QUEUE_SIZE) errq.push_back(e);
    }

    bool any_output_on() const { return ch[0].s.output_on || ch[1].s.output_on; }

    // Arrays compare element by element, so {0, 2, 51} passes a need of {0, 2, 50} and {0, 2, 46}
    // fails one of {0, 2, 47}. An identity without a version counts as supporting everything.
    bool supports(const Version& need) const {
        auto v = find_version(idn);
        if (!v) return true;
        return *v >= need;
    }

    std::int64_t uptime_ms(Clock::time_point t) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - boot).count();
    }

    // Records the scheduled end rather than the moment it was noticed, so the reported uptime does
    // not depend on when the thread or instrument() happened to look.
    void settle_cal(Clock::time_point now) {
        if (inst.cal_running && now >= cal_end) {
            inst.cal_running = false;
            inst.cal_done_ms = uptime_ms(cal_end);
        }
    }

    // The voltage a channel's output drives before any clamp: the software
    // ceiling when one stands, else the set point; 0 V while off.
    double base_voltage(int c) const {
        const ChannelState& s = ch[c - 1].s;
        if (!s.output_on) return 0.0;
        return s.ceiling ? *s.ceiling : s.v_set;
    }

    // Takes the channel's own voltage first and puts the two back into the model's fixed channel
    // 1, channel 2 order. Swapping the arguments would go unnoticed by the compiler.
    double current_at(int c, double v_this, double v_other) {
        return c == 1 ? safe_current(*model, 1, v_this, v_other)
                      : safe_current(*model, 2, v_other, v_this);
    }

    // Voltage between the drive and the node's own zero-current voltage at
    // which the channel's current equals `target` (the clamp's operating
    // point); v_drive when the model gives no crossing there.
    double solve_clamp(int c, double v_drive, double v_other, double target) {
        double v1 = c == 1 ? v_drive : v_other, v2 = c == 1 ? v_other : v_drive;
        // With no zero-current voltage from the model, 0 V serves as the other end of the search.
        double lo = model->open_circuit_voltage(c, v1, v2).value_or(0.0);
        double hi = v_drive;
        double flo = current_at(c, lo, v_other) - target;
        double fhi = current_at(c, hi, v_other) - target;
        if (flo == 0.0) return lo;
        // The same sign at both ends means the target current is not crossed between them, so
        // bisection has nothing to close in on.
        if ((flo > 0) == (fhi > 0)) return v_drive;
        // Example: 10 V into 100 ohms with a 25 mA limit. The midpoint 5 V gives 50 mA, so hi
        // becomes 5; 2.5 V gives the limit itself, and the ends close in on 2.5 V. Eighty halvings
        // shrink the span by 2^80, beyond the resolution of a double, so no convergence test is
        // needed.
        for (int k = 0; k < 80; ++k) {
            double mid = 0.5 * (lo + hi);
            double fm = current_at(c, mid, v_other) - target;
            if ((fm > 0) == (flo > 0)) {
                lo = mid;
                flo = fm;
            } else {
                hi = mid;
            }
        }
        return 0.5 * (lo + hi);
    }

    // Outcome of one clamp check: the voltage at the terminal, the current through it and whether
    // a limit decided them.
    struct Clamped {
        double v;
        double i;
        bool clamped;
    };

    Clamped clamp_eval(int c, double v_drive, double v_other) {
        const ChannelState& s = ch[c - 1].s;
        double i = current_at(c, v_drive, v_other);
        double pos = s.compliance;
        // Without a negative limit of its own, the channel is limited symmetrically by the
        // positive one.
        double neg = s.neg_compliance.value_or(s.compliance);
        const double tol = 1e-9;
        // The margins, one part in 1e9 plus 1e-15 A, keep a current that sits on the limit from
        // counting as clamped again. Driving a ceiling found by solve_clamp() gives just such a
        // current, give or take rounding. When it does clamp, the exact limit is reported instead
        // of the solver's value.
        if (i > pos * (1 + tol) + 1e-15) {
            return {solve_clamp(c, v_drive, v_other, pos), pos, true};
        }
        if (i < -(neg * (1 + tol) + 1e-15)) {
            return {solve_clamp(c, v_drive, v_other, -neg), -neg, true};
        }
        return {v_drive, i, false};
    }

    // The voltages the device actually sees on both channels.
    std::array<double, 2> device_voltages() {
        // One pass, not an iteration: each clamp is solved against the other channel's unclamped
        // voltage. Index 2 - c is the other channel, 1 for channel 1 and 0 for channel 2.
        std::array<double, 2> base{base_voltage(1), base_voltage(2)};
        std::array<double, 2> out = base;
        for (int c = 1; c <= 2; ++c) {
            if (!ch[c - 1].s.output_on) continue;
            out[c - 1] = clamp_eval(c, base[c - 1], base[2 - c]).v;
        }
        return out;
    }

    // Moves the model through the time since the last call, using the voltages in force now. It
    // therefore has to run before a command changes a setting, or the new voltage would be applied
    // to time that passed under the old one. handle() does this ahead of execute().
    void advance_to(Clock::time_point now) {
        double dt = std::chrono::duration<double>(now - last_advance).count();
        if (dt <= 0) return;
        auto v = device_voltages();
        model->advance(dt, v[0], v[1]);
        last_advance = now;
    }

    // The set point and compliance limits survive, so switching on again drives the old voltage.
    // The ceiling goes, as it belongs to the clamp that was active while on.
    void turn_off(int c) {
        ChannelState& s = ch[c - 1].s;
        s.output_on = false;
        s.ceiling.reset();
        s.compliance_state = 0;
    }

    // Leaves the channel off with the tripped flag latched; readings give NaN until the next
    // output-on clears it. The countdown is disarmed, and entry goes to the error queue for the
    // host to find.
    void trip(int c, const std::string& entry) {
        turn_off(c);
        ch[c - 1].s.tripped = true;
        ch[c - 1].trip_countdown = -1;
        push_err(entry);
    }

    // A reading (a search included) counts down to silence. The reading
    // that ends the countdown is still answered; silence starts with the
    // next line.
    void count_down_silence() {
        if (silent_countdown > 0 && --silent_countdown == 0) {
            silent_countdown = -1;
            silence_pending = true;
        }
    }

    // One reading of a channel, with the firmware's clamp and safety.
    Reading take_reading(int c) {
        // Counted ahead of the early returns, so readings of a tripped or switched-off channel
        // bring the silence nearer too.
        count_down_silence();
        Chan& k = ch[c - 1];
        ChannelState& s = k.s;
        if (s.tripped) return {SIM_NAN, SIM_NAN};
        if (!s.output_on) {
            // A grounded output still sinks what the other channel pushes into it, so its reading
            // is a real current, held to the 100 µA it can carry. In the other mode the terminal
            // floats and reads zero. 3 - c is the number of the other channel.
            if (inst.output_off_mode == "GND") {
                double i = current_at(c, 0.0, base_voltage(3 - c));
                return {0.0, std::clamp(i, -GND_MODE_LIMIT, GND_MODE_LIMIT)};
            }
            return {0.0, 0.0};
        }
        // Checked at reading time as well as on switching on. With protection disabled, a faulted
        // channel reads like a healthy one.
        if (inst.opa_protection && k.opa_fault) {
            trip(c, "E403,OPA462 fault: output off");
            return {SIM_NAN, SIM_NAN};
        }
        // The other channel enters with its clamped voltage, the one its terminal really has, not
        // its set point.
        double v_other = device_voltages()[2 - c];
        Clamped r = clamp_eval(c, base_voltage(c), v_other);
        if (r.clamped) {
            // SOFT stores the clamped voltage as a ceiling, which base_voltage() drives from then
            // on: with 10 V set and 2.5 V found, the next readings start from 2.5 V. The other
            // mode stores nothing and solves the clamp again at each reading, so it recovers by
            // itself when the device's current falls.
            if (s.compliance_mode == "SOFT") {
                s.ceiling = r.v;
                s.compliance_state = 2;
            } else {
                s.compliance_state = 1;
            }
        } else {
            // Not clamped at this reading, yet a standing ceiling still holds the output below its
            // set point, so the state stays 2.
            s.compliance_state = s.ceiling ? 2 : 0;
        }
        Reading out{r.v, r.i};
        // Over range spoils only the current; the voltage is still reported. A count of 2 gives
        // two normal readings and NaN from the third on, until a current range is selected or the
        // channel is reset.
        if (k.over_range_left == 0) out.i = SIM_NAN;
        else if (k.over_range_left > 0) --k.over_range_left;
        // Comes after the result is stored, so the reading that trips the output still returns its
        // values.
        count_down_trip(c);
        return out;
    }

    // The counter restarts only when silence begins. Asking for silence again while silent keeps
    // the count that wait_for_unanswered() may be waiting on.
    void go_silent() {
        if (!silent) unanswered = 0;
        silent = true;
    }

    // A scripted trip counts the channel's readings and searches; the one
    // that exhausts the count is the last answered normally.
    void count_down_trip(int c) {
        Chan& k = ch[c - 1];
        // With a count of 3, three readings are answered normally, the output goes off as the
        // third ends, and the fourth gives NaN.
        if (k.trip_countdown > 0 && --k.trip_countdown == 0)
            trip(c, "E402,ADC saturation: output off");
    }

    double integration_s(int c) const {
        if (calibrated_timing) {
            // A calibrated unit converts each reading several times over
            // (five times with autozero, three without), each conversion
            // NPLC·400 samples (at least ten) at 400 samples a mains cycle,
            // and the autozero adds its multiplexer's settling.
            const double samples = std::max(10.0, std::nearbyint(ch[c - 1].s.nplc * 400.0));
            const double per_sample = 1.0 / (inst.line_hz * 400.0);
            // At 1 NPLC and 60 Hz a conversion takes 400 samples at 24000 per second, 16.7 ms.
            // That makes about 103 ms with autozero and 50.5 ms without.
            return inst.autozero ? 5.0 * samples * per_sample + 0.02 : 3.0 * samples * per_sample + 0.0005;
        }
        // The plain model: one integration, plus the autozero's own when enabled. 1 NPLC at 50 Hz
        // is 20 ms, or 40 ms with an autozero of 1 NPLC.
        double t = ch[c - 1].s.nplc / inst.line_hz;
        if (inst.autozero) t += inst.autozero_nplc / inst.line_hz;
        return t;
    }

    std::string dac_status_text() const {
        if (dac_reconf_needed != 0) {
            return "FAIL," + std::to_string(dac_attempts) +
                   ",SELFTEST=FAIL/FAIL,04=0000,0B=0000,0C=0000";
        }
        return "OK," + std::to_string(dac_attempts) +
               ",SELFTEST=PASS/PASS,04=0000,0B=0000,0C=0000";
    }

    // 24 values in a fixed order: channel, then gain, then index. They start at 1.010000E-04 and
    // end at -2.060000E-04; channel 2 is negative, so a host that mixes up the channels or the
    // order gets visibly different numbers.
    std::string cal_table() const {
        std::string out;
        for (int c = 1; c <= 2; ++c) {
            for (int gain = 0; gain < 2; ++gain) {
                for (int k = 0; k < 6; ++k) {
                    double v = (c == 1 ? 1.0 : -1.0) * (1e-4 * (gain + 1) + 1e-6 * (k + 1));
                    if (!out.empty()) out += ",";
                    out += fmt_e(v);
                }
            }
        }
        return out;
    }

    // Back to defaults except for the amplifier fault and the scripted rezero outcome, which
    // describe the hardware rather than its settings. Scripted trips, over-range counts and
    // keeps_on are dropped. Both *RST and power_cycle() come through here.
    void reset_channels() {
        for (int c = 1; c <= 2; ++c) {
            Chan fresh;
            fresh.opa_fault = ch[c - 1].opa_fault;
            fresh.rezero_next_na = ch[c - 1].rezero_next_na;
            fresh.rezero_reject = ch[c - 1].rezero_reject;
            ch[c - 1] = fresh;
        }
    }

    // ---- command handling (lock held) -----------------------------------------
    // Handles one command; returns the reply line, or none for a write.
    std::optional<std::string> execute(const std::string& raw, Clock::time_point now,
                                       double& busy_s) {
        // Splits at the first blank. Only the head is folded to upper case, so commands match in
        // any case while the argument keeps its text; handlers that compare words fold it
        // themselves.
        std::string line = trim(raw);
        std::string head, args;
        auto sp = line.find_first_of(" \t");
        if (sp == std::string::npos) {
            head = upper(line);
        } else {
            head = upper(line.substr(0, sp));
            args = trim(line.substr(sp + 1));
        }
        const bool is_query = !head.empty() && head.back() == '?';
        int c = 0;

        // Queues the error and, for commands that normally answer, gives the configured reply.
        // When none is configured, the host gets nothing and runs into its own timeout.
        auto unknown = [&](bool answers) -> std::optional<std::string> {
            push_err("E100,Unknown command");
            if (answers) return unknown_query_reply;
            return std::nullopt;
        };
        // A refused write sends no reply; the host learns of it only through :SYST:ERR?.
        auto bad_param = [&]() -> std::optional<std::string> {
            push_err(args.empty() ? "E101,Missing parameter" : "E102,Invalid parameter");
            return std::nullopt;
        };
        auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
        // First firmware version that knows each group of commands. Older versions, chosen with
        // set_firmware_version(), treat them as unknown: 0.2.46 has no compliance mode, ceiling or
        // compliance state.
        const Version v_lfr{0, 2, 27}, v_opa_enab{0, 2, 34}, v_dac{0, 2, 37},
            v_soft{0, 2, 47}, v_smod{0, 2, 48}, v_vsen{0, 2, 50};

        // ---- instrument-wide ----
        if (head == "*IDN?") return idn;
        if (head == "*RST") { reset_channels(); return std::nullopt; }
        if (head == "*CLS") { errq.clear(); return std::nullopt; }
        if (head == "*OPC?") return std::string("1");
        // Reading removes the entry, so a host empties the queue by asking until E000 comes back.
        if (head == ":SYST:ERR?") {
            if (errq.empty()) return std::string("E000,No error");
            std::string e = errq.front();
            errq.pop_front();
            return e;
        }
        if (head == ":SYST:DAC:STAT?") {
            if (!supports(v_dac)) return unknown(true);
            return dac_status_text();
        }
        // Answers although it has no question mark, in the refusals too, which is why unknown()
        // gets true here and why the fallback at the end of execute() names this head.
        if (head == ":SYST:DAC:STAT") {
            if (!supports(v_dac)) return unknown(true);
            std::string a = upper(args);
            if (a != "RECONF" && a != "RESET") {
                push_err("E102,Invalid parameter");
                return dac_status_text();
            }
            // Refused before either counter moves, so a refusal does not bring the repair nearer.
            if (any_output_on()) {
                push_err("E303,Output on: setting refused");
                return std::string("FAIL,0,SELFTEST=SKIP/SKIP,OUTPUT_ON");
            }
            // With two reconfigurations needed, the first accepted one answers "FAIL,2,..." and
            // the second "OK,3,...", as the attempt count starts at 1.
            ++dac_attempts;
            if (dac_reconf_needed > 0) --dac_reconf_needed;
            return dac_status_text();
        }
        if (head == ":SYST:LFR" || head == ":SYST:LFR?") {
            if (!supports(v_lfr)) return unknown(is_query);
            if (is_query) return std::to_string(inst.line_hz);
            auto hz = to_int(args);
            // The value is checked before the output state, so a bad frequency gives E102 even
            // while an output is on. The sense range further down checks in the other order.
            if (!hz || (*hz != 50 && *hz != 60)) return bad_param();
            if (any_output_on()) { push_err("E303,Output on: setting refused"); return std::nullopt; }
            inst.line_hz = static_cast<int>(*hz);
            return std::nullopt;
        }
        if (head == ":OUTP:SMOD" || head == ":OUTP:SMOD?") {
            if (!supports(v_smod)) return unknown(is_query);
            if (is_query) return inst.output_off_mode;
            std::string a = upper(args);
            if (a != "GND" && a != "OPEN") return bad_param();
            inst.output_off_mode = a;
            return std::nullopt;
        }
        if (head == ":SYST:SAMP:CYCL?") return std::to_string(SAMPLES_PER_CYCLE);
        if (head == ":SYST:AZER:STAT?") return flag(inst.autozero);
        if (head == ":SYST:AZER:STAT") {
            auto b = to_switch(args);
            if (!b) return bad_param();
            inst.autozero = *b;
            return std::nullopt;
        }
        if (head == ":SYST:AZER:NPLC?") return fmt_gen(inst.autozero_nplc);
        if (head == ":SYST:AZER:NPLC") {
            auto n = to_real(args);
            if (!n) return bad_param();
            // Both ends are allowed. Unlike the channels' own NPLC, this one may change while an
            // output is on.
            if (*n < 0.01 || *n > 100) { push_err("E203,NPLC out of range"); return std::nullopt; }
            inst.autozero_nplc = *n;
            return std::nullopt;
        }
        if (head == ":CAL:NPLC?") return fmt_gen(inst.cal_nplc);
        if (head == ":CAL:NPLC") {
            auto n = to_real(args);
            if (!n) return bad_param();
            if (*n < 0.01 || *n > 100) { push_err("E203,NPLC out of range"); return std::nullopt; }
            inst.cal_nplc = *n;
            return std::nullopt;
        }
        if (head == ":CAL:STAT?") {
            if (!inst.cal_done_ms) return std::string("NEVER");
            return "DONE," + std::to_string(*inst.cal_done_ms);
        }
        if (head == ":CAL:DATA?") {
            if (!inst.cal_done_ms) return std::string("NEVER");
            return cal_table();
        }
        if (head == ":CAL:FULL") {
            if (any_output_on()) {
                push_err("E603,Calibration refused: output on");
                return std::nullopt;
            }
            inst.cal_running = true;
            // Lines are spaced from the start of the calibration. The defaults of 4 lines and 0.02
            // s put them at 0, 20, 40 and 60 ms, and the unit is free again at 80 ms.
            double step = std::max(0.0, cal_interval);
            int n = std::max(0, cal_lines);
            for (int k = 0; k < n; ++k) {
                auto due = now + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(step * k));
                // The first half of the lines names channel 1 and the rest channel 2: with 4 lines
                // the integer division gives 1, 1, 2, 2, while LOW and HIGH alternate.
                int chn = 1 + (k * 2) / std::max(1, n);
                events.emplace(due, "# CAL " + std::to_string(k + 1) + "/" + std::to_string(n) +
                                        " CH" + std::to_string(std::min(chn, 2)) +
                                        (k % 2 ? " HIGH" : " LOW") + " zero null sweep\n");
            }
            // The command has no reply, so handle() adds no reply delay to this time, and the
            // calibration's end falls together with the end of the busy period it sets, unless the
            // unit was already busy for longer.
            busy_s = step * n;
            cal_end = now + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(busy_s));
            return std::nullopt;
        }
        if (head == ":SYST:SAT:STAT?") return flag(inst.saturation_enabled);
        if (head == ":SYST:SAT:STAT") {
            auto b = to_switch(args);
            if (!b) return bad_param();
            inst.saturation_enabled = *b;
            return std::nullopt;
        }
        if (head == ":SYST:SAT:LIMIT?") return std::to_string(inst.saturation_limit);
        if (head == ":SYST:SAT:LIMIT") {
            auto n = to_int(args);
            if (!n) return bad_param();
            if (*n < 1 || *n > 1000) { push_err("E205,Saturation limit out of range"); return std::nullopt; }
            inst.saturation_limit = static_cast<int>(*n);
            return std::nullopt;
        }
        if (head == ":SYST:OPA:PROT?") return flag(inst.opa_protection);
        if (head == ":SYST:OPA:PROT") {
            auto b = to_switch(args);
            if (!b) return bad_param();
            inst.opa_protection = *b;
            // Switching protection on acts at once on a fault that was tolerated while it was off,
            // for both channels.
            if (*b) {
                for (int k = 1; k <= 2; ++k)
                    if (ch[k - 1].opa_fault && ch[k - 1].s.output_on)
                        trip(k, "E403,OPA462 fault: output off");
            }
            return std::nullopt;
        }
        if (head == ":SYST:TEMP?") return fmt_fix(temperature, 1);
        // Identity details the firmware-update snapshot reads.
        if (head == ":SYST:SER?") {
            // The serial number is the third field of the identity, "SN0001" by default. An
            // identity with fewer fields gives an empty reply line rather than no reply.
            auto f = split(idn, ',');
            return f.size() >= 3 ? trim(f[2]) : std::string();
        }
        if (head == ":SYST:CAL:DATE?") {
            return inst.cal_done_ms ? "UPTIME," + std::to_string(*inst.cal_done_ms)
                                    : std::string("NEVER");
        }
        if (channel_head(head, ":CAL", ":GAIN?", c)) return fmt_e(1.0);

        // ---- per channel ----
        if (channel_head(head, ":SOUR", ":VOLT", c)) {
            auto v = to_real(args);
            if (!v) return bad_param();
            if (std::fabs(*v) > V_LIMIT) { push_err("E201,Voltage out of range"); return std::nullopt; }
            ChannelState& s = ch[c - 1].s;
            s.v_set = *v;
            // A new set point lifts the ceiling that a soft clamp left, and with it state 2. State
            // 1 stays until the next reading works it out again.
            s.ceiling.reset();
            if (s.compliance_state == 2) s.compliance_state = 0;
            return std::nullopt;
        }
        if (channel_head(head, ":SOUR", ":VOLT?", c)) return fmt_e(ch[c - 1].s.v_set);
        if (channel_head(head, ":SOUR", ":CURR", c)) {
            auto i = to_real(args);
            if (!i) return bad_param();
            if (std::fabs(*i) > ICC_LIMIT) { push_err("E202,Compliance out of range"); return std::nullopt; }
            ChannelState& s = ch[c - 1].s;
            // The sign is dropped, and the separate negative limit is cleared, so this sets both
            // polarities. A host that wants different limits has to send :CURR:NEG after :CURR;
            // the other way round loses the negative one.
            s.compliance = std::fabs(*i);
            s.neg_compliance.reset();
            // The ceiling was solved for the old limit; the next reading finds a new one if it is
            // still needed.
            s.ceiling.reset();
            return std::nullopt;
        }
        if (channel_head(head, ":SOUR", ":CURR?", c)) return fmt_e(ch[c - 1].s.compliance);
        if (channel_head(head, ":SOUR", ":CURR:NEG", c)) {
            auto i = to_real(args);
            if (!i) return bad_param();
            if (std::fabs(*i) > ICC_LIMIT) { push_err("E202,Compliance out of range"); return std::nullopt; }
            ChannelState& s = ch[c - 1].s;
            s.neg_compliance = std::fabs(*i);
            s.ceiling.reset();
            return std::nullopt;
        }
        if (channel_head(head, ":SOUR", ":CURR:NEG?", c)) {
            const ChannelState& s = ch[c - 1].s;
            // Reports the limit in force, so it follows the positive one until a separate negative
            // limit is set.
            return fmt_e(s.neg_compliance.value_or(s.compliance));
        }
        if (channel_head(head, ":SOUR", ":CURR:OFFS", c)) {
            auto v = to_real(args);
            if (!v) return bad_param();
            ch[c - 1].s.cc_offset = *v;
            return std::nullopt;
        }
        if (channel_head(head, ":SOUR", ":CURR:OFFS?", c)) return fmt_e(ch[c - 1].s.cc_offset);
        if (channel_head(head, ":SOUR", ":CURR:MODE", c) ||
            channel_head(head, ":SOUR", ":CURR:MODE?", c)) {
            if (!supports(v_soft)) return unknown(is_query);
            ChannelState& s = ch[c - 1].s;
            if (is_query) return s.compliance_mode;
            std::string a = upper(args);
            if (a != "HW" && a != "SOFT") return bad_param();
            s.compliance_mode = a;
            // Ceiling and state belong to the mode that produced them, so a change of mode, or a
            // repeat of the same one, starts clean and the next reading decides again.
            s.ceiling.reset();
            s.compliance_state = 0;
            return std::nullopt;
        }
        if (channel_head(head, ":SOUR", ":VOLT:CEIL?", c)) {
            if (!supports(v_soft)) return unknown(true);
            const ChannelState& s = ch[c - 1].s;
            return s.ceiling ? fmt_e(*s.ceiling) : std::string("NONE");
        }
        if (channel_head(head, ":STAT:COMP", "?", c)) {
            if (!supports(v_soft)) return unknown(true);
            return std::to_string(ch[c - 1].s.compliance_state);
        }
        if (channel_head(head, ":OUTP", "", c)) {
            auto b = to_switch(args);
            if (!b) return bad_param();
            ChannelState& s = ch[c - 1].s;
            // Switching on is also how a tripped channel is recovered. With a standing amplifier
            // fault and protection enabled it trips again in the same command, leaving one more
            // E403 in the queue.
            if (*b) {
                s.output_on = true;
                s.tripped = false;
                s.ceiling.reset();
                s.compliance_state = 0;
                if (inst.opa_protection && ch[c - 1].opa_fault)
                    trip(c, "E403,OPA462 fault: output off");
            } else if (!ch[c - 1].keeps_on) {
                turn_off(c);
            }
            return std::nullopt;
        }
        if (channel_head(head, ":OUTP", "?", c)) return flag(ch[c - 1].s.output_on);
        if (channel_head(head, ":SENS", ":CURR:RANG", c)) {
            auto r = to_real(args);
            if (!r) return bad_param();
            static const double ranges[] = {1e-6, 1e-5, 1e-3, 1e-2};
            // The sent text may round differently from the constants, so a match within one part
            // in a million counts as that range.
            bool valid = std::any_of(std::begin(ranges), std::end(ranges),
                                     [&](double x) { return std::fabs(*r - x) <= x * 1e-6; });
            // Checked before validity, so an invalid range sent while an output is on gives E303,
            // not E204. The rule covers both channels: either output being on blocks the change.
            if (any_output_on()) { push_err("E303,Output on: setting refused"); return std::nullopt; }
            if (!valid) { push_err("E204,Invalid current range"); return std::nullopt; }
            ch[c - 1].s.sense_range = *r;
            // Choosing a range ends a scripted over-range condition, as moving to a suitable range
            // would on a bench.
            ch[c - 1].over_range_left = -1;
            return std::nullopt;
        }
        if (channel_head(head, ":SENS", ":CURR:RANG:AUTO", c)) {
            auto b = to_switch(args);
            if (!b) return bad_param();
            if (any_output_on()) { push_err("E303,Output on: setting refused"); return std::nullopt; }
            // Turning auto-ranging off needs a fixed range to fall back on: the largest one, 1e-2,
            // unless one is already set.
            if (*b) ch[c - 1].s.sense_range.reset();
            else if (!ch[c - 1].s.sense_range) ch[c - 1].s.sense_range = 1e-2;
            return std::nullopt;
        }
        if (channel_head(head, ":SENS", ":CURR:RANG?", c)) {
            const ChannelState& s = ch[c - 1].s;
            return s.sense_range ? fmt_e(*s.sense_range) : std::string("AUTO");
        }
        if (channel_head(head, ":SENS", ":CURR:NPLC", c)) {
            auto n = to_real(args);
            if (!n) return bad_param();
            if (any_output_on()) { push_err("E303,Output on: setting refused"); return std::nullopt; }
            if (*n < 0.01 || *n > 100) { push_err("E203,NPLC out of range"); return std::nullopt; }
            ch[c - 1].s.nplc = *n;
            return std::nullopt;
        }
        if (channel_head(head, ":SENS", ":CURR:NPLC?", c)) return fmt_gen(ch[c - 1].s.nplc);
        if (channel_head(head, ":READ", "?", c)) {
            // The values are taken now and the reply goes out once the integration time has
            // passed, because handle() turns busy_s into the due time.
            if (emulate_timing) busy_s += integration_s(c);
            Reading r = take_reading(c);
            return fmt_e(r.v) + "," + fmt_e(r.i);
        }
        // A full reading of its own, as is :VOLT? below. A host that asks for current and voltage
        // separately uses up two readings of the trip, over-range and silence countdowns, where
        // :READ uses one.
        if (channel_head(head, ":MEAS", ":CURR?", c)) {
            if (emulate_timing) busy_s += integration_s(c);
            return fmt_e(take_reading(c).i);
        }
        if (channel_head(head, ":MEAS", ":VOLT?", c)) {
            if (emulate_timing) busy_s += integration_s(c);
            return fmt_e(take_reading(c).v);
        }
        if (channel_head(head, ":MEAS", ":VSEN?", c)) {
            if (!supports(v_vsen)) return unknown(true);
            return vsense(c, args, busy_s);
        }
        if (channel_head(head, ":SYST:OPA", ":STAT?", c)) return flag(ch[c - 1].opa_fault);
        if (channel_head(head, ":SYST:OPA", ":ENAB?", c)) {
            if (!supports(v_opa_enab)) return unknown(true);
            return std::string("1");
        }
        if (channel_head(head, ":CAL", ":REZERO", c)) return rezero(c, now);
        if (channel_head(head, ":CAL", ":DRIFT?", c)) {
            const Chan& k = ch[c - 1];
            // A refused rezero before the first successful one does not show here, since there is
            // no correction to report beside its reason.
            if (!k.drift_na) return std::string("NONE");
            auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - k.drift_at).count();
            return fmt_fix(*k.drift_na, 4) + "," + std::to_string(age) + "," + k.drift_guard;
        }

        // Decides whether the host expects an answer to a head nobody recognised. Besides queries,
        // two writes reply: the DAC command and :REZERO. A wrong channel such as ":CAL3:REZERO"
        // gets here and is treated as one that answers.
        bool answers = is_query || head == ":SYST:DAC:STAT" ||
                       (head.size() > 7 && head.compare(head.size() - 7, 7, ":REZERO") == 0);
        return unknown(answers);
    }

    // Wraps the search so that it counts as a reading. Silence is counted first and even for a
    // malformed request, but the trip only afterwards and with the output on, so the search that
    // exhausts the count still returns its result.
    std::string vsense(int c, const std::string& args, double& busy_s) {
        count_down_silence();
        std::string out = vsense_search(c, args, busy_s);
        if (ch[c - 1].s.output_on) count_down_trip(c);
        return out;
    }

    std::string vsense_search(int c, const std::string& args, double& busy_s) {
        const std::string nan = fmt_e(SIM_NAN);
        auto parts = split(args, ',');
        std::optional<double> start, lo, hi;
        if (parts.size() == 3) {
            start = to_real(parts[0]);
            lo = to_real(parts[1]);
            hi = to_real(parts[2]);
        }
        // Even a refusal answers with the six fields of a normal result, so the host can parse the
        // row and look at the status at its end.
        if (!start || !lo || !hi) {
            push_err(args.empty() ? "E101,Missing parameter" : "E102,Invalid parameter");
            return nan + "," + nan + "," + nan + ",0,0,ERR";
        }
        ChannelState& s = ch[c - 1].s;
        if (!s.output_on || s.tripped) return nan + "," + nan + "," + nan + ",0,0,OFF";
        // The two limits may come in either order, and a start outside them is pulled to the
        // nearer one.
        double rail_lo = std::min(*lo, *hi), rail_hi = std::max(*lo, *hi);
        double v0 = std::clamp(*start, rail_lo, rail_hi);
        // The search takes over the set point. It must be in place before the next step, because
        // device_voltages() works out the other channel's clamp from this channel's drive.
        s.ceiling.reset();
        s.compliance_state = 0;
        s.v_set = v0;
        double v_other = device_voltages()[2 - c];
        double v1 = c == 1 ? v0 : v_other, v2 = c == 1 ? v_other : v0;
        std::optional<double> voc = model->open_circuit_voltage(c, v1, v2);

        // Each iteration costs a fifth of a mains cycle, and one final integration follows: 12
        // iterations at 1 NPLC and 60 Hz are 3.4 cycles, reported as 57 ms. The time is reported
        // in any case, but keeps the unit busy only when timing is emulated.
        auto timing = [&](int iterations) {
            double cycle = 1.0 / inst.line_hz;
            double secs = iterations * 0.2 * cycle + s.nplc * cycle;
            if (emulate_timing) busy_s += secs;
            return static_cast<long long>(std::llround(secs * 1000.0));
        };
        // Builds the reply: voltage, current, resistance, iterations, milliseconds, status. It
        // also books the time, so it must be called once per search.
        auto row = [&](const std::string& v, double i, const std::string& r, int it,
                       const char* status) {
            long long ms = timing(it);
            return v + "," + fmt_e(i) + "," + r + "," + std::to_string(it) + "," +
                   std::to_string(ms) + "," + status;
        };

        // No finite zero-current voltage exists, as with an open terminal. The output stays at the
        // start voltage and the current there is reported.
        if (!voc || !std::isfinite(*voc)) {
            return row(nan, current_at(c, v0, v_other), nan, 3, "OPEN");
        }
        // The balance point lies outside the limits, so the output is left at the limit nearer to
        // it and the current that still flows there is reported.
        if (*voc < rail_lo || *voc > rail_hi) {
            double rail = *voc < rail_lo ? rail_lo : rail_hi;
            s.v_set = rail;
            return row(fmt_e(rail), current_at(c, rail, v_other), nan, 12, "NONULL");
        }
        double v = *voc;
        s.v_set = v;
        // The slope is taken across 1 mV either side, or a thousandth of the voltage when that is
        // more. For 1 kilohm at 0 V, di is 2 µA over 2 mV, giving 1000 ohms. With almost no slope
        // the resistance is NaN instead of a huge quotient.
        double dv = std::max(1e-3, 1e-3 * std::fabs(v));
        double di = current_at(c, v + dv, v_other) - current_at(c, v - dv, v_other);
        std::string r_fit = std::fabs(di) > 1e-18 ? fmt_e(2 * dv / di) : nan;
        // Grows like a bisection down to 1 mV: from 1 V to a null at 0 V, log2(1001) rounds up to
        // 10, so 12 iterations. Starting on the null gives 2.
        int it = 2 + static_cast<int>(std::ceil(std::log2(1.0 + std::fabs(v - v0) / 1e-3)));
        it = std::clamp(it, 1, 40);
        return row(fmt_e(v), current_at(c, v, v_other), r_fit, it, "OK");
    }

    std::string rezero(int c, Clock::time_point now) {
        Chan& k = ch[c - 1];
        // With the output off or tripped, the request fails without touching the record, so
        // :CAL:DRIFT? still shows the earlier guard.
        if (!k.s.output_on || k.s.tripped) return "REZERO,FAIL,OFF";
        if (!k.rezero_reject.empty()) {
            k.drift_guard = k.rezero_reject;
            return "REZERO,FAIL," + k.rezero_reject;
        }
        double na = k.rezero_next_na.value_or(0.0);
        k.drift_na = na;
        k.drift_at = now;
        k.drift_guard = "OK";
        // Three fields on success too: the host reads the correction from the
        // third field and takes a reply of fewer fields as a failure.
        return "REZERO,OK," + fmt_fix(na, 4);
    }

    // Handles one received line (lock held).
    void handle(const std::string& raw, Clock::time_point now) {
        // The previous line was still answered; silence starts here, before this line gets a
        // reply.
        if (silence_pending) {
            silence_pending = false;
            go_silent();
        }
        // Prefixes are compared with the raw line, so case and leading blanks count, unlike in
        // execute(). The same holds for the delay, duplicate and hold prefixes below.
        if (silent_from && raw.rfind(*silent_from, 0) == 0) {
            silent_from.reset();
            go_silent();
        }
        // Model time and calibration state are brought up to date first, so the command acts on
        // the device as it is at this moment.
        advance_to(now);
        settle_cal(now);
        std::optional<std::string> reply;
        double busy_s = 0.0;
        bool scripted = false;
        // A scripted line skips execute(): it replies but changes no setting and takes no reading.
        for (auto it = scripts.begin(); it != scripts.end(); ++it) {
            if (it->first == raw) {
                reply = it->second;
                scripts.erase(it);
                scripted = true;
                break;
            }
        }
        if (!scripted) {
            // A blank line leaves no exchange, though run() still marks its sequence number as
            // handled.
            if (trim(raw).empty()) return;
            reply = execute(raw, now, busy_s);
        }
        // The delays add up, each applying only to commands that reply. While silent the command
        // still takes effect and takes its time; only the answer is withheld.
        if (reply) busy_s += std::max(0.0, reply_delay);
        if (reply && delay_hi > 0.0) busy_s += std::uniform_real_distribution<double>(delay_lo, delay_hi)(delay_rng);
        if (reply) {
            for (auto it = one_delays.begin(); it != one_delays.end(); ++it) {
                if (raw.rfind(it->first, 0) == 0) {
                    busy_s += it->second;
                    one_delays.erase(it);
                    break;
                }
            }
        }
        auto done = now + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(busy_s));
        // Taking the later time keeps a longer busy period in force when this command needs less.
        busy_until = std::max(busy_until, done);
        // Once one reply is held, the later ones have to wait behind it, or the host would receive
        // answers out of order.
        bool held_now = reply && !silent && !held.empty();
        if (reply && !silent && hold_from && raw.rfind(*hold_from, 0) == 0) {
            hold_from.reset();
            held_now = true;
        }
        if (held_now) {
            // The exchange for this line is appended further down, so the present size is the
            // index it will get. release_held_replies() uses it to fill in the real reply time.
            held.emplace_back(*reply + "\n", keep_commands ? std::optional<std::size_t>(exchanges.size())
                                                           : std::nullopt);
        } else if (reply && !silent) {
            events.emplace(busy_until, *reply + "\n");
        }
        // Only a reply that really went out can be doubled. The copy does not extend busy_until,
        // so it may arrive after the answer to a later command.
        if (reply && !silent && !held_now) {
            for (auto it = one_dups.begin(); it != one_dups.end(); ++it) {
                if (raw.rfind(it->first, 0) == 0) {
                    events.emplace(busy_until + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(it->second)),
                                   *reply + "\n");
                    one_dups.erase(it);
                    break;
                }
            }
        }
        if (reply && silent) ++unanswered;
        if (keep_commands) {
            SimInstrument::Exchange e;
            e.command = raw;
            e.received_at = received_at;
            // Left unset while silent, which tells a lost reply from one that was sent; the
            // command itself is recorded either way.
            if (reply && !silent) e.reply = *reply;
            e.handled_at = now;
            e.replied_at = busy_until;
            exchanges.push_back(std::move(e));
        }
    }

    // ---- the firmware thread ------------------------------------------------------
    void flush_output() {
        // Without a port the bytes have nowhere to go; dropping them keeps run() from waiting to
        // write.
        if (master < 0) {
            outq.clear();
            return;
        }
        while (!outq.empty()) {
            ssize_t n = ::write(master, outq.data(), outq.size());
            if (n > 0) {
                // A write may take only part of the data; the remainder stays in front for the
                // next round.
                outq.erase(0, static_cast<std::size_t>(n));
            } else {
                break;  // EAGAIN (nobody reads yet) or EIO: try again later
            }
        }
    }

    void read_input() {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(master, buf, sizeof buf);
            // Ends on "no data yet", on end of file and on errors alike. The descriptor must be
            // non-blocking, since otherwise this read would stall while holding m and block every
            // public method that locks it.
            if (n <= 0) break;
            inbuf.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t pos;
        // Only the newline is removed. A carriage return before it stays in the recorded line and
        // in the text that scripts and prefixes are compared with, though execute() trims it.
        while ((pos = inbuf.find('\n')) != std::string::npos) {
            std::string line = inbuf.substr(0, pos);
            inbuf.erase(0, pos + 1);
            std::uint64_t seq = next_seq++;
            if (keep_commands) cmds.emplace_back(seq, line);
            inlines.emplace_back(seq, std::move(line));
            // Stamped on arrival, so an exchange shows how long its line waited while the unit was
            // busy.
            inline_times.push_back(Clock::now());
        }
    }

    // Each pass does what is due under the lock, works out how long it may sleep, polls without
    // the lock so that test threads can get in, then reads and writes under the lock again.
    void run() {
        bool hangup = false;
        while (!stop.load()) {
            int timeout_ms = 200;
            int fd = -1;
            bool want_out = false;
            {
                std::unique_lock<std::mutex> lk(m);
                // Closing happens here, between passes, because this thread is the one that reads,
                // writes and polls the descriptor. The notification releases vanish().
                if ((vanish_requested || vanish_soon.load()) && !vanished) {
                    if (master >= 0) ::close(master);
                    master = -1;
                    vanished = true;
                    outq.clear();
                    cv.notify_all();
                }
                auto now = Clock::now();
                settle_cal(now);
                // Lines are taken strictly in order. The clock is read again after each one, so a
                // command that made the unit busy stops the loop and the rest wait.
                while (!inlines.empty() && now >= busy_until) {
                    auto [seq, line] = std::move(inlines.front());
                    inlines.pop_front();
                    received_at = inline_times.front();
                    inline_times.pop_front();
                    handle(line, now);
                    // Raised after handle() returns, so a thread woken by the notification sees
                    // the full effect of the line it waited for.
                    handled_seq = seq + 1;
                    cv.notify_all();
                    now = Clock::now();
                }
                // Sent whether or not the unit is busy or silent: events already queued before
                // silence began still go out.
                while (!events.empty() && events.begin()->first <= now) {
                    outq += events.begin()->second;
                    events.erase(events.begin());
                }
                flush_output();
                // Sleep until the earliest of the next output, the end of the busy time with lines
                // waiting, or the end of a calibration, and at most 200 ms.
                Clock::time_point next = Clock::time_point::max();
                if (!events.empty()) next = events.begin()->first;
                if (!inlines.empty()) next = std::min(next, busy_until);
                if (inst.cal_running) next = std::min(next, cal_end);
                if (next != Clock::time_point::max()) {
                    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
                    // The conversion cuts off fractions, so 0.6 ms left would become 0 and the
                    // loop would spin until the time came. One more millisecond makes it wake just
                    // after the due time.
                    timeout_ms = static_cast<int>(std::clamp<long long>(ms + 1, 0, 200));
                }
                // Copied for use outside the lock. The descriptor stays valid during the poll,
                // because it is closed either by this thread or, after the thread has been joined,
                // by the destructor.
                fd = master;
                want_out = !outq.empty();
            }
            pollfd pf[2];
            int nfds = 0;
            pf[nfds++] = {wake[0], POLLIN, 0};
            if (fd >= 0 && !hangup) {
                pf[nfds++] = {fd, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0};
            } else if (fd >= 0 && hangup) {
                // No slave side open: the master reports hang-up at once, so
                // look again a little later instead of spinning.
                timeout_ms = std::min(timeout_ms, 5);
            }
            if (fd >= 0 && want_out && hangup) timeout_ms = std::min(timeout_ms, 5);
            int r = ::poll(pf, static_cast<nfds_t>(nfds), timeout_ms);
            if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Emptied completely, so many wake-ups cost one pass; a byte left behind would make
            // the next poll return at once.
            if (pf[0].revents & POLLIN) {
                char b[64];
                while (::read(wake[0], b, sizeof b) > 0) {
                }
            }
            std::unique_lock<std::mutex> lk(m);
            if (master < 0) continue;
            if (nfds == 2) {
                short ev = pf[1].revents;
                // Hang-up counts only when no input is left, so the last bytes a host wrote before
                // closing are still read.
                hangup = (ev & POLLHUP) && !(ev & POLLIN);
                if (ev & POLLIN) read_input();
            } else {
                // The master was left out of this poll, so its state is unknown: try a read, which
                // fails at once when no slave is open, and let the next poll tell.
                hangup = false;  // poll the master again next pass
                read_input();
            }
            flush_output();
        }
    }
};

// ---- SimInstrument ---------------------------------------------------------------

namespace {
// A unit that answers its readings sooner than a calibrated unit's model
// says (all of them but those with calibrated timing): while one is alive
// the session takes a reading's answer whenever it comes.
std::mutex g_fast_m;
// Number of living units counted as fast; g_fast_m guards it together with each unit's fast flag.
int g_fast_units = 0;

// The flag makes the call repeatable: a unit adds to the count once and is taken off once, however
// often its timing is switched. The process-wide setting returns to normal when the last fast unit
// goes.
void count_fast(bool& fast, bool now_fast) {
    std::lock_guard<std::mutex> g(g_fast_m);
    if (fast == now_fast) return;
    fast = now_fast;
    g_fast_units += now_fast ? 1 : -1;
    // The programs a test starts (the command line, a second window) talk
    // to it too.
    if (g_fast_units > 0)
        ::setenv(tamso::detail::SOONEST_SHARE_ENV, "0", 1);
    else
        ::unsetenv(tamso::detail::SOONEST_SHARE_ENV);
    tamso::detail::set_soonest_share(g_fast_units > 0 ? std::optional<double>(0.0) : std::nullopt);
}
}  // namespace

SimInstrument::SimInstrument() : impl_(std::make_unique<Impl>()) {
    count_fast(impl_->fast, true);
    termios tio{};
    // Raw mode stops the terminal layer from echoing the instrument's own output back to it as
    // commands and from translating line ends.
    cfmakeraw(&tio);
    int mfd = -1, sfd = -1;
    char name[256] = {0};
    if (::openpty(&mfd, &sfd, name, &tio, nullptr) != 0) {
        throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
    }
    ::tcsetattr(sfd, TCSANOW, &tio);
    ::close(sfd);  // the host opens the slave itself
    // read_input() and flush_output() loop until a call fails, so the descriptor must not block.
    // Close-on-exec keeps programs a test starts from inheriting the master; an inherited copy
    // would hold the line open after vanish().
    int fl = ::fcntl(mfd, F_GETFL);
    ::fcntl(mfd, F_SETFL, fl | O_NONBLOCK);
    ::fcntl(mfd, F_SETFD, FD_CLOEXEC);
    if (::pipe(impl_->wake) != 0) {
        ::close(mfd);
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    }
    for (int fd : impl_->wake) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    impl_->master = mfd;
    impl_->slave_name = name;
    // Started last, as run() uses the master and the pipe from its first pass.
    impl_->thread = std::thread([this] {
        impl_->tid.store(::gettid());
        impl_->tid.notify_all();
        impl_->run();
    });
}

// Stop is set before the wake-up byte, so the thread finds it when it looks; without the byte it
// could sleep up to 200 ms more. The descriptors are closed after the join, when nobody polls
// them.
SimInstrument::~SimInstrument() {
    count_fast(impl_->fast, false);
    impl_->stop.store(true);
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        impl_->wake_thread();
    }
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->master >= 0) ::close(impl_->master);
    for (int fd : impl_->wake)
        if (fd >= 0) ::close(fd);
}

std::string SimInstrument::port() const { return impl_->slave_name; }

// Processor time used by the firmware thread alone, not elapsed time; 0.0 when the clock cannot be
// read.
double SimInstrument::cpu_seconds() const {
    clockid_t clock;
    struct timespec t {};
    if (::pthread_getcpuclockid(impl_->thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &t) != 0)
        return 0.0;
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void SimInstrument::set_model(std::shared_ptr<DeviceModel> model) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // The old model lives through the time up to now, and last_advance is then reset so the new
    // one starts fresh instead of receiving time from before it was fitted.
    impl_->advance_to(Clock::now());
    impl_->model = model ? std::move(model) : make_open();
    impl_->last_advance = Clock::now();
}

std::vector<std::string> SimInstrument::commands() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::vector<std::string> out;
    out.reserve(impl_->cmds.size());
    for (const auto& c : impl_->cmds) out.push_back(c.second);
    return out;
}

void SimInstrument::clear_commands() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->cmds.clear();
    impl_->exchanges.clear();
    // The indexes point into the list just cleared, where new exchanges will reuse the same
    // numbers, so the held replies must forget them.
    for (auto& h : impl_->held) h.second.reset();
}

std::vector<SimInstrument::Exchange> SimInstrument::exchanges() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->exchanges;
}

bool SimInstrument::yield_to_host() {
    // Returns once the thread has stored its id, so a call right after construction is fine.
    impl_->tid.wait(0);
    // Linux keeps a nice value a thread; the lowest priority short of
    // SCHED_IDLE, which could starve the instrument outright.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(impl_->tid.load()), 19) == 0;
}

void SimInstrument::keep_commands(bool on) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->keep_commands = on;
    // While recording is off, wait_for_command() has no lines to search and runs to its timeout.
    if (!on) {
        impl_->cmds.clear();
        impl_->cmds.shrink_to_fit();
        impl_->exchanges.clear();
        impl_->exchanges.shrink_to_fit();
    }
}

// Matches the whole line as received and also lines handled before the call, so an old identical
// command satisfies it at once. Use clear_commands() first to wait for a new one.
bool SimInstrument::wait_for_command(const std::string& command, double timeout_s) const {
    std::unique_lock<std::mutex> lk(impl_->m);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeout_s));
    return impl_->cv.wait_until(lk, deadline, [&] {
        for (const auto& c : impl_->cmds)
            if (c.first < impl_->handled_seq && c.second == command) return true;
        return false;
    });
}

// Counts handled lines still on record, so the number starts again from zero after
// clear_commands().
bool SimInstrument::wait_for_count(std::size_t n, double timeout_s) const {
    std::unique_lock<std::mutex> lk(impl_->m);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeout_s));
    return impl_->cv.wait_until(lk, deadline, [&] {
        std::size_t k = 0;
        for (const auto& c : impl_->cmds)
            if (c.first < impl_->handled_seq) ++k;
        return k >= n;
    });
}

void SimInstrument::script_reply(const std::string& command, const std::string& reply) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->scripts.emplace_back(command, reply);
}

void SimInstrument::set_silent(bool silent) {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (silent) {
        impl_->go_silent();
    } else {
        // A wait for the next silence counts that silence's queries only.
        impl_->silent = false;
        impl_->unanswered = 0;
    }
}

// Zero means silent at once, n > 0 answers n more readings first, and a negative number cancels a
// countdown. It does not end a silence that has already begun; set_silent(false) does.
void SimInstrument::silent_after(int readings) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->silence_pending = false;
    if (readings == 0) impl_->go_silent();
    impl_->silent_countdown = readings > 0 ? readings : -1;
}

void SimInstrument::silent_from(const std::string& command_prefix) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->silent_from = command_prefix;
}

bool SimInstrument::wait_for_unanswered(std::size_t n, double timeout_s) const {
    std::unique_lock<std::mutex> lk(impl_->m);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeout_s));
    return impl_->cv.wait_until(lk, deadline, [&] { return impl_->unanswered >= n; });
}

void SimInstrument::set_reply_delay(double seconds) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->reply_delay = std::max(0.0, seconds);
}

// Bounds are forced to 0 <= lo <= hi, and an upper bound of 0 turns the random delay off. The same
// seed gives the same sequence of delays, so a run can be repeated.
void SimInstrument::set_reply_delay_between(double lo_s, double hi_s, unsigned seed) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->delay_lo = std::max(0.0, lo_s);
    impl_->delay_hi = std::max(impl_->delay_lo, hi_s);
    impl_->delay_rng.seed(seed);
}

void SimInstrument::delay_reply_once(const std::string& command_prefix, double seconds) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->one_delays.emplace_back(command_prefix, std::max(0.0, seconds));
}

// The time runs from the first copy, not from the command, so 0 sends both together.
void SimInstrument::duplicate_reply_once(const std::string& command_prefix, double seconds) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->one_dups.emplace_back(command_prefix, std::max(0.0, seconds));
}

// One prefix at a time: a second call before a match replaces the first.
void SimInstrument::hold_reply_once(const std::string& command_prefix) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->hold_from = command_prefix;
}

bool SimInstrument::holding_reply() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return !impl_->held.empty();
}

void SimInstrument::release_held_replies() {
    std::lock_guard<std::mutex> lk(impl_->m);
    Impl& d = *impl_;
    const auto now = Clock::now();
    // The held replies share one due time no earlier than now, and leave in their original order
    // because equal keys in events keep it. Raising busy_until puts answers to later commands
    // behind them.
    d.busy_until = std::max(d.busy_until, now);
    for (auto& [line, index] : d.held) {
        d.events.emplace(d.busy_until, std::move(line));
        // The bound check covers a list that was emptied by keep_commands(false) while a reply was
        // held.
        if (index && *index < d.exchanges.size()) d.exchanges[*index].replied_at = d.busy_until;
    }
    d.held.clear();
    d.wake_thread();
}

void SimInstrument::vanish() {
    std::unique_lock<std::mutex> lk(impl_->m);
    if (impl_->vanished) return;
    impl_->vanish_requested = true;
    impl_->wake_thread();
    // The wait releases the lock so the firmware thread can close the port; when the call returns,
    // the port is really gone.
    impl_->cv.wait(lk, [&] { return impl_->vanished; });
}

std::optional<int> SimInstrument::line_speed() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    termios tio{};
    // Both ends of a Linux pseudo-terminal share one set of terminal settings, so the master shows
    // the speed the host chose on its side.
    if (impl_->master < 0 || ::tcgetattr(impl_->master, &tio) != 0) return std::nullopt;
    static const std::pair<speed_t, int> speeds[] = {
        {B0, 0}, {B134, 134}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600},
        {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    const speed_t sp = ::cfgetospeed(&tio);
    for (const auto& [code, baud] : speeds)
        if (code == sp) return baud;
    // A speed missing from the table gives none, the same as a port that has vanished.
    return std::nullopt;
}

// Takes no lock, so it can be called from code that already runs under m, such as a device model's
// methods. A pass in progress still flushes the output that is due before the next pass closes the
// port.
void SimInstrument::vanish_after_this_reply() {
    impl_->vanish_soon.store(true);
    impl_->wake_thread();
}

// Goes straight to the output queue, past the event times, silence and held replies, so it can
// land between the replies of normal commands.
void SimInstrument::send_raw(const std::string& bytes) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->outq += bytes;
    impl_->wake_thread();
}

void SimInstrument::send_line(const std::string& line) { send_raw(line + "\n"); }

// Zero or less trips at once; a positive count is worked off by readings and voltage searches of
// that channel.
void SimInstrument::trip_after(int ch, int readings) {
    if (ch != 1 && ch != 2) throw std::invalid_argument("channel must be 1 or 2");
    std::lock_guard<std::mutex> lk(impl_->m);
    if (readings <= 0) {
        impl_->trip(ch, "E402,ADC saturation: output off");
    } else {
        impl_->ch[ch - 1].trip_countdown = readings;
    }
}

// Zero makes the very next reading over range, and a negative number cancels the condition.
void SimInstrument::over_range_after(int ch, int readings) {
    if (ch != 1 && ch != 2) throw std::invalid_argument("channel must be 1 or 2");
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->ch[ch - 1].over_range_left = readings < 0 ? -1 : readings;
}

void SimInstrument::trip_now(int ch, const std::string& error_entry) {
    if (ch != 1 && ch != 2) throw std::invalid_argument("channel must be 1 or 2");
    std::lock_guard<std::mutex> lk(impl_->m);
    // The model first runs up to now with the output still on, because the trip changes the
    // voltage it sees.
    impl_->advance_to(Clock::now());
    impl_->trip(ch, error_entry);
}

// Clearing the fault only removes the cause: the output stays off and the trip flag set until the
// host switches the channel on again.
void SimInstrument::set_opa_fault(int ch, bool faulted) {
    if (ch != 1 && ch != 2) throw std::invalid_argument("channel must be 1 or 2");
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->ch[ch - 1].opa_fault = faulted;
    if (faulted && impl_->inst.opa_protection && impl_->ch[ch - 1].s.output_on)
        impl_->trip(ch, "E403,OPA462 fault: output off");
}

void SimInstrument::set_dac_fault(int reconfigures_needed) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->dac_reconf_needed = reconfigures_needed;
}

void SimInstrument::set_emulate_timing(bool on) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->emulate_timing = on;
}

// Switches timing emulation along with it, in both directions, so turning it off also ends a plain
// set_emulate_timing(true).
void SimInstrument::set_calibrated_timing(bool on) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->emulate_timing = on;
    impl_->calibrated_timing = on;
    count_fast(impl_->fast, !on);
}

void SimInstrument::keep_output_on(int ch, bool on) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // at() throws std::out_of_range for a channel other than 1 or 2; a channel of 0 wraps to a
    // huge index and is caught as well.
    impl_->ch.at(static_cast<std::size_t>(ch - 1)).keeps_on = on;
}

void SimInstrument::set_cal_progress(int lines, double interval_s) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->cal_lines = std::max(0, lines);
    impl_->cal_interval = std::max(0.0, interval_s);
}

void SimInstrument::set_cal_done(std::optional<std::int64_t> uptime_ms) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->inst.cal_done_ms = uptime_ms;
    // A unit calibrated at that uptime has been up at least as long: its
    // next calibration's uptime comes later, as on a real unit.
    if (uptime_ms) {
        const auto at_least = std::chrono::milliseconds(*uptime_ms);
        // The boot time only ever moves back. A unit up for 3 s that is given 10000 ms is treated
        // as booted 10 s ago.
        if (Clock::now() - impl_->boot < at_least) impl_->boot = Clock::now() - at_least;
    }
}

// No value means the next refreshes are refused, and a reason is then guaranteed, "RATE" unless
// one is given. A value together with a reason is refused too, since rezero() looks at the reason
// first.
void SimInstrument::set_rezero_result(int ch, std::optional<double> applied_na,
                                      const std::string& reject_reason) {
    if (ch != 1 && ch != 2) throw std::invalid_argument("channel must be 1 or 2");
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->ch[ch - 1].rezero_next_na = applied_na;
    impl_->ch[ch - 1].rezero_reject = applied_na ? reject_reason
                                                 : (reject_reason.empty() ? "RATE" : reject_reason);
}

void SimInstrument::set_temperature(double celsius) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->temperature = celsius;
}

void SimInstrument::set_unknown_query_reply(std::optional<std::string> reply) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->unknown_query_reply = std::move(reply);
}

// Line frequency and off mode survive, like settings kept in permanent memory, as do the identity,
// the fitted device, amplifier faults and scripted rezero results. Outputs, calibration record and
// error queue are cleared, and uptime starts again from zero.
void SimInstrument::power_cycle() {
    std::lock_guard<std::mutex> lk(impl_->m);
    Impl& d = *impl_;
    d.advance_to(Clock::now());
    int hz = d.inst.line_hz;
    std::string smod = d.inst.output_off_mode;
    d.inst = InstrumentState{};
    d.inst.line_hz = hz;
    d.inst.output_off_mode = smod;
    d.reset_channels();
    for (auto& c : d.ch) {
        c.drift_na.reset();
        c.drift_guard = "OK";
    }
    d.errq.clear();
    d.dac_attempts = 1;
    d.boot = Clock::now();
}

ChannelState SimInstrument::channel(int ch) const {
    if (ch != 1 && ch != 2) throw std::invalid_argument("channel must be 1 or 2");
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->ch[ch - 1].s;
}

InstrumentState SimInstrument::instrument() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Without this, a calibration whose time is up could still show as running until the firmware
    // thread's next pass.
    impl_->settle_cal(Clock::now());
    return impl_->inst;
}

std::vector<std::string> SimInstrument::error_queue() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return {impl_->errq.begin(), impl_->errq.end()};
}

void SimInstrument::push_error(const std::string& entry) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->push_err(entry);
}

std::string SimInstrument::idn() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->idn;
}

// Replaces the fourth field of the identity and pads a short one to five. "0.2.46", "v0.2.46" and
// "V0.2.46" give the same result. The change takes effect at once, since supports() reads the
// identity for each command.
void SimInstrument::set_firmware_version(const std::string& version) {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::string v = trim(version);
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
    auto f = split(impl_->idn, ',');
    while (f.size() < 5) f.emplace_back();
    f[3] = "v" + v;
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) out += (i ? "," : "") + f[i];
    impl_->idn = out;
}

void SimInstrument::set_idn(const std::string& idn) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->idn = idn;
}

// ---- device models ---------------------------------------------------------------

namespace {

// Two separate resistors to ground, one per channel, with no coupling between them.
class Resistor : public DeviceModel {
public:
    Resistor(double r1, double r2) : r_{r1, r2} {}
    double current(int ch, double v1, double v2) override {
        double r = r_[ch - 1];
        if (!open(r)) return (ch == 1 ? v1 : v2) / r;
        return 0.0;
    }
    std::optional<double> open_circuit_voltage(int ch, double, double) override {
        if (open(r_[ch - 1])) return std::nullopt;
        return 0.0;
    }

private:
    // Written as a negated comparison so that NaN counts as open too, along with zero, negative
    // and infinite values; the division in current() thus has a positive finite divisor.
    static bool open(double r) { return !(r > 0) || !std::isfinite(r); }
    std::array<double, 2> r_;
};

// An exponential diode on one channel; the other is open. Reverse current levels off at -is_.
class Diode : public DeviceModel {
public:
    Diode(double is, double n, int ch) : is_(is), n_(n), ch_(ch) {}
    double current(int ch, double v1, double v2) override {
        if (ch != ch_) return 0.0;
        double v = ch == 1 ? v1 : v2;
        // The cap keeps the exponential finite under a large forward voltage, leaving the
        // compliance clamp to find the real operating point. expm1 keeps the small currents near 0
        // V accurate, where subtracting 1 would lose digits.
        double x = std::min(v / (n_ * 0.025852), 200.0);
        return is_ * std::expm1(x);
    }
    std::optional<double> open_circuit_voltage(int ch, double, double) override {
        if (ch != ch_) return std::nullopt;
        return 0.0;
    }

private:
    double is_, n_;
    int ch_;
};

// Channel 1 is the drain and channel 2 the gate, both against a source at 0 V. The gate carries
// only a linear leak.
class Fet : public DeviceModel {
public:
    Fet(double vth, double k, double lambda, double g_gate)
        : vth_(vth), k_(k), lambda_(lambda), g_gate_(g_gate) {}
    double current(int ch, double v1, double v2) override {
        if (ch == 2) return v2 * g_gate_;
        return drain(v2, v1);
    }
    std::optional<double> open_circuit_voltage(int, double, double) override { return 0.0; }

private:
    double drain(double vgs, double vds) const {
        // For negative drain voltage the terminals trade places, so the gate is measured from the
        // drain: vgs = 2 and vds = -1 become forward(3, 1) with the sign reversed. The current
        // passes through zero without a step.
        if (vds < 0) {
            // Source and drain swap roles.
            return -forward(vgs - vds, -vds);
        }
        return forward(vgs, vds);
    }
    double forward(double vgs, double vds) const {
        // A small linear leak, added in each region, so the current still depends on the drain
        // voltage when the channel is off.
        const double g_off = 1e-11;
        double vov = vgs - vth_;
        double i = g_off * vds;
        if (vov <= 0) return i;
        // The two regions meet at vds = vov, where vov * vds - 0.5 * vds * vds equals 0.5 * vov *
        // vov, so the current has no jump for the clamp solver to trip over.
        if (vds < vov) return i + k_ * (vov * vds - 0.5 * vds * vds) * (1 + lambda_ * vds);
        return i + 0.5 * k_ * vov * vov * (1 + lambda_ * vds);
    }
    double vth_, k_, lambda_, g_gate_;
};

// Returning no open-circuit voltage, rather than 0 V, is what makes a voltage search answer
// "OPEN".
class OpenNode : public DeviceModel {
public:
    double current(int, double, double) override { return 0.0; }
    std::optional<double> open_circuit_voltage(int, double, double) override {
        return std::nullopt;
    }
};

// Channel 1 is the input, nearly open, and channel 2 the output, a voltage source behind r_out.
// The transition width has a floor of 1e-6, so a supply of 0 V does not lead to a division by
// zero.
class Inverter : public DeviceModel {
public:
    Inverter(double vdd, double r_out, double width_frac)
        : vdd_(vdd), r_out_(r_out), width_(std::max(1e-6, width_frac * std::fabs(vdd))) {}
    double current(int ch, double v1, double v2) override {
        if (ch == 1) return v1 * 1e-12;
        return (v2 - vout(v1)) / r_out_;
    }
    std::optional<double> open_circuit_voltage(int ch, double v1, double) override {
        if (ch == 1) return 0.0;
        return vout(v1);
    }

private:
    double vout(double vin) const {
        double x = (vin - 0.5 * vdd_) / width_;
        // Keeps exp() finite far from the switching point. At half the supply x is 0 and the
        // output is exactly vdd_ / 2.
        x = std::clamp(x, -500.0, 500.0);
        return vdd_ / (1.0 + std::exp(x));
    }
    double vdd_, r_out_, width_;
};

// A fixed voltage behind a resistance that swings as a sine over time. The null stays at volts
// while the current beside it changes, so repeated readings at one set point differ.
class SwingingSource : public DeviceModel {
public:
    SwingingSource(double volts, double ohms, double spread, double period, int ch)
        : volts_(volts), ohms_(ohms), spread_(spread), period_(period), ch_(ch) {}
    double current(int ch, double v1, double v2) override {
        if (ch != ch_) return 0.0;
        return ((ch == 1 ? v1 : v2) - volts_) / ohms();
    }
    std::optional<double> open_circuit_voltage(int ch, double, double) override {
        if (ch != ch_) return std::nullopt;
        return volts_;
    }
    // Time is wrapped to one period, which the sine cannot tell apart, so precision does not
    // suffer in a long run. The period must not be zero; make_swinging_source() checks that.
    void advance(double dt, double, double) override { t_ = std::fmod(t_ + dt, period_); }

private:
    // spread is the full swing, so half of it goes each way: 0.2 moves the resistance between 0.9
    // and 1.1 times ohms.
    double ohms() const { return ohms_ * (1.0 + 0.5 * spread_ * std::sin(2.0 * std::numbers::pi * t_ / period_)); }
    double volts_, ohms_, spread_, period_;
    int ch_;
    double t_ = 0.0;
};

// Channel 1 reads a conductance of g0_ plus a facilitation f_, which pulses on either channel
// build up and time lets decay. Channel 2 is nearly open.
class Synapse : public DeviceModel {
public:
    Synapse(double g0, double jump, double tau, double vth)
        : g0_(g0), jump_(jump), tau_(tau), vth_(vth) {}
    double current(int ch, double v1, double v2) override {
        if (ch == 2) return v2 * 1e-12;
        return (g0_ + f_) * v1;
    }
    std::optional<double> open_circuit_voltage(int, double, double) override { return 0.0; }
    void advance(double dt, double v1, double v2) override {
        // Decay first, then add what a pulse above threshold contributes.
        if (tau_ > 0) f_ *= std::exp(-dt / tau_);
        // The gain grows with the time spent above the threshold, not with the height of the
        // pulse. A tau of zero or less skips the decay, and f_ then only accumulates.
        if (std::fabs(v2) > vth_ || std::fabs(v1) > vth_) f_ += jump_ * dt;
    }

private:
    double g0_, jump_, tau_, vth_;
    double f_ = 0.0;
};

}  // namespace

std::shared_ptr<DeviceModel> make_resistor(double ohms_ch1, double ohms_ch2) {
    return std::make_shared<Resistor>(ohms_ch1, ohms_ch2);
}

std::shared_ptr<DeviceModel> make_diode(double is_a, double ideality, int ch) {
    if (ch != 1 && ch != 2) throw std::invalid_argument("channel must be 1 or 2");
    return std::make_shared<Diode>(is_a, ideality, ch);
}

std::shared_ptr<DeviceModel> make_fet(double vth, double k, double lambda, double gate_leak_s) {
    return std::make_shared<Fet>(vth, k, lambda, gate_leak_s);
}

// The starting conductance is pulled into the allowed range, and a bad channel throws before the
// object can be used.
Memristor::Memristor(Params p) : p_(p), g_(std::clamp(p.g_init, p.g_min, p.g_max)) {
    if (p_.ch != 1 && p_.ch != 2) throw std::invalid_argument("channel must be 1 or 2");
}

double Memristor::current(int ch, double v1, double v2) {
    if (ch != p_.ch) return 0.0;
    return g_ * (ch == 1 ? v1 : v2);
}

std::optional<double> Memristor::open_circuit_voltage(int ch, double, double) {
    if (ch != p_.ch) return std::nullopt;
    return 0.0;
}

void Memristor::advance(double dt, double v1, double v2) {
    double v = p_.ch == 1 ? v1 : v2;
    double over = std::fabs(v) - p_.v_threshold;
    // The conductance is loaded once and stored once, so conductance(), which takes no lock, sees
    // the value before or after a step and not one in between.
    double g = g_.load();
    if (over > 0) {
        // Moves part of the way to the limit: rate 10, 0.5 V over the threshold and 0.1 s give 1 -
        // exp(-0.5), about 39 % of the remaining distance. For a constant voltage, two short steps
        // end where one long step does, so how often the firmware advances the model does not
        // matter.
        double frac = 1.0 - std::exp(-p_.rate * over * dt);
        if (v > 0) g += (p_.g_max - g) * frac;
        else g -= (g - p_.g_min) * frac;
    } else if (p_.retention_tau_s > 0) {
        // Below the threshold the state relaxes towards g_rest, from either side. A retention time
        // of zero or less makes it hold its value.
        g = p_.g_rest + (g - p_.g_rest) * std::exp(-dt / p_.retention_tau_s);
    }
    g_.store(std::clamp(g, p_.g_min, p_.g_max));
}

double Memristor::conductance() const { return g_; }
void Memristor::set_conductance(double g) { g_ = std::clamp(g, p_.g_min, p_.g_max); }

std::shared_ptr<Memristor> make_memristor(Memristor::Params p) {
    return std::make_shared<Memristor>(p);
}

std::shared_ptr<DeviceModel> make_open() { return std::make_shared<OpenNode>(); }

std::shared_ptr<DeviceModel> make_inverter(double vdd, double r_out, double width_frac) {
    return std::make_shared<Inverter>(vdd, r_out, width_frac);
}

std::shared_ptr<DeviceModel> make_swinging_source(double volts, double ohms, double spread, double period_s, int ch) {
    if (ch != 1 && ch != 2) throw std::invalid_argument("channel must be 1 or 2");
    // The negated comparisons also refuse NaN. Both values are divisors in the model, so zero must
    // not get through.
    if (!(ohms > 0) || !(period_s > 0)) throw std::invalid_argument("resistance and period must be positive");
    return std::make_shared<SwingingSource>(volts, ohms, spread, period_s, ch);
}

std::shared_ptr<DeviceModel> make_synapse(double g0, double jump, double tau_s,
                                          double v_threshold) {
    return std::make_shared<Synapse>(g0, jump, tau_s, v_threshold);
}

}  // namespace tamso::sim
