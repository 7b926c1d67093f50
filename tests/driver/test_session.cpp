// The serial session through the real serial layer, against a
// pseudo-terminal peer that writes exact bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "pty_peer.hpp"
#include "driver/serial_port.hpp"
#include "driver/smu_driver.hpp"

using namespace tamso;
using tamso::testing::PtyPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

int thread_count() {
    // ThreadSanitizer starts a thread of its own at the process's first
    // thread start: one started and joined here has it counted from the
    // first count on, which is then the same before and after a test.
    static const bool runtime_threads_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtime_threads_started;
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// The process's thread count once it has come to `n`, or what it is after
// ten seconds. A thread that has been joined can still be listed for a
// moment: the kernel removes its task after the join has returned, later
// still on a busy machine.
int thread_count_settled_at(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int now = thread_count();
    while (now != n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = thread_count();
    }
    return now;
}

// Answers every command with a fixed text.
PtyPeer::Responder answer_with(std::string bytes) {
    return [bytes](const std::string&) { return std::optional<std::string>(bytes); };
}

// Waits for a marker progress line, so that everything the peer sent before
// it has been through the reader.
void sync_reader(PtyPeer& peer, TamsoSession& sess, const std::string& marker = "#sync") {
    peer.send(marker + "\n");
    auto got = sess.stream_get(5.0);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, marker);
}

}  // namespace

// ---- Framing -----------------------------------------------------------------

struct FramingCase {
    const char* name;
    std::string bytes;     // what the instrument answers
    std::string expected;  // the reply the query returns
};

TEST(SessionFraming, ReplyLinesAreDecodedAndStripped) {
    const std::vector<FramingCase> cases = {
        {"bare LF", "1.5,2e-3\n", "1.5,2e-3"},
        {"CR LF", "abc\r\n", "abc"},
        {"lone CR ends no line", "x\ry\n", "x\ry"},
        {"tabs and spaces both ends", " \t value \t\r\n", "value"},
        {"other control characters stay", "\x01" "a\x7f\n", "\x01" "a\x7f"},
        {"blank and white-space lines skipped", " \t\r\n\r\n\n   \nreal\n", "real"},
        {"first of two lines in one read", "r1\nr2\n", "r1"},
        {"invalid byte", "a\xff" "b\n", "a\xEF\xBF\xBD" "b"},
        {"two invalid bytes", "\xfe\xff\n", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated sequence is one replacement", "v\xe2\x82\n", "v\xEF\xBF\xBD"},
        {"surrogate encoding", "\xed\xa0\x80!\n", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
        {"valid multi-byte text kept", "25\xC2\xB0" "C \xCE\xA9\n", "25\xC2\xB0" "C \xCE\xA9"},
    };
    PtyPeer peer;
    TamsoSession sess(peer.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.set_responder(answer_with(c.bytes));
        EXPECT_EQ(sess.query("Q?", 2.0), c.expected);
        // A line after the reply must be through the reader before the next
        // query drains, or it would be taken as that query's answer.
        sync_reader(peer, sess);
    }
    // The reader went on after every odd line.
    peer.set_responder(answer_with("still here\n"));
    EXPECT_EQ(sess.query("Q?", 2.0), "still here");
}

TEST(SessionFraming, ReplySplitAcrossReadsIsOneLine) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    peer.answer_in_steps({{0, "1.23"}, {100, "45\r"}, {100, "\n"}});
    EXPECT_EQ(sess.query(":READ1?", 5.0), "1.2345");
}

TEST(SessionFraming, ProgressLinesGoToTheStreamQueueInOrder) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    // Several lines in one write, one with leading blanks; a reply line
    // among them answers the query without disturbing the progress lines.
    peer.set_responder(answer_with("#a\n   #b with spaces\n\t#c\r\nreply\n#d\n"));
    EXPECT_EQ(sess.query("Q?", 2.0), "reply");
    std::vector<std::string> got;
    for (int k = 0; k < 4; ++k) {
        auto l = sess.stream_get(2.0);
        ASSERT_TRUE(l.has_value());
        got.push_back(*l);
    }
    EXPECT_THAT(got, ElementsAre("#a", "#b with spaces", "#c", "#d"));
    EXPECT_FALSE(sess.stream_get(0.05).has_value());
}

TEST(SessionFraming, ProgressLineWhileQueryWaitsIsNotTheReply) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    peer.answer_in_steps({{0, "#working 1\n"}, {150, "#working 2\n"}, {150, "done\n"}});
    EXPECT_EQ(sess.query(":CAL1:REZERO", 5.0), "done");
    EXPECT_EQ(sess.stream_get(1.0).value_or(""), "#working 1");
    EXPECT_EQ(sess.stream_get(1.0).value_or(""), "#working 2");
}

TEST(SessionFraming, OverlongPartialLineIsDroppedAndReadingGoesOn) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    // A line just under the bound arrives whole.
    const std::string long_ok = "#" + std::string(TamsoSession::PARTIAL_LINE_MAX - 4096, 'k');
    peer.send(long_ok + "\n");
    auto first = sess.stream_get(5.0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), long_ok.size());
    // A line far beyond it is dropped as a whole, up to its line feed: no
    // piece of it comes through as a line of its own.
    peer.send(std::string(3 * TamsoSession::PARTIAL_LINE_MAX, '#') + "tail\n#after\n");
    auto next = sess.stream_get(5.0);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->size() <= 64 ? *next : next->substr(0, 32) + "... (" + std::to_string(next->size()) + " bytes)",
              "#after");
    peer.set_responder(answer_with("ok\n"));
    EXPECT_EQ(sess.query("Q?", 2.0), "ok");
}

// ---- Query transaction ----------------------------------------------------------

TEST(SessionQuery, StaleReplyIsDiscardedAndTheNextLineIsTaken) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    peer.send("late answer\n");
    sync_reader(peer, sess);
    peer.set_responder(answer_with("fresh\n"));
    EXPECT_EQ(sess.query("*IDN?", 2.0), "fresh");
    EXPECT_THAT(peer.commands(), ElementsAre("*IDN?"));
}

TEST(SessionQuery, AnswerToAWrittenQueryIsDiscardedByTheNextQuery) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    peer.set_responder([](const std::string& cmd) {
        return std::optional<std::string>("answer to " + cmd + "\n");
    });
    sess.write("*OPC?");
    ASSERT_TRUE(peer.wait_commands(1));
    sync_reader(peer, sess);
    EXPECT_EQ(sess.query(":SYST:ERR?", 2.0), "answer to :SYST:ERR?");
}

TEST(SessionQuery, ALineRightBehindTheReplyIsNeverTheNextAnswer) {
    // Each answer comes with a second line in the same write, and the next
    // query follows at once, with no wait for the reader in between: the
    // extra line must be dropped, never taken as the next query's reply,
    // and no reply may be lost to the reader thread.
    PtyPeer peer;
    TamsoSession sess(peer.path());
    peer.set_responder([](const std::string& cmd) {
        return std::optional<std::string>("re:" + cmd + "\nextra after " + cmd + "\n");
    });
    int wrong = 0;
    for (int k = 0; k < 300; ++k) {
        const std::string cmd = ":Q" + std::to_string(k) + "?";
        if (sess.query(cmd, 5.0) != "re:" + cmd) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

// A line out of step makes the next query ask for the identity first. A
// unit that then answers with another identity of the same maker and model
// (new firmware, another calibration state) is not taken as answering in
// step, and the failure says why; a line of any other kind says no such
// thing. Once it answers with its own identity again, all is as before.
TEST(SessionQuery, AChangedIdentityIsSaidAsSuch) {
    const std::string own = "Maker,Unit,SN7,v1.0,CAL=FACTORY";
    struct Case {
        const char* name;
        std::string answers;
        bool said_changed;
    };
    const std::vector<Case> cases{
        {"new firmware", "Maker,Unit,SN7,v1.1,CAL=FACTORY", true},
        {"recalibrated", "Maker,Unit,SN7,v1.0,CAL=USER", true},
        {"another unit", "Maker,Unit,SN9,v1.0,CAL=FACTORY", true},
        {"another model", "Maker,Other,SN7,v1.0,CAL=FACTORY", false},
        {"a number", "1.0E-03", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the peer, whose thread answers with them until it ends.
        std::string identity = own;
        std::mutex m;
        PtyPeer peer;
        TamsoSession sess(peer.path());
        peer.set_responder([&](const std::string& cmd) {
            std::lock_guard<std::mutex> g(m);
            return std::optional<std::string>((cmd == "*IDN?" ? identity : "re:" + cmd) + "\n");
        });
        ASSERT_EQ(sess.query("*IDN?", 2.0), own);
        {
            std::lock_guard<std::mutex> g(m);
            identity = c.answers;
        }
        peer.send("a line nobody asked for\n");
        sync_reader(peer, sess);
        peer.clear_commands();
        try {
            (void)sess.query(":READ1?", 0.5);
            ADD_FAILURE() << "answered out of step";
        } catch (const TimeoutError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.find("identity changed") != std::string::npos, c.said_changed) << text;
            if (c.said_changed) {
                EXPECT_THAT(text, HasSubstr(c.answers));
            }
        }
        EXPECT_EQ(sess.changed_identity(), c.said_changed ? c.answers : std::string());
        EXPECT_FALSE(sess.last_query_sent());
        EXPECT_THAT(peer.commands(), ElementsAre("*IDN?"));
        {
            std::lock_guard<std::mutex> g(m);
            identity = own;
        }
        EXPECT_EQ(sess.query(":READ1?", 5.0), "re::READ1?");
        EXPECT_EQ(sess.changed_identity(), "");
    }
}

TEST(SessionQuery, SilenceGivesTheTimeoutMessageAndReleasesTheLock) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    try {
        sess.query(":MEAS1:CURR?", 0.2);
        FAIL() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "No response to: :MEAS1:CURR?");
    }
    EXPECT_FALSE(sess.lock().locked());
    // The late answer waits in the queue and the next query drops it.
    peer.send("late\n");
    sync_reader(peer, sess);
    peer.set_responder(answer_with("on time\n"));
    EXPECT_EQ(sess.query(":MEAS1:CURR?", 2.0), "on time");
}

TEST(SessionQuery, ZeroOrNoTimeoutMeansTheDefaultWait) {
    // An answer that comes after a second still arrives: a zero time-out is
    // not "do not wait".
    PtyPeer peer;
    TamsoSession sess(peer.path());
    peer.answer_in_steps({{1000, "slow\n"}});
    EXPECT_EQ(sess.query("A?", 0.0), "slow");
    EXPECT_EQ(sess.query("B?"), "slow");
}

TEST(SessionQuery, ConcurrentQueriesEachGetTheirOwnReply) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    peer.set_responder([](const std::string& cmd) {
        return std::optional<std::string>("re:" + cmd + "\n");
    });
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                std::string cmd = ":T" + std::to_string(t) + ":Q" + std::to_string(k) + "?";
                if (sess.query(cmd, 5.0) != "re:" + cmd) ++wrong;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(peer.commands().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(SessionQuery, WriteBlocksWhileAQueryWaits) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    peer.set_responder([](const std::string&) { return std::optional<std::string>(); });
    auto q = std::async(std::launch::async, [&] { return sess.query(":READ1?", 5.0); });
    ASSERT_TRUE(peer.wait_commands(1));
    EXPECT_TRUE(sess.lock().locked());
    auto w = std::async(std::launch::async, [&] { sess.write(":OUTP1 OFF"); });
    // The write cannot reach the line while the query holds the lock.
    EXPECT_FALSE(peer.wait_commands(2, 0.4));
    EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    peer.send("1.0,2.0\n");
    EXPECT_EQ(q.get(), "1.0,2.0");
    w.get();
    ASSERT_TRUE(peer.wait_commands(2));
    EXPECT_THAT(peer.commands(), ElementsAre(":READ1?", ":OUTP1 OFF"));
    EXPECT_FALSE(sess.lock().locked());
}

TEST(SessionQuery, StreamGetWithNothingWaitingGivesNoValue) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    EXPECT_FALSE(sess.stream_get().has_value());
    EXPECT_FALSE(sess.stream_get(0.01).has_value());
}

// ---- Open and close ------------------------------------------------------------

TEST(SessionOpen, BytesWaitingAtOpenAreDiscarded) {
    PtyPeer peer;
    peer.send("#before open\nstale reply\ngarbage without end");
    TamsoSession sess(peer.path());
    EXPECT_FALSE(sess.stream_get(0.3).has_value());
    peer.set_responder(answer_with("clean\n"));
    EXPECT_EQ(sess.query("*IDN?", 2.0), "clean");
}

// A port for the drain at open: reports `chunk` bytes waiting on each of
// its first `passes` checks (forever when negative), then nothing.
struct ChattyPort {
    std::size_t chunk;
    int passes;
    int checks = 0;
    std::size_t asked = 0;
    std::size_t in_waiting() {
        ++checks;
        return (passes < 0 || checks <= passes) ? chunk : 0;
    }
    std::string read(std::size_t n) {
        asked += n;
        return std::string(n, 'x');
    }
};

TEST(SessionOpen, DrainAtOpenIsBounded) {
    struct Case {
        const char* label;
        ChattyPort port;
        detail::DrainBounds bounds;
        std::size_t drained;
        int checks;
    };
    const std::vector<Case> cases = {
        {"a quiet device: one check", {4096, 0}, {1 << 20, 60.0, 0.0}, 0, 1},
        {"everything waiting is taken, then a check finds nothing", {4096, 3}, {1 << 20, 60.0, 0.0}, 3 * 4096, 4},
        {"a device that never stops: the byte bound, exactly", {4096, -1}, {10000, 60.0, 0.0}, 10000, 3},
        {"a trickle that never stops: the time bound", {1, -1}, {1 << 20, 0.05, 0.005}, 0, 0},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t got = detail::drain_pending(c.port, c.bounds);
        EXPECT_EQ(got, c.port.asked);
        if (c.checks > 0) {
            EXPECT_EQ(got, c.drained);
            EXPECT_EQ(c.port.checks, c.checks);
        } else {
            // Ended by the clock, well before the byte bound.
            EXPECT_GT(got, 0u);
            EXPECT_LT(got, c.bounds.max_bytes);
        }
    }
    // The session's own bounds.
    EXPECT_EQ(TamsoSession::OPEN_DRAIN.max_bytes, 1024u * 1024u);
    EXPECT_EQ(TamsoSession::OPEN_DRAIN.max_s, 2.0);
    EXPECT_EQ(TamsoSession::OPEN_DRAIN.pause_s, 0.02);
}

TEST(SessionOpen, MissingPortThrowsPortErrorAndLeavesNoThread) {
    const int before = thread_count();
    EXPECT_THROW(TamsoSession("/dev/tamso-no-such-port"), PortError);
    try {
        TamsoSession s("/dev/tamso-no-such-port");
    } catch (const PortError& e) {
        EXPECT_THAT(e.what(), HasSubstr("/dev/tamso-no-such-port"));
    }
    EXPECT_EQ(thread_count_settled_at(before), before);
}

TEST(SessionOpen, SecondSessionOnTheSamePortIsBusy) {
    PtyPeer peer;
    {
        TamsoSession first(peer.path());
        const int before = thread_count();
        try {
            TamsoSession second(peer.path());
            FAIL() << "second open succeeded";
        } catch (const PortError& e) {
            EXPECT_THAT(e.what(), HasSubstr("busy"));
            EXPECT_THAT(e.what(), HasSubstr(peer.path()));
        }
        EXPECT_EQ(thread_count_settled_at(before), before);
        // The first session is unharmed.
        peer.set_responder(answer_with("first\n"));
        EXPECT_EQ(first.query("*IDN?", 2.0), "first");
    }
    // Once closed, the port can be opened again.
    TamsoSession again(peer.path());
    peer.set_responder(answer_with("again\n"));
    EXPECT_EQ(again.query("*IDN?", 2.0), "again");
}

TEST(SessionOpen, SerialPortRefusesASecondOpenerToo) {
    PtyPeer peer;
    SerialPort a(peer.path(), 4000000, 0.1);
    EXPECT_THROW(SerialPort(peer.path(), 4000000, 0.1), PortError);
    a.close();
    SerialPort b(peer.path(), 115200, 0.1);
    EXPECT_TRUE(b.is_open());
}

TEST(SessionClose, CloseWakesAReadBlockedOnThePort) {
    PtyPeer peer;
    // Without the wake-up this read would wait out its 30 s time-out.
    SerialPort port(peer.path(), 4000000, 30.0);
    std::vector<char> buf(64);
    auto blocked = std::async(std::launch::async, [&]() -> std::size_t {
        try {
            return port.read_some(buf.data(), buf.size());
        } catch (const PortError&) {
            return 0;  // closed before the read began
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block
    port.close();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "close did not end the blocked read";
    EXPECT_EQ(blocked.get(), 0u);
    EXPECT_THROW(port.read_some(buf.data(), buf.size()), PortError);
}

TEST(SessionClose, ACloseWhileTheReaderWaitsFreesThePortForTheNextSession) {
    PtyPeer peer;
    TamsoSession first(peer.path());
    peer.set_responder(answer_with("first\n"));
    ASSERT_EQ(first.query("*IDN?", 5.0), "first");
    // The reader spends its life blocked in a read: give it a moment to be
    // back there, so that the close lands on a read in progress. (On a busy
    // machine the close may come earlier; the test then still passes.)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first.close();
    // The reader lets go of the port as soon as the close wakes it, long
    // before `first` is destroyed: a reconnect meanwhile must not find the
    // port busy. (Retried only until the reader has let go.)
    std::unique_ptr<TamsoSession> second;
    std::string last_error;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!second && std::chrono::steady_clock::now() < give_up) {
        try {
            second = std::make_unique<TamsoSession>(peer.path());
        } catch (const PortError& e) {
            last_error = e.what();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(second) << last_error;
    peer.set_responder(answer_with("here\n"));
    EXPECT_EQ(second->query("*IDN?", 5.0), "here");
}

TEST(SerialLayer, PollTimeOutsRoundUpToWholeMilliseconds) {
    const std::vector<std::pair<double, int>> cases = {
        {0.0, 0},          {-1.0, 0},      {std::nan(""), 0}, {1e-7, 1},  {0.0004, 1},
        {0.001, 1},        {0.0011, 2},    {0.5, 500},        {2.0, 2000}, {1e12, 86400000},
        {std::numeric_limits<double>::infinity(), 86400000},
    };
    for (const auto& [s, ms] : cases) EXPECT_EQ(detail::poll_timeout_ms(s), ms) << s;
}

TEST(SerialLayer, WaitingForBytesLeavesThemAndEndsOnClose) {
    PtyPeer peer;
    SerialPort port(peer.path(), 4000000, 30.0);
    std::vector<char> buf(64);
    const auto now = [] { return std::chrono::steady_clock::now(); };
    // Nothing waiting: a deadline already passed returns at once, empty.
    EXPECT_EQ(port.read_some(buf.data(), buf.size(), now()), 0u);
    EXPECT_FALSE(port.wait_readable(0.01));
    peer.send("abc\n");
    ASSERT_TRUE(port.wait_readable(5.0));
    // The wait took nothing: the bytes are all still there.
    ASSERT_TRUE(port.wait_readable(5.0));
    EXPECT_EQ(std::string(buf.data(), port.read_some(buf.data(), buf.size(), now())), "abc\n");
    EXPECT_EQ(port.read_some(buf.data(), buf.size(), now()), 0u);
    // A wait blocked on the port ends when it is closed.
    auto blocked = std::async(std::launch::async, [&] {
        try {
            return port.wait_readable(30.0);
        } catch (const PortError&) {
            return false;  // closed before the wait began
        }
    });
    port.close();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "close did not end the wait";
    EXPECT_FALSE(blocked.get());
    EXPECT_THROW(port.wait_readable(0.01), PortError);
}

TEST(SessionClose, CloseTwiceIsHarmlessAndLaterCallsFail) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    sess.close();
    EXPECT_NO_THROW(sess.close());
    EXPECT_THROW(sess.write("*RST"), PortError);
    EXPECT_THROW(sess.query("*IDN?", 0.2), PortError);
    EXPECT_FALSE(sess.lock().locked());
}

TEST(SessionClose, CloseEndsAQueryWaitingOnASilentInstrumentAtOnce) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    // Without the wake-up the query would wait out its 60 s.
    auto q = std::async(std::launch::async, [&] { return sess.query(":CAL1:REZERO", 60.0); });
    ASSERT_TRUE(peer.wait_commands(1));
    sess.close();  // returns without waiting for the query
    ASSERT_EQ(q.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the close did not end the waiting query";
    // A time-out when the close found the query waiting; a port error when
    // it came between the command and the wait (a busy machine).
    try {
        q.get();
        ADD_FAILURE() << "the query did not fail";
    } catch (const TimeoutError&) {
    } catch (const PortError&) {
    }
    EXPECT_FALSE(sess.lock().locked());
}

// A stop from outside ends the query waiting at that moment and no other: a
// query begun afterwards, such as the teardown's, waits for its reply as
// usual, and so does one after an interrupt with nothing in flight.
TEST(SessionInterrupt, EndsTheQueryInFlightOnly) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    peer.set_responder([](const std::string&) { return std::optional<std::string>(); });
    // Without the wake-up the query would wait out its 60 s.
    auto on_line = std::async(std::launch::async, [&] { return sess.query(":READ1?", 60.0); });
    ASSERT_TRUE(peer.wait_commands(1));
    sess.interrupt();
    ASSERT_EQ(on_line.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    try {
        on_line.get();
        ADD_FAILURE() << "not interrupted";
    } catch (const QueryInterrupted& e) {
        EXPECT_STREQ(e.what(), "No response to: :READ1? (the wait was interrupted)");
    }
    EXPECT_TRUE(sess.last_query_timed_out());  // the teardown keeps its questions short
    EXPECT_FALSE(sess.lock().locked());

    // Begun after the interrupt: answered, late as the answer is.
    peer.answer_in_steps({{300, "0\n"}});
    EXPECT_EQ(sess.query(":OUTP1?", 10.0), "0");
    sess.interrupt();  // with nothing in flight
    peer.answer_in_steps({{300, "1\n"}});
    EXPECT_EQ(sess.query(":OUTP2?", 10.0), "1");
    EXPECT_FALSE(sess.last_query_timed_out());
    EXPECT_THAT(peer.commands(), ElementsAre(":READ1?", ":OUTP1?", ":OUTP2?"));
}

// A stopped run's hold: first its writes are refused (an output off still
// goes out) while questions are answered, then its questions too; nothing
// refused reaches the port, and the session says nothing of the instrument
// for a refused command.
TEST(SessionHold, RefusesWritesThenQueriesButNeverAnOutputOff) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    peer.set_responder(answer_with("1\n"));
    auto refused = [](const std::function<void()>& send) {
        try {
            send();
        } catch (const QueryInterrupted& e) {
            return std::string(e.what());
        }
        return std::string("sent");
    };
    sess.hold_writes();
    EXPECT_TRUE(sess.holding_writes());
    EXPECT_EQ(refused([&] { sess.write(":OUTP1 ON"); }), "Not sent: :OUTP1 ON (the run was stopped)");
    EXPECT_EQ(sess.query(":OUTP1?", 5.0), "1");
    sess.write_off(":OUTP1 OFF");
    sess.refuse_commands();
    EXPECT_EQ(refused([&] { sess.query(":READ1?", 5.0); }), "Not sent: :READ1? (the run was stopped)");
    EXPECT_EQ(refused([&] { sess.write(":SOUR1:VOLT 1"); }), "Not sent: :SOUR1:VOLT 1 (the run was stopped)");
    EXPECT_FALSE(sess.last_query_timed_out());
    sess.write_off(":OUTP2 OFF");
    // A later hold of the writes alone does not open the queries again.
    sess.hold_writes();
    EXPECT_EQ(refused([&] { sess.query(":READ1?", 5.0); }), "Not sent: :READ1? (the run was stopped)");
    sess.accept_commands();
    EXPECT_FALSE(sess.holding_writes());
    sess.write(":SOUR1:VOLT 0");
    EXPECT_EQ(sess.query(":OUTP2?", 5.0), "1");
    ASSERT_TRUE(peer.wait_commands(5));
    EXPECT_THAT(peer.commands(), ElementsAre(":OUTP1?", ":OUTP1 OFF", ":OUTP2 OFF", ":SOUR1:VOLT 0", ":OUTP2?"));
    EXPECT_FALSE(sess.lock().locked());
}

TEST(SessionClose, DestroyingTheSessionEndsTheReader) {
    PtyPeer peer;
    const int before = thread_count();
    {
        TamsoSession sess(peer.path());
        EXPECT_EQ(thread_count_settled_at(before + 1), before + 1);
    }
    EXPECT_EQ(thread_count_settled_at(before), before);
}

TEST(SessionVanish, PortVanishesMidSession) {
    const int before = thread_count();
    auto peer = std::make_unique<PtyPeer>();
    auto sess = std::make_unique<TamsoSession>(peer->path());
    // One write, so that the reader takes both lines in before the port goes.
    peer->send("#queued before\n#last\n");
    ASSERT_EQ(sess->stream_get(2.0).value_or(""), "#queued before");
    peer->vanish();
    // A line queued before the failure can still be taken.
    EXPECT_EQ(sess->stream_get(2.0).value_or(""), "#last");
    // Later queries fail at their send or by their time-out, and never hang.
    for (int k = 0; k < 2; ++k) {
        try {
            sess->query("*IDN?", 0.3);
            ADD_FAILURE() << "query answered on a vanished port";
        } catch (const PortError&) {
        } catch (const TimeoutError&) {
        }
    }
    sess.reset();
    peer.reset();
    EXPECT_EQ(thread_count_settled_at(before), before);
}

// ---- Port discovery ------------------------------------------------------------

TEST(PortDiscovery, AutoDetectUsesTheInjectedListing) {
    struct Restore {
        ~Restore() { set_port_lister({}); }
    } restore;
    set_port_lister([] {
        return std::vector<PortInfo>{
            {"/dev/ttyS0", std::nullopt, std::nullopt, std::nullopt, "serial"},
            {"/dev/ttyUSB0", 0x0403, 0x6001, std::string("FT1"), "other board"},
            {"/dev/ttyACM3", TAMSO_USB_VID, 0x0483, std::string("123"), "first unit"},
            {"/dev/ttyACM1", TAMSO_USB_VID, 0x0483, std::string("456"), "second unit"},
        };
    });
    EXPECT_EQ(auto_detect_port().value_or(""), "/dev/ttyACM3");
    EXPECT_EQ(list_ports().size(), 4u);

    set_port_lister([] {
        return std::vector<PortInfo>{
            {"/dev/ttyS0", std::nullopt, std::nullopt, std::nullopt, ""},
            {"/dev/ttyUSB0", 0x0403, 0x6001, std::nullopt, ""},
        };
    });
    EXPECT_FALSE(auto_detect_port().has_value());

    set_port_lister([] { return std::vector<PortInfo>{}; });
    EXPECT_FALSE(auto_detect_port().has_value());
}

TEST(PortDiscovery, RealListingNeverNamesAnEmptyDevice) {
    set_port_lister({});
    for (const PortInfo& p : list_ports()) EXPECT_FALSE(p.device.empty());
}

// ---- Queue and lock ------------------------------------------------------------

TEST(LineQueue, FirstInFirstOutAcrossThreads) {
    detail::LineQueue q;
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.try_get().has_value());
    EXPECT_FALSE(q.get(0.01).has_value());
    q.put("a");
    q.put("b");
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.try_get().value_or(""), "a");
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        q.put("c");
    });
    EXPECT_EQ(q.get(5.0).value_or(""), "b");
    EXPECT_EQ(q.get(5.0).value_or(""), "c");  // waits for the producer
    producer.join();
    EXPECT_TRUE(q.empty());
}

TEST(SessionLock, TellsWhetherItIsHeld) {
    detail::SessionLock l;
    EXPECT_FALSE(l.locked());
    l.lock();
    EXPECT_TRUE(l.locked());
    std::atomic<bool> other{true};
    std::thread t([&] { other = l.try_lock(); });
    t.join();
    EXPECT_FALSE(other.load());
    l.unlock();
    EXPECT_FALSE(l.locked());
    EXPECT_TRUE(l.try_lock());
    EXPECT_TRUE(l.locked());
    l.unlock();
}

// ---- A reply owed by a query that ended without it ---------------------------------

namespace {

const char* const IDENTITY = "Maker,Unit,SN7,v1.0";
const char* const LATE_READING = "-9.96E-01,-9.96E-05";

// When the late answer to the cut reading comes.
enum class Late {
    before_next,   // before the next query begins
    while_settling,  // on its own, while the next query is under way
    behind_next,   // held by a unit that answers in order: in front of the next answer it sends
};

struct OwedCase {
    const char* name;
    Late late;
    // How the reading ended without its reply.
    bool woken;  // a stop's wake once overdue (else its own time-out)
};

// A unit that answers in order: a reading it is still busy with is answered
// before anything asked after it, or on a timer. Its state is shared with
// the responder, since the peer's reader may still be in a call of it while
// the test's objects go.
class InOrderUnit {
public:
    explicit InOrderUnit(PtyPeer& peer) : peer_(peer), state_(std::make_shared<State>()) {
        peer_.set_responder([st = state_](const std::string& cmd) -> std::optional<std::string> {
            std::lock_guard<std::mutex> g(st->m);
            if (cmd == ":READ1?") {
                st->held = std::string(LATE_READING) + "\n";
                return std::nullopt;
            }
            std::string out = st->held;
            st->held.clear();
            if (cmd == "*IDN?") return out + IDENTITY + "\n";
            if (cmd == ":OUTP1?") return out + "0\n";
            if (cmd == ":OUTP2?") return out + "1\n";
            if (cmd == ":SYST:TEMP?") return out + "41.58\n";
            return out.empty() ? std::nullopt : std::optional<std::string>(out);
        });
    }
    // Sends the held reading now, on its own.
    void release() {
        std::string out;
        {
            std::lock_guard<std::mutex> g(state_->m);
            out.swap(state_->held);
        }
        if (!out.empty()) peer_.send(out);
    }

private:
    struct State {
        std::mutex m;
        std::string held;
    };
    PtyPeer& peer_;
    std::shared_ptr<State> state_;
};

// A unit that has given the session its identity and then leaves a
// reading unanswered: the line owes that reply.
void fall_silent_owing_a_reading(PtyPeer& peer, TamsoSession& sess) {
    peer.set_responder(answer_with(std::string(IDENTITY) + "\n"));
    ASSERT_EQ(sess.query("*IDN?", 5.0), IDENTITY);
    peer.set_responder([](const std::string&) { return std::optional<std::string>(); });
    EXPECT_THROW(sess.query(":READ1?", 0.2, 0.0), TimeoutError);
}

class SessionOwedReply : public ::testing::TestWithParam<OwedCase> {};

}  // namespace

// The reading's late answer "-9.96E-01,-9.96E-05" is never taken as the
// answer of the questions after it, whenever it comes: each gets its own.
TEST_P(SessionOwedReply, ALateReplyIsNeverTakenForTheNextQuery) {
    const OwedCase& c = GetParam();
    PtyPeer peer;
    InOrderUnit unit(peer);
    TamsoSession sess(peer.path());
    ASSERT_EQ(sess.query("*IDN?", 5.0), IDENTITY);

    // The reading ends without its reply.
    if (c.woken) {
        auto reading = std::async(std::launch::async, [&] { return sess.query(":READ1?", 60.0, 0.0); });
        ASSERT_TRUE(peer.wait_commands(2));
        sess.stop_when_overdue();
        EXPECT_THROW(reading.get(), QueryInterrupted);
        sess.accept_commands();  // the teardown's questions follow
    } else {
        EXPECT_THROW(sess.query(":READ1?", 0.2, 0.0), TimeoutError);
    }
    EXPECT_EQ(sess.owed_replies(), 1u);

    std::future<void> releasing;
    switch (c.late) {
        case Late::before_next:
            unit.release();
            sync_reader(peer, sess);
            break;
        case Late::while_settling:
            // On its own, whether the next query is still waiting for it or
            // has already moved on to bring the line back in step.
            releasing = std::async(std::launch::async, [&] {
                peer.wait_commands(3, 0.3);
                unit.release();
            });
            break;
        case Late::behind_next:
            break;
    }
    EXPECT_EQ(sess.query(":OUTP1?", 5.0), "0");
    if (releasing.valid()) releasing.get();
    EXPECT_EQ(sess.query(":SYST:TEMP?", 5.0), "41.58");
    EXPECT_EQ(sess.query(":OUTP2?", 5.0), "1");
    EXPECT_EQ(sess.owed_replies(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, SessionOwedReply,
    ::testing::Values(OwedCase{"TimedOutBeforeNext", Late::before_next, false},
                      OwedCase{"TimedOutWhileSettling", Late::while_settling, false},
                      OwedCase{"TimedOutBehindNext", Late::behind_next, false},
                      OwedCase{"WokenBeforeNext", Late::before_next, true},
                      OwedCase{"WokenWhileSettling", Late::while_settling, true},
                      OwedCase{"WokenBehindNext", Late::behind_next, true}),
    [](const ::testing::TestParamInfo<OwedCase>& i) { return std::string(i.param.name); });

// A unit that stays silent: the next question is not sent on a line that
// still owes a reply (its answer could not be told from the late one); it
// fails as unanswered, and the session is back in step once the unit
// answers again.
TEST(SessionOwedReply, ASilentUnitIsNotAskedOnALineOutOfStep) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    ASSERT_NO_FATAL_FAILURE(fall_silent_owing_a_reading(peer, sess));
    try {
        sess.query(":OUTP1?", 0.3);
        ADD_FAILURE() << "answered";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "No response to: :OUTP1?");
    }
    EXPECT_TRUE(sess.last_query_timed_out());
    peer.set_responder([](const std::string& cmd) {
        return std::optional<std::string>(cmd == "*IDN?" ? std::string(IDENTITY) + "\n" : "1\n");
    });
    EXPECT_EQ(sess.query(":OUTP1?", 5.0), "1");
    EXPECT_EQ(sess.owed_replies(), 0u);
    EXPECT_THAT(peer.commands(), ElementsAre("*IDN?", ":READ1?", "*IDN?", "*IDN?", ":OUTP1?"));
}

// ---- A stop that waits for the unit --------------------------------------------------

// The query under way when a stop comes keeps a reply that comes before it
// is overdue; one the unit leaves unanswered is cut once overdue, and the
// session then refuses further questions until the teardown takes over.
TEST(SessionWake, KeepsAReplyStillComingAndCutsOnlyAnOverdueOne) {
    PtyPeer peer;
    InOrderUnit unit(peer);
    TamsoSession sess(peer.path());
    // A reading that needs longer than the test: the stop cannot cut it.
    // (Short enough that a stop which cut it would fail here, not hang.)
    auto reading = std::async(std::launch::async, [&] { return sess.query(":READ1?", 20.0, 15.0); });
    ASSERT_TRUE(peer.wait_commands(1));
    sess.stop_when_overdue();
    unit.release();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(reading.get(), LATE_READING);
    EXPECT_FALSE(sess.last_query_timed_out());
    // Still under the stop, the next question is answered too.
    EXPECT_EQ(sess.query(":OUTP2?", 10.0), "1");

    // A reading the unit never answers, needing no time of its own: cut.
    peer.set_responder([](const std::string&) { return std::optional<std::string>(); });
    auto silent = std::async(std::launch::async, [&] { return sess.query(":READ2?", 10.0, 0.0); });
    ASSERT_EQ(silent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_THROW(silent.get(), QueryInterrupted);
    EXPECT_TRUE(sess.last_query_timed_out());
    try {
        sess.query(":SYST:ERR?", 10.0);
        ADD_FAILURE() << "sent";
    } catch (const QueryInterrupted& e) {
        EXPECT_STREQ(e.what(), "Not sent: :SYST:ERR? (the run was stopped)");
    }
    sess.accept_commands();
    EXPECT_EQ(sess.owed_replies(), 1u);
}

// What a reading needs follows the settings the drivers sent, as the
// read-time model's table gives it (figures as its cost line shows them).
TEST(SessionWake, AReadingsOwnTimeFollowsTheSettingsSent) {
    PtyPeer peer;
    peer.set_responder([](const std::string& cmd) {
        return cmd == ":SYST:LFR?" ? std::optional<std::string>("60\n") : std::nullopt;
    });
    auto sess = std::make_shared<TamsoSession>(peer.path());
    DriverVSMU ch1(sess, 1), ch2(sess, 2);
    struct Row {
        const char* name;
        std::function<void()> send;
        double ch1_s, ch2_s, tolerance_s;
    };
    const double ms = 0.0005, cs = 0.005;  // the table's last digit
    const std::vector<Row> rows{
        {"unknown: NPLC 1, autozero on, 50 Hz", [] {}, 0.120, 0.120, ms},
        {"NPLC 10 on channel 1 only", [&] { ch1.set_nplc(10); }, 1.02, 0.120, cs},
        {"NPLC 100 on channel 1", [&] { ch1.set_nplc(100); }, 10.02, 0.120, cs},
        {"autozero off, instrument-wide", [&] { ch2.set_autozero(false); }, 6.00, 0.061, cs},
        {"60 Hz read back", [&] { EXPECT_EQ(ch2.get_line_frequency(), 60); }, 5.00, 0.050, cs},
        {"NPLC 25 and autozero on at 60 Hz", [&] { ch1.set_nplc(25); ch1.set_autozero(true); }, 2.10, 0.103, cs},
        {"NPLC 0.025 and 0.1 at 60 Hz", [&] { ch1.set_nplc(0.025); ch2.set_nplc(0.1); }, 0.022, 0.028, ms},
        {"50 Hz sent", [&] { ch1.set_line_frequency(50); }, 0.0225, 0.030, ms},
        {"NPLC 10 at 50 Hz", [&] { ch2.set_nplc(10); }, 0.0225, 1.02, cs},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.send();
        EXPECT_NEAR(ch1.reading_time_s(), r.ch1_s, r.tolerance_s);
        EXPECT_NEAR(ch2.reading_time_s(), r.ch2_s, r.tolerance_s);
    }
}

// A reading's wait is never shorter than the reading itself and the margin:
// at NPLC 100 with autozero at 50 Hz (10.02 s) the default 10 s would cut
// every reading.
TEST(SessionWaits, AReadingIsWaitedForAsLongAsItTakes) {
    PtyPeer peer;
    auto sess = std::make_shared<TamsoSession>(peer.path());
    DriverVSMU ch1(sess, 1);
    ch1.set_line_frequency(50);
    ch1.set_autozero(true);
    ch1.set_nplc(100);
    peer.set_responder(answer_with("1.0E+00\n"));
    EXPECT_EQ(ch1.get_voltage(), 1.0);  // no time of its own: the caller's wait
    EXPECT_DOUBLE_EQ(sess->last_query_wait_s(), TamsoSession::DEFAULT_TIMEOUT_S);
    peer.set_responder([](const std::string&) { return std::optional<std::string>(); });
    auto reading = std::async(std::launch::async, [&] { return ch1.read_iv(); });
    ASSERT_TRUE(peer.wait_commands(5));
    EXPECT_NEAR(sess->last_query_wait_s(), 10.02 + TamsoSession::OVERDUE_MARGIN_S, 0.005);
    sess->interrupt();
    EXPECT_THROW(reading.get(), QueryInterrupted);

    // Shown with a short default: NPLC 2 at 50 Hz takes 0.22 s; the unit
    // answers after 0.5 s, past the default and within the reading's wait.
    struct Restore {
        ~Restore() { detail::set_default_reply_s(std::nullopt); }
    } restore;
    detail::set_default_reply_s(0.2);
    peer.set_responder(answer_with(std::string(IDENTITY) + "\n"));
    ASSERT_EQ(sess->query("*IDN?"), IDENTITY);  // the unit's reading is owed: back in step through it
    ch1.set_nplc(2);
    peer.answer_in_steps({{500, "2.0E-01,2.0E-04\n"}});
    EXPECT_EQ(ch1.read_iv().first, 0.2);
    EXPECT_EQ(sess->owed_replies(), 0u);
}

// A line still out of step when a stop comes: the question that would
// bring it back is not asked (a stop asks nothing new), and the stop is
// seen at once, as it is while the line waits for a reply the unit owes.
TEST(SessionWake, ALineOutOfStepUnderAStopAsksNothing) {
    PtyPeer peer;
    TamsoSession sess(peer.path());
    ASSERT_NO_FATAL_FAILURE(fall_silent_owing_a_reading(peer, sess));
    sess.stop_when_overdue();
    EXPECT_THROW(sess.query(":SYST:ERR?", 90.0), QueryInterrupted);
    EXPECT_FALSE(sess.last_query_sent());
    EXPECT_THROW(sess.query(":OUTP1?", 600.0), QueryInterrupted);  // refused
    sess.accept_commands();
    EXPECT_THAT(peer.commands(), ElementsAre("*IDN?", ":READ1?"));
}

// A stop while the next question waits for a reading the unit still owes:
// seen at once (not when the reading would be overdue), and the question
// itself never goes out.
TEST(SessionWake, AStopWhileWaitingForAnOwedReplyIsSeenAtOnce) {
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "interrupt" : "stop_when_overdue");
        PtyPeer peer;
        TamsoSession sess(peer.path());
        peer.set_responder(answer_with(std::string(IDENTITY) + "\n"));
        ASSERT_EQ(sess.query("*IDN?", 5.0), IDENTITY);
        peer.set_responder([](const std::string&) { return std::optional<std::string>(); });
        // A long reading cut from outside: its reply may come for a minute.
        auto reading = std::async(std::launch::async, [&] { return sess.query(":READ1?", 60.0, 60.0); });
        ASSERT_TRUE(peer.wait_commands(2));
        sess.interrupt();
        EXPECT_THROW(reading.get(), QueryInterrupted);
        ASSERT_EQ(sess.owed_replies(), 1u);
        auto next = std::async(std::launch::async, [&] { return sess.query(":SYST:TEMP?", 30.0); });
        // Well inside the wait for the owed reading.
        EXPECT_EQ(next.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        const auto stopped = std::chrono::steady_clock::now();
        if (hard)
            sess.interrupt();
        else
            sess.stop_when_overdue();
        ASSERT_EQ(next.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count(), 2.0);
        EXPECT_THROW(next.get(), QueryInterrupted);
        EXPECT_FALSE(sess.last_query_sent());
        sess.accept_commands();
        EXPECT_THAT(peer.commands(), ElementsAre("*IDN?", ":READ1?"));
    }
}

// A zero-current search takes as long as it is allowed: a stop waits for
// it, and keeps the answer the unit gives 1.5 s later.
TEST(SessionWake, AStopKeepsTheSearchUnderWay) {
    PtyPeer peer;
    auto sess = std::make_shared<TamsoSession>(peer.path());
    DriverVSMU ch1(sess, 1);
    peer.answer_in_steps({{1500, "1.0E-01,1.0E-12,1.0E+04,12,1500,OK\n"}});
    auto search = std::async(std::launch::async, [&] { return ch1.measure_vsense(0.0, -2.0, 2.0, 5.0); });
    ASSERT_TRUE(peer.wait_commands(1));
    sess->stop_when_overdue();
    ASSERT_EQ(search.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const VsenseResult r = search.get();
    EXPECT_EQ(r.status, "OK");
    EXPECT_DOUBLE_EQ(sess->last_query_wait_s(), 5.0);  // the search's own wait, no longer
    sess->accept_commands();
}
