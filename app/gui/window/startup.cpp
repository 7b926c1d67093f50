#include "gui/window/startup.hpp"

#include <QCoreApplication>
#include <QIcon>
#include <QObject>
#include <QSettings>
#include <QSocketNotifier>
#include <QString>

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cli/tamso_cli.hpp"
#include "engines/cal_log.hpp"
#include "gui/base/console_tee.hpp"
#include "gui/base/crash_handler.hpp"
#include "gui/base/data_place.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/settings_place.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/base/worker_owner.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/update/update_controller.hpp"
#include "gui/window/tamso_iv_vantor.hpp"

namespace tamso {

namespace fs = std::filesystem;

std::unique_ptr<QSettings> _ui_settings() { return _settings(); }

int run_cli(const std::vector<std::string>& argv) {
    activate(QStringLiteral("en"));
    return tamso_cli_main(argv, std::cout, std::cerr);
}

void claim_windows_taskbar_identity() {
    // Windows keeps the taskbar identity "Vellmarch.TamsoIVVantor"; other
    // systems have nothing of the kind.
}

void hold_running_mutex() {
    // The installer's named mutex "Vellmarch.TamsoIVVantor.Running" exists on
    // Windows only; nothing waits for it elsewhere.
}

std::optional<std::string> icon_path(const std::string& argv0) {
    std::vector<fs::path> folders;
    std::error_code ec;
    const QString exe = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    if (!exe.isEmpty()) folders.push_back(fs::path(exe.toStdString()));
    if (!argv0.empty()) folders.push_back(fs::absolute(fs::path(argv0), ec).parent_path());
    for (const auto& f : folders) {
        const fs::path p = f / "icon" / "icon.ico";
        if (fs::is_regular_file(p, ec)) return fs::absolute(p, ec).string();
    }
    return std::nullopt;
}

namespace {

// SIGINT and SIGTERM close the window through its close handler. The
// handler itself only writes one byte into a pipe that the GUI thread reads.
int g_close_pipe[2] = {-1, -1};

extern "C" void close_signal_handler(int) {
    const int saved = errno;
    if (g_close_pipe[1] >= 0) {
        const char byte = 'x';
        [[maybe_unused]] const ssize_t n = ::write(g_close_pipe[1], &byte, 1);
    }
    errno = saved;
}

void install_close_signals() {
    if (g_close_pipe[0] >= 0) return;
    if (::pipe2(g_close_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_close_pipe[0] = g_close_pipe[1] = -1;
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = close_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

void print_line(const std::string& line) {
    std::cout << line << std::endl;
    std::fflush(stdout);
}

int window_main(int argc, char** argv) {
    try {
        install_crash_handler();
        // Before anything else can take time: a close asked for early is
        // kept in the pipe until the window can act on it.
        install_close_signals();
        const auto tee = install_console_tee();
        print_line("Tamso I-V Vantor — build " + build_label());
        if (tee) print_line("Console log: " + *tee);
        // A log folder that was passed over is named with why, in the
        // console log, so that a missing log can be traced.
        for (const auto& folder : log_folders_passed_over()) print_line("Log folder passed over: " + folder);
        claim_windows_taskbar_identity();
        hold_running_mutex();
        // Every start: a start that a crash or a signal ended left its
        // session folder behind.
        remove_ended_session_folders();
        // Before Qt and the libraries it loads can read or write a per-user
        // store: the libraries' stores out of a home folder that is not this
        // user's, ours and Qt's own settings where they are kept.
        keep_library_stores_private();
        place_qt_settings();
        CrashGuardApplication app(argc, argv);
        install_qt_translator(&app);
        // The calibration history is kept with the data, by the data
        // folder's rule (beside the application folder, whichever copy runs).
        cal_log::set_default_folder(data_dir_beside_app());
        if (const auto icon = icon_path(argc > 0 ? argv[0] : "")) app.setWindowIcon(QIcon(QString::fromStdString(*icon)));
        int status = 0;
        {
            TamsoApp win;
            QSocketNotifier notifier(g_close_pipe[0] >= 0 ? g_close_pipe[0] : 0, QSocketNotifier::Read);
            notifier.setEnabled(g_close_pipe[0] >= 0);
            QObject::connect(&notifier, &QSocketNotifier::activated, &win, [&win] {
                char buf[16];
                while (::read(g_close_pipe[0], buf, sizeof buf) > 0) {
                }
                win.close();
            });
            win.show();
            win.updates->start_startup_check();
            status = app.exec();
        }
        // The window is gone; a worker it had to let go may still be ending
        // its run (outputs off): the process waits for it.
        wait_for_workers();
        return status;
    } catch (...) {
        _handle(std::current_exception());
        return 1;
    }
}

void settle_heap_policy() {
#if defined(__GLIBC__)
    // A bound set by hand ends the library's sliding one (and the top of
    // the heap is then given back beyond the trim bound's default).
    constexpr int MAP_FROM = 128 * 1024;
    mallopt(M_MMAP_THRESHOLD, MAP_FROM);
#endif
}

int program_entry(int argc, char** argv, const CliEntry& cli) {
    settle_heap_policy();
    if (argc >= 2 && std::string(argv[1]) == "cli") {
        try {
            return cli(std::vector<std::string>(argv + 2, argv + argc));
        } catch (...) {
            std::cerr << render_trace(std::current_exception()) << std::flush;
            return 1;
        }
    }
    return window_main(argc, argv);
}

}  // namespace tamso
