#include "core/safe_dir.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

namespace tamso::safe_dir {

namespace {

// Drops the ".." at k of a path's names and the name it goes up from.
void go_up(std::vector<std::string>& parts, std::size_t k) {
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(k));
    if (k > 0) parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(k - 1));
}

// -1: the process's own ids (set only by tests, before the checks run).
std::atomic<long long> g_uid{-1};

uid_t me() {
    const long long u = g_uid.load();
    return u >= 0 ? static_cast<uid_t>(u) : ::geteuid();
}

std::string err_text(int e) { return std::strerror(e); }

void say(std::string* why, const std::string& text) {
    if (why) *why = text;
}

// A member of a group counts as another user unless it is this user or
// root (who may write anywhere regardless).
bool another_user(uid_t uid) { return uid != me() && uid != 0; }

// The group's name, or its number when it has no entry; `members` gets
// whether a user other than this one (or root) belongs to it: named in its
// member list (a name that maps to no user counts as another's), or having
// it as the primary group.
std::string group_members(gid_t gid, bool* members) {
    *members = false;
    std::string name = "gid " + std::to_string(gid);
    std::vector<char> buf(16384);
    struct group gr {};
    struct group* got = nullptr;
    int rc;
    while ((rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &got)) == ERANGE && buf.size() < (1u << 24))
        buf.resize(buf.size() * 2);
    if (rc == 0 && got) {
        name = got->gr_name ? got->gr_name : name;
        for (char** m = got->gr_mem; m && *m; ++m) {
            std::vector<char> pbuf(16384);
            struct passwd pw {};
            struct passwd* who = nullptr;
            if (::getpwnam_r(*m, &pw, pbuf.data(), pbuf.size(), &who) != 0 || !who || another_user(who->pw_uid)) {
                *members = true;
                return name;
            }
        }
    }
    // The user list is read one entry at a time through state the C library
    // shares process-wide.
    static std::mutex users_mutex;
    std::lock_guard<std::mutex> g(users_mutex);
    ::setpwent();
    std::vector<char> pbuf(16384);
    struct passwd pw {};
    struct passwd* who = nullptr;
    while (::getpwent_r(&pw, pbuf.data(), pbuf.size(), &who) == 0 && who) {
        if (who->pw_gid == gid && another_user(who->pw_uid)) {
            *members = true;
            break;
        }
    }
    ::endpwent();
    return name;
}

// Why others than this user (and root) may write to the folder open as fd,
// or empty when they may not: the bits for all, the group's bits where the
// group has other members, and the entries of its access ACL (within its
// mask) for another user, a group with other members, or all.
std::string others_write(const struct stat& st, int fd, const std::string& at) {
    const std::string lead = "others can write to " + at;
    // The ACL is read by the descriptor's name in /proc: the folder is held
    // open by O_PATH, which the ACL calls on a descriptor do not take.
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    acl_t acl = ::acl_get_file(by_fd.c_str(), ACL_TYPE_ACCESS);
    if (!acl) {
        // No ACL support on this system or file system: the bits say it all.
        if (st.st_mode & S_IWOTH) return lead;
        if (st.st_mode & S_IWGRP) {
            bool members = false;
            const std::string g = group_members(st.st_gid, &members);
            if (members) return lead + " through its group " + g;
        }
        return {};
    }
    struct Grant {
        acl_tag_t tag;
        id_t id;
    };
    std::vector<Grant> writers;
    bool mask_writes = true;
    acl_entry_t e;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &e) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t perms;
        if (::acl_get_tag_type(e, &tag) != 0 || ::acl_get_permset(e, &perms) != 0) continue;
        const bool w = ::acl_get_perm(perms, ACL_WRITE) == 1;
        if (tag == ACL_MASK) {
            mask_writes = w;
            continue;
        }
        if (!w || tag == ACL_USER_OBJ) continue;
        id_t id = 0;
        if (tag == ACL_USER || tag == ACL_GROUP) {
            void* q = ::acl_get_qualifier(e);
            if (q) {
                id = tag == ACL_USER ? static_cast<id_t>(*static_cast<uid_t*>(q)) : static_cast<id_t>(*static_cast<gid_t*>(q));
                ::acl_free(q);
            }
        }
        writers.push_back({tag, id});
    }
    ::acl_free(acl);
    for (const Grant& g : writers) {
        // The mask limits every entry but the owner's and the one for all.
        if (g.tag == ACL_OTHER) return lead;
        if (!mask_writes) continue;
        if (g.tag == ACL_USER && another_user(static_cast<uid_t>(g.id)))
            return lead + " through its access ACL (uid " + std::to_string(g.id) + ")";
        if (g.tag == ACL_GROUP_OBJ || g.tag == ACL_GROUP) {
            const gid_t gid = g.tag == ACL_GROUP_OBJ ? st.st_gid : static_cast<gid_t>(g.id);
            bool members = false;
            const std::string name = group_members(gid, &members);
            if (!members) continue;
            return g.tag == ACL_GROUP_OBJ ? lead + " through its group " + name
                                          : lead + " through its access ACL (group " + name + ")";
        }
    }
    return {};
}

// Why the folder `at` (just opened as fd) may not be used: on the way
// (`last` false) or as the folder itself; empty when it may.
std::string refusal(const struct stat& st, int fd, const std::string& at, bool last) {
    if (!S_ISDIR(st.st_mode)) return at + " is not a folder";
    const uid_t uid = me();
    if (last) {
        if (st.st_uid != uid) return at + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return others_write(st, fd, at);
    }
    if (st.st_uid != uid && st.st_uid != 0)
        return at + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // Others may add names to a sticky folder, but not move or remove ours.
    if (st.st_mode & S_ISVTX) return {};
    return others_write(st, fd, at);
}

int open_dir_at(int parent, const char* name) {
    return ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

namespace detail {
void set_user(std::optional<uid_t> uid) {
    g_uid.store(uid ? static_cast<long long>(*uid) : -1);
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

// The names of a path, "." and empty ones left out.
std::vector<std::string> names_of(const std::string& path) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        std::string part = path.substr(at, end - at);
        at = end + 1;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
    }
    return parts;
}

// Why the link `name` in the folder open as `dir` (stat `dir_st`, path
// `at`) may not be followed, or empty when it may: the link must be root's
// or this user's, and lie in a folder only root or this user can change
// (no sticky folder: there others' names stand beside ours).
std::string link_refusal(const struct stat& lst, const struct stat& dir_st, int dir, const std::string& at,
                         const std::string& next, bool named) {
    if (named) {
        // A path someone named: a link anyone may have made is followed as
        // the kernel's protected-symlinks rule follows it, whether or not
        // that rule is on: where others can change the folder, only a link
        // of this user's, or root's in root's folder. (A link that the
        // folder's owner made is not enough when that owner is another
        // user: it would steer this user's write into this user's files.)
        if (lst.st_uid == me() || (lst.st_uid == 0 && dir_st.st_uid == 0)) return {};
        if (const std::string w = others_write(dir_st, dir, at); !w.empty())
            return next + " is a link of another user (uid " + std::to_string(lst.st_uid) +
                   ") in a folder others can change (" + w + "): not followed";
        return {};
    }
    if (another_user(lst.st_uid))
        return next + " is a link another user made (uid " + std::to_string(lst.st_uid) + ")";
    if (another_user(dir_st.st_uid))
        return next + " is a link in a folder of another user (uid " + std::to_string(dir_st.st_uid) + ")";
    if (const std::string w = others_write(dir_st, dir, at); !w.empty())
        return next + " is a link in a folder others can change (" + w + ")";
    return {};
}

// Follows the link `name` met at step k of a walk, in the folder open as
// `cur` (stat `st`, path `at`): when the rule lets it be followed, `parts`
// becomes the names to walk from the top, the link's target in its place
// (a relative target read against the names walked so far, which hold no
// link), and true; else false and why. `links` counts the walk's links.
bool follow_link(const Dir& cur, const struct stat& st, const std::string& at, const std::string& name,
                 const struct stat& lst, std::size_t k, const std::string& path, int& links,
                 std::vector<std::string>& parts, std::string* why, bool named = false) {
    const std::string next = at == "/" ? "/" + name : at + "/" + name;
    if (const std::string no = link_refusal(lst, st, cur.fd(), at, next, named); !no.empty()) {
        say(why, no);
        return false;
    }
    if (++links > MAX_LINKS) {
        say(why, path + ": more than " + std::to_string(MAX_LINKS) + " links on the way (a loop)");
        return false;
    }
    char target[PATH_MAX + 1];
    const ssize_t n = ::readlinkat(cur.fd(), name.c_str(), target, PATH_MAX);
    if (n <= 0) {
        say(why, next + ": the link cannot be read: " + err_text(n < 0 ? errno : ENOENT));
        return false;
    }
    const std::string to(target, static_cast<std::size_t>(n));
    std::vector<std::string> now;
    if (to[0] != '/') now.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(k));
    for (auto& p : names_of(to)) now.push_back(std::move(p));
    now.insert(now.end(), parts.begin() + static_cast<std::ptrdiff_t>(k + 1), parts.end());
    parts = std::move(now);
    return true;
}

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
    std::vector<std::string> parts = names_of(abs);
    for (const auto& part : parts) {
        if (part == "..") {
            // Going up names a folder by way of another: not taken.
            say(why, path + ": a folder named by \"..\"");
            return std::nullopt;
        }
    }

    // A link that passes the rule is followed by walking its target from
    // the top again, every folder on the way under the same rule: the
    // names walked so far are link-free, so a relative target and its
    // ".." are read against them.
    int links = 0;
    for (;;) {
        Dir cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/");
        std::string at = "/";
        if (!cur.is_open()) {
            say(why, "/ cannot be opened: " + err_text(errno));
            return std::nullopt;
        }
        bool again = false;
        for (std::size_t k = 0; !again; ++k) {
            const bool last = k == parts.size();
            const bool own = last && own_last;
            struct stat st {};
            if (::fstat(cur.fd(), &st) != 0) {
                say(why, at + " cannot be examined: " + err_text(errno));
                return std::nullopt;
            }
            if (const std::string no = refusal(st, cur.fd(), at, own); !no.empty()) {
                say(why, no);
                return std::nullopt;
            }
            if (last) return cur;
            const std::string name = parts[k];
            if (name == "..") {
                // Only a link's target names a folder by going up.
                go_up(parts, k);
                again = true;
                break;
            }
            const std::string next = at == "/" ? "/" + name : at + "/" + name;
            int fd = open_dir_at(cur.fd(), name.c_str());
            int e = errno;
            struct stat lst {};
            const bool is_link = fd < 0 && ::fstatat(cur.fd(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISLNK(lst.st_mode);
            if (is_link) {
                if (!follow_link(cur, st, at, name, lst, k, path, links, parts, why)) return std::nullopt;
                again = true;
                break;
            }
            if (fd < 0 && e == ENOENT && make) {
                if (::mkdirat(cur.fd(), name.c_str(), make_mode) != 0 && errno != EEXIST) {
                    say(why, next + " cannot be made: " + err_text(errno));
                    return std::nullopt;
                }
                fd = open_dir_at(cur.fd(), name.c_str());
                e = errno;
            }
            if (fd < 0) {
                if ((e == ENOTDIR || e == ELOOP) && ::fstatat(cur.fd(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(lst.st_mode))
                    say(why, next + " is a link made while the folder was opened");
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
}

}  // namespace

std::optional<Dir> open_private(const std::string& path, bool make, std::string* why, mode_t make_mode) {
    return walk(path, make, why, make_mode, true);
}

std::optional<Dir> open_on_the_way(const std::string& path, std::string* why) {
    return walk(path, false, why, 0, false);
}

std::string others_can_change(int fd, const std::string& at) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return at + " cannot be examined: " + err_text(errno);
    return others_write(st, fd, at);
}

namespace {

// The descriptor of this process that a path's names stand for:
// dev/stdout, dev/stderr, dev/fd/N, and proc/self/fd/N (also by
// thread-self or by this process's number).
std::optional<int> descriptor_named(const std::vector<std::string>& parts) {
    auto number = [](const std::string& s) -> std::optional<int> {
        if (s.empty() || s.size() > 9) return std::nullopt;
        for (const char c : s)
            if (c < '0' || c > '9') return std::nullopt;
        return std::stoi(s);
    };
    if (parts.size() == 2 && parts[0] == "dev") {
        if (parts[1] == "stdout") return 1;
        if (parts[1] == "stderr") return 2;
    }
    if (parts.size() == 3 && parts[0] == "dev" && parts[1] == "fd") return number(parts[2]);
    if (parts.size() == 4 && parts[0] == "proc" && parts[2] == "fd" &&
        (parts[1] == "self" || parts[1] == "thread-self" || parts[1] == std::to_string(::getpid())))
        return number(parts[3]);
    return std::nullopt;
}

}  // namespace

std::optional<NamedPlace> open_named(const std::string& path, std::string* why, int* error) {
    auto fail = [&](int e, const std::string& text) -> std::optional<NamedPlace> {
        if (error) *error = e;
        say(why, text);
        return std::nullopt;
    };
    if (path.empty()) return fail(ENOENT, err_text(ENOENT));
    std::string abs = path;
    if (abs[0] != '/') {
        char cwd[PATH_MAX + 1];
        if (!::getcwd(cwd, sizeof cwd)) return fail(errno, "the working folder is unknown");
        abs = std::string(cwd) + "/" + abs;
    }
    std::vector<std::string> parts = names_of(abs);
    int links = 0;
    for (;;) {
        if (const auto fd = descriptor_named(parts)) {
            NamedPlace place;
            place.descriptor = *fd;
            place.path = path;
            return place;
        }
        if (parts.empty()) return fail(EISDIR, err_text(EISDIR));
        Dir cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/");
        if (!cur.is_open()) return fail(errno, "/ cannot be opened: " + err_text(errno));
        std::string at = "/";
        bool again = false;
        for (std::size_t k = 0; !again; ++k) {
            const std::string name = parts[k];
            if (name == "..") {
                // The names before it hold no link: going up is lexical.
                go_up(parts, k);
                again = true;
                break;
            }
            struct stat st {};
            if (::fstat(cur.fd(), &st) != 0) return fail(errno, at + " cannot be examined: " + err_text(errno));
            struct stat lst {};
            if (::fstatat(cur.fd(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
                std::string no;
                if (!follow_link(cur, st, at, name, lst, k, path, links, parts, &no, true)) return fail(ELOOP, no);
                again = true;
                break;
            }
            const std::string next = at == "/" ? "/" + name : at + "/" + name;
            if (k + 1 == parts.size()) {
                NamedPlace place;
                place.folder = std::move(cur);
                place.name = name;
                place.path = next;
                return place;
            }
            const int fd = open_dir_at(cur.fd(), name.c_str());
            if (fd < 0) return fail(errno, err_text(errno));
            cur = Dir(fd, next);
            at = next;
        }
    }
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
