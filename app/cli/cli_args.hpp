// The command line of the headless runner: the sub-commands, every flag with
// its key, value form and help text, and the parser that reads them.
//
// The parser is our own small table-driven unit. The installed option
// libraries each miss something the runner's command line relies on
// (unique-prefix abbreviations of long flags, values that may look like
// negative numbers, mutually exclusive switch pairs that share one key,
// the usual "usage: ... / prog: error: ..." texts and help layout with
// exit status 2 and 0), so the tables below are the whole definition and
// the parser only interprets them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"

namespace tamso {

// The value form of one flag.
enum class ArgKind {
    Switch,      // takes no value; stores switch_value
    Number,      // a double in the number grammar (nan and inf included)
    Integer,     // a whole number: sign, digits, single underscores
    Channel,     // an integer that must be 1 or 2
    Word,        // exactly one of `words`, letter case counting
    NumberList,  // comma- or blank-separated numbers (_voltage_list)
    Text,        // the argument unchanged
};

struct ArgSpec {
    std::string flag;                // "--v-start"
    std::string key;                 // "v_start"
    ArgKind kind = ArgKind::Text;
    std::string help;                // empty: no help text
    std::string metavar;             // empty: the key in upper case, or the choices
    std::vector<std::string> words;  // the choices of a Word
    bool switch_value = true;        // what a Switch stores
    bool default_false = false;      // a Switch that reads false when not given
    int group = -1;                  // mutually exclusive group (-1: none)
};

struct SubcommandSpec {
    std::string name;
    std::string help;
    std::vector<ArgSpec> args;
};

// The program's name and description, and its global flag.
inline constexpr const char* CLI_PROG = "tamso_cli";
inline constexpr const char* CLI_DESCRIPTION =
    "Drive the Tamso I-V Vantor from a command line, with no GUI.";

// The ten sub-commands in the order usage and help list them.
const std::vector<SubcommandSpec>& cli_subcommands();
const SubcommandSpec* find_subcommand(std::string_view name);

// The result of reading a command line.
struct ParsedCommandLine {
    // -1: parsed, `args` holds the result; 0: help was asked for (`out`
    // holds it); 2: a usage error (`err` holds the usage and the error line).
    int status = -1;
    std::string out;
    std::string err;
    // `cmd` and `json` always; every flag of the chosen sub-command that was
    // given, under its key; `dry_run` and `quiet` false when not given.
    Record args;
};

// Reads the arguments that follow "cli". `columns` is the width the help and
// usage texts are laid out for; 0 takes the COLUMNS variable, then the
// terminal on standard output, then 80.
ParsedCommandLine parse_command_line(const std::vector<std::string>& argv, int columns = 0);

// The usage line(s) of the program, as the parser prints them before an
// error (ends with a line feed). `prog` replaces the program name.
std::string cli_usage(const std::string& prog = CLI_PROG, int columns = 0);
// The help of the program ("" ) or of one sub-command.
std::string cli_help(const std::string& subcommand = "", int columns = 0);

// The list type of the stepped FET voltages and of --delays: commas count
// as blanks, the pieces are numbers. ValueError with the text in
// representation form + " is not a list of voltages" for anything else.
std::vector<double> _voltage_list(std::string_view text);

}  // namespace tamso
