// What a command-line run leaves behind: the collecting reporter that holds
// a run's points and errors while passing every event on to the console, the
// runner's own points CSV, and the Markdown sidecar beside it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/point_table.hpp"
#include "core/records.hpp"
#include "framework/file_io.hpp"
#include "framework/replacing_file.hpp"
#include "framework/measure_core.hpp"

namespace tamso {

class PartialPoints;

// Holds the points and error messages of one run and forwards every call to
// `inner` (not owned). A point or error is held before it is passed on; with
// a partial file, each point also goes to it as it arrives.
class CollectingReporter : public Reporter {
public:
    explicit CollectingReporter(Reporter& inner) : inner(inner) {}

    void point(const PointRecord& pt) override;
    void sweep_started(std::int64_t sweep) override;
    void progress(std::int64_t current, std::int64_t total) override;
    void error(const std::string& message) override;
    void info(const std::string& message) override;

    Reporter& inner;
    PointTable points;
    std::vector<std::string> errors;
    PartialPoints* partial = nullptr;  // not owned
};

// True for the columns that hold a current or a conductance (i, ids, ig, g,
// and every key that begins with "i_" or "g_"): their values span many
// decades and are written in exponent form, so that a sub-nanoampere
// current does not become 0.
bool is_current_column(const std::string& name);

// One cell of the points CSV (quoted when the text needs it).
std::string csv_cell(const std::string& column, const Record& value);

// Writes the points CSV: the CSV_ORDER names the first point has, then its
// other keys in its own order; one line per point, LF line ends. Currents
// and conductances in ".12e" form, other reals with nine fixed decimals,
// integers plain, True/False, None for an empty value, texts as they are
// (quoted as CSV requires when they hold a comma, a quote or a line break).
// To `stream` when given, else to the file `path` (Error when it cannot be
// written): a file there, or none, is written as a ReplacingFile (an
// earlier file is replaced only when the CSV is whole, and keeps its owner,
// mode, ACL and other names); a pipe or a device at `path` takes the text
// directly, and so does this process's descriptor that the path names
// (/dev/stdout, /dev/fd/N) at its own offset, never emptied. A pipe with no
// reader is waited for (said once through `say`); a stop signal ends the
// wait with KeyboardInterrupt while the console interrupt is installed.
void write_csv(const std::string& path, const std::vector<PointRecord>& points,
               std::ostream* stream = nullptr);
// The same CSV from a point table.
void write_table_csv(const std::string& path, const PointTable& points, std::ostream* stream = nullptr,
                     const std::function<void(const std::string&)>& say = {});

// The sidecar's name: csv_path with its extension replaced by ".md".
std::string metadata_path(const std::string& csv_path);

// The CSV's columns for a first point with these keys: the CSV_ORDER names
// among them, then the others in their order.
std::vector<std::string> csv_columns(const std::vector<std::string>& first_keys);

// The points of a --csv run on disk as they arrive, in the CSV's own form,
// so that a crash or a kill loses at most the last second of them:
// "<the CSV without its extension>.partial.csv" beside it, or _2, _3 ...
// before ".partial.csv" while a partial file of an earlier run is there
// (it stays for the user); a name too long for its folder with that ending
// is cut to fit. The header goes out with the first point (it
// needs its keys); a later point without one of its columns leaves that
// cell empty. A partial file that never got a point is removed with it.
class PartialPoints {
public:
    // Claims the file's name; throws Error when it cannot be made.
    explicit PartialPoints(const std::string& csv_path);
    ~PartialPoints();
    PartialPoints(const PartialPoints&) = delete;
    PartialPoints& operator=(const PartialPoints&) = delete;

    const std::string& path() const { return _path; }
    void point(const PointRecord& pt);
    // Writes what is gathered.
    void flush();
    // Closes the file and removes it: the final CSV holds the points.
    void remove();
    // The points on disk (a write that failed keeps only whole rows).
    std::size_t rows() const;

private:
    std::string _path;
    std::optional<NewFile> _claimed;  // until the first point
    std::unique_ptr<PartialFile> _file;
    std::vector<std::string> _columns;
};

// The run control of a --csv run: before any wait long enough to matter it
// writes out the points gathered for the partial file, so that points taken
// before a long pause are on disk during it.
class PartialFlushingControl : public RunControl {
public:
    explicit PartialFlushingControl(PartialPoints* partial) : _partial(partial) {}
    void msleep(double ms) override;
    void wait_unless_aborted(double seconds) override;

private:
    PartialPoints* _partial;
};

// A parameter's value as the sidecar shows it: a real in "g" form, a list of
// more than 12 entries as "[N items]", anything else unchanged.
Record _fmt(const Record& v);

// Why no sidecar (and no partial file) goes beside the CSV `csv`, or no
// value: the path names a descriptor of this process (/dev/stdout), or a
// place in a system folder (/dev, /proc, /sys), where the program makes no
// file of its own.
std::optional<std::string> sidecar_refusal(const std::string& csv);

// The files a run with --csv writes, claimed before anything is sent to
// the instrument, so that every path the claim accepts is written at the
// end and no measured point is lost to a path found unusable only after
// the run. The constructor stops the command (CommandStop) when the CSV
// and its sidecar are one file, when either is one of the run's inputs
// (the --params or --csv-in file, compared by device and inode), when the
// path leads through another user's link in a folder others can change,
// when the CSV cannot be written the way it will be at the end (a missing
// folder, a folder, no permission: ReplacingFile::problem) or when the
// sidecar could not be written beside it. Nothing is made at the path and
// an existing file is not emptied here. A pipe, a device or a descriptor
// at the path is checked for writing without being opened; any other path
// that is no file (a socket) is refused. Without --csv it claims nothing.
class OutputClaim {
public:
    explicit OutputClaim(const Record& args);
    ~OutputClaim();
    OutputClaim(const OutputClaim&) = delete;
    OutputClaim& operator=(const OutputClaim&) = delete;
    // The run has started: the files stay whatever happens next.
    void keep() { kept_ = true; }
    // The run's partial file (with --csv, unless sidecar_refusal), or null.
    PartialPoints* partial() const { return partial_.get(); }

private:
    std::string csv_;
    bool kept_ = false;
    std::unique_ptr<PartialPoints> partial_;
};

// Writes the outputs of one finished run. Without --csv: the CSV to `out`
// unless --json (then nothing). With --csv: the file (then the run's partial
// file is removed), "wrote N points to PATH", then the sidecar ("Parameters", "Points", the command's sections)
// and "wrote PATH"; a sidecar that cannot be written is reported through
// rep.error and the CSV stays; where sidecar_refusal says none goes, that
// is said instead. An earlier file at the path is replaced only by a whole
// CSV of a run with points: a write that fails (a full disk) or a run
// without a point leaves it as it was, and says so. The points of a failed
// write are in the partial file. A pipe at the path gets the CSV once,
// whole, once it has a reader; a run without a point gives a waiting reader
// the end of its input. A stop signal that ends the wait for a reader
// leaves the points in the partial file, says so, writes the sidecar
// (marked interrupted) and throws the KeyboardInterrupt. `interrupted`
// names the signal that stopped the run, for an "interrupted" item of the
// sidecar's "Points" section.
void save_outputs(const Record& args, CollectingReporter& rep, const RunControlBase& ctl,
                  const std::string& title, const RunParams& p, const MetaSections& sections,
                  std::ostream& out, const std::optional<std::string>& interrupted = std::nullopt);

}  // namespace tamso
