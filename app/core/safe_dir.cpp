#include "core/safe_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace tamso::safe_dir {

namespace {

// -1: the process's own ids (set only by tests, before the checks run).
std::atomic<long long> g_uid{-1};
std::atomic<long long> g_gid{-1};

uid_t me() {
    const long long u = g_uid.load();
    return u >= 0 ? static_cast<uid_t>(u) : ::geteuid();
}
gid_t my_group() {
    const long long g = g_gid.load();
    return g >= 0 ? static_cast<gid_t>(g) : ::getegid();
}

std::string err_text(int e) { return std::strerror(e); }

void say(std::string* why, const std::string& text) {
    if (why) *why = text;
}

// Group write counts only for a group that is not this user's own.
bool others_may_write(const struct stat& st) {
    return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != my_group());
}

// Why the folder `at` (just opened) may not be used: on the way (`last`
// false) or as the folder itself; empty when it may.
std::string refusal(const struct stat& st, const std::string& at, bool last) {
    if (!S_ISDIR(st.st_mode)) return at + " is not a folder";
    const uid_t uid = me();
    if (last) {
        if (st.st_uid != uid) return at + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        if (others_may_write(st)) return "others can write to " + at;
        return {};
    }
    if (st.st_uid != uid && st.st_uid != 0)
        return at + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // Others may add names to a sticky folder, but not move or remove ours.
    if (others_may_write(st) && !(st.st_mode & S_ISVTX)) return "others can write to " + at;
    return {};
}

int open_dir_at(int parent, const char* name) {
    return ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

namespace detail {
void set_user(std::optional<uid_t> uid, std::optional<gid_t> gid) {
    g_uid.store(uid ? static_cast<long long>(*uid) : -1);
    g_gid.store(gid ? static_cast<long long>(*gid) : -1);
}
}  // namespace detail

Dir::~Dir() {
    if (_fd >= 0) ::close(_fd);
}

Dir::Dir(Dir&& other) noexcept : _fd(other._fd), _path(std::move(other._path)) { other._fd = -1; }

Dir& Dir::operator=(Dir&& other) noexcept {
    if (this != &other) {
        if (_fd >= 0) ::close(_fd);
        _fd = other._fd;
        _path = std::move(other._path);
        other._fd = -1;
    }
    return *this;
}

std::string Dir::path_now() const {
    if (_fd < 0) return _path;
    char buf[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(_fd);
    const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
    if (n <= 0) return _path;
    std::string now(buf, static_cast<std::size_t>(n));
    // A folder removed since is no place to name.
    if (now.empty() || now[0] != '/' || now.find(" (deleted)") != std::string::npos) return _path;
    return now;
}

std::string Dir::file_path(const std::string& name) const {
    std::string dir = path_now();
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + name;
}

namespace {

std::optional<Dir> walk(const std::string& path, bool make, std::string* why, mode_t make_mode, bool own_last) {
    std::string abs = path;
    if (abs.empty()) {
        say(why, "no folder given");
        return std::nullopt;
    }
    if (abs[0] != '/') {
        char cwd[PATH_MAX + 1];
        if (!::getcwd(cwd, sizeof cwd)) {
            say(why, path + ": the working folder is unknown");
            return std::nullopt;
        }
        abs = std::string(cwd) + "/" + abs;
    }
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < abs.size();) {
        const std::size_t slash = abs.find('/', at);
        const std::size_t end = slash == std::string::npos ? abs.size() : slash;
        const std::string part = abs.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Going up names a folder by way of another: not taken.
            say(why, path + ": a folder named by \"..\"");
            return std::nullopt;
        }
        parts.push_back(part);
    }

    Dir cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/");
    std::string at = "/";
    if (!cur.is_open()) {
        say(why, "/ cannot be opened: " + err_text(errno));
        return std::nullopt;
    }
    for (std::size_t k = 0;; ++k) {
        const bool last = k == parts.size();
        const bool own = last && own_last;
        struct stat st {};
        if (::fstat(cur.fd(), &st) != 0) {
            say(why, at + " cannot be examined: " + err_text(errno));
            return std::nullopt;
        }
        if (const std::string no = refusal(st, at, own); !no.empty()) {
            say(why, no);
            return std::nullopt;
        }
        if (last) return cur;
        const std::string& name = parts[k];
        const std::string next = at == "/" ? "/" + name : at + "/" + name;
        int fd = open_dir_at(cur.fd(), name.c_str());
        if (fd < 0 && errno == ENOENT && make) {
            if (::mkdirat(cur.fd(), name.c_str(), make_mode) != 0 && errno != EEXIST) {
                say(why, next + " cannot be made: " + err_text(errno));
                return std::nullopt;
            }
            fd = open_dir_at(cur.fd(), name.c_str());
        }
        if (fd < 0) {
            const int e = errno;
            struct stat lst {};
            if ((e == ENOTDIR || e == ELOOP) && ::fstatat(cur.fd(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(lst.st_mode))
                say(why, next + " is a link");
            else if (e == ENOTDIR)
                say(why, next + " is not a folder");
            else
                say(why, next + " cannot be opened: " + err_text(e));
            return std::nullopt;
        }
        cur = Dir(fd, next);
        at = next;
    }
}

}  // namespace

std::optional<Dir> open_private(const std::string& path, bool make, std::string* why, mode_t make_mode) {
    return walk(path, make, why, make_mode, true);
}

std::optional<Dir> open_on_the_way(const std::string& path, std::string* why) {
    return walk(path, false, why, 0, false);
}

int create_file(const Dir& dir, const std::string& name, mode_t mode) {
    if (!dir.is_open() || name.empty() || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int replace_file(const Dir& dir, const std::string& name, mode_t mode) {
    if (!dir.is_open() || name.empty() || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        ::unlinkat(dir.fd(), name.c_str(), 0);
    return create_file(dir, name, mode);
}

FileRead read_file(const Dir& dir, const std::string& name) {
    FileRead r;
    const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return r;
        r.exists = true;
        r.error = errno;
        return r;
    }
    r.exists = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        r.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return r;
    }
    r.mode = st.st_mode & 0777;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.error = errno;
            break;
        }
        if (n == 0) break;
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return r;
}

int open_append(const Dir& dir, const std::string& name) {
    const int fd = ::openat(dir.fd(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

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

}  // namespace tamso::safe_dir
