#include "remote/remote_loop.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "remote/remote_gate.hpp"
#include "remote/remote_room.hpp"
#include "remote/remote_server.hpp"
#include "remote/remote_tcp_info.hpp"

namespace tamso {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// How much of a connection's head the bound looks at before it closes it:
// a request line and the fields before the Authorization line fit in it.
constexpr std::size_t HEAD_PEEK_BYTES = 8192;
// Most connections looked into again for one newcomer (those looked into
// before, whose socket shows more since); then the one chosen goes.
constexpr int LOOKS_MAX = 64;

// A session's hold on its connection's entry. Passed to the session by
// value, so it lives in the session's frame from the moment the frame is
// made: whatever ends the session (its own end, the loop dropping it, even
// before it began), the entry and the stream it owns go with the frame,
// never after the loop.
class ConnEntry {
public:
    ConnEntry(Loop& L, std::list<Conn>::iterator it) : L_(&L), it_(it) {}
    ConnEntry(ConnEntry&& o) noexcept : L_(std::exchange(o.L_, nullptr)), it_(o.it_) {}
    ConnEntry(const ConnEntry&) = delete;
    ConnEntry& operator=(const ConnEntry&) = delete;
    ConnEntry& operator=(ConnEntry&&) = delete;
    ~ConnEntry() {
        if (!L_) return;
        if (!it_->closed) --L_->open;
        L_->conns.erase(it_);
    }
    Conn& operator*() const { return *it_; }
    Conn* operator->() const { return &*it_; }

private:
    Loop* L_;
    std::list<Conn>::iterator it_;
};

asio::awaitable<void> session(Loop& L, ConnEntry self) {
    if (self->closed) co_return;  // made room for another before it began
    auto serving = serve_connection(L, *self);
    co_await std::move(serving);
}

// What a connection has sent of its head: its session's unread bytes and
// what waits in its socket, read without taking it. `waiting` tells whether
// anything waits in the socket that the loop has not read.
std::string sent_so_far(Conn& c, bool& waiting) {
    std::string sent;
    if (c.unread) {
        const auto data = c.unread->data();
        sent.assign(static_cast<const char*>(data.data()), std::min<std::size_t>(data.size(), HEAD_PEEK_BYTES));
    }
    const std::size_t at = sent.size();
    waiting = false;
    auto& socket = c.stream.socket();
    if (at < HEAD_PEEK_BYTES && socket.is_open()) {
        sent.resize(HEAD_PEEK_BYTES);
        const ssize_t n = ::recv(socket.native_handle(), sent.data() + at, HEAD_PEEK_BYTES - at, MSG_PEEK | MSG_DONTWAIT);
        waiting = n > 0;
        sent.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    return sent;
}

// Makes room for one more connection at the bound: closes the first one in
// the order of first_to_go. Before a connection goes, its socket is read
// (without taking what waits in it), once for each newcomer: what it shows
// counts, so a token holder whose bytes the loop has not come to yet is seen
// as one, and bytes that came since the loop last read move its progress on.
// A connection the loop has seen nothing of is always read before it first
// goes (a token holder in a burst taken from the backlog is never closed
// unseen), which costs one read a connection in all; other reads are
// bounded by LOOKS_MAX a newcomer.
// One that seems silent, but whose socket has received bytes that neither
// it nor its session shows yet (read from the socket, on their way into the
// session), is passed over for this newcomer: what it sent is unknown, a
// token holder's request perhaps. Those closed before their request was
// refused are told to come back (503 with Retry-After). False when every
// connection is a token holder's.
bool make_room(Loop& L) {
    const std::uint64_t round = ++L.room_made;
    for (int again = 0;;) {
        const auto pick = first_to_go(
            L.conns.begin(), L.conns.end(),
            [round](const Conn& c) { return c.closed || c.passed_over == round ? nullptr : &c.room; },
            std::chrono::steady_clock::now());
        if (pick == L.conns.end()) return false;
        const bool unseen = pick->looked == 0 && pick->room.stage == HeadStage::silent;
        if (pick->room.stage != HeadStage::refused && pick->looked != round && (unseen || again < LOOKS_MAX)) {
            if (!unseen) ++again;
            pick->looked = round;
            const RoomView was = pick->room;
            bool waiting = false;
            const std::string sent = sent_so_far(*pick, waiting);
            if (sent.empty() && was.stage == HeadStage::silent && again < LOOKS_MAX) {
                const auto received = tcp_bytes_received(pick->stream.socket().native_handle());
                if (received && *received > 0) {
                    ++again;
                    pick->passed_over = round;
                    continue;
                }
            }
            pick->room.stage = advanced(pick->room.stage, head_stage(sent, L.served_.expected));
            if (waiting) pick->room.progress = std::max(pick->room.progress, last_progress(pick->stream.socket()));
            // It shows more than the loop had seen: choose again.
            if (pick->room.stage != was.stage || pick->room.progress != was.progress) continue;
        }
        pick->closed = true;
        --L.open;
        auto& socket = pick->stream.socket();
        if (pick->room.stage != HeadStage::refused && socket.is_open()) {
            // At once or not at all: a connection whose send buffer is full
            // is closed without it.
            boost::system::error_code ec;
            socket.non_blocking(true, ec);
            if (!ec) socket.send(asio::buffer(busy_answer()), 0, ec);
        }
        pick->stream.close();  // its session sees the read end and leaves
        return true;
    }
}

// Tells a newcomer that there is no room. The answer goes out at once (a new
// connection's send buffer takes it whole), and what the newcomer has sent
// by then is read away, so that the close that follows is an orderly one
// and the answer is not lost to a reset. The close then lingers as any
// other, but only for a few newcomers at a time, so that a flood of them
// holds no more descriptors than that: beyond those, the close is at once.
asio::awaitable<void> refuse_busy(Loop& L, tcp::socket socket) {
    boost::system::error_code ec;
    const std::string& answer = busy_answer();
    socket.non_blocking(true, ec);
    if (!ec) socket.write_some(asio::buffer(answer), ec);
    if (ec) co_return;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    char sink[16384];
    for (std::size_t drained = 0; drained < BODY_MAX_BYTES;) {
        const std::size_t n = socket.read_some(asio::buffer(sink), ec);
        if (ec) break;
        drained += n;
    }
    if (ec != asio::error::would_block || L.refusing >= lingering_most(L.bound)) co_return;
    ++L.refusing;
    struct Leave {
        Loop& L;
        ~Leave() { --L.refusing; }
    } leave{L};
    try {
        beast::tcp_stream stream(std::move(socket));
        auto closing = linger_close(stream, L.served_.idle_s);
        co_await std::move(closing);
    } catch (...) {
    }
}

asio::awaitable<void> accept_loop(Loop& L) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await L.acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (L.going || !L.acceptor->is_open()) co_return;
        if (ec) {
            // Out of descriptors or the like: breathe, then take the next.
            asio::steady_timer pause(L.ioc, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (L.open >= L.bound && !make_room(L)) {
            asio::co_spawn(L.ioc, refuse_busy(L, std::move(socket)), asio::detached);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        const auto progress = last_progress(socket);
        const auto self = L.conns.emplace(L.conns.end(), std::move(socket));
        self->room.progress = progress;
        self->room.number = ++L.accepted;
        ++L.open;
        asio::co_spawn(L.ioc, session(L, ConnEntry(L, self)), asio::detached);
    }
}

}  // namespace

bool Loop::listen(const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.emplace(ioc);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor.reset();
        return false;
    }
    asio::co_spawn(ioc, accept_loop(*this), asio::detached);
    return true;
}

unsigned short Loop::port() const { return acceptor->local_endpoint().port(); }

void Loop::run() {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (...) {
            // One handler's failure does not end the endpoint.
        }
    }
}

void Loop::go() {
    going = true;
    asio::post(ioc, [this] {
        boost::system::error_code ec;
        if (acceptor) acceptor->close(ec);
        drain.emplace(ioc, seconds(DRAIN_S));
        drain->async_wait([this](const boost::system::error_code&) { ioc.stop(); });
        end_when_answered();
    });
}

void Loop::answer_given() {
    --owed;
    end_when_answered();
}

void Loop::end_when_answered() {
    if (going && owed == 0 && !ioc.stopped()) ioc.stop();
}

}  // namespace tamso
