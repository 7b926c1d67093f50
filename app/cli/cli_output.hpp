// What a command-line run leaves behind: the collecting reporter that holds
// a run's points and errors while passing every event on to the console, the
// runner's own points CSV, and the Markdown sidecar beside it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/point_table.hpp"
#include "core/records.hpp"
#include "framework/file_io.hpp"
#include "framework/measure_core.hpp"

namespace tamso {

// Holds the points and error messages of one run and forwards every call to
// `inner` (not owned). A point or error is held before it is passed on.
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
// written; the file is closed in every case).
void write_csv(const std::string& path, const std::vector<PointRecord>& points,
               std::ostream* stream = nullptr);
// The same CSV from a point table.
void write_table_csv(const std::string& path, const PointTable& points, std::ostream* stream = nullptr);

// The sidecar's name: csv_path with its extension replaced by ".md".
std::string metadata_path(const std::string& csv_path);

// A parameter's value as the sidecar shows it: a real in "g" form, a list of
// more than 12 entries as "[N items]", anything else unchanged.
Record _fmt(const Record& v);

// Writes the outputs of one finished run. Without --csv: the CSV to `out`
// unless --json (then nothing). With --csv: the file, "wrote N points to
// PATH", then the sidecar ("Parameters", "Points", the command's sections)
// and "wrote PATH"; a sidecar that cannot be written is reported through
// rep.error and the CSV stays.
void save_outputs(const Record& args, CollectingReporter& rep, const RunControlBase& ctl,
                  const std::string& title, const RunParams& p, const MetaSections& sections,
                  std::ostream& out);

}  // namespace tamso
