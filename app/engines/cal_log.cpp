/*
 * Appends one CSV row per calibration to a history file and keeps that file's header in step with
 * the present columns. append picks the location, append_to opens the folder, lets migrate_in
 * rewrite an outdated file, then adds the row that build_row makes. Reading, rewriting and
 * appending all go through one open folder handle, so they act on the same folder even if its path
 * changes meanwhile. Failures on the way to a file come back as text, which lets append move on to
 * a second location. Two mutexes guard the shared state: one the configured paths, the other the
 * hooks.
 */
#include "engines/cal_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "core/safe_dir.hpp"

namespace fs = std::filesystem;

namespace tamso::cal_log {

const char* const HEADER_NOTE =
    "# Tamso calibration history. One row per completed Calibrate. fw_uptime_s is the firmware "
    "uptime at cal time -- a small value means the front end had not warmed up and the stored zero "
    "will drift.";

// The order here is the file format: build_row pushes its cells in this order, and migrate_in
// compares a file's header with this list to decide on a rewrite. The note column must stay last,
// because migrate_in puts the values of dropped columns into the last cell.
const std::vector<std::string>& FIELDS() {
    static const std::vector<std::string> f{
        "t_iso",      "fw_uptime_s", "temp_C",    "serial",   "fw_version", "cold",
        "converged",  "iterations",  "duration_s", "baseline_nA", "zero_A_nA", "zero_B_nA",
        "n_averaged", "fail_reason", "cal_status", "note"};
    return f;
}

namespace {

const char* const CRLF = "\r\n";

// Guards g_primary and g_fallback. While either is unset, default_path or user_path works out a
// location itself.
std::mutex g_loc_m;
std::optional<std::string> g_primary, g_fallback;

// The file's lines, each with its own line end (LF, CR LF or a lone CR).
std::vector<std::string> split_keep_ends(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') {
            std::size_t end = i + 1;
            if (s[i] == '\r' && end < s.size() && s[end] == '\n') ++end;
            out.push_back(s.substr(start, end - start));
            start = end;
            // The loop's own increment then lands on the first character after the line end, so a
            // CR LF pair is not split twice. For example "a\r\nb" gives "a\r\n" and "b".
            i = end - 1;
        }
    }
    // A last line without a line end is kept as it stands; text that ends in a line end adds no
    // empty line.
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

bool is_comment(const std::string& line) { return !line.empty() && line[0] == '#'; }

std::mutex g_hook_m;
std::function<void()> g_after_open;
std::function<void()> g_before_new;

// The hook is copied under the lock and run after the lock is released, so a hook may itself call
// the setters below without deadlocking on g_hook_m.
void call_hook(const std::function<void()>& which) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(g_hook_m);
        hook = which;
    }
    if (hook) hook();
}

// The history's folder, opened by descriptor (core/safe_dir: no link on the
// way, no folder another user can change), and the file's name in it.
struct Place {
    safe_dir::Dir dir;
    std::string name;
};

std::optional<Place> open_place(const std::string& path, bool make, std::string& why) {
    const fs::path p(path);
    const std::string name = p.filename().string();
    // These names would point at a folder or at nothing, so they are turned down before any folder
    // is opened or made.
    if (name.empty() || name == "." || name == "..") {
        why = "not a file name";
        return std::nullopt;
    }
    auto dir = safe_dir::open_private(p.has_parent_path() ? p.parent_path().string() : ".", make, &why);
    if (!dir) return std::nullopt;
    // Runs once the folder is held open but before the file in it is read, the point at which a
    // change to the path no longer alters which folder is used.
    call_hook(g_after_open);
    return Place{std::move(*dir), name};
}

// Removes what holds `name` in the folder after a failed rewrite (a folder
// only when it is empty); failures are ignored.
void remove_in(const safe_dir::Dir& dir, const std::string& name) {
    // Linux reports EISDIR when unlinkat without AT_REMOVEDIR meets a folder, while POSIX names
    // EPERM; either one leads to the second attempt.
    if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
        ::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR);
}

// NaN and infinity become an empty cell, so the numeric columns hold either a finite number or
// nothing.
std::string real_cell(double v) { return std::isfinite(v) ? fmt_repr(v) : std::string(); }

// Local time without a zone offset, such as 2024-03-05T14:07:09; its 19 characters fit the buffer
// with room to spare.
std::string local_iso_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// Goes up two levels from the running program: /opt/app/bin/tool gives /opt/app/data/cal_log.csv.
// The throw is caught in append, which then turns to the user's own location.
std::string exe_parent_data() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) throw Error("the program's folder cannot be resolved");
    return (exe.parent_path().parent_path() / "data" / "cal_log.csv").string();
}

// Cells must be pushed in the order of FIELDS(), since nothing ties a value to its column but its
// position. Without a result the measurement cells stay empty, but converged is still written as
// 0, so a 0 there covers both a run that did not converge and one that gave no result.
std::vector<std::string> build_row(const std::optional<ZeroResult>& result, const AppendArgs& a) {
    const std::optional<double> up = uptime_s(a.cal_status);
    std::vector<std::string> row;
    row.push_back(local_iso_now());
    row.push_back(up ? real_cell(*up) : "");
    row.push_back(a.temp_c ? real_cell(round_half_even(*a.temp_c, 2)) : "");
    row.push_back(a.serial);
    row.push_back(a.fw_version);
    // The comparison uses the uptime already rounded to a tenth of a second. With cold_s at 600,
    // an uptime of 599.96 s has become 600.0 and is marked 0. An unknown uptime leaves the cell
    // empty rather than claiming warm or cold.
    row.push_back(up ? (*up < a.cold_s ? "1" : "0") : "");
    row.push_back(result && result->converged ? "1" : "0");
    row.push_back(result ? std::to_string(result->iterations) : "");
    row.push_back(result ? real_cell(result->duration_s) : "");
    row.push_back(result ? real_cell(result->baseline_nA) : "");
    const auto zeros = result ? _channel_zeros(result->settled_nA)
                              : std::pair<std::optional<double>, std::optional<double>>{};
    row.push_back(zeros.first ? real_cell(*zeros.first) : "");
    row.push_back(zeros.second ? real_cell(*zeros.second) : "");
    row.push_back(result ? std::to_string(result->n_averaged) : "");
    row.push_back(result && result->fail_reason ? *result->fail_reason : "");
    row.push_back(a.cal_status);
    row.push_back(a.note);
    return row;
}

// True when the text holds no header line: nothing but comment and blank lines.
bool lacks_header(const std::string& text) {
    for (const auto& line : split_keep_ends(text))
        if (!is_comment(line) && !parse_line(line).empty()) return false;
    return true;
}

bool ends_in_line_end(const std::string& text) {
    return text.empty() || text.back() == '\n' || text.back() == '\r';
}

// The migration in an open folder, given the file's bytes and permission
// bits; the new text when the file was rewritten.
std::optional<std::string> migrate_in(const Place& at, const std::string& text, mode_t mode);

// Returns the path of the file that took the row, or nothing with the reason in why. Exceptions
// thrown inside are turned into that reason too, so the caller can go on to another location.
std::optional<std::string> append_to(const std::optional<ZeroResult>& result, const AppendArgs& a,
                                     const std::string& path, std::string& why) {
    try {
        std::string no;
        const auto at = open_place(path, true, no);
        if (!at) throw Error(no);
        safe_dir::FileRead file = safe_dir::read_file(at->dir, at->name);
        if (file.exists && file.error)
            throw Error(file.error == ELOOP ? at->name + " is a link" : at->name + ": " + std::strerror(file.error));
        // Migration comes first, and its new text replaces the bytes read earlier, so the header
        // checks below judge what the file holds now. When migrate_in returns nothing, the file
        // stands as it was and the row is still appended.
        if (file.exists && !file.bytes.empty())
            if (auto rewritten = migrate_in(*at, file.bytes, file.mode)) file.bytes = std::move(*rewritten);
        const bool is_new = !file.exists || file.bytes.empty();
        // A file of comment lines alone gets its header before its first row.
        const bool header = is_new || lacks_header(file.bytes);
        // A comment-only file may end without a line end, as in "# note"; the header would then
        // continue that comment and be read as part of it.
        const bool needs_break = !is_new && header && !ends_in_line_end(file.bytes);
        const std::vector<std::string> row = build_row(result, a);

        std::string out;
        if (is_new) {
            out += HEADER_NOTE;
            out += NL;
        }
        if (needs_break) out += NL;
        if (header) out += format_row(FIELDS()) + CRLF;
        out += format_row(row) + CRLF;

        // Never through a link, and a new file never over a name that
        // appeared meanwhile.
        if (!file.exists) call_hook(g_before_new);
        const int fd = file.exists ? safe_dir::open_append(at->dir, at->name)
                                   : safe_dir::create_file(at->dir, at->name, 0644);
        if (fd < 0) throw Error(errno == ELOOP ? at->name + " is a link" : at->name + ": " + std::strerror(errno));
        const bool wrote = safe_dir::write_all(fd, out);
        // Saved before close, which may set errno itself. The throw below uses this value when the
        // write failed and the fresh errno when only the close did; a failed close counts as a
        // failed append because it can report a delayed write error.
        const int err = errno;
        const bool closed = ::close(fd) == 0;
        if (!wrote || !closed) throw Error(std::strerror(wrote ? errno : err));
        return at->dir.file_path(at->name);
    } catch (const std::exception& e) {
        why = e.what();
        return std::nullopt;
    } catch (...) {
        why = "unknown failure";
        return std::nullopt;
    }
}

// The folder of a history file, for naming it when it is passed over.
std::string folder_of(const std::string& path) {
    const fs::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

}  // namespace

namespace detail {
void set_after_folder_opened(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(g_hook_m);
    g_after_open = std::move(hook);
}

void set_before_new_file(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(g_hook_m);
    g_before_new = std::move(hook);
}

// Passing no value for either location clears it, and the built-in lookup in default_path or
// user_path applies again.
void set_locations(std::optional<std::string> primary, std::optional<std::string> fallback) {
    std::lock_guard<std::mutex> g(g_loc_m);
    g_primary = std::move(primary);
    g_fallback = std::move(fallback);
}
}  // namespace detail

void set_default_folder(const std::string& folder) {
    std::lock_guard<std::mutex> g(g_loc_m);
    g_primary = (fs::path(folder) / "cal_log.csv").string();
}

// The lock covers only the read of the configured path and is released before the program's folder
// is looked up. That lookup can throw, so callers need to be ready for it.
std::string default_path() {
    {
        std::lock_guard<std::mutex> g(g_loc_m);
        if (g_primary) return *g_primary;
    }
    return exe_parent_data();
}

// A configured fallback wins, then LOCALAPPDATA, then HOME; a variable that is set but empty
// counts as unset. Without any of them there is no user location, and append has nowhere further
// to try.
std::optional<std::string> user_path() {
    {
        std::lock_guard<std::mutex> g(g_loc_m);
        if (g_fallback) return *g_fallback;
    }
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local) return (fs::path(local) / "TamsoIVVantor" / "data" / "cal_log.csv").string();
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return (fs::path(home) / ".tamso_iv_vantor" / "data" / "cal_log.csv").string();
}

// Reads the uptime from a status with exactly one comma, in milliseconds, and gives seconds to one
// decimal: "DONE,123456" becomes 123.5. A status with a second comma, such as "DONE,1,2", or with
// a number that is not finite gives nothing, which leaves both the uptime and cold cells empty.
std::optional<double> uptime_s(const std::optional<std::string>& cal_status) {
    if (!cal_status || cal_status->rfind("DONE", 0) != 0) return std::nullopt;
    const std::size_t comma = cal_status->find(',');
    if (comma == std::string::npos) return std::nullopt;
    const std::string rest = cal_status->substr(comma + 1);
    if (rest.find(',') != std::string::npos) return std::nullopt;
    const auto ms = parse_number(rest);
    if (!ms || !std::isfinite(*ms)) return std::nullopt;
    return round_half_even(*ms / 1000.0, 1);
}

namespace {

// The milliseconds of a "DONE,<ms>" status, exactly as the unit counted them
// (uptime_s rounds them for the file); none for any other reply.
std::optional<double> done_ms(const std::string& status) {
    if (status.rfind("DONE,", 0) != 0) return std::nullopt;
    const std::string rest = status.substr(5);
    if (rest.find(',') != std::string::npos) return std::nullopt;
    const auto ms = parse_number(rest);
    if (!ms || !std::isfinite(*ms) || *ms < 0.0) return std::nullopt;
    return ms;
}

}  // namespace

// Returns the reason why the calibration cannot be taken as done, or nothing when it can. An E603
// entry among the errors decides first; otherwise the count in the later status must be greater
// than the one read before the request.
std::optional<std::string> calibration_not_done(const std::string& before, const std::string& after,
                                                const std::vector<std::string>& errors) {
    for (const std::string& e : errors)
        if (e.rfind("E603", 0) == 0) return "the instrument refused the calibration (" + e + ")";
    const auto now = done_ms(after);
    // A reply of another form may be another query's: it is not repeated.
    if (!now) return std::string("the instrument's calibration status names no calibration");
    const auto earlier = done_ms(before);
    // An equal count means the status still names the earlier run: "DONE,5000" before and after is
    // turned down, while "DONE,90000" after it passes. The unrounded milliseconds matter here,
    // since two counts less than a tenth of a second apart could round to the same uptime. If the
    // earlier status held no count there is nothing to compare, and the later one is accepted.
    if (earlier && *now <= *earlier)
        return "the instrument's calibration status (" + after +
               ") names its calibration from before this one was asked";
    return std::nullopt;
}

std::pair<std::optional<double>, std::optional<double>> _channel_zeros(
    const std::vector<std::pair<int, double>>& settled) {
    if (settled.empty()) return {};
    std::vector<std::pair<std::string, double>> by_text;
    for (const auto& [k, v] : settled) by_text.emplace_back(std::to_string(k), v);
    // Keys are ordered as text, not as numbers, so of channels 2 and 10 the value of 10 comes
    // first because "10" sorts before "2". The sort is stable, so entries with equal keys keep the
    // order they were given in.
    std::stable_sort(by_text.begin(), by_text.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::pair<std::optional<double>, std::optional<double>> out;
    out.first = by_text[0].second;
    if (by_text.size() > 1) out.second = by_text[1].second;
    return out;
}

// Splits one CSV line into cells, stopping at the first line end outside quotes. A line with
// nothing before its end gives no cells at all, which lacks_header and migrate_in use as the test
// for a blank line; a single comma gives two empty cells.
std::vector<std::string> parse_line(const std::string& line) {
    std::vector<std::string> cells;
    std::string cur;
    bool in_quotes = false, at_start = true, any = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_quotes) {
            if (c == '"') {
                // Two quotes in a row inside a quoted cell stand for one, the reverse of what
                // format_row writes.
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    cur += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                cur += c;  // a quoted cell still open at the line end keeps it
            }
            continue;
        }
        if (c == '\r' || c == '\n') break;
        any = true;
        if (c == ',') {
            cells.push_back(cur);
            cur.clear();
            at_start = true;
            continue;
        }
        // A quote opens a quoted cell only as the cell's first character; in a"b it is kept as
        // plain text.
        if (c == '"' && at_start) {
            in_quotes = true;
            at_start = false;
            continue;
        }
        cur += c;
        at_start = false;
    }
    if (any) cells.push_back(cur);
    return cells;
}

// Joins cells with commas and adds no line end; callers append CRLF. Only a cell holding a comma,
// quote or line end is quoted, with inner quotes doubled: say "hi" becomes "say ""hi""".
std::string format_row(const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t k = 0; k < cells.size(); ++k) {
        if (k) out += ',';
        const std::string& c = cells[k];
        if (c.find_first_of(",\"\r\n") == std::string::npos) {
            out += c;
            continue;
        }
        out += '"';
        for (char ch : c) {
            if (ch == '"') out += '"';
            out += ch;
        }
        out += '"';
    }
    return out;
}

namespace {

std::optional<std::string> migrate_in(const Place& at, const std::string& text, mode_t mode) {
    // Text that is not valid UTF-8 is left untouched instead of being rewritten from a doubtful
    // reading.
    if (text.empty() || !is_valid_utf8(text)) return std::nullopt;

    std::vector<std::string> notes, body;
    for (auto& line : split_keep_ends(text)) (is_comment(line) ? notes : body).push_back(line);
    // The header is the first body line that holds cells: a blank line above
    // it is not taken for a header of one empty column.
    std::size_t h = 0;
    while (h < body.size() && parse_line(body[h]).empty()) ++h;
    if (h == body.size()) return std::nullopt;
    const std::vector<std::string> old_fields = parse_line(body[h]);
    const auto& fields = FIELDS();
    // A file with the present header is not rewritten. The caller gets the same empty answer here
    // as after a failed rewrite, and in both cases the file keeps its old content.
    if (old_fields == fields) return std::nullopt;

    std::vector<std::vector<std::string>> rows;
    for (std::size_t k = h + 1; k < body.size(); ++k) {
        const std::vector<std::string> vals = parse_line(body[k]);
        if (vals.empty()) continue;
        // A failed rewrite does not stop append_to from adding a row in the present layout below
        // an old header. A row with as many cells as FIELDS() is therefore read by the present
        // names, and other rows by the names in the file's header.
        const std::vector<std::string>& names = vals.size() == fields.size() ? fields : old_fields;
        std::map<std::string, std::string> cell;
        std::vector<std::string> extra;
        const std::size_t m = std::min(names.size(), vals.size());
        // Cells are matched by name, so reordered columns land in the right place. Columns the old
        // file lacked come out empty.
        for (std::size_t j = 0; j < m; ++j) cell[names[j]] = vals[j];
        for (std::size_t j = 0; j < m; ++j) {
            const bool known = std::find(fields.begin(), fields.end(), names[j]) != fields.end();
            // A value from a column that no longer exists is kept in the note: a cell 3 under an
            // old column gain turns a note "ok" into "ok; gain=3". Empty cells of such columns are
            // dropped.
            if (!known && !vals[j].empty()) extra.push_back(names[j] + "=" + vals[j]);
        }
        std::vector<std::string> row;
        for (const auto& f : fields) {
            auto it = cell.find(f);
            row.push_back(it == cell.end() ? "" : it->second);
        }
        if (!extra.empty()) {
            std::string note = row.back();
            for (const auto& e : extra) note += (note.empty() ? "" : "; ") + e;
            row.back() = note;
        }
        rows.push_back(std::move(row));
    }

    // The rewrite is made beside the file under a name of its own, which
    // is replaced, never written through, and takes the file's permissions,
    // then takes the file's place in one rename.
    const std::string tmp = at.name + ".migrating";
    std::string out;
    if (notes.empty()) {
        out += HEADER_NOTE;
        out += NL;
    } else {
        // Comment lines are gathered above the header wherever they stood. One that does not end
        // in LF gets a line end added, so the header cannot run on from it.
        for (const auto& n : notes) out += n.back() == '\n' ? n : n + NL;
    }
    out += format_row(fields) + CRLF;
    for (const auto& r : rows) out += format_row(r) + CRLF;
    const int fd = safe_dir::replace_file(at.dir, tmp, 0600);
    // The file starts with owner-only access and takes the history's own permissions only after
    // its content is written. Each step runs only if the one before it worked, and a failed close
    // also blocks the rename, so an incomplete copy does not replace the history.
    bool ok = fd >= 0 && safe_dir::write_all(fd, out) && ::fchmod(fd, mode) == 0;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (ok && ::renameat(at.dir.fd(), tmp.c_str(), at.dir.fd(), at.name.c_str()) == 0) return out;
    remove_in(at.dir, tmp);
    return std::nullopt;
}

}  // namespace

// Brings an existing file up to date without adding a row. It does not ask for a missing folder to
// be made, and it gives up silently on an unreadable or empty file; the outcome is not reported.
void _migrate_if_header_is_stale(const std::string& path) {
    std::string why;
    const auto at = open_place(path, false, why);
    if (!at) return;
    const safe_dir::FileRead file = safe_dir::read_file(at->dir, at->name);
    if (!file.exists || file.error || file.bytes.empty()) return;
    migrate_in(*at, file.bytes, file.mode);
}

// An explicit path is the only one tried. Otherwise the default location comes first and the
// user's own is used when that fails. The returned path tells where the row went; passed_over can
// be filled even on success, while failure is set only when no file took the row.
std::optional<std::string> append(const std::optional<ZeroResult>& result, const AppendArgs& args,
                                  std::string* failure, std::vector<std::string>* passed_over) {
    std::string why;
    std::optional<std::string> written;
    // A file that took no row: its failure, and its folder named with why.
    const auto missed = [&](const std::string& path, const std::string& reason) {
        if (!why.empty()) why += "; ";
        why += path + ": " + reason;
        if (passed_over) passed_over->push_back(folder_of(path) + " (" + reason + ")");
    };
    if (args.path && !args.path->empty()) {
        std::string no;
        written = append_to(result, args, *args.path, no);
        if (!written) missed(*args.path, no);
    } else {
        std::string first;
        try {
            first = default_path();
        } catch (const std::exception& e) {
            // first stays empty, so the default location is skipped and the fallback is tried. No
            // folder is known at this point, so passed_over gets no entry for it.
            why = e.what();
        }
        if (!first.empty()) {
            std::string no;
            written = append_to(result, args, first, no);
            if (!written) missed(first, no);
        }
        if (!written) {
            std::optional<std::string> second;
            try {
                second = user_path();
            } catch (...) {
            }
            // When both locations are the same path, a second try would only repeat the failure
            // and list it twice.
            if (second && *second != first) {
                std::string no;
                written = append_to(result, args, *second, no);
                if (!written) missed(*second, no);
            }
        }
    }
    if (!written && failure) *failure = why;
    return written;
}

}  // namespace tamso::cal_log
