#include "framework/file_io.hpp"


#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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
#include "core/safe_dir.hpp"
#include "framework/ambient.hpp"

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

std::string format_tm(const std::tm& tm, const char* fmt) {
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

bool needs_quotes(const std::string& s) {
    return s.find_first_of(",\"\r\n") != std::string::npos;
}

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
        if (text.size() >= 64 * 1024) {
            put(text);
            text.clear();
        }
    }
    if (!text.empty()) put(text);
}

}  // namespace

void ensure_dir(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    if (fs::is_directory(path, ec)) return;
    ec.clear();
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path))
        throw Error("cannot create folder '" + path + "': " +
                    (ec ? ec.message() : std::string("a file is in the way")));
}

std::string timestamped_basename(const std::string& name) {
    const std::tm tm = local_tm(std::time(nullptr));
    return name + "_" + format_tm(tm, "%Y%m%d_%H%M%S");
}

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
        if (up.empty() || up == p) {
            p = ".";
            continue;
        }
        p = up;
    }
    static std::atomic<unsigned> counter{0};
    const std::string base = (p / (".tamso_probe_" + std::to_string(::getpid()) + "_")).string();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string probe = base + std::to_string(counter.fetch_add(1));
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

NewFile::NewFile(NewFile&& other) noexcept : _path(std::move(other._path)), _fd(other._fd) { other._fd = -1; }

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        if (_fd >= 0) ::close(_fd);
        _path = std::move(other._path);
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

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
    if (::ftruncate(_fd, at) != 0 || ::lseek(_fd, at, SEEK_SET) != at)
        throw Error("cannot cut " + in_quotes(_path) + ": " + errno_text(errno));
}

void NewFile::close() {
    if (_fd < 0) return;
    const int fd = _fd;
    _fd = -1;
    if (::close(fd) != 0) throw Error("cannot write " + in_quotes(_path) + ": " + errno_text(errno));
}

void NewFile::discard() noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    if (!_path.empty()) ::unlink(_path.c_str());
}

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
        for (auto& f : c.files) f.discard();
    }
}

NewFile create_partial_file(const std::string& folder, const std::string& stem) {
    ClaimedFiles c = claim_files(folder, stem, {PARTIAL_SUFFIX});
    return std::move(c.files.front());
}

// ---- Partial file ------------------------------------------------------------------------

PartialFile::PartialFile(NewFile file, std::string_view head, Clock clock)
    : _file(std::move(file)), _clock(std::move(clock)) {
    // The room for a full buffer once: a line is never appended past it
    // (add() writes out first), so the buffer never grows to twice its
    // bound for the one line that crosses it.
    _buffer.reserve(MAX_BUFFER);
    _buffer.append(head);
    _ends.push_back(_buffer.size());
    _head_gathered = true;
    flush();
}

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
    if (!_buffer.empty() && _buffer.size() + line.size() > MAX_BUFFER) flush();
    _buffer.append(line);
    _ends.push_back(_buffer.size());
    if (_buffer.size() >= MAX_BUFFER || _now() - _last_flush >= FLUSH_INTERVAL_S) flush();
}

void PartialFile::flush() {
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
        done = whole ? _ends[whole - 1] : 0;
        try {
            _file.cut(_on_disk + done);
        } catch (const std::exception& cut) {
            *_error += std::string("; ") + cut.what();
        }
    }
    _on_disk += done;
    _rows += whole - (_head_gathered && whole ? 1 : 0);
    _head_gathered = false;
    _buffer.clear();
    _ends.clear();
}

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
    _buffer.clear();
    _ends.clear();
    _file.discard();
}

// ---- Replacing a file ------------------------------------------------------------------

ReplacePlan replace_plan(const ReplaceFacts& f) {
    if (!f.exists) return f.folder_writable ? ReplacePlan{ReplaceWay::make_new} : ReplacePlan{ReplaceWay::refuse, EACCES};
    if (!f.file_writable) return {ReplaceWay::refuse, EACCES};
    const bool can_rename = f.folder_writable && (!f.sticky || f.may_rename);
    // A name that may have been planted to reach this user's file.
    const bool planted = f.other_names && f.others_change && f.own_file;
    if (can_rename && (!f.other_names || planted) && f.owner_kept && f.acl_kept) return {ReplaceWay::rename_over};
    if (planted)
        return {ReplaceWay::refuse, EPERM,
                "the file has another name and lies in a folder others can change, where that name may have been "
                "planted to reach it"};
    return {ReplaceWay::in_place};
}

namespace {

constexpr char NEW_MARK[] = ".new-";

std::optional<long> digits(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    long v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

std::string name_within(const std::string& name, std::size_t max_bytes) {
    std::size_t n = std::min(max_bytes, name.size());
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

std::string replacement_name(const std::string& name, long pid, unsigned n, std::size_t name_max) {
    const std::string tail = NEW_MARK + std::to_string(pid) + "-" + std::to_string(n);
    const std::size_t room = name_max > tail.size() + 1 ? name_max - tail.size() - 1 : 0;
    return "." + name_within(name, room) + tail;
}

std::optional<long> replacement_of(const std::string& entry, const std::string& name, std::size_t name_max) {
    if (entry.size() < 2 || entry[0] != '.') return std::nullopt;
    // ".<name or its start>.new-PID-N"
    const std::size_t dash = entry.rfind('-');
    if (dash == std::string::npos || !digits(std::string_view(entry).substr(dash + 1))) return std::nullopt;
    const std::size_t mark = entry.rfind(NEW_MARK, dash);
    if (mark == std::string::npos || mark == 0) return std::nullopt;
    const auto pid = digits(std::string_view(entry).substr(mark + std::strlen(NEW_MARK), dash - mark - std::strlen(NEW_MARK)));
    if (!pid) return std::nullopt;
    const std::string part = entry.substr(1, mark - 1);
    if (part == name) return pid;
    // A cut name: only where the whole name would not have fitted.
    const std::string whole = "." + name + entry.substr(mark);
    if (!part.empty() && name.compare(0, part.size(), part) == 0 && whole.size() > name_max) return pid;
    return std::nullopt;
}

namespace {

std::size_t name_max_of(int dir) {
    struct statfs fs {};
    if (::fstatfs(dir, &fs) == 0 && fs.f_namelen > 0) return static_cast<std::size_t>(fs.f_namelen);
    return 255;
}

bool in_my_groups(gid_t gid) {
    if (gid == ::getegid()) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The access ACL of `name` in the folder `dir` when it has entries beyond
// its mode (the caller frees it); null otherwise. `readable` false: it
// could not be read.
acl_t extended_acl(int dir, const std::string& name, bool* readable) {
    *readable = true;
    const int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *readable = false;
        return nullptr;
    }
    // By the descriptor's name in /proc: the ACL calls take no O_PATH descriptor.
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    acl_t acl = ::acl_get_file(by_fd.c_str(), ACL_TYPE_ACCESS);
    const int e = errno;
    ::close(fd);
    if (!acl) {
        *readable = e == ENOTSUP || e == ENODATA;
        return nullptr;
    }
    if (::acl_equiv_mode(acl, nullptr) == 0) {
        ::acl_free(acl);
        return nullptr;
    }
    return acl;
}

struct Gathered {
    ReplaceFacts facts;
    struct stat st {};
};

// The facts of `name` in the folder `dir`; Error (by errno) for a name that
// is no regular file.
Gathered gather(int dir, const std::string& name, int* not_file) {
    Gathered g;
    *not_file = 0;
    ReplaceFacts& f = g.facts;
    struct stat dst {};
    ::fstat(dir, &dst);
    f.exists = ::fstatat(dir, name.c_str(), &g.st, AT_SYMLINK_NOFOLLOW) == 0;
    if (f.exists && !S_ISREG(g.st.st_mode)) *not_file = S_ISDIR(g.st.st_mode) ? EISDIR : EINVAL;
    const uid_t me = ::geteuid();
    f.folder_writable = ::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0;
    f.sticky = (dst.st_mode & S_ISVTX) != 0;
    if (!f.exists) return g;
    f.file_writable = ::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0;
    f.may_rename = me == 0 || g.st.st_uid == me || dst.st_uid == me;
    f.other_names = g.st.st_nlink > 1;
    // Root owns every file here for this purpose: it may write them all.
    f.own_file = me == 0 || g.st.st_uid == me;
    f.others_change = !safe_dir::others_can_change(dir, "the folder").empty();
    const gid_t new_gid = (dst.st_mode & S_ISGID) ? dst.st_gid : ::getegid();
    f.owner_kept = me == 0 || (g.st.st_uid == me && (g.st.st_gid == new_gid || in_my_groups(g.st.st_gid)));
    bool readable = true;
    if (acl_t acl = extended_acl(dir, name, &readable)) ::acl_free(acl);
    f.acl_kept = readable;
    return g;
}

// Removes the new files that runs killed before their rename left for
// `name` in `dir`: this user's, of a process that is gone.
void remove_stale_replacements(int dir, const std::string& name) {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    const std::size_t name_max = name_max_of(fd);
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        const auto pid = replacement_of(e->d_name, name, name_max);
        if (!pid || *pid == ::getpid()) continue;
        if (*pid > 0 && ::kill(static_cast<pid_t>(*pid), 0) == 0) continue;  // still running
        if (*pid > 0 && errno != ESRCH) continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid() && st.st_nlink == 1)
            stale.emplace_back(e->d_name);
    }
    for (const auto& s : stale) ::unlinkat(fd, s.c_str(), 0);
    ::closedir(d);
}

std::atomic<unsigned> g_replacement_counter{0};

// A new file for `name` in `dir`, made exclusively; -1 with errno.
int make_replacement(int dir, const std::string& name, mode_t mode, std::string* temp) {
    const std::size_t name_max = name_max_of(dir);
    for (int attempt = 0; attempt < 64; ++attempt) {
        *temp = replacement_name(name, ::getpid(), g_replacement_counter.fetch_add(1), name_max);
        const int fd = ::openat(dir, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0) temp->clear();
            return fd;
        }
    }
    temp->clear();
    errno = EEXIST;
    return -1;
}

void sync_folder(int dir) {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool pwrite_all(int fd, std::string_view bytes, off_t at) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return true;
}

// The system's own reason for a refusal where it has a more precise one
// than the rule's (a read-only file system rather than no permission).
int refusal_errno(int dir, const std::string& name, const ReplaceFacts& f, const ReplacePlan& plan) {
    if (f.exists) {
        if (::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0 && errno != 0) return errno;
    } else if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0 && errno != 0) {
        return errno;
    }
    return plan.error;
}

}  // namespace

std::optional<std::string> ReplacingFile::problem(const std::string& path) {
    std::string why;
    auto place = safe_dir::open_named(path, &why);
    if (!place) return why;
    if (place->descriptor) return std::string("it names a descriptor, not a file");
    const int dir = place->folder.fd();
    int not_file = 0;
    const Gathered g = gather(dir, place->name, &not_file);
    if (not_file) return std::string("it is not a file");
    const ReplacePlan plan = replace_plan(g.facts);
    if (plan.way == ReplaceWay::refuse)
        return plan.why ? std::string(plan.why) : errno_text(refusal_errno(dir, place->name, g.facts, plan));
    if (plan.way == ReplaceWay::in_place) {
        const int fd = ::openat(dir, place->name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return errno_text(errno);
        ::close(fd);
        return std::nullopt;
    }
    remove_stale_replacements(dir, place->name);
    std::string temp;
    const int fd = make_replacement(dir, place->name, 0600, &temp);
    if (fd < 0) return errno_text(errno);
    ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    return std::nullopt;
}

ReplacingFile::ReplacingFile(const std::string& path) : _path(path) {
    // A constructor that throws runs no destructor.
    try {
        _open();
    } catch (...) {
        _abandon();
        if (_dir >= 0) ::close(_dir);
        _dir = -1;
        throw;
    }
}

void ReplacingFile::_open() {
    const std::string& path = _path;
    std::string why;
    int err = 0;
    auto place = safe_dir::open_named(path, &why, &err);
    if (!place) throw Error("cannot write " + in_quotes(path) + ": " + why);
    if (place->descriptor) throw Error("cannot write " + in_quotes(path) + ": it names a descriptor, not a file");
    _name = place->name;
    _dir = ::dup(place->folder.fd());
    if (_dir < 0) _fail(errno);
    int not_file = 0;
    const Gathered g = gather(_dir, _name, &not_file);
    if (not_file) {
        if (not_file == EISDIR) _fail(EISDIR);
        throw Error("cannot write " + in_quotes(path) + ": it is not a file");
    }
    const ReplacePlan plan = replace_plan(g.facts);
    _way = plan.way;
    if (_way == ReplaceWay::refuse) {
        if (plan.why) throw Error("cannot write " + in_quotes(path) + ": " + plan.why);
        _fail(refusal_errno(_dir, _name, g.facts, plan));
    }
    if (_way == ReplaceWay::in_place) return;
    remove_stale_replacements(_dir, _name);
    // A new file gets the umask's rights, as any new file at the path
    // would; one that replaces another starts private and is given the
    // earlier file's owner, group, mode and ACL before any byte goes in.
    _fd = make_replacement(_dir, _name, _way == ReplaceWay::make_new ? 0666 : 0600, &_temp);
    if (_fd < 0) _fail(errno);
    if (_way == ReplaceWay::make_new) return;
    bool kept = true;
    if ((g.st.st_uid != ::geteuid() || g.st.st_gid != ::getegid()) && ::fchown(_fd, g.st.st_uid, g.st.st_gid) != 0)
        kept = false;
    if (kept && ::fchmod(_fd, g.st.st_mode & 07777) != 0) kept = false;
    bool readable = true;
    if (acl_t acl = kept ? extended_acl(_dir, _name, &readable) : nullptr) {
        if (::acl_set_fd(_fd, acl) != 0) kept = false;
        ::acl_free(acl);
    }
    if (!kept || !readable) {
        // What the rename was to keep cannot be given to a new file after
        // all: the earlier file is written in place.
        ::close(_fd);
        _fd = -1;
        ::unlinkat(_dir, _temp.c_str(), 0);
        _temp.clear();
        _way = ReplaceWay::in_place;
    }
}

ReplacingFile::~ReplacingFile() {
    _abandon();
    if (_dir >= 0) ::close(_dir);
}

void ReplacingFile::_abandon() noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    if (!_temp.empty() && _dir >= 0) ::unlinkat(_dir, _temp.c_str(), 0);
    _temp.clear();
}

void ReplacingFile::_fail(int err) const {
    throw Error("cannot write " + in_quotes(_path) + ": " + errno_text(err));
}

void ReplacingFile::write(std::string_view bytes) {
    _buffer.append(bytes);
    if (_way != ReplaceWay::in_place && _buffer.size() >= 64 * 1024) _flush();
}

void ReplacingFile::_flush() {
    if (_fd < 0) return;
    if (!safe_dir::write_all(_fd, _buffer)) {
        const int e = errno;
        _abandon();
        _fail(e);
    }
    _buffer.clear();
}

void ReplacingFile::commit() {
    if (_way == ReplaceWay::in_place) return _write_in_place();
    if (_fd < 0) throw Error("cannot write " + in_quotes(_path) + ": the file is closed");
    _flush();
    // On disk before its name does: after a power cut the name holds the
    // earlier file or this one, whole.
    if (::fsync(_fd) != 0 && errno != EINVAL) {
        const int e = errno;
        _abandon();
        _fail(e);
    }
    const int fd = _fd;
    _fd = -1;
    if (::close(fd) != 0) {
        const int e = errno;
        _abandon();
        _fail(e);
    }
    if (::renameat(_dir, _temp.c_str(), _dir, _name.c_str()) != 0) {
        const int e = errno;
        _abandon();
        _fail(e);
    }
    _temp.clear();
    sync_folder(_dir);
}

void ReplacingFile::_write_in_place() {
    int fd = ::openat(_dir, _name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    const bool readable = fd >= 0;
    if (fd < 0) fd = ::openat(_dir, _name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) _fail(errno);
    auto fail = [&](int e) {
        ::close(fd);
        _fail(e);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno);
    if (!S_ISREG(st.st_mode)) fail(EINVAL);
    // The earlier bytes, to be written back should the new ones not fit.
    std::string earlier;
    if (readable) {
        char buf[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd, buf, sizeof buf, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(errno);
            if (n == 0) break;
            earlier.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
    }
    const auto size = static_cast<off_t>(_buffer.size());
    // Refused before a byte changes where it is known not to fit: past the
    // process's file size limit, or more than the disk has room for.
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(size) > lim.rlim_cur)
        fail(EFBIG);
    if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
        fail(errno);
    if (!pwrite_all(fd, _buffer, 0) || ::ftruncate(fd, size) != 0) {
        const int e = errno;
        if (readable) {
            // Never a cut file where a whole one stood.
            pwrite_all(fd, earlier, 0);
            [[maybe_unused]] const int rc = ::ftruncate(fd, static_cast<off_t>(earlier.size()));
        }
        fail(e);
    }
    if (::fsync(fd) != 0 && errno != EINVAL) fail(errno);
    if (::close(fd) != 0) _fail(errno);
    _buffer.clear();
}

std::string csv_cell_text(const Record& cell) {
    if (cell.is_null()) return {};
    if (cell.is_number_float()) return fmt_e6_signed(cell.get<double>());
    if (cell.is_boolean()) return py_bool(cell.get<bool>());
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
    out.commit();
}

void write_csv(NewFile& file, const std::vector<std::string>& header, const std::vector<CsvRow>& rows) {
    csv_pieces(header, rows, [&](const std::string& text) { file.write(text); });
    file.close();
}

// ---- Markdown metadata -------------------------------------------------------------------

MetaSection MetaSection::from_record(std::string heading, const Record& content) {
    MetaItems items;
    if (content.is_object()) {
        for (auto it = content.begin(); it != content.end(); ++it)
            items.emplace_back(it.key(), it.value());
    } else if (content.is_array()) {
        for (const auto& item : content) {
            if (!item.is_array() || item.size() != 2)
                throw ValueError("metadata section '" + heading +
                                 "': item is not a (key, value) pair: " + excerpt_value(item));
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
    if (const auto env = ambient::section()) {
        MetaItems items;
        for (const auto& [k, v] : env->second) items.emplace_back(k, Record(v));
        all.emplace_back(env->first, std::move(items));
    }
    return metadata_text(title, local_iso_now(), all);
}

}  // namespace

void write_metadata(NewFile& file, const std::string& title, const MetaSections& sections) {
    std::string text = metadata_file_text(title, sections);
#ifdef _WIN32
    // The platform's line end, as the text-mode stream of save_metadata_md writes it.
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    text.swap(crlf);
#endif
    file.write(text);
    file.close();
}

void save_metadata_md(const std::string& filepath, const std::string& title,
                      const MetaSections& sections) {
    ensure_dir(parent_of(filepath));
    std::string text = metadata_file_text(title, sections);
#ifdef _WIN32
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    text.swap(crlf);
#endif
    ReplacingFile out(filepath);
    out.write(text);
    out.commit();
}

}  // namespace tamso
