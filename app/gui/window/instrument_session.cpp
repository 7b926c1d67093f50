/*
 * Turns what the instrument and a running measurement report into the texts and values the window
 * shows. At connect, the version parsed from the identification reply goes through the gates to at
 * most one warning, and separate helpers word the mains and calibration lines and order the port
 * names. While idle, a poll asks each channel in turn and then the temperature, and a flag passed
 * by reference lets one unanswered query cut short the rest of that tick. During a run nothing is
 * asked of the instrument: the parameters give a layout, and the layout decides which keys of each
 * point land on which channel.
 */
#include "gui/window/instrument_session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "core/errors.hpp"
#include "core/num_text.hpp"

namespace tamso {

// ---- Firmware version and gates -----------------------------------------------------

const std::map<std::string, std::string> OFF_MODE_TEXT = {
    {"GND", "grounded — an off output holds the probe at 0 V (100 µA limit)"},
    {"OPEN", "open — an off output disconnects and the probe floats (High-Z)"},
};

// Searches rather than matches the whole text, so the version may stand anywhere in the reply:
// "X,v0.2.51,Y" gives {0, 2, 51}. A reply with no such pattern gives none, which at_least then
// treats as too old for every gate.
std::optional<FwVersion> _fw_version(const std::string& idn) {
    static const std::regex re(R"(v(\d+)\.(\d+)\.(\d+))");
    std::smatch m;
    if (!std::regex_search(idn, m, re)) return std::nullopt;
    FwVersion v{};
    for (int k = 0; k < 3; ++k) {
        const auto n = parse_integer(m[k + 1].str());
        // The pattern bounds the characters but not the length, so a long run of digits is refused
        // here. The limit of a billion keeps the cast to int below in range.
        if (!n || *n > 1'000'000'000) return std::nullopt;
        v[static_cast<std::size_t>(k)] = static_cast<int>(*n);
    }
    return v;
}

// An absent version fails whatever is needed. Arrays compare element by element from the left, so
// {0, 3, 0} passes a need of {0, 2, 51}: the 3 decides before the last number is looked at.
bool at_least(const std::optional<FwVersion>& fw, const FwVersion& need) { return fw && *fw >= need; }

std::string fw_text(const FwVersion& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

std::string off_mode_text(const std::string& mode) {
    auto it = OFF_MODE_TEXT.find(mode);
    return it == OFF_MODE_TEXT.end() ? mode : it->second;
}

std::optional<std::string> version_warning(const std::optional<FwVersion>& fw) {
    if (!at_least(fw, MIN_FW_VERSION)) {
        return "⚠ Firmware " + (fw ? "v" + fw_text(*fw) : std::string("unknown")) + " is older than v" +
               fw_text(MIN_FW_VERSION) +
               " — this app assumes the v4.3 board (±80V, OPA462, ×5 stage, ×4 compliance amp → eff. shunt "
               "400Ω, negative-ICC reference on DAC ch4/ch5). Asymmetric compliance will not work. Update it "
               "from Help → Update instrument firmware….";
    }
    // From here on fw holds a value, since at_least refuses an absent one above; the text below
    // dereferences it without asking again.
    if (!at_least(fw, SHIPPING_FW_VERSION)) {
        return "⚠ Firmware v" + fw_text(*fw) + " is behind the shipping build v" + fw_text(SHIPPING_FW_VERSION) +
               ". Measurements still work, but two things are missing. Below v0.2.35 the OPA462 StatusFlag "
               "polarity is inverted — :SYST:OPA<N>:STAT? reports a fault on a healthy channel, and turning "
               ":SYST:OPA:PROT on would open both outputs at the first :OUTP ON. Below v0.2.37 there is no DAC "
               "boot self-test, so a DAC that came up unable to source voltage passes every other check this "
               "app makes and only shows up as a sweep whose V_mon never follows V_set. Below v0.2.47 the "
               "compliance loop is left oscillating whenever it clamps, a channel nobody reads is never "
               "watched, and the amplifier's fault flag is taken at face value. Below v0.2.50 there is no 0 A "
               "voltage search, so the VTC and V-sense tabs stay disabled. Below v0.2.51 AUTO range reads 1-17 "
               "uA on the 1 mA range. Update it from Help → Update instrument firmware… (the button in the "
               "status bar).";
    }
    return std::nullopt;
}

std::string mains_line(std::int64_t hz, std::int64_t samples_per_cycle) {
    // Refused before the division below, which turns the frequency into a cycle's length: 60 Hz
    // gives 1000 / 60 = 16.67 ms.
    if (hz == 0) throw ValueError("the instrument reports a mains frequency of 0 Hz");
    return "Mains: " + std::to_string(hz) + " Hz — 1 NPLC = " + std::to_string(samples_per_cycle) +
           " samples = " + fmt_fixed(1000.0 / static_cast<double>(hz), 2) + " ms (paced)";
}

// Reads a status of the form "DONE,<milliseconds>". "DONE,300000" is 300 s after power-on, under
// the 900 s limit, and warns with "5.0 min"; "DONE,900000" is at the limit and gives none.
std::optional<std::string> cold_cal_warning(const std::string& cal_status) {
    if (cal_status.rfind("DONE", 0) != 0) return std::nullopt;
    const std::size_t comma = cal_status.find(',');
    if (comma == std::string::npos) return std::nullopt;
    const std::string rest = cal_status.substr(comma + 1);
    // A second comma means another layout of the status, in which the field after the first comma
    // can't be taken for the uptime, so nothing is claimed.
    if (rest.find(',') != std::string::npos) return std::nullopt;
    const auto ms = parse_number(rest);
    // Written as a negated "less than" so that a value that isn't a number, which fails every
    // comparison, also ends without a warning.
    if (!ms || !(*ms < COLD_CAL_UPTIME_S * 1000.0)) return std::nullopt;
    return "⚠ This cal ran " + fmt_fixed(*ms / 60000.0, 1) +
           " min after power-on — the front-end may not be thermally settled, which leaves a constant "
           "low-current offset. Re-run Zero once it is warm: the settle has a time constant of ~25 min, so 30 "
           "min still leaves about 1 nA and ~80 min is where it stops moving (2026-08-17, both channels, "
           "reproduced on two days).";
}

// ---- Port list ----------------------------------------------------------------------------

std::vector<std::string> extra_ports() {
    std::vector<std::string> out;
    const char* env = std::getenv(EXTRA_PORTS_ENV);
    if (!env) return out;
    const std::string all(env);
    std::size_t start = 0;
    while (start <= all.size()) {
        // With no further colon, find gives npos and min brings it down to the text's length, so
        // the last name is cut like the others. In "/dev/a:/dev/b" (13 characters) the ends are 6
        // and 13; start then becomes 14 and the loop stops.
        const std::size_t end = std::min(all.find(':', start), all.size());
        const std::string name = all.substr(start, end - start);
        struct stat st {};
        // stat follows symbolic links, so a link to a character device counts as one. Empty names,
        // as from a doubled colon, and repeated names are dropped.
        if (!name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
            std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
        start = end + 1;
    }
    return out;
}

PortList port_list(const std::vector<PortInfo>& listing, const std::optional<std::string>& detected) {
    PortList pl;
    for (const auto& p : listing) pl.names.push_back(p.device);
    for (const auto& extra : extra_ports())
        if (std::find(pl.names.begin(), pl.names.end(), extra) == pl.names.end()) pl.names.push_back(extra);
    if (detected) {
        auto it = std::find(pl.names.begin(), pl.names.end(), *detected);
        // Moves the one name to the front and keeps the others in order: a, b, c with c detected
        // becomes c, a, b. A detected port that isn't in the list leaves the order as it was.
        if (it != pl.names.end()) std::rotate(pl.names.begin(), it, it + 1);
    }
    if (pl.names.empty()) {
        pl.log_line = "No serial ports found.";
        pl.empty_warning = true;
    } else {
        pl.log_line = "Found " + std::to_string(pl.names.size()) + " serial port(s)";
        if (detected) pl.log_line += ", Teensy auto-detected at " + *detected;
    }
    return pl;
}

// ---- Live readout ------------------------------------------------------------------------------

namespace {

// Keeps the set point read before the failure, so the panel can still show it beside the error;
// the two measured values stay blank.
LiveChannel failed(std::optional<double> v_set, const std::exception& e) {
    LiveChannel c;
    c.v_set = v_set;
    c.state = "read failed ({error})";
    c.kind = "err";
    c.error = error_type_name(e);
    return c;
}

LiveChannel off(std::optional<double> v_set) {
    LiveChannel c;
    c.v_set = v_set;
    c.state = "output OFF";
    c.kind = "off";
    return c;
}

}  // namespace

LiveChannel silent_channel() {
    LiveChannel c;
    c.state = "read failed ({error})";
    c.kind = "err";
    // The exception is made only to be asked for its type name and is never thrown.
    c.error = TimeoutError("").type_name();
    return c;
}

// Asks for the set point, then the output state, and takes a reading only when the output is on.
// In each step PortError is caught ahead of the general handler and rethrown, so a failed port
// reaches poll_instrument instead of being shown as one channel's failed read.
LiveChannel poll_channel(DriverVSMU& d, bool& timed_out, const LivePollWaits& waits) {
    // Once the unit is silent every wait is the short one, so that the poll
    // holds the session's lock no longer than the window would wait. A
    // shortened wait of its own that ran out says nothing of a unit slower
    // than that: the next query gets its full reply wait, off the window's
    // thread, and so tells a slow unit from a silent one.
    const auto wait = [&d](double normal) {
        const TamsoSession& s = d.sess();
        // Silence is tested first, so it wins over the longer wait: a normal 1.0 s becomes 0.05 s.
        // After a mere time-out the wait is raised to the session's default, or stays as given
        // when that is already longer.
        if (s.seen_silent()) return std::min(normal, WINDOW_REPLY_S);
        if (s.last_query_timed_out()) return std::max(normal, detail::default_reply_s());
        return normal;
    };
    // Stays empty when the set point query fails for a reason other than a time-out or the port.
    // That failure doesn't end the poll: the output state is still asked, and the set point is
    // shown blank.
    std::optional<double> v_set;
    try {
        v_set = d.get_voltage(wait(waits.query_s));
    } catch (const TimeoutError&) {
        timed_out = true;
        return silent_channel();
    } catch (const PortError&) {
        throw;
    } catch (...) {
    }
    bool on = false;
    try {
        on = d.is_output_on(wait(waits.query_s));
    } catch (const PortError&) {
        throw;
    } catch (const std::exception& e) {
        // Only a time-out raises the flag that ends the tick. Another error marks this channel as
        // failed and lets poll_instrument go on to the next one.
        if (dynamic_cast<const TimeoutError*>(&e)) timed_out = true;
        return failed(v_set, e);
    }
    if (!on) return off(v_set);
    std::pair<double, double> vi;
    try {
        // The reading integrates for the channel's NPLC: the full reply wait.
        vi = d.read_iv(wait(waits.read_s.value_or(detail::default_reply_s())));
    } catch (const PortError&) {
        throw;
    } catch (const std::exception& e) {
        if (dynamic_cast<const TimeoutError*>(&e)) timed_out = true;
        return failed(v_set, e);
    }
    // Either half being the instrument's not-a-number shows the channel as off, although the
    // output state just read was on, so the marker value never appears as a voltage or current.
    if (is_scpi_nan(vi.first) || is_scpi_nan(vi.second)) return off(v_set);
    LiveChannel c;
    c.v_set = v_set;
    c.v_out = vi.first;
    c.i_sense = vi.second;
    c.state = "output ON";
    c.kind = "ok";
    return c;
}

LivePollResult poll_instrument(const ChannelDrivers& drivers, const LivePollWaits& waits,
                               const std::function<bool()>& stop) {
    LivePollResult r;
    // An empty std::function throws when called, so it is tested first; a poll without one is
    // never told to stop.
    const auto stopping = [&] { return stop && stop(); };
    try {
        for (std::size_t idx = 0; idx < 2; ++idx) {
            const auto& d = drivers[idx];
            if (!d) continue;
            // A tick already cut short by a time-out sends nothing more anyway.
            if (!r.timed_out && stopping()) {
                r.stopped = true;
                return r;
            }
            // A silent instrument costs one short wait per tick, not every query's.
            r.channels[idx] = r.timed_out ? silent_channel() : poll_channel(*d, r.timed_out, waits);
        }
        // The temperature is asked through the first channel's driver, so it is left unread when
        // that driver is absent, and also once the instrument has gone quiet in this tick.
        if (r.timed_out || !drivers[0]) return r;
        if (stopping()) {
            r.stopped = true;
            return r;
        }
        // The session may count the unit as silent although no query of this tick timed out, so
        // the short wait is chosen here as well.
        const bool quiet = drivers[0]->sess().seen_silent();
        r.temp_c = drivers[0]->get_temperature(16, quiet ? WINDOW_REPLY_S : waits.query_s);
    } catch (const PortError& e) {
        // Channels read before the port failed keep their entries in the result; the caller has to
        // look at port_error as well as at them.
        r.port_error = error_text(e);
    }
    return r;
}

namespace {

// A missing key, a null, a text and a record that isn't an object all come out as none, which the
// panel shows blank.
std::optional<double> number_at(const Record& r, const std::string& key) {
    if (!r.is_object() || !r.contains(key)) return std::nullopt;
    const Record& v = r.at(key);
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

// The channel index a parameter names; none when the key is missing or
// names no channel 1 or 2.
std::optional<std::size_t> channel_index(const Record& params, const std::string& key) {
    if (!params.contains(key)) return std::nullopt;
    const Record& v = params.at(key);
    // Zero stands for "no channel" and falls through to none. A whole number held as floating
    // point is accepted, so 2 and 2.0 both give index 1, while 2.5 leaves the zero in place.
    std::int64_t ch = 0;
    if (v.is_number_integer()) ch = v.get<std::int64_t>();
    else if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>())
        ch = static_cast<std::int64_t>(v.get<double>());
    if (ch == 1 || ch == 2) return static_cast<std::size_t>(ch - 1);
    return std::nullopt;
}

}  // namespace

LiveRunLayout live_run_layout(const Record& params) {
    LiveRunLayout layout;
    if (!params.is_object()) return layout;
    using Shows = LiveRunLayout::Shows;
    // The presence of the key, not its value, marks a FET run: with a drain channel that names
    // neither 1 nor 2, "channel" is still not looked at.
    if (params.contains("drain_channel")) {
        // The gate wins a channel both name: it is shown last.
        if (auto d = channel_index(params, "drain_channel")) layout.shows[*d] = Shows::drain;
        if (auto g = channel_index(params, "gate_channel")) layout.shows[*g] = Shows::gate;
    } else if (auto c = channel_index(params, "channel")) {
        layout.shows[*c] = Shows::run;
    }
    return layout;
}

std::array<LiveChannel, 2> live_run_states(const LiveRunLayout& layout, const std::string& run_name,
                                           const std::string& drain_role, const std::string& gate_role) {
    using Shows = LiveRunLayout::Shows;
    std::array<LiveChannel, 2> out;
    for (std::size_t k = 0; k < 2; ++k) {
        switch (layout.shows[k]) {
            // The fields are filled by position, in the order LiveChannel declares them, so a
            // change of that order must be followed here. The flag after the kind is true only for
            // this fixed text; a run's title goes out untranslated.
            case Shows::nothing: out[k] = LiveChannel{{}, {}, {}, "not in this run", "idle", true, ""}; break;
            case Shows::run: out[k] = LiveChannel{{}, {}, {}, run_name, "ok", false, ""}; break;
            case Shows::drain: out[k] = LiveChannel{{}, {}, {}, run_name + " — " + drain_role, "ok", false, ""}; break;
            case Shows::gate: out[k] = LiveChannel{{}, {}, {}, run_name + " — " + gate_role, "ok", false, ""}; break;
        }
    }
    return out;
}

std::array<LiveValues, 2> live_values(const LiveRunLayout& layout, const Record& pt) {
    using Shows = LiveRunLayout::Shows;
    // The first of the keys the point holds, whatever its value.
    auto first = [&](const char* a, const char* b) -> std::optional<double> {
        if (!pt.is_object()) return std::nullopt;
        // A key that is present settles the matter even when its value is null: {"vds_set": null,
        // "vds": 1.0} gives none, not 1.0.
        if (pt.contains(a)) return number_at(pt, a);
        if (pt.contains(b)) return number_at(pt, b);
        return std::nullopt;
    };
    std::array<LiveValues, 2> out;
    for (std::size_t k = 0; k < 2; ++k) {
        switch (layout.shows[k]) {
            case Shows::nothing: break;
            case Shows::run:
                // The order is set value, monitored voltage, current, as in LiveValues; the drain
                // and gate rows below keep to it.
                out[k] = {number_at(pt, "v_set"), number_at(pt, "v_mon"), first("i", "i_hrs")};
                break;
            case Shows::drain: out[k] = {first("vds_set", "vds"), number_at(pt, "vds_mon"), number_at(pt, "ids")}; break;
            case Shows::gate: out[k] = {first("vgs_set", "vgs"), number_at(pt, "vgs_mon"), number_at(pt, "ig")}; break;
        }
    }
    return out;
}

std::array<LiveChannel, 2> live_from_point(const Record& params, const Record& pt, const std::string& run_name,
                                           const std::string& drain_role, const std::string& gate_role) {
    // Both calls below take this one layout, so the names and the values they return agree on
    // which channel is which. Code that handles many points of one run can keep the layout and
    // call live_values alone.
    const LiveRunLayout layout = live_run_layout(params);
    std::array<LiveChannel, 2> out = live_run_states(layout, run_name, drain_role, gate_role);
    const std::array<LiveValues, 2> values = live_values(layout, pt);
    for (std::size_t k = 0; k < 2; ++k) {
        // Copied even when none, so a channel outside the run, or a key the point lacks, leaves a
        // blank and not an earlier point's value.
        out[k].v_set = values[k].v_set;
        out[k].v_out = values[k].v_out;
        out[k].i_sense = values[k].i_sense;
    }
    return out;
}

}  // namespace tamso
