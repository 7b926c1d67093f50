// The helper modes that the desktop tests run in a child process of this
// program (run_child): crashes, the console tee and other system locales
// must not happen inside the test runner itself.
#include <QApplication>
#include <QDialog>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSemaphore>
#include <QWidget>
#include <QtTest/QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <pthread.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../remote/server_support.hpp"
#include "core/errors.hpp"
#include "driver/serial_port.hpp"
#include "framework/measure_core.hpp"
#include "gui/base/console_tee.hpp"
#include "gui/base/crash_handler.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/base/settings_place.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/base/worker_owner.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"
#include "gui/window/startup.hpp"
#include "gui/window/tamso_iv_vantor.hpp"
#include "gui/window/zero_worker.hpp"
#include "gui_support.hpp"
#include "remote/remote_server.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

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

// Turns both outputs on and reads channel 1 until it is aborted (hold) or
// until `more` further readings after `go_on` became true.
class HoldingWorker : public MeasurementThread {
public:
    HoldingWorker(ChannelDrivers d, bool hold) : MeasurementThread(std::move(d), RunParams::object()), hold(hold) {}
    const bool hold;
    std::atomic<bool> on{false};
    std::atomic<bool> go_on{false};
    // Called on the worker thread once the run (its finished event
    // included) is over, before the thread ends.
    std::function<void()> after_run;

protected:
    void run() override {
        MeasurementThread::run();
        if (after_run) after_run();
    }
    void _run_impl() override {
        drivers[0]->output_on();
        drivers[1]->output_on();
        on = true;
        int more = 5;
        while (!aborted() && (hold || !go_on || more-- > 0)) {
            drivers[0]->read_iv();
            msleep(2);
        }
    }
};

// Recurses until the stack runs out.
volatile bool keep_going = true;
int deep(int n) {
    volatile char pad[512];
    pad[0] = static_cast<char>(n);
    if (!keep_going) return pad[0];
    return deep(n + 1) + pad[0];
}

// A worker whose body overflows its thread's stack.
class OverflowingWorker : public MeasurementThread {
public:
    OverflowingWorker() : MeasurementThread(ChannelDrivers{}, RunParams::object()) {}

protected:
    void _run_impl() override { std::printf("%d\n", deep(0)); }
};

// Processes events until the condition holds; a child that waits in vain
// ends at once with status 97.
template <class F>
void wait_until(F condition) {
    if (!QTest::qWaitFor(condition, 60000)) {
        std::fputs("waited in vain\n", stderr);
        std::_Exit(97);
    }
}

// A measurement worker's lifetime in a child with a simulated instrument:
// what the child prints about it at the end.
struct LifetimeProbe {
    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> session = std::make_shared<TamsoSession>(sim.port());
    ChannelDrivers drivers{std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)};
    QPointer<QThread> alive;
    std::atomic<bool> thread_finished{false};
    bool finished_before_deleted = false;
    int finished_signals = 0;

    void watch(HoldingWorker* w) {
        alive = w;
        // Direct: on the worker thread as the thread ends.
        QObject::connect(w, &QThread::finished, [this] { thread_finished = true; });
        QObject::connect(w, &QObject::destroyed, [this] { finished_before_deleted = thread_finished; });
        QObject::connect(w, &MeasurementThread::measurement_finished, qApp, [this] { ++finished_signals; });
    }
    void print(const char* tag) {
        session->query("*IDN?");  // answered only after every write before it has acted
        std::printf("%s deleted=%d finished_before_deleted=%d finished_signals=%d busy=%d out1=%d out2=%d\n", tag,
                    alive.isNull() ? 1 : 0, finished_before_deleted ? 1 : 0, finished_signals,
                    workers_busy() ? 1 : 0, sim.channel(1).output_on ? 1 : 0, sim.channel(2).output_on ? 1 : 0);
        std::fflush(stdout);
        session->close();
    }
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

// A remote-control session in the real window, its console teed: requests
// with no token, wrong ones and the right one, then the window closes and
// writes its session log. The token of the session goes to a file of the
// test's own folder (never to the streams), for the test to look for.
int remote_session(const fs::path& dir) {
    install_console_tee();
    app()->setQuitOnLastWindowClosed(false);
    set_port_lister([] { return std::vector<PortInfo>{}; });
    auto win = std::make_unique<TamsoApp>(test_table(nullptr, {}, true));
    win->show_info = [](const QString&, const QString&) {};
    win->show_warning = [](const QString&, const QString&) {};
    win->show();
    RemoteServer& srv = win->_remote();
    const std::string url = srv.start("127.0.0.1", 0);
    const std::string token = srv.token();
    write_file(dir / "token.txt", token);
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    std::printf("remote on at %s\n", url.c_str());

    // The requests come from another thread: the window's loop must run to
    // answer what reads the bench.
    std::atomic<bool> done{false};
    std::vector<unsigned> statuses;
    std::vector<std::string> texts;
    std::thread client([&] {
        using remote_test::Client;
        namespace http = boost::beast::http;
        const std::string host = "127.0.0.1:" + std::to_string(port);
        const std::string body =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"instrument_status","arguments":{}}})";
        try {
            const std::vector<std::string> auths{std::string(), "Bearer wrong-token-0123456789", "Basic " + token,
                                                 "Bearer " + token + "x"};
            for (const std::string& auth : auths) {
                remote_test::Headers h{{"Host", host}, {"Content-Type", "application/json"}};
                if (!auth.empty()) h.push_back({"Authorization", auth});
                statuses.push_back(Client(port).send(http::verb::post, "/mcp", h, body).status);
            }
            const remote_test::Headers good{
                {"Host", host}, {"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
            Client c(port);
            const std::vector<std::string> requests{
                 R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})",
                  body,
                  R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"dry_run_iv","arguments":{"v_stop":"far"}}})"};
            for (const std::string& req : requests) {
                const remote_test::Reply r = c.send(http::verb::post, "/mcp", good, req);
                statuses.push_back(r.status);
                texts.push_back(r.body);
            }
        } catch (const std::exception& e) {
            texts.push_back(std::string("client failed: ") + e.what());
        }
        done = true;
    });
    const bool answered = QTest::qWaitFor([&] { return done.load(); }, 120000);
    client.join();
    std::printf("answered=%d statuses=", answered ? 1 : 0);
    for (unsigned s : statuses) std::printf("%u ", s);
    std::printf("\n");
    for (const auto& t : texts) std::printf("reply %s\n", t.c_str());
    std::fflush(stdout);
    win->close();
    win.reset();
    set_port_lister({});
    return 0;
}

int child_main(const std::string& mode, const fs::path& dir) {
    detail::set_app_dir_override((dir / "app").string());
    detail::SETTINGS_INI = QString::fromStdString((dir / "settings.ini").string());
    if (fs::exists(dir / "locales")) detail::locales_dir_override = QString::fromStdString((dir / "locales").string());
    const fs::path logs = dir / "app" / "logs";

    if (mode == "signal_folder_not_pointed") {
        // The first log folder's descriptor is given a high number, then the
        // descriptor limit is set below it: the later folders cannot take
        // its place (dup3 fails), and free numbers below stay for the rest.
        std::vector<int> spare;
        for (int k = 0; k < 32; ++k) spare.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!logs_kept_dir()) return 3;
        const int held = detail::signal_log_folder_fd();
        for (const int fd : spare) ::close(fd);
        struct rlimit lim {};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = static_cast<rlim_t>(held);
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 4;
        for (const char* other : {"b", "c"}) {
            fs::create_directories(dir / other);
            detail::set_app_dir_override((dir / other).string());
            detail::forget_resolved_logs();
            std::printf("resolved %s\n", logs_kept_dir().value_or("nothing").c_str());
        }
        std::printf("signal folder %s\n", fs::read_symlink("/proc/self/fd/" + std::to_string(held)).c_str());
        std::fflush(stdout);
        return 0;
    }
    if (mode == "qt_dialog_settings") {
        // The settings in the per-user store, under the home folder given.
        detail::SETTINGS_INI.clear();
        static char name[] = "tamso-child";
        static char* argv[] = {name, nullptr};
        int argc = 1;
        QApplication qapp(argc, argv);
        LogPanel panel;
        PulseSequenceTab tab(&panel);
        // The Load... dialog is closed as soon as it shows.
        QTimer closer;
        int closed = 0;
        QObject::connect(&closer, &QTimer::timeout, [&closed] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                dialog->reject();
                ++closed;
            }
        });
        closer.start(20);
        tab.on_load();  // what Load... does (the button waits for an instrument)
        std::printf("dialogs closed: %d\n", closed);
        std::fflush(stdout);
        return 0;
    }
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
    if (mode == "fatal_after_late_log_folder") {
        // Every log folder is blocked when the crash handler is installed;
        // the one beside the program is free by the time the console log
        // starts.
        write_file(logs, "");
        install_crash_handler();
        fs::remove(logs);
        const auto tee = install_console_tee();
        std::printf("console %s\n", tee ? tee->c_str() : "none");
        for (const auto& folder : log_folders_passed_over()) std::printf("passed over: %s\n", folder.c_str());
        std::printf("about to fail\n");
        std::fflush(stdout);
        volatile std::uintptr_t address = 8;
        *reinterpret_cast<volatile int*>(address) = 1;
        return 0;
    }
    if (mode.rfind("fatal_", 0) == 0) {
        install_crash_handler();
        install_console_tee();
        std::printf("about to fail\n");
        std::fflush(stdout);
        if (mode == "fatal_segv") {
            volatile std::uintptr_t address = 8;
            *reinterpret_cast<volatile int*>(address) = 1;
        } else if (mode == "fatal_stack_overflow") {
            std::printf("%d\n", deep(0));
        } else if (mode == "fatal_stack_overflow_worker") {
            OverflowingWorker w;
            w.start();
            w.wait();
        } else if (mode == "fatal_stack_overflow_zero") {
            // The zero worker's first look at its clock overflows the stack.
            ZeroConvergeThread::set_time_source([] { return static_cast<double>(deep(0)); }, {});
            sim::SimInstrument sim;
            auto session = std::make_shared<TamsoSession>(sim.port());
            ZeroConvergeThread w({std::make_shared<DriverVSMU>(session, 1), nullptr});
            w.start();
            w.wait();
        } else if (mode == "fatal_fpe") {
            volatile int zero = 0;
            volatile int one = 1;
            std::printf("%d\n", one / zero);
        } else if (mode == "fatal_bus") {
            ::raise(SIGBUS);
        } else if (mode == "fatal_abort") {
            std::abort();
        }
        return 0;
    }
    if (mode == "crash_storm") {
        // A slot that throws every few milliseconds: while its dialog is
        // open the failures go on inside the dialog's event loop. After 20
        // of them the storm stops and the dialog is closed; a minute later
        // (on the injected clock) one more failure comes.
        static int argc = 1;
        static char name[] = "test_gui";
        static char* argv[] = {name, nullptr};
        CrashGuardApplication a(argc, argv);
        a.setQuitOnLastWindowClosed(false);
        install_crash_handler();
        double now = 1000.0;
        detail::set_crash_clock([&] { return now; });
        int posted = 0, throws = 0, dialogs = 0, most_open = 0, phase = 1;
        QTimer storm;
        storm.setInterval(2);
        // Each tick queues a slot that throws, as a worker's signal would.
        QObject::connect(&storm, &QTimer::timeout, [&] {
            if (posted == 20) return;
            ++posted;
            QMetaObject::invokeMethod(
                &a,
                [&] {
                    ++throws;
                    throw std::runtime_error("storm " + std::to_string(throws));
                },
                Qt::QueuedConnection);
        });
        auto open_boxes = [] {
            std::vector<QMessageBox*> boxes;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) boxes.push_back(b);
            return boxes;
        };
        QTimer watch;
        watch.setInterval(2);
        bool was_open = false;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            const auto boxes = open_boxes();
            most_open = std::max(most_open, static_cast<int>(boxes.size()));
            if (!boxes.empty() && !was_open) ++dialogs;
            was_open = !boxes.empty();
            if (boxes.empty()) return;
            if (phase == 1 && throws >= 20) {
                storm.stop();
                phase = 2;
                for (auto* b : boxes) b->done(QMessageBox::Ok);
                was_open = false;
                QTimer::singleShot(0, [&] {
                    now += CRASH_LOG_WINDOW_S + 1;
                    ++throws;
                    throw std::runtime_error("after the storm");
                });
            } else if (phase == 2) {
                phase = 3;
                for (auto* b : boxes) b->done(QMessageBox::Ok);
                QTimer::singleShot(0, &a, &QCoreApplication::quit);
            }
        });
        watch.start();
        storm.start();
        a.exec();
        std::printf("throws=%d dialogs=%d most-open=%d\n", throws, dialogs, most_open);
        return 0;
    }
    if (mode == "worker_teardown_throws") {
        install_crash_handler();
        sim::SimInstrument sim;
        auto session = std::make_shared<TamsoSession>(sim.port());
        static int argc = 1;
        static char name[] = "test_gui";
        static char* argv[] = {name, nullptr};
        QCoreApplication a(argc, argv);
        BrokenTeardownWorker w({std::make_shared<DriverVSMU>(session, 1), std::make_shared<DriverVSMU>(session, 2)},
                               RunParams::object());
        std::atomic<int> finished{0};
        QObject::connect(&w, &MeasurementThread::measurement_finished, [&] { ++finished; });
        w.start();
        const bool ended = w.wait(30000);
        // The worker's events, its finished signal last, are emitted on this
        // thread: everything the run posted is here by its thread's end.
        QCoreApplication::processEvents();
        session->query("*IDN?");  // answered only after every write before it has acted
        const auto ok = w.ok();
        std::printf("ended=%d finished=%d ok=%s out1=%d out2=%d\n", ended ? 1 : 0, finished.load(),
                    ok ? (*ok ? "true" : "false") : "empty", sim.channel(1).output_on ? 1 : 0,
                    sim.channel(2).output_on ? 1 : 0);
        session->close();
        return 0;
    }
    if (mode == "owner_gone_while_running" || mode == "owner_released_at_finished" ||
        mode == "window_closed_while_running" || mode == "quit_while_running") {
        static int argc = 1;
        static char name[] = "test_gui";
        static char* argv[] = {name, nullptr};
        QApplication a(argc, argv);
        LifetimeProbe probe;
        if (mode == "owner_gone_while_running") {
            auto owner = std::make_unique<WorkerOwner<HoldingWorker>>();
            HoldingWorker* w = owner->adopt(std::make_unique<HoldingWorker>(probe.drivers, true));
            probe.watch(w);
            w->start();
            wait_until([&] { return w->on.load(); });
            owner.reset();  // the owner goes while the run goes on
            std::printf("after-release alive=%d aborted=%d\n", probe.alive.isNull() ? 0 : 1,
                        probe.alive ? (w->aborted() ? 1 : 0) : -1);
            wait_until([&] { return probe.alive.isNull(); });
        } else if (mode == "owner_released_at_finished") {
            // The owner lets go of its worker in the handler of its
            // finished signal (emitted on the main thread), while the thread
            // certainly still runs: the worker thread waits until the
            // handler is done.
            WorkerOwner<HoldingWorker> owner;
            HoldingWorker* w = owner.adopt(std::make_unique<HoldingWorker>(probe.drivers, false));
            w->go_on = true;
            probe.watch(w);
            QSemaphore handled;
            int running_at_release = -1;
            QObject::connect(w, &MeasurementThread::measurement_finished, qApp, [&] {
                running_at_release = owner->isRunning() ? 1 : 0;
                owner.release();
                handled.release();
            });
            w->after_run = [&handled] { handled.acquire(); };
            w->start();
            wait_until([&] { return probe.alive.isNull(); });
            std::printf("running-at-release=%d\n", running_at_release);
        } else if (mode == "window_closed_while_running") {
            // A window that owns a worker closes (and is deleted) mid-run:
            // the close goes on, and the application's loop ends only once
            // the worker has finished and is deleted.
            struct Window : QWidget {
                WorkerOwner<HoldingWorker> worker;
            };
            auto* win = new Window;
            win->setAttribute(Qt::WA_DeleteOnClose);
            win->show();
            HoldingWorker* w = win->worker.adopt(std::make_unique<HoldingWorker>(probe.drivers, true));
            probe.watch(w);
            w->start();
            wait_until([&] { return w->on.load(); });
            QTimer::singleShot(0, win, &QWidget::close);
            a.exec();
        } else {
            // The application is asked to end while a kept worker still runs
            // on (it ends by itself a few readings later).
            WorkerOwner<HoldingWorker> owner;
            HoldingWorker* w = owner.adopt(std::make_unique<HoldingWorker>(probe.drivers, false));
            probe.watch(w);
            w->start();
            wait_until([&] { return w->on.load(); });
            QTimer::singleShot(0, [w] {
                qApp->quit();
                w->go_on = true;
            });
            a.exec();
            std::printf("after-exec thread-finished=%d\n", owner->isFinished() ? 1 : 0);
            owner.release();
        }
        probe.print("end");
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
    if (mode == "remote_session") return remote_session(dir);
    if (mode == "heap_policy") {
        // Whether the C library maps each block on its own (its chunk's size
        // word carries the mapped bit), after a larger one was freed.
        if (std::getenv("TAMSO_HEAP_POLICY")) settle_heap_policy();
        auto mapped = [](std::size_t bytes) {
            void* volatile p = std::malloc(bytes);
            std::memset(p, 1, bytes);
            const bool m = (reinterpret_cast<const std::size_t*>(p)[-1] & 2) != 0;
            std::free(p);
            return m ? 1 : 0;
        };
        const int big = mapped(std::size_t{16} << 20);
        const int a = mapped(std::size_t{256} << 10), b = mapped(std::size_t{1} << 20), c = mapped(std::size_t{4} << 20);
        std::printf("mapped %d %d %d %d\n", big, a, b, c);
        return 0;
    }
    if (mode == "library_stores") {
        // Where the libraries' per-user stores point after the start-up
        // step, and what the program still takes for the user's own.
        keep_library_stores_private();
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "FONTCONFIG_FILE", "FONTCONFIG_PATH"}) {
            const char* v = std::getenv(name);
            std::printf("%s=%s\n", name, v ? v : "(unset)");
        }
        std::printf("user data=%s\n", user_store_folder(QStandardPaths::GenericDataLocation).toStdString().c_str());
        if (const char* conf = std::getenv("FONTCONFIG_FILE")) {
            std::FILE* f = std::fopen(conf, "r");
            char buf[4096];
            const std::size_t n = f ? std::fread(buf, 1, sizeof buf, f) : 0;
            if (f) std::fclose(f);
            std::printf("fonts.conf:\n%.*s", static_cast<int>(n), buf);
        }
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
