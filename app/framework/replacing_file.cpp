#include "framework/replacing_file.hpp"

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
#include <cstring>
#include <system_error>

#include "core/errors.hpp"
#include "core/safe_dir.hpp"

namespace tamso {

namespace {

std::string in_quotes(const std::string& path) { return "'" + path + "'"; }

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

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

}  // namespace tamso
