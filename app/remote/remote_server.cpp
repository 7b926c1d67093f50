#include "remote/remote_server.hpp"

#include <utility>  // before Asio, whose awaitable uses std::exchange

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <limits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <openssl/rand.h>

#include "core/errors.hpp"
#include "remote/remote_bridge.hpp"
#include "remote/remote_catalogue.hpp"
#include "remote/remote_dispatch.hpp"
#include "remote/remote_room.hpp"

namespace tamso {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::array<const char*, 4> PROTOCOL_VERSIONS = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
constexpr const char* PROTOCOL_LATEST = "2025-11-25";
// Longest a closing connection reads away what its client still sends.
constexpr double LINGER_S = 2.0;
// The seconds a newcomer refused for want of room is told to wait before it
// tries again: token holders' requests are mostly short.
constexpr int BUSY_RETRY_AFTER_S = 1;
// How much of a connection's head the bound looks at before it closes it:
// a request line and the fields before the Authorization line fit in it.
constexpr std::size_t HEAD_PEEK_BYTES = 8192;
// Most connections looked into for one newcomer; then the one chosen goes.
constexpr int LOOKS_MAX = 64;
// Longest the endpoint, once told to go, keeps on to answer the requests it
// has read: a wait is woken at once; a call waiting for the window's thread
// cannot be answered while that thread is the one turning it off.
constexpr double DRAIN_S = 1.0;

bool known_version(std::string_view v) {
    for (const char* k : PROTOCOL_VERSIONS)
        if (v == k) return true;
    return false;
}

// 24 random bytes as unpadded Base64url: 32 characters.
std::string make_token() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random source for the token");
    static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (std::size_t k = 0; k < sizeof bytes; k += 3) {
        const unsigned v = (unsigned(bytes[k]) << 16) | (unsigned(bytes[k + 1]) << 8) | unsigned(bytes[k + 2]);
        for (int s = 18; s >= 0; s -= 6) out += ALPHABET[(v >> s) & 63];
    }
    return out;
}

// Equal texts, in a time that depends on the expected text's length only.
bool same_secret(std::string_view given, std::string_view expected) {
    std::size_t diff = given.size() ^ expected.size();
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const unsigned char g = k < given.size() ? static_cast<unsigned char>(given[k]) : 0;
        diff |= static_cast<std::size_t>(g ^ static_cast<unsigned char>(expected[k]));
    }
    return diff == 0;
}

// Whether arrays and objects nest deeper than `max_depth` anywhere in the
// JSON text (strings skipped): such a body is refused before it is parsed.
bool nested_too_deep(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) return true;
        } else if (c == ']' || c == '}') --depth;
    }
    return false;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool json_content_type(std::string_view value) {
    const std::string v = lower(value.substr(0, value.find(';')));
    const auto first = v.find_first_not_of(" \t");
    const auto last = v.find_last_not_of(" \t");
    return first != std::string::npos && v.substr(first, last - first + 1) == "application/json";
}

// The value of the request's Authorization field as it was sent (the last
// one when there are several, "" when there is none): the bytes after the
// colon and the one blank or tab that customarily follows it, up to the line
// end, nothing trimmed. A folded value (continuation lines starting with a
// blank or tab) keeps its folds, line breaks and all, so it never equals a
// token on one line. `head` is a head the parser has accepted.
std::string raw_authorization(std::string_view head) {
    std::string value;
    bool in_authorization = false;  // the line before was (part of) an Authorization field
    std::size_t at = head.find('\n');  // past the request line
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const std::size_t begin = at + 1;
        const std::size_t end = head.find('\n', begin);
        std::string_view line = head.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (in_authorization) value.append("\r\n").append(line.data(), line.size());
            at = end;
            continue;
        }
        const std::size_t colon = line.find(':');
        in_authorization = colon != std::string_view::npos && lower(line.substr(0, colon)) == "authorization";
        if (in_authorization) {
            std::string_view v = line.substr(colon + 1);
            if (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            value.assign(v.data(), v.size());
        }
        at = end;
    }
    return value;
}

// Whether the head begun in `sent` already holds a whole Authorization field
// (its line ended, and the next line begun and not a fold of it) whose value
// is `expected`. A later Authorization field may still undo it: the gate
// decides on the whole head; this only tells a token holder's connection
// apart as early as its line shows it.
bool authorization_line_matched(std::string_view sent, std::string_view expected) {
    if (const std::size_t end = sent.find("\r\n\r\n"); end != std::string_view::npos) sent = sent.substr(0, end + 2);
    else {
        // Up to the last line end whose next line has begun and is no fold.
        std::size_t cut = std::string_view::npos;
        for (std::size_t at = sent.rfind('\n'); at != std::string_view::npos && at > 0; at = sent.rfind('\n', at - 1)) {
            if (at + 1 < sent.size() && sent[at + 1] != ' ' && sent[at + 1] != '\t') {
                cut = at + 1;
                break;
            }
        }
        if (cut == std::string_view::npos) return false;
        sent = sent.substr(0, cut);
    }
    return same_secret(raw_authorization(sent), expected);
}

std::string dump(const Record& v) { return v.dump(-1, ' ', false, Record::error_handler_t::replace); }

// One HTTP answer before it is framed.
struct Answer {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    bool unauthorized = false;  // the gate's lower-case headers
    bool allow_post = false;
    bool close = false;  // the request's body was not read: the connection ends
};

Answer plain(unsigned status, std::string text, bool close = true) {
    Answer a;
    a.status = status;
    a.content_type = "text/plain";
    a.body = std::move(text);
    a.close = close;
    return a;
}

Answer rpc_error(unsigned status, const Record& id, int code, const std::string& message) {
    Answer a;
    a.status = status;
    a.body = dump(Record{{"jsonrpc", "2.0"}, {"id", id}, {"error", Record{{"code", code}, {"message", message}}}});
    return a;
}

Answer rpc_result(const Record& id, Record result) {
    Answer a;
    a.body = dump(Record{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
    return a;
}

Answer accepted() {
    Answer a;
    a.status = 202;
    a.content_type.clear();
    return a;
}

std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }

}  // namespace

// ---- The connection bound ----------------------------------------------------------

std::uint64_t descriptor_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;  // the usual default
    if (rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rl.rlim_cur);
}

std::size_t connection_bound(std::uint64_t descriptor_limit) {
    const std::uint64_t half = descriptor_limit / 2;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(half, CONNECTIONS_MAX)));
}

// ---- local_ipv4 ----------------------------------------------------------------------

std::vector<std::string> local_ipv4() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
            const std::string addr(text);
            if (addr.rfind("127.", 0) == 0) continue;
            if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
        }
        freeifaddrs(list);
    }
    out.push_back("127.0.0.1");
    return out;
}

// ---- The endpoint of one start --------------------------------------------------------

namespace {

// One open connection, as the accept loop counts it. The entry owns the
// connection's stream, so what the bound reads of it (its socket, open or
// not) is the connection's own, never a descriptor number that a newcomer
// may have been given since the stream closed its socket.
struct Conn {
    explicit Conn(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    const beast::flat_buffer* unread = nullptr;  // its session's bytes read but not yet parsed, once it runs
    RoomView room;  // how far its head has come and when it last made progress
    std::uint64_t looked = 0;  // the last room-making that read its socket
    bool closed = false;  // closed to make room; no longer counted
};

struct Loop {
    // Outlive the loop: a connection suspended in it leaves its entry when
    // the loop drops it.
    std::list<Conn> conns;  // oldest first; the loop's thread only
    std::size_t open = 0;   // entries not closed
    std::size_t bound = 1;
    std::size_t refusing = 0;  // newcomers being told that there is no room
    std::uint64_t accepted = 0;  // connections taken so far
    std::uint64_t room_made = 0;  // newcomers room was looked for
    std::size_t owed = 0;  // requests read and not yet answered
    // Declared before the rest so that it goes after them: the calls still
    // suspended in it are dropped while everything they name still exists.
    asio::io_context ioc{1};
    CallThreads calls;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> drain;  // the end of the drain, once told to go
    std::thread thread;
    std::atomic<bool> alive{false};
    std::atomic<bool> stopping{false};
    std::mutex started_mu;
    std::condition_variable started_cv;
    bool started = false;

    std::string expected;  // "Bearer " + the token: the only Authorization value that passes
    std::vector<std::string> allowed_hosts;
    double idle_s = IDLE_CLOSE_S;
    const Record* tools = nullptr;
    const std::set<std::string>* names = nullptr;
    std::optional<DispatchEnv> env;
};

// Once told to go, the loop ends as soon as it owes no answer.
void settle(Loop& L) {
    if (L.stopping && L.owed == 0 && !L.ioc.stopped()) L.ioc.stop();
}

// A request read and not yet answered, from its head to its answer's write.
struct Owed {
    Loop& L;
    explicit Owed(Loop& l) : L(l) { ++L.owed; }
    ~Owed() {
        --L.owed;
        settle(L);
    }
    Owed(const Owed&) = delete;
    Owed& operator=(const Owed&) = delete;
};

// The answer to a request the endpoint's going cut short, or that came as
// it went.
Answer closing_answer(const Record& id) {
    Answer a = rpc_error(503, id, -32000, CLOSING_TEXT);
    a.close = true;
    return a;
}

// The checks made on the request's head, in their order: the token (the
// gate, whose outcome `passed` is), Host, Origin, the path, the method, the
// content type, the size, the protocol version. A refusal ends the
// connection, since the body is left unread.
std::optional<Answer> screen(const Loop& L, const http::request_parser<http::string_body>& parser, bool passed) {
    const auto& req = parser.get();
    if (!passed) {
        Answer a = plain(401, "unauthorized");
        a.unauthorized = true;
        return a;
    }
    const auto host = req.find(http::field::host);
    if (host == req.end() ||
        std::find(L.allowed_hosts.begin(), L.allowed_hosts.end(), std::string(host->value())) == L.allowed_hosts.end())
        return plain(421, "Invalid Host header");
    if (req.find(http::field::origin) != req.end()) return plain(403, "Invalid Origin header");
    const std::string_view target = sv(req.target());
    if (target.substr(0, target.find('?')) != "/mcp") return plain(404, "Not Found");
    if (req.method() != http::verb::post) {
        Answer a = plain(405, "Method Not Allowed");
        a.allow_post = true;
        return a;
    }
    if (!json_content_type(sv(req[http::field::content_type]))) return plain(400, "Invalid Content-Type header");
    if (const auto n = parser.content_length(); n && *n > BODY_MAX_BYTES) return plain(413, "Payload Too Large");
    if (const auto v = req.find("mcp-protocol-version"); v != req.end() && !known_version(sv(v->value()))) {
        Answer a = rpc_error(400, Record(), -32000, "Bad Request: Unsupported protocol version");
        a.close = true;
        return a;
    }
    return std::nullopt;
}

asio::awaitable<Answer> answer_rpc(Loop& L, const std::string& body, const std::string& client, Arrival arrived) {
    if (nested_too_deep(body, JSON_DEPTH_MAX))
        co_return rpc_error(400, Record(), -32700,
                            "Parse error: nested deeper than " + std::to_string(JSON_DEPTH_MAX) + " levels");
    Record msg;
    try {
        msg = Record::parse(body);
    } catch (const Record::exception&) {
        co_return rpc_error(400, Record(), -32700, "Parse error");
    }
    if (msg.is_array()) co_return rpc_error(400, Record(), -32600, "Invalid Request: batches are not supported");
    if (!msg.is_object() || !msg.contains("jsonrpc") || msg.at("jsonrpc") != "2.0")
        co_return rpc_error(400, Record(), -32600, "Invalid Request");
    const bool has_id = msg.contains("id");
    const Record id = has_id ? msg.at("id") : Record();
    const bool id_ok = id.is_string() || id.is_number_integer();
    if (!msg.contains("method")) {
        // A response from the client: nothing to answer.
        if (has_id && (msg.contains("result") != msg.contains("error"))) co_return accepted();
        co_return rpc_error(400, Record(), -32600, "Invalid Request");
    }
    if (!msg.at("method").is_string() || (has_id && !id_ok))
        co_return rpc_error(400, id_ok ? id : Record(), -32600, "Invalid Request");
    if (!has_id) co_return accepted();  // a notification
    const std::string method = msg.at("method").get<std::string>();
    const Record params = msg.contains("params") ? msg.at("params") : Record();

    if (method == "initialize") {
        std::string version = PROTOCOL_LATEST;
        if (params.is_object() && params.contains("protocolVersion") && params.at("protocolVersion").is_string() &&
            known_version(params.at("protocolVersion").get_ref<const std::string&>()))
            version = params.at("protocolVersion").get<std::string>();
        Record result = Record::object();
        result["protocolVersion"] = version;
        result["capabilities"] = Record{{"tools", Record{{"listChanged", false}}}};
        result["serverInfo"] = Record{{"name", SERVER_NAME}, {"version", SERVER_VERSION}};
        result["instructions"] = INSTRUCTIONS;
        co_return rpc_result(id, std::move(result));
    }
    if (method == "ping") co_return rpc_result(id, Record::object());
    if (method == "tools/list") co_return rpc_result(id, Record{{"tools", *L.tools}});
    if (method == "tools/call") {
        if (!params.is_object() || !params.contains("name") || !params.at("name").is_string() ||
            (params.contains("arguments") && !params.at("arguments").is_null() && !params.at("arguments").is_object()))
            co_return rpc_error(200, id, -32602, "Invalid params: tools/call needs a name and an object of arguments");
        const Record arguments = params.contains("arguments") ? params.at("arguments") : Record();
        const std::string name = params.at("name").get<std::string>();
        auto call = call_tool(*L.env, *L.names, name, arguments, client, arrived);
        Record result;
        bool cut_short = false;
        try {
            result = co_await std::move(call);
        } catch (const EndpointClosing&) {
            cut_short = true;
        }
        if (cut_short) co_return closing_answer(id);
        co_return rpc_result(id, std::move(result));
    }
    co_return rpc_error(200, id, -32601, "Method not found");
}

http::response<http::string_body> framed(const Answer& a, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), version};
    if (a.unauthorized) {
        res.set("content-type", "text/plain");
        res.set("www-authenticate", "Bearer");
    } else if (!a.content_type.empty()) {
        res.set(http::field::content_type, a.content_type);
    }
    if (a.allow_post) res.set(http::field::allow, "POST");
    res.keep_alive(keep_alive && !a.close);
    res.body() = a.body;
    res.prepare_payload();
    return res;
}

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// The answer to a request the parser refused, or none when the connection
// simply ended (closed by its client, silent too long, closed to make room).
std::optional<Answer> malformed(const boost::system::error_code& ec) {
    if (ec.category() != make_error_code(http::error::need_more).category()) return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    if (ec == http::error::header_limit) return plain(431, "Request Header Fields Too Large");
    return plain(400, "Bad Request");
}

// What a connection that has sent `sent` of a head (and nothing before it
// on this connection) shows of itself: nothing, a fragment without a line
// end, a request line and perhaps more, or an Authorization line that
// matches.
HeadStage head_stage(std::string_view sent, std::string_view expected) {
    if (sent.empty()) return HeadStage::silent;
    if (authorization_line_matched(sent, expected)) return HeadStage::gated;
    return sent.find('\n') == std::string_view::npos ? HeadStage::fragment : HeadStage::partial;
}

// Moves a connection on to what its head so far shows; never back, and a
// refused one stays refused.
void advance(Conn& conn, std::string_view sent, std::string_view expected) {
    if (conn.room.stage == HeadStage::refused || conn.room.stage == HeadStage::gated) return;
    conn.room.stage = std::max(conn.room.stage, head_stage(sent, expected));
}

// When the connection last made progress, as its socket tells: the last
// bytes it received, or its handshake when it has received none. This
// counts the time a connection waited in the backlog before it was taken,
// and bytes that wait unread. The socket counts in the kernel's ticks of a
// few milliseconds, so a figure below KERNEL_TICKS_SLACK says only "just
// now", and then the loop's own clock (now) orders connections better; now
// too when the socket cannot tell.
constexpr std::chrono::milliseconds KERNEL_TICKS_SLACK{10};
std::chrono::steady_clock::time_point last_progress(tcp::socket& socket) {
    const auto now = std::chrono::steady_clock::now();
    if (!socket.is_open()) return now;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return now;
    const std::chrono::milliseconds since(info.tcpi_last_data_recv);
    return since < KERNEL_TICKS_SLACK ? now : now - since;
}

// Reads one request head into `parser`, and the head's bytes as they were
// sent into `head` (the parser trims field values; the gate must not).
// Every read moves the connection on to what its head so far shows.
asio::awaitable<boost::system::error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     http::request_parser<http::string_body>& parser,
                                                     std::string& head, Conn& conn, std::string_view expected) {
    boost::system::error_code ec;
    for (;;) {
        if (buffer.size() > 0) {
            const std::size_t used = parser.put(buffer.data(), ec);
            head += beast::buffers_to_string(beast::buffers_prefix(used, buffer.data()));
            buffer.consume(used);
            if (ec == http::error::need_more) ec = {};
            else if (ec || parser.is_header_done()) co_return ec;
            else if (used > 0) continue;
        }
        const std::size_t n = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 8192)),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof)
            co_return (head.empty() && buffer.size() == 0) ? http::error::end_of_stream : http::error::partial_message;
        if (ec) co_return ec;
        buffer.commit(n);
        // The parser takes nothing of a head until it is whole: what the
        // buffer holds is the head so far.
        const auto data = buffer.data();
        advance(conn, std::string_view(static_cast<const char*>(data.data()), data.size()), expected);
        if (n > 0) conn.room.progress = last_progress(stream.socket());
    }
}

// Ends a connection after its last answer. What its client may still send
// (a refused request's body, say) is read away, a little of it and briefly,
// so that the close does not reset the connection and lose the answer at
// the client.
asio::awaitable<void> linger_close(beast::tcp_stream& stream, double idle_s) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(seconds(std::min(idle_s, LINGER_S)));
    std::size_t drained = 0;
    char sink[16384];
    while (drained < BODY_MAX_BYTES) {
        const std::size_t n =
            co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        drained += n;
    }
}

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
    try {
        boost::system::error_code ec;
        if (self->closed) co_return;  // made room for another before it began
        beast::tcp_stream& stream = self->stream;
        std::optional<std::string> peer;
        if (const auto ep = stream.socket().remote_endpoint(ec); !ec) peer = ep.address().to_string();
        const std::string client = _client(peer);
        beast::flat_buffer buffer;
        self->unread = &buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // The head first, whatever length it declares: the gate and the
            // other checks answer before the size does.
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            // The whole request within the idle time, head and body.
            stream.expires_after(seconds(L.idle_s));
            std::string head;
            auto reading = read_head(stream, buffer, parser, head, *self, L.expected);
            ec = co_await std::move(reading);
            const Owed owed(L);
            std::optional<Answer> answer;
            bool passed = false;
            if (ec) {
                answer = malformed(ec);
                if (!answer) break;
            } else if (const unsigned v = parser.get().version(); v != 10 && v != 11) {
                answer = plain(400, "Bad Request");  // not HTTP/1 (the HTTP/2 preface, say)
            } else {
                passed = same_secret(raw_authorization(head), L.expected);
                answer = screen(L, parser, passed);
                if (!answer) {
                    parser.body_limit(BODY_MAX_BYTES);
                    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec == http::error::body_limit) answer = plain(413, "Payload Too Large");
                    else if (ec && !(answer = malformed(ec))) break;
                }
            }
            const Arrival arrived = std::chrono::steady_clock::now();
            // The gate decides on the whole head: a later Authorization field
            // undoes an early match.
            if (passed) self->room.stage = HeadStage::gated;
            else if (answer) self->room.stage = HeadStage::refused;
            const unsigned pv = parser.get().version();
            const unsigned version = (ec || (pv != 10 && pv != 11)) ? 11 : pv;
            const bool keep_alive = !ec && parser.get().keep_alive();
            if (!answer && L.stopping) answer = closing_answer(Record());
            if (!answer) {
                stream.expires_never();  // a wait may take its full minute
                auto answering = answer_rpc(L, parser.get().body(), client, arrived);
                answer = co_await std::move(answering);
            }
            stream.expires_after(seconds(L.idle_s));
            auto res = framed(*answer, version, keep_alive);
            co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !res.keep_alive() || L.stopping) break;
        }
        auto closing = linger_close(stream, L.idle_s);
        co_await std::move(closing);
    } catch (...) {
        // A connection's failure ends that connection only.
    }
}

// The answer to those turned away for want of room.
const std::string& busy_answer() {
    static const std::string text = [] {
        Answer a = plain(503, "too many connections");
        auto res = framed(a, 11, false);
        res.set(http::field::retry_after, std::to_string(BUSY_RETRY_AFTER_S));
        std::ostringstream out;
        out << res;
        return out.str();
    }();
    return text;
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
// Those closed before their request was refused are told to come back (503
// with Retry-After). False when every connection is a token holder's.
bool make_room(Loop& L) {
    const std::uint64_t round = ++L.room_made;
    for (int looked = 0;; ++looked) {
        const auto pick = first_to_go(L.conns.begin(), L.conns.end(),
                                      [](const Conn& c) { return c.closed ? nullptr : &c.room; });
        if (pick == L.conns.end()) return false;
        if (pick->room.stage != HeadStage::refused && pick->looked != round && looked < LOOKS_MAX) {
            pick->looked = round;
            const RoomView was = pick->room;
            bool waiting = false;
            advance(*pick, sent_so_far(*pick, waiting), L.expected);
            if (waiting) pick->room.progress = std::max(pick->room.progress, last_progress(pick->stream.socket()));
            // It shows more than the loop had seen: choose again.
            if (pick->room.stage != was.stage || pick->room.progress != was.progress) continue;
        }
        pick->closed = true;
        --L.open;
        auto& socket = pick->stream.socket();
        if (pick->room.stage != HeadStage::refused && socket.is_open())
            (void)!::send(socket.native_handle(), busy_answer().data(), busy_answer().size(), MSG_DONTWAIT | MSG_NOSIGNAL);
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
        auto closing = linger_close(stream, L.idle_s);
        co_await std::move(closing);
    } catch (...) {
    }
}

asio::awaitable<void> accept_loop(Loop& L) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await L.acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (L.stopping || !L.acceptor->is_open()) co_return;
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

// ---- RemoteServer ----------------------------------------------------------------------

struct RemoteServer::Impl {
    RemoteBench& bench;
    RunRegistry& reg;
    GuiPost post;
    Record tools;
    std::set<std::string> names;
    LabLimits limits;
    std::string token;
    std::string host;
    int port = 0;
    double gui_timeout_s = GUI_TIMEOUT_S;
    double idle_s = IDLE_CLOSE_S;
    std::size_t bound = 0;
    std::optional<std::uint64_t> descriptor_limit;
    std::unique_ptr<Loop> loop;

    Impl(RemoteBench& b, RunRegistry& r, GuiPost p) : bench(b), reg(r), post(std::move(p)), tools(build_tools()) {
        for (const auto& t : tools) names.insert(t.at("name").get<std::string>());
    }

    bool running() const { return loop && loop->alive; }

    void halt() {
        if (loop) {
            Loop& L = *loop;
            // No newcomer from here; the requests read are answered (a wait
            // is told that the endpoint goes), for at most DRAIN_S.
            L.stopping = true;
            asio::post(L.ioc, [&L] {
                boost::system::error_code ec;
                if (L.acceptor) L.acceptor->close(ec);
                L.drain.emplace(L.ioc, seconds(DRAIN_S));
                L.drain->async_wait([&L](const boost::system::error_code&) { L.ioc.stop(); });
                settle(L);
            });
            reg.wake_waiters();
            if (L.thread.joinable()) L.thread.join();
            L.calls.join_all();
            L.acceptor.reset();
            loop.reset();
        }
        token.clear();
    }
};

RemoteServer::RemoteServer(RemoteBench& bench, RunRegistry& registry, GuiPost post)
    : impl_(std::make_unique<Impl>(bench, registry, std::move(post))) {}

RemoteServer::~RemoteServer() { impl_->halt(); }

std::string RemoteServer::start(const std::string& host, int port, std::optional<LabLimits> limits) {
    Impl& I = *impl_;
    if (I.running()) throw std::runtime_error("remote control is already on");
    I.halt();  // a thread that ended by itself leaves its remains
    I.limits = limits.value_or(LabLimits{});
    I.token = make_token();
    I.host = host;
    I.port = port;
    const std::string refusal =
        "could not listen on " + host + ":" + std::to_string(port) + " -- is the port in use, or the address not this PC's?";

    auto L = std::make_unique<Loop>();
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    if (ec || port < 0 || port > 65535) {
        I.halt();
        throw std::runtime_error(refusal);
    }
    L->acceptor.emplace(L->ioc);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    L->acceptor->open(endpoint.protocol(), ec);
    if (!ec) L->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) L->acceptor->bind(endpoint, ec);
    if (!ec) L->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        L->acceptor.reset();
        I.halt();
        throw std::runtime_error(refusal);
    }
    I.port = L->acceptor->local_endpoint().port();
    const std::string bound_port = std::to_string(I.port);
    L->allowed_hosts.push_back(host + ":" + bound_port);
    if (host == "127.0.0.1") L->allowed_hosts.push_back("localhost:" + bound_port);
    L->expected = "Bearer " + I.token;
    L->idle_s = I.idle_s;
    L->bound = tamso::connection_bound(I.descriptor_limit.value_or(tamso::descriptor_limit()));
    I.bound = L->bound;
    L->tools = &I.tools;
    L->names = &I.names;
    Loop* raw = L.get();
    const GuiPost post = I.post;
    const double gui_timeout_s = I.gui_timeout_s;
    L->env.emplace(DispatchEnv{
        I.bench, I.reg, I.limits,
        [post, gui_timeout_s](std::function<Record()> fn) { return gui_call(post, std::move(fn), gui_timeout_s); },
        [raw](std::function<Record()> fn) { return thread_call(raw->calls, std::move(fn)); },
        [raw] { return raw->stopping.load(); }});

    asio::co_spawn(L->ioc, accept_loop(*L), asio::detached);
    L->alive = true;
    L->thread = std::thread([raw] {
        pthread_setname_np(pthread_self(), "mcp-server");
        {
            std::lock_guard<std::mutex> lock(raw->started_mu);
            raw->started = true;
        }
        raw->started_cv.notify_all();
        for (;;) {
            try {
                raw->ioc.run();
                break;
            } catch (...) {
                // One handler's failure does not end the endpoint.
            }
        }
        raw->alive = false;
    });
    I.loop = std::move(L);
    {
        std::unique_lock<std::mutex> lock(raw->started_mu);
        raw->started_cv.wait_for(lock, std::chrono::duration<double>(START_TIMEOUT_S), [raw] { return raw->started; });
        if (!raw->started) {
            lock.unlock();
            I.halt();
            throw std::runtime_error(refusal);
        }
    }
    return url();
}

void RemoteServer::stop() {
    impl_->bench.abort_remote_run();
    impl_->halt();
}

bool RemoteServer::running() const { return impl_->running(); }

std::string RemoteServer::url() const {
    if (!running()) return "";
    return "http://" + impl_->host + ":" + std::to_string(impl_->port) + "/mcp";
}

std::string RemoteServer::token() const { return running() ? impl_->token : std::string(); }

const LabLimits& RemoteServer::limits() const { return impl_->limits; }

void RemoteServer::set_gui_timeout_for_test(double seconds) { impl_->gui_timeout_s = seconds; }

std::size_t RemoteServer::connection_bound() const { return impl_->bound; }

void RemoteServer::set_idle_timeout_for_test(double seconds) { impl_->idle_s = seconds; }

void RemoteServer::set_descriptor_limit_for_test(std::uint64_t limit) { impl_->descriptor_limit = limit; }

}  // namespace tamso
