// Diagnostics: the build label, the log folder, and the three post-mortem
// records kept there: crash logs (crash_handler), the console log (a copy of
// everything the program writes to standard output and standard error,
// console_tee) and the session log (the log panel's text at window close).
// All of it is best effort: the worst case is a missing log, never a failure
// thrown at the caller.
//
// Log files are never created over an existing file or through a symbolic
// link; two logs of one kind started within the same second are named
// <kind>_<stamp>.log, <kind>_<stamp>_2.log, <kind>_<stamp>_3.log ...
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tamso {

// ---- Build identity and log folder ------------------------------------------------

inline constexpr char LOG_DIRNAME[] = "logs";

// The running build's label, or "unknown" when the build was not stamped.
std::string build_label();
// True for the packaged build: diagnostics compiled with TAMSO_PACKAGED, or
// a marker file ".tamso_packaged" beside the executable.
bool _is_frozen();
// The folder the user thinks the program lives in: the executable's folder
// for the packaged build, else the sources' app/ folder as the build names
// it (TAMSO_SOURCES_APP_DIR), wherever the build folder is.
std::string app_dir();
// The per-user log folder: $LOCALAPPDATA/TamsoIVVantor/logs, or
// ~/.tamso_iv_vantor/logs where that variable is missing or empty; no value
// when not even the home folder resolves. Creates nothing.
std::optional<std::string> _appdata_logs();
// True only when d can be opened (or made) as a folder of this user's own
// (core/safe_dir: no link on the way, no folder another user can change)
// and a file can be created in it.
bool _is_writable(const std::string& d);
// The log folder: the first of app_dir()/logs, the per-user folder and the
// per-user folder in the temporary folder (see temp_logs_dir) that opens as
// this user's own folder, reached through no link and no folder another
// user can change, and takes a file. It is resolved once and held open: the
// answer is where that folder is now. When none qualifies, app_dir()/logs
// all the same (not remembered), into which nothing is then written.
std::string logs_dir();
// Where logs are kept: the log folder as logs_dir() gives it, or no value
// when no candidate qualifies and so no log is kept.
std::optional<std::string> logs_kept_dir();
// The candidates every resolution of the log folder passed over (a failed
// one's as well as the one that found a folder), each once, as
// "<folder> (<why>)", for the console log.
std::vector<std::string> log_folders_passed_over();

// The local time now as YYYYMMDD_HHMMSS (log file names).
std::string _stamp();
// The local time now in ISO form with microseconds (no fraction when zero).
std::string iso_now();

// A log file just created for writing (the caller closes fd).
struct LogFile {
    std::string path;
    int fd = -1;
};
// Creates <stem><ext> in the log folder, by its descriptor, without
// following a link or replacing any file; a name that exists gets _2, _3 ...
// No value when nothing can be created, or when no log folder qualifies.
std::optional<LogFile> create_log_file(const std::string& stem, const std::string& ext = ".log");
// Creates the file `name` in the log folder for writing, replacing a file
// of that name: the name is removed first and the new file made only where
// nothing stands, so a link planted under the name is dropped, never
// written through. No value when the file cannot be made or no log folder
// qualifies.
std::optional<LogFile> replace_log_file(const std::string& name);

// ---- Session log --------------------------------------------------------------------

// Writes the session log; no value for an empty or blank text and on any failure.
std::optional<std::string> save_session_log(const std::string& text);

namespace detail {
// True for an existing folder that opens as this user's own (see _is_writable).
bool is_private_dir(const std::string& d);
// The per-user log folder in the temporary folder: <temp>/TamsoIVVantor-logs-<uid>,
// made with owner-only rights. No value when the temporary folder is unknown
// or the name is taken by anything but an owner-only folder of this user.
std::optional<std::string> temp_logs_dir();
// A descriptor kept open for the rest of the process that stands for the
// log folder of the latest resolution that found one, whichever caller
// resolved it (the console log's, a later one's); -1 while none has. For the
// fatal-signal handler, which may not resolve anything: reading it is
// async-signal-safe, and it is re-pointed atomically. Where it cannot be
// re-pointed, it keeps its folder, and standard error (the console log)
// is told so once.
int signal_log_folder_fd();
// When set, app_dir() gives this folder (tests only).
void set_app_dir_override(std::optional<std::string> dir);
// Forgets the resolved log folder (tests only).
void forget_resolved_logs();
// Replaces bytes that are not UTF-8 with "?".
std::string to_valid_utf8(const std::string& text);

// For the crash handler and the console tee, which write logs of their own.
// The first line of every log the program writes.
extern const char* const PRODUCT_LINE;
// Writes all of data to fd, going on after an interruption; false on an error.
bool write_all(int fd, const std::string& data);
// As to_valid_utf8, but an incomplete sequence at the end is handed back in
// `carry` instead of being replaced (the rest may come in the next write).
std::string valid_utf8_prefix(const std::string& text, std::string& carry);
// Writes a whole log file; its path, or no value.
std::optional<std::string> write_log(const std::string& stem, const std::string& content);
}  // namespace detail

}  // namespace tamso
