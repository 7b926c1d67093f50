// The calibration history: one CSV row per calibration outcome, appended to
// one file in a fixed place (the instrument's history, not a measurement's),
// with the firmware uptime at calibration time and a cold flag, because a
// zero stored before the front end warmed up drifts away afterwards.
//
// A file whose header predates the current columns is rewritten under them
// before the next row: old rows are mapped by their own header, and cells of
// columns dropped since are carried into the note.
//
// append never raises: the calibration's outcome is already on screen, and a
// read-only history must not turn it into a failure.
//
// The history's folder is opened by descriptor as the logs' folder is
// (core/safe_dir): reached through no link and no folder another user can
// change, this user's own. The file and the migration's temporary file are
// never opened through a link, and a new one never over an existing name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engines/zero_convergence.hpp"

namespace tamso::cal_log {

// The current columns, in file order.
const std::vector<std::string>& FIELDS();
inline constexpr char NL = '\n';
// The comment line that opens a new file (followed by LF alone).
extern const char* const HEADER_NOTE;

struct AppendArgs {
    std::string cal_status;  // "NEVER", "DONE,<ms>" or any text
    std::string serial;
    std::string fw_version;
    double cold_s = 900;
    std::string note;
    std::optional<double> temp_c;
    // None or empty: the default file, and when that cannot be written, the
    // per-user one.
    std::optional<std::string> path;
};

// Appends one row. Returns the path of the file really written (its folder
// as it stands now), or no value when no row was written; `failure`, when
// given, then receives why. `passed_over`, when given, receives each folder
// whose file took no row (the default one before the per-user one), as
// "<folder> (<why>)".
std::optional<std::string> append(const std::optional<ZeroResult>& result, const AppendArgs& args = {},
                                  std::string* failure = nullptr, std::vector<std::string>* passed_over = nullptr);

// "cal_log.csv" in the folder "data" beside the program's folder.
std::string default_path();
// From now on the default file is "cal_log.csv" in `folder`: the window puts
// its history in the folder it keeps its data in.
void set_default_folder(const std::string& folder);
// The same file under the per-user data folder ($LOCALAPPDATA/TamsoIVVantor,
// else ~/.tamso_iv_vantor), for an installed copy whose program folder
// cannot be written; no value when no home folder resolves.
std::optional<std::string> user_path();

// The firmware uptime in seconds (rounded to 0.1) of a "DONE,<ms>" status.
std::optional<double> uptime_s(const std::optional<std::string>& cal_status);
// Whether a full calibration took place. `before` is what ":CAL:STAT?"
// answered just before ":CAL:FULL" was sent, `after` what it answered once
// the calibration had answered, `errors` the error-queue entries read then.
// No value when the calibration is confirmed: no entry refuses it (E603) and
// `after` names a calibration ("DONE,<ms since power-up>") taken later than
// the one `before` named. Otherwise why not, as a sentence for the operator
// that quotes the refusal as the unit queued it. A `before` that names no
// calibration ("NEVER") puts no lower bound on the uptime.
std::optional<std::string> calibration_not_done(const std::string& before, const std::string& after,
                                                const std::vector<std::string>& errors);
// The zero columns: the settled values ordered by the text of their keys.
std::pair<std::optional<double>, std::optional<double>> _channel_zeros(
    const std::vector<std::pair<int, double>>& settled);
// Rewrites the file under FIELDS when its header differs.
void _migrate_if_header_is_stale(const std::string& path);

// One line parsed alone and leniently as one CSV record (no cells for a
// blank line).
std::vector<std::string> parse_line(const std::string& line);
// One record in the file's CSV form, without its line end.
std::string format_row(const std::vector<std::string>& cells);

namespace detail {
// Tests: called each time the history's folder has been opened, before
// anything is read or written in it (no value: nothing).
void set_after_folder_opened(std::function<void()> hook);
// Tests: called just before a history that was not there is made (no
// value: nothing), where a name another writer made meanwhile would stand.
void set_before_new_file(std::function<void()> hook);
// Tests: other default and per-user files (no value: the real ones).
void set_locations(std::optional<std::string> primary, std::optional<std::string> fallback);
}  // namespace detail

}  // namespace tamso::cal_log
