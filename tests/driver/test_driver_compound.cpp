// The driver's long and multi-step operations against a pseudo-terminal
// peer whose timing the test controls: the full calibration, the reply
// waits of the long operations, and the temperature readings that stop at
// a silent instrument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "pty_peer.hpp"
#include "sim_instrument.hpp"
#include "driver/smu_driver.hpp"

using namespace tamso;
using tamso::testing::PtyPeer;
using ::testing::ElementsAre;

namespace {

// Shortens the calibration's stall limit for one test.
struct StallLimit {
    explicit StallLimit(double s) { detail::set_cal_stall_s(s); }
    ~StallLimit() { detail::set_cal_stall_s(std::nullopt); }
};

// Answers "*OPC?" by sending `progress` lines `gap_ms` apart, then "1".
// Like the firmware it handles commands one at a time: a query that comes
// while the calibration runs is answered after the calibration's "1".
class CalPeer {
public:
    CalPeer(int progress, int gap_ms) : progress_(progress), gap_ms_(gap_ms) {
        peer.set_responder([this](const std::string& cmd) -> std::optional<std::string> {
            if (cmd == "*OPC?") {
                std::thread earlier;  // a calibration before this one
                {
                    std::lock_guard<std::mutex> g(m_);
                    earlier = std::move(worker_);
                }
                if (earlier.joinable()) earlier.join();
                std::lock_guard<std::mutex> g(m_);
                busy_ = true;
                worker_ = std::thread([this] {
                    for (int k = 1; k <= progress_; ++k) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms_));
                        peer.send("# cal step " + std::to_string(k) + "\n");
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms_));
                    std::lock_guard<std::mutex> g(m_);
                    peer.send("1\n");
                    busy_ = false;
                    peer.send(deferred_);
                    deferred_.clear();
                });
                return std::nullopt;
            }
            if (cmd == ":SYST:ERR?") {
                std::lock_guard<std::mutex> g(m_);
                if (busy_) {
                    deferred_ += "E000,No error\n";
                    return std::nullopt;
                }
                return std::string("E000,No error\n");
            }
            return std::nullopt;
        });
    }
    ~CalPeer() {
        // No command is handled after this, so no calibration can start
        // while the last one is joined.
        peer.vanish();
        std::thread last;
        {
            std::lock_guard<std::mutex> g(m_);
            last = std::move(worker_);
        }
        if (last.joinable()) last.join();
    }
    PtyPeer peer;

private:
    int progress_;
    int gap_ms_;
    std::thread worker_;
    std::mutex m_;
    bool busy_ = false;
    std::string deferred_;
};

}  // namespace

TEST(CalFull, ProgressLinesReachTheCallbackAndTheReplyEndsIt) {
    CalPeer cal(4, 30);
    auto sess = std::make_shared<TamsoSession>(cal.peer.path());
    DriverVSMU d(sess, 2);
    // A stale reply and an earlier progress line are waiting.
    cal.peer.send("stale\n#sync\n#early\n");
    ASSERT_EQ(sess->stream_get(5.0).value_or(""), "#sync");
    std::vector<std::string> seen;
    bool locked_inside = true;
    std::string reply = d.cal_full([&](const std::string& line) {
        seen.push_back(line);
        locked_inside = locked_inside && sess->lock().locked();
    });
    EXPECT_EQ(reply, "1");
    EXPECT_THAT(seen, ElementsAre("#early", "# cal step 1", "# cal step 2", "# cal step 3", "# cal step 4"));
    EXPECT_TRUE(locked_inside);
    EXPECT_FALSE(sess->lock().locked());
    EXPECT_THAT(cal.peer.commands(), ElementsAre(":CAL:FULL", "*OPC?"));
}

TEST(CalFull, HoldsTheSessionLockSoNoQueryTakesItsAnswer) {
    CalPeer cal(3, 150);
    auto sess = std::make_shared<TamsoSession>(cal.peer.path());
    DriverVSMU d(sess, 1);
    std::future<std::string> poll;
    std::string reply = d.cal_full([&](const std::string&) {
        if (!poll.valid())
            poll = std::async(std::launch::async, [&] { return d.get_last_error(); });
    });
    EXPECT_EQ(reply, "1");
    ASSERT_TRUE(poll.valid());
    EXPECT_EQ(poll.get(), "E000,No error");
    EXPECT_THAT(cal.peer.commands(), ElementsAre(":CAL:FULL", "*OPC?", ":SYST:ERR?"));
}

TEST(CalFull, StallClockRestartsOnEveryProgressLine) {
    StallLimit limit(0.4);
    // Ten lines 0.2 s apart: two seconds in all, never 0.4 s without a line.
    CalPeer cal(10, 200);
    auto sess = std::make_shared<TamsoSession>(cal.peer.path());
    DriverVSMU d(sess, 1);
    EXPECT_EQ(d.cal_full(), "1");  // no callback
}

TEST(CalFull, StallFailsWithTheTimeoutMessage) {
    {
        StallLimit limit(0.3);
        PtyPeer silent;
        auto sess = std::make_shared<TamsoSession>(silent.path());
        DriverVSMU d(sess, 1);
        try {
            d.cal_full();
            FAIL() << "no stall";
        } catch (const TimeoutError& e) {
            EXPECT_STREQ(e.what(), "cal_full: no progress for 0.3s");
        }
        EXPECT_FALSE(sess->lock().locked());
    }
    {
        // A whole number of seconds is written without a point, as "30s" is.
        StallLimit limit(1.0);
        CalPeer cal(1, 1500);  // the first line comes too late
        auto sess = std::make_shared<TamsoSession>(cal.peer.path());
        DriverVSMU d(sess, 1);
        std::vector<std::string> seen;
        try {
            d.cal_full([&](const std::string& l) { seen.push_back(l); });
            FAIL() << "no stall";
        } catch (const TimeoutError& e) {
            EXPECT_STREQ(e.what(), "cal_full: no progress for 1s");
        }
        EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(detail::cal_stall_s(), DriverVSMU::CAL_STALL_S);
    EXPECT_EQ(fmt_g(DriverVSMU::CAL_STALL_S), "30");
}

TEST(CalFull, CallbackFailurePassesToTheCaller) {
    CalPeer cal(2, 30);
    auto sess = std::make_shared<TamsoSession>(cal.peer.path());
    DriverVSMU d(sess, 1);
    EXPECT_THROW(d.cal_full([](const std::string&) { throw ValueError("stop"); }), ValueError);
    EXPECT_FALSE(sess->lock().locked());
}

TEST(CalFull, AgainstTheSimulatedFirmware) {
    sim::SimInstrument sim;
    sim.set_cal_progress(5, 0.02);
    auto sess = std::make_shared<TamsoSession>(sim.port());
    DriverVSMU d(sess, 1);
    std::vector<std::string> seen;
    EXPECT_EQ(d.cal_full([&](const std::string& l) { seen.push_back(l); }), "1");
    EXPECT_EQ(seen.size(), 5u);
    for (const auto& l : seen) EXPECT_EQ(l.substr(0, 1), "#");
    EXPECT_EQ(d.cal_status().substr(0, 5), "DONE,");
}

TEST(CompoundWaits, SearchWithoutTimeoutWaitsTheDefault) {
    PtyPeer peer;
    auto sess = std::make_shared<TamsoSession>(peer.path());
    DriverVSMU d(sess, 1);
    peer.answer_in_steps({{1200, "0.25,1e-12,1e4,8,1200,OK\n"}});
    VsenseResult r = d.measure_vsense(0.0, -1.0, 1.0);
    EXPECT_EQ(r.status, "OK");
    EXPECT_EQ(r.v, std::optional<double>(0.25));

    peer.set_responder({});
    try {
        d.measure_vsense(0.0, -1.0, 1.0, 0.3);
        FAIL() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "No response to: :MEAS1:VSEN? 0.000000E+00,-1.000000E+00,1.000000E+00");
    }
}

TEST(CompoundWaits, TemperatureStopsAtTheFirstSilence) {
    // Slow: the fifth reading waits out the 10 s default time-out.
    PtyPeer peer;
    auto sess = std::make_shared<TamsoSession>(peer.path());
    DriverVSMU d(sess, 1);
    std::atomic<int> asked{0};
    peer.set_responder([&](const std::string& cmd) -> std::optional<std::string> {
        if (cmd != ":SYST:TEMP?") return std::nullopt;
        int k = ++asked;
        if (k <= 4) return std::to_string(40 + k) + ".0\n";
        return std::nullopt;
    });
    EXPECT_EQ(d.get_temperature(16), std::optional<double>(42.5));
    EXPECT_EQ(asked.load(), 5);
}

TEST(CompoundWaits, CalibrationTableWaitsBeyondTheDefault) {
    // Slow: the answer comes after the 10 s default and is still taken.
    PtyPeer peer;
    auto sess = std::make_shared<TamsoSession>(peer.path());
    DriverVSMU d(sess, 1);
    peer.answer_in_steps({{10500, "NEVER\n"}});
    EXPECT_EQ(d.cal_data(), "NEVER");
}

// A calibration that stalls: the unit's late "1" still answers its "*OPC?"
// and no later question; an identity line is never the calibration's end.
TEST(CalFull, AStalledCalibrationOwesItsAnswer) {
    StallLimit limit(0.5);
    // Made before the peer, so that it outlives the peer's thread, which
    // may still be answering when the test ends.
    const std::string idn = "Maker,Unit,SN7,v1.0";
    PtyPeer peer;
    auto sess = std::make_shared<TamsoSession>(peer.path());
    DriverVSMU d(sess, 1);
    peer.set_responder([&](const std::string& cmd) -> std::optional<std::string> {
        if (cmd == "*IDN?") return idn + "\n";
        return std::nullopt;
    });
    ASSERT_EQ(d.get_idn(), idn);
    // The calibration's answer comes 1.5 s after its send, after the stall.
    peer.set_responder([&](const std::string& cmd) -> std::optional<std::string> {
        if (cmd == "*OPC?") {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            peer.send(idn + "\n");  // a stray identity: never the calibration's end
            std::this_thread::sleep_for(std::chrono::milliseconds(1400));
            return std::string("1\n");
        }
        if (cmd == "*IDN?") return idn + "\n";
        if (cmd == ":CAL:STAT?") return std::string("DONE,5000\n");
        return std::nullopt;
    });
    try {
        d.cal_full();
        ADD_FAILURE() << "the calibration did not stall";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "cal_full: no progress for 0.5s");
    }
    EXPECT_EQ(sess->owed_replies(), 1u);
    EXPECT_EQ(d.cal_status(), "DONE,5000");
    EXPECT_EQ(sess->owed_replies(), 0u);
}
