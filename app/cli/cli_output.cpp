// The collecting reporter, the points CSV and the sidecar of a command-line run.
#include "cli/cli_output.hpp"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cli/cli_checks.hpp"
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

// Removes `path` when it is a regular file (never a link, a device or a
// pipe the user named, such as /dev/stdout).
void remove_regular_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

// The points CSV on its way to a named path. An earlier file there is
// replaced only by a whole CSV: the text goes into a new file beside it,
// which is renamed over it once complete (a link to a file replaces the file
// it names, and the link stays); a write that fails removes the new file and
// leaves the path as it was. A pipe or a device the user named (a FIFO,
// /dev/stdout) is opened once, when the text is ready, and takes it
// directly, as does a file named through /dev or /proc (a redirect of this
// process's own stream).
class PathWriter {
public:
    explicit PathWriter(const std::string& path) : path_(path) {
        struct stat st {};
        const bool there = ::stat(path.c_str(), &st) == 0;
        if (there && !S_ISREG(st.st_mode)) {
            if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
            fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd_ < 0) fail(errno);
            return;
        }
        std::error_code ec;
        std::filesystem::path dest = there ? std::filesystem::canonical(path, ec) : std::filesystem::path(path);
        if (ec) dest = path;
        dest_ = dest.string();
        // A file reached as a stream of this process (/dev/stdout naming a
        // redirect) is written where the stream points, not replaced.
        if (there && (dest_.rfind("/proc/", 0) == 0 || dest_.rfind("/dev/", 0) == 0 || path.rfind("/dev/", 0) == 0 ||
                      path.rfind("/proc/", 0) == 0)) {
            fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
            if (fd_ < 0) fail(errno);
            return;
        }
        const std::string folder = dest.has_parent_path() ? dest.parent_path().string() : ".";
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 64 && fd_ < 0; ++attempt) {
            temp_ = folder + "/." + dest.filename().string() + ".new-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1));
            // Made with the umask's rights, as a new file at the path would be.
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) {
            const int e = errno;
            temp_.clear();
            fail(e);
        }
        if (there && ::fchmod(fd_, st.st_mode & 07777) != 0) {
            const int e = errno;
            abandon();  // a constructor that throws runs no destructor
            fail(e);
        }
    }
    ~PathWriter() { abandon(); }
    PathWriter(const PathWriter&) = delete;
    PathWriter& operator=(const PathWriter&) = delete;

    void add(const std::string& line) {
        buf_ += line;
        buf_ += '\n';
        if (buf_.size() >= 1 << 16) flush();
    }
    // The whole text is written: it takes the path's place.
    void commit() {
        flush();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail(errno);
        if (temp_.empty()) return;
        if (::rename(temp_.c_str(), dest_.c_str()) != 0) fail(errno);
        temp_.clear();
    }

private:
    void abandon() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!temp_.empty()) ::unlink(temp_.c_str());
        temp_.clear();
    }
    void flush() {
        if (!safe_dir::write_all(fd_, buf_)) fail(errno);
        buf_.clear();
    }
    [[noreturn]] void fail(int e) const { throw Error("cannot write " + path_ + ": " + std::strerror(e)); }

    std::string path_, dest_, temp_;
    std::string buf_;
    int fd_ = -1;
};

// The CSV of `n` points: the column names from the first point's keys, and
// for point r and column name k, has(r, k) and cell(r, k).
template <class Keys, class Has, class Cell>
void write_points_csv(const std::string& path, std::ostream* stream, std::size_t n,
                      const Keys& first_keys, const Has& has, const Cell& cell) {
    std::vector<std::string> columns;
    if (n > 0) columns = csv_columns(first_keys());
    std::optional<PathWriter> file;
    if (!stream) file.emplace(path);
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

void write_table_csv(const std::string& path, const PointTable& points, std::ostream* stream) {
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
        [&](std::size_t r, std::size_t c, const std::string& name) { return points.cell(r, column_of(c, name)); });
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

PartialPoints::PartialPoints(const std::string& csv_path) {
    const std::string md = metadata_path(csv_path);
    const std::string base = md.substr(0, md.size() - 3);  // without ".md"
    for (int k = 1;; ++k) {
        const std::string candidate = (k == 1 ? base : base + "_" + std::to_string(k)) + PARTIAL_SUFFIX;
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

std::string parent_dir(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

}  // namespace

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
    // Created when missing, never emptied here: the points are written
    // over it only once the run has measured them. A pipe or a device is
    // not opened before then: a reader at a pipe would take the open and
    // close for the whole of the text.
    struct stat at {};
    if (::stat(csv_.c_str(), &at) == 0 && !S_ISREG(at.st_mode)) {
        if (!S_ISFIFO(at.st_mode) && !S_ISCHR(at.st_mode))
            throw CommandStop("cannot write the CSV " + csv_ + ": " +
                              (S_ISDIR(at.st_mode) ? std::string(std::strerror(EISDIR))
                                                   : std::string("it is neither a file, a pipe nor a device")));
        if (::access(csv_.c_str(), W_OK) != 0)
            throw CommandStop("cannot write the CSV " + csv_ + ": " + std::strerror(errno));
    } else {
        int fd = ::open(csv_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            created_ = true;
        } else if (errno == EEXIST) {
            fd = ::open(csv_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        }
        if (fd < 0) throw CommandStop("cannot write the CSV " + csv_ + ": " + std::strerror(errno));
        ::close(fd);
    }
    struct stat st {};
    const bool md_exists = ::stat(md.c_str(), &st) == 0;
    std::optional<std::string> why;
    if (md_exists) {
        if (!S_ISREG(st.st_mode))
            why = "it is not a file";
        else if (::access(md.c_str(), W_OK) != 0)
            why = std::strerror(errno);
    } else {
        // The same check as a save folder's: a probe file made and removed.
        why = folder_problem(parent_dir(md));
    }
    std::optional<std::string> stop;
    if (why) {
        stop = "cannot write the sidecar " + md + ": " + *why;
    } else {
        try {
            partial_ = std::make_unique<PartialPoints>(csv_);
        } catch (const std::exception& e) {
            stop = "cannot write the partial file beside " + csv_ + ": " + e.what();
        }
    }
    if (stop) {
        if (created_) ::unlink(csv_.c_str());
        created_ = false;
        throw CommandStop(*stop);
    }
}

OutputClaim::~OutputClaim() {
    if (created_ && !kept_) ::unlink(csv_.c_str());
    // A run that never started leaves no partial file.
    if (partial_ && !kept_) partial_->remove();
}

namespace {

// What stands at `csv` when no complete CSV replaces it: the claim's empty
// file is taken away again (a file that is no CSV), an earlier file is left
// as it was. True when an earlier file was left.
bool leave_path(const std::string& csv, const CollectingReporter& rep) {
    if (rep.csv_made) {
        remove_regular_file(csv);
        return false;
    }
    struct stat st {};
    return ::stat(csv.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes the held points to `csv`; when that fails, says where the points
// are kept (the partial file) and how many, then fails.
void save_points_csv(const std::string& csv, CollectingReporter& rep) {
    try {
        write_table_csv(csv, rep.points);
    } catch (const std::exception&) {
        if (leave_path(csv, rep)) rep.error("the earlier file at " + csv + " is left as it was");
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
        throw;
    }
    if (rep.partial) rep.partial->remove();
    rep.info("wrote " + std::to_string(rep.points.size()) + " points to " + csv);
}

// A run without a point writes no CSV; a reader already waiting at a pipe
// the user named is told so by the end of its input.
void no_points_at(const std::string& csv, CollectingReporter& rep) {
    struct stat st {};
    if (::stat(csv.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        const int fd = ::open(csv.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    const bool left = leave_path(csv, rep);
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
    if (rep.points.size() == 0) {
        // Without a point there are no columns, and a file of one empty line
        // is no CSV that anything reads; the sidecar still tells what the
        // run did.
        no_points_at(csv, rep);
    } else {
        save_points_csv(csv, rep);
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
    if (interrupted) points.emplace_back("interrupted", *interrupted);
    MetaSections all{MetaSection("Parameters", params), MetaSection("Points", points)};
    all.insert(all.end(), sections.begin(), sections.end());
    const std::string md = metadata_path(csv);
    try {
        save_metadata_md(md, "Tamso I-V Vantor \u2014 " + title, all);
        rep.info("wrote " + md);
    } catch (const std::exception& e) {
        rep.error(std::string("metadata not saved (") + e.what() +
                  (rep.points.size() == 0 ? ")" : "); the CSV is still there"));
    }
}

}  // namespace tamso
