// Start-up of the program. With the first argument "cli" the command-line
// runner takes over and its status becomes the process's exit status.
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_args.hpp"
#include "cli/tamso_cli.hpp"
#include "gui/i18n.hpp"

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "cli") {
        // The command line speaks English whatever the window was set to.
        tamso::activate("en");
        std::vector<std::string> args(argv + 2, argv + argc);
        return tamso::tamso_cli_main(args, std::cout, std::cerr);
    }
    // The window is not part of this build: say how the runner is reached.
    std::cerr << tamso::cli_usage("TamsoIVVantor cli");
    return 2;
}
