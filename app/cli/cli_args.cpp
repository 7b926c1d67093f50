// The runner's command-line tables and the parser that interprets them.
#include "cli/cli_args.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "core/errors.hpp"
#include "core/num_text.hpp"

namespace tamso {

namespace {

// ---- The tables -----------------------------------------------------------------

ArgSpec sw(std::string flag, std::string key, std::string help = "", bool value = true) {
    // A switch takes no argument of its own: when the flag is given, parse_sub stores switch_value
    // under key. Two flags can therefore share one key and write opposite values to it, as
    // --autozero and --no-autozero do.
    ArgSpec a;
    a.flag = std::move(flag);
    a.key = std::move(key);
    a.kind = ArgKind::Switch;
    a.help = std::move(help);
    a.switch_value = value;
    return a;
}

// Base builder for flags that take one value. An empty metavar is not shown as such; metavar_of
// then derives the placeholder from the kind or the key.
ArgSpec val(std::string flag, std::string key, ArgKind kind, std::string help = "",
            std::string metavar = "") {
    ArgSpec a;
    a.flag = std::move(flag);
    a.key = std::move(key);
    a.kind = kind;
    a.help = std::move(help);
    a.metavar = std::move(metavar);
    return a;
}

ArgSpec word(std::string flag, std::string key, std::vector<std::string> words,
             std::string help = "") {
    // The word list does double duty: convert accepts exactly these texts, and metavar_of prints
    // them between braces in usage and help.
    ArgSpec a = val(std::move(flag), std::move(key), ArgKind::Word, std::move(help));
    a.words = std::move(words);
    return a;
}

// A flag named after its key: "--v-start" for "v_start".
std::string flag_of(const std::string& key) {
    // The hyphens go into the flag alone. The record handed back by parse_command_line still uses
    // the key with its underscores.
    std::string f = "--" + key;
    std::replace(f.begin(), f.end(), '_', '-');
    return f;
}

ArgSpec num(const std::string& key, std::string help = "") {
    return val(flag_of(key), key, ArgKind::Number, std::move(help));
}
ArgSpec integer(const std::string& key, std::string help = "") {
    return val(flag_of(key), key, ArgKind::Integer, std::move(help));
}
ArgSpec channel(const std::string& key, std::string help = "") {
    return val(flag_of(key), key, ArgKind::Channel, std::move(help));
}

using Args = std::vector<ArgSpec>;

// The order of insertion matters to the user and to the parser: usage and help list flags in this
// order, and OptionTable numbers its actions by position in the finished list.
void add(Args& sp, std::initializer_list<ArgSpec> more) { sp.insert(sp.end(), more); }

// What every measuring command takes: the runner's own flags and the sense
// settings (no channel or compliance: the FET commands have two of each).
void _add_common(Args& sp) {
    ArgSpec dry = sw("--dry-run", "dry_run", "validate and report; opens no port");
    // parse_command_line writes false for such keys before it reads the flags, so "dry_run" and
    // "quiet" are present in the record of every measuring command. A switch without this mark,
    // such as --three-terminal, leaves no key behind when it is not given.
    dry.default_false = true;
    ArgSpec quiet = sw("--quiet", "quiet", "no per-point lines");
    quiet.default_false = true;
    add(sp, {sw("--json", "json", "as the global --json, accepted here too"),
             val("--port", "port", ArgKind::Text, "COM port; the only Tamso found if omitted"),
             val("--params", "params", ArgKind::Text, "parameter file; flags override what it sets",
                 "JSON"),
             val("--csv", "csv", ArgKind::Text, "write the points here (default: stdout)", "PATH"),
             dry, quiet, num("range", "current sense range, amps"), num("nplc")});
}

void _add_one_channel(Args& sp) {
    add(sp, {channel("channel"), num("compliance", "amps"), num("neg_compliance")});
}

void _add_autozero(Args& sp) {
    // Both flags write "autozero", and neither is marked default_false, so a missing key means
    // that neither was given, which is distinct from an explicit false.
    ArgSpec on = sw("--autozero", "autozero", "", true);
    ArgSpec off = sw("--no-autozero", "autozero", "", false);
    // A shared number of zero or more makes the two flags mutually exclusive. The number needs to
    // be unique just within one command's list, because group_seen and groups_done start empty for
    // each list they are used on.
    on.group = off.group = 0;
    add(sp, {on, off});
}

void _add_pulse_flags(Args& sp) {
    add(sp, {num("v_read"), num("pulse_interval", "pulse start to pulse start, SECONDS"),
             num("read_settle", "seconds between the pulse ending and the read"), integer("cycles"),
             num("v_set"), num("v_reset"), sw("--three-terminal", "three_terminal"),
             channel("gate_channel"), num("gate_base_v"), num("gate_compliance")});
    // The autozero pair comes along with the pulse flags, so endurance_args and ltp_args must not
    // add it again; a second pair would appear twice in their help.
    _add_autozero(sp);
}

Args list_args() { return {sw("--json", "json", "as the global --json, accepted here too")}; }

Args iv_args() {
    Args sp;
    _add_common(sp);
    _add_one_channel(sp);
    add(sp, {word("--sweep-type", "sweep_type", {"single", "double", "cycle"}), num("v_start"),
             num("v_stop"), num("v_step"), integer("n_sweeps"), num("settle_ms"), num("wait_ms")});
    _add_autozero(sp);
    return sp;
}

Args it_args() {
    Args sp;
    _add_common(sp);
    _add_one_channel(sp);
    add(sp, {num("bias", "volts"), num("dt", "sample interval, seconds"),
             num("duration", "seconds"),
             sw("--three-terminal", "three_terminal", "hold a second channel at a fixed gate bias"),
             channel("gate_channel"), num("gate_bias"), num("gate_compliance"),
             num("gate_neg_compliance")});
    _add_autozero(sp);
    return sp;
}

// fet-output and fet-transfer: one procedure, named from the swept and the
// stepped axis.
Args fet_args(const std::string& swept, const std::string& stepped) {
    // With swept "vds" and stepped "vgs" the flags become --vds-start, --vds-stop, --vds-step and
    // --vgs-list. The fet-transfer entry swaps the two names, so its record has "vgs_start" and
    // "vds_list" instead.
    Args sp;
    _add_common(sp);
    add(sp, {channel("drain_channel"), channel("gate_channel"),
             word("--sweep-type", "sweep_type", {"single", "double", "cycle"}),
             num(swept + "_start"), num(swept + "_stop"), num(swept + "_step"),
             val(flag_of(stepped + "_list"), stepped + "_list", ArgKind::NumberList,
                 "comma-separated volts to step through"),
             num("drain_compliance"), num("gate_compliance"), num("settle_ms"), num("wait_ms")});
    _add_autozero(sp);
    return sp;
}

Args retention_args() {
    Args sp;
    _add_common(sp);
    _add_one_channel(sp);
    add(sp, {num("v_prog", "program pulse amplitude, volts"),
             num("prog_width", "program pulse width, SECONDS"), num("v_read", "read bias, volts"),
             num("dt", "sample interval, seconds"), num("duration", "seconds"),
             sw("--three-terminal", "three_terminal"), channel("gate_channel"),
             num("gate_base_v"), num("gate_compliance")});
    _add_autozero(sp);
    return sp;
}

Args endurance_args() {
    Args sp;
    _add_common(sp);
    _add_one_channel(sp);
    add(sp, {num("set_width", "seconds"), num("reset_width", "seconds")});
    _add_pulse_flags(sp);
    return sp;
}

Args ltp_args() {
    Args sp;
    _add_common(sp);
    _add_one_channel(sp);
    add(sp, {integer("pot_count"), integer("dep_count"), num("pulse_width", "seconds"),
             word("--pulse-target", "pulse_target", {"drain", "gate"},
                  "which electrode carries the train")});
    _add_pulse_flags(sp);
    return sp;
}

Args sequence_args() {
    Args sp;
    _add_common(sp);
    add(sp, {val("--csv-in", "csv_in", ArgKind::Text, "the pulse sequence file to play", "PATH"),
             channel("read_channel"), num("v_read"),
             num("pulse_width", "default width, seconds; a file row may override it"),
             num("pulse_interval"), num("read_settle"), num("other_base_v"),
             num("compliance", "amps")});
    _add_autozero(sp);
    return sp;
}

Args epsc_args() {
    Args sp;
    // The channel keys here are "read_ch" and "gate_ch", not the "read_channel" and "gate_channel"
    // of other commands. Code that reads the record has to use the spelling of the command at
    // hand.
    _add_common(sp);
    add(sp, {channel("read_ch"), channel("gate_ch"), sw("--three-terminal", "three_terminal"),
             word("--pulse-on", "pulse_on", {"drain", "gate"}), num("v_read"), num("v_gate"),
             num("amp", "pulse amplitude, volts"), num("width", "pulse width, seconds"),
             num("start", "first pulse onset, seconds"), num("step", "tick, seconds"),
             num("duration", "trace length, seconds"),
             val("--delays", "delays", ArgKind::NumberList,
                 "comma-separated delta-t values, SECONDS"),
             integer("n_pulses"), num("wait", "pre-run hold, seconds"),
             num("compliance", "amps")});
    _add_autozero(sp);
    return sp;
}

// ---- Layout of usage and help ------------------------------------------------------

int columns_now(int columns) {
    // The sources are tried in order: a positive argument, then COLUMNS, then the terminal, then
    // 80. A COLUMNS value that does not parse, or lies outside 1 to 99999, is passed over instead
    // of being reported, and the upper bound keeps the cast to int in range.
    if (columns > 0) return columns;
    if (const char* env = std::getenv("COLUMNS")) {
        if (auto n = parse_integer(env); n && *n > 0 && *n < 100000) return static_cast<int>(*n);
    }
    winsize ws{};
    // The call fails when stdout is a pipe or a plain file, and a terminal may report zero
    // columns; both cases end at the fixed 80.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

bool is_letter(char c) {
    // The cast is needed because isalpha is undefined for negative values, which a plain char may
    // hold for bytes from 0x80 up. Those bytes count as letters, so words with non-ASCII letters
    // can break at hyphens too.
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Pieces of one word that a line may break between: after a hyphen with two
// letters before it (or letter, hyphen, letter) and a letter pair after it.
std::vector<std::string> word_pieces(const std::string& w) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // "machine-readable" gives "machine-" and "readable", the hyphen staying with the left piece.
    // "I-V" stays whole because just one letter stands before the hyphen, "delta-t" because just
    // one follows it, and "--json" because no letters come first. Joined together, the pieces give
    // back the word unchanged.
    for (std::size_t k = 1; k + 1 < w.size(); ++k) {
        if (w[k] != '-') continue;
        bool before = (k >= 2 && is_letter(w[k - 1]) && is_letter(w[k - 2])) ||
                      (k >= 3 && is_letter(w[k - 1]) && w[k - 2] == '-' && is_letter(w[k - 3]));
        bool after = is_letter(w[k + 1]) &&
                     ((k + 2 < w.size() && is_letter(w[k + 2])) ||
                      (k + 3 < w.size() && w[k + 2] == '-' && is_letter(w[k + 3])));
        if (before && after && k + 1 > start) {
            out.push_back(w.substr(start, k + 1 - start));
            start = k + 1;
        }
    }
    // The loop stops before the last character, so this remainder is non-empty for a non-empty
    // word, and a word without a break comes back as its single piece.
    out.push_back(w.substr(start));
    return out;
}

// Fills lines of at most `width` characters from the words of `text`,
// breaking only at blanks and at the hyphens word_pieces allows.
std::vector<std::string> wrap_text(const std::string& text, std::size_t width) {
    // The text is first cut into chunks, which are word pieces and single blanks, and lines are
    // then filled from those. Two neighbouring pieces of one word have no blank chunk between
    // them, so they rejoin seamlessly when both fit on a line.
    std::vector<std::string> chunks;
    std::string wordbuf;
    auto flush_word = [&] {
        if (wordbuf.empty()) return;
        for (auto& p : word_pieces(wordbuf)) chunks.push_back(p);
        wordbuf.clear();
    };
    bool pending_space = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            flush_word();
            // A blank is noted here and pushed when the next word starts. Runs of white space thus
            // shrink to one blank, leading white space is dropped because there are no chunks yet,
            // and trailing white space is dropped because no word follows.
            pending_space = !chunks.empty();
        } else {
            if (pending_space) {
                chunks.push_back(" ");
                pending_space = false;
            }
            wordbuf.push_back(c);
        }
    }
    flush_word();

    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < chunks.size()) {
        // The blank at which the previous line broke would otherwise indent this one. A blank
        // chunk has a word piece after it, so the step cannot run past the last chunk.
        if (chunks[i] == " " && !lines.empty()) ++i;
        std::string line;
        while (i < chunks.size() && line.size() + chunks[i].size() <= width) line += chunks[i++];
        // This case is a chunk too long for a line of its own. With width 5, "abcdefgh" puts
        // "abcde" on this line and leaves "fgh" in the chunk for the next pass. Taking at least
        // one character keeps the loop moving even when the width is 0.
        if (i < chunks.size() && chunks[i].size() > width && line.empty()) {
            std::size_t room = std::max<std::size_t>(width, 1);
            line += chunks[i].substr(0, room);
            chunks[i] = chunks[i].substr(room);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        // Empty or all-blank text produces no lines at all, so callers have to cope with an empty
        // result.
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) s += sep;
        s += parts[i];
    }
    return s;
}

std::string upper_key(const std::string& key) {
    std::string s = key;
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// `inner` between `open` and `close`. Appending, rather than adding to a
// literal, keeps g++ 12 from a false -Wrestrict alarm on the temporaries.
std::string enclosed(const char* open, const std::string& inner, const char* close) {
    std::string s(open);
    s += inner;
    s += close;
    return s;
}

std::string metavar_of(const ArgSpec& a) {
    // An explicit metavar wins. Otherwise a channel shows "{1,2}", a word flag its choices, such
    // as "{single,double,cycle}", and the rest the key in capitals, so --v-start is followed by
    // V_START. The channel text is for display; convert checks the range separately, and the two
    // must be kept in step.
    if (!a.metavar.empty()) return a.metavar;
    if (a.kind == ArgKind::Channel) return "{1,2}";
    if (a.kind == ArgKind::Word) return enclosed("{", join(a.words, ","), "}");
    return upper_key(a.key);
}

std::string subcommand_choices() {
    std::vector<std::string> names;
    for (const auto& s : cli_subcommands()) names.push_back(s.name);
    return enclosed("{", join(names, ","), "}");
}

// The usage parts of a parser's flags, mutually exclusive groups as one part.
std::vector<std::string> optional_parts(const Args& args) {
    // "[-h]" is written out by hand because help is not an ArgSpec; OptionTable adds it to the
    // parser in the same manner.
    std::vector<std::string> parts{"[-h]"};
    std::set<int> groups_done;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const ArgSpec& a = args[i];
        // The first member met prints its whole group, as in "[--autozero | --no-autozero]", and
        // later members are skipped. The inner loop searches the full list, so members need not
        // stand next to each other.
        if (a.group >= 0) {
            if (groups_done.count(a.group)) continue;
            groups_done.insert(a.group);
            std::vector<std::string> inner;
            for (const auto& b : args)
                if (b.group == a.group)
                    inner.push_back(b.kind == ArgKind::Switch ? b.flag : b.flag + " " + metavar_of(b));
            parts.push_back(enclosed("[", join(inner, " | "), "]"));
            continue;
        }
        parts.push_back(a.kind == ArgKind::Switch ? "[" + a.flag + "]"
                                                  : "[" + a.flag + " " + metavar_of(a) + "]");
    }
    return parts;
}

std::string format_usage(const std::string& prog, const std::vector<std::string>& opt_parts,
                         const std::vector<std::string>& pos_parts, int columns) {
    const std::string prefix = "usage: ";
    // The floor of 1 is applied before the cast; a negative difference turned into size_t would be
    // a huge width and switch off wrapping.
    const std::size_t text_width = static_cast<std::size_t>(std::max(columns - 2, 1));
    std::vector<std::string> all{prog};
    all.insert(all.end(), opt_parts.begin(), opt_parts.end());
    all.insert(all.end(), pos_parts.begin(), pos_parts.end());
    std::string usage = join(all, " ");
    // A usage that fits stays on one line. Otherwise the parts are spread over several lines, and
    // a part such as "[--port PORT]" is never split.
    if (prefix.size() + usage.size() <= text_width) return prefix + usage;

    auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent,
                         bool with_prefix) {
        std::vector<std::string> lines;
        std::vector<std::string> line;
        // Each part is counted with one separator, but the first on a line has none, so the count
        // starts one short. After "usage: " (7 characters) it starts at 6, and a 5-character first
        // part brings it to 12, which is the true length.
        std::size_t line_len = with_prefix ? prefix.size() - 1 : indent.size() - 1;
        for (const auto& part : parts) {
            // A part wider than the line is still placed when the line is empty. Without that test
            // an empty line would be emitted ahead of it.
            if (line_len + 1 + part.size() > text_width && !line.empty()) {
                lines.push_back(indent + join(line, " "));
                line.clear();
                line_len = indent.size() - 1;
            }
            line.push_back(part);
            line_len += part.size() + 1;
        }
        if (!line.empty()) lines.push_back(indent + join(line, " "));
        // The first line gives up its indent because "usage: " is put in front of it at the end,
        // and the program name is already its first part.
        if (with_prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
        return lines;
    };

    std::vector<std::string> lines;
    // Continuation lines hang under the first option as long as "usage: " and the program name
    // take at most three quarters of the width. At 80 columns the width is 78, so the limit is 58
    // characters. A longer name gets a line to itself, and the parts below it are indented by 7.
    if (prefix.size() + prog.size() <= 0.75 * static_cast<double>(text_width)) {
        std::string indent(prefix.size() + prog.size() + 1, ' ');
        std::vector<std::string> first{prog};
        if (!opt_parts.empty()) {
            first.insert(first.end(), opt_parts.begin(), opt_parts.end());
            lines = get_lines(first, indent, true);
            // Positional parts begin on a fresh line rather than filling up the last option line.
            // An empty list adds nothing.
            auto more = get_lines(pos_parts, indent, false);
            lines.insert(lines.end(), more.begin(), more.end());
        } else if (!pos_parts.empty()) {
            first.insert(first.end(), pos_parts.begin(), pos_parts.end());
            lines = get_lines(first, indent, true);
        } else {
            lines = {prog};
        }
    } else {
        std::string indent(prefix.size(), ' ');
        std::vector<std::string> parts = opt_parts;
        parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
        lines = get_lines(parts, indent, false);
        // When options and positionals do not fit on one line together, they are laid out again
        // separately so that the positionals start their own line.
        if (lines.size() > 1) {
            lines = get_lines(opt_parts, indent, false);
            auto more = get_lines(pos_parts, indent, false);
            lines.insert(lines.end(), more.begin(), more.end());
        }
        lines.insert(lines.begin(), prog);
    }
    return prefix + join(lines, "\n");
}

// One entry of a help section: the invocation, its help text and, for the
// sub-command list, the indented entries below it.
struct HelpItem {
    std::string invocation;
    std::string help;
    // One level of nesting is printed: format_help_text visits an item's sub entries but does not
    // look for entries below those.
    std::vector<HelpItem> sub;
};

struct HelpSection {
    std::string heading;
    std::vector<HelpItem> items;
};

std::string format_help_text(const std::string& usage, const std::string& description,
                             const std::vector<HelpSection>& sections, int columns) {
    // At 80 columns the width is 78 and the help column may be at most 24, leaving 54 characters
    // for help text. At 40 columns the limit drops to 18, which leaves 20. The lower bounds keep
    // every width positive on a very narrow terminal.
    const int width = std::max(columns - 2, 11);
    const int max_help_position = std::min(24, std::max(width - 20, 4));
    std::size_t max_len = 0;
    for (const auto& s : sections)
        for (const auto& it : s.items) {
            max_len = std::max(max_len, it.invocation.size() + 2);
            for (const auto& sub : it.sub) max_len = std::max(max_len, sub.invocation.size() + 2);
        }
    // The help column moves left when the invocations are short. If "-h, --help" is the longest,
    // with 10 characters, max_len is 12 and help starts at column 14: two blanks of indent, the
    // text, and two blanks of gap.
    const int help_position = std::min(static_cast<int>(max_len) + 2, max_help_position);
    const std::size_t help_width = static_cast<std::size_t>(std::max(width - help_position, 11));

    std::string out = usage + "\n\n";
    if (!description.empty()) {
        out += join(wrap_text(description, static_cast<std::size_t>(width)), "\n") + "\n\n";
    }
    auto format_item = [&](const HelpItem& it, int indent, std::string& dst) {
        // This is the room for the invocation once the indent and the two-blank gap are taken off.
        // It can fall below zero, as with help column 4 and indent 4, which is why the comparison
        // below is made on signed integers.
        const int action_width = help_position - indent - 2;
        std::string pad(static_cast<std::size_t>(indent), ' ');
        int indent_first = 0;
        if (it.help.empty()) {
            dst += pad + it.invocation + "\n";
            return;
        }
        // A short invocation is padded and its help begins on the same line, so the first help
        // line needs no indent. A long one takes a full line, and its help begins below at the
        // help column.
        if (static_cast<int>(it.invocation.size()) <= action_width) {
            std::string head = it.invocation;
            head.resize(static_cast<std::size_t>(action_width), ' ');
            dst += pad + head + "  ";
        } else {
            dst += pad + it.invocation + "\n";
            indent_first = help_position;
        }
        auto lines = wrap_text(it.help, help_width);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            int ind = i == 0 ? indent_first : help_position;
            dst += std::string(static_cast<std::size_t>(ind), ' ') + lines[i] + "\n";
        }
    };
    for (std::size_t s = 0; s < sections.size(); ++s) {
        if (s) out += "\n";
        out += sections[s].heading + ":\n";
        for (const auto& it : sections[s].items) {
            format_item(it, 2, out);
            for (const auto& sub : it.sub) format_item(sub, 4, out);
        }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // However the last section ended, the text finishes with exactly one newline.
    return out + "\n";
}

std::string invocation_of(const ArgSpec& a) {
    return a.kind == ArgKind::Switch ? a.flag : a.flag + " " + metavar_of(a);
}

const char* kHelpHelp = "show this help message and exit";
const char* kJsonHelp = "one machine-readable object on stdout; human output stays on stderr";

std::string main_usage(const std::string& prog, int columns) {
    // The global options are spelled out here, in main_help and in the main_args list of
    // parse_command_line. A new global flag has to be added in all three places.
    return format_usage(prog, {"[-h]", "[--json]"}, {subcommand_choices(), "..."}, columns);
}

std::string sub_prog(const SubcommandSpec& s) { return std::string(CLI_PROG) + " " + s.name; }

std::string sub_usage(const SubcommandSpec& s, int columns) {
    return format_usage(sub_prog(s), optional_parts(s.args), {}, columns);
}

std::string main_help(int columns) {
    // The entry has no help text, so format_item prints just the list in braces. The sub-commands
    // then follow beneath it with a deeper indent.
    HelpItem choices{subcommand_choices(), "", {}};
    for (const auto& s : cli_subcommands()) choices.sub.push_back({s.name, s.help, {}});
    std::vector<HelpSection> sections{
        {"positional arguments", {choices}},
        {"options", {{"-h, --help", kHelpHelp, {}}, {"--json", kJsonHelp, {}}}},
    };
    return format_help_text(main_usage(CLI_PROG, columns), CLI_DESCRIPTION, sections, columns);
}

std::string sub_help(const SubcommandSpec& s, int columns) {
    // The help entry is added by hand, as in optional_parts, and the flags follow in table order.
    // The empty description makes format_help_text leave out that paragraph.
    HelpSection opts{"options", {{"-h, --help", kHelpHelp, {}}}};
    for (const auto& a : s.args) opts.items.push_back({invocation_of(a), a.help, {}});
    return format_help_text(sub_usage(s, columns), "", {opts}, columns);
}

// ---- Reading the arguments -------------------------------------------------------------

// One parser level's view of its flags: the option texts in the order they
// were added ("-h" and "--help" first), each naming an action.
struct OptionTable {
    // action -1 is the help request; others index the flag list.
    std::vector<std::pair<std::string, int>> strings;
    const Args* args = nullptr;

    explicit OptionTable(const Args* a) : args(a) {
        strings.push_back({"-h", -1});
        strings.push_back({"--help", -1});
        // The stored number is the position in the flag list, and parse_sub uses it to index
        // s.args. The list must therefore not be reordered while a table built from it is in use.
        for (std::size_t i = 0; i < a->size(); ++i) strings.push_back({(*a)[i].flag, static_cast<int>(i)});
    }
    std::optional<int> exact(const std::string& s) const {
        // The help request is returned as -1, which is a found result; callers have to test
        // whether the optional holds a value, not the value itself.
        for (const auto& [str, idx] : strings)
            if (str == s) return idx;
        return std::nullopt;
    }
};

// Thrown by classify, convert and parse_sub with the bare message. parse_command_line catches it
// and adds the usage text and program name, so these functions need not know which level they
// serve.
struct UsageError {
    std::string message;
};

// How one argument reads at a parser level.
struct Classified {
    // Positional is the default, so classify can return an untouched object for anything that does
    // not read as an option.
    enum Kind { Positional, Known, Unknown } kind = Positional;
    int action = 0;                       // for Known
    std::string option;                   // the option text it matched
    // Holds text attached to the option, as in "--csv=out". For "--csv=" it is present but empty,
    // which still counts as a given value and differs from no value at all.
    std::optional<std::string> explicit_value;
};

bool is_negative_number(const std::string& s) {
    if (s.size() < 2 || s[0] != '-') return false;
    auto digits = [](const std::string& t) {
        return !t.empty() && std::all_of(t.begin(), t.end(),
                                         [](char c) { return c >= '0' && c <= '9'; });
    };
    std::string rest = s.substr(1);
    auto dot = rest.find('.');
    // Plain decimals pass, such as "-5", "-.5" and "-0.25". "-5." fails because no digit follows
    // the dot, and "-1e-3" fails because of the exponent, so the latter reads as an option unless
    // it is attached, as in --v-start=-1e-3.
    if (dot == std::string::npos) return digits(rest);
    std::string a = rest.substr(0, dot), b = rest.substr(dot + 1);
    return (a.empty() || digits(a)) && digits(b);
}

Classified classify(const OptionTable& table, const std::string& arg) {
    Classified c;
    if (arg.empty() || arg[0] != '-') return c;
    // A full match is tested before abbreviations. For the sequence command, "--csv" is also the
    // beginning of "--csv-in" and would be ambiguous without this step; the check on the text
    // before "=" does the same for "--csv=out".
    if (auto idx = table.exact(arg)) {
        c.kind = Classified::Known;
        c.action = *idx;
        c.option = arg;
        return c;
    }
    // A lone "-" counts as a value, not as an option.
    if (arg.size() == 1) return c;
    if (auto eq = arg.find('='); eq != std::string::npos) {
        std::string opt = arg.substr(0, eq);
        if (auto idx = table.exact(opt)) {
            c.kind = Classified::Known;
            c.action = *idx;
            c.option = opt;
            c.explicit_value = arg.substr(eq + 1);
            return c;
        }
    }
    // Unique-prefix abbreviations.
    std::vector<Classified> matches;
    if (arg.size() > 1 && arg[1] == '-') {
        std::string prefix = arg;
        std::optional<std::string> explicit_value;
        if (auto eq = arg.find('='); eq != std::string::npos) {
            prefix = arg.substr(0, eq);
            explicit_value = arg.substr(eq + 1);
        }
        // For iv, "--v-sta" finds --v-start alone, while "--v-st" finds --v-start, --v-stop and
        // --v-step and is refused. Adding a flag to a command can thus turn an abbreviation that
        // used to work into an error.
        for (const auto& [str, idx] : table.strings) {
            if (str.rfind(prefix, 0) == 0) {
                Classified m;
                m.kind = Classified::Known;
                m.action = idx;
                m.option = str;
                m.explicit_value = explicit_value;
                matches.push_back(m);
            }
        }
    } else {
        std::string short_prefix = arg.substr(0, 2);
        for (const auto& [str, idx] : table.strings) {
            if (str == short_prefix) {
                Classified m;
                m.kind = Classified::Known;
                m.action = idx;
                m.option = str;
                // Text stuck to a short option becomes its explicit value: "-hx" matches "-h" with
                // "x", which the callers then refuse because help takes no argument.
                m.explicit_value = arg.substr(2);
                matches.push_back(m);
            } else if (str.rfind(arg, 0) == 0) {
                Classified m;
                m.kind = Classified::Known;
                m.action = idx;
                m.option = str;
                matches.push_back(m);
            }
        }
    }
    if (matches.size() > 1) {
        std::vector<std::string> names;
        for (const auto& m : matches) names.push_back(m.option);
        throw UsageError{"ambiguous option: " + arg + " could match " + join(names, ", ")};
    }
    if (matches.size() == 1) return matches[0];
    // These two tests come after the option search, so they apply to text that matched no flag.
    // They let "--bias -0.5" take a negative value, and a quoted "-1, -2" pass as one value for
    // --vgs-list because of its blank. Without a blank, "-1,-2" reads as an option and has to be
    // attached with "=".
    if (is_negative_number(arg)) return c;
    if (arg.find(' ') != std::string::npos) return c;
    c.kind = Classified::Unknown;
    return c;
}

std::string action_name(const ArgSpec* a) { return a ? a->flag : "-h/--help"; }

std::string quoted_choices(const std::vector<std::string>& words) {
    std::vector<std::string> q;
    for (const auto& w : words) q.push_back(clipped(repr_string(w)));
    return join(q, ", ");
}

Record convert(const ArgSpec& a, const std::string& text) {
    // Messages carry the flag's full name from the table, so a user who typed an abbreviation sees
    // which flag it was taken for.
    const std::string name = "argument " + a.flag + ": ";
    switch (a.kind) {
    case ArgKind::Number: {
        auto v = parse_number(text);
        if (!v) throw UsageError{name + "invalid float value: " + clipped(repr_string(text))};
        return *v;
    }
    case ArgKind::Integer: {
        auto v = parse_integer(text);
        if (!v) throw UsageError{name + "invalid int value: " + clipped(repr_string(text))};
        return *v;
    }
    case ArgKind::Channel: {
        auto v = parse_integer(text);
        if (!v) throw UsageError{name + "invalid int value: " + clipped(repr_string(text))};
        // The range is checked after the integer parse so that the two mistakes read differently:
        // "x" is an invalid int value, while "3" is an invalid choice.
        if (*v != 1 && *v != 2)
            throw UsageError{name + "invalid choice: " + std::to_string(*v) + " (choose from 1, 2)"};
        return *v;
    }
    // The comparison is exact, with no abbreviations or change of case: "double" passes, "Double"
    // and "dbl" do not.
    case ArgKind::Word:
        if (std::find(a.words.begin(), a.words.end(), text) == a.words.end())
            throw UsageError{name + "invalid choice: " + clipped(repr_string(text)) + " (choose from " +
                             quoted_choices(a.words) + ")"};
        return text;
    case ArgKind::NumberList:
        try {
            // Starting from an array rather than a default record makes text without any numbers
            // come back as an empty list.
            Record list = Record::array();
            for (double v : _voltage_list(text)) list.push_back(v);
            return list;
        } catch (const ValueError& e) {
            // parse_command_line catches UsageError and HelpRequest around parse_sub, so a
            // ValueError has to be translated here to be reported like the other argument
            // mistakes.
            throw UsageError{name + e.what()};
        }
    case ArgKind::Text:
        return text;
    case ArgKind::Switch:
        break;
    }
    return a.switch_value;
}

// Thrown to drop the rest of the parse at the first help flag. Arguments are converted from left
// to right, so "iv -h --channel 3" prints the help, while "iv --channel 3 -h" reports the bad
// channel first.
struct HelpRequest {};

// Reads one sub-command's arguments into `args`; unknown ones go to `extras`.
void parse_sub(const SubcommandSpec& s, const std::vector<std::string>& argv, std::size_t from,
               Record& args, std::vector<std::string>& extras) {
    OptionTable table(&s.args);
    // Every argument is classified before any is acted on, because a flag has to know whether its
    // neighbour is a value. Entry k describes argv[from + k]. It also means that an ambiguous
    // abbreviation is reported even when -h stands before it.
    std::vector<Classified> cls;
    std::size_t dashdash = argv.size();
    for (std::size_t i = from; i < argv.size(); ++i) {
        if (argv[i] == "--") {
            // Classification ends here, so a flag directly before "--" finds no entry after it and
            // fails with "expected one argument".
            dashdash = i;
            break;
        }
        cls.push_back(classify(table, argv[i]));
    }
    std::map<int, int> group_seen;  // group -> action index already given
    for (std::size_t k = 0; k < cls.size(); ++k) {
        const std::string& arg = argv[from + k];
        const Classified& c = cls[k];
        if (c.kind == Classified::Positional || c.kind == Classified::Unknown) {
            // Leftovers are gathered instead of refused on the spot. A later -h can still print
            // the help, and a later bad value is reported in their place.
            extras.push_back(arg);
            continue;
        }
        const ArgSpec* a = c.action >= 0 ? &s.args[static_cast<std::size_t>(c.action)] : nullptr;
        if (!a) {
            if (c.explicit_value)
                throw UsageError{"argument -h/--help: ignored explicit argument " +
                                 clipped(repr_string(*c.explicit_value))};
            throw HelpRequest{};
        }
        Record value;
        if (a->kind == ArgKind::Switch) {
            if (c.explicit_value)
                throw UsageError{"argument " + action_name(a) + ": ignored explicit argument " +
                                 clipped(repr_string(*c.explicit_value))};
            value = a->switch_value;
        } else if (c.explicit_value) {
            value = convert(*a, *c.explicit_value);
        } else {
            // The next argument must read as a value, so "--csv --quiet" is an error and does not
            // write to a file called "--quiet". The extra step of k afterwards keeps the value
            // from being seen again as a leftover.
            if (k + 1 >= cls.size() || cls[k + 1].kind != Classified::Positional)
                throw UsageError{"argument " + action_name(a) + ": expected one argument"};
            value = convert(*a, argv[from + k + 1]);
            ++k;
        }
        if (a->group >= 0) {
            // Repeating the same flag is allowed, since the action number is equal. --autozero
            // followed by --no-autozero is refused, and the message names both.
            auto it = group_seen.find(a->group);
            if (it != group_seen.end() && it->second != c.action)
                throw UsageError{"argument " + a->flag + ": not allowed with argument " +
                                 s.args[static_cast<std::size_t>(it->second)].flag};
            group_seen[a->group] = c.action;
        }
        // The record already holds the global setting. Writing just true here keeps a --json given
        // before the sub-command from being undone.
        if (a->key == "json") {
            if (value.get<bool>()) args["json"] = true;
        } else {
            // A repeated flag overwrites its earlier value, so the last one counts. Apart from
            // "cmd", "json" and the default_false switches, a key appears in the record just when
            // its flag was given.
            args[a->key] = value;
        }
    }
    // After "--" everything is positional, and this command takes none.
    if (dashdash < argv.size())
        for (std::size_t i = dashdash + 1; i < argv.size(); ++i) extras.push_back(argv[i]);
}

}  // namespace

// ---- Public ------------------------------------------------------------------------------

const std::vector<SubcommandSpec>& cli_subcommands() {
    // Built on the first call and kept until the program ends, so pointers to its entries stay
    // valid. The argument builders run during this initialisation and must not call
    // cli_subcommands themselves, because re-entering it is undefined behaviour.
    static const std::vector<SubcommandSpec> table = {
        {"list", "Tamso instruments this machine can see", list_args()},
        {"iv", "run an I-V sweep", iv_args()},
        {"it", "hold a bias and sample current vs time", it_args()},
        {"fet-output", "Ids vs Vds, stepping Vgs", fet_args("vds", "vgs")},
        {"fet-transfer", "Ids vs Vgs, stepping Vds", fet_args("vgs", "vds")},
        {"retention", "program the state once, then watch it decay", retention_args()},
        {"endurance", "N cycles of SET, read, RESET, read", endurance_args()},
        {"ltp", "potentiation then depression train", ltp_args()},
        {"sequence", "play a pulse file, reading each pulse", sequence_args()},
        {"epsc", "EPSC / PPF delta-t sweep", epsc_args()},
    };
    return table;
}

const SubcommandSpec* find_subcommand(std::string_view name) {
    // Names must match in full, unlike flags: "fet" finds nothing. The result points into the
    // static table, so the caller must not delete it.
    for (const auto& s : cli_subcommands())
        if (s.name == name) return &s;
    return nullptr;
}

std::string cli_usage(const std::string& prog, int columns) {
    return main_usage(prog, columns_now(columns)) + "\n";
}

std::string cli_help(const std::string& subcommand, int columns) {
    // The width is settled once here, and the layout functions below receive the final number.
    columns = columns_now(columns);
    if (subcommand.empty()) return main_help(columns);
    const SubcommandSpec* s = find_subcommand(subcommand);
    // An unrecognised name gets the same text as an empty one, the main help, rather than an
    // error.
    return s ? sub_help(*s, columns) : main_help(columns);
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& argv, int columns) {
    // Nothing is printed and the process is not ended here; the outcome is handed back. Help fills
    // out with status 0, a usage error fills err with status 2, and a successful parse fills args.
    columns = columns_now(columns);
    ParsedCommandLine result;
    const SubcommandSpec* sub = nullptr;
    // Which level's usage heads an error: the sub-command's once it is known.
    auto fail = [&](const std::string& message, const SubcommandSpec* level) {
        result.status = 2;
        std::string usage = level ? sub_usage(*level, columns) : main_usage(CLI_PROG, columns);
        std::string prog = level ? sub_prog(*level) : std::string(CLI_PROG);
        result.err = usage + "\n" + prog + ": error: " + message + "\n";
        return result;
    };

    Args main_args{sw("--json", "json")};
    OptionTable main_table(&main_args);
    bool json = false;
    std::vector<std::string> extras;
    std::size_t i = 0;
    try {
        // After "--" the next argument is taken as the sub-command's name even if it begins with a
        // hyphen. A second "--" is then looked up as a name and refused.
        bool positional_only = false;
        for (; i < argv.size(); ++i) {
            const std::string& arg = argv[i];
            if (!positional_only && arg == "--") {
                positional_only = true;
                continue;
            }
            Classified c = positional_only ? Classified{} : classify(main_table, arg);
            if (c.kind == Classified::Unknown) {
                // The option is set aside and reported at the end, so a -h after the sub-command
                // still works. Its value is not recognised as such: in "--channel 1 iv" the "1" is
                // taken for the sub-command and refused.
                extras.push_back(arg);
                continue;
            }
            if (c.kind == Classified::Known) {
                if (c.action < 0) {
                    if (c.explicit_value)
                        throw UsageError{"argument -h/--help: ignored explicit argument " +
                                         clipped(repr_string(*c.explicit_value))};
                    result.status = 0;
                    result.out = main_help(columns);
                    return result;
                }
                if (c.explicit_value)
                    throw UsageError{"argument --json: ignored explicit argument " +
                                     clipped(repr_string(*c.explicit_value))};
                // The table has a single flag, so any known action that is not help must be
                // --json. A second global flag would need a test of c.action here.
                json = true;
                continue;
            }
            // The first positional argument names the sub-command and ends this loop with i still
            // on it. What follows is read by parse_sub against that command's own flags.
            sub = find_subcommand(arg);
            if (!sub) {
                std::vector<std::string> names;
                for (const auto& s : cli_subcommands()) names.push_back(s.name);
                throw UsageError{"argument cmd: invalid choice: " + clipped(repr_string(arg)) +
                                 " (choose from " + quoted_choices(names) + ")"};
            }
            break;
        }
    } catch (const UsageError& e) {
        return fail(e.message, nullptr);
    }
    if (!sub) return fail("the following arguments are required: cmd", nullptr);

    Record args = Record::object();
    // The defaults and the global --json are written before parse_sub runs, so that the flags it
    // reads can replace them. In the other order a given --dry-run would be reset to false.
    args["cmd"] = sub->name;
    args["json"] = json;
    for (const auto& a : sub->args)
        if (a.default_false) args[a.key] = false;
    try {
        parse_sub(*sub, argv, i + 1, args, extras);
    } catch (const HelpRequest&) {
        result.status = 0;
        result.out = sub_help(*sub, columns);
        return result;
    } catch (const UsageError& e) {
        return fail(e.message, sub);
    }
    // Leftovers from both levels are reported together, after the sub-command has parsed without
    // error. They are headed by the main usage, even when they stood behind the sub-command.
    if (!extras.empty()) return fail("unrecognized arguments: " + join(extras, " "), nullptr);
    // The record is handed over at this last step, so no failed parse returns a half-filled one.
    result.args = std::move(args);
    return result;
}

// ---- The list type -------------------------------------------------------------------------

namespace {

// Length of the UTF-8 sequence at `pos` and its code point (a stray byte
// counts as one character that is no white space).
std::pair<char32_t, std::size_t> next_char(std::string_view s, std::size_t pos) {
    // The position must lie inside the text, as the loop in _voltage_list ensures. For the bytes
    // C2 A0 the length is 2; the first gives 2, and 2 shifted by six bits plus 0x20 makes 0xA0,
    // the no-break space.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3
                                  : (b0 & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end of the text, or one with a wrong following byte, counts as the
    // replacement character with length 1. The caller thus moves on by a single byte and can
    // resume at the next valid character.
    if (pos + n > s.size()) return {0xFFFD, 1};
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, n};
}

}  // namespace

std::vector<double> _voltage_list(std::string_view text) {
    std::vector<double> out;
    std::string piece;
    auto flush = [&] {
        // Empty pieces are skipped, so runs of separators and separators at either end do no harm:
        // "1, 2,,3" gives 1, 2 and 3, and empty text gives an empty list.
        if (piece.empty()) return;
        auto v = parse_number(piece);
        // The message quotes the whole text, not just the piece that failed, so the user sees the
        // argument as it was typed.
        if (!v) throw ValueError(clipped(repr_string(text)) + " is not a list of voltages");
        out.push_back(*v);
        piece.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        auto [cp, n] = next_char(text, pos);
        if (cp == ',' || is_unicode_space(cp)) {
            flush();
        } else {
            // The original bytes are copied rather than the decoded character, so parse_number
            // sees exactly what was written, malformed bytes included.
            piece.append(text.substr(pos, n));
        }
        pos += n;
    }
    // The last number has no separator behind it and would be lost without this call.
    flush();
    return out;
}

}  // namespace tamso
