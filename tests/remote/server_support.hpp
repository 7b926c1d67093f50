// What the endpoint's tests share: a stand-in for the window's thread (a
// thread with a queue that a test can hold), a bench that records what it is
// asked, a plain HTTP client over loopback, and a fixture with a running
// endpoint on a free port.
#pragma once

#include <utility>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "remote/remote_server.hpp"

namespace remote_test {

// The window's thread: runs posted work in order, unless held.
class FakeGui {
public:
    FakeGui() : thread_([this] { loop(); }) {}
    ~FakeGui() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
            held_ = false;
        }
        cv_.notify_all();
        thread_.join();
    }
    tamso::GuiPost post() {
        return [this](std::function<void()> work) {
            std::lock_guard<std::mutex> lock(mu_);
            queue_.push_back(std::move(work));
            ++posted_;
            cv_.notify_all();
        };
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // How many pieces of work were posted so far.
    std::size_t posted() {
        std::lock_guard<std::mutex> lock(mu_);
        return posted_;
    }
    // Blocks until `n` pieces of work were posted.
    void wait_posted(std::size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return posted_ >= n; });
    }
    // Blocks until everything posted so far has been taken and run.
    void drain() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
    }
    bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return done_ || (!held_ && !queue_.empty()); });
            if (queue_.empty() && done_) return;
            auto work = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            work();
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t posted_ = 0;
    bool held_ = false, done_ = false, busy_ = false;
    std::thread thread_;
};

// A bench that starts runs straight in the registry and records its calls.
class FakeBench : public tamso::RemoteBench {
public:
    FakeBench(tamso::RunRegistry& reg, const FakeGui& gui) : reg_(reg), gui_(gui) {}
    tamso::Record bench_status() override {
        check_thread();
        ++status_calls;
        if (status_failure) status_failure();
        return status;
    }
    tamso::RunRecordPtr start_run(const tamso::Prepared& prepared, const std::string& client) override {
        check_thread();
        ++start_calls;
        if (!refusal.empty()) throw tamso::ToolError(refusal);
        std::lock_guard<std::mutex> lock(mu_);
        last_client = client;
        active = reg_.begin(prepared, client);
        return active;
    }
    // Also called by stop() on the test's own thread.
    bool abort_remote_run() override {
        std::lock_guard<std::mutex> lock(mu_);
        ++abort_calls;
        if (!active) return false;
        reg_.finish(active, false, true);
        active.reset();
        return true;
    }

    tamso::Record status = tamso::Record{{"connected", false}};
    std::function<void()> status_failure;
    std::string refusal;
    std::string last_client;
    tamso::RunRecordPtr active;
    std::atomic<int> status_calls{0}, start_calls{0}, abort_calls{0};
    std::atomic<int> off_thread{0};

private:
    void check_thread() {
        if (!gui_.on_thread()) ++off_thread;
    }
    std::mutex mu_;
    tamso::RunRegistry& reg_;
    const FakeGui& gui_;
};

// One HTTP exchange's answer; header names in lower case, the last one kept.
struct Reply {
    unsigned status = 0;
    unsigned version = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    tamso::Record json() const { return tamso::Record::parse(body); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A keep-alive connection to the endpoint.
class Client {
public:
    explicit Client(int port) : socket_(io_) {
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        socket_.connect(ep);
    }
    Reply send(boost::beast::http::verb verb, const std::string& target, const Headers& headers, const std::string& body) {
        namespace http = boost::beast::http;
        http::request<http::string_body> req{verb, target, 11};
        for (const auto& [k, v] : headers) req.insert(k, v);
        req.body() = body;
        req.prepare_payload();
        http::write(socket_, req);
        return read();
    }
    // Writes `raw` bytes as they stand, then reads one answer.
    Reply send_raw(const std::string& raw) {
        boost::asio::write(socket_, boost::asio::buffer(raw));
        return read();
    }
    Reply read() {
        namespace http = boost::beast::http;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64u * 1024u * 1024u);
        http::read(socket_, buffer_, parser);
        Reply r;
        r.status = parser.get().result_int();
        r.version = parser.get().version();
        for (const auto& f : parser.get()) {
            std::string name(f.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[name] = std::string(f.value());
        }
        r.body = parser.get().body();
        return r;
    }
    // True once the endpoint has sent something or closed the connection
    // within `within_s`.
    bool readable(double within_s) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(within_s * 1000)) > 0;
    }
    // True once the endpoint has turned the connection away within
    // `within_s`: answered it 503 (it was closed to make room) or closed it.
    bool turned_away(double within_s) {
        if (!readable(within_s)) return false;
        try {
            return read().status == 503;
        } catch (const boost::system::system_error&) {
            return true;
        }
    }
    int native() { return socket_.native_handle(); }
    // Writes `raw` bytes as they stand and reads nothing.
    void write_raw(const std::string& raw) { boost::asio::write(socket_, boost::asio::buffer(raw)); }
    // True once the endpoint has closed the connection (a read ends);
    // false when it has not within `within_s`, or sent something instead.
    bool closed_by_peer(double within_s) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within_s * 1000)) <= 0) return false;
        char c;
        boost::system::error_code ec;
        socket_.read_some(boost::asio::buffer(&c, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { server.stop(); }
    void start(std::optional<tamso::LabLimits> limits = std::nullopt) {
        server.start("127.0.0.1", 0, limits);
        const std::string url = server.url();
        port = std::stoi(url.substr(url.rfind(':') + 1));
    }
    // Starts again with its connections bounded as under `descriptors`.
    void restart_bounded(std::uint64_t descriptors) {
        server.stop();
        server.set_descriptor_limit_for_test(descriptors);
        start();
    }
    // `n` keep-alive connections that have each had a request answered.
    std::vector<std::unique_ptr<Client>> token_holders(std::size_t n) {
        std::vector<std::unique_ptr<Client>> holders;
        for (std::size_t k = 0; k < n; ++k) {
            holders.push_back(std::make_unique<Client>(port));
            EXPECT_EQ(holders.back()->send(boost::beast::http::verb::post, "/mcp", good(), R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})").status, 200u);
        }
        return holders;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    Headers good(const std::string& token = "") const {
        return {{"Host", host()},
                {"Authorization", "Bearer " + (token.empty() ? server.token() : token)},
                {"Content-Type", "application/json"}};
    }
    Reply post(const std::string& body, const Headers& headers) {
        Client c(port);
        return c.send(boost::beast::http::verb::post, "/mcp", headers, body);
    }
    Reply post(const std::string& body) { return post(body, good()); }
    // The JSON-RPC answer to one request.
    tamso::Record rpc(const std::string& method, const tamso::Record& params = tamso::Record::object()) {
        tamso::Record req = {{"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", method}, {"params", params}};
        const Reply r = post(req.dump());
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }
    // A tools/call's result object.
    tamso::Record call(const std::string& name, const tamso::Record& args = tamso::Record::object()) {
        const tamso::Record answer = rpc("tools/call", tamso::Record{{"name", name}, {"arguments", args}});
        EXPECT_TRUE(answer.contains("result")) << answer.dump();
        return answer.value("result", tamso::Record::object());
    }
    // The text of an error result; a marker when the call answered.
    std::string refusal(const std::string& name, const tamso::Record& args = tamso::Record::object()) {
        const tamso::Record r = call(name, args);
        if (!r.value("isError", false)) return "<answered> " + r.dump();
        return r.at("content").at(0).at("text").get<std::string>();
    }
    tamso::Record answer(const std::string& name, const tamso::Record& args = tamso::Record::object()) {
        const tamso::Record r = call(name, args);
        EXPECT_FALSE(r.value("isError", true)) << r.dump();
        return r.value("structuredContent", tamso::Record());
    }

    FakeGui gui;
    tamso::RunRegistry reg;
    FakeBench bench{reg, gui};
    tamso::RemoteServer server{bench, reg, gui.post()};
    int port = 0;
    std::atomic<int> next_id{0};
};

}  // namespace remote_test
