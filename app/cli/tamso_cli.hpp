// The command-line entry: dispatch of the sub-commands and the iv, it and
// retention commands. The frame they run in is cli_runner.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_runner.hpp"
#include "core/records.hpp"

namespace tamso {

// The runner's entry: the arguments that follow "cli". Returns the exit status.
int tamso_cli_main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

int cmd_iv(const Record& args, CliIo io);
int cmd_it(const Record& args, CliIo io);
int cmd_retention(const Record& args, CliIo io);

}  // namespace tamso
