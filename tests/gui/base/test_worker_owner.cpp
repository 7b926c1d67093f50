// Who deletes a measurement worker, and when: never while its thread runs.
// The paths that used to end the process run in child processes.
#include <QPointer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>

#include "gui/base/io_thread.hpp"
#include "gui/base/worker_owner.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// A worker whose body returns at once (the base refuses to run: a failed run).
std::unique_ptr<MeasurementThread> quick_worker() {
    return std::make_unique<MeasurementThread>(ChannelDrivers{}, RunParams::object());
}

TEST(WorkerOwner, WorkersThatDoNotRunAreDeletedAtOnce) {
    app();
    WorkerOwner<MeasurementThread> owner;
    QPointer<MeasurementThread> never_started = owner.adopt(quick_worker());
    QPointer<MeasurementThread> finished = owner.adopt(quick_worker());  // replaces the first
    EXPECT_TRUE(never_started.isNull());
    ASSERT_FALSE(finished.isNull());
    EXPECT_EQ(owner.get(), finished.data());

    finished->start();
    ASSERT_TRUE(finished->wait(30000));
    EXPECT_FALSE(owner.running());
    EXPECT_EQ(finished->ok(), std::optional<bool>(false));
    owner.release();
    EXPECT_TRUE(finished.isNull());
    EXPECT_FALSE(owner);
    EXPECT_FALSE(workers_busy());
    wait_for_workers();  // returns at once when nothing runs
}

// A worker that notes whether it is destroyed while its thread is still in
// its finishing step: no longer running, its finished signal being emitted.
struct FinishStep {
    std::mutex m;
    std::condition_variable cv;
    bool in_step = false;
    bool destroyed = false;
    bool destroyed_in_step = false;
};

class FinishStepWorker : public MeasurementThread {
public:
    explicit FinishStepWorker(FinishStep& s) : MeasurementThread(ChannelDrivers{}, RunParams::object()), s(s) {
        // On the worker thread: hold the finishing step until the worker is
        // destroyed, or long enough for a deletion that does not wait for
        // the thread's end to have come.
        QObject::connect(this, &QThread::finished, [&s] {
            std::unique_lock<std::mutex> lk(s.m);
            s.in_step = true;
            s.cv.notify_all();
            s.cv.wait_for(lk, std::chrono::milliseconds(300), [&s] { return s.destroyed; });
            s.in_step = false;
        });
    }
    ~FinishStepWorker() override {
        std::lock_guard<std::mutex> lk(s.m);
        s.destroyed = true;
        s.destroyed_in_step = s.in_step;
        s.cv.notify_all();
    }
    FinishStep& s;
};

TEST(WorkerOwner, AWorkerLetGoInItsFinishingStepIsDeletedOnlyOnceItsThreadHasEnded) {
    app();
    const std::pair<const char*, std::function<void(WorkerOwner<MeasurementThread>&)>> cases[] = {
        {"released", [](WorkerOwner<MeasurementThread>& o) { o.release(); }},
        {"replaced by the next run's worker", [](WorkerOwner<MeasurementThread>& o) { o.adopt(quick_worker()); }},
    };
    for (const auto& [name, let_go] : cases) {
        SCOPED_TRACE(name);
        FinishStep s;
        WorkerOwner<MeasurementThread> owner;
        QPointer<MeasurementThread> w = owner.adopt(std::make_unique<FinishStepWorker>(s));
        w->start();
        {
            std::unique_lock<std::mutex> lk(s.m);
            s.cv.wait(lk, [&s] { return s.in_step; });
        }
        EXPECT_FALSE(owner.running());
        let_go(owner);
        EXPECT_TRUE(w.isNull());
        std::lock_guard<std::mutex> lk(s.m);
        EXPECT_TRUE(s.destroyed);
        EXPECT_FALSE(s.destroyed_in_step);
    }
    wait_for_workers();
    EXPECT_FALSE(workers_busy());
}

class Lifetime : public ::testing::Test {
protected:
    ChildResult run(const std::string& mode) { return run_child(mode, dir.str()); }
    TempDir dir;
};

TEST_F(Lifetime, OwnerGoneWhileRunningAbortsAndDeletesAfterTheThreadEnds) {
    auto r = run("owner_gone_while_running");
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("after-release alive=1 aborted=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("end deleted=1 finished_before_deleted=1 finished_signals=1 busy=0 out1=0 out2=0"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("QThread: Destroyed"), std::string::npos) << r.err;
}

TEST_F(Lifetime, ReleasedInItsOwnFinishedHandlerWhileTheThreadStillRuns) {
    auto r = run("owner_released_at_finished");
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("running-at-release=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("end deleted=1 finished_before_deleted=1 finished_signals=1 busy=0 out1=0 out2=0"),
              std::string::npos)
        << r.out;
}

TEST_F(Lifetime, WindowClosedWhileRunningEndsTheLoopOnlyAfterTheWorker) {
    auto r = run("window_closed_while_running");
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Printed after exec returned: by then the worker was gone.
    EXPECT_NE(r.out.find("end deleted=1 finished_before_deleted=1 finished_signals=1 busy=0 out1=0 out2=0"),
              std::string::npos)
        << r.out;
}

TEST_F(Lifetime, QuitWhileAKeptWorkerRunsWaitsForItsEnd) {
    auto r = run("quit_while_running");
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The run was not aborted: it ended by itself after the quit, and its
    // finished signal was still delivered before exec returned.
    EXPECT_NE(r.out.find("after-exec thread-finished=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("end deleted=1 finished_before_deleted=1 finished_signals=1 busy=0 out1=0 out2=0"),
              std::string::npos)
        << r.out;
}

}  // namespace
