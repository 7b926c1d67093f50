#include "gui/worker_owner.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>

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

}  // namespace

void track_worker_thread(QThread* worker) {
    if (!worker) return;
    Registry& r = registry();
    r.hook_application();
    r.live.insert(worker);
    QObject::connect(worker, &QObject::destroyed, &r, [worker] {
        registry().live.erase(worker);
        registry().released.erase(worker);
    }, Qt::DirectConnection);
}

void release_worker_thread(QThread* worker, const std::function<void()>& abort) {
    if (!worker) return;
    if (!worker->isRunning()) {
        // Never started, or its thread has ended: nothing uses it any more.
        delete worker;
        return;
    }
    if (abort) abort();
    registry().released.insert(worker);
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // It may have finished between the test above and the connection;
    // a second deleteLater is harmless.
    if (worker->isFinished()) worker->deleteLater();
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
