// Every way of stopping a run, through the real window against the
// simulated instrument, on a unit that answers, on slow units (readings
// that take seconds to integrate; a unit that holds every reply 0.5 s) and
// on a silent one, pressed in the run's set-up or while it samples, on a
// sweep (I-V), a transistor family (FET transfer, its drain read after the
// gate at every point), a tick tab (I-t, its gate held on Ch. B) and pulse trains
// (LTP/LTD and a pulse sequence, whose every read is a row from the first,
// with a per-pulse record beside the CSV). Each row is one
// stop on one unit; it keeps what the same stop keeps on an answering unit
// (the same files, the same sections and items in the metadata), every
// reading the unit answered before its output was switched off is a row of
// the CSV, the end temperature is what the unit answered, each output's
// confirmation is the answer to its own question (the unit keeps one channel
// on, and the log names it), the firmware error queue is said unread only
// where the unit stopped answering, and the stop is over within the waiting
// question's own time plus 3.5 s.
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "framework/ambient.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/remote/remote_runner.hpp"
#include "gui/remote/remote_window_bench.hpp"
#include "gui/tabs/module_fet_transfer.hpp"
#include "gui/tabs/module_it.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/module_mem_ltp.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "remote/remote_tools.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;
using Clock = std::chrono::steady_clock;

namespace {

enum class StopBy { abort, disconnect, close, remote };
enum class Unit { answering, slow_reads, held_replies, held_short, held_long, silent };
enum class When { set_up, mid_run };
enum class Tab { iv, it, ltp, sequence, fet_transfer };

struct Row {
    StopBy stop;
    Unit unit;
    When when;
    Tab tab;
};

// The die temperature the unit answers, every time.
constexpr double TEMP_C = 41.6;
// How long the held unit keeps every reply.
constexpr double HOLD_S = 0.5;
// The margin a stop may take past the waiting question's own time.
constexpr double STOP_MARGIN_S = 3.5;
// The units that hold each reply a time of its own, in order: 0.3 to 0.9 s
// and 0.5 to 1.5 s.
struct Hold {
    double lo, hi;
};
std::optional<Hold> varying_hold(Unit u) {
    if (u == Unit::held_short) return Hold{0.3, 0.9};
    if (u == Unit::held_long) return Hold{0.5, 1.5};
    return std::nullopt;
}
// How many pulses the sequence plays, alternately up and down.
constexpr int SEQUENCE_PULSES = 100;

// What each tab runs: a long run on Ch. A, integrated at `nplc` with
// autozero (the slow unit's readings take seconds), and the channel the unit
// keeps on whatever it is told.
// A tab whose first read is already a row keeps it however early the stop
// comes; the others first prime the channel with a read of their own.
struct TabRun {
    double nplc;
    int kept_on;
    const char* kind;  // the remote tool's kind
    bool first_read_is_a_row;
    // The CSV's columns of a `:READ1?` answer: the voltage and the current.
    const char* v_column = "V_mon [V]";
    const char* i_column = "I [A]";
};

TabRun tab_run(Tab t) {
    switch (t) {
    case Tab::iv: return {25.0, 1, "iv", false};
    case Tab::it: return {5.0, 2, "it", false};
    case Tab::ltp: return {5.0, 1, "ltp", true};
    case Tab::sequence: return {5.0, 1, "sequence", true};
    case Tab::fet_transfer: return {5.0, 1, "fet_transfer", false, "Vds_mon [V]", "Ids [A]"};
    }
    return {};
}

// A calibrated unit's reading at `nplc` with autozero on, at the 60 Hz
// mains of the simulated unit: five conversions of NPLC·400 samples, then
// 20 ms of multiplexer settling.
double read_time_s(double nplc) { return 5.0 * std::max(10.0, std::round(nplc * 400.0)) / (60.0 * 400.0) + 0.02; }

bool is_read(const std::string& c) { return c == ":READ1?"; }

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// What a stopped run left and what crossed the wire.
struct Outcome {
    std::vector<std::string> files;  // each named by what follows the run's stem
    std::vector<std::string> items;  // the metadata's section / key: filled or not
    std::string csv_text;
    std::string md;
    std::vector<std::pair<std::string, std::string>> lines;
    std::vector<sim::SimInstrument::Exchange> wire;
    Clock::time_point stopped_at;
    Clock::time_point ended_at;  // the run's end (the click's return for Disconnect)
    std::optional<double> temp_end;
    bool aborted = false;
    bool ok = false;
    std::optional<std::string> failure;
    std::string waiting;  // the question the unit was on when the stop came
};

// A value left unfilled shows as one of these; anything else is filled.
std::string shape_of(const std::string& value) {
    for (const char* none : {"—", "-", "not written", "none", "n/a", "None", ""})
        if (value == none) return value;
    return "filled";
}

void read_files(Outcome& out, const std::vector<std::string>& saved) {
    std::vector<std::string> paths;
    for (const auto& line : saved) paths.push_back(line.substr(0, line.find("  (")));
    // The run's own CSV is the shortest name ending ".csv": its side files
    // begin with its stem.
    std::string csv;
    for (const auto& p : paths)
        if (p.size() > 4 && p.compare(p.size() - 4, 4, ".csv") == 0 && (csv.empty() || p.size() < csv.size())) csv = p;
    if (csv.empty()) return;
    const std::string stem = csv.substr(0, csv.size() - 4);
    for (const auto& p : paths) out.files.push_back(p.rfind(stem, 0) == 0 ? p.substr(stem.size()) : p);
    std::sort(out.files.begin(), out.files.end());
    out.csv_text = read_file(csv);
    out.md = WindowRig::metadata_of(csv);
    std::string section;
    for (const std::string& line : split_lines(out.md)) {
        if (line.rfind("## ", 0) == 0) section = line.substr(3);
        if (line.rfind("- **", 0) != 0) continue;
        const std::size_t key_end = line.find("**: ");
        if (key_end == std::string::npos) continue;
        const std::string key = line.substr(4, key_end - 4);
        // What the teardown could not confirm, and the errors the firmware
        // queued, are the unit's own story, told apart below.
        if (key == "teardown" || key == "firmware errors") continue;
        // The temperatures are held to what the unit answered on their own.
        if (section == "Environment") continue;
        out.items.push_back(section + " / " + key + ": " + shape_of(line.substr(key_end + 4)));
    }
}

// The CSV's (V_mon, I) rows.
std::vector<std::pair<double, double>> csv_readings(const std::string& text, const TabRun& run) {
    std::vector<std::pair<double, double>> out;
    const auto rows = split_lines(text);
    if (rows.empty()) return out;
    auto cells = [](std::string row) {
        if (!row.empty() && row.back() == '\r') row.pop_back();
        std::vector<std::string> c;
        std::size_t at = 0;
        for (;;) {
            const std::size_t comma = row.find(',', at);
            c.push_back(row.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        return c;
    };
    const auto head = cells(rows[0]);
    const auto v_col = std::find(head.begin(), head.end(), run.v_column) - head.begin();
    const auto i_col = std::find(head.begin(), head.end(), run.i_column) - head.begin();
    if (static_cast<std::size_t>(v_col) >= head.size() || static_cast<std::size_t>(i_col) >= head.size()) {
        ADD_FAILURE() << "no " << run.v_column << " or " << run.i_column << " column: " << rows[0];
        return out;
    }
    for (std::size_t k = 1; k < rows.size(); ++k) {
        if (rows[k].empty()) continue;
        const auto c = cells(rows[k]);
        if (c.size() != head.size()) continue;
        out.emplace_back(std::stod(c[static_cast<std::size_t>(v_col)]), std::stod(c[static_cast<std::size_t>(i_col)]));
    }
    return out;
}

std::pair<double, double> reading_of(const std::string& reply) {
    const std::size_t comma = reply.find(',');
    return {std::stod(reply.substr(0, comma)), std::stod(reply.substr(comma + 1))};
}

template <class T, MeasurementTab* TamsoApp::*Member>
class StopRun {
public:
    StopRun(const TempDir& home, const std::string& folder, const Row& row, Unit unit, std::string waiting)
        : stop_(row.stop), unit_(unit), when_(row.when), tab_kind_(row.tab), run_(tab_run(row.tab)),
          waiting_(std::move(waiting)) {
        open(home, folder);
    }
    ~StopRun() {
        if (w_.win) w_.wait_idle(true);
        bench_.reset();
        runner_.reset();
        w_.shut(true);
    }
    StopRun(const StopRun&) = delete;
    StopRun& operator=(const StopRun&) = delete;

    // Runs the tab, stops it as the row says once the unit is on the
    // row's question, and gathers what the run left.
    Outcome go() {
        Outcome out;
        sim::SimInstrument& sim = w_.sim;
        T* tab = w_.tab;
        sim.clear_commands();
        switch (unit_) {
        case Unit::answering:
        case Unit::silent: sim.set_reply_delay(0.02); break;  // the window takes in points as they come
        case Unit::slow_reads: sim.set_calibrated_timing(true); break;
        case Unit::held_replies: sim.set_reply_delay(HOLD_S); break;
        case Unit::held_short:
        case Unit::held_long: {
            const Hold h = *varying_hold(unit_);
            sim.set_reply_delay_between(h.lo, h.hi, 73u + static_cast<unsigned>(tab_kind_) * 8u +
                                                          static_cast<unsigned>(stop_) * 2u +
                                                          static_cast<unsigned>(when_));
            break;
        }
        }
        out.waiting = waiting_;
        if (unit_ == Unit::silent && when_ == When::set_up) sim.silent_from(out.waiting);
        // The answering unit holds its answer to the row's question until
        // the run has its stop, and gives it at once then: the stop comes
        // while the run waits on that question, however late this thread
        // sees it taken in. Left to answer in its 20 ms, the run may already
        // have set its next point as the stop is pressed.
        const bool hold = unit_ == Unit::answering;
        if (hold && when_ == When::set_up) sim.hold_reply_once(out.waiting);

        std::size_t points = 0;
        std::size_t reads_at_second = 0;
        const auto counting = QObject::connect(tab, &MeasurementTab::measurement_started, tab, [&] {
            QObject::connect(tab->worker(), &MeasurementThread::point_ready, tab, [&](const PointRecord&) {
                if (++points != 2 || when_ != When::mid_run) return;
                if (unit_ == Unit::silent) sim.set_silent(true);
                if (hold) sim.hold_reply_once(out.waiting);
                reads_at_second = reads(sim);
            });
        });
        bool finished = false;
        const auto ending = QObject::connect(tab, &MeasurementTab::measurement_finished, tab, [&] {
            if (!finished) out.ended_at = Clock::now();
            finished = true;
        });

        if (stop_ == StopBy::remote) {
            runner_->start(prepare(run_.kind, remote_args()));
        } else {
            set_fields();
            w_.win->run_header->btn_run->click();
        }
        EXPECT_TRUE(tab->running()) << (w_.lines.empty() ? "" : w_.lines.back().first);

        // The unit is on the row's question: left unanswered, or taken in
        // and not yet answered.
        if (hold) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return (points >= 2 || when_ == When::set_up) && sim.holding_reply(); },
                                        120000));
        } else if (unit_ == Unit::silent) {
            if (when_ == When::mid_run) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return points >= 2; }, 120000));
            }
            EXPECT_TRUE(sim.wait_for_unanswered(1, 120.0));
        } else if (when_ == When::mid_run) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return points >= 2 && reads(sim) > reads_at_second; }, 120000));
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] { return handled(sim, out.waiting); }, 120000));
        }
        QPointer<MeasurementThread> worker = tab->worker();

        // The held answer goes out once the run's abort flag is up: a
        // Disconnect keeps the click until the run is over, so it cannot
        // wait for the click to return.
        std::atomic<bool> stop_given{false};
        std::thread releaser;
        if (hold) {
            MeasurementThread* const run = worker.data();
            releaser = std::thread([&sim, &stop_given, run] {
                while (!stop_given.load() && !(run && run->aborted()))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                sim.release_held_replies();
            });
        }
        out.stopped_at = Clock::now();
        switch (stop_) {
        case StopBy::abort: w_.win->run_header->btn_abort->click(); break;
        case StopBy::remote: EXPECT_TRUE(bench_->abort_remote_run()); break;
        case StopBy::disconnect:
            w_.win->connection->btn_connect->click();
            EXPECT_EQ(w_.win->session, nullptr);  // done when the click returns
            if (!finished) out.ended_at = Clock::now();
            break;
        case StopBy::close: w_.win->close(); break;
        }
        stop_given = true;
        if (releaser.joinable()) releaser.join();
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 120000));
        if (stop_ == StopBy::close) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !w_.win->isVisible(); }, 30000));
        }
        w_.wait_idle(stop_ == StopBy::close);
        QObject::disconnect(counting);
        QObject::disconnect(ending);

        out.temp_end = ambient::end();
        EXPECT_TRUE(worker);
        if (worker) {
            out.aborted = worker->aborted();
            out.ok = worker->ok() == true;
            out.failure = worker->failure();
        }
        out.lines = w_.lines;
        out.wire = sim.exchanges();
        read_files(out, w_.saved());
        return out;
    }

private:
    void open(const TempDir& home, const std::string& folder) {
        sequence_path_ = home.str(folder + "_sequence.csv");
        // A memristor under a pulse train: each read differs from the one
        // before, so a lost last read shows in the CSV's last row.
        if (tab_kind_ == Tab::ltp || tab_kind_ == Tab::sequence) w_.sim.set_model(sim::make_memristor());
        if (tab_kind_ == Tab::fet_transfer) w_.sim.set_model(sim::make_fet());
        w_.sim.set_temperature(TEMP_C);
        ASSERT_NO_FATAL_FAILURE(w_.build(home));
        w_.tab->le_dir->setText(home.qstr("out/" + folder));
        if (stop_ == StopBy::remote) {
            runner_ = std::make_unique<RemoteRunner>(*w_.win, reg_);
            bench_ = std::make_unique<RemoteWindowBench>(*w_.win, *runner_, reg_, [] { return LabLimits{}; });
        }
        w_.show();
        ASSERT_NO_FATAL_FAILURE(w_.connect());
        w_.win->live_timer->stop();  // nothing of the idle poll among the run's commands
        w_.session->query("*IDN?");  // a poll under way has ended
        if (w_.sim.channel(1).output_on || w_.sim.channel(2).output_on) ADD_FAILURE() << "an output on before the run";
        w_.sim.keep_output_on(run_.kept_on, true);
    }

    void set_fields() {
        T* t = w_.tab;
        t->sampling->set_nplc(run_.nplc);
        t->sampling->set_autozero(true);
        if constexpr (std::is_same_v<T, IVTab>) {
            t->le_vstop->setText("5");
            t->le_vstep->setText("0.05");
        } else if constexpr (std::is_same_v<T, MemLtpTab>) {
            // A long train whose interval holds the slow unit's read.
            t->sb_pot->setValue(50);
            t->sb_dep->setValue(50);
            t->sb_cycles->setValue(1);
            t->le_width->setText("5");
            t->le_settle->setText("1");
            t->le_interval->setText("1000");
        } else if constexpr (std::is_same_v<T, FETTransferTab>) {
            // Gate 1.5 to 3 V, above the threshold, where each point's drain
            // current differs from the one before; two drain biases, Ch. A the drain.
            for (const auto& [name, value] : {std::pair{"le_vgs_start", "1.5"}, std::pair{"le_vgs_stop", "3"},
                                              std::pair{"le_vgs_step", "0.1"}, std::pair{"le_vds", "0.5, 1"},
                                              std::pair{"le_settle", "0"}, std::pair{"le_wait", "0"}}) {
                auto* le = t->template findChild<QLineEdit*>(QString::fromLatin1(name));
                ASSERT_NE(le, nullptr) << name;
                le->setText(QString::fromLatin1(value));
            }
        } else if constexpr (std::is_same_v<T, PulseSequenceTab>) {
            std::string text = "v\n";
            for (int k = 0; k < SEQUENCE_PULSES; ++k) text += k % 2 ? "-1.5\n" : "1.5\n";
            write_file(sequence_path_, text);
            t->load_sequence(QString::fromStdString(sequence_path_));
            t->le_width->setText("5");
            t->le_settle->setText("1");
            t->le_interval->setText("1000");
        } else {
            t->le_bias->setText("0.5");
            t->le_dt->setText("1000");
            t->le_duration->setText("120");
            t->cb_3t->setChecked(true);
            t->cb_gate->setCurrentIndex(1);
            t->le_gate_v->setText("1");
        }
    }

    Record remote_args() const {
        Record a{{"nplc", run_.nplc}, {"autozero", true}};
        if (tab_kind_ == Tab::iv) {
            a["v_stop"] = 5.0;
            a["v_step"] = 0.05;
        } else if (tab_kind_ == Tab::ltp) {
            a["pot_count"] = 50;
            a["dep_count"] = 50;
            a["cycles"] = 1;
            a["pulse_width"] = 0.005;
            a["read_settle"] = 0.001;
            a["pulse_interval"] = 1.0;
        } else if (tab_kind_ == Tab::fet_transfer) {
            a["vgs_start"] = 1.5;
            a["vgs_stop"] = 3.0;
            a["vgs_step"] = 0.1;
            a["vds_list"] = Record::array({Record(0.5), Record(1.0)});
            a["settle_ms"] = 0.0;
            a["wait_ms"] = 0.0;
        } else if (tab_kind_ == Tab::sequence) {
            Record items = Record::array();
            for (int k = 0; k < SEQUENCE_PULSES; ++k) items.push_back(Record{{"v", k % 2 ? -1.5 : 1.5}});
            a["items"] = items;
            a["read_channel"] = 1;
            a["ch1_role"] = "pulse";
            a["ch2_role"] = "off";
            a["pulse_width"] = 0.005;
            a["read_settle"] = 0.001;
            a["pulse_interval"] = 1.0;
        } else {
            a["bias"] = 0.5;
            a["dt"] = 1.0;
            a["duration"] = 120.0;
            a["three_terminal"] = true;
            a["gate_channel"] = 2;
            a["gate_bias"] = 1.0;
        }
        return a;
    }

    static std::size_t reads(const sim::SimInstrument& sim) {
        const auto wire = sim.exchanges();
        return static_cast<std::size_t>(
            std::count_if(wire.begin(), wire.end(), [](const auto& e) { return is_read(e.command); }));
    }
    static bool handled(const sim::SimInstrument& sim, const std::string& command) {
        const auto wire = sim.exchanges();
        return std::any_of(wire.begin(), wire.end(), [&](const auto& e) { return e.command == command; });
    }

    StopBy stop_;
    Unit unit_;
    When when_;
    Tab tab_kind_;
    TabRun run_;
    std::string waiting_;
    std::string sequence_path_;
    TabWindow<T, Member> w_;
    RunRegistry reg_;
    std::unique_ptr<RemoteRunner> runner_;
    std::unique_ptr<RemoteWindowBench> bench_;
};

// The run of a row on `unit`. The stop comes on the row's question: in the
// set-up the start temperature, or on the slow-reading unit the first read
// (the one that primes the channel, or the train's first); mid-run a
// point's read.
template <class T, MeasurementTab* TamsoApp::*Member>
Outcome stop_run_on(const TempDir& home, const std::string& folder, const Row& row, Unit unit,
                    const std::string& waiting) {
    StopRun<T, Member> run(home, folder, row, unit, waiting);
    if (::testing::Test::HasFatalFailure()) return {};
    return run.go();
}

Outcome stop_run(const TempDir& home, const std::string& folder, const Row& row, Unit unit) {
    const std::string waiting =
        row.when == When::mid_run || row.unit == Unit::slow_reads ? ":READ1?" : ":SYST:TEMP?";
    switch (row.tab) {
    case Tab::iv: return stop_run_on<IVTab, &TamsoApp::iv_tab>(home, folder, row, unit, waiting);
    case Tab::it: return stop_run_on<ITTab, &TamsoApp::it_tab>(home, folder, row, unit, waiting);
    case Tab::ltp: return stop_run_on<MemLtpTab, &TamsoApp::mem_ltp_tab>(home, folder, row, unit, waiting);
    case Tab::sequence:
        return stop_run_on<PulseSequenceTab, &TamsoApp::pulse_seq_tab>(home, folder, row, unit, waiting);
    case Tab::fet_transfer:
        return stop_run_on<FETTransferTab, &TamsoApp::fet_transfer_tab>(home, folder, row, unit, waiting);
    }
    return {};
}

// The first log entry holding `text` (a run's error entry begins with the
// tab's own heading), or -1.
int first_line(const Outcome& o, const std::string& text) {
    for (std::size_t k = 0; k < o.lines.size(); ++k)
        if (o.lines[k].first.find(text) != std::string::npos) return static_cast<int>(k);
    return -1;
}

// What every stop must hold, whatever the unit: checked on the row's run
// and on its answering twin alike.
void expect_the_stop_holds(const Outcome& o, const Row& row, Unit unit) {
    EXPECT_TRUE(o.aborted);
    // The stop is the story, not a failure of the run.
    EXPECT_TRUE(o.ok);
    EXPECT_FALSE(o.failure) << *o.failure;
    const bool silent = unit == Unit::silent;

    // After the stop: nothing but the outputs off and questions; no more
    // of the set-up's own questions once the stop has come.
    std::optional<std::size_t> first_off;
    int burst_after_stop = 0;
    for (std::size_t k = 0; k < o.wire.size(); ++k) {
        const auto& e = o.wire[k];
        if (e.received_at < o.stopped_at) continue;
        if (!first_off && e.command == ":OUTP1 OFF") first_off = k;
        EXPECT_TRUE((!e.command.empty() && e.command.back() == '?') || e.command == ":OUTP1 OFF" ||
                    e.command == ":OUTP2 OFF")
            << e.command;
        if (!first_off && e.command == ":SYST:TEMP?") ++burst_after_stop;
    }
    // One may already be on its way as the stop is pressed; none follows it.
    EXPECT_LE(burst_after_stop, 1) << "start temperatures asked after the stop";
    ASSERT_TRUE(first_off) << "no output off after the stop";

    // Each output's confirmation is its own question's answer.
    std::optional<Clock::time_point> confirmed;
    for (int n : {1, 2}) {
        const std::string q = ":OUTP" + std::to_string(n) + "?";
        const auto it = std::find_if(o.wire.begin() + static_cast<std::ptrdiff_t>(*first_off), o.wire.end(),
                                     [&](const auto& e) { return e.command == q; });
        // A unit that answers is asked; a silent one may be left unasked.
        if (!silent) {
            ASSERT_NE(it, o.wire.end()) << q << " not asked after the stop";
        }
        const std::string name = std::string("⚠ Ch. ") + (n == 1 ? "A" : "B") + ": output off not confirmed";
        const int warned = first_line(o, name);
        if (it == o.wire.end()) {
            EXPECT_GE(warned, 0) << name << " (" << q << " not asked)";
            continue;
        }
        if (!it->reply) {
            EXPECT_GE(warned, 0) << name << " (the unit did not answer " << q << ")";
        } else if (*it->reply == "1") {
            EXPECT_GE(warned, 0) << name << " (the unit answered " << q << " with 1)";
            if (warned >= 0) {
                const std::string& line = o.lines[static_cast<std::size_t>(warned)].first;
                EXPECT_NE(line.find("still on"), std::string::npos) << line;
            }
        } else {
            EXPECT_EQ(*it->reply, "0");
            EXPECT_EQ(warned, -1) << "the unit answered " << q << " with " << *it->reply << ": "
                                  << o.lines[static_cast<std::size_t>(std::max(warned, 0))].first;
        }
        if (it->reply) confirmed = std::max(confirmed.value_or(it->replied_at), it->replied_at);
    }

    // The firmware's error queue is said unread only where the unit stopped answering.
    EXPECT_EQ(first_line(o, "Firmware error queue not read") >= 0, silent);

    // The end temperature is what the unit answered, or not read at all.
    EXPECT_EQ(first_line(o, "⚠ The instrument moved"), -1);
    if (silent) {
        EXPECT_FALSE(o.temp_end) << *o.temp_end;
        EXPECT_EQ(o.md.find("temp_end_C"), std::string::npos) << o.md;
    } else {
        ASSERT_TRUE(o.temp_end);
        EXPECT_NEAR(*o.temp_end, TEMP_C, 1e-9);
        if (!o.md.empty()) {
            EXPECT_NE(o.md.find("- **temp_end_C**: 41.60\n"), std::string::npos) << o.md;
        }
    }

    // Every reading the unit answered before the output-off is a row, the
    // last of them the CSV's last.
    std::optional<std::pair<double, double>> last_answered;
    for (std::size_t k = 0; k < *first_off; ++k)
        if (is_read(o.wire[k].command) && o.wire[k].reply) last_answered = reading_of(*o.wire[k].reply);
    if (row.when == When::mid_run || (tab_run(row.tab).first_read_is_a_row && last_answered)) {
        const auto rows = csv_readings(o.csv_text, tab_run(row.tab));
        ASSERT_FALSE(rows.empty()) << "no CSV rows";
        ASSERT_TRUE(last_answered);
        EXPECT_EQ(rows.back(), *last_answered) << rows.size() << " rows";
    } else {
        EXPECT_TRUE(o.files.empty());
    }

    // Over within the waiting question's own time and the margin: for a
    // silent unit, the run's end; otherwise, its outputs' confirmations.
    double own = 0.0;
    // A reading's own time is its integration's, whether or not the unit
    // then answers.
    if ((unit == Unit::slow_reads || silent) && is_read(o.waiting)) own += read_time_s(tab_run(row.tab).nplc);
    if (unit == Unit::held_replies) own += HOLD_S;
    if (const auto hold = varying_hold(unit)) {
        // The run itself is over within the margin after the question under
        // way at the stop is answered, and one held reply more where the end
        // temperature's one reading comes after that.
        for (const auto& e : o.wire)
            if (e.received_at < o.stopped_at && e.reply && e.replied_at > o.stopped_at)
                own = std::max(own, seconds_between(o.stopped_at, e.replied_at));
        // The teardown's four questions fit on the unit holding replies up
        // to 0.9 s; on the one holding them up to 1.5 s they may take 6 s,
        // so there the run is held to waiting on the unit alone: from the
        // answer under way to the run's end, at most a second in all with
        // no question of its at the unit.
        std::string wire_text;
        Clock::time_point busy_until = o.stopped_at + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(own));
        double idle = 0.0;
        for (const auto& e : o.wire) {
            if (e.received_at < o.stopped_at) continue;
            wire_text += "\n" + e.command + " at +" + std::to_string(seconds_between(o.stopped_at, e.received_at));
            if (!e.reply) continue;
            idle += std::max(0.0, seconds_between(busy_until, e.received_at));
            busy_until = std::max(busy_until, e.replied_at);
        }
        idle += std::max(0.0, seconds_between(busy_until, o.ended_at));
        EXPECT_LE(idle, 1.0) << "waiting on " << o.waiting << wire_text;
        if (unit == Unit::held_short) {
            EXPECT_LE(seconds_between(o.stopped_at, o.ended_at), own + STOP_MARGIN_S + hold->hi)
                << "waiting on " << o.waiting << wire_text;
        }
        // Nothing asked after the stop but what the teardown needs: the
        // outputs' confirmations, the error queue and the end temperature.
        std::size_t asked = 0;
        for (const auto& e : o.wire)
            if (e.received_at >= o.stopped_at && !e.command.empty() && e.command.back() == '?' &&
                e.command != ":OUTP1?" && e.command != ":OUTP2?" && e.command != ":SYST:ERR?" &&
                e.command != ":SYST:TEMP?")
                ADD_FAILURE() << "asked after the stop: " << e.command;
            else if (e.received_at >= o.stopped_at && e.command == ":SYST:TEMP?")
                ++asked;
        EXPECT_LE(asked, 4u) << "end temperatures asked after the stop";
        return;
    }
    const Clock::time_point over = silent || !confirmed ? o.ended_at : *confirmed;
    EXPECT_LE(seconds_between(o.stopped_at, over), own + STOP_MARGIN_S) << "waiting on " << o.waiting;
}

const char* stop_name(StopBy s) {
    switch (s) {
    case StopBy::abort: return "Abort";
    case StopBy::disconnect: return "Disconnect";
    case StopBy::close: return "Close";
    case StopBy::remote: return "RemoteAbort";
    }
    return "";
}
const char* unit_name(Unit u) {
    switch (u) {
    case Unit::answering: return "Answering";
    case Unit::slow_reads: return "SlowReads";
    case Unit::held_replies: return "HeldReplies";
    case Unit::held_short: return "HeldShort";
    case Unit::held_long: return "HeldLong";
    case Unit::silent: return "Silent";
    }
    return "";
}

class StopTable : public ::testing::TestWithParam<Row>, public WindowHome {
protected:
    void SetUp() override { env_.emplace(home); }
    void TearDown() override { env_.reset(); }

private:
    std::optional<WindowEnv> env_;
};

TEST_P(StopTable, KeepsWhatTheSameStopOnAnAnsweringUnitKeeps) {
    const LongReplyWait long_wait;
    const Row row = GetParam();
    const Outcome own = stop_run(home, "row", row, row.unit);
    ASSERT_FALSE(HasFatalFailure());
    {
        SCOPED_TRACE(unit_name(row.unit));
        expect_the_stop_holds(own, row, row.unit);
    }
    if (row.unit == Unit::answering) return;

    // The same stop, at the same question, on a unit that answers at once.
    const Outcome twin = stop_run(home, "twin", row, Unit::answering);
    ASSERT_FALSE(HasFatalFailure());
    {
        SCOPED_TRACE("the answering twin");
        ASSERT_EQ(twin.waiting, own.waiting);
        expect_the_stop_holds(twin, row, Unit::answering);
    }
    EXPECT_EQ(own.files, twin.files);
    EXPECT_EQ(own.items, twin.items) << "this unit:\n" << own.md << "\nthe answering unit:\n" << twin.md;
}

// Every stop on every unit for the sweep, the tick tab and one pulse train;
// the second train, which runs the same pulse engine, and the transistor
// family only on the units that wait on a read (slow) or on nothing (silent).
std::vector<Row> rows() {
    std::vector<Row> out;
    for (Tab tab : {Tab::iv, Tab::it, Tab::ltp, Tab::sequence, Tab::fet_transfer})
        for (When when : {When::set_up, When::mid_run})
            for (Unit unit : {Unit::answering, Unit::slow_reads, Unit::held_replies, Unit::silent}) {
                const bool fewer = tab == Tab::sequence || tab == Tab::fet_transfer;
                if (fewer && (unit == Unit::answering || unit == Unit::held_replies)) continue;
                for (StopBy stop : {StopBy::abort, StopBy::disconnect, StopBy::close, StopBy::remote})
                    out.push_back({stop, unit, when, tab});
            }
    // Units that hold each reply a time of its own: the sweep and a pulse
    // train, stopped by Abort and by Disconnect.
    for (Tab tab : {Tab::iv, Tab::sequence})
        for (When when : {When::set_up, When::mid_run})
            for (Unit unit : {Unit::held_short, Unit::held_long})
                for (StopBy stop : {StopBy::abort, StopBy::disconnect}) out.push_back({stop, unit, when, tab});
    return out;
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    const Row& r = info.param;
    const char* tab = r.tab == Tab::iv             ? "IV"
                      : r.tab == Tab::it           ? "It"
                      : r.tab == Tab::ltp          ? "Ltp"
                      : r.tab == Tab::sequence     ? "Sequence"
                                                   : "FetTransfer";
    return std::string(tab) + "_" + stop_name(r.stop) + "_" + unit_name(r.unit) + "_" +
           (r.when == When::set_up ? "SetUp" : "MidRun");
}

INSTANTIATE_TEST_SUITE_P(Stops, StopTable, ::testing::ValuesIn(rows()), row_name);

}  // namespace
