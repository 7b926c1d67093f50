#include "gui/base/worker_owner.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>

#include <mutex>
#include <set>

namespace tamso {

namespace {

// The tracked workers and those let go, on the GUI thread. It is never
// destroyed: workers may outlive every other static object.
class Registry : public QObject {
public:
    std::set<QThread*> live;      // tracked and not yet destroyed
    std::set<QThread*> released;  // let go, waiting for their deletion
    QPointer<QCoreApplication> hooked;

    // Started and not yet at its end. A thread inside its finishing step
    // has emitted (or is emitting) finished: it counts as done.
    static bool runs(QThread* t) { return t->isRunning() && !t->isFinished(); }

    bool busy() const {
        if (!released.empty()) return true;
        for (QThread* t : live)
            if (runs(t)) return true;
        return false;
    }

    // Each application, once: its end waits for the workers. aboutToQuit
    // comes after exec's loop has returned and before exec does; the
    // local loop of wait_for_workers delivers the workers' last events.
    void hook_application() {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app || hooked == app) return;
        hooked = app;
        QObject::connect(app, &QCoreApplication::aboutToQuit, this, [] { wait_for_workers(); });
    }
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Orders a worker thread's end before its deletion in terms this program's
// own code states, not only through Qt's internal locks: every tracked
// thread passes through it when its finished signal is emitted (after its
// run has returned), and the GUI thread passes through it after waiting
// for a thread's end and before deleting that worker.
std::mutex& end_gate() {
    static std::mutex* m = new std::mutex;
    return *m;
}

void pass_end_gate() { std::lock_guard<std::mutex> pass(end_gate()); }

// Waits for the real end of a worker that is not running: at once when it
// never started or has ended; while it is in its finishing step (it has
// stopped counting as running, but Qt still emits its finished signal and
// calls its virtual functions), until that step is over.
void join_ended(QThread* worker) {
    worker->wait();
    pass_end_gate();
}

}  // namespace

void track_worker_thread(QThread* worker) {
    if (!worker) return;
    Registry& r = registry();
    r.hook_application();
    r.live.insert(worker);
    // Direct: runs on the worker thread, in its finishing step.
    QObject::connect(worker, &QThread::finished, [] { pass_end_gate(); });
    QObject::connect(worker, &QObject::destroyed, &r, [worker] {
        registry().live.erase(worker);
        registry().released.erase(worker);
    }, Qt::DirectConnection);
}

void release_worker_thread(QThread* worker, const std::function<void()>& abort) {
    if (!worker) return;
    if (!worker->isRunning()) {
        // Never started, or its run is over: once its thread has really
        // ended, nothing uses it any more.
        join_ended(worker);
        delete worker;
        return;
    }
    if (abort) abort();
    registry().released.insert(worker);
    // finished is emitted while the thread is still in its last steps,
    // where Qt still calls the object's virtual functions: wait (briefly)
    // for those to end, so that no destructor runs beside them.
    auto end = [worker] {
        join_ended(worker);
        worker->deleteLater();
    };
    QObject::connect(worker, &QThread::finished, worker, end);
    // It may have finished between the test above and the connection; a
    // second deleteLater is harmless.
    if (worker->isFinished()) end();
}

bool workers_busy() { return registry().busy(); }

void wait_for_workers() {
    Registry& r = registry();
    while (r.busy()) {
        QEventLoop loop;
        // Connected before the test below, so that an end between the two
        // still wakes the loop.
        for (QThread* t : r.live) {
            QObject::connect(t, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
            QObject::connect(t, &QObject::destroyed, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        }
        if (!r.busy()) break;
        loop.exec();
    }
}

}  // namespace tamso
