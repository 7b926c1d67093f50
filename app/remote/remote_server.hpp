// The remote-control endpoint: one MCP endpoint over plain HTTP inside the
// bench program, turned on and off from the window's thread.
//
// While on, the endpoint serves "http://" + address + ":" + port + "/mcp" on
// its own thread ("mcp-server"); every request must carry the bearer token
// made at that start. What reads or touches the window goes to the window's
// thread through the GuiPost (at most GUI_TIMEOUT_S per call); a blocking
// wait runs on a thread of its own. Nothing here includes Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/remote_bench.hpp"
#include "remote/remote_tools.hpp"

namespace tamso {

inline constexpr int DEFAULT_PORT = 8765;
// Longest wait of a tool call for the window's thread.
inline constexpr double GUI_TIMEOUT_S = 15.0;
// Longest wait in start() for the server thread to come up.
inline constexpr double START_TIMEOUT_S = 5.0;
// Largest request body the endpoint reads (a full 20000-item sequence is
// about 3 MB).
inline constexpr std::size_t BODY_MAX_BYTES = 16u * 1024u * 1024u;
// Deepest nesting of arrays and objects a request body may hold.
inline constexpr int JSON_DEPTH_MAX = 64;
// A connection that has not sent a complete request within this is closed.
inline constexpr double IDLE_CLOSE_S = 30.0;
// Most connections held open at once, whatever the descriptor limit.
inline constexpr std::size_t CONNECTIONS_MAX = 1024;

// The process's descriptor limit (the soft one) as getrlimit gives it.
std::uint64_t descriptor_limit();
// How many connections the endpoint holds open at once: half the descriptor
// limit, at most CONNECTIONS_MAX, at least 1. The other half stays for the
// rest of the program, the run's files above all. At the bound a new
// connection closes another, in the order of first_to_go (remote_room):
// one that sent a fragment with no line end, one whose request was
// refused, one silent for longer than a client is before it speaks
// (SPEAKING_GRACE), a head of whole lines without the token, and last a
// connection silent within that grace (unless those are more than half the
// places: a flood that sends nothing, which then goes before the heads); of
// the last three, the one that has
// gone longest without progress first (what waits unread in its socket, and
// the time it waited in the backlog, count too). One whose whole
// Authorization line has matched the token is a token holder's and is never
// closed for a newcomer. Those closed before their request was answered,
// and newcomers when every connection is a token holder's, are answered 503
// with Retry-After.
std::size_t connection_bound(std::uint64_t descriptor_limit);

// Addresses this PC could serve on, LAN first, loopback last: the IPv4
// addresses (not 127.*) of the interfaces that are up, each once, then
// "127.0.0.1".
std::vector<std::string> local_ipv4();

class RemoteServer {
public:
    // Made on the window's thread; off until start().
    RemoteServer(RemoteBench& bench, RunRegistry& registry, GuiPost post);
    // Stops (without asking the bench to abort), leaves no thread.
    ~RemoteServer();
    RemoteServer(const RemoteServer&) = delete;
    RemoteServer& operator=(const RemoteServer&) = delete;

    // On the window's thread. Listens on host:port with a fresh token and
    // returns url(). Port 0 takes a free port, which url() then names.
    // Throws std::runtime_error with the operator's message: "remote control
    // is already on", or "could not listen on H:P -- is the port in use, or
    // the address not this PC's?".
    std::string start(const std::string& host, int port = DEFAULT_PORT,
                      std::optional<LabLimits> limits = std::nullopt);
    // Aborts a remote run in progress (bench.abort_remote_run()), then halts:
    // no newcomer is taken, a blocked wait is woken and its client told
    // (503, JSON-RPC error CLOSING_TEXT) unless its run has ended meanwhile,
    // requests already read are answered for at most a second, then the
    // event loop ends, connections close, the server thread and the pool
    // are joined. The runs waited on are left as they are.
    void stop();
    bool running() const;
    // "http://" + host + ":" + port + "/mcp" while running, else "".
    std::string url() const;
    // The bearer token of the current start, "" when off. Never logged.
    std::string token() const;
    // The caps remote runs are held to (those of the last start).
    const LabLimits& limits() const;
    // The connection bound of the current (or last) start; 0 before any.
    std::size_t connection_bound() const;

    // The bridge's 15 s and the idle close's 30 s, shorter for tests.
    void set_gui_timeout_for_test(double seconds);
    void set_idle_timeout_for_test(double seconds);
    // The descriptor limit the next start bounds its connections by, in
    // place of the process's own.
    void set_descriptor_limit_for_test(std::uint64_t limit);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tamso
