// The collecting reporter, the points CSV and the sidecar of a command-line run.
#include "cli/cli_output.hpp"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "cli/cli_checks.hpp"
#include "cli/cli_runner.hpp"
#include "cli/cli_defaults.hpp"
#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "core/safe_dir.hpp"

namespace tamso {

void CollectingReporter::point(const PointRecord& pt) {
    points.append(pt);
    if (partial) partial->point(pt);
    inner.point(pt);
}
void CollectingReporter::sweep_started(std::int64_t sweep) {
    if (partial) partial->flush();
    inner.sweep_started(sweep);
}
void CollectingReporter::progress(std::int64_t current, std::int64_t total) {
    inner.progress(current, total);
}
void CollectingReporter::error(const std::string& message) {
    errors.push_back(message);
    if (partial) partial->flush();
    inner.error(message);
}
void CollectingReporter::info(const std::string& message) { inner.info(message); }

bool is_current_column(const std::string& name) {
    return name == "i" || name == "ids" || name == "ig" || name == "g" ||
           name.rfind("i_", 0) == 0 || name.rfind("g_", 0) == 0;
}

namespace {

// A text cell as CSV requires: quoted, with its quotes doubled, when it
// holds a comma, a double quote or a line break.
std::string csv_text(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

}  // namespace

std::string csv_cell(const std::string& column, const Record& v) {
    const bool current = is_current_column(column);
    if (v.is_number_float() || (current && v.is_number())) {
        const double d = v.get<double>();
        return current ? fmt_exp(d, 12) : fmt_fixed(d, 9);
    }
    if (v.is_number_integer()) return v.dump();
    if (v.is_boolean()) return py_bool(v.get<bool>());
    if (v.is_null()) return "None";
    if (v.is_string()) return csv_text(v.get<std::string>());
    return csv_text(plain_value(v));
}

namespace {

// The points CSV on its way to a named path, as the path leads
// (safe_dir::open_named, so that another user's link in a folder others
// can change is refused): a regular file, or nothing yet, is written as a
// ReplacingFile (an earlier file is replaced only by a whole CSV and keeps
// its owner, mode, ACL and other names); a pipe or a device is opened once,
// when the text is ready, and takes it directly, never emptied; a
// descriptor of this process (/dev/stdout, /dev/fd/N) is written through
// at its own offset, as the shell set it up (`>> log` appends). A pipe
// without a reader is waited for, said once through `say`; a stop signal
// ends the wait (KeyboardInterrupt, while the console interrupt is
// installed).
class CsvTarget {
public:
    CsvTarget(const std::string& path, const std::function<void(const std::string&)>& say) : path_(path) {
        std::string why;
        auto place = safe_dir::open_named(path, &why);
        if (!place) throw Error("cannot write " + path + ": " + why);
        if (place->descriptor) {
            fd_ = *place->descriptor;
            const int flags = ::fcntl(fd_, F_GETFL);
            if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) fail(EBADF);
            return;
        }
        const int dir = place->folder.fd();
        struct stat st {};
        const bool there = ::fstatat(dir, place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!there || S_ISREG(st.st_mode)) {
            file_.emplace(path);
            return;
        }
        if (S_ISDIR(st.st_mode)) fail(EISDIR);
        if (S_ISCHR(st.st_mode)) {
            fd_ = ::openat(dir, place->name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
            if (fd_ < 0) fail(errno);
            own_fd_ = true;
            return;
        }
        if (!S_ISFIFO(st.st_mode)) fail(EINVAL);
        // A pipe opens for writing only once a reader has it open: asked
        // without blocking, so that the wait can be said and stopped.
        for (bool said = false;;) {
            fd_ = ::openat(dir, place->name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd_ >= 0) break;
            if (errno != ENXIO) fail(errno);
            if (!said && say) say("waiting for a reader at " + path);
            said = true;
            interruptible_sleep(FIFO_POLL_S);
        }
        own_fd_ = true;
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
    ~CsvTarget() {
        if (own_fd_ && fd_ >= 0) ::close(fd_);
    }
    CsvTarget(const CsvTarget&) = delete;
    CsvTarget& operator=(const CsvTarget&) = delete;

    void add(const std::string& line) {
        buf_ += line;
        buf_ += '\n';
        if (buf_.size() >= 1 << 16) flush();
    }
    // The whole text is written: it takes the path's place.
    void commit() {
        flush();
        if (file_) return file_->commit();
        if (own_fd_) {
            const int fd = fd_;
            fd_ = -1;
            if (::close(fd) != 0) fail(errno);
        }
    }

private:
    // How often a pipe without a reader is asked again.
    static constexpr double FIFO_POLL_S = 0.1;

    void flush() {
        if (file_) {
            file_->write(buf_);
        } else if (!safe_dir::write_all(fd_, buf_)) {
            // A reader that has gone stops the command as an interrupt.
            raise_write_failure("cannot write " + path_ + ": " + std::strerror(errno));
        }
        buf_.clear();
    }
    [[noreturn]] void fail(int e) const { throw Error("cannot write " + path_ + ": " + std::strerror(e)); }

    std::string path_;
    std::optional<ReplacingFile> file_;
    int fd_ = -1;
    bool own_fd_ = false;
    std::string buf_;
};

// The CSV of `n` points: the column names from the first point's keys, and
// for point r and column name k, has(r, k) and cell(r, k).
template <class Keys, class Has, class Cell>
void write_points_csv(const std::string& path, std::ostream* stream, std::size_t n,
                      const Keys& first_keys, const Has& has, const Cell& cell,
                      const std::function<void(const std::string&)>& say = {}) {
    std::vector<std::string> columns;
    if (n > 0) columns = csv_columns(first_keys());
    std::optional<CsvTarget> file;
    if (!stream) file.emplace(path, say);
    auto put = [&](const std::string& line) {
        if (file) return file->add(line);
        errno = 0;
        *stream << line << '\n';
        if (!*stream) raise_write_failure("cannot write the output");  // a closed pipe stops as an interrupt
    };
    std::string header;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c) header += ',';
        header += csv_text(columns[c]);
    }
    put(header);
    std::string line;
    for (std::size_t r = 0; r < n; ++r) {
        line.clear();
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (!has(r, c, columns[c]))
                throw Error("point " + std::to_string(r) + " has no '" + columns[c] + "'");
            if (c) line += ",";
            line += csv_cell(columns[c], cell(r, c, columns[c]));
        }
        put(line);
    }
    if (file) file->commit();
}

}  // namespace

std::vector<std::string> csv_columns(const std::vector<std::string>& first) {
    std::vector<std::string> columns;
    for (const auto& name : CSV_ORDER)
        if (std::find(first.begin(), first.end(), name) != first.end()) columns.push_back(name);
    for (const auto& key : first)
        if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
    return columns;
}

void write_table_csv(const std::string& path, const PointTable& points, std::ostream* stream,
                     const std::function<void(const std::string&)>& say) {
    const std::size_t n = points.size();
    // The table's column of each CSV column, found once.
    std::vector<std::optional<std::size_t>> col;
    auto first_keys = [&] { return points.keys_of(0); };
    auto column_of = [&](std::size_t c, const std::string& name) {
        if (col.size() <= c) col.resize(c + 1);
        if (!col[c]) col[c] = points.column(name);
        return *col[c];
    };
    write_points_csv(
        path, stream, n, first_keys,
        [&](std::size_t r, std::size_t c, const std::string& name) { return points.has(r, column_of(c, name)); },
        [&](std::size_t r, std::size_t c, const std::string& name) { return points.cell(r, column_of(c, name)); },
        say);
}

void write_csv(const std::string& path, const std::vector<PointRecord>& points, std::ostream* stream) {
    auto first_keys = [&] {
        std::vector<std::string> keys;
        for (auto it = points.front().begin(); it != points.front().end(); ++it) keys.push_back(it.key());
        return keys;
    };
    write_points_csv(
        path, stream, points.size(), first_keys,
        [&](std::size_t r, std::size_t, const std::string& name) { return points[r].contains(name); },
        [&](std::size_t r, std::size_t, const std::string& name) -> const Record& { return points[r].at(name); });
}

std::string metadata_path(const std::string& csv_path) {
    const std::size_t slash = csv_path.find_last_of("/\\");
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = csv_path.rfind('.');
    if (dot != std::string::npos && dot >= start) {
        // A component whose dots all lead it has no extension.
        bool leading_only = true;
        for (std::size_t k = start; k < dot; ++k)
            if (csv_path[k] != '.') leading_only = false;
        if (!leading_only) return csv_path.substr(0, dot) + ".md";
    }
    return csv_path + ".md";
}

// ---- The partial file ---------------------------------------------------------------

namespace {

// `base` + `tail`, the last name of `base` cut (at a character's start) so
// that it fits its folder: a partial file for every name the CSV can have.
std::string fitted_name(const std::string& base, const std::string& tail) {
    const std::size_t slash = base.find_last_of('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string folder = base.substr(0, start);
    long name_max = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (name_max <= 0) name_max = 255;
    const auto room = static_cast<std::size_t>(name_max) > tail.size() ? static_cast<std::size_t>(name_max) - tail.size() : 1;
    return folder + name_within(base.substr(start), room) + tail;
}

}  // namespace

PartialPoints::PartialPoints(const std::string& csv_path) {
    const std::string md = metadata_path(csv_path);
    const std::string base = md.substr(0, md.size() - 3);  // without ".md"
    for (int k = 1;; ++k) {
        const std::string candidate = fitted_name(base, (k == 1 ? "" : "_" + std::to_string(k)) + PARTIAL_SUFFIX);
        if (auto f = NewFile::create(candidate)) {
            _path = candidate;
            _claimed = std::move(*f);
            return;
        }
    }
}

PartialPoints::~PartialPoints() {
    // Without a point there is nothing worth keeping.
    if (_claimed) _claimed->discard();
}

void PartialPoints::point(const PointRecord& pt) {
    if (_claimed) {
        std::vector<std::string> keys;
        for (auto it = pt.begin(); it != pt.end(); ++it) keys.push_back(it.key());
        _columns = csv_columns(keys);
        std::string header;
        for (std::size_t c = 0; c < _columns.size(); ++c) {
            if (c) header += ',';
            header += csv_text(_columns[c]);
        }
        header += '\n';
        _file = std::make_unique<PartialFile>(std::move(*_claimed), header);
        _claimed.reset();
    }
    if (!_file) return;
    std::string line;
    for (std::size_t c = 0; c < _columns.size(); ++c) {
        if (c) line += ',';
        const auto it = pt.find(_columns[c]);
        if (it != pt.end()) line += csv_cell(_columns[c], *it);
    }
    line += '\n';
    _file->add(line);
}

void PartialPoints::flush() {
    if (_file) _file->flush();
}

void PartialPoints::remove() {
    if (_file) _file->remove();
    if (_claimed) _claimed->discard();
    _file.reset();
    _claimed.reset();
}

std::size_t PartialPoints::rows() const { return _file ? _file->rows() : 0; }

void PartialFlushingControl::msleep(double ms) {
    if (_partial && ms >= 1000 * PartialFile::FLUSH_INTERVAL_S / 2) _partial->flush();
    RunControl::msleep(ms);
}

void PartialFlushingControl::wait_unless_aborted(double seconds) {
    if (_partial && seconds >= PartialFile::FLUSH_INTERVAL_S / 2) _partial->flush();
    RunControl::wait_unless_aborted(seconds);
}

Record _fmt(const Record& v) {
    if (v.is_number_float()) return fmt_g(v.get<double>());
    if (v.is_array() && v.size() > 12) {
        std::string shown = "[";
        shown += std::to_string(v.size());
        shown += " items]";
        return shown;
    }
    return v;
}

// ---- Claiming the output files ------------------------------------------------------

namespace {

std::string arg_text(const Record& args, const char* key) {
    return has_value(args, key) && args.at(key).is_string() ? args.at(key).get<std::string>() : "";
}

// Whether two paths name one file: by device and inode when both exist,
// else by their normalised absolute form.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    const bool ea = ::stat(a.c_str(), &sa) == 0;
    const bool eb = ::stat(b.c_str(), &sb) == 0;
    if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (ea != eb) return false;
    std::error_code ec1, ec2;
    const auto ca = std::filesystem::weakly_canonical(a, ec1);
    const auto cb = std::filesystem::weakly_canonical(b, ec2);
    if (ec1 || ec2) return a == b;
    return ca == cb;
}

}  // namespace

std::optional<std::string> sidecar_refusal(const std::string& csv) {
    auto place = safe_dir::open_named(csv);
    if (!place) return std::nullopt;  // the CSV itself is refused
    if (place->descriptor) return std::string("it names a descriptor of this process, not a file in a folder");
    // What a system folder holds is the system's: a sidecar (or a partial
    // file) made there by root would be a file in /dev.
    for (const char* sys : {"/dev", "/proc", "/sys"}) {
        const std::string top = sys;
        const std::string folder = std::filesystem::path(place->path).parent_path().string();
        if (folder == top || folder.rfind(top + "/", 0) == 0) return "it is in " + top + ", a system folder";
    }
    return std::nullopt;
}

OutputClaim::OutputClaim(const Record& args) : csv_(arg_text(args, "csv")) {
    if (csv_.empty()) return;
    const std::string md = metadata_path(csv_);
    if (same_file(csv_, md))
        throw CommandStop("--csv " + csv_ + ": the sidecar " + md +
                          " would replace the points; give the CSV another extension");
    const std::pair<const char*, const char*> inputs[] = {{"params", "--params"}, {"csv_in", "--csv-in"}};
    for (const auto& [key, flag] : inputs) {
        const std::string in = arg_text(args, key);
        if (in.empty()) continue;
        if (same_file(csv_, in))
            throw CommandStop("--csv " + csv_ + " is the " + flag + " file: the points would replace it");
        if (same_file(md, in))
            throw CommandStop("--csv " + csv_ + ": its sidecar " + md + " is the " + flag +
                              " file and would replace it");
    }
    // Nothing is made at the path and nothing there is emptied: the
    // points are written only once the run has measured them, by the same
    // way the check below finds. A pipe or a device is not opened before
    // then: a reader at a pipe would take the open and close for the whole
    // of the text.
    auto stop_csv = [&](const std::string& why) { throw CommandStop("cannot write the CSV " + csv_ + ": " + why); };
    std::string why;
    auto place = safe_dir::open_named(csv_, &why);
    if (!place) stop_csv(why);
    if (place->descriptor) {
        const int flags = ::fcntl(*place->descriptor, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) stop_csv(std::strerror(EBADF));
    } else {
        struct stat at {};
        const int dir = place->folder.fd();
        if (::fstatat(dir, place->name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(at.st_mode)) {
            if (S_ISDIR(at.st_mode)) stop_csv(std::strerror(EISDIR));
            if (!S_ISFIFO(at.st_mode) && !S_ISCHR(at.st_mode)) stop_csv("it is neither a file, a pipe nor a device");
            if (::faccessat(dir, place->name.c_str(), W_OK, AT_EACCESS) != 0) stop_csv(std::strerror(errno));
        } else if (const auto problem = ReplacingFile::problem(csv_)) {
            stop_csv(*problem);
        }
    }
    if (sidecar_refusal(csv_)) return;  // no sidecar and no partial file: said after the run
    if (const auto problem = ReplacingFile::problem(md)) throw CommandStop("cannot write the sidecar " + md + ": " + *problem);
    try {
        partial_ = std::make_unique<PartialPoints>(csv_);
    } catch (const std::exception& e) {
        throw CommandStop("cannot write the partial file beside " + csv_ + ": " + e.what());
    }
}

OutputClaim::~OutputClaim() {
    // A run that never started leaves no partial file.
    if (partial_ && !kept_) partial_->remove();
}

namespace {

// Whether an earlier file stands at `csv`, left as it was.
bool earlier_file_at(const std::string& csv) {
    struct stat st {};
    return ::stat(csv.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes the held points to `csv`; when that fails, or a stop signal ends
// the wait for a pipe's reader, says where the points are kept (the
// partial file) and how many, then fails.
void save_points_csv(const std::string& csv, CollectingReporter& rep) {
    auto kept = [&] {
        std::error_code ec;
        const std::size_t total = rep.points.size();
        const std::size_t held =
            rep.partial && std::filesystem::exists(std::filesystem::symlink_status(rep.partial->path(), ec))
                ? rep.partial->rows()
                : 0;
        if (total > 0 && held >= total)
            rep.error("the points are kept in " + rep.partial->path());
        else if (held > 0)
            rep.error("only " + std::to_string(held) + " of the run's " + std::to_string(total) +
                      " points are kept, in " + rep.partial->path() + "; the other " + std::to_string(total - held) +
                      " were not saved");
        else if (total > 0)
            rep.error("none of the run's " + std::to_string(total) + " points were saved");
    };
    try {
        write_table_csv(csv, rep.points, nullptr, [&](const std::string& text) {
            rep.info(text + (rep.partial ? "; a stop (Ctrl-C) ends the wait, the points kept in " + rep.partial->path()
                                         : std::string("; a stop (Ctrl-C) ends the wait")));
        });
    } catch (const KeyboardInterrupt& k) {
        rep.error(k.signal_number == SIGPIPE ? "the CSV to " + csv + " is cut short: its reader has gone"
                                             : "no CSV written to " + csv + ": the wait for a reader was stopped");
        kept();
        throw;
    } catch (const std::exception&) {
        if (earlier_file_at(csv)) rep.error("the earlier file at " + csv + " is left as it was");
        kept();
        throw;
    }
    if (rep.partial) rep.partial->remove();
    rep.info("wrote " + std::to_string(rep.points.size()) + " points to " + csv);
}

// A run without a point writes no CSV; a reader already waiting at a pipe
// the user named is told so by the end of its input.
void no_points_at(const std::string& csv, CollectingReporter& rep) {
    if (auto place = safe_dir::open_named(csv); place && !place->descriptor) {
        struct stat st {};
        const int dir = place->folder.fd();
        if (::fstatat(dir, place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(st.st_mode)) {
            const int fd = ::openat(dir, place->name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    const bool left = earlier_file_at(csv);
    if (rep.partial) rep.partial->remove();
    rep.info("the run has no points: no CSV written to " + csv +
             (left ? "; the earlier file there is left as it was" : ""));
}

}  // namespace

void save_outputs(const Record& args, CollectingReporter& rep, const RunControlBase& ctl,
                  const std::string& title, const RunParams& p, const MetaSections& sections,
                  std::ostream& out, const std::optional<std::string>& interrupted) {
    const std::string csv = has_value(args, "csv") ? args.at("csv").get<std::string>() : "";
    const bool json = args.value("json", false);
    if (csv.empty()) {
        if (!json) {
            write_table_csv("", rep.points, &out);
            errno = 0;
            out.flush();
            if (!out) raise_write_failure("cannot write the output");
        }
        return;
    }
    // What the partial file holds is on disk before the final CSV is made.
    if (rep.partial) rep.partial->flush();
    std::optional<KeyboardInterrupt> stopped;
    if (rep.points.size() == 0) {
        // Without a point there are no columns, and a file of one empty line
        // is no CSV that anything reads; the sidecar still tells what the
        // run did.
        no_points_at(csv, rep);
    } else {
        try {
            save_points_csv(csv, rep);
        } catch (const KeyboardInterrupt& k) {
            // The wait for a pipe's reader was stopped: the sidecar still
            // says what the run did, then the command ends as stopped.
            stopped = k;
        }
    }
    const auto no_sidecar = sidecar_refusal(csv);
    if (no_sidecar) {
        rep.info("no sidecar written for " + csv + ": " + *no_sidecar);
        if (stopped) throw *stopped;
        return;
    }

    std::vector<std::string> keys;
    for (const auto& [key, value] : p.items()) {
        (void)value;
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    MetaItems params;
    for (const auto& k : keys) params.emplace_back(k, _fmt(p.at(k)));
    MetaItems points{{"Total collected", static_cast<std::int64_t>(rep.points.size())},
                     {"aborted", ctl.aborted() ? "true" : "false"},
                     {"errors", rep.errors.empty() ? Record("none")
                                                   : Record(static_cast<std::int64_t>(rep.errors.size()))}};
    if (interrupted)
        points.emplace_back("interrupted", *interrupted);
    else if (stopped)
        points.emplace_back("interrupted", signal_name(stopped->signal_number));
    MetaSections all{MetaSection("Parameters", params), MetaSection("Points", points)};
    all.insert(all.end(), sections.begin(), sections.end());
    const std::string md = metadata_path(csv);
    try {
        save_metadata_md(md, "Tamso I-V Vantor \u2014 " + title, all);
        rep.info("wrote " + md);
    } catch (const std::exception& e) {
        rep.error(std::string("metadata not saved (") + e.what() +
                  (rep.points.size() == 0 || stopped ? ")" : "); the CSV is still there"));
    }
    if (stopped) throw *stopped;
}

}  // namespace tamso
