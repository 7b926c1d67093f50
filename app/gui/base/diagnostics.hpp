// Diagnostics: the build label, the log folder, and the three post-mortem
// records kept there: crash logs, the console log (a copy of everything the
// program writes to standard output and standard error) and the session log
// (the log panel's text at window close). All of it is best effort: the
// worst case is a missing log, never a failure thrown at the caller.
//
// Log files are never created over an existing file or through a symbolic
// link; two logs of one kind started within the same second are named
// <kind>_<stamp>.log, <kind>_<stamp>_2.log, <kind>_<stamp>_3.log ...
#pragma once

#include <QApplication>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/thread_stack.hpp"

namespace tamso {

// ---- Build identity and log folder ------------------------------------------------

inline constexpr char LOG_DIRNAME[] = "logs";

// The running build's label, or "unknown" when the build was not stamped.
std::string build_label();
// True for the packaged build: diagnostics compiled with TAMSO_PACKAGED, or
// a marker file ".tamso_packaged" beside the executable.
bool _is_frozen();
// The folder the user thinks the program lives in: the executable's folder
// for the packaged build, else the folder of the program's source units.
std::string app_dir();
// The per-user log folder: $LOCALAPPDATA/TamsoIVVantor/logs, or
// ~/.tamso_iv_vantor/logs where that variable is missing or empty; no value
// when not even the home folder resolves. Creates nothing.
std::optional<std::string> _appdata_logs();
// True only when d exists or can be made and a file can be created in it.
bool _is_writable(const std::string& d);
// The log folder: the first writable of app_dir()/logs, the per-user folder
// and the per-user folder in the temporary folder (see temp_logs_dir) that is
// this user's own and closed to others' writes (detail::is_private_dir); when
// none is, app_dir()/logs all the same (not remembered), into which the
// writers then write nothing unless it is private.
std::string logs_dir();

// The local time now as YYYYMMDD_HHMMSS (log file names).
std::string _stamp();
// The local time now in ISO form with microseconds (no fraction when zero).
std::string iso_now();

// A log file just created for writing (the caller closes fd).
struct LogFile {
    std::string path;
    int fd = -1;
};
// Creates <stem>.log in logs_dir() without following a link or replacing any
// file; a name that exists gets _2, _3 ... No value when nothing can be
// created, and when the folder is not this user's own or others may write to it.
std::optional<LogFile> create_log_file(const std::string& stem, const std::string& ext = ".log");
// Creates the file at `path` for writing, replacing a file of that name: the
// name is removed first and the new file made only where nothing stands, so
// a link planted under the name is dropped, never written through. The open
// descriptor (the caller closes it), or no value when the file cannot be made
// or its folder is not this user's own or others may write to it.
std::optional<int> replace_log_file(const std::string& path);

// ---- Crash handler, console tee, session log ------------------------------------------

// Installs the handlers of uncaught failures (the process-wide terminate
// handler; CrashGuardApplication and run_guarded bring failures out of
// event handlers and thread bodies to the same place) and of the fatal
// signals SIGSEGV, SIGBUS, SIGFPE and SIGABRT: those write a crash log
// (the trace a list of frame addresses, the last line naming the signal)
// and the same trace to standard error and the console log, then take
// their default action. The handler runs on an alternate stack for the
// calling thread (the GUI thread), so an overflowing main stack is
// reported too; every other thread the program starts holds a
// ThreadSignalStack of its own for the same reason. The log folder and
// build label are taken at this call.
// A second call does nothing.
void install_crash_handler();
// Starts the console log and mirrors standard output and standard error
// (C stdio and the C++ streams) into it. The path, or no value when the file
// cannot be created and on every call after the first.
std::optional<std::string> install_console_tee();
// Writes the session log; no value for an empty or blank text and on any failure.
std::optional<std::string> save_session_log(const std::string& text);

// Crash logs are limited to CRASH_LOG_BURST in any CRASH_LOG_WINDOW_S seconds.
inline constexpr int CRASH_LOG_BURST = 3;
inline constexpr double CRASH_LOG_WINDOW_S = 60.0;

// The handler of an uncaught failure: the trace to standard error, a crash
// log, and the message box on the GUI thread (queued from any other thread,
// without waiting for it). A console interrupt is not a crash: nothing is
// written or shown. One dialog at a time: a failure while a crash dialog is
// open goes to standard error and its crash log only. Past the crash-log
// limit a failure goes to standard error alone, with its number. From the
// second failure on, a crash log begins with a line that counts the
// failures of the run and those that got no crash log.
void _handle(std::exception_ptr failure);
// The same for a failure that ended a worker thread.
void _thread_handle(std::exception_ptr failure);
// Writes the crash log; its path, or no value.
std::optional<std::string> _write_crash(const std::string& tb_text);
// The message box, when a QApplication exists; never fails.
void _popup(const std::string& tb_text, const std::optional<std::string>& path);
// The trace text of a failure: the call trace at this point, outermost call
// first, and a last line naming the failure's type and message, ending with
// a line end.
std::string render_trace(std::exception_ptr failure);

// Runs a worker thread's body; a failure that escapes it is handed to
// _thread_handle and ends the body only. True when the body returned.
bool run_guarded(const std::function<void()>& body);

// The Qt application whose event handlers cannot end the event loop: a
// failure thrown out of one is handed to _handle and the loop goes on.
class CrashGuardApplication : public QApplication {
public:
    CrashGuardApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

namespace detail {
// True for an existing folder owned by this user that others cannot write
// to: no write for all, and no group write unless the group is this user's.
bool is_private_dir(const std::string& d);
// The per-user log folder in the temporary folder: <temp>/TamsoIVVantor-logs-<uid>,
// made with owner-only rights. No value when the temporary folder is unknown
// or the name is taken by anything but an owner-only folder of this user.
std::optional<std::string> temp_logs_dir();
// Replaces the clock (seconds) of the crash-log limit; empty restores the
// steady clock (tests only).
void set_crash_clock(std::function<double()> clock);
// When set, app_dir() gives this folder (tests only).
void set_app_dir_override(std::optional<std::string> dir);
// Forgets the resolved log folder (tests only).
void forget_resolved_logs();
// Replaces bytes that are not UTF-8 with "?".
std::string to_valid_utf8(const std::string& text);
}  // namespace detail

}  // namespace tamso
