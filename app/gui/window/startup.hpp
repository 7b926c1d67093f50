// The program's start-up: one executable serves the window and the command
// line; with the first argument exactly "cli" the command-line runner takes
// over (in English) and its status becomes the exit status; otherwise the
// window starts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSettings;

namespace tamso {

// The settings store (the one per-user store).
std::unique_ptr<QSettings> _ui_settings();
// Fixes English for the process and runs the command-line runner on argv
// (the arguments after "cli"); its status, unchanged.
int run_cli(const std::vector<std::string>& argv);
// The Windows taskbar identity; nothing on other systems. Never fails.
void claim_windows_taskbar_identity();
// The installer's running mutex; nothing on other systems. Never fails.
void hold_running_mutex();
// icon/icon.ico beside the program's files, else beside the executable the
// command line names (argv0); the first that is a regular file.
std::optional<std::string> icon_path(const std::string& argv0 = std::string());
// Prints a line on standard output at once (the start-up's and the close's
// notes of the logs they leave).
void print_line(const std::string& line);
// The window start: crash handler, console tee, banner, application,
// translator, icon, window, event loop; the loop's status. A failure that
// escapes is reported by the crash handler and gives 1.
int window_main(int argc, char** argv);
// The heap's policy for the process, set first thing: blocks of 128 KiB and
// more (a curve's summaries, a burst of queued points, an image) are mapped
// on their own and go back to the system when freed. The C library's
// default raises that bound after every large block freed, so that freed
// room the size of a long run's bursts stays resident for the rest of the
// session. Nothing on a system without that library.
void settle_heap_policy();
// The process entry (the heap's policy first): `cli` (run_cli) on the arguments after a first
// argument exactly "cli", else the window. A failure that escapes the
// command line prints its trace and gives 1.
using CliEntry = std::function<int(const std::vector<std::string>& argv)>;
int program_entry(int argc, char** argv, const CliEntry& cli = run_cli);

}  // namespace tamso
