#include "gui/base/diagnostics.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/build_info.hpp"
#include "core/errors.hpp"
#include "core/num_text.hpp"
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

// Process-wide state that must outlive static destruction (the logs are
// written to while the streams are flushed at exit), so it is never destroyed.
struct Shared {
    std::mutex logs_mutex;
    std::optional<std::string> app_dir_override;
    std::string resolved_base;
    std::string resolved_logs;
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

}  // namespace

namespace detail {

const char* const PRODUCT_LINE = "Tamso I-V Vantor\n";

bool write_all(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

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
    shared().resolved_logs.clear();
}

bool is_private_dir(const std::string& d) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid()) return false;
    // Group write counts only for a group that is not this user's own.
    return !(st.st_mode & S_IWOTH) && !((st.st_mode & S_IWGRP) && st.st_gid != ::getegid());
}

std::optional<std::string> temp_logs_dir() {
    try {
        std::error_code ec;
        const fs::path tmp = fs::temp_directory_path(ec);
        if (ec || tmp.empty()) return std::nullopt;
        const uid_t uid = ::geteuid();
        const std::string dir = (tmp / (std::string(TEMP_DIRNAME) + repr_value(Record(static_cast<long long>(uid))))).string();
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
        // Whatever holds the name must be a real folder of this user that
        // nobody else can enter; a link or someone else's folder is refused.
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
        if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return std::nullopt;
        if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
        return dir;
    } catch (...) {
        return std::nullopt;
    }
}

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
    // A development run stands for a program in the sources' app/ folder
    // (this unit lives one folder below it), so its logs and data stay in
    // the folders the repository ignores.
    std::error_code ec;
    fs::path src = fs::absolute(fs::path(__FILE__), ec);
    if (ec) src = fs::path(__FILE__);
    return src.parent_path().parent_path().string();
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
    std::string probe;
    bool ok = false;
    try {
        std::error_code ec;
        if (!fs::is_directory(d, ec)) {
            fs::create_directories(d, ec);
            if (ec) throw Error(ec.message());
        }
        probe = join(d, PROBE_NAME);
        // A probe left behind is replaced by a new file, never written
        // through: a link under that name is not followed, and a second name
        // of someone else's file (a hard link) is unlinked, not truncated.
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::open(probe.c_str(), flags, 0600);
        if (fd < 0 && errno == EEXIST) {
            struct stat st {};
            if (::lstat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(probe.c_str()) == 0)
                fd = ::open(probe.c_str(), flags, 0600);
        }
        if (fd < 0) throw Error("probe not created");
        const bool closed = ::close(fd) == 0;
        ok = closed;
    } catch (...) {
        ok = false;
    }
    if (!probe.empty()) {
        struct stat st {};
        if (::lstat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(probe.c_str());
    }
    return ok;
}

std::string logs_dir() {
    const std::string base = app_dir();
    {
        std::lock_guard<std::mutex> g(shared().logs_mutex);
        if (shared().resolved_base == base && !shared().resolved_logs.empty()) return shared().resolved_logs;
    }
    // Another user's folder, or one others may write to, is passed over: its
    // owner or writers could read the logs, or plant names in it.
    auto take = [&](const std::optional<std::string>& c) {
        if (!c || c->empty()) return false;
        std::error_code ec;
        if (fs::exists(*c, ec) && !detail::is_private_dir(*c)) return false;
        if (!_is_writable(*c) || !detail::is_private_dir(*c)) return false;
        std::lock_guard<std::mutex> g(shared().logs_mutex);
        shared().resolved_base = base;
        shared().resolved_logs = *c;
        return true;
    };
    const std::string beside = join(base, LOG_DIRNAME);
    if (take(beside)) return beside;
    if (const auto a = _appdata_logs(); take(a)) return *a;
    // The folder in the temporary folder is made only when it is needed:
    // making it is part of checking it.
    if (const auto t = detail::temp_logs_dir(); take(t)) return *t;
    return beside;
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
        const std::string dir = logs_dir();
        if (!detail::is_private_dir(dir)) return std::nullopt;
        for (int k = 1; k <= 1000; ++k) {
            const std::string name =
                k == 1 ? stem + ext : stem + "_" + repr_value(Record(static_cast<long long>(k))) + ext;
            const std::string path = join(dir, name);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) return LogFile{path, fd};
            if (errno != EEXIST) return std::nullopt;
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<int> replace_log_file(const std::string& path) {
    try {
        const fs::path p(path);
        const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
        if (!detail::is_private_dir(dir)) return std::nullopt;
        // A file of that name (or a link under it) goes first; the new one is
        // made only where nothing stands, so nothing is written through.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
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
        const std::string content = std::string(detail::PRODUCT_LINE) + "Build: " + build_label() + "\n" +
                                    "Closed: " + iso_now() + "\n\n" + detail::to_valid_utf8(text);
        return detail::write_log("session_" + _stamp(), content);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tamso
