// What a point costs the window in memory, the save included. The real
// window, offscreen and shown, connected to a simulated instrument that
// answers at once, runs three tabs through its run header with auto-save on:
// I-t, the I-V sweep and the memristor endurance train (one point a cycle,
// two pulses). Each tab runs a short and a long run; each run's peak
// resident size over what the window held just before it (a tiny run first
// drops the previous run's points, and freed memory goes back to the system)
// is taken from the process's own VmHWM, reset when Run is pressed. The
// slope of that peak between the two runs is the bytes one more point
// costs, whatever the window needs besides. Beside it, the command line's
// figure for the same two runs (`cli it`, `cli iv`, `cli endurance`, the
// points CSV on its standard output), measured the same way on a simulated
// instrument of its own.
// Targets: at most 64 bytes a point for I-t (a row of three numbers); 128 for
// the sweep (a row of five columns); 256 for the pulsed tab, whose point
// also brings two rows of the per-pulse record.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <QApplication>
#include <QEventLoop>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli_mem.hpp"
#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/panels/ui.hpp"
#include "gui/tabs/module_it.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/module_mem_endurance.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui/window/tamso_iv_vantor.hpp"
#include "sim_instrument.hpp"

namespace {


QTemporaryDir& home() {
    static QTemporaryDir d;
    return d;
}

QApplication* app() {
    static QApplication* a = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("XDG_CONFIG_HOME", home().filePath(QStringLiteral("config")).toUtf8());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home().filePath(QStringLiteral("config")));
        tamso::detail::SETTINGS_INI = home().filePath(QStringLiteral("settings.ini"));
        tamso::detail::set_app_dir_override(home().filePath(QStringLiteral("app")).toStdString());
        static int argc = 1;
        static char name[] = "bench_window_mem";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return a;
}

long long status_kib(const char* field) {
    std::ifstream st("/proc/self/status");
    std::string line;
    const std::string f = field;
    while (std::getline(st, line))
        if (line.rfind(f, 0) == 0) return std::atoll(line.c_str() + f.size());
    return -1;
}

// Runs `tab` from the window's header until the tab has handled its end;
// the points it reported.
long long run_tab(tamso::TamsoApp& win, tamso::MeasurementTab* tab) {
    win.tabs->setCurrentWidget(tab);
    QCoreApplication::processEvents();
    if (!win.run_header->btn_run->isEnabled()) throw std::runtime_error("Run is not enabled");
    long long points = 0;
    QEventLoop loop;
    QObject::connect(tab, &tamso::MeasurementTab::measurement_finished, &loop, &QEventLoop::quit);
    QObject::connect(tab, &tamso::MeasurementTab::measurement_started, &loop, [&] {
        if (tab->worker())
            QObject::connect(tab->worker(), &tamso::MeasurementThread::point_ready, &loop,
                             [&](const tamso::PointRecord&) { ++points; });
    });
    bool timed_out = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        loop.quit();
    });
    guard.start(300000);
    win.run_header->btn_run->click();
    loop.exec();
    if (timed_out) throw std::runtime_error("the run did not end");
    for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
    return points;
}

struct Peak {
    long long points = 0;
    long long over_kib = 0;  // peak over what was held before the run
};

// One measured run: a tiny run first (the previous run's points let go),
// freed memory handed back, the peak reset, then the run.
Peak measured_run(tamso::TamsoApp& win, tamso::MeasurementTab* tab, const std::function<void(bool)>& set_long,
                  const std::function<void()>& set_tiny, bool long_run) {
    set_tiny();
    run_tab(win, tab);
    set_long(long_run);
    ::malloc_trim(0);
    const long long idle = status_kib("VmRSS:");
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    Peak p;
    p.points = run_tab(win, tab);
    p.over_kib = status_kib("VmHWM:") - idle;
    return p;
}

double slope(long long kib_short, long long kib_long, long long n_short, long long n_long) {
    return 1024.0 * static_cast<double>(kib_long - kib_short) / static_cast<double>(n_long - n_short);
}

struct Figure {
    const char* name;
    double target;  // bytes a point
    double window = -1, cli = -1;
    long long n_short = 0, n_long = 0;
};

std::vector<Figure>& figures() {
    static std::vector<Figure> f{{"I-t", 64.0}, {"I-V", 128.0}, {"endurance", 256.0}};
    return f;
}

struct Window {
    tamso::sim::SimInstrument sim;
    std::unique_ptr<tamso::TamsoApp> win;
    Window() {
        app();
        tamso::set_port_lister([] { return std::vector<tamso::PortInfo>{}; });
        win = std::make_unique<tamso::TamsoApp>();
        win->show_info = [](const QString&, const QString&) {};
        win->show_warning = [](const QString&, const QString&) {};
        win->show();
        ::setenv(tamso::EXTRA_PORTS_ENV, sim.port().c_str(), 1);
        win->refresh_ports();
        ::unsetenv(tamso::EXTRA_PORTS_ENV);
        win->connection->cb_port->setCurrentText(QString::fromStdString(sim.port()));
        win->connection->btn_connect->click();
        for (int k = 0; k < 10; ++k) QCoreApplication::processEvents();
        if (!win->driver[0]) throw std::runtime_error("the window did not connect");
    }
    ~Window() {
        win.reset();
        tamso::set_port_lister({});
    }
    void save_into(tamso::MeasurementTab* tab, const char* sub) {
        tab->cb_autosave->setChecked(true);
        tab->le_dir->setText(home().filePath(QString::fromLatin1(sub)));
    }
};

// I-t at 0.2 ms: 2 s and 6 s, the command line alike.
constexpr double IT_DT_S = 0.0002;
constexpr double IT_SHORT_S = 2.0, IT_LONG_S = 6.0;
// I-V: 0..2 V in 0.4 mV steps (5,001 points a sweep), 1 and 3 sweeps.
constexpr const char* IV_STEP = "0.0004";
constexpr int IV_SHORT_SWEEPS = 1, IV_LONG_SWEEPS = 3;
// Endurance: 800 and 3,200 cycles, pulses 0.1 ms wide 0.6 ms apart.
constexpr int END_SHORT = 800, END_LONG = 3200;

void BM_WindowMemory(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    Figure& f = figures()[static_cast<std::size_t>(which)];
    try {
        for (auto _ : state) {
            Window w;
            tamso::MeasurementTab* tab = nullptr;
            std::function<void(bool)> set_long;
            std::function<void()> set_tiny;
            std::function<std::vector<std::string>(const std::string&, bool)> cli_args;
            // When the command line's peak is reset, past its start-up: a
            // sweep of the short run's length ends within about a second.
            std::chrono::milliseconds cli_reset(1000);
            if (which == 0) {
                auto* it = qobject_cast<tamso::ITTab*>(w.win->it_tab);
                tab = it;
                it->le_bias->setText(QStringLiteral("0.1"));
                it->le_dt->setText(QString::number(IT_DT_S * 1000.0));
                it->le_cc->setText(QStringLiteral("0.01"));
                it->sampling->set_nplc(0.01);
                it->sampling->set_autozero(false);
                set_tiny = [it] { it->le_duration->setText(QStringLiteral("0.01")); };
                set_long = [it](bool l) { it->le_duration->setText(QString::number(l ? IT_LONG_S : IT_SHORT_S)); };
                cli_args = [](const std::string& port, bool l) {
                    return std::vector<std::string>{"it", "--port", port, "--dt", std::to_string(IT_DT_S), "--duration",
                                                    std::to_string(l ? IT_LONG_S : IT_SHORT_S), "--nplc", "0.01",
                                                    "--no-autozero", "--quiet"};
                };
            } else if (which == 1) {
                auto* iv = qobject_cast<tamso::IVTab*>(w.win->iv_tab);
                tab = iv;
                iv->le_vstart->setText(QStringLiteral("0"));
                iv->le_vstop->setText(QStringLiteral("2"));
                iv->le_wait->setText(QStringLiteral("0"));
                iv->le_settle->setText(QStringLiteral("0"));
                iv->le_cc->setText(QStringLiteral("0.01"));
                iv->sampling->set_nplc(0.01);
                iv->sampling->set_autozero(false);
                set_tiny = [iv] {
                    iv->le_vstep->setText(QStringLiteral("1"));
                    iv->sb_nsweeps->setValue(1);
                };
                cli_reset = std::chrono::milliseconds(300);
                set_long = [iv](bool l) {
                    iv->le_vstep->setText(QString::fromLatin1(IV_STEP));
                    iv->sb_nsweeps->setValue(l ? IV_LONG_SWEEPS : IV_SHORT_SWEEPS);
                };
                cli_args = [](const std::string& port, bool l) {
                    return std::vector<std::string>{"iv",          "--port",      port,     "--v-start", "0",
                                                    "--v-stop",    "2",           "--v-step", IV_STEP,   "--n-sweeps",
                                                    std::to_string(l ? IV_LONG_SWEEPS : IV_SHORT_SWEEPS),
                                                    "--nplc",      "0.01",        "--no-autozero", "--settle-ms", "0",
                                                    "--wait-ms",   "0",           "--compliance", "0.01", "--quiet"};
                };
            } else {
                auto* en = qobject_cast<tamso::MemEnduranceTab*>(w.win->mem_endurance_tab);
                tab = en;
                en->le_set_w->setText(QStringLiteral("0.1"));
                en->le_reset_w->setText(QStringLiteral("0.1"));
                en->le_interval->setText(QStringLiteral("0.6"));
                en->le_settle->setText(QStringLiteral("0"));
                en->sampling->set_nplc(0.01);
                set_tiny = [en] { en->sb_cycles->setValue(2); };
                set_long = [en](bool l) { en->sb_cycles->setValue(l ? END_LONG : END_SHORT); };
                cli_args = [](const std::string& port, bool l) {
                    return std::vector<std::string>{"endurance", "--port", port, "--cycles",
                                                    std::to_string(l ? END_LONG : END_SHORT), "--pulse-interval",
                                                    "0.0006", "--set-width", "0.0001", "--reset-width", "0.0001",
                                                    "--read-settle", "0", "--nplc", "0.01", "--quiet"};
                };
            }
            if (!tab) throw std::runtime_error("no such tab");
            w.save_into(tab, f.name);
            const Peak s = measured_run(*w.win, tab, set_long, set_tiny, false);
            const Peak l = measured_run(*w.win, tab, set_long, set_tiny, true);
            if (s.points <= 0 || l.points <= s.points) throw std::runtime_error("a window run did not complete");
            f.window = slope(s.over_kib, l.over_kib, s.points, l.points);
            f.n_short = s.points;
            f.n_long = l.points;
            tamso::sim::SimInstrument cli_sim;
            const auto cs = benchcli::run_cli_peak(cli_args(cli_sim.port(), false), false, cli_reset);
            const auto cl = benchcli::run_cli_peak(cli_args(cli_sim.port(), true), false, cli_reset);
            if (cs.points <= 0 || cl.points <= cs.points) throw std::runtime_error("a cli run did not complete");
            f.cli = slope(cs.peak_kib, cl.peak_kib, cs.points, cl.points);
            state.counters["short_points"] = static_cast<double>(s.points);
            state.counters["long_points"] = static_cast<double>(l.points);
            state.counters["short_over_MiB"] = static_cast<double>(s.over_kib) / 1024.0;
            state.counters["long_over_MiB"] = static_cast<double>(l.over_kib) / 1024.0;
            state.counters["window_B_a_point"] = f.window;
            state.counters["cli_B_a_point"] = f.cli;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK(BM_WindowMemory)->DenseRange(0, 2)->ArgName("tab")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string figs, targets;
    bool met = true, any = false;
    for (const auto& f : figures()) {
        if (f.window < 0) continue;
        any = true;
        char buf[256];
        std::snprintf(buf, sizeof buf, "%s%s %.1f B a point (cli %.1f B, %.2fx)", figs.empty() ? "" : ", ", f.name,
                      f.window, f.cli, f.cli > 0 ? f.window / f.cli : 0.0);
        figs += buf;
        std::snprintf(buf, sizeof buf, "%s%s %.0f B", targets.empty() ? "" : ", ", f.name, f.target);
        targets += buf;
        met = met && f.window <= f.target;
    }
    if (!any) {
        std::printf("window memory: no figure; target at most %.0f B a point for I-t: not met\n", figures()[0].target);
        return 0;
    }
    std::printf("window memory, peak over idle with the save: %s; target at most %s: %s\n", figs.c_str(),
                targets.c_str(), met ? "met" : "not met");
    return 0;
}
