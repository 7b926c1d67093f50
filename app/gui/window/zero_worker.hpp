// The zero convergence worker: a Qt thread that runs one zero run
// (engines/zero_convergence) over the window's channel drivers and hands
// what it reports to the GUI thread as queued signals. A worker serves one
// run; abort() is never undone.
#pragma once

#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "driver/smu_driver.hpp"
#include "engines/zero_convergence.hpp"
#include "framework/measure_core.hpp"

Q_DECLARE_METATYPE(tamso::ZeroSample)
Q_DECLARE_METATYPE(tamso::ZeroResult)

namespace tamso {

class ZeroConvergeThread : public QThread, public RunControlBase {
    Q_OBJECT
public:
    // Keeps the present entries of `drivers`, in order. Sends nothing.
    explicit ZeroConvergeThread(const ChannelDrivers& drivers, QObject* parent = nullptr);
    ~ZeroConvergeThread() override;

    DriverList drivers;

    // Asks the run to stop at its next check and returns at once; any
    // thread. Asked from another thread while the run talks to the unit,
    // the query under way waits for its reply only until it is overdue (its
    // reading's own time and a margin: TamsoSession::stop_when_overdue), so
    // that a unit gone silent does not hold the stop for a whole reply
    // wait; the teardown's commands go out as usual.
    Q_INVOKABLE void abort() override;
    bool aborted() const override;
    // The thread's millisecond sleep (plain: it does not look at the abort flag).
    void msleep(double ms) override;

    // Whether finished_result went out, and why not when the run ended
    // without it ("Type: message" of the failure).
    bool delivered() const { return delivered_.load(); }
    std::optional<std::string> failure() const;
    // The result finished_result carried, once it went out.
    std::optional<ZeroResult> result() const;

    // Tests: the clock (monotonic seconds) and the sleep every worker uses
    // from now on; empty functions restore the real ones.
    static void set_time_source(std::function<double()> clock, std::function<void(double)> sleep_ms);

signals:
    void tick(int elapsed_s, int iteration);
    void progress_log(const QString& line);
    void sample(const tamso::ZeroSample& s);
    void finished_result(const tamso::ZeroResult& result);
    // A failure the operator must see, as one log line (shown in red).
    void failure_log(const QString& line);

protected:
    void run() override;

private:
    // Ends the stop's hold on the sessions: from here on the run's commands
    // (its teardown's) go out as usual.
    void _end_of_watch();

    std::atomic<bool> _abort{false};
    // Whether the run is between its first command and its teardown, when a
    // stop from another thread holds its sessions; guarded by _body_m.
    std::mutex _body_m;
    bool _in_body = false;
    std::atomic<bool> delivered_{false};
    mutable std::mutex m_;
    std::optional<std::string> failure_;
    std::optional<ZeroResult> result_;
};

}  // namespace tamso
