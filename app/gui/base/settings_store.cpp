/*
 * Finds the file that holds the preferences and turns its loosely typed values into lists, flags
 * and texts, with a default where nothing usable is stored. The readers go through stored(), which
 * opens a new QSettings on each call, and write_plot_log opens the same file by way of
 * _settings(). Both rest on place(), whose decision settings_place remembers for each path, so
 * repeated calls agree.
 */
#include "gui/base/settings_store.hpp"

#include <optional>

#include <QStandardPaths>
#include <QVariant>

#include "gui/base/settings_place.hpp"

namespace tamso {

namespace detail {
QString SETTINGS_INI;
}

namespace {

// The per-user file as Qt names it: <config>/<organisation>/<application>.conf,
// in the configuration folder the program was started with.
QString native_file() {
    // Asking QStandardPaths here could name the session's folder once start-up has moved the store
    // there; that folder would be accepted, and the settings reported as kept.
    const QString config = user_store_folder(QStandardPaths::GenericConfigLocation);
    return config + QLatin1Char('/') + QString::fromLatin1(detail::SETTINGS_ORG) + QLatin1Char('/') +
           QString::fromLatin1(detail::SETTINGS_APP) + QStringLiteral(".conf");
}

SettingsPlace place() { return settings_place(detail::SETTINGS_INI.isEmpty() ? native_file() : detail::SETTINGS_INI); }

}  // namespace

std::unique_ptr<QSettings> _settings() {
    // Qt's per-user store on this system is this same INI file.
    return std::make_unique<QSettings>(place().file, QSettings::IniFormat);
}

void place_qt_settings() { (void)place(); }

std::optional<QString> settings_not_kept() {
    const SettingsPlace p = place();
    if (p.not_kept.isEmpty()) return std::nullopt;
    return p.not_kept;
}

namespace {

// The stored value of a key; no value when absent or when the store cannot be read.
std::optional<QVariant> stored(const QString& key) {
    try {
        auto st = _settings();
        // A file that cannot be parsed would otherwise look like one that merely lacks the key.
        if (st->status() != QSettings::NoError) return std::nullopt;
        QVariant v = st->value(key);
        if (!v.isValid()) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_number(const QVariant& v) {
    // The cast gives access to names such as Float, Long and Short, which QVariant::Type lacks.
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
    // The INI format writes a list of one title as plain text, so it comes back as a String.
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
        // The match is exact: "0" turns the check off, but "False" or "0.0" leaves it on.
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
    // Unknown text means linear, whatever default_log says: " Yes " becomes "yes" and gives true,
    // the number 1 becomes "1" and gives true, while "2" gives false.
    const QString s = v->toString().trimmed().toLower();
    return s == QLatin1String("1") || s == QLatin1String("true") || s == QLatin1String("yes");
}

void write_plot_log(const QString& plot_key, bool log) {
    try {
        auto st = _settings();
        st->setValue(QString::fromLatin1(SETTINGS_GROUP) + '/' + plot_key, log);
        // QSettings records a failed write in its status instead of throwing.
        st->sync();
    } catch (const std::exception&) {
        // an unwritable store never stops the window
    }
}

}  // namespace tamso
