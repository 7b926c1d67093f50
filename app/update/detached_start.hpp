// Starting a program that outlives this one: the installer of an update is
// started, and the program quits while it runs. The nearest this system has
// to a detached process of its own group: a grandchild (so nothing of ours
// ever waits for it) that leads its own session, has its standard streams
// on the null device, inherits no other descriptor and starts with default
// signal handling.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tamso::app_update {

// The step of a start that failed: the pipe the new process reports through,
// one of the two forks, moving the program's descriptor out of the way of
// the standard streams, the new session, opening the null device, putting
// the standard streams on it, and the exec itself (the only step at which
// the file, or the interpreter it names, is at fault).
enum class StartStep { report_pipe, fork, descriptor, session, null_device, standard_streams, exec };

// A start that failed: the system's reason and the step it failed at.
class StartFailure : public std::system_error {
public:
    StartFailure(StartStep step, int err);
    StartStep step() const { return _step; }

private:
    StartStep _step;
};

// Starts the program file `argv[0]` with the arguments `argv` (no shell, no
// search of PATH) and returns once it has been started; it is never waited
// for. With `program_fd` (an open descriptor of the program file, best with
// close-on-exec) the file behind that descriptor is started instead of the
// one the path names, and the descriptor does not reach a program; a file
// that is run by an interpreter (a script beginning with "#!") gets it kept
// open, read only, as the "/dev/fd/N" the interpreter reads the file from,
// so that it too runs the file behind the descriptor. Throws StartFailure
// carrying the system's reason and the step that failed when it cannot be
// started (at the exec: the file is missing, not executable, not a program).
void start_detached(const std::vector<std::string>& argv, int program_fd = -1);

namespace detail {
// Tests: the step at which every later start fails with `err` as if the
// system had refused it (no value: none), for the steps the system cannot
// be made to refuse from a test.
void fail_start_step(std::optional<StartStep> step, int err);
}  // namespace detail

}  // namespace tamso::app_update
