// The window's update controller: the Help-menu entries and status-bar
// buttons of the application's self-update and of the instrument's firmware
// update, the rule that no update starts while somebody's work owns the
// instrument, and the worker threads that do the blocking work. The release
// check, download and install themselves are headless (update/app_update).
//
// Every worker is made without a parent, wired, handed to _keep and only
// then started; _keep holds it until its thread has finished, so no worker
// object is ever destroyed while its thread runs. Workers touch no widget:
// they keep their outcome in their own fields and emit `done` last.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update/app_update.hpp"
#include "update/fw_flash.hpp"

class QAction;
class QDialog;
class QMainWindow;
class QMenu;
class QProgressDialog;
class QTimer;

namespace tamso {

class UpdateHost;

inline constexpr char KEY_CHECK_AT_STARTUP[] = "update/check_at_startup";
inline constexpr char KEY_SKIPPED[] = "update/skipped_version";
inline constexpr int STARTUP_DELAY_MS = 3000;
inline constexpr char BANNER_STYLE[] = "background: #2a7; color: white; padding: 2px 8px; border: 0;";
inline constexpr char FW_BANNER_STYLE[] = "background: #c60; color: white; padding: 2px 8px; border: 0;";

// "v" and the numbers joined by full stops: {0, 2, 51} gives "v0.2.51".
QString _vstr(const std::vector<std::int64_t>& v);
template <class Triple>
QString _vstr(const Triple& v) {
    return _vstr(std::vector<std::int64_t>(v.begin(), v.end()));
}

// The thousandths of `received` in `total`, cut toward zero; 0 for a total of 0.
int _per_mille(std::int64_t received, std::int64_t total);

// The controller's ways into the headless release chain; the defaults call
// app_update, tests give their own.
struct AppUpdateCalls {
    std::function<std::optional<app_update::Release>(const std::string& current)> check;
    std::function<std::string(const app_update::Release& rel, const std::string& current,
                              const app_update::Progress& progress, const app_update::Cancelled& cancelled)>
        download;
    std::function<bool()> installed_for_all_users;
    std::function<void(const std::string& path, bool all_users, const std::string& sha256)> start_installer;
};
AppUpdateCalls default_app_update_calls();

// The controller's ways into the headless firmware write; the defaults
// call fw_flash, tests give their own.
struct FwFlashCalls {
    std::function<std::optional<fw_flash::BundledFirmware>(const VersionTriple& want)> bundled_firmware;
    std::function<fw_flash::QueryResult(const std::string& port)> capture_state;
    std::function<Record(const std::string& port, const std::string& expect_serial,
                         const std::filesystem::path& loader, const std::filesystem::path& hex_path,
                         const fw_flash::Say& say)>
        flash_unit;
};
FwFlashCalls default_fw_flash_calls();

// The name of one write's log file: "fw_update_<serial>_<stamp>.log", the
// serial made one file-name component (characters a file name cannot hold
// on any system, path separators among them, become "_").
std::string fw_log_name(const std::string& serial, const std::string& stamp);

// One release check.
class _CheckThread : public QThread {
    Q_OBJECT
public:
    _CheckThread(std::string current, AppUpdateCalls calls);
    const std::string current;
    // The outcome, written by run() before `done`, under `outcome_lock`:
    // the window's thread reads it after a signal or a wait whose ordering
    // lies inside Qt, which the race checker cannot see.
    std::mutex outcome_lock;
    std::optional<app_update::Release> rel;
    QString err;  // the failure's message, in English; empty on success
    std::optional<FixedText> err_text;  // the same failure, for a box in the operator's language

signals:
    void done();

protected:
    void run() override;

private:
    AppUpdateCalls calls_;
};

// One installer download.
class _DownloadThread : public QThread {
    Q_OBJECT
public:
    _DownloadThread(app_update::Release rel, std::string current, AppUpdateCalls calls);
    const app_update::Release rel;
    const std::string current;
    // Set from the window's thread when the operator cancels.
    std::atomic<bool> cancel{false};
    // The outcome, written by run() before `done`, under `outcome_lock`.
    std::mutex outcome_lock;
    QString path, err;
    std::optional<FixedText> err_text;  // the failure as err, for a box in the operator's language

signals:
    void progress(qint64 received, qint64 total);
    void done(const QString& path, const QString& err);

protected:
    void run() override;

private:
    AppUpdateCalls calls_;
};

// One firmware write: the unit's state, the guarded write, the log file.
class _FlashThread : public QThread {
    Q_OBJECT
public:
    _FlashThread(std::string port, std::string serial, std::filesystem::path loader, std::filesystem::path hex_path,
                 std::filesystem::path log_path, FwFlashCalls calls);
    const std::string port, serial;
    const std::filesystem::path loader, hex_path, log_path;
    // The outcome, written by run() before `done`, under `outcome_lock`:
    // the write's result or its error.
    std::mutex outcome_lock;
    std::optional<Record> result;
    std::optional<FlashError> error;

signals:
    void line(const QString& text);
    void done();

protected:
    void run() override;

private:
    FwFlashCalls calls_;
};

class UpdateController : public QObject {
    Q_OBJECT
public:
    UpdateController(UpdateHost* win, QMenu* help_menu, QString app_version, const std::array<int, 3>& shipping_fw,
                     AppUpdateCalls calls = default_app_update_calls());

    UpdateHost* const win;
    // The window itself (its parent, its dialogs' parent).
    QMainWindow* const window;
    const QString app_version;
    const std::array<std::int64_t, 3> shipping_fw;
    std::optional<app_update::Release> release;
    std::vector<QThread*> _threads;
    QAction* act_check = nullptr;
    QAction* act_auto = nullptr;
    QAction* act_fw = nullptr;
    QPushButton* btn_app = nullptr;
    QPushButton* btn_fw = nullptr;
    // The timer of the silent start-up check, once one was started.
    QTimer* startup_timer = nullptr;

    // The one silent check, STARTUP_DELAY_MS from now, when the switch is on.
    void start_startup_check();
    // The translated phrase of the first thing that makes an update wait, or
    // the empty text. The firmware also waits for an output that is on, and
    // for output states that cannot be read.
    QString blocked_reason(bool firmware = false);
    bool _check_at_startup() const;
    void _set_check_at_startup(bool on);
    QString _skipped() const;
    void _keep(QThread* t);

    // The application update.
    void check(bool manual);
    // err: the failure, none when the check succeeded.
    void _checked(const std::optional<app_update::Release>& rel, const std::optional<FixedText>& err, bool manual);
    void offer(const std::optional<app_update::Release>& rel);
    QString _firmware_note(const app_update::Release& rel) const;
    void install(const app_update::Release& rel);

    // The firmware update.
    void on_connected(const std::optional<std::array<int, 3>>& fw);
    void on_disconnected();
    void update_firmware();

    // Seams for tests. The message boxes: (icon, title, text); the question
    // boxes: (title, text), true for OK.
    std::function<void(QMessageBox::Icon icon, const QString& title, const QString& text)> show_box;
    std::function<bool(const QString& title, const QString& text)> ask;
    // Runs the offer dialog modally.
    std::function<void(QDialog& dialog)> run_offer;
    // Told of each progress window before it runs.
    std::function<void(QProgressDialog& dialog)> progress_shown;
    // The release chain and the firmware write the workers call.
    AppUpdateCalls calls;
    FwFlashCalls fw_calls = default_fw_flash_calls();
    // The maker's download site the recovery instructions name.
    QString download_site = QString::fromLatin1(app_update::DOWNLOAD_SITE);
};

}  // namespace tamso
