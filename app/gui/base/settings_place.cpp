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
#include <vector>

#include <QSettings>

#include <fontconfig/fontconfig.h>

#include "core/safe_dir.hpp"
#include "gui/base/data_place.hpp"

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

// Removes everything inside the folder open as `fd`, never through a link
// (a link is removed as a name); folders below it at most `depth` deep.
void empty_folder(int fd, int depth) {
    const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return;
    DIR* list = ::fdopendir(list_fd);
    if (!list) {
        ::close(list_fd);
        return;
    }
    while (const dirent* e = ::readdir(list)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (::unlinkat(fd, e->d_name, 0) == 0 || depth <= 0) continue;
        const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        empty_folder(sub, depth - 1);
        ::close(sub);
        ::unlinkat(fd, e->d_name, AT_REMOVEDIR);
    }
    ::closedir(list);
}

// Removes the session folders of this user's ended starts in the temporary
// folder open as `tmp`. A folder is taken only with its lock, which a start
// holds from the moment it has checked that its folder is still there, and
// only when it is this user's: root's clean-up leaves every other user's
// folder alone.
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
        // Qt's files, the libraries' stores and their temporaries.
        empty_folder(fd, 16);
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

// The session's folder, made when there is none yet; false and why when it
// cannot be had.
bool ensure_session_folder(std::string& why) {
    if (!session_folder().empty()) return true;
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec || tmp.empty()) {
        why = "no temporary folder";
        return false;
    }
    const auto tmp_dir = safe_dir::open_on_the_way(tmp.string(), &why);
    if (!tmp_dir) return false;
    return make_session_folder(*tmp_dir, tmp.string(), why);
}

// `n`: each file that falls back gets a session file of its own, named
// after the file asked for.
std::optional<QString> session_file(const std::string& stem, std::size_t n, std::string& why) {
    if (!ensure_session_folder(why)) return std::nullopt;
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
    const int slash = file.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash > 0 ? file.left(slash) : QStringLiteral("/dev/null");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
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
        point_qt_user_scope(made.file);
    }
    return it->second;
}

namespace {

// ---- The libraries' per-user stores ------------------------------------------------------

// Each store's folder as the environment named it before start-up pointed
// the store elsewhere; only stores that were pointed are here.
std::map<int, QString>& started_stores() {
    static auto* m = new std::map<int, QString>;
    return *m;
}

struct LibraryStore {
    const char* variable;
    QStandardPaths::StandardLocation where;
    const char* folder;  // its folder in the session's own
};

const LibraryStore LIBRARY_STORES[] = {
    {"XDG_CONFIG_HOME", QStandardPaths::GenericConfigLocation, "config"},
    {"XDG_DATA_HOME", QStandardPaths::GenericDataLocation, "data"},
    {"XDG_CACHE_HOME", QStandardPaths::GenericCacheLocation, "cache"},
};

#ifndef TAMSO_FONTCONFIG_CONFDIR
#define TAMSO_FONTCONFIG_CONFDIR "/etc/fonts"
#endif

std::string xml_text(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// The session folder's `name`, made owner-only when missing; no value when
// it cannot be had.
std::optional<std::string> session_subfolder(const char* name) {
    std::string why;
    if (!ensure_session_folder(why)) return std::nullopt;
    auto dir = safe_dir::open_private(session_folder() + '/' + name, true, &why, 0700);
    if (!dir) return std::nullopt;
    return dir->path_now();
}

// A configuration of fontconfig's in the session folder: new caches go to
// the session's own cache folder, listed before the system's so that no
// system cache is written for this start; everything else is the system's
// configuration. Its path, or no value.
std::optional<std::string> session_fonts_conf() {
    const auto cache = session_subfolder("cache");
    std::string why;
    auto dir = cache ? safe_dir::open_private(session_folder(), false, &why) : std::nullopt;
    if (!dir) return std::nullopt;
    std::string system_conf = TAMSO_FONTCONFIG_CONFDIR;
    system_conf += "/fonts.conf";
    std::string conf = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
    conf += "  <cachedir>" + xml_text(*cache + "/fontconfig") + "</cachedir>\n";
    conf += "  <include ignore_missing=\"yes\">" + xml_text(system_conf) + "</include>\n";
    conf += "</fontconfig>\n";
    const int fd = safe_dir::replace_file(*dir, "fonts.conf", 0600);
    if (fd < 0) return std::nullopt;
    const bool ok = safe_dir::write_all(fd, conf);
    ::close(fd);
    if (!ok) return std::nullopt;
    return dir->file_path("fonts.conf");
}

}  // namespace

QString user_store_folder(QStandardPaths::StandardLocation where) {
    {
        std::lock_guard<std::mutex> g(place_mutex());
        const auto it = started_stores().find(static_cast<int>(where));
        if (it != started_stores().end()) return it->second;
    }
    return QStandardPaths::writableLocation(where);
}

void keep_library_stores_private() {
    try {
        std::lock_guard<std::mutex> g(place_mutex());
        static bool done = false;
        if (done) return;
        done = true;
        const char* home = std::getenv("HOME");
        const bool home_ours = home && *home && !own_folder_refusal(home);
        for (const LibraryStore& store : LIBRARY_STORES) {
            const QString folder = QStandardPaths::writableLocation(store.where);
            if (home_ours && !folder.isEmpty() && !own_folder_refusal(folder.toStdString())) continue;
            started_stores()[static_cast<int>(store.where)] = folder;
            const auto own = session_subfolder(store.folder);
            ::setenv(store.variable, own ? own->c_str() : "/dev/null/store", 1);
        }
        if (home_ours) return;
        // Fontconfig reads the home folder by itself too (~/.fonts.conf,
        // ~/.fonts, ~/.fontconfig), whatever the variables say.
        FcConfigEnableHome(FcFalse);
        ::unsetenv("FONTCONFIG_PATH");
        if (const auto conf = session_fonts_conf())
            ::setenv("FONTCONFIG_FILE", conf->c_str(), 1);
        else
            ::unsetenv("FONTCONFIG_FILE");
    } catch (...) {
        // a start-up step that never stops the window
    }
}

void remove_ended_session_folders() {
    try {
        std::error_code ec;
        const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
        if (ec || tmp.empty()) return;
        std::string why;
        if (const auto tmp_dir = safe_dir::open_on_the_way(tmp.string(), &why)) remove_ended_sessions(*tmp_dir);
    } catch (...) {
        // a clean-up that never stops the start
    }
}

}  // namespace tamso
