// What a point costs the window in memory, the save included. The real
// window, offscreen and shown, connected to a simulated instrument that
// answers at once, runs its tabs through its run header with auto-save on:
// by default I-t, the I-V sweep, the VTC and the memristor endurance train
// (one point a cycle, two pulses); with BENCH_WINDOW_MEM_TABS=all every
// measurement tab. Each tab runs a short and a long run; each run's figure
// is the heap's peak over what the window held just before Run was pressed
// (a tiny run first drops the previous run's points), and the slope of that
// peak between the two runs is the bytes one more point costs, whatever the
// window needs besides. Beside it, the command line's figure for the same
// two runs (`cli it`, `cli iv`, `cli endurance`, the points CSV on its
// standard output), counted the same way in a process of its own.
// Targets: at most 64 bytes a point for I-t (a row of three numbers); 128 for
// the sweeps and V-sense (rows of five to seven columns); 256 for the VTC
// (its gain curve beside) and the pulsed tabs, whose point also brings rows
// of the per-pulse record.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <QFile>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_verdict.hpp"
#include "cli_mem.hpp"
#include "heap_peak.hpp"
#include "gui/tabs/module_it.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/module_fet_output.hpp"
#include "gui/tabs/module_fet_transfer.hpp"
#include "gui/tabs/module_mem_endurance.hpp"
#include "gui/tabs/module_mem_ltp.hpp"
#include "gui/tabs/module_mem_retention.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"
#include "gui/tabs/module_synaptic_epsc_ppf.hpp"
#include "gui/tabs/module_vsense.hpp"
#include "gui/tabs/module_vtc.hpp"
#include "tab_feed.hpp"
#include "window_run.hpp"

namespace {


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
long long run_tab(tamso::TamsoApp& win, tamso::MeasurementTab* tab) { return benchwin::run_tab(win, tab).points; }

struct Peak {
    long long points = 0;
    long long over_bytes = 0;      // the heap's peak over what it held before the run
    long long rss_over_kib = 0;  // the resident peak over the resident size before the run
    long long held_bytes = 0;    // what the heap still holds after the run, over what it held before
};

// One measured run: a tiny run first (the previous run's points let go),
// then the peak reset and the run. The figure is the heap's peak over what
// it held just before Run (heap_peak.hpp: every block the window, Qt and the
// workers allocate, at its usable size). The resident peak (VmHWM over
// VmRSS) is what the machine provides in the end, but it also follows what
// the allocator keeps of freed memory and when pages are first touched: a
// pair of runs a few seconds long gave slopes from 85 to 230 bytes a point
// for the same I-t run. The heap's count repeats within a few bytes a
// point, and it is the figure the tabs' storage decides; the resident one
// is shown beside it.
Peak measured_run(benchwin::Window& w, tamso::MeasurementTab* tab, const std::function<void(bool)>& set_long,
                  const std::function<void()>& set_tiny, bool long_run) {
    tamso::TamsoApp& win = *w.win;
    set_tiny();
    run_tab(win, tab);
    set_long(long_run);
    for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
    ::malloc_trim(0);
    const long long idle_kib = status_kib("VmRSS:");
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const long long idle = benchheap::live();
    benchheap::reset_peak();
    Peak p;
    p.points = run_tab(win, tab);
    p.over_bytes = benchheap::peak() - idle;
    p.held_bytes = benchheap::live() - idle;
    p.rss_over_kib = status_kib("VmHWM:") - idle_kib;
    return p;
}

// How many times each pair of runs is repeated (BENCH_WINDOW_MEM_REPEATS,
// default 3) and a factor on every run length (BENCH_WINDOW_MEM_SCALE,
// default 1: the whole benchmark within a minute).
int repeats() {
    const char* env = std::getenv("BENCH_WINDOW_MEM_REPEATS");
    const int n = env ? std::atoi(env) : 3;
    return n > 0 ? n : 3;
}
// The command line's pairs: once (BENCH_WINDOW_MEM_CLI_REPEATS), to keep the
// default run within a minute; its own benchmark is bench_points.
int cli_repeats() {
    const char* env = std::getenv("BENCH_WINDOW_MEM_CLI_REPEATS");
    const int n = env ? std::atoi(env) : 1;
    return n > 0 ? n : 1;
}
double scale() {
    const char* env = std::getenv("BENCH_WINDOW_MEM_SCALE");
    const double f = env ? std::atof(env) : 1.0;
    return f > 0 ? f : 1.0;
}

struct Figure {
    const char* name;
    double target;  // bytes a point
    double window = -1, cli = -1;
    long long n_short = 0, n_long = 0;
};

std::vector<Figure>& figures() {
    static std::vector<Figure> f{{"I-t", 64.0},          {"I-V", 128.0},          {"VTC", 256.0},
                                 {"endurance", 256.0},   {"FET output", 128.0},   {"FET transfer", 128.0},
                                 {"V-sense", 128.0},     {"LTP/LTD", 256.0},      {"retention", 256.0},
                                 {"EPSC/PPF", 256.0},    {"pulse sequence", 256.0}};
    return f;
}

void save_into(tamso::MeasurementTab* tab, const char* sub) {
    tab->cb_autosave->setChecked(true);
    tab->le_dir->setText(benchwin::home().filePath(QString::fromLatin1(sub)));
}

// One tab family: its tab set up for the run, a tiny run, the short or the
// long run, and the command line's twin (none where there is no twin).
struct Case {
    tamso::MeasurementTab* tab = nullptr;
    std::function<void(bool)> set_long;
    std::function<void()> set_tiny;
    std::function<std::vector<std::string>(const std::string&, bool)> cli_args;
};

std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// The command line keeps its points in a table that grows by blocks of
// 16,384 points a column, so its slope between two runs is true only where
// the runs differ by whole blocks and end at the same place in theirs: the
// I-t lengths differ by three blocks, the I-V ones by one.
// I-t at 0.1 ms: 0.5 s and 5.4152 s (5,001 and 54,153 points), the command
// line alike.
constexpr double IT_DT_S = 0.0001;
constexpr double IT_SHORT_S = 0.5, IT_LONG_S = 5.4152;
// I-V: 0..2 V in 2/4096 V steps (4,097 points a sweep), 1 and 5 sweeps.
constexpr const char* IV_STEP = "0.00048828125";
constexpr int IV_SHORT_SWEEPS = 1, IV_LONG_SWEEPS = 5;
// VTC: V_in 0..5 V, both ways, in two step sizes.
constexpr double VTC_SHORT_STEP = 0.004, VTC_LONG_STEP = 0.0015;
// Endurance: 400 and 1,600 cycles, pulses 0.1 ms wide 0.6 ms apart.
constexpr int END_SHORT = 400, END_LONG = 1600;

Case make_case(int which, benchwin::Window& w) {
    Case c;
    const double k = scale();
    if (which == 0) {
        auto* it = qobject_cast<tamso::ITTab*>(w.win->it_tab);
        c.tab = it;
        it->le_bias->setText(QStringLiteral("0.1"));
        it->le_dt->setText(QString::number(IT_DT_S * 1000.0));
        it->le_cc->setText(QStringLiteral("0.01"));
        it->sampling->set_nplc(0.01);
        it->sampling->set_autozero(false);
        const double s = IT_SHORT_S * k, l = IT_LONG_S * k;
        c.set_tiny = [it] { it->le_duration->setText(QStringLiteral("0.01")); };
        c.set_long = [it, s, l](bool lg) { it->le_duration->setText(QString::number(lg ? l : s)); };
        c.cli_args = [s, l](const std::string& port, bool lg) {
            return std::vector<std::string>{"it",         "--port",      port,   "--dt",          num(IT_DT_S),
                                            "--duration", num(lg ? l : s), "--nplc", "0.01", "--no-autozero",
                                            "--quiet"};
        };
    } else if (which == 1) {
        auto* iv = qobject_cast<tamso::IVTab*>(w.win->iv_tab);
        c.tab = iv;
        iv->le_vstart->setText(QStringLiteral("0"));
        iv->le_vstop->setText(QStringLiteral("2"));
        iv->le_wait->setText(QStringLiteral("0"));
        iv->le_settle->setText(QStringLiteral("0"));
        iv->le_cc->setText(QStringLiteral("0.01"));
        iv->sampling->set_nplc(0.01);
        iv->sampling->set_autozero(false);
        const int s = std::max(1, static_cast<int>(IV_SHORT_SWEEPS * k + 0.5));
        const int l = std::max(s + 1, static_cast<int>(IV_LONG_SWEEPS * k + 0.5));
        c.set_tiny = [iv] {
            iv->le_vstep->setText(QStringLiteral("1"));
            iv->sb_nsweeps->setValue(1);
        };
        c.set_long = [iv, s, l](bool lg) {
            iv->le_vstep->setText(QString::fromLatin1(IV_STEP));
            iv->sb_nsweeps->setValue(lg ? l : s);
        };
        c.cli_args = [s, l](const std::string& port, bool lg) {
            return std::vector<std::string>{"iv",        "--port",   port,     "--v-start",  "0",
                                            "--v-stop",  "2",        "--v-step", IV_STEP,     "--n-sweeps",
                                            std::to_string(lg ? l : s), "--nplc", "0.01",  "--no-autozero",
                                            "--settle-ms", "0",      "--wait-ms", "0",      "--compliance",
                                            "0.01",      "--quiet"};
        };
    } else if (which == 2) {
        auto* vtc = qobject_cast<tamso::VTCTab*>(w.win->vtc_tab);
        c.tab = vtc;
        vtc->rb_double->setChecked(true);
        vtc->le_vin_start->setText(QStringLiteral("0"));
        vtc->le_vin_stop->setText(QStringLiteral("5"));
        vtc->le_wait->setText(QStringLiteral("0"));
        vtc->le_settle->setText(QStringLiteral("0"));
        vtc->sampling->set_nplc(0.01);
        vtc->sampling->set_autozero(false);
        const double s = VTC_SHORT_STEP / k, l = VTC_LONG_STEP / k;
        c.set_tiny = [vtc] { vtc->le_vin_step->setText(QStringLiteral("1")); };
        c.set_long = [vtc, s, l](bool lg) { vtc->le_vin_step->setText(QString::fromStdString(num(lg ? l : s))); };
    } else if (which == 3) {
        auto* en = qobject_cast<tamso::MemEnduranceTab*>(w.win->mem_endurance_tab);
        c.tab = en;
        en->le_set_w->setText(QStringLiteral("0.1"));
        en->le_reset_w->setText(QStringLiteral("0.1"));
        en->le_interval->setText(QStringLiteral("0.6"));
        en->le_settle->setText(QStringLiteral("0"));
        en->sampling->set_nplc(0.01);
        const int s = static_cast<int>(END_SHORT * k), l = static_cast<int>(END_LONG * k);
        c.set_tiny = [en] { en->sb_cycles->setValue(2); };
        c.set_long = [en, s, l](bool lg) { en->sb_cycles->setValue(lg ? l : s); };
        c.cli_args = [s, l](const std::string& port, bool lg) {
            return std::vector<std::string>{"endurance",     "--port",        port,     "--cycles",
                                            std::to_string(lg ? l : s), "--pulse-interval", "0.0006",
                                            "--set-width",   "0.0001",        "--reset-width", "0.0001",
                                            "--read-settle", "0",             "--nplc", "0.01", "--quiet"};
        };
    } else if (which == 4 || which == 5) {
        // A drain sweep at two gate voltages, or a gate sweep at two drain
        // voltages: the step sets the length.
        const bool output = which == 4;
        auto* fet = static_cast<tamso::FETTab*>(output ? w.win->fet_output_tab : w.win->fet_transfer_tab);
        c.tab = fet;
        QLineEdit* step = output ? fet->le_vds_step : fet->le_vgs_step;
        for (QLineEdit* e : {fet->le_vds_start, fet->le_vgs_start}) e->setText(QStringLiteral("0"));
        for (QLineEdit* e : {fet->le_vds_stop, fet->le_vgs_stop}) e->setText(QStringLiteral("2"));
        for (QLineEdit* e : {fet->le_vds_step, fet->le_vgs_step}) e->setText(QStringLiteral("1"));
        if (output) {
            auto* o = static_cast<tamso::FETOutputTab*>(fet);
            o->rb_vgs_list->setChecked(true);
            o->le_vgs->setText(QStringLiteral("0, 1"));
        } else {
            auto* t = static_cast<tamso::FETTransferTab*>(fet);
            t->rb_vds_list->setChecked(true);
            t->le_vds->setText(QStringLiteral("0.5, 1"));
        }
        fet->le_wait->setText(QStringLiteral("0"));
        fet->le_settle->setText(QStringLiteral("0"));
        fet->sampling->set_nplc(0.01);
        fet->sampling->set_autozero(false);
        c.set_tiny = [step] { step->setText(QStringLiteral("1")); };
        c.set_long = [step, k](bool lg) { step->setText(QString::fromStdString(num((lg ? 0.0004 : 0.0012) / k))); };
    } else if (which == 6) {
        auto* vs = qobject_cast<tamso::VSenseTab*>(w.win->vsense_tab);
        c.tab = vs;
        vs->le_dt->setText(QStringLiteral("0.2"));
        vs->sampling->set_nplc(0.01);
        vs->sampling->set_autozero(false);
        c.set_tiny = [vs] { vs->le_duration->setText(QStringLiteral("0.01")); };
        c.set_long = [vs, k](bool lg) { vs->le_duration->setText(QString::fromStdString(num((lg ? 3.0 : 1.0) * k))); };
    } else if (which == 7) {
        auto* ltp = qobject_cast<tamso::MemLtpTab*>(w.win->mem_ltp_tab);
        c.tab = ltp;
        ltp->le_width->setText(QStringLiteral("0.1"));
        ltp->le_interval->setText(QStringLiteral("0.4"));
        ltp->le_settle->setText(QStringLiteral("0"));
        ltp->sb_pot->setValue(50);
        ltp->sb_dep->setValue(50);
        ltp->sampling->set_nplc(0.01);
        const int s = std::max(1, static_cast<int>(8 * k)), l = std::max(s + 1, static_cast<int>(32 * k));
        c.set_tiny = [ltp] { ltp->sb_cycles->setValue(1); };
        c.set_long = [ltp, s, l](bool lg) { ltp->sb_cycles->setValue(lg ? l : s); };
    } else if (which == 8) {
        auto* ret = qobject_cast<tamso::MemRetentionTab*>(w.win->mem_retention_tab);
        c.tab = ret;
        ret->le_prog_w->setText(QStringLiteral("0.1"));
        ret->le_dt->setText(QStringLiteral("0.2"));
        ret->sampling->set_nplc(0.01);
        ret->sampling->set_autozero(false);
        c.set_tiny = [ret] { ret->le_duration->setText(QStringLiteral("0.01")); };
        c.set_long = [ret, k](bool lg) { ret->le_duration->setText(QString::fromStdString(num((lg ? 3.0 : 1.0) * k))); };
    } else if (which == 9) {
        auto* ep = qobject_cast<tamso::SynapticEpscPpfTab*>(w.win->epsc_ppf_tab);
        c.tab = ep;
        ep->le_width->setText(QStringLiteral("0.2"));
        ep->le_start->setText(QStringLiteral("1"));
        ep->le_n->setText(QStringLiteral("2"));
        ep->le_delay->setText(QStringLiteral("1"));
        ep->le_step->setText(QStringLiteral("0.2"));
        ep->le_wait->setText(QStringLiteral("0"));
        ep->cb_sweep->setChecked(false);
        ep->sampling->set_nplc(0.01);
        ep->sampling->set_autozero(false);
        c.set_tiny = [ep] { ep->le_dur->setText(QStringLiteral("0.01")); };
        c.set_long = [ep, k](bool lg) { ep->le_dur->setText(QString::fromStdString(num((lg ? 3.0 : 1.0) * k))); };
    } else if (which == 10) {
        auto* seq = qobject_cast<tamso::PulseSequenceTab*>(w.win->pulse_seq_tab);
        c.tab = seq;
        seq->le_width->setText(QStringLiteral("0.1"));
        seq->le_interval->setText(QStringLiteral("0.4"));
        seq->le_settle->setText(QStringLiteral("0"));
        seq->sampling->set_nplc(0.01);
        auto load = [seq](int rows) {
            const QString path = benchwin::home().filePath(QStringLiteral("seq_%1.csv").arg(rows));
            if (!QFile::exists(path)) {
                std::ofstream out(path.toStdString());
                out << "v,label\n";
                for (int r = 0; r < rows; ++r) out << (r % 2 ? "-1.5" : "1.5") << ",\n";
            }
            seq->load_sequence(path);
        };
        const int s = std::max(2, static_cast<int>(1000 * k)), l = std::max(s + 1, static_cast<int>(4000 * k));
        c.set_tiny = [load] { load(2); };
        c.set_long = [load, s, l](bool lg) { load(lg ? l : s); };
    }
    if (!c.tab) throw std::runtime_error("no such tab");
    return c;
}

void BM_WindowMemory(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    Figure& f = figures()[static_cast<std::size_t>(which)];
    try {
        for (auto _ : state) {
            benchwin::Window w("bench_window_mem");
            // The simulated instrument lives in this process: its log of
            // every command line would be counted as the window's.
            w.sim.keep_commands(false);
            Case c = make_case(which, w);
            save_into(c.tab, f.name);
            std::vector<double> win_slopes, held_slopes, rss_slopes, cli_slopes;
            Peak s, l;
            for (int r = 0; r < repeats(); ++r) {
                s = measured_run(w, c.tab, c.set_long, c.set_tiny, false);
                l = measured_run(w, c.tab, c.set_long, c.set_tiny, true);
                if (s.points <= 0 || l.points <= s.points) throw std::runtime_error("a window run did not complete");
                win_slopes.push_back(benchcli::bytes_a_point(s.over_bytes, l.over_bytes, s.points, l.points));
                held_slopes.push_back(benchcli::bytes_a_point(s.held_bytes, l.held_bytes, s.points, l.points));
                rss_slopes.push_back(
                    benchcli::bytes_a_point(1024 * s.rss_over_kib, 1024 * l.rss_over_kib, s.points, l.points));
            }
            if (c.cli_args) {
                tamso::sim::SimInstrument cli_sim;
                for (int r = 0; r < cli_repeats(); ++r) {
                    const auto cs = benchcli::run_cli_peak(c.cli_args(cli_sim.port(), false), false, cli_sim);
                    const auto cl = benchcli::run_cli_peak(c.cli_args(cli_sim.port(), true), false, cli_sim);
                    if (cs.points <= 0 || cl.points <= cs.points) throw std::runtime_error("a cli run did not complete");
                    cli_slopes.push_back(benchcli::bytes_a_point(cs, cl));
                    state.counters["cli_short_MiB"] = static_cast<double>(cs.peak_bytes) / 1048576.0;
                    state.counters["cli_long_MiB"] = static_cast<double>(cl.peak_bytes) / 1048576.0;
                    state.counters["cli_short_points"] = static_cast<double>(cs.points);
                    state.counters["cli_long_points"] = static_cast<double>(cl.points);
                }
            }
            f.window = benchwin::median(win_slopes, -1.0);
            f.cli = benchwin::median(cli_slopes, -1.0);
            f.n_short = s.points;
            f.n_long = l.points;
            state.counters["short_points"] = static_cast<double>(s.points);
            state.counters["long_points"] = static_cast<double>(l.points);
            state.counters["window_B_a_point"] = f.window;
            state.counters["window_rss_B_a_point"] = benchwin::median(rss_slopes, -1.0);
            state.counters["held_after_B_a_point"] = benchwin::median(held_slopes, -1.0);
            state.counters["short_over_MiB"] = static_cast<double>(s.over_bytes) / 1048576.0;
            state.counters["long_over_MiB"] = static_cast<double>(l.over_bytes) / 1048576.0;
            state.counters["window_min"] = *std::min_element(win_slopes.begin(), win_slopes.end());
            state.counters["window_max"] = *std::max_element(win_slopes.begin(), win_slopes.end());
            if (!cli_slopes.empty()) state.counters["cli_B_a_point"] = f.cli;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}


}  // namespace

int main(int argc, char** argv) {
    // The four families by default (within a minute); every tab with
    // BENCH_WINDOW_MEM_TABS=all.
    const char* tabs = std::getenv("BENCH_WINDOW_MEM_TABS");
    const int last = tabs && std::string(tabs) == "all" ? static_cast<int>(figures().size()) - 1 : 3;
    benchmark::RegisterBenchmark("BM_WindowMemory", BM_WindowMemory)
        ->DenseRange(0, last)
        ->ArgName("tab")
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    if (!benchtab::run_benchmarks(argc, argv)) return 1;
    benchverdict::Verdict verdict;
    for (const auto& f : figures()) {
        if (f.window < 0) continue;
        const std::string cli = f.cli > 0 ? benchverdict::fmt("cli %.1f B, %.2fx", f.cli, f.window / f.cli)
                                          : std::string("no cli twin");
        verdict.add(benchverdict::fmt("%s %.1f B a point (%s)", f.name, f.window, cli.c_str()),
                    benchverdict::fmt("at most %.0f B", f.target), f.window <= f.target);
    }
    verdict.print("window memory, peak over idle with the save",
                  benchverdict::fmt("at most %.0f B a point for I-t", figures()[0].target));
    return 0;
}
