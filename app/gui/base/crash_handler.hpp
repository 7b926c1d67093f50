// The crash handler: an uncaught failure or a fatal signal leaves a crash
// log in the log folder (diagnostics), its trace on standard error, and a
// message box while the window runs.
#pragma once

#include <QApplication>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/thread_stack.hpp"

namespace tamso {

// Installs the handlers of uncaught failures (the process-wide terminate
// handler; CrashGuardApplication and run_guarded bring failures out of
// event handlers and thread bodies to the same place) and of the fatal
// signals SIGSEGV, SIGBUS, SIGFPE and SIGABRT: those write a crash log
// (the trace a list of frame addresses, the last line naming the signal)
// and the same trace to standard error and the console log, then take
// their default action. The handler runs on an alternate stack for the
// calling thread (the GUI thread), so an overflowing main stack is
// reported too; every other thread the program starts holds a
// ThreadSignalStack of its own for the same reason. The build label is
// taken at this call; the log folder is the one the latest resolution
// found (the console log's when this call's own try found none).
// A second call does nothing.
void install_crash_handler();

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
// Replaces the clock (seconds) of the crash-log limit; empty restores the
// steady clock (tests only).
void set_crash_clock(std::function<double()> clock);
}  // namespace detail

}  // namespace tamso
