// The whole window's point path against the command line, tab by tab. The
// real window, offscreen and shown, connected to a simulated instrument
// that answers at once, runs a tab through its run header: every point goes
// through the tab (its buffers and plots), the live status panel and the
// progress bar, and the run ends when the window has handled its last
// point. Beside it, in the same process, the tab's command-line twin runs
// the same measurement on a simulated instrument of its own (`cli iv`,
// `it`, `fet-output`, `fet-transfer`, `retention`, `endurance`, `ltp`,
// `sequence`, `epsc`; VTC and V-sense have none). Each side runs a short and
// a long run, and the difference of their wall times over the difference of
// their points is the cost of a point, whatever connecting, set-up and
// teardown take. Each long run's points take seconds on a loaded machine
// (the sweeps 10,000 points, the trains 20,000 pulses and more), so that
// the difference is not made of the short run's own spread. The pulsed
// runs go at the line's pace (intervals shorter than a step takes, so that
// every pulse is as early as the host can make it); the sampled ones at
// 0.1 ms a sample, faster than a reading.
//
// The window's point and its twin's are measured as one pair, at once (the
// window on its own thread, the command line's child waited for on
// another, each on its own simulated instrument, so that both see the same
// moment of a loaded machine; paired.hpp), and the verdict reads the
// median of the pairs' ratios, printed with its spread. The window's long
// run starts once the command line's has turned its output on, and the
// short runs start together once both long runs are over, so that the two
// sides' points go together and neither side's long run shares the
// machine with a process start of the other's. Pairs are added
// until that median's interval clears the target on one side, or the bound
// of pairs or seconds is reached. Judged on wall time: the goal is that the
// window keeps the command line's pace. Printed beside it, not judged: the
// ratio of CPU times a point (the window process's, its simulated instrument
// included, against the command line's and its simulated instrument's; the
// window also draws, which the command line never does), and the window
// thread's CPU time a point, as a share of a reading that takes a
// millisecond (its target for I-V).
// Targets: every tab at most 1.05 times its command line; the I-V window's
// thread below 25 % busy at a reading a millisecond.
// Both sides run the same measurement, down to the range and the
// integration time: one fixed range (the command line has no auto range,
// and its default, 1 uA, leaves these runs over range) and the NPLC the
// window's choice holds (its choices start at 0.025), each checked in the
// instrument's log of the first pair (a setting that differs throws).
// BENCH_WINDOW_CLI_PAIRS sets the least pairs a tab (default 9),
// BENCH_WINDOW_CLI_MAX_PAIRS the most (161), BENCH_WINDOW_CLI_MAX_S the
// seconds after which a tab takes no more (720). Under a parallel build a
// pair of the sweeps spreads from about 0.3x to 3x at its widest (a side
// whose threads land on busy cores waits on every wake-up, behind a
// compile), and a median near 1 then takes some 40 to 160 pairs to clear
// the target; on a quiet machine 9 do. The bound is that wide for the FET
// tabs: their medians under load lie within a few hundredths of 1, and
// 81 pairs (some four minutes, within one or two of the build's phases)
// left their interval across the target in half the runs, one of them
// wholly above 1, where 161 pairs of the same load lay within 0.96x to
// 1.04x.
#include <benchmark/benchmark.h>

#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_verdict.hpp"
#include "cli_run.hpp"
#include "gui/tabs/module_fet_output.hpp"
#include "gui/tabs/module_fet_transfer.hpp"
#include "gui/tabs/module_it.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/module_mem_endurance.hpp"
#include "gui/tabs/module_mem_ltp.hpp"
#include "gui/tabs/module_mem_retention.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"
#include "gui/tabs/module_synaptic_epsc_ppf.hpp"
#include "paired.hpp"
#include "tab_feed.hpp"
#include "window_run.hpp"

namespace {

constexpr double RATIO_TARGET = 1.05;
constexpr double BUSY_TARGET = 0.25;
constexpr double READING_S = 1e-3;

benchpair::Budget budget() { return benchpair::budget_from_env("BENCH_WINDOW_CLI", {9, 161, 720}); }

// One tab and its twin: the window's fields for the short or the long run,
// and the command line's arguments for the same run on a port.
struct Case {
    tamso::MeasurementTab* tab = nullptr;
    std::function<void(bool)> set_run;
    std::function<std::vector<std::string>(const std::string&, bool)> cli;
};

enum Which { IV, IT, FET_OUTPUT, FET_TRANSFER, RETENTION, ENDURANCE, LTP, SEQUENCE, EPSC, COUNT };
const char* const NAMES[COUNT] = {"I-V",       "I-t",       "FET output", "FET transfer", "retention",
                                  "endurance", "LTP/LTD",   "pulse sequence", "EPSC/PPF"};

std::vector<std::string> with_port(std::vector<std::string> args, const std::string& port) {
    args.insert(args.begin() + 1, {"--port", port});
    args.emplace_back("--quiet");
    return args;
}

// The sequence file both sides play: `rows` pulses, amplitudes alone.
std::string sequence_file(int rows) {
    const std::string path = benchwin::home().filePath(QStringLiteral("seq_%1.csv").arg(rows)).toStdString();
    std::ofstream out(path);
    out << "v,label\n";
    for (int r = 0; r < rows; ++r) out << (r % 2 ? "-1.5" : "1.5") << ",\n";
    return path;
}

// The tab's sense range set to 10 mA, and the command line given that range
// and the NPLC the window's choice holds in place of the one it was asked.
void same_sense(Case& c) {
    QComboBox* range = nullptr;
    for (QComboBox* box : c.tab->findChildren<QComboBox*>()) {
        const int at = box->findText(QStringLiteral("10 mA"));
        if (at < 0) continue;
        if (range) throw std::runtime_error("the tab has two range choices");
        range = box;
        box->setCurrentIndex(at);
    }
    if (!range) throw std::runtime_error("the tab has no range choice");
    if (!c.tab->sampling) throw std::runtime_error("the tab has no sampling controls");
    const std::string nplc = QString::number(c.tab->sampling->nplc()).toStdString();
    c.cli = [cli = c.cli, nplc](const std::string& port, bool lg) {
        std::vector<std::string> args = cli(port, lg);
        const auto at = std::find(args.begin(), args.end(), "--nplc");
        if (at == args.end() || at + 1 == args.end()) throw std::runtime_error("the command line has no --nplc");
        *(at + 1) = nplc;
        args.insert(args.end(), {"--range", "0.01"});
        return args;
    };
}

// The settings a run sends before its points (every line of the
// instrument's log that sets a range, an NPLC or the autozero), in order.
std::vector<std::string> sense_settings(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const std::string& line : log)
        if (line.find(":RANG") != std::string::npos || line.find(":NPLC") != std::string::npos ||
            line.find(":AZER") != std::string::npos)
            out.push_back(line);
    return out;
}

// Together, each side's mark between its long run and its short one: the
// short runs start together once both long runs are over, so that the
// command line's second process start never shares the machine with the
// window's long run. A side that fails before its mark leaves the pair
// (the other is not held at the mark for ever).
class Halfway {
public:
    Halfway(std::barrier<>& b, bool on) : b_(b), on_(on) {}
    void arrive() {
        if (on_ && !arrived_) b_.arrive_and_wait();
        arrived_ = true;
    }
    ~Halfway() {
        if (on_ && !arrived_) b_.arrive_and_drop();
    }
    Halfway(const Halfway&) = delete;
    Halfway& operator=(const Halfway&) = delete;

private:
    std::barrier<>& b_;
    bool on_;
    bool arrived_ = false;
};

// Waits until the command line's run has turned an output on: its process
// has started and its points are about to come. The window's long run
// starts then, so that the two sides' points go at the same moment and
// neither side's points share the machine with the other's start (a
// process start, loading its libraries, is the heaviest step of a pair).
void wait_for_points(const tamso::sim::SimInstrument& sim) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!sim.channel(1).output_on && !sim.channel(2).output_on) {
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("the command line's run turned no output on within 30 s");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

Case make_case(Which which, tamso::TamsoApp& win) {
    Case c;
    auto txt = [](QLineEdit* e, const char* t) { e->setText(QString::fromLatin1(t)); };
    if (which == IV) {
        auto* iv = qobject_cast<tamso::IVTab*>(win.iv_tab);
        c.tab = iv;
        txt(iv->le_vstart, "0");
        txt(iv->le_vstop, "2");
        iv->sb_nsweeps->setValue(1);
        txt(iv->le_wait, "0");
        txt(iv->le_settle, "0");
        txt(iv->le_cc, "0.01");
        iv->sampling->set_nplc(0.01);
        iv->sampling->set_autozero(false);
        c.set_run = [iv](bool lg) { iv->le_vstep->setText(lg ? QStringLiteral("0.0002") : QStringLiteral("0.1")); };
        c.cli = [](const std::string& port, bool lg) {
            return with_port({"iv", "--v-start", "0", "--v-stop", "2", "--v-step", lg ? "0.0002" : "0.1", "--nplc",
                              "0.01", "--no-autozero", "--settle-ms", "0", "--wait-ms", "0", "--compliance", "0.01"},
                             port);
        };
    } else if (which == IT) {
        auto* it = qobject_cast<tamso::ITTab*>(win.it_tab);
        c.tab = it;
        txt(it->le_bias, "0.1");
        txt(it->le_dt, "0.1");
        txt(it->le_cc, "0.01");
        it->sampling->set_nplc(0.01);
        it->sampling->set_autozero(false);
        c.set_run = [it](bool lg) { it->le_duration->setText(lg ? QStringLiteral("2.2") : QStringLiteral("0.2")); };
        c.cli = [](const std::string& port, bool lg) {
            return with_port({"it", "--bias", "0.1", "--dt", "0.0001", "--duration", lg ? "2.2" : "0.2", "--nplc",
                              "0.01", "--no-autozero", "--compliance", "0.01"},
                             port);
        };
    } else if (which == FET_OUTPUT || which == FET_TRANSFER) {
        const bool output = which == FET_OUTPUT;
        auto* fet = static_cast<tamso::FETTab*>(output ? win.fet_output_tab : win.fet_transfer_tab);
        c.tab = fet;
        for (QLineEdit* e : {fet->le_vds_start, fet->le_vgs_start}) txt(e, "0");
        for (QLineEdit* e : {fet->le_vds_stop, fet->le_vgs_stop}) txt(e, "2");
        for (QLineEdit* e : {fet->le_vds_step, fet->le_vgs_step}) txt(e, "1");
        if (output) {
            auto* o = static_cast<tamso::FETOutputTab*>(fet);
            o->rb_vgs_list->setChecked(true);
            txt(o->le_vgs, "0, 1");
        } else {
            auto* t = static_cast<tamso::FETTransferTab*>(fet);
            t->rb_vds_list->setChecked(true);
            txt(t->le_vds, "0.5, 1");
        }
        txt(fet->le_wait, "0");
        txt(fet->le_settle, "0");
        txt(fet->le_drain_cc, "0.01");
        txt(fet->le_gate_cc, "0.01");
        fet->sampling->set_nplc(0.01);
        fet->sampling->set_autozero(false);
        QLineEdit* step = output ? fet->le_vds_step : fet->le_vgs_step;
        c.set_run = [step](bool lg) { step->setText(lg ? QStringLiteral("0.0004") : QStringLiteral("0.1")); };
        c.cli = [output](const std::string& port, bool lg) {
            const char* swept = output ? "vds" : "vgs";
            const char* stepped = output ? "vgs" : "vds";
            return with_port({output ? "fet-output" : "fet-transfer", std::string("--") + swept + "-start", "0",
                              std::string("--") + swept + "-stop", "2", std::string("--") + swept + "-step",
                              lg ? "0.0004" : "0.1", std::string("--") + stepped + "-list", output ? "0,1" : "0.5,1",
                              "--nplc", "0.01", "--no-autozero", "--settle-ms", "0", "--wait-ms", "0",
                              "--drain-compliance", "0.01", "--gate-compliance", "0.01"},
                             port);
        };
    } else if (which == RETENTION) {
        auto* ret = qobject_cast<tamso::MemRetentionTab*>(win.mem_retention_tab);
        c.tab = ret;
        txt(ret->le_prog_w, "0.1");
        txt(ret->le_dt, "0.1");
        ret->sampling->set_nplc(0.01);
        ret->sampling->set_autozero(false);
        c.set_run = [ret](bool lg) { ret->le_duration->setText(lg ? QStringLiteral("2.2") : QStringLiteral("0.2")); };
        c.cli = [ret](const std::string& port, bool lg) {
            return with_port({"retention", "--prog-width", "0.0001", "--dt", "0.0001", "--duration",
                              lg ? "2.2" : "0.2", "--v-prog", ret->le_vprog->text().toStdString(), "--v-read",
                              ret->le_vread->text().toStdString(), "--nplc", "0.01", "--no-autozero"},
                             port);
        };
    } else if (which == ENDURANCE) {
        auto* en = qobject_cast<tamso::MemEnduranceTab*>(win.mem_endurance_tab);
        c.tab = en;
        txt(en->le_set_w, "0.1");
        txt(en->le_reset_w, "0.1");
        txt(en->le_interval, "0.2");
        txt(en->le_settle, "0");
        // Both sides run the same measurement: the same levels, limit and
        // read (the range is every tab's, set below).
        txt(en->le_vset, "1.5");
        txt(en->le_vreset, "-1.5");
        txt(en->le_vread, "0.1");
        txt(en->le_cc, "0.01");
        en->sampling->set_nplc(0.01);
        en->sampling->set_autozero(true);
        c.set_run = [en](bool lg) { en->sb_cycles->setValue(lg ? 5100 : 100); };
        c.cli = [](const std::string& port, bool lg) {
            return with_port({"endurance", "--cycles", lg ? "5100" : "100", "--pulse-interval", "0.0002",
                              "--set-width", "0.0001", "--reset-width", "0.0001", "--read-settle", "0", "--nplc",
                              "0.01", "--v-set", "1.5", "--v-reset", "-1.5", "--v-read", "0.1", "--compliance",
                              "0.01", "--autozero"},
                             port);
        };
    } else if (which == LTP) {
        auto* ltp = qobject_cast<tamso::MemLtpTab*>(win.mem_ltp_tab);
        c.tab = ltp;
        txt(ltp->le_width, "0.001");
        txt(ltp->le_interval, "0.002");
        txt(ltp->le_settle, "0");
        ltp->sampling->set_nplc(0.025);
        ltp->sb_cycles->setValue(1);
        c.set_run = [ltp](bool lg) {
            ltp->sb_pot->setValue(lg ? 12550 : 50);
            ltp->sb_dep->setValue(lg ? 12550 : 50);
        };
        c.cli = [](const std::string& port, bool lg) {
            const char* n = lg ? "12550" : "50";
            return with_port({"ltp", "--pot-count", n, "--dep-count", n, "--cycles", "1", "--pulse-width", "0.000001",
                              "--pulse-interval", "0.000002", "--read-settle", "0", "--nplc", "0.025"},
                             port);
        };
    } else if (which == SEQUENCE) {
        auto* seq = qobject_cast<tamso::PulseSequenceTab*>(win.pulse_seq_tab);
        c.tab = seq;
        txt(seq->le_width, "0.001");
        txt(seq->le_interval, "0.002");
        txt(seq->le_settle, "0");
        seq->sampling->set_nplc(0.01);
        const std::string short_file = sequence_file(100), long_file = sequence_file(20000);
        c.set_run = [seq, short_file, long_file](bool lg) {
            seq->load_sequence(QString::fromStdString(lg ? long_file : short_file));
        };
        c.cli = [short_file, long_file](const std::string& port, bool lg) {
            return with_port({"sequence", "--csv-in", lg ? long_file : short_file, "--pulse-width", "0.000001",
                              "--pulse-interval", "0.000002", "--read-settle", "0", "--nplc", "0.01"},
                             port);
        };
    } else if (which == EPSC) {
        auto* ep = qobject_cast<tamso::SynapticEpscPpfTab*>(win.epsc_ppf_tab);
        c.tab = ep;
        txt(ep->le_width, "0.2");
        txt(ep->le_start, "1");
        txt(ep->le_n, "2");
        txt(ep->le_delay, "1");
        txt(ep->le_step, "0.1");
        txt(ep->le_wait, "0");
        ep->cb_sweep->setChecked(false);
        ep->sampling->set_nplc(0.01);
        ep->sampling->set_autozero(false);
        c.set_run = [ep](bool lg) { ep->le_dur->setText(lg ? QStringLiteral("2.2") : QStringLiteral("0.2")); };
        c.cli = [](const std::string& port, bool lg) {
            return with_port({"epsc", "--width", "0.0002", "--start", "0.001", "--n-pulses", "2", "--delays", "0.001",
                              "--step", "0.0001", "--duration", lg ? "2.2" : "0.2", "--wait", "0", "--nplc", "0.01",
                              "--no-autozero"},
                             port);
        };
    }
    if (!c.tab) throw std::runtime_error("the window has no such tab");
    c.tab->cb_autosave->setChecked(false);
    same_sense(c);
    return c;
}

struct Figures {
    benchpair::Spread ratio, cpu_ratio;
    std::string stopped;
    double win_point = 0, cli_point = 0, win_cpu = 0;
};
std::map<int, Figures> g;

void BM_WindowPointVsCli(benchmark::State& state) {
    const auto which = static_cast<Which>(state.range(0));
    std::unique_ptr<benchwin::Window> w;
    Case c;
    try {
        w = std::make_unique<benchwin::Window>("bench_window_cli");
        c = make_case(which, *w->win);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    tamso::sim::SimInstrument cli_sim;
    // Whether the two sides run together (at once, or side by side where
    // BENCH_TURNS asks for it), and so wait on each other.
    const bool together = benchpair::turns_or(benchpair::Turns::at_once) != benchpair::Turns::in_turn;
    std::barrier<> halfway(2);  // together: both long runs over before either short run starts
    std::vector<double> win_point, win_cpu, cli_point, cpu_ratios;
    benchpair::Paired paired;
    double win_all_cpu = -1, cli_all_cpu = -1;  // each side's, of the pair just taken
    std::vector<std::string> win_sense, cli_sense;  // each side's sense settings, of the first long run
    bool sense_checked = false;
    try {
        for (auto _ : state) {
            // The window's process CPU, less the command line's instrument,
            // whose firmware thread runs in this process beside it.
            auto window_cpu = [&] { return benchpair::process_cpu_s() - cli_sim.cpu_seconds(); };
            auto window = [&] {
                Halfway here(halfway, together);
                if (together) wait_for_points(cli_sim);
                const double c0 = window_cpu();
                c.set_run(true);
                w->sim.clear_commands();
                const benchwin::TabRun l = benchwin::run_tab(*w->win, c.tab);
                if (win_sense.empty()) win_sense = sense_settings(w->sim.commands());
                const double c1 = window_cpu();
                here.arrive();
                c.set_run(false);
                const benchwin::TabRun s = benchwin::run_tab(*w->win, c.tab);
                const double c2 = window_cpu();
                if (l.points <= s.points) throw std::runtime_error("the window's long run took no more points");
                const double n = static_cast<double>(l.points - s.points);
                win_point.push_back((l.wall_s - s.wall_s) / n);
                win_cpu.push_back((l.cpu_s - s.cpu_s) / n);
                win_all_cpu = ((c1 - c0) - (c2 - c1)) / n;
                return win_point.back();
            };
            // The command line's children and its instrument's firmware thread.
            auto cli = [&] {
                Halfway here(halfway, together);
                auto cpu = [&] { return benchpair::children_cpu_s() + cli_sim.cpu_seconds(); };
                const double c0 = cpu();
                cli_sim.clear_commands();
                const benchcli::CliRun l = benchcli::run_cli(c.cli(cli_sim.port(), true));
                if (cli_sense.empty()) cli_sense = sense_settings(cli_sim.commands());
                const double c1 = cpu();
                here.arrive();
                const benchcli::CliRun s = benchcli::run_cli(c.cli(cli_sim.port(), false));
                const double c2 = cpu();
                if (l.wall_s < 0 || s.wall_s < 0)
                    throw std::runtime_error("a command-line run failed: " + (l.wall_s < 0 ? l.error : s.error));
                if (l.points <= s.points) throw std::runtime_error("the command line's long run took no more points");
                const double n = static_cast<double>(l.points - s.points);
                cli_point.push_back((l.wall_s - s.wall_s) / n);
                cli_all_cpu = ((c1 - c0) - (c2 - c1)) / n;
                return cli_point.back();
            };
            // At once: the window on this thread (its own), the command line
            // on another, each on its own instrument, so that both see the
            // same moment of a loaded machine.
            paired = benchpair::until_decided(RATIO_TARGET, budget(), window, cli, benchpair::Turns::at_once, [&] {
                if (win_all_cpu > 0 && cli_all_cpu > 0) cpu_ratios.push_back(win_all_cpu / cli_all_cpu);
                win_all_cpu = cli_all_cpu = -1;
                if (!sense_checked) {
                    // The first pair: both sides set the same sense, and from
                    // then on neither instrument keeps a log of its lines.
                    if (win_sense.empty() || win_sense != cli_sense) {
                        std::string both = "the window and the command line sense differently: window";
                        for (const auto& l : win_sense) both += " [" + l + "]";
                        both += ", command line";
                        for (const auto& l : cli_sense) both += " [" + l + "]";
                        throw std::runtime_error(both);
                    }
                    w->sim.keep_commands(false);
                    cli_sim.keep_commands(false);
                    sense_checked = true;
                }
            });
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    w.reset();
    if (paired.ratios.empty()) return;
    Figures& f = g[which];
    f.ratio = benchpair::spread_of(paired.ratios);
    f.cpu_ratio = benchpair::spread_of(cpu_ratios);
    f.stopped = paired.stopped;
    f.win_point = benchpair::spread_of(win_point).median;
    f.cli_point = benchpair::spread_of(cli_point).median;
    f.win_cpu = benchpair::spread_of(win_cpu).median;
    state.counters["window_us"] = f.win_point * 1e6;
    state.counters["cli_us"] = f.cli_point * 1e6;
    state.counters["window_cpu_us"] = f.win_cpu * 1e6;
    state.counters["ratio"] = f.ratio.median;
}

}  // namespace

int main(int argc, char** argv) {
    auto* b = benchmark::RegisterBenchmark("BM_WindowPointVsCli", BM_WindowPointVsCli);
    for (int k = 0; k < COUNT; ++k) b->Arg(k);
    b->ArgName("tab")->Iterations(1)->Unit(benchmark::kSecond);
    if (!benchtab::run_benchmarks(argc, argv)) return 1;
    benchverdict::Verdict verdict;
    for (const auto& [k, f] : g) {
        const char* name = NAMES[k];
        const double busy = f.win_cpu / READING_S;
        std::printf("%s: window point %.1f us, command line %.1f us (medians); window thread %.1f %% busy at a "
                    "reading a millisecond; the paired ratio of wall times (judged) %s; target at most %.2fx: %s "
                    "(%s; %s); the paired ratio of CPU times (not judged) %s\n",
                    name, f.win_point * 1e6, f.cli_point * 1e6, busy * 100, benchpair::text(f.ratio, "%.3fx").c_str(),
                    RATIO_TARGET, benchpair::said(benchpair::at_most(f.ratio, RATIO_TARGET)),
                    benchpair::why(f.ratio, RATIO_TARGET, "%.3fx").c_str(), f.stopped.c_str(),
                    benchpair::text(f.cpu_ratio, "%.3fx").c_str());
        benchpair::add_judged(verdict, std::string(name) + " window against the command line", f.ratio, RATIO_TARGET,
                              "%.3fx", "wall time", f.stopped);
        if (k == IV)
            verdict.add(benchverdict::fmt("I-V window thread %.1f %% busy", busy * 100),
                        benchverdict::fmt("below %.0f %%", BUSY_TARGET * 100), busy < BUSY_TARGET);
    }
    verdict.print("window point against its command-line twin",
                  benchverdict::fmt("at most %.2fx the command line in every tab", RATIO_TARGET));
    return 0;
}
