// Worker lifetime: who deletes a worker thread, and when.
//
// A QThread object destroyed while its thread runs ends the process. So a
// worker is deleted only once its thread has finished: on QThread::finished,
// never on a signal of its own such as measurement_finished, which may
// arrive while the thread is still briefly running. Every worker has one owner, a
// WorkerOwner; a tab keeps one as a member, the window one per worker of its
// own (zero, calibration):
//
//     WorkerOwner<IVSweepThread> _worker;                    // member of IVTab
//
//     void IVTab::on_run() {
//         ...
//         IVSweepThread* w = _worker.adopt(std::make_unique<IVSweepThread>(drivers, params));
//         connect(w, &MeasurementThread::point_ready, this, &IVTab::_on_point);
//         connect(w, &MeasurementThread::measurement_finished, this, &IVTab::_on_finished);
//         emit measurement_started();
//         w->start();
//     }
//     void IVTab::on_abort() { if (_worker.running()) _worker->abort(); }
//     // after measurement_finished: _worker->ok(), _worker->aborted(), _worker->params ...
//
// adopt lets the previous worker go and keeps the new one until the next
// adopt, release or the owner's destruction. Letting a worker go: one that
// never started or has finished is deleted at once (one whose thread is
// still in its finishing step, no longer running but still emitting
// finished, only once that step is over); a running one is aborted, kept
// alive and deleted when its thread finishes (the window closes, "the
// close goes on"). Nothing else deletes a worker: never delete
// one by hand, never give it a Qt parent.
//
// While a tracked worker thread still runs (every MeasurementThread is
// tracked from its construction; another QThread worker calls
// track_worker_thread), the application does not leave its event loop:
// when QCoreApplication::exec is asked to end, it goes on delivering events
// until every tracked thread has finished and every worker let go is
// deleted. Everything here runs on the GUI thread.
#pragma once

#include <QThread>

#include <functional>
#include <memory>
#include <utility>

namespace tamso {

// Tracks a worker thread for the application's end (see above), from now
// until it is destroyed. Called from the worker's constructor.
void track_worker_thread(QThread* worker);

// Lets go of a worker: deleted at once when it never started or has
// finished (after the end of its finishing step); otherwise `abort` is
// called, and the worker is kept alive and deleted once its thread has
// finished.
void release_worker_thread(QThread* worker, const std::function<void()>& abort);

// Whether a tracked worker thread still runs, or a worker let go still waits
// for its deletion.
bool workers_busy();

// Runs a local event loop until workers_busy() is false (at once when it
// is). The application's end does this by itself.
void wait_for_workers();

// The one owner of a worker of type W (a QThread with an abort() that stops
// its run).
template <class W>
class WorkerOwner {
public:
    WorkerOwner() = default;
    ~WorkerOwner() { release(); }
    WorkerOwner(const WorkerOwner&) = delete;
    WorkerOwner& operator=(const WorkerOwner&) = delete;

    // Takes a new, not yet started worker; the previous one is let go.
    template <class T>
    T* adopt(std::unique_ptr<T> worker) {
        release();
        T* raw = worker.release();
        _worker = raw;
        return raw;
    }

    // Lets go of the current worker (see above); the owner is empty after.
    void release() {
        W* w = std::exchange(_worker, nullptr);
        if (w) release_worker_thread(w, [w] { w->abort(); });
    }

    // The current worker, or null.
    W* get() const { return _worker; }
    W* operator->() const { return _worker; }
    explicit operator bool() const { return _worker != nullptr; }
    // Whether the current worker's thread runs.
    bool running() const { return _worker && _worker->isRunning(); }

private:
    W* _worker = nullptr;
};

}  // namespace tamso
