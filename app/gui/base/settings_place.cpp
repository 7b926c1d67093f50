#include "gui/base/settings_place.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <QSettings>

#include "core/safe_dir.hpp"

namespace tamso {

namespace {

// QSettings opens its file by path, writes it through a temporary file and
// a rename in the same folder, and follows a link at the file's name. So it
// is given a path whose folder the walk of core/safe_dir holds: every folder
// on the way is root's or this user's and closed to others' writes (a link
// on the way followed only where nobody else could have made it), so nobody
// else can move, replace or add a name anywhere along that path, and the
// path is the folder's real place (from its descriptor), with no link left
// in it. A link at the file's name could only have been made by root or
// this user, and is still not written through: the settings are then kept
// for the session only, as they are where no such folder exists.

const char* const CONF_SUFFIX = ".conf";

std::mutex& place_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// The file `name` in the folder at `folder`, when the walk holds the folder
// (made when missing, owner-only) and nothing but a regular file or nothing
// stands at the name; else no value and why.
std::optional<QString> held_file(const std::string& folder, const std::string& name, std::string& why) {
    auto dir = safe_dir::open_private(folder, true, &why, 0700);
    if (!dir) return std::nullopt;
    struct stat st {};
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        why = dir->file_path(name) + (S_ISLNK(st.st_mode) ? " is a link" : " is not a regular file");
        return std::nullopt;
    }
    return QString::fromStdString(dir->file_path(name));
}

// ---- The session's own folder ------------------------------------------------------------
//
// Made owner-only in the temporary folder under a name nobody else can take
// beforehand, and removed at exit. A start that ends by a signal or
// std::terminate never gets there, so each start holds a lock on its folder
// for as long as it runs, and a later start removes this user's folders that
// no running start holds.

std::string& session_folder() {
    static std::string* s = new std::string;
    return *s;
}

void remove_session_folder() {
    std::error_code ec;
    if (!session_folder().empty()) std::filesystem::remove_all(session_folder(), ec);
}

// Removes the session folders of this user's ended starts in the temporary
// folder open as `tmp`. A folder is taken only with its lock, which a start
// holds from the moment it has checked that its folder is still there.
void remove_ended_sessions(const safe_dir::Dir& tmp) {
    const int list_fd = ::openat(tmp.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return;
    DIR* list = ::fdopendir(list_fd);
    if (!list) {
        ::close(list_fd);
        return;
    }
    const std::size_t prefix_len = std::strlen(detail::SESSION_SETTINGS_PREFIX);
    while (const dirent* e = ::readdir(list)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix_len, detail::SESSION_SETTINGS_PREFIX) != 0) continue;
        const int fd = ::openat(tmp.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // Only Qt's files are in it: the store, its lock and its temporaries.
        if (const int in_fd = ::dup(fd); in_fd >= 0) {
            if (DIR* in = ::fdopendir(in_fd)) {
                while (const dirent* f = ::readdir(in))
                    if (std::strcmp(f->d_name, ".") != 0 && std::strcmp(f->d_name, "..") != 0)
                        ::unlinkat(fd, f->d_name, 0);
                ::closedir(in);
            } else {
                ::close(in_fd);
            }
        }
        ::unlinkat(tmp.fd(), name.c_str(), AT_REMOVEDIR);
        ::close(fd);
    }
    ::closedir(list);
}

// Makes the session's folder in the temporary folder and takes its lock
// (the descriptor stays open for the life of the process). A folder that a
// later start's clean-up took before the lock was had is made again.
bool make_session_folder(const safe_dir::Dir& tmp, const std::string& tmp_path, std::string& why) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string tmpl = tmp_path + '/' + detail::SESSION_SETTINGS_PREFIX + "XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            why = tmpl + " cannot be made: " + std::strerror(errno);
            return false;
        }
        const std::string name = std::filesystem::path(tmpl).filename().string();
        const int fd = ::openat(tmp.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {}, now {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 &&
            ::fstatat(tmp.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            session_folder() = tmpl;
            std::atexit(&remove_session_folder);
            return true;  // fd stays open: the lock is held until the process ends
        }
        ::close(fd);
    }
    why = tmp_path + ": no session folder could be kept";
    return false;
}

// `n`: each file that falls back gets a session file of its own, named
// after the file asked for.
std::optional<QString> session_file(const std::string& stem, std::size_t n, std::string& why) {
    if (session_folder().empty()) {
        std::error_code ec;
        const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
        if (ec || tmp.empty()) {
            why = "no temporary folder";
            return std::nullopt;
        }
        const auto tmp_dir = safe_dir::open_on_the_way(tmp.string(), &why);
        if (!tmp_dir) return std::nullopt;
        remove_ended_sessions(*tmp_dir);
        if (!make_session_folder(*tmp_dir, tmp.string(), why)) return std::nullopt;
    }
    return held_file(session_folder(), stem + '-' + std::to_string(n) + CONF_SUFFIX, why);
}

SettingsPlace decide(const QString& wanted, std::size_t n) {
    const std::filesystem::path p(wanted.toStdString());
    std::string why;
    if (p.has_filename() && p.has_parent_path()) {
        if (auto f = held_file(p.parent_path().string(), p.filename().string(), why)) return {*f, {}};
    } else {
        why = wanted.toStdString() + ": not a file path";
    }
    SettingsPlace out;
    out.not_kept = QString::fromStdString(why);
    std::string no;
    if (auto f = session_file(p.stem().string(), n, no)) {
        out.file = *f;
    } else {
        out.not_kept += QStringLiteral("; not even for this session: ") + QString::fromStdString(no);
    }
    return out;
}

// Not even for the session: a path below a file, which Qt can neither read
// nor make a folder for, so every write fails and nothing lands.
const QString NOWHERE = QStringLiteral("/dev/null/settings.conf");

// Qt's per-user settings (QSettings' user scope: the file dialogs keep
// their history there) go into the folder of `file`.
void point_qt_user_scope(const QString& file) {
    static QString* pointed = new QString;
    const int slash = file.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash > 0 ? file.left(slash) : QStringLiteral("/dev/null");
    if (folder == *pointed) return;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    *pointed = folder;
}

}  // namespace

SettingsPlace settings_place(const QString& wanted) {
    std::lock_guard<std::mutex> g(place_mutex());
    static auto* decided = new std::map<QString, SettingsPlace>;
    auto it = decided->find(wanted);
    if (it == decided->end()) {
        SettingsPlace made;
        try {
            made = decide(wanted, decided->size());
        } catch (const std::exception& e) {
            made.not_kept = QStringLiteral("the settings folder cannot be resolved: ") + QString::fromUtf8(e.what());
        } catch (...) {
            made.not_kept = QStringLiteral("the settings folder cannot be resolved");
        }
        if (made.file.isEmpty()) made.file = NOWHERE;
        it = decided->emplace(wanted, made).first;
    }
    point_qt_user_scope(it->second.file);
    return it->second;
}

}  // namespace tamso
