#include "remote/remote_http.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <limits>
#include <sstream>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include "remote/remote_catalogue.hpp"
#include "remote/remote_gate.hpp"
#include "remote/remote_server.hpp"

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

bool known_version(std::string_view v) {
    for (const char* k : PROTOCOL_VERSIONS)
        if (v == k) return true;
    return false;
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
std::optional<Answer> screen(const Served& S, const http::request_parser<http::string_body>& parser, bool passed) {
    const auto& req = parser.get();
    if (!passed) {
        Answer a = plain(401, "unauthorized");
        a.unauthorized = true;
        return a;
    }
    const auto host = req.find(http::field::host);
    if (host == req.end() ||
        std::find(S.allowed_hosts.begin(), S.allowed_hosts.end(), std::string(host->value())) == S.allowed_hosts.end())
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

asio::awaitable<Answer> answer_rpc(Served& S, const std::string& body, const std::string& client, Arrival arrived) {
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
    if (method == "tools/list") co_return rpc_result(id, Record{{"tools", *S.tools}});
    if (method == "tools/call") {
        if (!params.is_object() || !params.contains("name") || !params.at("name").is_string() ||
            (params.contains("arguments") && !params.at("arguments").is_null() && !params.at("arguments").is_object()))
            co_return rpc_error(200, id, -32602, "Invalid params: tools/call needs a name and an object of arguments");
        const Record arguments = params.contains("arguments") ? params.at("arguments") : Record();
        const std::string name = params.at("name").get<std::string>();
        auto call = call_tool(*S.env, *S.names, name, arguments, client, arrived);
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


// The answer to a request the parser refused, or none when the connection
// simply ended (closed by its client, silent too long, closed to make room).
std::optional<Answer> malformed(const boost::system::error_code& ec) {
    if (ec.category() != make_error_code(http::error::need_more).category()) return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    if (ec == http::error::header_limit) return plain(431, "Request Header Fields Too Large");
    return plain(400, "Bad Request");
}

}  // namespace

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// The socket counts in the kernel's ticks of a few milliseconds, so a figure
// below KERNEL_TICKS_SLACK says only "just now", and then the loop's own
// clock (now) orders connections better; now too when the socket cannot
// tell.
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

namespace {

// Reads one request head into `parser`, and the head's bytes as they were
// sent into `head` (the parser trims field values; the gate must not).
// Every read moves the connection on to what its head so far shows.
asio::awaitable<boost::system::error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     http::request_parser<http::string_body>& parser,
                                                     std::string& head, Connection& conn, std::string_view expected) {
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
        conn.room.stage =
            advanced(conn.room.stage, head_stage(std::string_view(static_cast<const char*>(data.data()), data.size()), expected));
        if (n > 0) conn.room.progress = last_progress(stream.socket());
    }
}

}  // namespace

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

namespace {

// A request read and not yet answered, from its head to its answer's write:
// an answer the endpoint owes.
class AnswerOwed {
public:
    explicit AnswerOwed(SessionHost& host) : host_(host) { host_.answer_owed(); }
    ~AnswerOwed() { host_.answer_given(); }
    AnswerOwed(const AnswerOwed&) = delete;
    AnswerOwed& operator=(const AnswerOwed&) = delete;

private:
    SessionHost& host_;
};

}  // namespace

asio::awaitable<void> serve_connection(SessionHost& host, Connection& conn) {
    Served& S = host.served();
    try {
        boost::system::error_code ec;
        beast::tcp_stream& stream = conn.stream;
        std::optional<std::string> peer;
        if (const auto ep = stream.socket().remote_endpoint(ec); !ec) peer = ep.address().to_string();
        const std::string client = _client(peer);
        beast::flat_buffer buffer;
        conn.unread = &buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // The head first, whatever length it declares: the gate and the
            // other checks answer before the size does.
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            // The whole request within the idle time, head and body.
            stream.expires_after(seconds(S.idle_s));
            std::string head;
            auto reading = read_head(stream, buffer, parser, head, conn, S.expected);
            ec = co_await std::move(reading);
            const AnswerOwed owed(host);
            std::optional<Answer> answer;
            bool passed = false;
            if (ec) {
                answer = malformed(ec);
                if (!answer) break;
            } else if (const unsigned v = parser.get().version(); v != 10 && v != 11) {
                answer = plain(400, "Bad Request");  // not HTTP/1 (the HTTP/2 preface, say)
            } else {
                passed = same_secret(raw_authorization(head), S.expected);
                answer = screen(S, parser, passed);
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
            if (passed) conn.room.stage = HeadStage::gated;
            else if (answer) conn.room.stage = HeadStage::refused;
            const unsigned pv = parser.get().version();
            const unsigned version = (ec || (pv != 10 && pv != 11)) ? 11 : pv;
            const bool keep_alive = !ec && parser.get().keep_alive();
            if (!answer && host.stopping()) answer = closing_answer(Record());
            if (!answer) {
                stream.expires_never();  // a wait may take its full minute
                auto answering = answer_rpc(S, parser.get().body(), client, arrived);
                answer = co_await std::move(answering);
            }
            stream.expires_after(seconds(S.idle_s));
            auto res = framed(*answer, version, keep_alive);
            co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !res.keep_alive() || host.stopping()) break;
        }
        auto closing = linger_close(stream, S.idle_s);
        co_await std::move(closing);
    } catch (...) {
        // A connection's failure ends that connection only.
    }
}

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

}  // namespace tamso
