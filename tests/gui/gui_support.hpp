// Shared helpers of the desktop tests: the Qt application (offscreen), a
// temporary folder per test, a temporary settings store, and child processes
// of this test program for what must not happen inside the test runner
// (crashes, replacing the standard streams, other system locales).
#pragma once

#include <QApplication>
#include <QString>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file_size_limit.hpp"
#include "gui/base/plot_curve.hpp"
#include "sim_instrument.hpp"

namespace tamso::testing {

// Lets the layouts settle: posted layout requests handled, then whatever
// they posted in turn.
inline void settle_layout() {
    for (int k = 0; k < 3; ++k) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

namespace fs = std::filesystem;

// The one QApplication of the test process (offscreen platform, English,
// configuration folders redirected to a temporary folder).
QApplication* app();

// Qt's critical messages fail the running test (the program reports its
// own slips that way), except while an ExpectQtCritical lives: then they
// are collected in it.
class ExpectQtCritical {
public:
    ExpectQtCritical();
    ~ExpectQtCritical();
    ExpectQtCritical(const ExpectQtCritical&) = delete;
    ExpectQtCritical& operator=(const ExpectQtCritical&) = delete;
    const std::vector<std::string>& messages() const { return messages_; }

private:
    std::vector<std::string> messages_;
};

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str(const std::string& sub = "") const { return sub.empty() ? path_.string() : (path_ / sub).string(); }
    QString qstr(const std::string& sub = "") const { return QString::fromStdString(str(sub)); }

private:
    fs::path path_;
};

// Points the settings store at an INI file in a temporary folder for the
// life of the object.
class ScopedSettings {
public:
    ScopedSettings();
    ~ScopedSettings();
    QString file() const;

private:
    TempDir dir_;
    QString previous_;
};

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

void write_file(const fs::path& p, const std::string& bytes);
std::string read_file(const fs::path& p);
// A home `theirs` given to another user (uid 65534) whose per-user data
// folder's place is that user's link into `roots`, a folder of the caller's. False when the home could not be given away.
bool plant_steered_data_home(const fs::path& theirs, const fs::path& roots);
std::vector<std::string> split_lines(const std::string& text);
// Files of a folder whose name starts with prefix, sorted.
std::vector<fs::path> files_with_prefix(const fs::path& dir, const std::string& prefix);

struct ChildResult {
    bool exited = false;
    int exit_code = -1;
    int signal = 0;
    std::string out;
    std::string err;
};
// Runs this test program again as a helper: the child executes the mode
// named (see the child entry in test_child.cpp) in folder dir, with the
// extra environment given (an empty value unsets the variable).
ChildResult run_child(const std::string& mode, const std::string& dir,
                      const std::map<std::string, std::optional<std::string>>& env = {});

// A 1 kOhm resistor on each channel whose readings of channel 1 at or above
// `hold_v` wait until released, so that a run cannot outrun the test's
// handling of an earlier point.
class HeldResistor : public sim::DeviceModel {
public:
    explicit HeldResistor(double hold_v) : hold_v_(hold_v) {}
    double current(int ch, double v1, double v2) override {
        if (ch == 1 && v1 >= hold_v_) {
            std::unique_lock<std::mutex> lk(m_);
            // Bounded well inside the session's reply wait, should the
            // release never come.
            cv_.wait_for(lk, std::chrono::seconds(5), [&] { return released_; });
        }
        return (ch == 1 ? v1 : v2) / 1e3;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lk(m_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    const double hold_v_;
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
};

// The points a curve draws, whether it holds them or reads them from a
// tab's rows.
std::vector<CurvePoint> curve_points(const QCPCurve* curve);
inline std::size_t curve_size(const QCPCurve* curve) { return curve_points(curve).size(); }

}  // namespace tamso::testing
