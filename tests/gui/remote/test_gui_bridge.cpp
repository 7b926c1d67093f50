// The window's side of the remote bridge: work posted from another thread
// runs on the window's thread, later, in order; and an endpoint call that
// the window answers comes back to the endpoint.
#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "gui/remote/gui_bridge.hpp"
#include "gui_support.hpp"
#include "remote/remote_bridge.hpp"

using namespace tamso;

TEST(GuiBridge, PostedWorkRunsOnTheWindowsThreadInOrderAndNeverInsideThePost) {
    tamso::testing::app();
    GuiBridge bridge;
    const GuiPost post = bridge.post();
    std::vector<int> order;
    std::atomic<int> off_thread{0};
    bool inside = true;
    post([&] {
        if (inside) ++off_thread;  // ran inside the post
    });
    inside = false;
    std::thread other([&] {
        for (int k = 0; k < 3; ++k)
            post([&, k] {
                if (QThread::currentThread() != qApp->thread()) ++off_thread;
                order.push_back(k);
            });
    });
    other.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(off_thread, 0);
}

TEST(GuiBridge, AFailureOfTheWorkTravelsInItsFutureNotIntoTheEventLoop) {
    tamso::testing::app();
    GuiBridge bridge;
    auto fut = submit(bridge.post(), []() -> Record { throw ToolError("the tab is hidden"); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return fut->state() == GuiFuture::State::finished; }));
    EXPECT_THROW(fut->take(), ToolError);
    auto cancelled = submit(bridge.post(), [] { return Record(1); });
    EXPECT_TRUE(cancelled->cancel());
    auto marker = submit(bridge.post(), [] { return Record(2); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return marker->state() == GuiFuture::State::finished; }));
    EXPECT_EQ(cancelled->state(), GuiFuture::State::cancelled);
    EXPECT_EQ(marker->take(), 2);
}
