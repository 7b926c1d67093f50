// Shared test rig of the engine tests: the simulated instrument behind a real
// session, both channel drivers, a reporter that records every event in
// order, and a run control whose waits can act.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/records.hpp"
#include "framework/measure_core.hpp"
#include "sim_instrument.hpp"
#include "driver/smu_driver.hpp"

namespace engtest {

using namespace tamso;

// One reporter event: kind is "point", "sweep", "progress", "error" or "info".
struct Event {
    std::string kind;
    Record data;     // the point, or {"sweep": n}, or {"current": c, "total": t}
    std::string text;  // error and info lines
};

class RecordingReporter : public Reporter {
public:
    std::vector<Event> events;
    // Called after each event is recorded (e.g. to abort at a given point).
    std::function<void(const Event&)> hook;

    void point(const PointRecord& pt) override { add({"point", pt, ""}); }
    void sweep_started(std::int64_t sweep) override { add({"sweep", Record{{"sweep", sweep}}, ""}); }
    void progress(std::int64_t current, std::int64_t total) override {
        add({"progress", Record{{"current", current}, {"total", total}}, ""});
    }
    void error(const std::string& m) override { add({"error", nullptr, m}); }
    void info(const std::string& m) override { add({"info", nullptr, m}); }

    std::vector<Record> points() const {
        std::vector<Record> out;
        for (const auto& e : events)
            if (e.kind == "point") out.push_back(e.data);
        return out;
    }
    std::vector<std::string> lines(const std::string& kind) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.kind == kind) out.push_back(e.text);
        return out;
    }
    std::vector<std::int64_t> sweeps() const {
        std::vector<std::int64_t> out;
        for (const auto& e : events)
            if (e.kind == "sweep") out.push_back(e.data["sweep"].get<std::int64_t>());
        return out;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> progress_list() const {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (const auto& e : events)
            if (e.kind == "progress")
                out.emplace_back(e.data["current"].get<std::int64_t>(),
                                 e.data["total"].get<std::int64_t>());
        return out;
    }
    // The kinds in order, e.g. "sweep point progress point progress".
    std::string kinds() const {
        std::string out;
        for (const auto& e : events) out += (out.empty() ? "" : " ") + e.kind;
        return out;
    }

private:
    void add(Event e) {
        events.push_back(std::move(e));
        if (hook) hook(events.back());
    }
};

// A run control whose waits can be watched: on_sleep runs before every wait.
class TestControl : public RunControl {
public:
    std::function<void(double)> on_sleep;
    std::vector<double> sleeps;
    void msleep(double ms) override {
        sleeps.push_back(ms);
        if (on_sleep) on_sleep(ms);
        RunControl::msleep(ms);
    }
    // Sets the abort flag from another thread, as the window's Abort does.
    void abort_from_other_thread() {
        std::thread t([this] { abort(); });
        t.join();
    }
};

// Aborts the run from another thread, as the window's Abort does, as soon as
// the point with index `idx` has been reported.
inline void abort_after_point(RecordingReporter& rep, TestControl& ctl, std::int64_t idx) {
    rep.hook = [&ctl, idx](const Event& e) {
        if (e.kind == "point" && e.data["idx"] == idx) ctl.abort_from_other_thread();
    };
}

// The simulated instrument with a session and both channel drivers.
struct Rig {
    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> sess;
    ChannelDrivers drivers;

    Rig() {
        sess = std::make_shared<TamsoSession>(sim.port());
        drivers = {std::make_shared<DriverVSMU>(sess, 1), std::make_shared<DriverVSMU>(sess, 2)};
    }
    ~Rig() {
        if (sess) sess->close();
    }
    // A fresh instrument for the next case of a table: power-up settings,
    // outputs off, empty error queue, empty command log. Opening a session
    // costs most of a second, so table cases share one.
    void reset() {
        sim.power_cycle();
        sim.clear_commands();
    }

    // Commands without the wrapper's temperature samples.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (auto& c : sim.commands())
            if (c != ":SYST:TEMP?") out.push_back(c);
        return out;
    }
    // Commands beginning with `prefix`.
    std::vector<std::string> commands_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& c : sim.commands())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    std::size_t count(const std::string& cmd) const {
        const auto all = sim.commands();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), cmd));
    }
    // Position of the first command equal to cmd (or npos).
    std::size_t index_of(const std::string& cmd, std::size_t from = 0) const {
        const auto all = commands();
        for (std::size_t k = from; k < all.size(); ++k)
            if (all[k] == cmd) return k;
        return std::string::npos;
    }
    std::size_t index_starting(const std::string& prefix, std::size_t from = 0) const {
        const auto all = commands();
        for (std::size_t k = from; k < all.size(); ++k)
            if (all[k].rfind(prefix, 0) == 0) return k;
        return std::string::npos;
    }
};

// Runs body inside the run wrapper; returns whether it completed.
inline bool wrapped(RunControlBase& ctl, Rig& rig, Reporter& rep, const std::function<void()>& body) {
    return run_measurement(ctl, rig.drivers, rep, body);
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The single error line of a failed run wrapper (its first line).
inline std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// One row of a table of unusable parameters: `key` set to `value`, or
// dropped when `remove`; `message` is the first line of the error the run
// must fail with.
struct BadParam {
    const char* key;
    Record value;
    bool remove;
    const char* message;
};

// The parameters with one table row applied (any row with key, value and
// remove).
template <class Row>
Record with_row(Record p, const Row& row) {
    if (row.remove)
        p.erase(row.key);
    else
        p[row.key] = row.value;
    return p;
}

// Runs `engine` with each row applied to `base`, on a fresh instrument inside
// the run wrapper: every run fails with the row's message as its only error
// line, and no source command was sent.
template <class Engine>
void expect_refused_before_sending(Rig& rig, const Record& base, const std::vector<BadParam>& rows,
                                   Engine engine) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        rig.reset();
        RecordingReporter rep;
        TestControl ctl;
        const Record p = with_row(base, row);
        EXPECT_FALSE(wrapped(ctl, rig, rep, [&] { engine(ctl, rig.drivers, p, rep); }));
        ASSERT_EQ(rep.lines("error").size(), 1u);
        EXPECT_EQ(first_line(rep.lines("error")[0]), row.message);
        EXPECT_TRUE(rig.commands_starting(":SOUR").empty());
    }
}

// Every channel of `on` was turned on during the run and its last output
// command turned it off again; the instrument agrees.
inline void expect_outputs_left_off(Rig& rig, const std::vector<int>& on) {
    rig.sess->query("*IDN?");  // every write of the run has been handled
    for (int ch : on) {
        const std::string outp = ":OUTP" + std::to_string(ch);
        const auto cmds = rig.commands_starting(outp + " ");
        EXPECT_NE(std::find(cmds.begin(), cmds.end(), outp + " ON"), cmds.end()) << ch;
        ASSERT_FALSE(cmds.empty()) << ch;
        EXPECT_EQ(cmds.back(), outp + " OFF") << ch;
        EXPECT_FALSE(rig.sim.channel(ch).output_on) << ch;
    }
}

// Runs `engine(ctl, drivers, rep)` inside the run wrapper on a thread of its
// own and, from this thread (as the window's Abort does), aborts it at the
// first event of kind `at` ("point", or "info"): the moment the engine
// starts a wait for a deadline an hour away. The run must end without
// sitting out that hour: a wait deaf to abort() shows as a test that never
// ends (the suite's time-out), not as a timing assertion. Returns the
// reporter and the run control's state once the run has ended.
struct AbortedRun {
    RecordingReporter rep;
    bool completed = false;
    bool aborted = false;
};

template <class Engine>
void abort_at_first(Rig& rig, const std::string& at, AbortedRun& out, Engine engine) {
    TestControl ctl;
    std::mutex m;
    std::condition_variable cv;
    bool go = false;  // the trigger event came, or the run ended without it
    auto release = [&] {
        {
            std::lock_guard<std::mutex> lk(m);
            go = true;
        }
        cv.notify_all();
    };
    out.rep.hook = [&](const Event& e) {
        if (e.kind == at) release();
    };
    std::thread run([&] {
        out.completed = wrapped(ctl, rig, out.rep, [&] { engine(ctl, rig.drivers, out.rep); });
        release();
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return go; });
    }
    ctl.abort();
    run.join();
    out.rep.hook = nullptr;
    out.aborted = ctl.aborted();
}

// Runs `engine(ctl, drivers, rep)` on a thread of its own while the unit
// falls silent after `readings` more readings, and once a query of the run
// waits on the silent unit stops it from this thread as the window's Abort
// does: the abort, the session's writes held, its questions refused (unless
// `refuse` is false: a close wakes the query and refuses nothing) and the
// waiting query woken. Afterwards the session takes commands again and the
// unit answers. `returned` tells whether the engine returned (it keeps what
// it has) rather than threw (`failure`, "Type: message"); `after_stop`
// holds what the unit was sent once the query was woken.
struct SilentAbort {
    RecordingReporter rep;
    bool returned = false;
    std::string failure;
    std::vector<std::string> after_stop;
    // Whether a line of `kind` begins with `prefix`.
    bool said(const std::string& kind, const std::string& prefix) const {
        const auto all = rep.lines(kind);
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
};

template <class Engine>
void abort_on_silence(Rig& rig, int readings, SilentAbort& out, Engine engine, bool refuse = true) {
    TestControl ctl;
    rig.sim.silent_after(readings);
    std::thread run([&] {
        try {
            engine(ctl, rig.drivers, out.rep);
            out.returned = true;
        } catch (const std::exception& e) {
            out.failure = error_text(e);
        }
    });
    const bool waiting = rig.sim.wait_for_unanswered(1, 60.0);
    ctl.abort();
    rig.sess->hold_writes();
    if (refuse) rig.sess->refuse_commands();
    const std::size_t at_stop = rig.sim.commands().size();
    rig.sess->interrupt();
    run.join();
    rig.sess->accept_commands();
    rig.sim.silent_after(-1);
    rig.sim.set_silent(false);
    rig.sess->query("*IDN?");  // everything the run sent has been handled
    const auto all = rig.sim.commands();
    out.after_stop.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(at_stop, all.size() - 1)), all.end() - 1);
    EXPECT_TRUE(waiting) << "the run ended before the unit fell silent";
}

// The information line of a closing error drain the stop kept from the queue.
inline const std::string UNREAD_ERRORS = "Firmware error queue not read at the end of the ";

}  // namespace engtest
