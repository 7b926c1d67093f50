// What a tab writes to the shared log panel during one remote run.
//
// A tab tells the outside only through its log why it refused to start (its
// red lines) and which files it saved (its "Saved: " lines). The tap sits in
// front of one panel's append() while the run lasts, records every line and
// passes it on unchanged, so the bench log reads exactly as without it. It
// connects no signal: it is an interposer of that one panel instance.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tamso {

class LogPanel;

namespace remote_runner {

// The most red and orange lines notable() returns.
inline constexpr std::size_t LOG_KEPT = 20;

class LogTap {
public:
    // One recorded line: the message and its colour (empty: none).
    using Line = std::pair<QString, QString>;

    // Put in front of `panel`'s append() at once; the panel is not owned.
    explicit LogTap(LogPanel* panel);
    // Removes the tap when it is still the panel's front.
    ~LogTap();
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;

    // Takes the tap off the panel when it is still the one in front; with
    // another interposer put in front since, it stays in the chain passing
    // lines on without recording them. Recorded lines stay readable.
    void remove();

    const std::vector<Line>& lines() const;
    // The messages logged exactly in "red", in arrival order.
    std::vector<QString> red() const;
    // The messages logged in "red" or "orange", the last LOG_KEPT of them.
    std::vector<QString> notable() const;
    // The path of each "Saved: " message, trimmed, a pulse count removed.
    std::vector<QString> saved() const;

private:
    struct State {
        std::vector<Line> lines;
        bool recording = true;
    };
    LogPanel* _panel;
    std::uint64_t _id = 0;
    // Shared with the interposer, which may outlive the tap in the panel's
    // chain when another party put itself in front.
    std::shared_ptr<State> _state;
};

}  // namespace remote_runner
}  // namespace tamso
