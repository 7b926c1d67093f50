// The HTTP session of one connection to the endpoint: it reads each request
// (its head first, through the token gate and the other checks, then its
// body), answers it as MCP over JSON-RPC, frames the answer, and ends the
// connection with an orderly close. The loop that took the connection owns
// it (remote_loop); the session tells it how far each head has come and
// which answers it owes.
#pragma once

#include <utility>  // before Asio, whose awaitable uses std::exchange

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/records.hpp"
#include "remote/remote_dispatch.hpp"
#include "remote/remote_room.hpp"

namespace tamso {

// What every connection of one start is served with.
struct Served {
    std::string expected;  // "Bearer " + the token: the only Authorization value that passes
    std::vector<std::string> allowed_hosts;
    double idle_s = 30.0;
    const Record* tools = nullptr;
    const std::set<std::string>* names = nullptr;
    std::optional<DispatchEnv> env;
};

// One connection as its session and the loop that took it share it: the
// stream, the bytes the session has read and not parsed yet, and how far its
// head has come.
struct Connection {
    explicit Connection(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)) {}
    boost::beast::tcp_stream stream;
    const boost::beast::flat_buffer* unread = nullptr;  // once its session runs
    RoomView room;
};

// The loop's side of the sessions it runs.
class SessionHost {
public:
    virtual Served& served() = 0;
    // Told to go: a request read from now on is answered that the endpoint
    // goes.
    virtual bool stopping() const = 0;
    // A request has been read: its answer is owed until answer_given().
    virtual void answer_owed() = 0;
    virtual void answer_given() = 0;

protected:
    ~SessionHost() = default;
};

// Serves the connection until it ends (its client closes it, it is silent
// past the idle time, the loop closes it, or the endpoint goes), then closes
// it in order.
boost::asio::awaitable<void> serve_connection(SessionHost& host, Connection& conn);

// Ends a connection after its last answer: what its client may still send is
// read away, a little of it and briefly, so that the close does not reset the
// connection and lose the answer at the client.
boost::asio::awaitable<void> linger_close(boost::beast::tcp_stream& stream, double idle_s);

// The whole answer, framed, to those turned away for want of room: 503 with
// Retry-After.
const std::string& busy_answer();

// When the connection last made progress, as its socket tells: the last
// bytes it received, or its handshake when it has received none. This counts
// the time a connection waited in the backlog before it was taken, and bytes
// that wait unread.
std::chrono::steady_clock::time_point last_progress(boost::asio::ip::tcp::socket& socket);

std::chrono::steady_clock::duration seconds(double s);

}  // namespace tamso
