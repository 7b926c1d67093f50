// Start-up of the program: the command line with the first argument "cli",
// else the window.
#include "gui/window/startup.hpp"

int main(int argc, char** argv) { return tamso::program_entry(argc, argv); }
