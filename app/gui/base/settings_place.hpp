// Where the settings store's file lives: in a folder of this user's own that
// no one else can change (core/safe_dir), never through a link; where there
// is no such folder, in a folder of the session's own in the temporary
// folder, so that the settings last for this session only. What the
// preferences mean is the settings store's (settings_store).
#pragma once

#include <QString>

namespace tamso {

struct SettingsPlace {
    QString file;      // the path QSettings is given (INI format)
    QString not_kept;  // why the settings last for this session only; empty: they are kept
};

// The place of the settings file `wanted`, decided once for each file asked
// for. Never fails: where not even a session's folder can be had, `file` is
// a path that takes no file and `not_kept` says so. Qt's own per-user
// settings (the file dialogs' history) are pointed into the folder of the
// place decided last, so that no settings file of Qt's is written anywhere
// ours would not be.
SettingsPlace settings_place(const QString& wanted);

namespace detail {
// The name every session's own settings folder starts with, in the
// temporary folder.
inline constexpr char SESSION_SETTINGS_PREFIX[] = "TamsoIVVantor-settings-";
}  // namespace detail

}  // namespace tamso
