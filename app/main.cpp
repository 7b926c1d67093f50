// Start-up of the program: the command line with the first argument "cli",
// else the window.
#include "gui/window/tamso_iv_vantor.hpp"

int main(int argc, char** argv) { return tamso::program_entry(argc, argv); }
