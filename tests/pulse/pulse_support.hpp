// Test rig of the pulse tests: the simulated instrument behind a real
// session with both channel drivers, a reporter that records every event, a
// run control that can be told to abort, a virtual clock for the phase
// engine, and a temporary folder per test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measure_core.hpp"
#include "pulse_core.hpp"
#include "records.hpp"
#include "sim_instrument.hpp"
#include "smu_driver.hpp"

namespace pulsetest {

using namespace tamso;

struct Event {
    std::string kind;  // "point", "progress", "error", "info", "sweep"
    Record data;
    std::string text;
};

class Recorder : public Reporter {
public:
    std::vector<Event> events;
    std::function<void(const Event&)> hook;

    void point(const PointRecord& pt) override { add({"point", pt, ""}); }
    void sweep_started(std::int64_t s) override { add({"sweep", Record{{"sweep", s}}, ""}); }
    void progress(std::int64_t c, std::int64_t t) override {
        add({"progress", Record{{"current", c}, {"total", t}}, ""});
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
    std::vector<std::pair<std::int64_t, std::int64_t>> progress() const {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (const auto& e : events)
            if (e.kind == "progress") out.emplace_back(e.data["current"].get<std::int64_t>(), e.data["total"].get<std::int64_t>());
        return out;
    }

private:
    void add(Event e) {
        events.push_back(std::move(e));
        if (hook) hook(events.back());
    }
};

// A run control that records its waits and can answer "aborted" from the
// n-th question on (0: never by itself).
class Control : public RunControl {
public:
    std::vector<double> sleeps;
    int abort_at_question = 0;
    mutable int questions = 0;

    bool aborted() const override {
        ++questions;
        if (abort_at_question > 0 && questions >= abort_at_question) const_cast<Control*>(this)->abort();
        return RunControl::aborted();
    }
    void msleep(double ms) override {
        sleeps.push_back(ms);
        RunControl::msleep(ms);
    }
};

// A clock that only moves when the engine sleeps or a test advances it.
class VirtualClock : public detail::PulseClock {
public:
    double t = 100.0;  // an arbitrary origin: the engine counts from its own start
    double short_by = 0.0;  // every sleep ends this much early (a coarse timer)
    std::vector<double> sleeps;
    double now_s() override { return t; }
    void sleep_s(double s) override {
        sleeps.push_back(s);
        t += std::max(0.0, s - short_by);
    }
    void pass(double s) { t += s; }
};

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
    // Every command except the run wrapper's temperature samples, once the
    // firmware has handled all that was sent.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (auto& c : sim.commands())
            if (c != ":SYST:TEMP?") out.push_back(c);
        return out;
    }
    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& c : commands())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    std::size_t index_of(const std::string& cmd) const {
        const auto all = commands();
        auto it = std::find(all.begin(), all.end(), cmd);
        return it == all.end() ? std::string::npos : static_cast<std::size_t>(it - all.begin());
    }
    std::size_t count(const std::string& cmd) const {
        const auto all = commands();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), cmd));
    }
    // Waits until the firmware has handled a query sent after everything
    // else, so that commands() holds every write of the run.
    void sync() { sess->query("*IDN?"); }
    // Forgets the commands so far, once the firmware has handled them all.
    void clear() {
        sync();
        sim.clear_commands();
    }
};

// A fresh temporary folder, removed at the end of the test.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tamso_pulse_XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (!made) throw std::runtime_error("mkdtemp failed");
        path = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
    std::string write(const std::string& name, const std::string& bytes) const {
        std::ofstream f(file(name), std::ios::binary);
        f << bytes;
        return file(name);
    }
};

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace pulsetest
