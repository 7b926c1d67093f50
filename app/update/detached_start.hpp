// Starting a program that outlives this one: the installer of an update is
// started, and the program quits while it runs. The nearest this system has
// to a detached process of its own group: a grandchild (so nothing of ours
// ever waits for it) that leads its own session, has its standard streams
// on the null device, inherits no other descriptor and starts with default
// signal handling.
#pragma once

#include <string>
#include <vector>

namespace tamso::app_update {

// Starts the program file `argv[0]` with the arguments `argv` (no shell, no
// search of PATH) and returns once it has been started; it is never waited
// for. With `program_fd` (an open descriptor of the program file, best with
// close-on-exec) the file behind that descriptor is started instead of the
// one the path names, and the descriptor does not reach a program; a file
// that is run by an interpreter (a script beginning with "#!") gets it kept
// open, read only, as the "/dev/fd/N" the interpreter reads the file from,
// so that it too runs the file behind the descriptor. Throws
// std::system_error carrying the system's reason when it cannot be started
// (the file is missing, not executable, not a program).
void start_detached(const std::vector<std::string>& argv, int program_fd = -1);

}  // namespace tamso::app_update
