#include "gui/base/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <QStandardPaths>
#include <QVariant>

#include "core/safe_dir.hpp"

namespace tamso {

namespace detail {
QString SETTINGS_INI;
}

namespace {

// Where the store's file is kept, decided once for each file asked for.
//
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
struct Place {
    QString file;      // the path QSettings is given
    QString not_kept;  // why the settings last for this session only; empty: kept
};

const char* const CONF_SUFFIX = ".conf";
const char* const SESSION_PREFIX = "TamsoIVVantor-settings-";

std::mutex& place_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// The per-user file as Qt names it: <config>/<organisation>/<application>.conf.
QString native_file() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return config + QLatin1Char('/') + QString::fromLatin1(detail::SETTINGS_ORG) + QLatin1Char('/') +
           QString::fromLatin1(detail::SETTINGS_APP) + QString::fromLatin1(CONF_SUFFIX);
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

// The session's own folder in the temporary folder, made owner-only under a
// name nobody else can take beforehand, and removed at exit.
std::string& session_folder() {
    static std::string* s = new std::string;
    return *s;
}

void remove_session_folder() {
    std::error_code ec;
    if (!session_folder().empty()) std::filesystem::remove_all(session_folder(), ec);
}

// `n`: each file that falls back gets a session file of its own.
std::optional<QString> session_file(std::size_t n, std::string& why) {
    if (session_folder().empty()) {
        std::error_code ec;
        const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
        if (ec || tmp.empty()) {
            why = "no temporary folder";
            return std::nullopt;
        }
        if (!safe_dir::open_on_the_way(tmp.string(), &why)) return std::nullopt;
        std::string tmpl = tmp.string();
        tmpl += '/';
        tmpl += SESSION_PREFIX;
        tmpl += "XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            why = tmpl + " cannot be made: " + std::strerror(errno);
            return std::nullopt;
        }
        session_folder() = tmpl;
        std::atexit(&remove_session_folder);
    }
    std::string name = detail::SETTINGS_APP;
    name += '-';
    name += std::to_string(n);
    name += CONF_SUFFIX;
    return held_file(session_folder(), name, why);
}

Place decide(const QString& wanted, std::size_t n) {
    const std::filesystem::path p(wanted.toStdString());
    std::string why;
    if (p.has_filename() && p.has_parent_path()) {
        if (auto f = held_file(p.parent_path().string(), p.filename().string(), why)) return {*f, {}};
    } else {
        why = wanted.toStdString() + ": not a file path";
    }
    Place out;
    out.not_kept = QString::fromStdString(why);
    std::string no;
    if (auto f = session_file(n, no)) {
        out.file = *f;
    } else {
        // Not even for the session: a path below a file, which Qt can neither
        // read nor make a folder for, so every write fails and nothing lands.
        out.file = QStringLiteral("/dev/null/") + QString::fromLatin1(detail::SETTINGS_APP) +
                   QString::fromLatin1(CONF_SUFFIX);
        out.not_kept += QStringLiteral("; not even for this session: ") + QString::fromStdString(no);
    }
    return out;
}

Place place() {
    const QString wanted = detail::SETTINGS_INI.isEmpty() ? native_file() : detail::SETTINGS_INI;
    std::lock_guard<std::mutex> g(place_mutex());
    static auto* decided = new std::map<QString, Place>;
    auto it = decided->find(wanted);
    if (it == decided->end()) it = decided->emplace(wanted, decide(wanted, decided->size())).first;
    return it->second;
}

}  // namespace

std::unique_ptr<QSettings> _settings() {
    // Qt's per-user store on this system is this same INI file.
    return std::make_unique<QSettings>(place().file, QSettings::IniFormat);
}

std::optional<QString> settings_not_kept() {
    try {
        const Place p = place();
        if (p.not_kept.isEmpty()) return std::nullopt;
        return p.not_kept;
    } catch (...) {
        return QStringLiteral("the settings folder cannot be resolved");
    }
}

namespace {

// The stored value of a key; no value when absent or when the store cannot be read.
std::optional<QVariant> stored(const QString& key) {
    try {
        auto st = _settings();
        if (st->status() != QSettings::NoError) return std::nullopt;
        QVariant v = st->value(key);
        if (!v.isValid()) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_number(const QVariant& v) {
    switch (static_cast<QMetaType::Type>(v.type())) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Short:
        case QMetaType::UShort:
            return true;
        default:
            return false;
    }
}

}  // namespace

QStringList read_hidden_tabs() {
    auto v = stored(QString::fromLatin1(settings_key::HIDDEN_TABS));
    if (!v) return {};
    if (v->type() == QVariant::String) {
        const QString s = v->toString();
        return s.isEmpty() ? QStringList() : QStringList{s};
    }
    if (v->type() == QVariant::StringList) return v->toStringList();
    if (v->type() == QVariant::List) {
        QStringList out;
        for (const QVariant& e : v->toList()) out << e.toString();
        return out;
    }
    const QString s = v->toString();
    return s.isEmpty() ? QStringList() : QStringList{s};
}

bool read_check_at_startup() {
    auto v = stored(QString::fromLatin1(settings_key::CHECK_AT_STARTUP));
    if (!v) return true;
    if (v->type() == QVariant::Bool) return v->toBool();
    if (v->type() == QVariant::String) {
        const QString s = v->toString();
        return !(s == QLatin1String("false") || s == QLatin1String("0"));
    }
    if (is_number(*v)) return v->toDouble() != 0.0;
    return true;
}

QString read_skipped_version() {
    auto v = stored(QString::fromLatin1(settings_key::SKIPPED_VERSION));
    return v ? v->toString() : QString();
}

bool read_plot_log(const QString& plot_key, bool default_log) {
    auto v = stored(QString::fromLatin1(SETTINGS_GROUP) + '/' + plot_key);
    if (!v) return default_log;
    if (v->type() == QVariant::Bool) return v->toBool();
    const QString s = v->toString().trimmed().toLower();
    return s == QLatin1String("1") || s == QLatin1String("true") || s == QLatin1String("yes");
}

void write_plot_log(const QString& plot_key, bool log) {
    try {
        auto st = _settings();
        st->setValue(QString::fromLatin1(SETTINGS_GROUP) + '/' + plot_key, log);
        st->sync();
    } catch (const std::exception&) {
        // an unwritable store never stops the window
    }
}

}  // namespace tamso
