/*
 * Sets up the test process for Qt and supplies the scoped helpers, file helpers and child runs
 * that the desktop tests share. The first call of app() redirects the configuration, installs the
 * message handler and then creates the application, so Qt's critical messages fail a test only
 * from then on. The handler and ExpectQtCritical meet in one guarded pointer: while it is set,
 * critical messages go into that object's list instead. run_child starts this same executable with
 * a mode in its environment, waits for it, and returns how it ended together with what it wrote.
 */
#include "gui_support.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QSettings>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <random>
#include <sstream>

#include "gui/base/i18n.hpp"
#include "gui/base/settings_store.hpp"

extern char** environ;

namespace tamso::testing {

namespace {
QtMessageHandler previous_handler = nullptr;
std::mutex capture_mutex;
// Null while no ExpectQtCritical lives, else that object's own list. Qt may call the handler on
// any thread, so each access holds capture_mutex.
std::vector<std::string>* capture = nullptr;

void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtCriticalMsg) {
        {
            // The lock ends with this inner block, so neither the test failure nor the previous
            // handler runs under it.
            std::lock_guard<std::mutex> g(capture_mutex);
            if (capture) {
                capture->push_back(message.toStdString());
                return;
            }
        }
        ADD_FAILURE() << "Qt critical message: " << message.toStdString();
    }
    if (previous_handler) previous_handler(type, context, message);
}

fs::path make_unique_dir(const std::string& prefix) {
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        fs::path p = base / (prefix + std::to_string(::getpid()) + "_" + std::to_string(rd()));
        std::error_code ec;
        // An existing name makes create_directory return false without an error, so the loop draws
        // another random number. Real errors take the same path and end in the throw after 100
        // tries.
        if (fs::create_directory(p, ec)) return p;
    }
    throw std::runtime_error("cannot make a temporary folder");
}

// After the program's last test: a worker that the last test's tab let go
// is deleted once its end is delivered, which only an event loop does, and
// none runs after that test. Left undeleted, it keeps its drivers, and so
// their session and its finished reader thread, which is then never joined
// (a leak the race check reports).
class DeliverLastEvents : public ::testing::Environment {
public:
    void TearDown() override {
        if (!QCoreApplication::instance()) return;
        // Queued signals go first, since their handlers may post deletions. Outside an event loop
        // a deferred delete is delivered only when asked for by its type, hence the second call.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};
// Registered during static initialisation, before the tests start; googletest owns and deletes the
// object. The variable exists only to make the call happen.
[[maybe_unused]] ::testing::Environment* const deliver_last_events =
    ::testing::AddGlobalTestEnvironment(new DeliverLastEvents);
}  // namespace

QApplication* app() {
    static QApplication* instance = [] {
        // A platform already chosen in the environment wins. This and the settings paths must be
        // in place before the QApplication is built.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // Nothing a test does may reach the user's own configuration.
        // (removed when the test program ends)
        static const TempDir conf;
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(conf.str()));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, conf.qstr());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, conf.qstr());
        // QApplication keeps references to argc and argv, so they must live as long as it does.
        static int argc = 1;
        static char name[] = "test_gui";
        static char* argv[] = {name, nullptr};
        previous_handler = qInstallMessageHandler(&message_handler);
        auto* a = new QApplication(argc, argv);
        tamso::activate(QStringLiteral("en"));
        return a;
    }();
    return instance;
}

ExpectQtCritical::ExpectQtCritical() {
    std::lock_guard<std::mutex> g(capture_mutex);
    // One at a time: the destructor sets the pointer to null and does not bring back an earlier
    // list.
    capture = &messages_;
}

ExpectQtCritical::~ExpectQtCritical() {
    // Clearing under the lock keeps a message from another thread out of a list that is about to
    // be destroyed.
    std::lock_guard<std::mutex> g(capture_mutex);
    capture = nullptr;
}

TempDir::TempDir() : path_(make_unique_dir("tamso_gui_")) {}

TempDir::~TempDir() {
    std::error_code ec;
    // Undo owner-only or read-only rights a test set, then remove.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Rights are added before the iterator steps into the folder, which it could not read
        // otherwise. Links are left out because permissions would change their target.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

ScopedSettings::ScopedSettings() : previous_(detail::SETTINGS_INI) {
    detail::SETTINGS_INI = dir_.qstr("settings.ini");
}

ScopedSettings::~ScopedSettings() { detail::SETTINGS_INI = previous_; }

QString ScopedSettings::file() const { return dir_.qstr("settings.ini"); }

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied at once, as the setenv below may invalidate the pointer. No value in old_ means the
    // variable was unset, which differs from empty.
    if (const char* v = std::getenv(name)) old_ = v;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

bool plant_steered_data_home(const fs::path& theirs, const fs::path& roots) {
    fs::create_directories(theirs / ".local" / "share");
    fs::create_directories(roots);
    fs::create_directory_symlink(roots, theirs / ".local" / "share" / "TamsoIVVantor");
    // lchown changes the link itself, not the caller's folder behind it, and the walk does not
    // follow the link. It does not visit `theirs` either, so that folder is given away last.
    for (const auto& e : fs::recursive_directory_iterator(theirs))
        if (::lchown(e.path().c_str(), 65534, 65534) != 0) return false;
    return ::chown(theirs.c_str(), 65534, 65534) == 0;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    // A final line break adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<fs::path> files_with_prefix(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list, not an exception.
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

ChildResult run_child(const std::string& mode, const std::string& dir,
                      const std::map<std::string, std::optional<std::string>>& env) {
    const std::string out_path = dir + "/child.out";
    const std::string err_path = dir + "/child.err";
    std::string exe = fs::read_symlink("/proc/self/exe").string();

    // The child's environment: ours, with the mode, its folder and the extras.
    std::map<std::string, std::optional<std::string>> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["TAMSO_GUI_CHILD"] = mode;
    vars["TAMSO_GUI_CHILD_DIR"] = dir;
    // Applied last, so an extra replaces an inherited value. An entry without a value stays in the
    // map but is left out of the list below.
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> kvs;
    for (const auto& [k, v] : vars)
        if (v) kvs.push_back(k + "=" + *v);
    // These pointers lead into the strings of kvs, which must be complete by now and unchanged
    // until the spawn.
    std::vector<char*> envp;
    for (auto& kv : kvs) envp.push_back(kv.data());
    envp.push_back(nullptr);

    std::string a1 = "--gtest_filter=GuiChild.DISABLED_Entry";
    std::string a2 = "--gtest_also_run_disabled_tests";
    // An uncaught exception then ends the child by a signal, instead of being reported as a failed
    // test.
    std::string a3 = "--gtest_catch_exceptions=0";
    char* argv[] = {exe.data(), a1.data(), a2.data(), a3.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Files, unlike pipes, cannot fill up and block the child while the parent only waits for it.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ChildResult r;
    // A failed spawn shows as exited false with signal 0; a crash has a signal number.
    if (rc != 0) return r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

std::vector<CurvePoint> curve_points(const QCPCurve* curve) {
    std::vector<CurvePoint> out;
    if (!curve) return out;
    // A PlotCurve is read point by point through its own interface; other curves are read from
    // their data container.
    if (const auto* pc = qobject_cast<const PlotCurve*>(curve)) {
        for (int k = 0; k < pc->point_count(); ++k) out.push_back(pc->point(k));
        return out;
    }
    for (auto it = curve->data()->constBegin(); it != curve->data()->constEnd(); ++it) out.push_back({it->key, it->value});
    return out;
}

}  // namespace tamso::testing
