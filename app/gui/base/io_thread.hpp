// The measurement worker base: a QThread that runs one measurement inside the
// run wrapper (run_measurement) and hands everything it reports to the main
// thread as Qt signals. It holds no measurement logic: each tab's worker
// derives from it and calls its engine in _run_impl, passing the worker
// itself as the run control and a reporter() as the reporter.
//
// Every signal is emitted on the main thread (the worker object's thread),
// in the order the run reported. The worker thread does not emit them
// itself: a queued signal per reading would wake the main thread a
// thousand times a second, and each wake-up costs the run its time slice
// on a busy core. Instead the worker thread appends each event to a small
// queue and rings a doorbell only when no drain is pending; the main thread
// drains the queue at the window's frames (the frame clock of
// gui/base/frame_gate.hpp, ahead of the drawing the events cause) and re-emits
// every event as the signal below. measurement_finished comes
// last, after every event of the run has been emitted. A worker serves
// exactly one run. Its one owner is a WorkerOwner (gui/base/worker_owner.hpp),
// which deletes it only once its thread has finished; a drain still pending
// then is dropped with it.
#pragma once

#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "driver/smu_driver.hpp"
#include "framework/measure_core.hpp"

// The point record travels through queued signals. (Record, RunParams and
// PointRecord are one type: declare it to Qt here only.)
Q_DECLARE_METATYPE(tamso::PointRecord)

namespace tamso {

// The outcome of a zero convergence (zero_convergence).
struct ZeroResult;

class MeasurementThread;

namespace detail {
// Turns each reporter call into one event of the worker's queue, arguments
// unchanged, re-emitted on the main thread as the worker's signal; filters
// and formats nothing.
class SignalReporter : public Reporter {
public:
    explicit SignalReporter(MeasurementThread* t) : t(t) {}
    void point(const PointRecord& pt) override;
    void sweep_started(std::int64_t sweep) override;
    void progress(std::int64_t current, std::int64_t total) override;
    void error(const std::string& message) override;
    void info(const std::string& message) override;

    MeasurementThread* t;
};
}  // namespace detail

class MeasurementThread : public QThread, public RunControlBase {
    Q_OBJECT
public:
    MeasurementThread(ChannelDrivers drivers, RunParams params, QObject* parent = nullptr);
    ~MeasurementThread() override;

    // The last zero result of the process, empty until the first zero
    // convergence finishes. Written and read on the main thread only.
    static std::shared_ptr<const ZeroResult> zero_convergence_info;

    // Fixed when the worker is built.
    const ChannelDrivers drivers;
    const RunParams params;

    // Empty until the run ends; then whether the body completed without a
    // failure. Safe to read on any thread at any time; its value is final
    // once set, before measurement_finished is emitted.
    std::optional<bool> ok() const;
    // Whether the run stopped short: an abort was asked for (by the
    // operator or by the engine itself), or the body failed (ok() false).
    bool ended_early() const;
    // Once the run has ended: the failure that ended its body as
    // "Type: message" (a time-out, a lost port), or no value.
    std::optional<std::string> failure() const;
    // Once the run has ended: the teardown's lines for the channels whose
    // output could not be confirmed off ("⚠ Ch. A: output off not
    // confirmed: ..."), in the order reported.
    std::vector<std::string> outputs_unconfirmed() const;
    // Once the run has ended: the entries the run's own error drain found
    // in the firmware's error queue ("E303,..."), oldest first.
    std::vector<std::string> firmware_errors() const;

    // ---- Run control (what an engine's ctl answers) ----
    // Sets the abort flag and returns at once; any thread, any state. Asked
    // from another thread (Abort, Disconnect, close) before the run's
    // teardown has begun, it also makes the run's sessions hold every write
    // but an output off from then on (TamsoSession::hold_writes): whatever
    // step the run is in, it sends no set-point, limit or output-on after
    // the stop, while the reading under way and the run's last questions
    // (its error queue) still get their answers. A query of the run then
    // waits for its reply only until it is overdue (its own command's time
    // and a margin: TamsoSession::stop_when_overdue), so that a unit gone silent
    // does not hold the stop for a whole time-out, while a unit still
    // integrating keeps its reading. The teardown accepts commands again. An engine that stops itself (on its own thread) goes
    // on as it chooses, to say why.
    void abort() override;
    bool aborted() const override;
    // Whether the first abort was asked on the worker's own thread: the
    // engine stopped the run on an error of its own (a reading over range,
    // an output that went off), rather than someone stopping it.
    bool stopped_itself() const { return _abort_origin.load() == 1; }
    // A plain sleep of ms milliseconds on the calling thread; it does not
    // look at the abort flag.
    void msleep(double ms) override;
    // A wait that abort() ends at once, from any thread.
    void wait_unless_aborted(double seconds) override;
    // Keeps what the run waits for (WaitNote); a stop from another thread
    // while it is noted says so through info: "Stopping: waiting for <what>
    // to end (at most N s), then the outputs go off."
    void note_wait(const std::string& what, double at_most_s) override;
    // What the noted wait has left (s) from now; 0 with none. Any thread.
    double noted_wait_left_s() const;

    // A new reporter feeding this worker's signals (the caller owns it; it
    // must live as long as the run that uses it).
    std::unique_ptr<Reporter> reporter();

    // The output-follow tracker's summary ("Voltage reached"), taken when
    // the run ended; before the worker is started, the empty tracker's.
    // Throws while the run is in progress (the engine is writing the tracker).
    std::string follow_summary() const;

    // How often the main thread was woken for this worker's events so far:
    // doorbells rung by the worker thread (and its final one), and drains
    // of the queue (at a frame, or the final one). Any thread.
    std::int64_t doorbells() const { return _doorbells.load(); }
    std::int64_t drains() const { return _drains.load(); }
    // Notes one point of a labelled channel: the first miss of that channel
    // goes to error_occurred, power-direction observations to info.
    void watch_follow(const std::string& label, double v_set, double v_mon,
                      std::optional<double> i_meas = std::nullopt);

    // ---- Framework helpers with this worker as the run control ----
    void prime_reads(const ChannelDrivers& drivers, double settle_ms = 50, std::int64_t n = 1);
    void prime_reads(const DriverList& drivers, double settle_ms = 50, std::int64_t n = 1);
    std::vector<std::string> drain_errors(const DriverPtr& driver, std::int64_t limit = 16);
    double settle_point(std::optional<double> ms);
    std::pair<double, std::int64_t> soak_until_stable(const DriverPtr& driver, double settle_ms = 25,
                                                      double abs_tol = 5e-10, double rel_tol = 0.02,
                                                      std::int64_t stable_reads = 3,
                                                      double max_ms = 2000);

signals:
    void point_ready(const tamso::PointRecord& pt);
    // Counts and indexes keep their 64 bits all the way to the tab.
    void sweep_started(qint64 sweep);
    void progress(qint64 current, qint64 total);
    void error_occurred(const QString& message);
    void info(const QString& message);
    void measurement_finished();

protected:
    void run() override;
    // The measurement body, on the worker thread. The base refuses:
    // "Subclass must implement _run_impl".
    virtual void _run_impl();
    // The teardown the run wrapper calls in every case: every present output
    // off (_outputs_off). An override must not throw.
    virtual void _cleanup();
    // Every present output off and confirmed, as cleanup_outputs does; the
    // channels not confirmed off are reported and kept for
    // outputs_unconfirmed().
    void _outputs_off();
    // Worker thread: runs `call` on the main thread in its place among the
    // run's events (after every event reported before it, before every one
    // after it, measurement_finished included). For a worker's own signals,
    // which must keep their order with the points.
    void _post_in_order(std::function<void()> call);

    // The run's output-follow tracker; the I-V and FET workers hand it to
    // their engine as its follow tracker.
    std::shared_ptr<FollowTracker> _follow = std::make_shared<FollowTracker>();

private:
    friend class detail::SignalReporter;
    // What few events carry besides their numbers.
    struct EventText {
        PointRecord pt;  // a point that is not an object of keys
        std::string text;  // an error or info line
        std::function<void()> call = {};  // what a call event runs
    };
    // One reported event on its way to the main thread. A point's values wait
    // in the queue's cells, its keys are shared with the points before it
    // that had the same ones: a fast run's backlog (a window busy drawing
    // while an instrument answers at once) costs its numbers, not a whole
    // record each.
    struct Event {
        enum class Kind : std::uint8_t { point, sweep, progress, error, info, call, finished };
        Kind kind = Kind::point;
        std::int64_t a = 0, b = 0;  // the sweep, progress current / total, or a point's cell count
        std::shared_ptr<const std::vector<std::string>> keys;  // a point's keys
        std::unique_ptr<EventText> more;
    };
    static Event _text_event(Event::Kind kind, std::string text);
    // Worker thread: appends one event, and the point's values to the cells,
    // ringing the doorbell when no drain is pending (always for the final
    // event).
    void _post(Event&& e, const PointRecord* values = nullptr);
    // Worker thread: one point's event.
    void _post_point(const PointRecord& pt);
    // Main thread: emits a point whose values wait in _ready_cells.
    void _emit_point(const Event& e);
    // Main thread: a doorbell: asks the frame clock for a drain at its next
    // frame. Invokable by name: the worker thread rings it through a
    // call Qt builds and frees itself, so no object of ours crosses threads
    // behind Qt's own (uninstrumented) queue lock.
    Q_INVOKABLE void _on_doorbell();
    // Main thread: emits every queued event in order, then asks for one
    // more drain at the next frame while events flow.
    Q_INVOKABLE void _drain();

    std::mutex _queue_m;  // guards _queue and _drain_pending
    std::vector<Event> _queue;
    std::vector<Record> _cells;  // the queued points' values, in order
    bool _drain_pending = false;
    // Worker thread only: the keys of the point posted last.
    std::shared_ptr<const std::vector<std::string>> _point_keys;
    // Taken from the worker's queue, not yet emitted: a vector read from its
    // front. A drain that finds it read through takes the queue's vector
    // whole, no copy made; one that finds it still holding (a receiver that
    // runs an event loop of its own drains on from here, in order) appends.
    // Read through, it gives its room back at once: a burst's backlog (a
    // window busy drawing while an instrument answers at once) comes and
    // goes as one block, and never stays behind in pieces.
    template <class T>
    struct Ready {
        std::vector<T> items;
        std::size_t at = 0;
        bool empty() const { return at == items.size(); }
        void take(std::vector<T>& batch) {
            if (empty()) {
                items.swap(batch);
                at = 0;
            } else {
                items.insert(items.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
            }
            std::vector<T>().swap(batch);
        }
        T pop() {
            T v = std::move(items[at++]);
            if (empty()) {
                std::vector<T>().swap(items);
                at = 0;
            }
            return v;
        }
    };
    // Main thread only.
    Ready<Event> _ready;
    Ready<Record> _ready_cells;
    // Main thread: the record a point is emitted in, its keys made once
    // for the run's points; a receiver inside another point's emission
    // gets a record of its own.
    PointRecord _emitted;
    std::shared_ptr<const std::vector<std::string>> _emitted_keys;
    int _emitting = 0;
    std::atomic<std::int64_t> _doorbells{0}, _drains{0};

    std::atomic<bool> _abort{false};
    // Who asked for the first abort: 0 nobody yet, 1 the worker's own
    // thread, 2 any other.
    std::atomic<int> _abort_origin{0};
    // -1 while the run has not ended, else 0 or 1; stored last (release),
    // after _summary_at_end.
    std::atomic<int> _ok{-1};
    std::string _summary_at_end;
    // Written on the worker thread before _ok is stored, read after.
    std::optional<std::string> _failure;
    std::vector<std::string> _unconfirmed;
    std::vector<std::string> _fw_errors;  // worker thread, like _failure
    // Whether the run (its start sample and body, not yet its teardown) is
    // under way; guarded so that neither a wake-up nor a refusal of
    // commands lands once the teardown has begun.
    std::mutex _body_m;
    bool _in_run = false;
    // What a stop from another thread does to each of the run's sessions.
    static void _stop_session(TamsoSession& s);
    // Worker thread: the run's set-up and body are over; the sessions take
    // commands again, for the teardown.
    void _end_of_run_commands();
    // Under _note_m: the noted wait, and when it ends at the latest (wait_clock_s).
    mutable std::mutex _note_m;
    std::string _note_what;
    double _note_until = 0.0;
    std::mutex _wake_m;  // with _wake: abort() wakes a wait in progress
    std::condition_variable _wake;
};

}  // namespace tamso
