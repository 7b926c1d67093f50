// The console log: a copy of everything the program writes to standard
// output and standard error, in the log folder (diagnostics).
#pragma once

#include <optional>
#include <string>

namespace tamso {

// Starts the console log and mirrors standard output and standard error
// (C stdio and the C++ streams) into it. The path, or no value when the file
// cannot be created and on every call after the first.
std::optional<std::string> install_console_tee();

namespace detail {
// The console log's descriptor once the tee is in place, else -1; safe to
// call from a signal handler (the fatal-signal handler writes its report
// there too).
int console_log_fd();
}  // namespace detail

}  // namespace tamso
