// Where the settings store's file lives: in a folder of this user's own that
// no one else can change (core/safe_dir), never through a link; where there
// is no such folder, in a folder of the session's own in the temporary
// folder, so that the settings last for this session only. What the
// preferences mean is the settings store's (settings_store).
//
// The same session folder takes the per-user stores the libraries keep
// (caches, configuration, data; fontconfig's among them) wherever the home
// folder, or the folder such a store resolves to, is not this user's own:
// nothing of another user's is read as our configuration, and nothing is
// written through another user's links or into the system's caches for it.
#pragma once

#include <QStandardPaths>
#include <QString>

namespace tamso {

struct SettingsPlace {
    QString file;      // the path QSettings is given (INI format)
    QString not_kept;  // why the settings last for this session only; empty: they are kept
};

// The place of the settings file `wanted`, decided once for each file asked
// for. Never fails: where not even a session's folder can be had, `file` is
// a path that takes no file and `not_kept` says so. When a place is decided,
// Qt's own per-user settings (the file dialogs' history) are pointed into
// its folder, so that no settings file of Qt's is written anywhere ours
// would not be.
SettingsPlace settings_place(const QString& wanted);

// The folder of the per-user store `where` (the generic configuration, data
// or cache location) as the environment the program was started in names
// it: QStandardPaths' answer, taken before keep_library_stores_private
// pointed that store into the session folder.
QString user_store_folder(QStandardPaths::StandardLocation where);

// Start-up, before Qt starts: where HOME is not this user's own (the walk
// refuses it) every per-user store of the libraries, and where HOME is, each
// store whose folder the walk refuses, is pointed into a folder of the
// session's own (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME). Where HOME
// is not this user's, fontconfig also leaves the home folder alone (neither
// its configuration nor its fonts nor its caches) and reads a configuration
// of the session's own (FONTCONFIG_FILE) that includes the system's and
// keeps new caches in the session folder. Never fails: where no session
// folder can be had, the stores are pointed at a path that takes no file.
void keep_library_stores_private();

// Start-up, every start: removes this user's session folders in the
// temporary folder that no running start holds (a start holds a lock on its
// folder for as long as it runs; one that ended by a signal left its folder
// behind). Never another user's, never a running start's. Never fails.
void remove_ended_session_folders();

namespace detail {
// The name every session's own folder starts with, in the temporary folder.
inline constexpr char SESSION_SETTINGS_PREFIX[] = "TamsoIVVantor-settings-";
}  // namespace detail

}  // namespace tamso
