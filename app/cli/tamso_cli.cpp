// The command-line entry: dispatch and the iv, it and retention commands.
#include "cli/tamso_cli.hpp"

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
#include "cli/cli_commands.hpp"
#include "core/errors.hpp"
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

// ---- iv, it, retention --------------------------------------------------------------------

namespace {

// Shown in the sidecar where a report was never filled in; the result object uses null for the
// same case.
const char* const kNone = "\u2014";

// The I-V command. check() keeps the set-points that the dry-run methods and n_points() read, so
// it has to run before them. setup() creates the tracker, body() hands it to the sweep, and the
// sidecar and the result object then take their text from it.
class IvCommand : public MeasureCommand {
public:
    const DefaultsTable& defaults() const override { return IV_DEFAULTS; }
    Warnings check(RunParams& p) override {
        auto [v_list, warnings] = check_iv_params(p);
        v_list_ = std::move(v_list);
        return warnings;
    }
    // The set-point count times n_sweeps, of n_sweeps' own kind.
    Record n_points(const RunParams& p) const {
        // check_iv_params asks only that n_sweeps be finite, so a fraction is possible and is not
        // truncated here: 11 set-points give 33 for 3 sweeps and 27.5 for 2.5. The size is made
        // signed before the integer product, which keeps unsigned arithmetic out of it.
        const Record& n = p.at("n_sweeps");
        if (n.is_number_integer()) return static_cast<std::int64_t>(v_list_.size()) * n.get<std::int64_t>();
        return static_cast<double>(v_list_.size()) * n.get<double>();
    }
    Record dry_run_summary(const RunParams& p, const Warnings& w) const override {
        // Started as an array, so that no set-points would still be written as an empty list and
        // not as null.
        Record list = Record::array();
        for (double v : v_list_) list.push_back(v);
        return Record{{"params", p}, {"n_points", n_points(p)}, {"v_list", list},
                      {"warnings", warnings_record(w)}};
    }
    std::vector<std::string> dry_run_lines(const RunParams& p) const override {
        return {std::to_string(v_list_.size()) + " set-points x " + plain_value(p.at("n_sweeps")) +
                    " sweep(s) = " + plain_value(n_points(p)) + " points",
                "  " + joined_plus_g(v_list_)};
    }
    // A new tracker for the run. It is shared, so the command can still read it after the sweep
    // has ended, even by an exception.
    void setup() override { follow_ = std::make_shared<FollowTracker>(); }
    void body(RunControl& ctl, const ChannelDrivers& drivers, const RunParams& p,
              CollectingReporter& rep) override {
        run_iv_sweep(ctl, drivers, p, rep, follow_);
    }
    std::string title() const override { return "I-V sweep"; }
    std::string summary() const {
        // Until setup() has run there is no tracker; an unused one then supplies the text, so
        // callers need no null check.
        return follow_ ? follow_->summary() : FollowTracker().summary();
    }
    MetaSections sections() const override {
        return {MetaSection("Voltage reached", {{"summary", summary()}})};
    }
    void result_extras(Record& obj) const override { obj["voltage_reached"] = summary(); }

private:
    std::vector<double> v_list_;
    std::shared_ptr<FollowTracker> follow_;
};

// The timing member of the it and retention result objects. The two times go through
// number_or_null because JSON cannot hold a NaN. Only it asks for worst_s.
Record timing_object(const TickReport& t, bool with_worst) {
    Record o = Record::object();
    o["requested_s"] = number_or_null(t.requested_s);
    o["achieved_s"] = number_or_null(t.achieved_s);
    o["late"] = t.late;
    if (with_worst) o["worst_s"] = t.worst_s;
    o["summary"] = t.summary();
    return o;
}

// The I-t command. check() keeps the planned count for the dry run, and body() keeps the tick
// report for everything written after the run. An empty tick_ means that no report came back, and
// each reader below handles that case.
class ItCommand : public MeasureCommand {
public:
    const DefaultsTable& defaults() const override { return IT_DEFAULTS; }
    Warnings check(RunParams& p) override {
        auto [n, warnings] = check_it_params(p);
        // Planned from the parameters as duration/dt rounded, plus one for the sample at the
        // start: 10 s at 0.5 s gives 21. A tie goes to the even number, so 1.25 s at 0.5 s (2.5
        // intervals) gives 3.
        n_points_ = n;
        return warnings;
    }
    Record dry_run_summary(const RunParams& p, const Warnings& w) const override {
        return Record{{"params", p}, {"n_points", n_points_}, {"warnings", warnings_record(w)}};
    }
    std::vector<std::string> dry_run_lines(const RunParams& p) const override {
        return {"about " + std::to_string(n_points_) + " points at " + fmt_g(get_double(p, "dt")) +
                " s over " + fmt_g(get_double(p, "duration")) + " s at " +
                fmt_plus_g(get_double(p, "bias")) + " V"};
    }
    void prepare() override { tick_.reset(); }
    void body(RunControl& ctl, const ChannelDrivers& drivers, const RunParams& p,
              CollectingReporter& rep) override {
        // Assigned only when run_it returns. If it throws, tick_ stays empty, the after-run line
        // is skipped and the timing is reported as absent.
        tick_ = run_it(ctl, drivers, p, rep);
    }
    void after_run(CollectingReporter& rep) override {
        if (tick_) rep.info(tick_->summary());
    }
    std::string title() const override { return "I-t"; }
    MetaSections sections() const override {
        return {MetaSection("Timing", {{"summary", tick_ ? tick_->summary() : kNone}})};
    }
    void result_extras(Record& obj) const override {
        // The key is present either way, so a reader of the JSON can rely on it. Both branches
        // must be a Record for the conditional to compile.
        obj["timing"] = tick_ ? timing_object(*tick_, true) : Record(nullptr);
    }

private:
    std::int64_t n_points_ = 0;
    std::optional<TickReport> tick_;
};

// One programming pulse followed by timed reads. It works as the I-t command does, with a second
// report for the pulse and a copy of the requested width, which result_extras() needs but is not
// handed.
class RetentionCommand : public MeasureCommand {
public:
    const DefaultsTable& defaults() const override { return RETENTION_DEFAULTS; }
    Warnings check(RunParams& p) override {
        auto [n, warnings] = check_retention_params(p);
        // Counts the reads alone, from duration and dt; the programming pulse is not part of it.
        n_points_ = n;
        return warnings;
    }
    Record dry_run_summary(const RunParams& p, const Warnings& w) const override {
        return Record{{"params", p}, {"n_points", n_points_}, {"warnings", warnings_record(w)}};
    }
    std::vector<std::string> dry_run_lines(const RunParams& p) const override {
        // The width is held in seconds and shown in milliseconds: 0.01 is printed as 10 ms.
        return {"program " + fmt_plus_g(get_double(p, "v_prog")) + " V for " +
                fmt_g(get_double(p, "prog_width") * 1000.0) + " ms, then about " +
                std::to_string(n_points_) + " reads at " + fmt_plus_g(get_double(p, "v_read")) +
                " V every " + fmt_g(get_double(p, "dt")) + " s for " +
                fmt_g(get_double(p, "duration")) + " s"};
    }
    void prepare() override {
        pulse_.reset();
        tick_.reset();
        prog_width_ = Record(nullptr);
    }
    void body(RunControl& ctl, const ChannelDrivers& drivers, const RunParams& p,
              CollectingReporter& rep) override {
        // Kept as a Record, so the result object repeats the width in the kind in which it was
        // given.
        prog_width_ = p.at("prog_width");
        // Both reports arrive together when the run returns; an exception leaves both as prepare()
        // cleared them.
        auto [pulse, tick] = run_retention(ctl, drivers, p, rep);
        pulse_ = std::move(pulse);
        tick_ = std::move(tick);
    }
    void after_run(CollectingReporter& rep) override {
        if (pulse_) rep.info(pulse_->width_summary());
        if (tick_) rep.info(tick_->summary());
    }
    std::string title() const override { return "retention"; }
    MetaSections sections() const override {
        return {MetaSection("Program pulse", {{"summary", pulse_ ? pulse_->width_summary() : kNone}}),
                MetaSection("Timing", {{"summary", tick_ ? tick_->summary() : kNone}})};
    }
    void result_extras(Record& obj) const override {
        // The requested width is written only beside a measured one; with no pulse report the
        // whole member is null.
        if (pulse_) {
            obj["program"] = Record{{"requested_width_s", prog_width_},
                                    {"worst_width_error_s", pulse_->worst_width_error_s},
                                    {"summary", pulse_->width_summary()}};
        } else {
            obj["program"] = nullptr;
        }
        obj["timing"] = tick_ ? timing_object(*tick_, false) : Record(nullptr);
    }

private:
    std::int64_t n_points_ = 0;
    std::optional<PulseReport> pulse_;
    std::optional<TickReport> tick_;
    Record prog_width_;
};

}  // namespace

// The command object lives for this one call, so no set-points or reports carry over into another
// run.
int cmd_iv(const Record& args, CliIo io) {
    IvCommand c;
    return run_measure_command(args, c, io);
}

int cmd_it(const Record& args, CliIo io) {
    ItCommand c;
    return run_measure_command(args, c, io);
}

int cmd_retention(const Record& args, CliIo io) {
    RetentionCommand c;
    return run_measure_command(args, c, io);
}

// ---- Entry -------------------------------------------------------------------------------

namespace {

// The one line that says why a run was stopped from outside.
std::string stop_message(int sig) {
    // SIGPIPE arrives here as the number carried by a KeyboardInterrupt, as write_out raises it;
    // the signal itself is ignored by the process.
    switch (sig) {
        case SIGINT: return "KeyboardInterrupt";
        case SIGPIPE: return "interrupted: the output stream was closed";
        default: return "interrupted by " + signal_name(sig);
    }
}

}  // namespace

// Parses, dispatches to one command and turns whatever it throws into a message on err and an exit
// status. SIGPIPE is ignored before anything is written, so that the parser's own output is
// covered too.
int tamso_cli_main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    // A reader that goes away (`... | head`) must not kill the process with
    // an output on: writes to it fail instead, and stop the run as an
    // interrupt.
    ::signal(SIGPIPE, SIG_IGN);
    // The standard streams carry the UTF-8 bytes as they are on this
    // platform; there is no encoding to switch.
    ParsedCommandLine parsed = parse_command_line(argv);
    // A status of zero or more means the parser has already settled the outcome and only its text
    // is left to print. A negative one means there is a command to run.
    if (parsed.status >= 0) {
        out << parsed.out;
        err << valid_utf8(parsed.err);
        out.flush();
        err.flush();
        return parsed.status;
    }
    const Record& args = parsed.args;
    const std::string cmd = args.at("cmd").get<std::string>();
    CliIo io{out, err};
    int status = 1;
    try {
        if (cmd == "list") {
            status = cmd_list(args, io);
        } else if (cmd == "iv") {
            status = cmd_iv(args, io);
        } else if (cmd == "it") {
            status = cmd_it(args, io);
        } else if (cmd == "retention") {
            status = cmd_retention(args, io);
        } else if (cmd == "fet-output") {
            // Both fet commands share cmd_fet and differ only in the name and the engine function
            // passed to it.
            status = cmd_fet(args, "vds", run_fet_output, io);
        } else if (cmd == "fet-transfer") {
            status = cmd_fet(args, "vgs", run_fet_transfer, io);
        } else if (cmd == "endurance") {
            // endurance and ltp share cmd_mem in the same way, each bringing its own defaults,
            // check and engine.
            status = cmd_mem(args, ENDURANCE_DEFAULTS, check_endurance_params, run_endurance, io);
        } else if (cmd == "ltp") {
            status = cmd_mem(args, LTP_DEFAULTS, check_ltp_params, run_ltp, io);
        } else if (cmd == "sequence") {
            status = cmd_sequence(args, io);
        } else if (cmd == "epsc") {
            status = cmd_epsc(args, io);
        } else {
            // Caught just below, so it ends with status 1 and not with the usage status 2.
            throw CommandStop("unknown command '" + cmd + "'");
        }
    } catch (const CommandStop& e) {
        // What the operator gave is quoted in messages: keep the stream UTF-8.
        err << valid_utf8(e.what()) << "\n";
        // Handlers are tried from top to bottom, so the specific ones must stay above
        // std::exception, which would print a refusal as an unexpected error.
        status = 1;
    } catch (const KeyboardInterrupt& k) {
        // The outputs are off and the session closed by now.
        err << stop_message(k.signal_number) << "\n";
        // The shell convention for an end by signal: SIGINT (2) gives 130, SIGPIPE (13) 141,
        // SIGTERM (15) 143.
        status = 128 + k.signal_number;
    } catch (const std::exception& e) {
        // Anything not foreseen as a refusal or an interrupt; the sub-command is named to show
        // where it arose.
        err << "Traceback (most recent call last):\n  in tamso_cli " << cmd << "\n"
            << valid_utf8(error_text(e)) << "\n";
        status = 1;
    }
    // Reached after a normal return and after each handler, so messages are flushed before the
    // status goes back.
    out.flush();
    err.flush();
    return status;
}

}  // namespace tamso
