// A small HTTPS server of the tests' own on 127.0.0.1, with a certificate
// made by `openssl` at test time, answering each request as the test's
// handler says: any status, with or without Content-Length, a wrong one, a
// body cut short, a redirect, a body that stalls, or no answer at all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tamso::test {

// A temporary folder of the test's own, removed afterwards.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string str(const std::string& rel = "") const { return (path / rel).string(); }
    std::filesystem::path path;
};

// A self-signed certificate for 127.0.0.1 (subject alternative name IP),
// made once per test program into a temporary folder.
struct TestCert {
    std::string cert_file;  // PEM certificate: what the client is told to trust
    std::string key_file;   // PEM private key
};
const TestCert& test_cert();

struct Request {
    std::string target;      // "/latest.json"
    std::string user_agent;  // the User-Agent header as sent
    int index = 0;           // 1 for the first request of this target, 2 for the next...
};

struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given
    std::string body;
    // How the length is told: Content-Length of the body's size; no header
    // (the body ends when the connection closes); or `announced` as the
    // Content-Length text whatever the body is.
    enum class Length { exact, none, announced } length = Length::exact;
    std::string announced;
    // Read the request and never answer (until the server stops).
    bool stall = false;
    // Send the answer, then keep the connection open without another byte
    // until the server stops: with a longer length announced, a body that
    // stalls part way.
    bool hold_open = false;

    static Reply ok(std::string body) {
        Reply r;
        r.body = std::move(body);
        return r;
    }
    static Reply status_only(int status, std::string reason) {
        Reply r;
        r.status = status;
        r.reason = std::move(reason);
        r.body = r.reason;
        return r;
    }
    static Reply redirect(const std::string& location, int status = 302) {
        Reply r = status_only(status, "Found");
        r.headers.emplace_back("Location", location);
        return r;
    }
};

using Handler = std::function<Reply(const Request&)>;

class HttpsServer {
public:
    explicit HttpsServer(Handler handler, const TestCert& cert = test_cert());
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::string url(const std::string& target) const;
    int port() const { return port_; }
    // How many requests of this target have been answered or stalled.
    int count(const std::string& target) const;
    std::vector<Request> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& data);
// `n` bytes of a fixed, not repeating-by-block pattern.
std::string pattern_bytes(std::size_t n);

}  // namespace tamso::test
