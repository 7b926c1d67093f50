#include "framework/measure_core.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <typeinfo>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "framework/ambient.hpp"
#include "framework/win_timer.hpp"

namespace tamso {

// ---- ConsoleReporter ----------------------------------------------------------------------

const std::array<ConsoleReporter::Field, 18> ConsoleReporter::FIELDS = {{
    {"idx", "[{:5d}]"},
    {"sweep", "sweep {}"},
    {"cycle", "cycle {}"},
    {"phase", "{}"},
    {"n", "n {}"},
    {"label", "{}"},
    {"t", "t {:8.3f}s"},
    {"dt", "dt {:+9.4f}"},
    {"level", "level {}"},
    {"vgs_set", "Vgs {:+8.4f}"},
    {"vds_set", "Vds {:+8.4f}"},
    {"v_set", "V_set {:+9.4f}"},
    {"v_req", "V_req {:+9.4f}"},
    {"vgs_mon", "Vgs_mon {:+8.4f}"},
    {"vds_mon", "Vds_mon {:+8.4f}"},
    {"v_mon", "V_mon {:+9.4f}"},
    {"i", "I {:+13.6e}"},
    {"g", "G {:+11.4e}"},
}};

namespace {

bool is_whole(const Record& v) { return v.is_number_integer() || v.is_boolean(); }

double as_double(const Record& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

std::string whole_text(const Record& v) {
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    return std::to_string(v.get<std::int64_t>());
}

// Renders one value with one row's format: the prefix, the replacement
// field and the suffix. No value when the value does not fit the field.
std::optional<std::string> render_field(const Record& v, const std::string& format) {
    const auto open = format.find('{');
    const auto close = format.find('}', open);
    const std::string prefix = format.substr(0, open);
    const std::string suffix = format.substr(close + 1);
    const std::string spec = format.substr(open + 1, close - open - 1);
    if (spec.empty()) return prefix + plain_value(v) + suffix;

    // ":" [+] width [. precision] type
    std::size_t k = 1;
    bool plus = false;
    if (k < spec.size() && spec[k] == '+') {
        plus = true;
        ++k;
    }
    std::size_t width = 0;
    while (k < spec.size() && std::isdigit(static_cast<unsigned char>(spec[k])))
        width = width * 10 + static_cast<std::size_t>(spec[k++] - '0');
    int precision = 6;
    if (k < spec.size() && spec[k] == '.') {
        ++k;
        precision = 0;
        while (k < spec.size() && std::isdigit(static_cast<unsigned char>(spec[k])))
            precision = precision * 10 + (spec[k++] - '0');
    }
    const char type = k < spec.size() ? spec[k] : 's';

    std::string body;
    if (type == 'd') {
        if (!is_whole(v)) return std::nullopt;
        body = whole_text(v);
        if (plus && body[0] != '-') body = "+" + body;
    } else if (type == 'f' || type == 'e') {
        if (!v.is_number() && !v.is_boolean()) return std::nullopt;
        const double x = as_double(v);
        body = type == 'f' ? fmt_fixed(x, precision, plus) : fmt_exp(x, precision, plus);
    } else {
        return std::nullopt;
    }
    if (body.size() < width) body = std::string(width - body.size(), ' ') + body;
    return prefix + body + suffix;
}

}  // namespace

ConsoleReporter::ConsoleReporter(bool quiet, std::ostream* stream)
    : quiet(quiet), stream(stream ? stream : &std::cerr) {}

std::string ConsoleReporter::format_point(const PointRecord& pt) {
    std::vector<std::string> items;
    const bool obj = pt.is_object();
    if (obj) {
        for (const auto& f : FIELDS) {
            const auto it = pt.find(f.key);
            if (it == pt.end() || it->is_null()) continue;
            if (auto s = render_field(*it, f.format))
                items.push_back(*s);
            else
                items.push_back(std::string(f.key) + "=" + plain_value(*it));
        }
        for (auto it = pt.begin(); it != pt.end(); ++it) {
            if (it->is_null()) continue;
            const bool known = std::any_of(FIELDS.begin(), FIELDS.end(),
                                           [&](const Field& f) { return it.key() == f.key; });
            if (known) continue;
            items.push_back(it.key() + "=" + plain_value(it.value()));
        }
    }
    if (items.empty()) return "  (no fields)";
    std::string line;
    for (const auto& s : items) line += "  " + s;
    return line;
}

void ConsoleReporter::_w(const std::string& text) {
    errno = 0;
    // A path or a value from outside may hold bytes that are not UTF-8.
    *stream << valid_utf8(text) << '\n';
    stream->flush();
    if (!*stream) raise_write_failure("console write failed");
}

void ConsoleReporter::point(const PointRecord& pt) {
    if (!quiet) _w(format_point(pt));
}

void ConsoleReporter::sweep_started(std::int64_t sweep) {
    if (!quiet) _w("-- sweep " + std::to_string(sweep) + " --");
}

void ConsoleReporter::progress(std::int64_t, std::int64_t) {}

void ConsoleReporter::error(const std::string& message) { _w("ERROR: " + message); }

void ConsoleReporter::info(const std::string& message) { _w("info: " + message); }

// ---- Teardown and temperature ------------------------------------------------------------

namespace {

std::string current_error_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return error_text(e);
    } catch (...) {
        return "Exception: unknown error";
    }
}

// Why a channel's output-off could not be confirmed, when its question
// failed: what happened to the question, not only the error's type.
std::string unconfirmed_why(const DriverVSMU& d, const std::string& question) {
    try {
        throw;
    } catch (const QueryInterrupted&) {
        return current_error_text();
    } catch (const TimeoutError&) {
        const TamsoSession& s = d.sess();
        if (const std::string id = s.changed_identity(); !id.empty())
            return question + " not asked, the instrument's identity having changed (it now answers \"" + id + "\")";
        if (!s.last_query_sent())
            return question + " not asked, the instrument being out of step (a reply it owed had not come)";
        return question + " not answered within " + fmt_g(s.last_query_wait_s()) + " s";
    } catch (...) {
        return current_error_text();
    }
}

// Turns every present channel off, then asks each whether it is off: a
// write is never acknowledged, so only the instrument's answer confirms it.
// Returns the report lines of the channels that could not be confirmed off
// (the write failed, the question went unanswered or the answer was "on").
// Once a question could not go out because the session is out of step with
// the unit, the other channels of that session are not asked either: each
// would only wait out another attempt to get back in step. `stopped`: the
// run was stopped, and each question waits teardown_timeout's short wait
// (the person waiting for the stop's end cannot give a unit that has just
// gone quiet a full reply wait per question).
std::vector<std::string> outputs_off(const ChannelDrivers& drivers, bool stopped = false) {
    std::vector<std::string> failures;
    std::array<bool, 2> written{false, false};
    auto fail = [&](std::size_t k, const std::string& why) {
        failures.push_back("⚠ " + ch_name(static_cast<int>(k) + 1) + ": output off not confirmed: " + why);
    };
    for (std::size_t k = 0; k < drivers.size(); ++k) {
        const auto& d = drivers[k];
        if (!d) continue;
        try {
            d->output_off();
            written[k] = true;
        } catch (const KeyboardInterrupt&) {
            throw;
        } catch (...) {
            fail(k, current_error_text());
        }
    }
    std::vector<const TamsoSession*> out_of_step;
    for (std::size_t k = 0; k < drivers.size(); ++k) {
        if (!written[k]) continue;
        const DriverVSMU& d = *drivers[k];
        const std::string question = ":OUTP" + std::to_string(d.ch()) + "?";
        if (std::find(out_of_step.begin(), out_of_step.end(), &d.sess()) != out_of_step.end()) {
            fail(k, question + " not asked, the instrument being out of step (a reply it owed had not come)");
            continue;
        }
        try {
            if (drivers[k]->is_output_on(teardown_timeout(drivers, stopped)))
                fail(k, "the instrument reports the output still on");
        } catch (const KeyboardInterrupt&) {
            throw;
        } catch (...) {
            fail(k, unconfirmed_why(d, question));
            if (!d.sess().last_query_sent() && !d.sess().refusing_queries()) out_of_step.push_back(&d.sess());
        }
    }
    return failures;
}

void report_all(Reporter& rep, const std::vector<std::string>& lines) {
    for (const auto& l : lines) rep.error(l);
}

}  // namespace

void cleanup_outputs(const ChannelDrivers& drivers, Reporter* rep, bool stopped) {
    const auto failures = outputs_off(drivers, stopped);
    if (rep) report_all(*rep, failures);
}

bool instrument_silent(const ChannelDrivers& drivers) {
    for (const auto& d : drivers)
        if (d && d->sess().last_query_timed_out()) return true;
    return false;
}

std::optional<double> teardown_timeout(const ChannelDrivers& drivers, bool stopped) {
    if (instrument_silent(drivers)) return TEARDOWN_SILENT_TIMEOUT_S;
    if (stopped) return STOPPED_CONFIRM_S;
    return std::nullopt;
}

void sample_ambient(const ChannelDrivers& drivers,
                    const std::function<void(std::optional<double>)>& note,
                    std::optional<double> timeout, const std::function<bool()>& stop) {
    try {
        const DriverPtr& d = drivers[0] ? drivers[0] : drivers[1];
        if (!d) return;
        const std::optional<double> t = d->get_temperature(16, timeout, stop);
        if (note) note(t);
    } catch (const KeyboardInterrupt&) {
        throw;
    } catch (...) {
        // A missing temperature is worth less than the measurement.
    }
}

// ---- Run wrapper ------------------------------------------------------------------------------

std::function<bool()> readings_within(double deadline_s) {
    // When the reading before the next one began; the first is asked at once.
    auto began = std::make_shared<double>(wait_clock_s());
    return [began, deadline_s] {
        const double now = wait_clock_s();
        const double one = now - *began;
        *began = now;
        return now + one > deadline_s;
    };
}

namespace {

std::string demangled_type(const std::exception& e) {
    const char* raw = typeid(e).name();
    int status = 0;
    char* dem = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string out = (status == 0 && dem) ? dem : raw;
    std::free(dem);
    return out;
}

}  // namespace

std::string failure_report(const std::exception& e, const std::vector<std::string>& frames) {
    const std::string head = error_text(e);
    std::string s = head + "\n";
    s += "Traceback (most recent call last):\n";
    for (const auto& f : frames) s += "  in " + f + "\n";
    s += "  raised as " + demangled_type(e) + "\n";
    s += head + "\n";
    return s;
}

bool run_measurement(RunControlBase& ctl, const ChannelDrivers& drivers, Reporter& rep,
                     const std::function<void()>& body, const std::function<void()>& cleanup) {
    // An error that must leave the wrapper once the teardown has run: a
    // console interrupt, or a reporter that failed while reporting.
    std::exception_ptr pending;
    ambient::reset();
    try {
        sample_ambient(drivers, ambient::note_start, std::nullopt, [&ctl] { return ctl.aborted(); });
    } catch (const KeyboardInterrupt&) {
        pending = std::current_exception();
    }
    // Whether the run was stopped before its body reached its own closing
    // drain of the firmware's error queue.
    bool stopped_early = false;

    // Whether the body ended on a reply that did not come (not a stop): its
    // own closing drain did not run either.
    bool failed_unanswered = false;

    high_resolution_timer timer;  // released on every exit below
    bool ok = false;
    try {
        // With an interrupt pending the body is not called: the teardown follows.
        if (pending) {
            stopped_early = true;
        } else if (ctl.aborted()) {
            stopped_early = true;
            ok = true;
        } else {
            if (body) body();
            ok = true;
        }
    } catch (const KeyboardInterrupt&) {
        pending = std::current_exception();
        stopped_early = true;
    } catch (const QueryInterrupted& e) {
        // A query cut short by a stop from outside: the stop is the story.
        bool stopped = false;
        try {
            check_console_interrupt();
            stopped = ctl.aborted();  // may throw the console's request too
        } catch (const KeyboardInterrupt&) {
            pending = std::current_exception();
            stopped = true;
        }
        if (stopped) {
            ok = !pending;
            stopped_early = true;
        } else {
            failed_unanswered = true;
            const std::string report = failure_report(e, {"run_measurement", "<body>"});
            try {
                rep.error(report);
            } catch (...) {
                pending = std::current_exception();
            }
        }
    } catch (const std::exception& e) {
        failed_unanswered = dynamic_cast<const TimeoutError*>(&e) != nullptr;
        const std::string report = failure_report(e, {"run_measurement", "<body>"});
        try {
            rep.error(report);
        } catch (...) {
            pending = std::current_exception();
        }
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must not be swallowed
    } catch (...) {
        const std::string report =
            "Exception: unknown error\nTraceback (most recent call last):\n  in run_measurement\n"
            "  in <body>\nException: unknown error\n";
        try {
            rep.error(report);
        } catch (...) {
            pending = std::current_exception();
        }
    }

    // A stopped run's teardown keeps to its bound: what it asks after the
    // outputs' confirmations is cut to what the bound still allows.
    bool stopped = stopped_early;
    if (!stopped) {
        try {
            stopped = ctl.aborted();
        } catch (const KeyboardInterrupt&) {
            if (!pending) pending = std::current_exception();
            stopped = true;
        }
    }
    const double teardown_end = wait_clock_s() + STOP_TEARDOWN_S;
    // Teardown: outputs off and confirmed, then the error queue where the
    // body's own closing drain did not run, then the end sample.
    std::vector<std::string> off_failures;
    if (cleanup) {
        cleanup();
    } else {
        // A stop that holds the sessions (the console's) has done its part:
        // the teardown still turns the outputs off and asks whether they are.
        if (stopped) for_each_session(drivers, [](TamsoSession& s) { s.accept_commands(); });
        off_failures = outputs_off(drivers, stopped);
    }
    RunErrors unread_queue;
    if (stopped_early || failed_unanswered) {
        const DriverPtr& d = drivers[0] ? drivers[0] : drivers[1];
        // Asks nothing of a unit that has just left a question unanswered.
        if (d) unread_queue = drain_run_errors(d);
    }
    // A unit that has just left the outputs' confirmations (or the queue)
    // unanswered is not asked its temperature as well: the end stays not read.
    if (!instrument_silent(drivers)) {
        if (stopped)
            sample_ambient(drivers, ambient::note_end, std::nullopt, readings_within(teardown_end));
        else
            sample_ambient(drivers, ambient::note_end);
    }
    try {
        report_drained_errors(unread_queue, rep, "run");
        report_all(rep, off_failures);
        if (const auto w = ambient::warning(); w && !w->empty()) rep.info(*w);
    } catch (...) {
        // A reporter that fails here (a terminal that hung up) does not hide
        // why the run was stopped.
        if (!pending) throw;
    }

    if (pending) std::rethrow_exception(pending);
    return ok;
}

}  // namespace tamso
