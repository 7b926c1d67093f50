// The settings store: one per-user Qt settings store for the operator's habits
// (hidden tabs, language, each plot's linear or logarithmic axis, the
// start-up update check, a skipped release). _settings() opens it; every
// reader and writer of a preference goes through it. Run parameters,
// instrument settings and results are never kept there.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tamso {

namespace detail {
inline constexpr char SETTINGS_ORG[] = "Vellmarch";
inline constexpr char SETTINGS_APP[] = "Tamso-IV-Vantor";
// When not empty, _settings() opens this INI file instead of the per-user
// store. Nothing in the program sets it; tests point it at a file of their own.
extern QString SETTINGS_INI;
}  // namespace detail

// The group under which each plot keeps its axis choice ("plot_axis/iv.left").
inline constexpr char SETTINGS_GROUP[] = "plot_axis";

// The keys the window and the update controller keep.
namespace settings_key {
inline constexpr char HIDDEN_TABS[] = "ui/hidden_tabs";
inline constexpr char LANGUAGE[] = "ui/language";
inline constexpr char CHECK_AT_STARTUP[] = "update/check_at_startup";
inline constexpr char SKIPPED_VERSION[] = "update/skipped_version";
}  // namespace settings_key

// A new store object on every call: read or write a key and drop it. Its
// file is Qt's per-user <config>/<organisation>/<application>.conf, or
// SETTINGS_INI, where settings_place puts it.
std::unique_ptr<QSettings> _settings();
// Decides where our settings are kept (once), and so points Qt's own
// per-user settings, which its file dialogs write when they close, into
// that folder (or the session's). Start-up calls it before Qt starts, and
// each file dialog before it opens.
void place_qt_settings();
// Why the settings will not be kept after this session, or no value when
// they are; the same decision _settings() opens, which never fails.
std::optional<QString> settings_not_kept();

// The read rules of the stored preferences; each gives its default when the
// key is absent or the store cannot be read.
// Titles of the hidden tabs; a single stored text counts as a list of that
// one title, an empty text as none.
QStringList read_hidden_tabs();
// Off only for the boolean false, the texts "false" and "0" and the number 0.
bool read_check_at_startup();
// The skipped release's version, or the empty text.
QString read_skipped_version();
// A plot's axis choice under "plot_axis/<plot_key>": a stored boolean as it
// is; any other value as trimmed lower-case text, logarithmic exactly for
// "1", "true" and "yes".
bool read_plot_log(const QString& plot_key, bool default_log);
// Stores a plot's axis choice; a failure while writing is ignored.
void write_plot_log(const QString& plot_key, bool log);

}  // namespace tamso
