// The command-line runner's frame: parameter assembly, discovery and
// opening, the list command and the common command flow.
#include "cli/cli_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "cli/cli_args.hpp"
#include "core/errors.hpp"
#include "core/file_read.hpp"
#include "core/num_text.hpp"
#include "driver/serial_port.hpp"
#include "engines/fet_core.hpp"
#include "engines/it_core.hpp"
#include "engines/iv_core.hpp"
#include "framework/tick_core.hpp"
#include "pulse/mem_core.hpp"
#include "pulse/pulse_core.hpp"
#include "pulse/retention_core.hpp"

namespace tamso {

// ---- Parameters ------------------------------------------------------------------------

namespace {

// Reads the whole file, refusing one larger than MAX_PARAM_FILE_BYTES
// (/dev/zero would otherwise be read until memory runs out).
std::string read_param_bytes(const std::string& path) {
    BoundedRead r = read_bounded(path, MAX_PARAM_FILE_BYTES);
    if (r.error) throw Error("cannot read parameter file " + path + ": " + std::strerror(r.error));
    if (r.too_large)
        throw CommandStop("parameter file " + path + " is larger than " + std::to_string(MAX_PARAM_FILE_BYTES) +
                          " bytes; refusing to read it");
    return std::move(r.bytes);
}

// "line L, column C" of a byte offset (1-based).
std::string text_position(const std::string& text, std::size_t byte) {
    std::size_t line = 1, col = 1;
    for (std::size_t k = 0; k < byte && k < text.size(); ++k) {
        if (text[k] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

Record read_param_file(const std::string& path) {
    const std::string text = read_param_bytes(path);
    // A byte-order mark is not JSON; the reader would skip it silently.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        throw ValueError("parameter file " + path +
                         " is not valid JSON: it begins with a byte-order mark");
    // Nesting is refused while the text is read, before a deep structure is
    // built: copying and writing it would recurse once per level.
    const Record::parser_callback_t depth_check = [&](int depth, Record::parse_event_t, Record&) {
        if (depth > static_cast<int>(MAX_PARAM_DEPTH)) {
            throw CommandStop("parameter file " + path + " nests deeper than " + std::to_string(MAX_PARAM_DEPTH) +
                              " levels");
        }
        return true;
    };
    try {
        return Record::parse(text, depth_check);
    } catch (const Record::parse_error& e) {
        throw ValueError("parameter file " + path + " is not valid JSON (at " + text_position(text, e.byte - 1) +
                         ")");
    } catch (const Record::exception&) {
        throw ValueError("parameter file " + path + " is not valid JSON");
    }
}

std::string json_kind(const Record& v) {
    if (v.is_array()) return "a list";
    if (v.is_string()) return "a text";
    if (v.is_boolean()) return "true or false";
    if (v.is_null()) return "null";
    return "a number";
}

}  // namespace

RunParams load_params(const Record& args, const DefaultsTable& defaults) {
    RunParams p = defaults.copy();
    const std::string path =
        has_value(args, "params") && args.at("params").is_string() ? args.at("params").get<std::string>()
                                                                   : "";
    if (!path.empty()) {
        Record file = read_param_file(path);
        if (!file.is_object())
            throw CommandStop("parameter file " + path + " must hold one JSON object of parameters, not " +
                              json_kind(file));
        std::vector<std::string> unknown;
        for (const auto& [name, value] : file.items()) {
            (void)value;
            if (!defaults.has(name)) unknown.push_back(name);
        }
        if (!unknown.empty()) {
            std::sort(unknown.begin(), unknown.end());
            unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
            std::string names;
            for (std::size_t k = 0; k < unknown.size(); ++k) names += (k ? ", " : "") + clipped(unknown[k]);
            throw CommandStop("unknown parameter(s) in " + path + ": " + clipped(names));
        }
        // Every value must be of the kind its key holds, before anything runs.
        for (const auto& [name, value] : file.items()) {
            if (auto problem = param_kind_problem(*defaults.spec(name), value))
                throw CommandStop("parameter file " + path + ": " + *problem);
        }
        for (const auto& [name, value] : file.items()) p[name] = value;
    }
    for (const auto& spec : defaults.specs()) {
        if (has_value(args, spec.key)) p[spec.key] = args.at(spec.key);
    }
    return p;
}

// ---- Discovery and opening --------------------------------------------------------------

std::vector<FoundInstrument> find_tamso_ports() {
    std::vector<FoundInstrument> found;
    for (const auto& port : list_ports()) {
        if (!port.vid || *port.vid != TEENSY_VID) continue;
        std::shared_ptr<TamsoSession> session;
        try {
            session = std::make_shared<TamsoSession>(port.device);
        } catch (const std::exception&) {
            continue;  // held by another program, vanished, not configurable
        }
        std::string answer;
        try {
            answer = session->query("*IDN?");
        } catch (const std::exception&) {
            answer.clear();
        }
        session->close();
        session.reset();
        if (answer.find(VANTOR_IDN) != std::string::npos) found.emplace_back(port.device, answer);
    }
    return found;
}

std::string resolve_port(const Record& args) {
    if (has_value(args, "port") && args.at("port").is_string()) {
        std::string port = args.at("port").get<std::string>();
        if (!port.empty()) return port;
    }
    auto found = find_tamso_ports();
    if (found.empty()) throw CommandStop("no Tamso Vantor found; name one with --port");
    if (found.size() > 1) {
        std::string msg = "more than one Tamso Vantor is connected; name one with --port:";
        for (const auto& [port, idn] : found) msg += "\n  " + port + "  " + idn;
        throw CommandStop(msg);
    }
    return found.front().first;
}

namespace {

// Closes a session when the scope is left by any road (failure, interrupt).
struct SessionCloser {
    std::shared_ptr<TamsoSession> session;
    ~SessionCloser() {
        if (session) session->close();
    }
};

}  // namespace

OpenedInstrument open_driver(const std::string& port, Reporter& rep) {
    OpenedInstrument inst;
    inst.session = std::make_shared<TamsoSession>(port);
    SessionCloser guard{inst.session};
    inst.drivers = {std::make_shared<DriverVSMU>(inst.session, 1),
                    std::make_shared<DriverVSMU>(inst.session, 2)};
    // The named port must be the instrument: another board of the family
    // (a jig) or a silent device is refused before anything is sent to it.
    try {
        inst.idn = inst.session->query("*IDN?");
    } catch (const TimeoutError&) {
        throw CommandStop("no answer to *IDN? from " + port + " within " +
                          fmt_g(TamsoSession::DEFAULT_TIMEOUT_S) +
                          " s; no Tamso Vantor there? Name its port with --port.");
    }
    if (inst.idn.find(VANTOR_IDN) == std::string::npos)
        throw CommandStop(port + " is not a Tamso Vantor: it answered " + excerpt(inst.idn) +
                          " to *IDN?");
    rep.info("connected: " + inst.idn);
    std::string status = inst.drivers[0]->dac_status();
    if (status.rfind("OK", 0) != 0) {
        rep.info("DAC self-test did not pass (" + status + ") \u2014 reconfiguring");
        status = inst.drivers[0]->dac_reconfigure(false);
    }
    if (status.rfind("OK", 0) != 0)
        throw CommandStop("DAC self-test still failing after a reconfigure: " + status +
                          "\n  Leave the instrument supply ON, unplug and replug the USB, and try "
                          "again. Ignore the register columns -- 04/0B/0C read 0000 on a healthy "
                          "board too.");
    guard.session.reset();  // the caller owns the open session from here
    return inst;
}

int cmd_list(const Record& args, CliIo io) {
    auto found = find_tamso_ports();
    if (args.value("json", false)) {
        Record ports = Record::array();
        for (const auto& [port, idn] : found) ports.push_back(Record{{"port", port}, {"idn", idn}});
        write_out(io.out, write_json(Record{{"ports", ports}}) + "\n");
    } else if (found.empty()) {
        io.err << "no Tamso Vantor found\n";
    } else {
        std::string text;
        for (const auto& [port, idn] : found) text += port + "  " + idn + "\n";
        write_out(io.out, text);
    }
    return found.empty() ? 1 : 0;
}

// ---- The common command flow ----------------------------------------------------------------

namespace {

// The console interrupt for the run, which also stops the session: the
// query in flight ends once overdue, at once on a second stop; removed when
// the run is over, whichever way.
struct InterruptScope {
    explicit InterruptScope(TamsoSession& session) {
        install_console_interrupt();
        set_console_interrupt_session(&session);
    }
    ~InterruptScope() {
        set_console_interrupt_session(nullptr);
        uninstall_console_interrupt();
    }
};

// The console interrupt while the outputs are written, so that the signals
// that stop a run also end a wait for a pipe's reader.
struct OutputsInterruptScope {
    OutputsInterruptScope() { install_console_interrupt(); }
    ~OutputsInterruptScope() { uninstall_console_interrupt(); }
};

// The summary's points are handed to the stream in pieces of about this size.
constexpr std::size_t OUTPUT_CHUNK = 64 * 1024;

}  // namespace

int run_measure_command(const Record& args, MeasureCommand& cmd, CliIo io) {
    RunParams p = load_params(args, cmd.defaults());
    const Warnings warnings = cmd.check(p);
    for (const auto& w : warnings) io.err << "warning: " << valid_utf8(w) << "\n";
    io.err.flush();
    const bool json = args.value("json", false);

    if (args.value("dry_run", false)) {
        std::string text;
        if (json) {
            text = write_json(cmd.dry_run_summary(p, warnings)) + "\n";
        } else {
            for (const auto& line : cmd.dry_run_lines(p)) text += line + "\n";
        }
        write_out(io.out, text);
        return 0;
    }

    // The files come before the port: a path that cannot be written, or
    // one that would replace an input, refuses the run with nothing sent.
    OutputClaim claim(args);
    const std::string port = resolve_port(args);
    ConsoleReporter console(args.value("quiet", false) || json, &io.err);
    CollectingReporter rep(console);
    rep.partial = claim.partial();
    PartialFlushingControl ctl(claim.partial());
    cmd.before_open();
    OpenedInstrument inst = open_driver(port, rep);
    claim.keep();
    bool ok = false;
    std::optional<KeyboardInterrupt> stopped;
    try {
        // From here the session is closed however the command is left.
        SessionCloser closer{inst.session};
        cmd.prepare();
        cmd.setup();
        InterruptScope interrupt(*inst.session);
        ok = run_measurement(ctl, inst.drivers, rep,
                             [&] { cmd.body(ctl, inst.drivers, p, rep); });
        // Ctrl-C during the teardown: the outputs are off, leave now.
        check_console_interrupt();
    } catch (const KeyboardInterrupt& k) {
        stopped = k;
    }

    MetaSections sections = cmd.sections();
    sections.push_back(MetaSection(
        "Warnings", {{"n", warnings.empty() ? Record("none")
                                            : Record(static_cast<std::int64_t>(warnings.size()))}}));
    if (stopped) {
        // Stopped from outside: the outputs are off and the session closed.
        // The points measured so far still reach the named file, with a
        // sidecar that says so; standard output stays empty.
        if (has_value(args, "csv")) {
            try {
                OutputsInterruptScope interrupt;
                save_outputs(args, rep, ctl, cmd.title(), p, sections, io.out, signal_name(stopped->signal_number));
            } catch (const KeyboardInterrupt&) {
                // a second stop ended the wait for a pipe's reader (said
                // already), or the error stream has gone: nothing more to say
            }
        }
        throw *stopped;
    }
    cmd.after_run(rep);
    {
        OutputsInterruptScope interrupt;
        save_outputs(args, rep, ctl, cmd.title(), p, sections, io.out);
        // A stop asked for while the outputs were written ends the command as stopped.
        check_console_interrupt();
    }

    const bool success = ok && rep.errors.empty();
    if (json) {
        Record obj = Record::object();
        obj["idn"] = inst.idn;
        obj["port"] = port;
        obj["params"] = p;
        obj["ok"] = success;
        obj["aborted"] = ctl.aborted();
        obj["n_points"] = static_cast<std::int64_t>(rep.points.size());
        cmd.result_extras(obj);
        Record w = Record::array();
        for (const auto& s : warnings) w.push_back(s);
        obj["warnings"] = w;
        Record e = Record::array();
        for (const auto& s : rep.errors) e.push_back(s);
        obj["errors"] = e;
        // The points come last; they are written one at a time, so that the
        // summary of a long run never exists as a whole in memory.
        std::string head = write_json(obj);
        head.pop_back();  // the closing brace
        errno = 0;
        io.out << head << ", \"points\": [";
        std::string text;
        for (std::size_t r = 0; r < rep.points.size() && io.out; ++r) {
            if (r) text += ", ";
            rep.points.append_json(text, r);
            if (text.size() >= OUTPUT_CHUNK) {
                io.out << text;
                text.clear();
            }
        }
        io.out << text << "]}\n";
        io.out.flush();
        if (!io.out) raise_write_failure("cannot write the output");
    }
    return success ? 0 : 1;
}

std::string signal_name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        case SIGPIPE: return "SIGPIPE";
        default: return "signal " + std::to_string(sig);
    }
}

void write_out(std::ostream& out, const std::string& text) {
    errno = 0;
    out << text;
    out.flush();
    if (!out) raise_write_failure("cannot write the output");
}

Record warnings_record(const Warnings& w) {
    Record a = Record::array();
    for (const auto& s : w) a.push_back(s);
    return a;
}

Record number_or_null(double v) { return std::isnan(v) ? Record(nullptr) : Record(v); }

std::string joined_plus_g(const std::vector<double>& values) {
    std::string s;
    for (std::size_t k = 0; k < values.size(); ++k) s += (k ? ", " : "") + fmt_plus_g(values[k]);
    return s;
}

}  // namespace tamso
