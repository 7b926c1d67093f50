#include "gui/base/diagnostics.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "core/build_info.hpp"
#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "core/safe_dir.hpp"
#include "framework/measure_core.hpp"
#include "gui/base/i18n.hpp"

namespace fs = std::filesystem;

namespace tamso {

namespace {

const char* const APPDATA_DIRNAME = "TamsoIVVantor";
const char* const HOME_DIRNAME = ".tamso_iv_vantor";
const char* const TEMP_DIRNAME = "TamsoIVVantor-logs-";
const char* const PROBE_NAME = ".write_probe";
const char* const PACKAGED_MARKER = ".tamso_packaged";

using FolderRef = std::shared_ptr<const safe_dir::Dir>;

// Process-wide state that must outlive static destruction (the logs are
// written to while the streams are flushed at exit), so it is never destroyed.
struct Shared {
    std::mutex logs_mutex;
    std::optional<std::string> app_dir_override;
    std::string resolved_base;
    // The log folder, held open: every log is made in it by descriptor.
    FolderRef resolved;
    // Every candidate passed over since the log folder was last forgotten,
    // by every resolution (a failed one's reasons stay beside a later one's).
    std::vector<std::string> passed_over;
    // A descriptor number of our own that always stands for the log folder
    // of the latest resolution that found one (made by dup, re-pointed with
    // dup3, which is atomic): the fatal-signal handler reads it and may use
    // it whenever it runs. -1 until a log folder is found.
    std::atomic<int> signal_fd{-1};
    // A failure to point signal_fd at a new log folder has been said.
    bool not_pointed_said = false;
};
Shared& shared() {
    static Shared* s = new Shared;
    return *s;
}

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

std::string exe_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) throw Error("the executable's folder cannot be resolved");
    return exe.parent_path().string();
}

// A file can be made in the folder: a probe left behind is replaced by a new
// file, never written through (a link under that name is not followed, and
// a second name of someone else's file is unlinked, not truncated); the
// probe is removed again.
bool probe(const safe_dir::Dir& dir, std::string* why) {
    int fd = safe_dir::create_file(dir, PROBE_NAME, 0600);
    if (fd < 0 && errno == EEXIST) {
        struct stat st {};
        if (::fstatat(dir.fd(), PROBE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(dir.fd(), PROBE_NAME, 0) == 0)
            fd = safe_dir::create_file(dir, PROBE_NAME, 0600);
        else
            errno = EEXIST;
    }
    const int err = errno;
    bool ok = fd >= 0 && ::close(fd) == 0;
    struct stat st {};
    if (::fstatat(dir.fd(), PROBE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::unlinkat(dir.fd(), PROBE_NAME, 0);
    if (!ok && why) *why = std::string("no file can be made in it: ") + std::strerror(fd < 0 ? err : errno);
    return ok;
}

// The per-user folder in the temporary folder, made owner-only; a folder of
// ours of that name that others could enter is closed to them first.
std::optional<safe_dir::Dir> open_temp_logs(std::string* path, std::string* why) {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec || tmp.empty()) {
        if (why) *why = "no temporary folder";
        return std::nullopt;
    }
    const std::string name = std::string(TEMP_DIRNAME) + repr_value(Record(static_cast<long long>(::geteuid())));
    *path = (tmp / name).string();
    const auto parent = safe_dir::open_on_the_way(tmp.string(), why);
    if (!parent) return std::nullopt;
    if (::mkdirat(parent->fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        if (why) *why = *path + " cannot be made: " + std::strerror(errno);
        return std::nullopt;
    }
    const int fd = ::openat(parent->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, 0700);
        ::close(fd);
    }
    return safe_dir::open_private(*path, false, why);
}

// The log folder as it is held, resolving it when needed (see logs_dir);
// null when no candidate is safe and writable.
FolderRef log_folder(std::string* beside_out = nullptr) {
    const std::string base = app_dir();
    const std::string beside = join(base, LOG_DIRNAME);
    if (beside_out) *beside_out = beside;
    {
        std::lock_guard<std::mutex> g(shared().logs_mutex);
        if (shared().resolved_base == base && shared().resolved) return shared().resolved;
    }
    // Each candidate is opened by descriptor from the root down; one that is
    // reached through a link, lies in or is a folder another user can
    // change, or takes no file is passed over, and why is kept for the log.
    std::vector<std::string> passed_over;
    FolderRef chosen;
    auto take = [&](const std::string& c, std::optional<safe_dir::Dir> d, const std::string& why) {
        std::string no = why;
        if (d && probe(*d, &no)) {
            chosen = std::make_shared<const safe_dir::Dir>(std::move(*d));
            return true;
        }
        passed_over.push_back(c + " (" + (no.empty() ? std::string("unusable") : no) + ")");
        return false;
    };
    std::string why;
    if (!take(beside, safe_dir::open_private(beside, true, &why), why)) {
        why.clear();
        const auto a = _appdata_logs();
        if (!a || a->empty() || !take(*a, safe_dir::open_private(*a, true, &why), why)) {
            why.clear();
            std::string t;
            auto d = open_temp_logs(&t, &why);
            if (!t.empty()) take(t, std::move(d), why);
        }
    }
    std::string not_pointed;
    {
        std::lock_guard<std::mutex> g(shared().logs_mutex);
        for (auto& p : passed_over)
            if (std::find(shared().passed_over.begin(), shared().passed_over.end(), p) == shared().passed_over.end())
                shared().passed_over.push_back(std::move(p));
        if (chosen) {
            shared().resolved_base = base;
            shared().resolved = chosen;
            const int fixed = shared().signal_fd.load();
            if (fixed < 0) {
                const int fd = ::fcntl(chosen->fd(), F_DUPFD_CLOEXEC, 3);
                if (fd >= 0)
                    shared().signal_fd.store(fd);
                else
                    not_pointed = std::strerror(errno);
            } else if (::dup3(chosen->fd(), fixed, O_CLOEXEC) < 0) {
                not_pointed = std::strerror(errno);
            }
            if (!not_pointed.empty() && !shared().not_pointed_said)
                shared().not_pointed_said = true;
            else
                not_pointed.clear();
        }
    }
    // Said once, outside the lock: the console log may be written through it.
    if (!not_pointed.empty()) {
        const int fixed = shared().signal_fd.load();
        std::cerr << "⚠ A crash log of a fatal signal cannot be kept in " << chosen->path_now() << " (" << not_pointed
                  << "): "
                  << (fixed < 0 ? std::string("none is kept")
                                : "it goes into " + safe_dir::Dir(::fcntl(fixed, F_DUPFD_CLOEXEC, 3), "").path_now())
                  << std::endl;
    }
    return chosen;
}

}  // namespace

namespace detail {

const char* const PRODUCT_LINE = "Tamso I-V Vantor\n";

bool write_all(int fd, const std::string& data) { return safe_dir::write_all(fd, data); }

std::string valid_utf8_prefix(const std::string& text, std::string& carry) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const int n = utf8_sequence_length(text, i);
        if (n > 0) {
            out.append(text, i, static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
        } else if (n < 0) {
            carry = text.substr(i);
            return out;
        } else {
            out += '?';
            ++i;
        }
    }
    carry.clear();
    return out;
}

std::string to_valid_utf8(const std::string& text) {
    std::string carry;
    std::string out = valid_utf8_prefix(text, carry);
    out.append(carry.size(), '?');
    return out;
}

void set_app_dir_override(std::optional<std::string> dir) {
    std::lock_guard<std::mutex> g(shared().logs_mutex);
    shared().app_dir_override = std::move(dir);
}

void forget_resolved_logs() {
    std::lock_guard<std::mutex> g(shared().logs_mutex);
    shared().resolved_base.clear();
    shared().resolved.reset();
    shared().passed_over.clear();
}

bool is_private_dir(const std::string& d) { return safe_dir::open_private(d, false).has_value(); }

std::optional<std::string> temp_logs_dir() {
    try {
        std::string path;
        if (open_temp_logs(&path, nullptr)) return path;
    } catch (...) {
    }
    return std::nullopt;
}

int signal_log_folder_fd() { return shared().signal_fd.load(); }

}  // namespace detail

// ---- Build identity and log folder ----------------------------------------------------

std::string build_label() {
    try {
        const char* label = BUILD_LABEL;
        if (!label || !*label) return "unknown";
        return label;
    } catch (...) {
        return "unknown";
    }
}

bool _is_frozen() {
#ifdef TAMSO_PACKAGED
    return true;
#else
    try {
        std::error_code ec;
        return fs::is_regular_file(fs::path(exe_dir()) / PACKAGED_MARKER, ec);
    } catch (...) {
        return false;
    }
#endif
}

std::string app_dir() {
    {
        std::lock_guard<std::mutex> g(shared().logs_mutex);
        if (shared().app_dir_override) return *shared().app_dir_override;
    }
    if (_is_frozen()) {
        try {
            return exe_dir();
        } catch (...) {
            // the development answer below
        }
    }
    // A build of the sources stands for a program in the sources' app/
    // folder, which the build names (wherever the build folder is), so its
    // logs and data stay in the folders the repository ignores.
#ifdef TAMSO_SOURCES_APP_DIR
    return TAMSO_SOURCES_APP_DIR;
#else
    return exe_dir();
#endif
}

std::optional<std::string> _appdata_logs() {
    try {
        const char* local = std::getenv("LOCALAPPDATA");
        if (local && *local) return join(join(local, APPDATA_DIRNAME), LOG_DIRNAME);
        std::string home;
        if (const char* h = std::getenv("HOME")) {
            home = h;
        } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
            home = pw->pw_dir;
        } else {
            return std::nullopt;
        }
        if (home.empty() || home == "~") return std::nullopt;
        return join(join(home, HOME_DIRNAME), LOG_DIRNAME);
    } catch (...) {
        return std::nullopt;
    }
}

bool _is_writable(const std::string& d) {
    try {
        const auto dir = safe_dir::open_private(d, true);
        return dir && probe(*dir, nullptr);
    } catch (...) {
        return false;
    }
}

std::optional<std::string> logs_kept_dir() {
    try {
        if (const FolderRef d = log_folder()) return d->path_now();
    } catch (...) {
    }
    return std::nullopt;
}

std::string logs_dir() {
    try {
        std::string beside;
        const FolderRef d = log_folder(&beside);
        return d ? d->path_now() : beside;
    } catch (...) {
        return join(app_dir(), LOG_DIRNAME);
    }
}

std::vector<std::string> log_folders_passed_over() {
    std::lock_guard<std::mutex> g(shared().logs_mutex);
    return shared().passed_over;
}

std::string _stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

std::string iso_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000 - (us % 1000000 < 0 ? 1 : 0));
    long long frac = us % 1000000;
    if (frac < 0) frac += 1000000;
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac != 0) out += fmt_fixed(static_cast<double>(frac) / 1e6, 6).substr(1);
    return out;
}

std::optional<LogFile> create_log_file(const std::string& stem, const std::string& ext) {
    try {
        const FolderRef dir = log_folder();
        if (!dir) return std::nullopt;
        for (int k = 1; k <= 1000; ++k) {
            const std::string name =
                k == 1 ? stem + ext : stem + "_" + repr_value(Record(static_cast<long long>(k))) + ext;
            const int fd = safe_dir::create_file(*dir, name, 0644);
            if (fd >= 0) return LogFile{dir->file_path(name), fd};
            if (errno != EEXIST) return std::nullopt;
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<LogFile> replace_log_file(const std::string& name) {
    try {
        const FolderRef dir = log_folder();
        if (!dir) return std::nullopt;
        const int fd = safe_dir::replace_file(*dir, name, 0644);
        if (fd >= 0) return LogFile{dir->file_path(name), fd};
    } catch (...) {
    }
    return std::nullopt;
}

namespace detail {

std::optional<std::string> write_log(const std::string& stem, const std::string& content) {
    auto lf = create_log_file(stem);
    if (!lf) return std::nullopt;
    const bool ok = detail::write_all(lf->fd, content);
    const bool closed = ::close(lf->fd) == 0;
    if (!ok || !closed) return std::nullopt;
    return lf->path;
}

}  // namespace detail

// ---- Session log -----------------------------------------------------------------------------

std::optional<std::string> save_session_log(const std::string& text) {
    try {
        if (strip_ws(text).empty()) return std::nullopt;
        std::string content = detail::PRODUCT_LINE;
        content += "Build: " + build_label() + "\n";
        content += "Closed: " + iso_now() + "\n\n";
        content += detail::to_valid_utf8(text);
        return detail::write_log("session_" + _stamp(), content);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tamso
