// Test doubles shared by the framework tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/measure_core.hpp"

namespace tamso::test {

// A query's reply wait, when none is given, kept short while it lives: a
// silent unit's question costs a fraction of a second.
struct ShortReplyWait {
    ShortReplyWait() { detail::set_default_reply_s(0.3); }
    ~ShortReplyWait() { detail::set_default_reply_s(std::nullopt); }
    ShortReplyWait(const ShortReplyWait&) = delete;
    ShortReplyWait& operator=(const ShortReplyWait&) = delete;
};

// A run control that records its calls; msleep either really sleeps or
// advances a fake clock.
class FakeControl : public RunControlBase {
public:
    void abort() override { abort_flag = true; }
    bool aborted() const override {
        ++aborted_calls;
        if (on_aborted) on_aborted();
        return abort_flag;
    }
    void msleep(double ms) override {
        sleeps.push_back(ms);
        if (fake_clock)
            *fake_clock += ms / 1000.0;
        else if (ms > 0)
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
        if (on_msleep) on_msleep();
    }

    bool abort_flag = false;
    mutable int aborted_calls = 0;
    std::vector<double> sleeps;
    double* fake_clock = nullptr;
    std::function<void()> on_aborted;
    std::function<void()> on_msleep;
};

// A reporter that keeps every event in order, as "kind: text" lines.
class RecordingReporter : public Reporter {
public:
    void point(const PointRecord& pt) override { events.push_back("point: " + pt.dump()); }
    void sweep_started(std::int64_t s) override { events.push_back("sweep: " + std::to_string(s)); }
    void progress(std::int64_t c, std::int64_t t) override {
        events.push_back("progress: " + std::to_string(c) + "/" + std::to_string(t));
    }
    void error(const std::string& m) override {
        events.push_back("error: " + m);
        errors.push_back(m);
    }
    void info(const std::string& m) override {
        events.push_back("info: " + m);
        infos.push_back(m);
    }
    std::vector<std::string> events, errors, infos;
};

// A temporary folder of the test's own, removed afterwards.
struct TempDir {
    TempDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() /
               ("tamso_fw_" + std::to_string(rd()) + "_" + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string str(const std::string& rel = "") const { return (path / rel).string(); }
    std::filesystem::path path;
};

inline std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void touch(const std::string& p) { std::ofstream(p, std::ios::binary) << "x"; }

}  // namespace tamso::test

#include "sim_instrument.hpp"
#include "driver/smu_driver.hpp"

namespace tamso::test {

// A simulated instrument opened through the real session, with both channels.
struct SimRig {
    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> sess = std::make_shared<TamsoSession>(sim.port());
    ChannelDrivers drivers{std::make_shared<DriverVSMU>(sess, 1), std::make_shared<DriverVSMU>(sess, 2)};

    // Index of the first command equal to `cmd` at or after `from`; -1 when none.
    long find(const std::string& cmd, long from = 0) const {
        const auto c = sim.commands();
        for (long k = from; k < static_cast<long>(c.size()); ++k)
            if (c[static_cast<std::size_t>(k)] == cmd) return k;
        return -1;
    }
    long rfind(const std::string& cmd) const {
        const auto c = sim.commands();
        for (long k = static_cast<long>(c.size()) - 1; k >= 0; --k)
            if (c[static_cast<std::size_t>(k)] == cmd) return k;
        return -1;
    }
    long count(const std::string& cmd) const {
        long n = 0;
        for (const auto& c : sim.commands()) n += (c == cmd);
        return n;
    }
    // Makes sure every write sent so far has been handled by the firmware.
    void sync() { (void)sess->query("*IDN?"); }
};

}  // namespace tamso::test
