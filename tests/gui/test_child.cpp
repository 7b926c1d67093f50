// The helper modes that the desktop tests run in a child process of this
// program (run_child): crashes, the console tee and other system locales
// must not happen inside the test runner itself.
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "core/errors.hpp"
#include "gui/diagnostics.hpp"
#include "gui_support.hpp"
#include "framework/measure_core.hpp"
#include "gui/i18n.hpp"
#include "gui/io_thread.hpp"
#include "gui/settings_store.hpp"
#include "sim_instrument.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

class GuardedWorker : public QThread {
protected:
    void run() override {
        run_guarded([] { throw TamsoError("boom in guarded worker"); });
    }
};

// A worker whose teardown override breaks its promise not to throw.
class BrokenTeardownWorker : public MeasurementThread {
public:
    using MeasurementThread::MeasurementThread;

protected:
    void _run_impl() override {
        drivers[0]->output_on();
        drivers[1]->output_on();
    }
    void _cleanup() override { throw TamsoError("teardown broke"); }
};

// Closes every message box that comes up, after telling stdout what it said.
void close_boxes(QThread* worker, const fs::path& logs) {
    auto* timer = new QTimer(qApp);
    auto ticks = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, worker, logs, ticks] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        // A worker that reported its failure is not held up by the box.
        if (worker && !worker->isFinished() && ++*ticks < 200) return;
        std::printf("title=%s\n", box->windowTitle().toStdString().c_str());
        std::printf("text=%s\n", box->text().toStdString().c_str());
        std::printf("log-present=%d\n", files_with_prefix(logs, "crash_").empty() ? 0 : 1);
        if (worker) std::printf("worker-finished=%d\n", worker->isFinished() ? 1 : 0);
        std::fflush(stdout);
        box->done(QMessageBox::Ok);
        timer->stop();
    });
    timer->start(20);
}

int child_main(const std::string& mode, const fs::path& dir) {
    detail::set_app_dir_override((dir / "app").string());
    detail::SETTINGS_INI = QString::fromStdString((dir / "settings.ini").string());
    if (fs::exists(dir / "locales")) detail::locales_dir_override = QString::fromStdString((dir / "locales").string());
    const fs::path logs = dir / "app" / "logs";

    if (mode == "crash_main") {
        install_crash_handler();
        install_crash_handler();
        throw std::runtime_error("boom on main");
    }
    if (mode == "crash_thread") {
        install_crash_handler();
        std::thread t([] { throw ValueError("boom on worker"); });
        t.join();
        return 0;
    }
    if (mode == "interrupt") {
        install_crash_handler();
        throw KeyboardInterrupt{};
    }
    if (mode == "thread_exit_requests") {
        install_crash_handler();
        // A thread ended by a request to end it, and a console interrupt
        // ending a worker's body: neither is a fault.
        std::thread ended([] { run_guarded([] { ::pthread_exit(nullptr); }); });
        ended.join();
        std::thread interrupted([] { run_guarded([] { throw KeyboardInterrupt{}; }); });
        interrupted.join();
        std::printf("alive\n");
        return 0;
    }
    if (mode == "crash_qthread") {
        install_crash_handler();
        GuardedWorker w;
        w.start();
        w.wait();
        std::printf("alive\n");
        return 0;
    }
    if (mode == "crash_event" || mode == "crash_worker_popup") {
        static int argc = 1;
        static char name[] = "test_gui";
        static char* argv[] = {name, nullptr};
        CrashGuardApplication a(argc, argv);
        a.setQuitOnLastWindowClosed(false);
        install_crash_handler();
        GuardedWorker w;
        if (mode == "crash_event") {
            close_boxes(nullptr, logs);
            QTimer::singleShot(0, [] { throw std::runtime_error("boom in event"); });
        } else {
            close_boxes(&w, logs);
            w.start();
        }
        // Runs only when the event loop went on after the failure.
        QTimer::singleShot(300, [] {
            std::printf("loop-continued\n");
            std::fflush(stdout);
            qApp->quit();
        });
        const int rc = a.exec();
        w.wait();
        return rc;
    }
    if (mode == "worker_teardown_throws") {
        install_crash_handler();
        sim::SimInstrument sim;
        auto session = std::make_shared<TamsoSession>(sim.port());
        BrokenTeardownWorker w({std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)},
                               RunParams::object());
        std::atomic<int> finished{0};
        QObject::connect(&w, &MeasurementThread::measurement_finished, [&] { ++finished; });
        w.start();
        const bool ended = w.wait(30000);
        session->query("*IDN?");  // answered only after every write before it has acted
        std::printf("ended=%d finished=%d ok=%s out1=%d out2=%d\n", ended ? 1 : 0, finished.load(),
                    w.ok ? (*w.ok ? "true" : "false") : "empty", sim.channel(1).output_on ? 1 : 0,
                    sim.channel(2).output_on ? 1 : 0);
        session->close();
        return 0;
    }
    if (mode == "tee") {
        const auto first = install_console_tee();
        const auto second = install_console_tee();
        std::printf("alpha\n");
        std::cout << "beta" << std::endl;
        std::fprintf(stderr, "gamma\n");
        std::cerr << "delta\n";
        // A character written one byte at a time still arrives whole.
        for (char c : std::string("\xC3\xA9")) std::cout.put(c);
        std::cout << "\n" << std::flush;
        write_file(dir / "tee_paths.txt", (first ? *first : std::string("none")) + "\n" +
                                               (second ? *second : std::string("none")) + "\n");
        return 0;
    }
    if (mode == "lang") {
        std::printf("language=%s\n", language().toStdString().c_str());
        return 0;
    }
    std::fprintf(stderr, "unknown child mode %s\n", mode.c_str());
    return 99;
}

}  // namespace

// Not a test of its own: the entry of the child processes (run_child).
TEST(GuiChild, DISABLED_Entry) {
    const char* mode = std::getenv("TAMSO_GUI_CHILD");
    const char* dir = std::getenv("TAMSO_GUI_CHILD_DIR");
    if (!mode || !dir) GTEST_SKIP() << "runs only as a child process";
    const int rc = child_main(mode, dir);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
