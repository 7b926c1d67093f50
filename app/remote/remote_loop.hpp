// The endpoint's event loop for one start: it accepts connections, keeps
// them within the connection bound (closing one in the room's order for a
// newcomer, turning newcomers away when every place is a token holder's),
// runs each connection's HTTP session, and once told to go answers what it
// owes for at most DRAIN_S before it ends.
#pragma once

#include <utility>  // before Asio, whose awaitable uses std::exchange

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "remote/remote_bridge.hpp"
#include "remote/remote_http.hpp"

namespace tamso {

// Longest the endpoint, once told to go, keeps on to answer the requests it
// has read: a wait is woken at once; a call waiting for the window's thread
// cannot be answered while that thread is the one turning it off.
inline constexpr double DRAIN_S = 1.0;

// One open connection, as the accept loop counts it. The entry owns the
// connection's stream, so what the bound reads of it (its socket, open or
// not) is the connection's own, never a descriptor number that a newcomer
// may have been given since the stream closed its socket.
struct Conn : Connection {
    using Connection::Connection;
    std::uint64_t looked = 0;       // the last room-making that read its socket
    std::uint64_t passed_over = 0;  // the last room-making that passed it over, its bytes unknown
    bool closed = false;       // closed to make room; no longer counted
};

struct Loop final : SessionHost {
    Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Listens on `endpoint`; false when it cannot (the port in use, the
    // address not this PC's). Then run() serves on the calling thread.
    bool listen(const boost::asio::ip::tcp::endpoint& endpoint);
    unsigned short port() const;
    // Serves until the loop ends; one handler's failure does not end it.
    void run();
    // From another thread: no newcomer from here; the requests read are
    // answered (a wait is told that the endpoint goes), for at most DRAIN_S,
    // then run() returns.
    void go();

    Served& served() override { return served_; }
    bool stopping() const override { return going; }
    void answer_owed() override { ++owed; }
    void answer_given() override;
    // Once told to go, the loop ends as soon as it owes no answer.
    void end_when_answered();

    Served served_;
    // Outlive the loop: a connection suspended in it leaves its entry when
    // the loop drops it.
    std::list<Conn> conns;         // oldest first; the loop's thread only
    std::size_t open = 0;          // entries not closed
    std::size_t bound = 1;
    std::size_t refusing = 0;      // newcomers being told that there is no room
    std::uint64_t accepted = 0;    // connections taken so far
    std::uint64_t room_made = 0;   // newcomers room was looked for
    std::size_t owed = 0;          // requests read and not yet answered
    std::atomic<bool> going{false};  // told to go
    // Declared before the rest so that it goes after them: the calls still
    // suspended in it are dropped while everything they name still exists.
    boost::asio::io_context ioc{1};
    CallThreads calls;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    std::optional<boost::asio::steady_timer> drain;  // the end of the drain, once told to go
};

}  // namespace tamso
