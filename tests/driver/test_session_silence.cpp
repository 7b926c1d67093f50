// When the session takes the unit for a silent one: only a query left
// unanswered within its own time-out says so, never a shortened wait that
// ran out or a wait a stop cut short; any answer ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "driver/smu_session.hpp"
#include "pty_peer.hpp"

using namespace tamso;
using tamso::testing::PtyPeer;

namespace {

struct OwnTimeOut {
    explicit OwnTimeOut(double s) { detail::set_default_reply_s(s); }
    ~OwnTimeOut() { detail::set_default_reply_s(std::nullopt); }
};

}  // namespace

TEST(SessionSilence, OnlyAQueryGivenItsOwnTimeOutMakesTheUnitSilent) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    const OwnTimeOut own(0.3);
    peer.set_responder([](const std::string&) { return std::optional<std::string>(); });

    // A shortened wait ran out (the idle poll's, a probe's): nothing known yet.
    EXPECT_THROW(sess.query(":SOUR1:VOLT?", 0.05), TimeoutError);
    EXPECT_TRUE(sess.last_query_timed_out());
    EXPECT_FALSE(sess.seen_silent());

    // A stop cut the wait short: nothing known either.
    auto cut = std::async(std::launch::async, [&] { return sess.query(":READ1?", 60.0); });
    ASSERT_TRUE(peer.wait_commands(2));
    sess.interrupt();
    ASSERT_EQ(cut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_THROW(cut.get(), QueryInterrupted);
    EXPECT_FALSE(sess.seen_silent());

    // Its own time-out ran out: silent, and a shortened wait after it that
    // runs out too leaves it so.
    EXPECT_THROW(sess.query(":OUTP1?"), TimeoutError);
    EXPECT_TRUE(sess.seen_silent());
    EXPECT_THROW(sess.query(":OUTP1?", 0.05), TimeoutError);
    EXPECT_TRUE(sess.seen_silent());
    // A longer wait of its own counts as well.
    EXPECT_THROW(sess.query(":MEAS1:VSEN? 0,-1,1", 0.4), TimeoutError);
    EXPECT_TRUE(sess.seen_silent());

    // An answer ends it.
    peer.set_responder([](const std::string&) { return std::optional<std::string>("0\n"); });
    EXPECT_EQ(sess.query(":OUTP2?", 5.0), "0");
    EXPECT_FALSE(sess.seen_silent());
}
