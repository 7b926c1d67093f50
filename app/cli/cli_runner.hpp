// The command-line runner's frame, shared by the dispatch and by every
// command: where a command writes, the parameter assembly, discovery and
// opening of the instrument, the list command, and the common command flow
// every measuring command goes through.
//
// The command-line runner: one measurement headless, from the command line
// to the exit status. It reads one sub-command and its flags, assembles the
// run's parameters (defaults table, then a parameter file, then the flags),
// checks them before any port is opened, finds and opens the instrument,
// runs the engine inside the run wrapper with a console reporter wrapped in
// a collecting reporter, and writes the points (CSV to a file with a
// Markdown sidecar, or to standard output) and, with --json, one result
// object.
//
// Standard output carries only machine-readable output; everything meant
// for a person goes to standard error. Exit status: 0 only for a run whose
// body completed with no error collected (and for a passing dry run or a
// listing that found an instrument), 1 for every other end of a command,
// 2 for a usage error, 130 when Ctrl-C ended a run (its outputs are off and
// its session closed before the runner returns).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_checks.hpp"
#include "cli/cli_defaults.hpp"
#include "cli/cli_output.hpp"
#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/measure_core.hpp"

namespace tamso {

// Where a command writes: `out` the machine-readable output, `err` the rest.
struct CliIo {
    std::ostream& out;
    std::ostream& err;
};


// ---- Parameters ------------------------------------------------------------------------

// A parameter file larger than this is refused unread: a real one holds a
// few hundred bytes, a sequence of 20000 pulses well under a megabyte.
inline constexpr std::size_t MAX_PARAM_FILE_BYTES = 4 * 1024 * 1024;
// Deeper nesting than this is refused (a real file nests three levels: the
// object, the list of pulses, one pulse).
inline constexpr std::size_t MAX_PARAM_DEPTH = 32;

// The run's parameters: a copy of `defaults`, then the parameter file named
// by args["params"] (its names must be keys of the table, its values of the
// kinds the table records), then every flag named like a key of the table.
// CommandStop for unknown names, a value of the wrong kind, a file that
// does not hold one JSON object, one larger than MAX_PARAM_FILE_BYTES or one
// nested deeper than MAX_PARAM_DEPTH; Error/ValueError, naming the file and
// the reason in plain words, for a file that cannot be read or is not JSON.
RunParams load_params(const Record& args, const DefaultsTable& defaults);

// ---- Discovery and opening --------------------------------------------------------------

// (port name, identification answer).
using FoundInstrument = std::pair<std::string, std::string>;

// Asks every port with the Teensy vendor id "*IDN?" (one session at a time,
// each closed before the next) and keeps those whose answer names the
// instrument. Silent, busy or vanished ports are left out without a word.
std::vector<FoundInstrument> find_tamso_ports();

// The port a measurement runs on: --port when given, else the only
// instrument found (CommandStop when there is none or more than one).
std::string resolve_port(const Record& args);

struct OpenedInstrument {
    std::shared_ptr<TamsoSession> session;
    ChannelDrivers drivers;
    std::string idn;
};

// Opens the session and both channel drivers, identifies the instrument and
// runs its DAC self-test (one reconfigure at most). A port whose answer to
// "*IDN?" does not name the instrument, or that gives no answer, and a DAC
// that still fails are refused with CommandStop after the session is closed.
// "connected: <idn>" (and the reconfigure line) go through rep.info.
OpenedInstrument open_driver(const std::string& port, Reporter& rep);

// ---- Commands ----------------------------------------------------------------------------

int cmd_list(const Record& args, CliIo io);

// What a measuring command puts into the common command flow. The flow:
// parameters, check, warnings, dry run (stops there), port, reporters, run
// control, opening, protected block (set-up, run wrapper; the session is
// closed in every outcome), after-run lines, outputs, result object, status.
class MeasureCommand {
public:
    virtual ~MeasureCommand() = default;
    virtual const DefaultsTable& defaults() const = 0;
    // The check: keeps its planned quantity, returns the warnings (may
    // rewrite the parameters, as the sequence check does).
    virtual Warnings check(RunParams& p) = 0;
    // The dry-run summary object (with --json) and the human lines.
    virtual Record dry_run_summary(const RunParams& p, const Warnings& warnings) const = 0;
    virtual std::vector<std::string> dry_run_lines(const RunParams& p) const = 0;
    // Before the instrument is opened.
    virtual void before_open() {}
    // After the instrument is open, before the protected block.
    virtual void prepare() {}
    // Inside the protected block, before the run wrapper.
    virtual void setup() {}
    // The body the run wrapper calls once.
    virtual void body(RunControl& ctl, const ChannelDrivers& drivers, const RunParams& p,
                      CollectingReporter& rep) = 0;
    // The after-run lines, through rep.info.
    virtual void after_run(CollectingReporter& rep) { (void)rep; }
    virtual std::string title() const = 0;
    // The command's own sidecar sections (the flow adds "Warnings" last).
    virtual MetaSections sections() const = 0;
    // The result object's members between "n_points" and "warnings".
    virtual void result_extras(Record& obj) const { (void)obj; }
};

// Runs the common command flow for `cmd`. Returns the exit status (0 or 1).
int run_measure_command(const Record& args, MeasureCommand& cmd, CliIo io);

// "SIGINT", "SIGTERM", ... for the signals that stop a run.
std::string signal_name(int sig);

// Writes text to the output stream and flushes it. A reader that has gone
// (a closed pipe) stops the command as an interrupt, KeyboardInterrupt
// (SIGPIPE); any other failure is Error("cannot write the output").
void write_out(std::ostream& out, const std::string& text);

// ---- Pieces the commands' summaries share ----------------------------------------------

// The warnings as a JSON list.
Record warnings_record(const Warnings& w);
// null for a value that is not a number, else the value.
Record number_or_null(double v);
// The values in "+g" form joined by ", " (the dry-run listings).
std::string joined_plus_g(const std::vector<double>& values);

}  // namespace tamso
