// The endpoint over real loopback HTTP: the token gate, the answers to what
// is not a well-formed MCP request, the protocol versions, and the life of a
// start (a fresh token each time, a busy port, no thread left after stop).
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>

#include <limits>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "flood_support.hpp"
#include "remote/remote_room.hpp"
#include "server_support.hpp"

using namespace tamso;
using namespace remote_test;
namespace http = boost::beast::http;

namespace {

std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

const std::string PING = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";

}  // namespace

TEST_F(ServerTest, TheGateRefusesEveryRequestWithoutTheExactToken) {
    const std::string token = server.token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    struct Case {
        const char* what;
        Headers headers;
        const char* target;
    };
    const std::vector<Case> cases = {
        {"no Authorization", {{"Host", host()}, {"Content-Type", "application/json"}}, "/mcp"},
        {"no Authorization, another path", {{"Host", host()}}, "/other"},
        {"lower-case scheme", {{"Host", host()}, {"Authorization", "bearer " + token}}, "/mcp"},
        {"two spaces", {{"Host", host()}, {"Authorization", "Bearer  " + token}}, "/mcp"},
        {"something after it", {{"Host", host()}, {"Authorization", "Bearer " + token + "x"}}, "/mcp"},
        {"a blank before it", {{"Host", host()}, {"Authorization", " Bearer " + token + "x"}}, "/mcp"},
        {"a wrong token", {{"Host", host()}, {"Authorization", "Bearer " + std::string(32, 'A')}}, "/mcp"},
        {"the token alone", {{"Host", host()}, {"Authorization", token}}, "/mcp"},
        {"a good one, then a bad one",
         {{"Host", host()}, {"Authorization", "Bearer " + token}, {"Authorization", "Bearer x"}},
         "/mcp"},
        {"no token and a wrong Host", {{"Host", "evil.example:80"}}, "/mcp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(port);
        Reply r = client.send(http::verb::post, c.target, c.headers, PING);
        EXPECT_EQ(r.status, 401u);
        EXPECT_EQ(r.headers["content-type"], "text/plain");
        EXPECT_EQ(r.headers["www-authenticate"], "Bearer");
        EXPECT_EQ(r.body, "unauthorized");
    }
    // Blanks around the token, as sent on the wire: the parser would trim
    // them, the gate sees them.
    const std::string tail = "\r\nHost: " + host() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(PING.size()) + "\r\n\r\n" + PING;
    struct Raw {
        const char* what;
        std::string field;
        unsigned status;
    };
    const std::vector<Raw> raws = {
        {"a trailing blank", "Authorization: Bearer " + token + " ", 401},
        {"a trailing tab", "Authorization: Bearer " + token + "\t", 401},
        {"a leading blank", "Authorization:  Bearer " + token, 401},
        {"a leading tab after the blank", "Authorization: \tBearer " + token, 401},
        {"exact, no blank after the colon", "Authorization:Bearer " + token, 200},
        {"exact, a lower-case field name", "authorization: Bearer " + token, 200},
        {"a folded line after the token", "Authorization: Bearer " + token + "\r\n x", 401},
        {"a folded line after the token, by a tab", "Authorization: Bearer " + token + "\r\n\tx", 401},
        {"exact, another field folded after it", "Authorization: Bearer " + token + "\r\nX-Note: a\r\n b", 200},
        // A fold is never read as the blank of "Bearer <token>".
        {"the token on a folded line", "Authorization: Bearer\r\n " + token, 401},
        {"the token on a folded line, by a tab", "Authorization: Bearer\r\n\t" + token, 401},
        {"the whole value on a folded line", "Authorization:\r\n Bearer " + token, 401},
    };
    for (const auto& c : raws) {
        SCOPED_TRACE(c.what);
        Client client(port);
        const Reply r = client.send_raw("POST /mcp HTTP/1.1\r\n" + c.field + tail);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 401) {
            EXPECT_EQ(r.body, "unauthorized");
        }
    }
    Client client(port);
    const Reply last_good = client.send(
        http::verb::post, "/mcp",
        {{"Host", host()}, {"Authorization", "Bearer x"}, {"Authorization", "Bearer " + token},
         {"Content-Type", "application/json"}},
        PING);
    EXPECT_EQ(last_good.status, 200u) << "the last Authorization header decides";
}

TEST_F(ServerTest, PinnedAnswersAfterTheGateInTheirOrder) {
    const std::string auth = "Bearer " + server.token();
    struct Case {
        const char* what;
        http::verb verb;
        const char* target;
        Headers headers;
        std::string body;
        unsigned status;
        std::string text;  // the body, or the JSON-RPC error code
    };
    const Headers json{{"Host", host()}, {"Authorization", auth}, {"Content-Type", "application/json"}};
    auto with = [&](Headers h, std::pair<std::string, std::string> extra) {
        h.push_back(std::move(extra));
        return h;
    };
    std::string deep = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"x": )";
    deep += std::string(64, '[') + std::string(64, ']') + "}}";
    std::string one_over = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"x": )";
    one_over += std::string(63, '[') + std::string(63, ']') + "}}";
    std::string at_limit = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"x": )";
    at_limit += std::string(62, '[') + std::string(62, ']') + "}}";
    const std::vector<Case> cases = {
        {"no Host", http::verb::post, "/mcp", {{"Authorization", auth}, {"Content-Type", "application/json"}}, PING,
         421, "Invalid Host header"},
        {"a wrong Host", http::verb::post, "/mcp",
         {{"Host", "192.0.2.1:" + std::to_string(port)}, {"Authorization", auth}}, PING, 421, "Invalid Host header"},
        {"a Host without the port", http::verb::post, "/mcp", {{"Host", "127.0.0.1"}, {"Authorization", auth}}, PING,
         421, "Invalid Host header"},
        {"an Origin, before the path", http::verb::get, "/elsewhere",
         with(json, {"Origin", "http://127.0.0.1"}), PING, 403, "Invalid Origin header"},
        {"another path, before the method", http::verb::get, "/other", json, "", 404, "Not Found"},
        {"GET", http::verb::get, "/mcp", json, "", 405, "Method Not Allowed"},
        {"DELETE", http::verb::delete_, "/mcp", json, "", 405, "Method Not Allowed"},
        {"not JSON", http::verb::post, "/mcp", {{"Host", host()}, {"Authorization", auth}, {"Content-Type", "text/plain"}},
         PING, 400, "Invalid Content-Type header"},
        {"no content type", http::verb::post, "/mcp", {{"Host", host()}, {"Authorization", auth}}, PING, 400,
         "Invalid Content-Type header"},
        {"an unknown protocol version", http::verb::post, "/mcp", with(json, {"mcp-protocol-version", "1999-01-01"}),
         PING, 400, "-32000"},
        {"malformed JSON", http::verb::post, "/mcp", json, "{\"jsonrpc\": ", 400, "-32700"},
        {"nested deeper than 64", http::verb::post, "/mcp", json, deep, 400, "-32700"},
        {"nested 65 deep", http::verb::post, "/mcp", json, one_over, 400, "-32700"},
        {"nested 30000 deep in the arguments", http::verb::post, "/mcp", json,
         R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "dry_run_iv", "arguments": {"sweep_type": )" +
             std::string(30000, '[') + std::string(30000, ']') + "}}}",
         400, "-32700"},
        {"a batch", http::verb::post, "/mcp", json, "[" + PING + "]", 400, "-32600"},
        {"not an object", http::verb::post, "/mcp", json, "5", 400, "-32600"},
        {"no jsonrpc member", http::verb::post, "/mcp", json, R"({"id": 1, "method": "ping"})", 400, "-32600"},
        {"a method that is not text", http::verb::post, "/mcp", json, R"({"jsonrpc": "2.0", "id": 1, "method": 5})",
         400, "-32600"},
        {"an unknown method", http::verb::post, "/mcp", json, R"({"jsonrpc": "2.0", "id": 1, "method": "foo/bar"})",
         200, "-32601"},
        {"tools/call without a name", http::verb::post, "/mcp", json,
         R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {}})", 200, "-32602"},
        {"tools/call with arguments that are a list", http::verb::post, "/mcp", json,
         R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "status", "arguments": [1]}})", 200,
         "-32602"},
        {"a notification", http::verb::post, "/mcp", json, R"({"jsonrpc": "2.0", "method": "notifications/initialized"})",
         202, ""},
        {"a response", http::verb::post, "/mcp", json, R"({"jsonrpc": "2.0", "id": 3, "result": {}})", 202, ""},
        {"nested 64 deep", http::verb::post, "/mcp", json, at_limit, 200, "{}"},
        {"localhost on loopback", http::verb::post, "/mcp",
         {{"Host", "localhost:" + std::to_string(port)}, {"Authorization", auth}, {"Content-Type", "application/json"}},
         PING, 200, "{}"},
        {"a known protocol version, a charset", http::verb::post, "/mcp",
         {{"Host", host()}, {"Authorization", auth}, {"Content-Type", "application/json; charset=utf-8"},
          {"mcp-protocol-version", "2025-06-18"}},
         PING, 200, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(port);
        Reply r = client.send(c.verb, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 405) {
            EXPECT_EQ(r.headers["allow"], "POST");
        }
        if (c.status == 202) {
            EXPECT_EQ(r.body, "");
        } else if (c.text.empty() || c.text[0] != '-') {
            if (c.text == "{}")
                EXPECT_EQ(r.json().at("result"), Record::object());
            else
                EXPECT_EQ(r.body, c.text);
        } else {
            const Record j = r.json();
            EXPECT_EQ(j.at("jsonrpc"), "2.0");
            EXPECT_EQ(std::to_string(j.at("error").at("code").get<int>()), c.text);
        }
    }
}

// Only HTTP/1.0 and HTTP/1.1 are served, a request that is otherwise
// whole and passes every check included; any other version the parser reads
// is refused as a bad request, in HTTP/1.1, and the connection ends.
TEST_F(ServerTest, OnlyHttpOneRequestsAreServed) {
    struct Case {
        const char* version;
        unsigned status, answered_in;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1", 200, 11}, {"HTTP/1.0", 200, 10}, {"HTTP/1.2", 400, 11}, {"HTTP/1.9", 400, 11},
        {"HTTP/0.9", 400, 11}, {"HTTP/2.0", 400, 11}, {"HTTP/3.0", 400, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Client client(port);
        Reply r = client.send_raw(std::string("POST /mcp ") + c.version + "\r\nHost: " + host() +
                                        "\r\nAuthorization: Bearer " + server.token() +
                                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(PING.size()) + "\r\n\r\n" + PING);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.version, c.answered_in);
        if (c.status == 400) {
            EXPECT_EQ(r.body, "Bad Request");
            EXPECT_EQ(r.headers["connection"], "close");
            EXPECT_TRUE(client.closed_by_peer(20.0));
        } else {
            EXPECT_EQ(r.json().at("result"), Record::object()) << r.body;
        }
    }
}

TEST_F(ServerTest, ABodyOverTheLimitIsRefusedUnread) {
    Client client(port);
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + server.token() +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(BODY_MAX_BYTES + 1) + "\r\n\r\n";
    const Reply r = client.send_raw(head);
    EXPECT_EQ(r.status, 413u);
    // Just under the limit is read whole (and is not JSON).
    Client whole(port);
    const Reply under = whole.send(http::verb::post, "/mcp", good(), std::string(BODY_MAX_BYTES, ' '));
    EXPECT_EQ(under.status, 400u);
    EXPECT_EQ(under.json().at("error").at("code"), -32700);
}

TEST_F(ServerTest, InitializeEchoesAKnownProtocolVersionElseTheLatest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"}, {"1999-01-01", "2025-11-25"}, {"", "2025-11-25"},
    };
    for (const auto& [asked, answered] : cases) {
        SCOPED_TRACE(asked);
        const Record r = rpc("initialize", Record{{"protocolVersion", asked}, {"capabilities", Record::object()},
                                                  {"clientInfo", Record{{"name", "t"}, {"version", "0"}}}});
        const Record& result = r.at("result");
        EXPECT_EQ(result.at("protocolVersion"), answered);
        EXPECT_EQ(result.at("serverInfo"), (Record{{"name", "tamso-iv-vantor"}, {"version", "1"}}));
        EXPECT_TRUE(result.at("capabilities").contains("tools"));
        EXPECT_EQ(result.at("instructions").get<std::string>().rfind("Controls one Tamso I-V Vantor", 0), 0u);
    }
}

TEST_F(ServerTest, AKeepAliveConnectionServesManyRequests) {
    Client client(port);
    for (int k = 0; k < 5; ++k) {
        Reply r = client.send(http::verb::post, "/mcp", good(), PING);
        ASSERT_EQ(r.status, 200u);
    }
}

TEST_F(ServerTest, AConnectionWithoutACompleteRequestIsClosed) {
    server.stop();
    server.set_idle_timeout_for_test(0.2);
    start();
    // Bounded on its own: an endpoint that never closes them fails here,
    // well before the test run's own time-out.
    Client silent(port);
    EXPECT_TRUE(silent.closed_by_peer(10.0)) << "a silent connection was still open after 10 s";
    Client half(port);
    // A head that never ends is closed the same way, without an answer.
    half.write_raw("POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\n");
    EXPECT_TRUE(half.closed_by_peer(10.0)) << "a connection with half a head was still open after 10 s";
}

// What the parser refuses is answered with a status line and a short body
// before the connection closes, and the endpoint serves on.
TEST_F(ServerTest, EveryMalformedRequestGetsAStatusLineBeforeTheClose) {
    const std::string auth = "Authorization: Bearer " + server.token() + "\r\n";
    const std::string head = "Host: " + host() + "\r\n" + auth + "Content-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string raw;
        unsigned status;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"a header section over 8 kB", "POST /mcp HTTP/1.1\r\n" + head + "X-Pad: " + std::string(9000, 'a') + "\r\n\r\n",
         431, "Request Header Fields Too Large"},
        {"a NUL in a header", "POST /mcp HTTP/1.1\r\n" + head + std::string("X-Nul: a\0b\r\n\r\n", 14), 400,
         "Bad Request"},
        {"a garbage request line", "hello there\r\n\r\n", 400, "Bad Request"},
        {"the HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, "Bad Request"},
        {"bare LF line ends", "POST /mcp HTTP/1.1\nHost: " + host() + "\nContent-Length: 0\n\n", 400, "Bad Request"},
        {"Content-Length and chunked",
         "POST /mcp HTTP/1.1\r\n" + head + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
         "Bad Request"},
        {"a negative Content-Length", "POST /mcp HTTP/1.1\r\n" + head + "Content-Length: -5\r\n\r\n", 400,
         "Bad Request"},
        {"a broken chunk", "POST /mcp HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
         "Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(port);
        Reply r;
        try {
            r = client.send_raw(c.raw);
        } catch (const boost::system::system_error& e) {
            ADD_FAILURE() << "no status line: " << e.what();
            continue;
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.version, 11u);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers["content-type"], "text/plain");
        EXPECT_EQ(r.headers["connection"], "close");
        EXPECT_TRUE(client.closed_by_peer(20.0));
        EXPECT_EQ(post(PING).status, 200u) << "the endpoint no longer serves";
    }
}

// At its bound the endpoint closes the oldest connection that has sent
// nothing to take a new one, telling it to come back; a connection being
// answered stays.
TEST_F(ServerTest, AtTheBoundTheOldestIdleConnectionMakesRoom) {
    restart_bounded(64);
    ASSERT_EQ(server.connection_bound(), 32u);
    const std::string id = answer("run_iv").at("run_id").get<std::string>();
    // The oldest connection: a wait in progress.
    Reply waited;
    std::thread waiter([&] {
        Client c(port);
        waited = c.send(http::verb::post, "/mcp", good(),
                        Record{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                               {"params", Record{{"name", "wait"}, {"arguments", Record{{"run_id", id}, {"timeout_s", 60}}}}}}
                            .dump());
    });
    while (reg.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // 40 idle ones: the first 31 fill the bound, each later one (and then
    // the ping's) closes the oldest idle one. The order is one of time, which
    // the kernel reports in ticks of a few ms and the endpoint reads only as
    // it accepts (late, on a slow machine): the connections are made 20 ms
    // apart, so that each is older than the next by more than that blur.
    std::vector<std::unique_ptr<Client>> idle;
    for (int k = 0; k < 40; ++k) {
        if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        idle.push_back(std::make_unique<Client>(port));
    }
    EXPECT_EQ(post(PING).status, 200u);
    for (int k = 0; k < 10; ++k) EXPECT_TRUE(idle[k]->turned_away(20.0)) << "idle connection " << k << " still open";
    // The newest idle one is still served.
    const Reply newest = idle.back()->send(http::verb::post, "/mcp", good(), PING);
    EXPECT_EQ(newest.status, 200u);
    // And the wait was not cut: the run's end answers it.
    bench.abort_remote_run();
    waiter.join();
    EXPECT_EQ(waited.status, 200u);
    EXPECT_EQ(waited.json().at("result").at("structuredContent").at("state"), "aborted") << waited.body;
}

// Under a flood of connections that never show a token, at the bound of a
// 1,024-descriptor limit, a token holder whose request comes in two parts,
// the first with its Authorization line, is answered: one whose head passed
// the gate is never closed. Between the parts the endpoint closes twice its
// bound of the flood's connections, enough to have gone past every
// connection in its order. (A head stalled that long before its token is
// the one gone longest without progress, and goes.)
TEST_F(ServerTest, UnderAConnectionFloodATokenHolderSendingInPartsIsAnswered) {
#if defined(__SANITIZE_THREAD__)
    // A load test: under the race check the endpoint accepts too slowly for
    // the flood ever to reach its bound, so nothing would be evicted. The
    // eviction runs on the endpoint's one thread; the race check still sees
    // the bound's other paths in the tests beside this one.
    GTEST_SKIP() << "the flood cannot fill the bound under ThreadSanitizer";
#endif
    DescriptorRoom room(8192);
    if (!room.ok()) GTEST_SKIP() << "needs 8192 descriptors";
    restart_bounded(1024);
    const std::size_t bound = server.connection_bound();
    ASSERT_EQ(bound, 512u);

    const std::string head = "POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\n";
    const std::string auth = "Authorization: Bearer " + server.token() + "\r\n";
    const std::string length = "Content-Length: " + std::to_string(PING.size()) + "\r\n\r\n";
    struct Case {
        const char* what;
        std::string first, second;
    };
    const std::vector<Case> cases = {
        {"the body late", head + auth + length, PING},
    };
    // Connections that send nothing, as fast as this host opens them. The
    // flood holds three times the bound: on a busy machine the endpoint
    // falls behind and then takes a burst from its backlog, and a connection
    // it closes counts only while the flood still holds it.
    ConnectionFlood flood({.port = port, .per_second = 1e9, .payload = "", .held = 3 * bound, .most_s = 90});
    ASSERT_TRUE(flood.wait_turned_away(bound)) << "the flood never filled the bound";
    for (const auto& c : cases) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            try {
                Client holder(port);
                holder.write_raw(c.first);
                ASSERT_TRUE(flood.wait_turned_away(2 * bound)) << "the flood ended after " << flood.opened();
                holder.write_raw(c.second);
                ASSERT_TRUE(holder.readable(2.0)) << "no answer within 2 s";
                const Reply r = holder.read();
                EXPECT_EQ(r.status, 200u) << r.body;
                EXPECT_EQ(r.json().at("id"), 1) << r.body;
            } catch (const boost::system::system_error& e) {
                ADD_FAILURE() << "the token holder's connection was closed: " << e.what();
            }
        }
    }
}

namespace {

// The answer the endpoint sends on `c`, or status 0 when it closed the
// connection without one.
Reply answer_or_close(Client& c) {
    try {
        return c.read();
    } catch (const boost::system::system_error&) {
        return Reply{};
    }
}

}  // namespace

// A connection counts as a token holder's as soon as its Authorization line
// has matched, before its head is whole: connections that have sent request
// lines and no token make room before it, though it is the oldest of them.
// Those turned away are told to come back.
TEST_F(ServerTest, ATokenHoldersUnfinishedHeadOutlastsHeadsWithoutTheToken) {
    restart_bounded(64);
    ASSERT_EQ(server.connection_bound(), 32u);
    Client holder(port);
    holder.write_raw("POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + server.token() +
                     "\r\nContent-Type: application/json\r\n");
    std::vector<std::unique_ptr<Client>> others;
    for (int k = 0; k < 80; ++k) {
        others.push_back(std::make_unique<Client>(port));
        others.back()->write_raw("POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\n");
    }
    try {
        holder.write_raw("Content-Length: " + std::to_string(PING.size()) + "\r\n\r\n" + PING);
        const Reply r = holder.read();
        EXPECT_EQ(r.status, 200u) << r.body;
    } catch (const boost::system::system_error& e) {
        ADD_FAILURE() << "the token holder's connection was closed: " << e.what();
    }
    // 81 connections for 32 places: 49 of the others went (which ones
    // depends on whether the endpoint had seen their bytes yet), each told to
    // come back.
    std::vector<pollfd> polls;
    for (auto& o : others) polls.push_back({o->native(), POLLIN, 0});
    std::size_t ready = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ready < 49 && std::chrono::steady_clock::now() < give_up) {
        ::poll(polls.data(), polls.size(), 100);
        ready = 0;
        for (const auto& p : polls) ready += (p.revents & POLLIN) ? 1 : 0;
    }
    EXPECT_EQ(ready, 49u);
    for (std::size_t k = 0; k < others.size(); ++k) {
        if (!(polls[k].revents & POLLIN)) continue;
        SCOPED_TRACE(k);
        Reply r = answer_or_close(*others[k]);
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(r.headers["retry-after"], "1");
        EXPECT_EQ(r.body, "too many connections");
    }
}

// At the bound a token holder's head sent in part outlasts the connections
// silent since before it for longer than a client is before it speaks, and a
// token holder that has not spoken yet outlasts every head without the token
// (it is closed first on a rule that takes any silent connection for one
// that sends nothing). Those that go are told to come back.
TEST_F(ServerTest, TheConnectionsQuietLongestMakeRoomFirst) {
    struct Case {
        const char* what;
        bool others_speak;  // each connection around the holder's sends a request line
        bool holder_speaks;  // the holder sends its request line before the others after it come
    };
    for (const Case& c : {Case{"a head sent in part among silent connections", false, true},
                          Case{"a silent newcomer among heads that stalled", true, false}}) {
        SCOPED_TRACE(c.what);
        // A small bound, so that those after the holder are taken within
        // the grace of a client about to speak, on a loaded machine too.
        restart_bounded(16);
        ASSERT_EQ(server.connection_bound(), 8u);
        const std::string line = "POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\n";
        const std::string rest = "Authorization: Bearer " + server.token() +
                                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(PING.size()) + "\r\n\r\n" + PING;
        auto open_others = [&](std::vector<std::unique_ptr<Client>>& into) {
            for (int k = 0; k < 7; ++k) {
                into.push_back(std::make_unique<Client>(port));
                if (c.others_speak) into.back()->write_raw(line);
            }
        };
        // 7 before the holder fill the bound with it; 7 after it each
        // close one of those before it. Those before are older than a
        // client is silent before it speaks, with the socket clock's blur;
        // the holder that has not spoken is taken at once by those after it.
        std::vector<std::unique_ptr<Client>> before, after;
        open_others(before);
        std::this_thread::sleep_for(SPEAKING_GRACE * 2);
        Client holder(port);
        if (c.holder_speaks) holder.write_raw(line);
        open_others(after);
        for (std::size_t k = 0; k < before.size(); ++k) {
            SCOPED_TRACE("connection " + std::to_string(k) + " before the holder's");
            ASSERT_TRUE(before[k]->readable(20.0)) << "still open";
            Reply r = answer_or_close(*before[k]);
            EXPECT_EQ(r.status, 503u);
            EXPECT_EQ(r.headers["retry-after"], "1");
        }
        try {
            const Reply r = holder.send_raw(c.holder_speaks ? rest : line + rest);
            EXPECT_EQ(r.status, 200u) << r.body;
        } catch (const boost::system::system_error& e) {
            ADD_FAILURE() << "the token holder's connection was closed: " << e.what();
        }
        // The newest of the others is still served.
        const Reply newest =
            c.others_speak ? after.back()->send_raw(rest) : after.back()->send(http::verb::post, "/mcp", good(), PING);
        EXPECT_EQ(newest.status, 200u);
    }
}

// A connection whose request was refused (answered, and reading away what
// its client still sends before it closes) is the first to make room, before
// connections silent far longer: the newcomer costs no one else a place.
TEST_F(ServerTest, ARefusedConnectionMakesRoomBeforeSilentOnes) {
    restart_bounded(64);
    ASSERT_EQ(server.connection_bound(), 32u);
    std::vector<std::unique_ptr<Client>> silent;
    for (int k = 0; k < 31; ++k) silent.push_back(std::make_unique<Client>(port));
    std::this_thread::sleep_for(SPEAKING_GRACE * 2);  // silent longer than a client is before it speaks
    Client refused(port);
    const Reply no = refused.send_raw("POST /mcp HTTP/1.1\r\nHost: " + host() +
                                      "\r\nAuthorization: Bearer wrong\r\nContent-Length: 2\r\n\r\n");
    ASSERT_EQ(no.status, 401u);
    // The refused one lingers in its close, its body unsent: a newcomer takes its place.
    Client newcomer(port);
    EXPECT_EQ(newcomer.send(http::verb::post, "/mcp", good(), PING).status, 200u);
    std::vector<pollfd> polls;
    for (auto& c : silent) polls.push_back({c->native(), POLLIN, 0});
    ASSERT_GE(::poll(polls.data(), polls.size(), 0), 0);
    for (std::size_t k = 0; k < polls.size(); ++k)
        EXPECT_FALSE(polls[k].revents & POLLIN) << "silent connection " << k << " was turned away";
}

// A connection that waited in the backlog while the endpoint could take
// none has been silent since its handshake, as its socket tells, not since
// it was taken: past the grace of a client about to speak, it makes room
// before heads without the token.
TEST_F(ServerTest, AConnectionSilentInTheBacklogCountsItsTimeThere) {
    restart_bounded(64);
    ASSERT_EQ(server.connection_bound(), 32u);
    std::vector<std::unique_ptr<Client>> heads;
    for (int k = 0; k < 30; ++k) {
        heads.push_back(std::make_unique<Client>(port));
        heads.back()->write_raw("POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\n");
    }
    // A token holder after them: once it is served, the heads were all taken.
    auto holders = token_holders(1);
    if (HasFailure()) return;
    // The endpoint can take no connection while this process may open no
    // descriptor: the two connections below wait in the backlog (their
    // sockets made before). The endpoint tries again every 50 ms.
    const int backlogged = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int newcomer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(backlogged, 0);
    ASSERT_GE(newcomer, 0);
    struct Closing {
        int a, b;
        ~Closing() {
            ::close(a);
            ::close(b);
        }
    } closing{backlogged, newcomer};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit none = was;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const int up = ::connect(backlogged, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int dup_refused = ::dup(0);  // the limit holds
    std::this_thread::sleep_for(SPEAKING_GRACE * 3);
    const int up2 = ::connect(newcomer, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    ASSERT_EQ(up, 0);
    ASSERT_EQ(up2, 0);
    ASSERT_LT(dup_refused, 0);
    // The backlogged one fills the bound once taken; the newcomer makes it go.
    pollfd p{backlogged, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the backlogged connection was not turned away";
    char got[512] = {};
    const ssize_t n = ::recv(backlogged, got, sizeof got - 1, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(got).rfind("HTTP/1.1 503", 0), 0u) << got;
    for (std::size_t k = 0; k < heads.size(); ++k) {
        pollfd h{heads[k]->native(), POLLIN, 0};
        EXPECT_EQ(::poll(&h, 1, 0), 0) << "head " << k << " was turned away";
    }
}

// A request read once remote control is being turned off, while the
// endpoint still answers what it owes, is told that it goes (503 with the
// JSON-RPC error), not served as usual.
TEST_F(ServerTest, ARequestReadWhileTurningOffIsToldTheEndpointGoes) {
    const std::string id = answer("run_iv").at("run_id").get<std::string>();
    const RunRecordPtr run = bench.active;
    bench.active.reset();  // the abort asked for by stop() finds no run to end at once
    auto holders = token_holders(1);
    if (HasFailure()) return;
    // An answer owed that cannot come while the window's thread is held: the
    // endpoint keeps on for its drain.
    gui.hold();
    const std::size_t posted = gui.posted();
    std::thread owed([&] {
        try {
            post(Record{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
                        {"params", Record{{"name", "instrument_status"}, {"arguments", Record::object()}}}}
                     .dump());
        } catch (const std::exception&) {
            // closed at the drain's end
        }
    });
    // The endpoint has read it and owes its answer before it is turned off;
    // otherwise nothing would keep it on once the wait below is answered.
    gui.wait_posted(posted + 1);
    Reply waited;
    std::thread waiter([&] {
        try {
            Client c(port);
            waited = c.send(http::verb::post, "/mcp", good(),
                            Record{{"jsonrpc", "2.0"}, {"id", 8}, {"method", "tools/call"},
                                   {"params", Record{{"name", "wait"}, {"arguments", Record{{"run_id", id}, {"timeout_s", 60}}}}}}
                                .dump());
        } catch (const std::exception&) {
        }
    });
    while (reg.waiting() == 0) std::this_thread::yield();
    std::thread stopping([&] { server.stop(); });
    waiter.join();  // told that the endpoint goes: it is going from here
    EXPECT_EQ(waited.status, 503u);
    Reply late;
    try {
        late = holders[0]->send(http::verb::post, "/mcp", good(), PING);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "closed without an answer: " << e.what();
    }
    gui.release();
    stopping.join();
    owed.join();
    EXPECT_EQ(late.status, 503u) << late.body;
    if (late.status == 503) {
        EXPECT_EQ(late.json().at("error").at("message"), "remote control was turned off");
        EXPECT_EQ(late.headers["connection"], "close");
    }
    reg.finish(run, true, false);
    start();
}

// Floods of 12,000 connections a second, each sending one byte (or a
// request line) and then nothing, at the bound of a 1,024-descriptor limit:
// a token holder's fresh connection is answered, whether its request comes
// whole or its body comes 100 ms after its head. Each is answered within
// 2 s at least 19 times in 21 (on a loaded machine a few may be slower).
TEST_F(ServerTest, UnderAConnectionFloodATokenHoldersFreshConnectionIsAnswered) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the flood cannot fill the bound under ThreadSanitizer";
#endif
    DescriptorRoom room(8192);
    if (!room.ok()) GTEST_SKIP() << "needs 8192 descriptors";
    restart_bounded(1024);
    const std::size_t bound = server.connection_bound();
    ASSERT_EQ(bound, 512u);
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + server.token() +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(PING.size()) +
                             "\r\n\r\n";
    struct Flooded {
        const char* what;
        std::string payload;
    };
    struct Case {
        const char* what;
        bool body_late;
    };
    for (const Flooded& f : {Flooded{"one byte each", "x"}, Flooded{"a request line each", "POST /mcp HTTP/1.1\r\n"}}) {
        SCOPED_TRACE(f.what);
        ConnectionFlood flood({.port = port, .per_second = 12000, .payload = f.payload, .held = 3 * bound, .most_s = 90});
        ASSERT_TRUE(flood.wait_turned_away(2 * bound)) << "the flood never filled the bound";
        const std::size_t away_before = flood.turned_away();
        for (const Case& c : {Case{"the request whole", false}, Case{"the body 100 ms after the head", true}}) {
            SCOPED_TRACE(c.what);
            int answered = 0;
            std::vector<std::string> misses;
            for (int round = 0; round < 21; ++round) {
                try {
                    Client holder(port);
                    holder.write_raw(c.body_late ? head : head + PING);
                    if (c.body_late) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        holder.write_raw(PING);
                    }
                    if (!holder.readable(2.0)) {
                        misses.push_back("no answer within 2 s");
                        continue;
                    }
                    const Reply r = holder.read();
                    if (r.status == 200 && r.json().at("id") == 1) ++answered;
                    else misses.push_back(std::to_string(r.status) + " " + r.body);
                } catch (const std::exception& e) {
                    misses.push_back(std::string("closed: ") + e.what());
                }
            }
            std::string seen;
            for (const auto& m : misses) seen += "\n  " + m;
            EXPECT_GE(answered, 19) << "answered " << answered << " of 21 beside a flood of " << flood.rate()
                                    << " connections a second:" << seen;
        }
        EXPECT_FALSE(flood.ended()) << "the flood stopped before the token holders were done";
        // It went on meanwhile, turning over the bound again and again.
        EXPECT_GE(flood.turned_away() - away_before, 2 * bound);
        std::printf("flood of %s: %.0f connections a second, %zu turned away\n", f.what, flood.rate(),
                    flood.turned_away());
    }
}

// A burst of token holders, three times the bound, each sending its whole
// request at once and keeping its connection: every one is answered, either
// served (at most as many as there are places) or told to come back, and
// none is shut out in silence, whichever of them the endpoint reads first.
TEST_F(ServerTest, ABurstOfTokenHoldersPastTheBoundIsAnsweredOrToldToRetry) {
    restart_bounded(64);
    ASSERT_EQ(server.connection_bound(), 32u);
    constexpr int BURST = 96;
    const std::string request = "POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                                server.token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(PING.size()) + "\r\n\r\n" + PING;
    std::vector<Reply> replies(BURST);
    std::vector<std::unique_ptr<Client>> kept(BURST);
    std::vector<std::thread> burst;
    std::atomic<bool> go{false};
    for (int k = 0; k < BURST; ++k)
        burst.emplace_back([&, k] {
            while (!go) std::this_thread::yield();
            try {
                kept[k] = std::make_unique<Client>(port);
                try {
                    kept[k]->write_raw(request);
                } catch (const boost::system::system_error&) {
                    // Told to retry before the request was written: the answer is there still.
                }
                replies[k] = answer_or_close(*kept[k]);
            } catch (const boost::system::system_error&) {
            }
        });
    go = true;
    for (auto& t : burst) t.join();
    int served = 0, told = 0;
    std::string others;
    for (const Reply& r : replies) {
        if (r.status == 200) ++served;
        else if (r.status == 503 && r.headers.count("retry-after") && r.headers.at("retry-after") == "1") ++told;
        else others += " " + std::to_string(r.status);
    }
    EXPECT_EQ(served + told, BURST) << "served " << served << ", told to retry " << told << ", else (0: closed):" << others;
    EXPECT_LE(served, 32);
}

// When every connection is a token holder's, a newcomer is told to come
// back (503 with Retry-After) rather than shut out in silence; the token
// holders are served on, and once one leaves there is room again.
TEST_F(ServerTest, WhenEveryConnectionIsATokenHoldersANewcomerIsToldToRetry) {
    restart_bounded(64);
    ASSERT_EQ(server.connection_bound(), 32u);
    auto holders = token_holders(32);
    if (HasFailure()) return;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        Client newcomer(port);
        Reply r = newcomer.read();
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(r.headers["retry-after"], "1");
        EXPECT_EQ(r.headers["content-type"], "text/plain");
        EXPECT_EQ(r.headers["connection"], "close");
        EXPECT_EQ(r.body, "too many connections");
        EXPECT_TRUE(newcomer.closed_by_peer(20.0));
    }
    for (auto& h : holders) EXPECT_EQ(h->send(http::verb::post, "/mcp", good(), PING).status, 200u);
    holders.pop_back();
    // The endpoint sees the close in its own time: each newcomer until then
    // is told to retry, and one is served once it has.
    unsigned status = 0;
    for (int tries = 0; tries < 10000 && status != 200; ++tries) {
        try {
            Client c(port);
            status = c.send(http::verb::post, "/mcp", good(), PING).status;
            if (status != 200) {
                EXPECT_EQ(status, 503u);
            }
        } catch (const boost::system::system_error&) {
            // A refusal closed before this request was written.
        }
    }
    EXPECT_EQ(status, 200u);
}

// A newcomer told to come back gets its answer whatever it has sent by
// then, and what it sent is read away before the close, so the close is an
// orderly one (its side of the connection is left closing in order) and not
// a reset, which on many systems throws away an answer not yet read.
TEST_F(ServerTest, ANewcomerToldToRetryGetsItsAnswerWhateverItSent) {
    restart_bounded(64);
    ASSERT_EQ(server.connection_bound(), 32u);
    auto holders = token_holders(32);
    if (HasFailure()) return;
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + server.token() +
                             "\r\nContent-Type: application/json\r\nContent-Length: ";
    struct Case {
        const char* what;
        std::string sent;
    };
    const std::string big(256 * 1024, ' ');
    for (const Case& c : {Case{"nothing", ""}, Case{"a whole request", head + std::to_string(PING.size()) + "\r\n\r\n" + PING},
                          Case{"a request with a large body", head + std::to_string(big.size()) + "\r\n\r\n" + big}}) {
        SCOPED_TRACE(c.what);
        for (int k = 0; k < 5; ++k) {
            SCOPED_TRACE(k);
            Client newcomer(port);
            try {
                if (!c.sent.empty()) newcomer.write_raw(c.sent);
            } catch (const boost::system::system_error&) {
                // Told to retry before all of it was written: the answer is there still.
            }
            Reply r = answer_or_close(newcomer);
            EXPECT_EQ(r.status, 503u) << "(0: closed without the answer)";
            EXPECT_EQ(r.headers["retry-after"], "1");
            EXPECT_TRUE(newcomer.closed_by_peer(20.0));
            tcp_info info{};
            socklen_t size = sizeof info;
            ASSERT_EQ(::getsockopt(newcomer.native(), IPPROTO_TCP, TCP_INFO, &info, &size), 0);
            EXPECT_EQ(static_cast<int>(info.tcpi_state), TCP_CLOSE_WAIT) << "reset (" << TCP_CLOSE << ") rather than closed in order";
        }
    }
}

TEST(RemoteServerLife, TheConnectionBoundIsHalfTheDescriptorsAtMostItsMaximum) {
    struct Case {
        std::uint64_t limit;
        std::size_t bound;
    };
    for (const Case& c : std::vector<Case>{{0, 1},
                                           {1, 1},
                                           {64, 32},
                                           {1024, 512},
                                           {2048, 1024},
                                           {1u << 20, CONNECTIONS_MAX},
                                           {std::numeric_limits<std::uint64_t>::max(), CONNECTIONS_MAX}}) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(connection_bound(c.limit), c.bound);
    }
    FakeGui gui;
    RunRegistry reg;
    FakeBench bench{reg, gui};
    RemoteServer server{bench, reg, gui.post()};
    server.start("127.0.0.1", 0);
    EXPECT_EQ(server.connection_bound(), connection_bound(descriptor_limit()));
    server.stop();
}

TEST_F(ServerTest, StartWhileOnIsRefusedAndChangesNothing) {
    const std::string url = server.url(), token = server.token();
    try {
        server.start("127.0.0.1", 0);
        FAIL() << "a second start was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "remote control is already on");
    }
    EXPECT_EQ(server.url(), url);
    EXPECT_EQ(server.token(), token);
    EXPECT_EQ(post(PING).status, 200u);
}

TEST_F(ServerTest, EveryStartMakesANewTokenAndTheOldOneNoLongerPasses) {
    const std::string first = server.token();
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.url(), "");
    EXPECT_EQ(server.token(), "");
    start(LabLimits(5.0, std::nullopt));
    EXPECT_NE(server.token(), first);
    EXPECT_EQ(post(PING, good(first)).status, 401u);
    EXPECT_EQ(post(PING).status, 200u);
    EXPECT_EQ(server.limits().max_abs_volts(), 5.0);
    EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(port) + "/mcp");
}

TEST_F(ServerTest, ABusyPortOrAForeignAddressIsRefusedWithTheOperatorsMessage) {
    server.stop();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const int busy = holder.local_endpoint().port();
    struct Case {
        std::string host;
        int port;
    };
    for (const Case& c : std::vector<Case>{{"127.0.0.1", busy}, {"192.0.2.77", 8765}, {"not an address", 8765},
                                           {"127.0.0.1", 70000}}) {
        SCOPED_TRACE(c.host);
        try {
            server.start(c.host, c.port);
            FAIL() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "could not listen on " + c.host + ":" + std::to_string(c.port) +
                                                 " -- is the port in use, or the address not this PC's?");
        }
        EXPECT_FALSE(server.running());
        EXPECT_EQ(server.url(), "");
        EXPECT_EQ(server.token(), "");
    }
    start();  // and it starts again afterwards
    EXPECT_EQ(post(PING).status, 200u);
}

TEST_F(ServerTest, StopAbortsTheRemoteRunWakesAWaitAndLeavesNoThread) {
    server.stop();
    const std::size_t before = thread_count();
    start();
    const Record started = answer("run_iv");
    const std::string id = started.at("run_id").get<std::string>();
    std::thread waiter([&] {
        Client c(port);
        try {
            c.send(http::verb::post, "/mcp", good(),
                   Record{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                          {"params", Record{{"name", "wait"}, {"arguments", Record{{"run_id", id}, {"timeout_s", 60}}}}}}
                       .dump());
        } catch (const std::exception&) {
            // the connection closes under it
        }
    });
    while (reg.waiting() == 0) std::this_thread::yield();
    const int aborts = bench.abort_calls;
    server.stop();
    waiter.join();
    EXPECT_EQ(bench.abort_calls, aborts + 1);
    EXPECT_EQ(reg.status(id).at("state"), "aborted");
    EXPECT_FALSE(server.running());
    // Not one thread more than before the start. A thread that an earlier
    // test of the same process left to end on its own may end meanwhile,
    // so fewer is no fault of the server's.
    EXPECT_LE(thread_count(), before);
    server.stop();  // twice is harmless
    start();
}

// Turning remote control off while clients wait on a run that goes on (the
// operator's Abort has not landed yet): each waiting client is told that
// remote control was turned off, 503 with a JSON-RPC error for its request,
// and the run is left as it was, to end as the bench ends it.
TEST_F(ServerTest, TurnOffTellsEveryWaitingClientAndLeavesTheRun) {
    const std::string id = answer("run_iv").at("run_id").get<std::string>();
    const RunRecordPtr run = bench.active;
    bench.active.reset();  // the abort asked for by stop() finds no run to end at once
    constexpr int WAITS = 12;
    std::vector<Reply> replies(WAITS);
    std::vector<std::thread> waiters;
    for (int k = 0; k < WAITS; ++k)
        waiters.emplace_back([&, k] {
            try {
                Client c(port);
                replies[k] = c.send(http::verb::post, "/mcp", good(),
                                    Record{{"jsonrpc", "2.0"}, {"id", 100 + k}, {"method", "tools/call"},
                                           {"params", Record{{"name", "wait"},
                                                             {"arguments", Record{{"run_id", id}, {"timeout_s", 60}}}}}}
                                        .dump());
            } catch (const std::exception&) {
                // closed without an answer: status 0 below
            }
        });
    while (reg.waiting() < WAITS) std::this_thread::yield();
    server.stop();
    for (auto& t : waiters) t.join();
    for (int k = 0; k < WAITS; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(replies[k].status, 503u) << "(0: closed without an answer)";
        if (replies[k].status == 0) continue;
        const Record r = replies[k].json();
        EXPECT_EQ(r.at("id"), 100 + k);
        EXPECT_EQ(r.at("error").at("message"), "remote control was turned off");
        EXPECT_EQ(replies[k].headers["connection"], "close");
    }
    EXPECT_EQ(reg.status(id).at("state"), "running");
    reg.finish(run, true, false);
    EXPECT_EQ(reg.status(id).at("state"), "done");
    start();
}

TEST(RemoteServerLife, StopBeforeAnyStartOnlyAsksTheBenchToAbort) {
    FakeGui gui;
    RunRegistry reg;
    FakeBench bench{reg, gui};
    RemoteServer server{bench, reg, gui.post()};
    server.stop();
    EXPECT_EQ(bench.abort_calls, 1);
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.url(), "");
    EXPECT_EQ(server.token(), "");
}

TEST(RemoteServerLife, BoundToAnotherAddressLocalhostIsNotAHost) {
    // Any 127.x address is this PC's; only 127.0.0.1 also admits localhost.
    FakeGui gui;
    RunRegistry reg;
    FakeBench bench{reg, gui};
    RemoteServer server{bench, reg, gui.post()};
    const std::string url = server.start("127.0.0.2", 0);
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    auto ask = [&](const std::string& host_header) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        s.connect({boost::asio::ip::make_address("127.0.0.2"), static_cast<unsigned short>(port)});
        http::request<http::string_body> req{http::verb::post, "/mcp", 11};
        req.set(http::field::host, host_header);
        req.set(http::field::authorization, "Bearer " + server.token());
        req.set(http::field::content_type, "application/json");
        req.body() = PING;
        req.prepare_payload();
        http::write(s, req);
        boost::beast::flat_buffer b;
        http::response<http::string_body> res;
        http::read(s, b, res);
        return res.result_int();
    };
    EXPECT_EQ(ask("localhost:" + std::to_string(port)), 421u);
    EXPECT_EQ(ask("127.0.0.2:" + std::to_string(port)), 200u);
    server.stop();
}

TEST(RemoteServerLife, LocalAddressesEndWithLoopbackOnly) {
    const auto addrs = local_ipv4();
    ASSERT_FALSE(addrs.empty());
    EXPECT_EQ(addrs.back(), "127.0.0.1");
    for (std::size_t k = 0; k + 1 < addrs.size(); ++k) {
        EXPECT_NE(addrs[k].rfind("127.", 0), 0u) << addrs[k];
        for (std::size_t j = k + 1; j < addrs.size(); ++j) EXPECT_NE(addrs[k], addrs[j]);
    }
}

TEST_F(ServerTest, TheTokenReachesNoOutput) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string token = server.token();
    EXPECT_EQ(post(PING).status, 200u);
    EXPECT_EQ(post(PING, good("wrong" + token)).status, 401u);
    call("status", Record{{"run_id", token}});
    call("no_such_tool");
    server.stop();
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find(token), std::string::npos);
    start();
}
