// Test rig of the pulse tests: the engine tests' simulated instrument and
// recording reporter, a run control that can be told to abort, a virtual
// clock for the phase engine, a log panel stand-in and a temporary folder.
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

#include "../engines/engine_support.hpp"
#include "core/records.hpp"
#include "framework/measure_core.hpp"
#include "pulse/mem_common.hpp"
#include "pulse/pulse_core.hpp"
#include "sim_instrument.hpp"
#include "driver/smu_driver.hpp"

namespace pulsetest {

using namespace tamso;

// The engine tests' recording reporter: every event in order, with a hook.
using engtest::Event;
using Recorder = engtest::RecordingReporter;

// The engine tests' run control (its waits recorded), which can also answer
// "aborted" from the n-th question on (0: never by itself).
class Control : public engtest::TestControl {
public:
    int abort_at_question = 0;
    mutable int questions = 0;

    bool aborted() const override {
        ++questions;
        if (abort_at_question > 0 && questions >= abort_at_question) const_cast<Control*>(this)->abort();
        return RunControl::aborted();
    }
};

// A log panel stand-in: every line with its colour.
class Log : public LogSink {
public:
    std::vector<std::pair<std::string, std::string>> lines;
    void append(const std::string& text, const std::string& color) override { lines.emplace_back(text, color); }
};

// A clock that only moves when the engine sleeps or a test advances it.
class VirtualClock : public detail::PulseClock {
public:
    double t = 100.0;  // an arbitrary origin: the engine counts from its own start
    double short_by = 0.0;  // every sleep ends this much early (a coarse timer)
    std::vector<double> sleeps;
    double now_s() override { return t; }
    void sleep_s(RunControlBase&, double s) override {
        sleeps.push_back(s);
        t += std::max(0.0, s - short_by);
    }
    void pass(double s) { t += s; }
};

// The engine tests' rig (the simulated instrument, a session, both drivers),
// with what the pulse tests add: waiting until every write has been handled.
struct Rig : engtest::Rig {
    // Waits until the firmware has handled a query sent after everything
    // else, so that commands() holds every write of the run.
    void sync() { sess->query("*IDN?"); }
    // Forgets the commands so far, once the firmware has handled them all.
    void clear() {
        sync();
        sim.clear_commands();
    }
    std::vector<std::string> starting(const std::string& prefix) const { return commands_starting(prefix); }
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
