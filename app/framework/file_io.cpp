/*
 * Turns points and metadata into CSV and Markdown text and puts them on disk. unique_stem looks
 * for a free stem, and NewFile::create then takes the names with an exclusive open, which settles
 * a race that the look alone would leave. Finished text goes one of two ways: the save functions
 * use a ReplacingFile and end with commit(), the write functions fill a NewFile and close it.
 * While a run lasts, PartialFile gathers lines, writes them in pieces and keeps the first write
 * error instead of throwing it.
 */
#include "framework/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "framework/ambient.hpp"
#include "framework/replacing_file.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

std::string parent_of(const std::string& filepath) {
    return fs::path(filepath).parent_path().string();
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// strftime returns 0 when the result does not fit, so a text of more than 63 characters would come
// back empty.
std::string format_tm(const std::tm& tm, const char* fmt) {
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

bool needs_quotes(const std::string& s) {
    return s.find_first_of(",\"\r\n") != std::string::npos;
}

// A quote inside the field is doubled: a"b becomes "a""b". Spaces alone do not cause quoting.
std::string quoted_field(const std::string& s) {
    if (!needs_quotes(s)) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string csv_record_text(const std::vector<std::string>& fields) {
    // A record of one empty field must not read as a blank line.
    if (fields.size() == 1 && fields[0].empty()) return "\"\"\r\n";
    std::string line;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k) line += ',';
        line += quoted_field(fields[k]);
    }
    line += "\r\n";
    return line;
}

namespace {

std::string in_quotes(const std::string& path) { return "'" + path + "'"; }

std::string errno_text(int err) { return std::strerror(err); }

// The CSV text of a header and rows, handed to `put` in pieces of about 64 KiB.
template <class Put>
void csv_pieces(const std::vector<std::string>& header, const std::vector<CsvRow>& rows, const Put& put) {
    std::string text = csv_record_text(header);
    for (const auto& row : rows) {
        text += csv_row_text(row);
        // Tested after a whole row is added, so a piece always ends at a row's end and may pass 64
        // KiB by part of a row.
        if (text.size() >= 64 * 1024) {
            put(text);
            text.clear();
        }
    }
    // Empty only when the last row has just sent a piece; a table without rows sends its header
    // here.
    if (!text.empty()) put(text);
}

}  // namespace

void ensure_dir(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    if (fs::is_directory(path, ec)) return;
    ec.clear();
    fs::create_directories(path, ec);
    // The result is checked besides ec, so that a path that is still no folder fails here and not
    // later, when a file is made in it.
    if (ec || !fs::is_directory(path))
        throw Error("cannot create folder '" + path + "': " +
                    (ec ? ec.message() : std::string("a file is in the way")));
}

std::string timestamped_basename(const std::string& name) {
    const std::tm tm = local_tm(std::time(nullptr));
    return name + "_" + format_tm(tm, "%Y%m%d_%H%M%S");
}

// One leftover file blocks the whole stem: with iv.md in the folder, "iv" is passed over and
// "iv_2" is tried, even if iv.csv is free. Nothing is reserved here. The answer can be out of date
// at once, which is why claim_files makes the files exclusively and asks again when a name is
// taken.
std::string unique_stem(const std::string& folder, const std::string& stem, const std::string& own) {
    const fs::path dir = folder.empty() ? fs::path(".") : fs::path(folder);
    auto taken = [&](const std::string& s) {
        for (const auto& suffix : RESULT_SUFFIXES) {
            const std::string name = s + suffix;
            if (!own.empty() && name == own) continue;
            // The name itself, not what a link points to: a dangling link
            // takes its name as surely as a file does.
            std::error_code ec;
            if (fs::exists(fs::symlink_status(dir / name, ec))) return true;
        }
        return false;
    };
    if (!taken(stem)) return stem;
    for (int k = 2;; ++k) {
        const std::string s = stem + "_" + std::to_string(k);
        if (!taken(s)) return s;
    }
}

std::string timestamped_basename(const std::string& name, const std::string& folder) {
    return unique_stem(folder, timestamped_basename(name));
}

// ---- Save folders and new files ---------------------------------------------------------

std::optional<std::string> folder_problem(const std::string& folder) {
    fs::path p = folder.empty() ? fs::path(".") : fs::path(folder);
    // The folder itself, or the nearest folder above it that is there.
    for (;;) {
        std::error_code ec;
        const fs::file_status st = fs::status(p, ec);
        if (fs::exists(st)) {
            if (!fs::is_directory(st)) return in_quotes(p.string()) + " is not a folder";
            break;
        }
        const fs::path up = p.parent_path();
        // A relative path runs out of parents: a missing "runs/x" goes up to "runs", whose parent
        // is empty, so the current folder is looked at instead.
        if (up.empty() || up == p) {
            p = ".";
            continue;
        }
        p = up;
    }
    // The process id keeps the probes of two processes apart, the atomic counter those of two
    // threads. A name that is there all the same gives EEXIST, and the next number is tried.
    static std::atomic<unsigned> counter{0};
    const std::string base = (p / (".tamso_probe_" + std::to_string(::getpid()) + "_")).string();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string probe = base + std::to_string(counter.fetch_add(1));
        // A real create also meets a read-only mount, which permission bits alone would not show.
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return "no file can be made in " + in_quotes(p.string()) + " (" + errno_text(errno) + ")";
        }
        ::close(fd);
        ::unlink(probe.c_str());
        return std::nullopt;
    }
    return "no file can be made in " + in_quotes(p.string()) + " (" + errno_text(EEXIST) + ")";
}

NewFile::~NewFile() {
    if (_fd >= 0) ::close(_fd);
}

// The source gives up its descriptor. Otherwise both destructors would close the same number,
// which by then may belong to another file.
NewFile::NewFile(NewFile&& other) noexcept : _path(std::move(other._path)), _fd(other._fd) { other._fd = -1; }

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed, or its descriptor would leak; it stays on disk.
        if (_fd >= 0) ::close(_fd);
        _path = std::move(other._path);
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

// A taken name is an ordinary answer, on which claim_files goes on to another stem. Other errors
// throw, since a new stem would not cure a missing folder or right.
std::optional<NewFile> NewFile::create(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // ELOOP: the name is a link (O_NOFOLLOW) - taken like any other.
        if (errno == EEXIST || errno == ELOOP) return std::nullopt;
        throw Error("cannot create " + in_quotes(path) + ": " + errno_text(errno));
    }
    NewFile f;
    f._path = path;
    f._fd = fd;
    return f;
}

// ::write may take fewer bytes than asked, so the loop sends the rest: if the first call takes 60
// of 100 bytes, 40 remain and *done is 60. Should the next call fail, *done still says 60, from
// which PartialFile::flush finds the last whole line.
void NewFile::write(std::string_view bytes, std::size_t* done) {
    if (done) *done = 0;
    if (_fd < 0) throw Error("cannot write " + in_quotes(_path) + ": the file is closed");
    while (!bytes.empty()) {
        const ssize_t n = ::write(_fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error("cannot write " + in_quotes(_path) + ": " + errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        if (done) *done += static_cast<std::size_t>(n);
    }
}

void NewFile::cut(std::uint64_t size) {
    if (_fd < 0) throw Error("cannot cut " + in_quotes(_path) + ": the file is closed");
    const auto at = static_cast<off_t>(size);
    // ftruncate does not move the write position. Without the seek, the next write would start
    // beyond the new end and leave a gap of zero bytes.
    if (::ftruncate(_fd, at) != 0 || ::lseek(_fd, at, SEEK_SET) != at)
        throw Error("cannot cut " + in_quotes(_path) + ": " + errno_text(errno));
}

void NewFile::close() {
    if (_fd < 0) return;
    const int fd = _fd;
    // Cleared before ::close, so that after a failed close the destructor does not close the
    // number again, when it may already be in use elsewhere.
    _fd = -1;
    // Some file systems report a delayed write error only at close, so callers that need to know
    // call this and do not rely on the destructor, which ignores the result.
    if (::close(fd) != 0) throw Error("cannot write " + in_quotes(_path) + ": " + errno_text(errno));
}

// Works on a file already closed too, because close() keeps the path.
void NewFile::discard() noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    if (!_path.empty()) ::unlink(_path.c_str());
}

// The suffixes must come from RESULT_SUFFIXES, and `own` must not be a name to be made here: a
// retry moves on only when unique_stem counts the name that create() found taken.
ClaimedFiles claim_files(const std::string& folder, const std::string& stem,
                         const std::vector<std::string>& suffixes, const std::string& own) {
    ensure_dir(folder);
    const fs::path dir = folder.empty() ? fs::path(".") : fs::path(folder);
    // Each pass either makes every file or finds a name taken, which the
    // next pass's unique_stem sees: the stems tried only ever move on.
    for (;;) {
        ClaimedFiles c;
        c.dir = folder;
        c.stem = unique_stem(folder, stem, own);
        bool all = true;
        for (const auto& suffix : suffixes) {
            auto f = NewFile::create((dir / (c.stem + suffix)).string());
            if (!f) {
                all = false;
                break;
            }
            c.files.push_back(std::move(*f));
        }
        if (all) return c;
        // The files of one run share one stem, so those already made under the stem given up must
        // not stay behind as empty files.
        for (auto& f : c.files) f.discard();
    }
}

NewFile create_partial_file(const std::string& folder, const std::string& stem) {
    ClaimedFiles c = claim_files(folder, stem, {PARTIAL_SUFFIX});
    // claim_files returns only when each suffix has its file, so front() exists.
    return std::move(c.files.front());
}

// ---- Partial file ------------------------------------------------------------------------

PartialFile::PartialFile(NewFile file, std::string_view head, Clock clock)
    : _file(std::move(file)), _clock(std::move(clock)) {
    // The room for a full buffer once: a line is never appended past it
    // (add() writes out first), so the buffer never grows to twice its
    // bound for the one line that crosses it.
    _buffer.reserve(MAX_BUFFER);
    // The header goes through the same buffer as the lines, so its end is the first entry of _ends
    // and a write that cuts it short is handled like any other. The flag keeps it out of _rows.
    _buffer.append(head);
    _ends.push_back(_buffer.size());
    _head_gathered = true;
    flush();
}

// A destructor must not throw. finish() already keeps write errors in _error; the catch is for the
// rest, such as an exception from the caller's clock.
PartialFile::~PartialFile() {
    try {
        finish();
    } catch (...) {
    }
}

double PartialFile::_now() const {
    if (_clock) return _clock();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void PartialFile::add(std::string_view line) {
    if (_error || !_file.is_open()) return;
    // With 65,000 bytes gathered, a line of 1,000 would pass the bound of 65,536, so the 65,000 go
    // out first and the line starts a new buffer.
    if (!_buffer.empty() && _buffer.size() + line.size() > MAX_BUFFER) flush();
    _buffer.append(line);
    _ends.push_back(_buffer.size());
    if (_buffer.size() >= MAX_BUFFER || _now() - _last_flush >= FLUSH_INTERVAL_S) flush();
}

void PartialFile::flush() {
    // Set even when there is nothing to write, so the interval runs from the last call and not
    // from the last byte written.
    _last_flush = _now();
    if (_buffer.empty() || _error || !_file.is_open()) return;
    std::size_t done = 0;
    std::size_t whole = _ends.size();
    try {
        _file.write(_buffer, &done);
    } catch (const std::exception& e) {
        _error = e.what();
        // Only the lines written whole stay: a reader of the file must never
        // take a cut line for a point.
        whole = static_cast<std::size_t>(std::upper_bound(_ends.begin(), _ends.end(), done) - _ends.begin());
        // With _ends at 20, 50 and 80 and 60 bytes written, whole is 2 and done goes back to 50,
        // so ten bytes are cut off. With only 10 written no line is whole, and both become 0.
        done = whole ? _ends[whole - 1] : 0;
        try {
            // done counts from the start of this buffer; _on_disk makes it a position in the file.
            _file.cut(_on_disk + done);
        } catch (const std::exception& cut) {
            *_error += std::string("; ") + cut.what();
        }
    }
    _on_disk += done;
    // The header is counted in whole but is no row: in the example above, if 20 is its end, _rows
    // grows by 1. When not even the header was written whole, nothing is taken off, as 0 - 1 would
    // wrap.
    _rows += whole - (_head_gathered && whole ? 1 : 0);
    _head_gathered = false;
    // Emptied after a failure too: _error stops later writes, so lines kept here could never go
    // out.
    _buffer.clear();
    _ends.clear();
}

// flush() comes first because it writes nothing once the file is closed. A second call leaves the
// file as it is, so the destructor can follow an explicit finish().
void PartialFile::finish() {
    flush();
    if (!_file.is_open()) return;
    try {
        _file.close();
    } catch (const std::exception& e) {
        if (!_error) _error = e.what();
    }
}

void PartialFile::remove() {
    // Without this, pending() would go on reporting lines that can no longer be written.
    _buffer.clear();
    _ends.clear();
    _file.discard();
}

std::string csv_cell_text(const Record& cell) {
    if (cell.is_null()) return {};
    if (cell.is_number_float()) return fmt_e6_signed(cell.get<double>());
    if (cell.is_boolean()) return py_bool(cell.get<bool>());
    // Asked before the signed case, because a value above 2^63 - 1 does not fit the int64_t read
    // there.
    if (cell.is_number_unsigned()) return std::to_string(cell.get<std::uint64_t>());
    if (cell.is_number_integer()) return std::to_string(cell.get<std::int64_t>());
    return plain_value(cell);
}

std::string csv_row_text(const CsvRow& row) {
    std::vector<std::string> fields;
    fields.reserve(row.size());
    for (const auto& cell : row) fields.push_back(csv_cell_text(cell));
    return csv_record_text(fields);
}

void save_csv(const std::string& filepath, const std::vector<std::string>& header,
              const std::vector<CsvRow>& rows) {
    ensure_dir(parent_of(filepath));
    ReplacingFile out(filepath);
    csv_pieces(header, rows, [&](const std::string& text) { out.write(text); });
    // Comes after the last piece, so an exception while the rows are made or written leaves
    // commit() uncalled.
    out.commit();
}

void write_csv(NewFile& file, const std::vector<std::string>& header, const std::vector<CsvRow>& rows) {
    csv_pieces(header, rows, [&](const std::string& text) { file.write(text); });
    file.close();
}

// ---- Markdown metadata -------------------------------------------------------------------

MetaSection MetaSection::from_record(std::string heading, const Record& content) {
    // Null content leaves this empty and gives a section with only its heading; a single number or
    // text throws.
    MetaItems items;
    if (content.is_object()) {
        for (auto it = content.begin(); it != content.end(); ++it)
            items.emplace_back(it.key(), it.value());
    } else if (content.is_array()) {
        for (const auto& item : content) {
            if (!item.is_array() || item.size() != 2)
                throw ValueError("metadata section '" + heading +
                                 "': item is not a (key, value) pair: " + excerpt_value(item));
            // A key that is not text, such as the number 5, is written out as "5".
            items.emplace_back(item[0].is_string() ? item[0].get<std::string>()
                                                   : meta_text(item[0]),
                               item[1]);
        }
    } else if (!content.is_null()) {
        throw ValueError("metadata section '" + heading +
                         "' must be a map or a list of pairs, got " + excerpt_value(content));
    }
    return MetaSection(std::move(heading), std::move(items));
}

std::string meta_text(const Record& value) { return plain_value(value); }

std::string local_iso_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // strftime stops at whole seconds, so the fraction is added by hand. It is padded to six
    // digits: 7 microseconds give ".000007", where ".7" would read as seven tenths of a second.
    auto us = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    if (us < 0) us += 1000000;
    std::string s = format_tm(local_tm(secs), "%Y-%m-%dT%H:%M:%S");
    if (us != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
        s += frac;
    }
    return s;
}

std::string metadata_text(const std::string& title, const std::string& recorded,
                          const MetaSections& sections) {
    std::vector<std::string> lines = {"# " + title, "", "Recorded: " + recorded, ""};
    for (const auto& sec : sections) {
        lines.push_back("## " + sec.heading);
        for (const auto& [key, value] : sec.items)
            lines.push_back("- **" + key + "**: " + meta_text(value));
        lines.push_back("");
    }
    // Line feeds go between the lines and the last line is empty, so the text ends with exactly
    // one: title T without sections gives "# T", an empty line and "Recorded: ...", then the final
    // line feed.
    std::string text;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k) text += '\n';
        text += lines[k];
    }
    return text;
}

namespace {

// The metadata text with the ambient section, as it goes to disk.
std::string metadata_file_text(const std::string& title, const MetaSections& sections) {
    MetaSections all = sections;  // the caller's list is not changed
    // Read at the moment of writing, so the metadata has to be written before the record is reset
    // or filled by another run.
    if (const auto env = ambient::section()) {
        MetaItems items;
        for (const auto& [k, v] : env->second) items.emplace_back(k, Record(v));
        all.emplace_back(env->first, std::move(items));
    }
    return metadata_text(title, local_iso_now(), all);
}

}  // namespace

namespace {

// The metadata file's bytes: its text with the platform's line ends.
std::string metadata_bytes(const std::string& title, const MetaSections& sections) {
    std::string text = metadata_file_text(title, sections);
#ifdef _WIN32
    // The conversion is made only on the way to disk; metadata_text keeps plain line feeds on
    // every platform.
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    text.swap(crlf);
#endif
    return text;
}

}  // namespace

void write_metadata(NewFile& file, const std::string& title, const MetaSections& sections) {
    file.write(metadata_bytes(title, sections));
    file.close();
}

void save_metadata_md(const std::string& filepath, const std::string& title,
                      const MetaSections& sections) {
    ensure_dir(parent_of(filepath));
    ReplacingFile out(filepath);
    out.write(metadata_bytes(title, sections));
    out.commit();
}

}  // namespace tamso
