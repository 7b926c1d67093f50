// What a point costs the window in memory, the save included, as the user
// pays it. The real window, offscreen and shown, connected to a simulated
// instrument that answers at once, runs a tab through its run header with
// auto-save on. Every run is made in a window of its own, in a process of
// its own (this program started again for that one run): a window that ran
// before holds room its earlier runs left (the allocator's free lists, a
// curve's capacity, pages already touched) and would pay less than a user's
// fresh one. In that process a tiny run first (what any run needs once),
// then the measured run; its figures are the heap's peak over what it held
// just before Run was pressed, and the resident peak (VmHWM) over the
// resident size then. The slope of each between a short and a long run is
// what one more point costs, whatever the window needs besides; the verdict
// reads the larger of the two. The window is started as the program starts
// it (its update check included), and its idle is taken only once its
// start-up growth is over: a fresh window grows by megabytes in its first
// seconds, which a short run's slope would count as points. Every
// measurement tab is measured, LTP/LTD both as one long train and as many
// short cycles, and a pulse sequence from before its Load in the shapes
// users write: amplitudes alone, with each row's width and interval, and
// with those and a label of its own a row; beside the
// window, the command line's figure for the same two runs where it has a
// twin (`cli it`, `cli iv`, `cli endurance`, `cli ltp` as one train and as
// many cycles, the points CSV on its standard output), counted the same way
// in a process of its own.
// A pulse sequence's longest run is the most rows the tab takes, so one
// pair of its runs differs by only 18,000 pulses, and a few hundred KiB of
// pages (the allocator's, the plot's) come and go between runs: about 17
// bytes a pulse either way. Its figures are the median of many pairs
// (BENCH_WINDOW_MEM_SEQ_PAIRS, default 9), printed with their spread, and
// met only when the median's confidence interval is within the target
// (paired.hpp). Every other tab's figure is the median of its pairs too.
// The shapes at the tabs' edges, where a cost per cycle or per sweep shows
// beside the cost per point, are measured over several pairs each
// (BENCH_WINDOW_MEM_EDGE_PAIRS, default 5): LTP/LTD of one pulse each way up
// to the most cycles the tab takes (1,000 and 10,000) and of five each way,
// I-V sweeps of two points up to the most sweeps (1,000 and 10,000),
// endurance up to the most cycles (100,000 and 1,000,000), and a pulse
// sequence of 1,000 distinct values in every column.
// Target: at most 64 bytes a point in every tab, the command line's order;
// `cli ltp` with one long cycle at most what the same reads cost it split
// into many cycles.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_verdict.hpp"
#include "cli_mem.hpp"
#include "heap_peak.hpp"
#include "paired.hpp"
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
// The longest shapes (a million endurance cycles, ten thousand sweeps, each
// paced by the simulated instrument's replies) take minutes on a loaded
// machine: a run may take half an hour before it counts as hung.
long long run_tab(tamso::TamsoApp& win, tamso::MeasurementTab* tab) {
    return benchwin::run_tab(win, tab, {}, 1800).points;
}

struct Peak {
    long long points = 0;
    long long over_bytes = 0;    // the heap's peak over what it held before the run
    long long rss_over_kib = 0;  // the resident peak over the resident size before the run
    long long held_bytes = 0;    // what the heap still holds after the run, over what it held before
};

// The measured run of a fresh window: a tiny run first (what the first run
// of any length sets up once: fonts, the plot's buffers, the save folder),
// then the peaks reset and the run. The heap's figure counts every block the
// window, Qt and the workers allocate, at its usable size (heap_peak.hpp);
// the resident one is what the machine provides, the allocator's own room
// and the thread stacks included.
// The run's fields are set after the idle is read: what a sequence's Load
// takes is the run's, as the user pays it.
Peak measured_run(benchwin::Window& w, tamso::MeasurementTab* tab, const std::function<void(bool)>& set_long,
                  const std::function<void()>& set_tiny, bool long_run) {
    tamso::TamsoApp& win = *w.win;
    set_tiny();
    run_tab(win, tab);
    for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
    ::malloc_trim(0);
    const long long idle_kib = status_kib("VmRSS:");
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const long long idle = benchheap::live();
    benchheap::reset_peak();
    set_long(long_run);
    Peak p;
    p.points = run_tab(win, tab);
    p.over_bytes = benchheap::peak() - idle;
    p.held_bytes = benchheap::live() - idle;
    p.rss_over_kib = status_kib("VmHWM:") - idle_kib;
    return p;
}

int env_int(const char* name, int fallback) {
    const char* env = std::getenv(name);
    const int n = env ? std::atoi(env) : fallback;
    return n > 0 ? n : fallback;
}
// How many times each pair of runs is repeated (BENCH_WINDOW_MEM_REPEATS,
// default 1: every tab within a minute; the figure is then the median).
int repeats() { return env_int("BENCH_WINDOW_MEM_REPEATS", 1); }
// The command line's pairs (BENCH_WINDOW_MEM_CLI_REPEATS, default 1); its
// own benchmark is bench_points.
int cli_repeats() { return env_int("BENCH_WINDOW_MEM_CLI_REPEATS", 1); }
// The pairs of each pulse-sequence shape (BENCH_WINDOW_MEM_SEQ_PAIRS,
// default 9: the median of nine is within its second and eighth value with
// 96 % confidence).
int seq_pairs() { return env_int("BENCH_WINDOW_MEM_SEQ_PAIRS", 9); }
// The pairs of each shape at a tab's edge (BENCH_WINDOW_MEM_EDGE_PAIRS,
// default 5: a median with its spread, not one pair's figure).
int edge_pairs() { return env_int("BENCH_WINDOW_MEM_EDGE_PAIRS", 5); }
// How many measured runs go at once, each in its own process
// (BENCH_WINDOW_MEM_JOBS, default 4). Each process counts only its own
// memory, so runs side by side change no figure, only the time it takes.
int jobs() { return env_int("BENCH_WINDOW_MEM_JOBS", 4); }
// A factor on every run length (BENCH_WINDOW_MEM_SCALE, default 1).
double scale() {
    const char* env = std::getenv("BENCH_WINDOW_MEM_SCALE");
    const double f = env ? std::atof(env) : 1.0;
    return f > 0 ? f : 1.0;
}

constexpr double TARGET_B = 64.0;

struct Figure {
    explicit Figure(const char* name) : name(name) {}
    const char* name;
    double heap = -1, rss = -1, held = -1, cli = -1;
    benchpair::Spread larger;  // the larger of heap and resident, pair by pair
    double target = 64.0;  // bytes a point
    long long n_short = 0, n_long = 0;
    std::string failed;  // why a run gave no figure
};

std::vector<Figure>& figures() {
    static std::vector<Figure> f = [] {
        std::vector<Figure> all;
        for (const char* name : {"I-t", "I-V", "VTC", "endurance", "FET output", "FET transfer", "V-sense",
                                 "LTP/LTD one train", "retention", "EPSC/PPF", "pulse sequence amplitudes",
                                 "LTP/LTD cycles", "pulse sequence widths intervals",
                                 "pulse sequence widths intervals labels", "LTP/LTD 1+1 cycles",
                                 "LTP/LTD 5+5 cycles", "I-V two-point sweeps",
                                 "pulse sequence 1,000 distinct in every column"})
            all.emplace_back(name);
        return all;
    }();
    return f;
}

void save_into(tamso::MeasurementTab* tab, const char* sub) {
    tab->cb_autosave->setChecked(true);
    tab->le_dir->setText(benchwin::home().filePath(QString::fromLatin1(sub)));
}

// One tab family: its tab set up for the run, a tiny run, the short or the
// long run.
struct Case {
    tamso::MeasurementTab* tab = nullptr;
    std::function<void(bool)> set_long;
    std::function<void()> set_tiny;
};

std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// The runs differ by tens of thousands of points: a run's peak also holds
// images of the window and the plots (megabytes, the same in every run but
// not always alive at the same moment), which a difference of a few thousand
// points would turn into a hundred bytes a point either way.
// The command line keeps its points in a table that grows by blocks of
// 16,384 points a column, so its slope between two runs is true only where
// the runs differ by whole blocks and end at the same place in theirs: the
// I-t lengths differ by three blocks, the I-V ones by two.
// I-t at 0.1 ms: 0.5 s and 5.4152 s (5,001 and 54,153 points), the command
// line alike.
constexpr double IT_DT_S = 0.0001;
constexpr double IT_SHORT_S = 0.5, IT_LONG_S = 5.4152;
// I-V: 0..2 V in 2/4096 V steps (4,097 points a sweep), 1 and 9 sweeps
// (two blocks apart).
constexpr const char* IV_STEP = "0.00048828125";
constexpr int IV_SHORT_SWEEPS = 1, IV_LONG_SWEEPS = 9;
// VTC: V_in 0..5 V, both ways, in two step sizes.
constexpr double VTC_SHORT_STEP = 0.004, VTC_LONG_STEP = 0.0002;
// Endurance: 100,000 and 1,000,000 cycles (the most the tab takes), pulses
// 0.001 ms wide 0.002 ms apart, so the long run takes what the simulated
// instrument's replies take; a run of a few thousand cycles against one
// of a few hundred sees only noise.
constexpr int END_SHORT = 100000, END_LONG = 1000000;
// LTP/LTD, pulses 0.001 ms wide 0.002 ms apart, no settle, NPLC 0.025: one
// cycle of 5,000 and of 50,000 pulses each way (10,000 and 100,000 reads),
// beside the same reads as 10 and 100 cycles of 500 each way. The command
// line's runs end on whole blocks of its table: one cycle of 8,192 and of
// 57,344 pulses each way (16,384 and 114,688 reads), beside 16 and 112
// cycles of 512 each way.
constexpr int LTP_TRAIN_SHORT = 5000, LTP_TRAIN_LONG = 50000;
constexpr int LTP_CYCLE_PULSES = 500, LTP_CYCLES_SHORT = 10, LTP_CYCLES_LONG = 100;
constexpr int CLI_LTP_TRAIN_SHORT = 8192, CLI_LTP_TRAIN_LONG = 57344;
constexpr int CLI_LTP_CYCLE_PULSES = 512, CLI_LTP_CYCLES_SHORT = 16, CLI_LTP_CYCLES_LONG = 112;
// LTP/LTD at the edge of the tab's cycles: one pulse each way, 1,000 and
// 10,000 cycles (the most the tab takes), and five each way, 500 and 5,000
// cycles; every cycle's phase is a line of its own on the plot.
constexpr int LTP_ONE_SHORT = 1000, LTP_ONE_LONG = 10000;
constexpr int LTP_FIVE_SHORT = 500, LTP_FIVE_LONG = 5000;
// I-V sweeps of two points (0 and 1 V), 1,000 and 10,000 sweeps (the most
// the tab takes): a line a sweep.
constexpr int IV_TWO_SHORT = 1000, IV_TWO_LONG = 10000;
// The shapes at the tabs' edges, in the order of figures().
constexpr int LTP_ONE = 14, LTP_FIVE = 15, IV_TWO = 16, SEQ_DISTINCT = 17;
bool is_edge(int which) { return which == 3 || (which >= LTP_ONE && which <= SEQ_DISTINCT); }
// A pulse sequence of 2,000 and of 20,000 rows (the most the tab takes).
constexpr int SEQ_SHORT = 2000, SEQ_LONG = 20000;
// The pulse-sequence figures, in the order of figures().
constexpr int SEQ_AMPLITUDES = 10, SEQ_TIMES = 12, SEQ_LABELS = 13;
bool is_sequence(int which) {
    return which == SEQ_AMPLITUDES || which == SEQ_TIMES || which == SEQ_LABELS || which == SEQ_DISTINCT;
}

// A pulse-sequence file of `rows` rows in one of the shapes users write:
// amplitudes alone (with an empty label column), or each row with its own
// width and interval (0.1 and 0.4 ms, 0.2 and 0.5 ms in turn), and with
// those a label of its own.
void write_sequence(const std::string& path, int which, int rows) {
    std::ofstream out(path);
    if (which == SEQ_DISTINCT) {
        // Past what a one-byte index a column could tell apart: 1,000
        // amplitudes, 997 widths and 991 intervals in turn (primes apart, so
        // the rows' combinations repeat only after the whole file), and a
        // label of its own a row.
        out << "v,width_ms,interval_ms,label\n";
        char buf[128];
        for (int r = 0; r < rows; ++r) {
            std::snprintf(buf, sizeof buf, "%.4f,%.5f,%.5f,p%d\n", (r % 2 ? -1.0 : 1.0) * (0.5 + 0.001 * (r % 1000)),
                          0.1 + 0.0001 * (r % 997), 0.4 + 0.0001 * (r % 991), r);
            out << buf;
        }
        return;
    }
    if (which == SEQ_AMPLITUDES) {
        out << "v,label\n";
        for (int r = 0; r < rows; ++r) out << (r % 2 ? "-1.5" : "1.5") << ",\n";
        return;
    }
    out << (which == SEQ_LABELS ? "v,width_ms,interval_ms,label\n" : "v,width_ms,interval_ms\n");
    for (int r = 0; r < rows; ++r) {
        out << (r % 2 ? "-1.5" : "1.5") << (r % 2 ? ",0.2,0.5" : ",0.1,0.4");
        if (which == SEQ_LABELS) out << (r % 2 ? ",reset_" : ",set_") << r;
        out << '\n';
    }
}

// How many pairs a shape takes.
int pairs_of(int which) { return is_sequence(which) ? seq_pairs() : is_edge(which) ? edge_pairs() : repeats(); }

// The command line's twin of a tab's runs: its arguments for the short or
// the long run on a port; none where the tab has no twin.
using CliArgs = std::function<std::vector<std::string>(const std::string&, bool)>;
CliArgs make_cli_args(int which) {
    const double k = scale();
    if (which == 0) {
        const double s = IT_SHORT_S * k, l = IT_LONG_S * k;
        return [s, l](const std::string& port, bool lg) {
            return std::vector<std::string>{"it",         "--port",      port,   "--dt",          num(IT_DT_S),
                                            "--duration", num(lg ? l : s), "--nplc", "0.01", "--no-autozero",
                                            "--quiet"};
        };
    }
    if (which == 1) {
        const int s = std::max(1, static_cast<int>(IV_SHORT_SWEEPS * k + 0.5));
        const int l = std::max(s + 1, static_cast<int>(IV_LONG_SWEEPS * k + 0.5));
        return [s, l](const std::string& port, bool lg) {
            return std::vector<std::string>{"iv",        "--port",   port,     "--v-start",  "0",
                                            "--v-stop",  "2",        "--v-step", IV_STEP,     "--n-sweeps",
                                            std::to_string(lg ? l : s), "--nplc", "0.01",  "--no-autozero",
                                            "--settle-ms", "0",      "--wait-ms", "0",      "--compliance",
                                            "0.01",      "--quiet"};
        };
    }
    if (which == 3) {
        const int s = static_cast<int>(END_SHORT * k), l = static_cast<int>(END_LONG * k);
        return [s, l](const std::string& port, bool lg) {
            return std::vector<std::string>{"endurance",     "--port",        port,     "--cycles",
                                            std::to_string(lg ? l : s), "--pulse-interval", "0.000002",
                                            "--set-width",   "0.000001",      "--reset-width", "0.000001",
                                            "--read-settle", "0",             "--nplc", "0.01", "--quiet"};
        };
    }
    if (which == 7 || which == 11) {
        // (pulses each way, cycles) of the short and the long run.
        const bool train = which == 7;
        const int blocks = std::max(1, static_cast<int>(k + 0.5));
        const int pulses_s = train ? CLI_LTP_TRAIN_SHORT * blocks : CLI_LTP_CYCLE_PULSES;
        const int pulses_l = train ? CLI_LTP_TRAIN_LONG * blocks : CLI_LTP_CYCLE_PULSES;
        const int cycles_s = train ? 1 : CLI_LTP_CYCLES_SHORT * blocks;
        const int cycles_l = train ? 1 : CLI_LTP_CYCLES_LONG * blocks;
        return [=](const std::string& port, bool lg) {
            const std::string pulses = std::to_string(lg ? pulses_l : pulses_s);
            return std::vector<std::string>{"ltp",           "--port",          port,     "--pot-count",
                                            pulses,          "--dep-count",     pulses,   "--cycles",
                                            std::to_string(lg ? cycles_l : cycles_s), "--pulse-width", "0.000001",
                                            "--pulse-interval", "0.000002",     "--read-settle", "0",
                                            "--nplc",        "0.025",           "--quiet"};
        };
    }
    return {};
}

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
    } else if (which == IV_TWO) {
        // Sweeps of two points, up to the most sweeps the tab takes.
        auto* iv = qobject_cast<tamso::IVTab*>(w.win->iv_tab);
        c.tab = iv;
        iv->le_vstart->setText(QStringLiteral("0"));
        iv->le_vstop->setText(QStringLiteral("1"));
        iv->le_vstep->setText(QStringLiteral("1"));
        iv->le_wait->setText(QStringLiteral("0"));
        iv->le_settle->setText(QStringLiteral("0"));
        iv->le_cc->setText(QStringLiteral("0.01"));
        iv->sampling->set_nplc(0.01);
        iv->sampling->set_autozero(false);
        const int most = iv->sb_nsweeps->maximum();
        const int s = std::max(1, std::min(most - 1, static_cast<int>(IV_TWO_SHORT * k)));
        const int l = std::max(s + 1, std::min(most, static_cast<int>(IV_TWO_LONG * k)));
        c.set_tiny = [iv] { iv->sb_nsweeps->setValue(1); };
        c.set_long = [iv, s, l](bool lg) { iv->sb_nsweeps->setValue(lg ? l : s); };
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
        en->le_set_w->setText(QStringLiteral("0.001"));
        en->le_reset_w->setText(QStringLiteral("0.001"));
        en->le_interval->setText(QStringLiteral("0.002"));
        en->le_settle->setText(QStringLiteral("0"));
        en->sampling->set_nplc(0.01);
        const int s = static_cast<int>(END_SHORT * k), l = static_cast<int>(END_LONG * k);
        c.set_tiny = [en] { en->sb_cycles->setValue(2); };
        c.set_long = [en, s, l](bool lg) { en->sb_cycles->setValue(lg ? l : s); };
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
        c.set_long = [step, k](bool lg) { step->setText(QString::fromStdString(num((lg ? 0.0001 : 0.0012) / k))); };
    } else if (which == 6) {
        auto* vs = qobject_cast<tamso::VSenseTab*>(w.win->vsense_tab);
        c.tab = vs;
        vs->le_dt->setText(QStringLiteral("0.2"));
        vs->sampling->set_nplc(0.01);
        vs->sampling->set_autozero(false);
        c.set_tiny = [vs] { vs->le_duration->setText(QStringLiteral("0.01")); };
        c.set_long = [vs, k](bool lg) { vs->le_duration->setText(QString::fromStdString(num((lg ? 10.0 : 1.0) * k))); };
    } else if (which == 7 || which == 11 || which == LTP_ONE || which == LTP_FIVE) {
        // One cycle of a long train each way, or many short cycles.
        auto* ltp = qobject_cast<tamso::MemLtpTab*>(w.win->mem_ltp_tab);
        c.tab = ltp;
        ltp->le_width->setText(QStringLiteral("0.001"));
        ltp->le_interval->setText(QStringLiteral("0.002"));
        ltp->le_settle->setText(QStringLiteral("0"));
        ltp->sampling->set_nplc(0.025);
        const bool train = which == 7;
        int pulses_s = train ? std::max(1, static_cast<int>(LTP_TRAIN_SHORT * k)) : LTP_CYCLE_PULSES;
        int pulses_l = train ? std::max(pulses_s + 1, static_cast<int>(LTP_TRAIN_LONG * k)) : LTP_CYCLE_PULSES;
        int cycles_s = train ? 1 : std::max(1, static_cast<int>(LTP_CYCLES_SHORT * k));
        int cycles_l = train ? 1 : std::max(cycles_s + 1, static_cast<int>(LTP_CYCLES_LONG * k));
        if (which == LTP_ONE || which == LTP_FIVE) {
            // Few pulses a cycle, up to the most cycles the tab takes.
            const int most = ltp->sb_cycles->maximum();
            pulses_s = pulses_l = which == LTP_ONE ? 1 : 5;
            const int s0 = which == LTP_ONE ? LTP_ONE_SHORT : LTP_FIVE_SHORT;
            const int l0 = which == LTP_ONE ? LTP_ONE_LONG : LTP_FIVE_LONG;
            cycles_s = std::max(1, std::min(most - 1, static_cast<int>(s0 * k)));
            cycles_l = std::max(cycles_s + 1, std::min(most, static_cast<int>(l0 * k)));
        }
        c.set_tiny = [ltp] {
            ltp->sb_pot->setValue(2);
            ltp->sb_dep->setValue(2);
            ltp->sb_cycles->setValue(1);
        };
        c.set_long = [=](bool lg) {
            ltp->sb_pot->setValue(lg ? pulses_l : pulses_s);
            ltp->sb_dep->setValue(lg ? pulses_l : pulses_s);
            ltp->sb_cycles->setValue(lg ? cycles_l : cycles_s);
        };
    } else if (which == 8) {
        auto* ret = qobject_cast<tamso::MemRetentionTab*>(w.win->mem_retention_tab);
        c.tab = ret;
        ret->le_prog_w->setText(QStringLiteral("0.1"));
        ret->le_dt->setText(QStringLiteral("0.2"));
        ret->sampling->set_nplc(0.01);
        ret->sampling->set_autozero(false);
        c.set_tiny = [ret] { ret->le_duration->setText(QStringLiteral("0.01")); };
        c.set_long = [ret, k](bool lg) { ret->le_duration->setText(QString::fromStdString(num((lg ? 10.0 : 1.0) * k))); };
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
        c.set_long = [ep, k](bool lg) { ep->le_dur->setText(QString::fromStdString(num((lg ? 10.0 : 1.0) * k))); };
    } else if (is_sequence(which)) {
        auto* seq = qobject_cast<tamso::PulseSequenceTab*>(w.win->pulse_seq_tab);
        c.tab = seq;
        seq->le_width->setText(QStringLiteral("0.1"));
        seq->le_interval->setText(QStringLiteral("0.4"));
        seq->le_settle->setText(QStringLiteral("0"));
        seq->sampling->set_nplc(0.01);
        auto load = [seq, which](int rows) {
            const QString path = benchwin::home().filePath(QStringLiteral("seq_%1_%2.csv").arg(which).arg(rows));
            if (!QFile::exists(path)) write_sequence(path.toStdString(), which, rows);
            seq->load_sequence(path);
        };
        // The long run is the longest file the tab takes.
        const int most = static_cast<int>(tamso::MAX_ROWS);
        const int s = std::max(2, static_cast<int>(SEQ_SHORT * k));
        const int l = std::max(s + 1, std::min(most, static_cast<int>(SEQ_LONG * k)));
        c.set_tiny = [load] { load(2); };
        c.set_long = [load, s, l](bool lg) { load(lg ? l : s); };
    }
    if (!c.tab) throw std::runtime_error("no such tab");
    return c;
}

// ---- One run in a process of its own ---------------------------------------------------

// BENCH_WINDOW_MEM_CHILD="<tab> <0|1 long> <file>": this process makes one
// window, measures one run of that tab and writes "points over_bytes
// rss_over_kib held_bytes" (or "error <why>") into the file.
int child_main(const char* spec) {
    int which = -1, long_run = 0;
    char out_path[4096] = {0};
    if (std::sscanf(spec, "%d %d %4095s", &which, &long_run, out_path) != 3) return 2;
    std::ofstream out(out_path);
    try {
        benchwin::Window w("bench_window_mem");
        // The simulated instrument lives in this process: its log of
        // every command line would be counted as the window's.
        w.sim.keep_commands(false);
        benchwin::start_up_as_the_program_does(w);
        Case c = make_case(which, w);
        save_into(c.tab, figures()[static_cast<std::size_t>(which)].name);
        const Peak p = measured_run(w, c.tab, c.set_long, c.set_tiny, long_run != 0);
        out << p.points << ' ' << p.over_bytes << ' ' << p.rss_over_kib << ' ' << p.held_bytes << '\n';
    } catch (const std::exception& e) {
        out << "error " << e.what() << '\n';
    }
    return 0;
}

struct Job {
    int which = 0;
    bool long_run = false;
    std::string path;
    pid_t pid = -1;
};

// Starts this program again for one measured run.
pid_t start_child(const Job& j) {
    const std::string spec = std::to_string(j.which) + ' ' + (j.long_run ? '1' : '0') + ' ' + j.path;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string env_text = "BENCH_WINDOW_MEM_CHILD=" + spec;
    std::vector<char*> envp;
    envp.push_back(env_text.data());
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "BENCH_WINDOW_MEM_CHILD=", 23) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    char* argv[] = {self.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

// Every job, at most jobs() at once; each job's run, or no value where its
// process failed (its reason in `why`).
std::vector<std::optional<Peak>> run_children(std::vector<Job>& all, std::vector<std::string>& why) {
    std::vector<std::optional<Peak>> got(all.size());
    why.assign(all.size(), std::string());
    std::size_t next = 0, running = 0;
    while (next < all.size() || running > 0) {
        while (next < all.size() && running < static_cast<std::size_t>(jobs())) {
            all[next].pid = start_child(all[next]);
            if (all[next].pid < 0) {
                why[next] = "could not start a process";
            } else {
                ++running;
            }
            ++next;
        }
        if (running == 0) continue;
        // Each job's own process is waited for by its id: the command line's
        // runs go on beside the pool, each waited for by its own caller.
        int status = 0;
        std::size_t k = all.size();
        while (k == all.size()) {
            for (std::size_t j = 0; j < next && k == all.size(); ++j)
                if (all[j].pid > 0 && ::waitpid(all[j].pid, &status, WNOHANG) == all[j].pid) k = j;
            if (k == all.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        --running;
        all[k].pid = -1;
        {
            std::ifstream in(all[k].path);
            std::string first;
            Peak p;
            if (!(in >> first)) {
                why[k] = "the run's process ended without a figure (status " + std::to_string(status) + ")";
            } else if (first == "error") {
                std::getline(in, why[k]);
            } else {
                p.points = std::atoll(first.c_str());
                if (in >> p.over_bytes >> p.rss_over_kib >> p.held_bytes)
                    got[k] = p;
                else
                    why[k] = "the run's figures could not be read";
            }
            std::filesystem::remove(all[k].path);
        }
    }
    return got;
}

// Every tab's measured runs, made before the figures are read: all of them
// in one pool of processes, so that the whole benchmark takes about its
// longest runs rather than their sum.
struct Measured {
    std::vector<Job> jobs;
    std::vector<std::optional<Peak>> got;
    std::vector<std::string> why;
};
Measured& measured() {
    static Measured m;
    return m;
}
void measure_all(const std::vector<int>& tabs) {
    const std::string stem =
        (std::filesystem::temp_directory_path() / ("bench_window_mem_" + std::to_string(::getpid()) + "_")).string();
    Measured& m = measured();
    // The long runs first: the pool then ends on the short ones.
    for (bool lg : {true, false})
        for (int which : tabs)
            for (int r = 0; r < pairs_of(which); ++r)
                m.jobs.push_back({which, lg, stem + std::to_string(m.jobs.size()), -1});
    // The command line's twins beside the pool, one run at a time on one
    // simulated instrument of their own.
    std::thread cli([&tabs] {
        tamso::sim::SimInstrument cli_sim;
        for (int which : tabs) {
            const CliArgs args = make_cli_args(which);
            if (!args) continue;
            std::vector<double> slopes;
            for (int r = 0; r < cli_repeats(); ++r) {
                const auto cs = benchcli::run_cli_peak(args(cli_sim.port(), false), false, cli_sim);
                const auto cl = benchcli::run_cli_peak(args(cli_sim.port(), true), false, cli_sim);
                if (cs.points > 0 && cl.points > cs.points) slopes.push_back(benchcli::bytes_a_point(cs, cl));
            }
            figures()[static_cast<std::size_t>(which)].cli = benchwin::median(slopes, -1.0);
        }
    });
    m.got = run_children(m.jobs, m.why);
    cli.join();
}

void BM_WindowMemory(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    Figure& f = figures()[static_cast<std::size_t>(which)];
    const Measured& m = measured();
    for (auto _ : state) {
        // This tab's runs, short and long in pairs of the same repeat.
        std::vector<std::optional<Peak>> shorter, longer;
        for (std::size_t k = 0; k < m.jobs.size(); ++k) {
            if (m.jobs[k].which != which) continue;
            if (!m.got[k]) f.failed = m.why[k];
            (m.jobs[k].long_run ? longer : shorter).push_back(m.got[k]);
        }
        std::vector<double> heap, rss, held, larger;
        Peak s, l;
        for (std::size_t k = 0; k < shorter.size() && k < longer.size(); ++k) {
            if (!shorter[k] || !longer[k]) continue;
            s = *shorter[k];
            l = *longer[k];
            if (s.points <= 0 || l.points <= s.points) {
                f.failed = "a window run did not complete";
                continue;
            }
            heap.push_back(benchcli::bytes_a_point(s.over_bytes, l.over_bytes, s.points, l.points));
            rss.push_back(benchcli::bytes_a_point(1024 * s.rss_over_kib, 1024 * l.rss_over_kib, s.points, l.points));
            held.push_back(benchcli::bytes_a_point(s.held_bytes, l.held_bytes, s.points, l.points));
            larger.push_back(std::max(heap.back(), rss.back()));
        }
        if (heap.empty()) {
            state.SkipWithError(f.failed.c_str());
            return;
        }
        f.failed.clear();
        f.heap = benchwin::median(heap, -1.0);
        f.rss = benchwin::median(rss, -1.0);
        f.held = benchwin::median(held, -1.0);
        f.larger = benchpair::spread_of(larger);
        f.n_short = s.points;
        f.n_long = l.points;
        state.counters["short_points"] = static_cast<double>(s.points);
        state.counters["long_points"] = static_cast<double>(l.points);
        state.counters["heap_B_a_point"] = f.heap;
        state.counters["rss_B_a_point"] = f.rss;
        state.counters["held_after_B_a_point"] = f.held;
        state.counters["short_heap_MiB"] = static_cast<double>(s.over_bytes) / 1048576.0;
        state.counters["long_heap_MiB"] = static_cast<double>(l.over_bytes) / 1048576.0;
        state.counters["short_rss_MiB"] = static_cast<double>(s.rss_over_kib) / 1024.0;
        state.counters["long_rss_MiB"] = static_cast<double>(l.rss_over_kib) / 1024.0;
        if (f.cli > 0) state.counters["cli_B_a_point"] = f.cli;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* child = std::getenv("BENCH_WINDOW_MEM_CHILD")) return child_main(child);
    // Every tab; BENCH_WINDOW_MEM_TABS="0,3" measures those alone (the
    // order of figures()).
    std::vector<int> tabs;
    if (const char* only = std::getenv("BENCH_WINDOW_MEM_TABS")) {
        for (const char* c = only; *c;) {
            char* end = nullptr;
            const long k = std::strtol(c, &end, 10);
            if (end == c) break;
            if (k >= 0 && k < static_cast<long>(figures().size())) tabs.push_back(static_cast<int>(k));
            c = *end ? end + 1 : end;
        }
    } else {
        for (int k = 0; k < static_cast<int>(figures().size()); ++k) tabs.push_back(k);
    }
    measure_all(tabs);
    auto* b = benchmark::RegisterBenchmark("BM_WindowMemory", BM_WindowMemory);
    for (int k : tabs) b->Arg(k);
    b->ArgName("tab")->Iterations(1)->Unit(benchmark::kSecond);
    if (!benchtab::run_benchmarks(argc, argv)) return 1;
    benchverdict::Verdict verdict;
    for (int k : tabs) {
        const Figure& f = figures()[static_cast<std::size_t>(k)];
        if (f.heap < 0) {
            verdict.add(benchverdict::fmt("%s no figure (%s)", f.name, f.failed.c_str()),
                        benchverdict::fmt("at most %.0f B", f.target), false);
            continue;
        }
        const std::string cli = f.cli > 0 ? benchverdict::fmt(", cli %.1f B", f.cli) : std::string();
        // The larger of the two figures pair by pair, its median and spread.
        benchpair::add_at_most(verdict,
                               benchverdict::fmt("%s (heap %.1f, resident %.1f, held after %.1f%s; %lld and %lld "
                                                 "points) a point",
                                                 f.name, f.heap, f.rss, f.held, cli.c_str(), f.n_short, f.n_long),
                               f.larger, f.target, "%.1f B");
    }
    // The command line's one long train against the same reads in many
    // cycles: its usual cost a read, within a byte and a tenth.
    const bool both_ltp = std::find(tabs.begin(), tabs.end(), 7) != tabs.end() &&
                          std::find(tabs.begin(), tabs.end(), 11) != tabs.end();
    if (both_ltp) {
        const double train = figures()[7].cli, cycles = figures()[11].cli;
        const double bound = cycles * 1.1 + 1.0;
        if (train > 0 && cycles > 0)
            verdict.add(benchverdict::fmt("cli ltp one train %.1f B a read", train),
                        benchverdict::fmt("at most %.1f B (many cycles %.1f B, +10%% +1 B)", bound, cycles),
                        train <= bound);
        else
            verdict.add("cli ltp no figure", "one train at most many cycles' cost", false);
    }
    verdict.print("window memory a point in a fresh window, peak over idle with the save",
                  benchverdict::fmt("at most %.0f B a point in every tab", TARGET_B));
    return 0;
}
