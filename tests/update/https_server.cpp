/*
 * Answers HTTPS requests on the loopback address for tests, with one accept thread and a further
 * thread for each connection it takes. A connection carries one request: handshake, read, entry in
 * the counts and the log, then the handler's reply, written out by hand so that its length can be
 * wrong. These threads and the destructor share one state under a mutex, and its stop flag is what
 * releases stalled replies. The helpers make the certificate and its folder, digests and
 * repeatable test data.
 */
#include "https_server.hpp"

#include <cstdlib>
#include <random>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <sys/socket.h>

namespace tamso::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("tamso_upd_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

const TestCert& test_cert() {
    // Lives until the program exits, so the returned paths stay usable from one test to the next.
    static TempDir dir;
    static const TestCert cert = [] {
        TestCert c{dir.str("cert.pem"), dir.str("key.pem")};
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
            " -keyout '" + c.key_file + "' -out '" + c.cert_file + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(c.cert_file))
            throw std::runtime_error("openssl could not make the test certificate");
        return c;
    }();
    return cert;
}

struct HttpsServer::Impl {
    Handler handler;
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread accept_thread;

    mutable std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    std::vector<std::thread> connections;
    std::vector<int> open_fds;
    std::map<std::string, int> counts;
    std::vector<Request> log;

    void serve(tcp::socket sock) {
        const int fd = sock.native_handle();
        {
            std::lock_guard<std::mutex> lock(m);
            // A connection accepted just before the stop ends here; its descriptor would be listed
            // too late for the destructor to shut it down.
            if (stopping) return;
            open_fds.push_back(fd);
        }
        serve_one(sock);
        {
            // The descriptor leaves the list before the socket is closed: a closed number can be
            // reused, and the destructor would then shut down something else.
            std::lock_guard<std::mutex> lock(m);
            std::erase(open_fds, fd);
        }
        boost::system::error_code ec;
        sock.close(ec);
    }

    void serve_one(tcp::socket& sock) {
        boost::system::error_code ec;
        ssl::stream<tcp::socket&> stream(sock, tls);
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) return;
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(stream, buf, req, ec);
        if (ec) return;
        Request r;
        r.target = std::string(req.target());
        if (auto it = req.find(http::field::user_agent); it != req.end()) r.user_agent = std::string(it->value());
        {
            std::lock_guard<std::mutex> lock(m);
            // A new target starts at 0, so its first request gets index 1. Counting comes before
            // the handler, so a test can see a stalled request in count().
            r.index = ++counts[r.target];
            log.push_back(r);
        }
        // Runs without the lock, so a handler may call count() or requests(). With simultaneous
        // connections it runs on several threads at once.
        const Reply reply = handler(r);
        if (reply.stall) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return stopping; });
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        if (reply.length == Reply::Length::exact) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        // With "200000" announced and a body of 1000 bytes, the client is left 199000 bytes short.
        if (reply.length == Reply::Length::announced) out += "Content-Length: " + reply.announced + "\r\n";
        out += "Connection: close\r\n\r\n";
        out += reply.body;
        asio::write(stream, asio::buffer(out), ec);
        if (ec) return;
        if (reply.hold_open) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return stopping; });
            return;
        }
        // A clean end of the secure channel: the client sees the body end
        // where it ends, not a broken connection.
        stream.shutdown(ec);
    }
};

HttpsServer::HttpsServer(Handler handler, const TestCert& cert) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.handler = std::move(handler);
    s.tls.use_certificate_chain_file(cert.cert_file);
    s.tls.use_private_key_file(cert.key_file, ssl::context::pem);
    // Port 0 lets the system pick a free port, which is read back below for url().
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(at.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(at);
    s.acceptor.listen();
    port_ = s.acceptor.local_endpoint().port();
    s.accept_thread = std::thread([&s] {
        for (;;) {
            tcp::socket sock(s.io);
            boost::system::error_code ec;
            s.acceptor.accept(sock, ec);
            std::lock_guard<std::mutex> lock(s.m);
            // Tested under the lock and before the error, so no connection thread is added once
            // the stop is set; the destructor's own wake-up connection is dropped here.
            if (s.stopping) return;
            if (ec) continue;
            s.connections.emplace_back([&s, sock = std::move(sock)]() mutable { s.serve(std::move(sock)); });
        }
    });
}

HttpsServer::~HttpsServer() {
    Impl& s = *impl_;
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.stopping = true;
        // Ends handshakes, reads and writes that block in connection threads and would hold up the
        // joins.
        for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    s.cv.notify_all();
    {
        // Wake the blocking accept with a connection of our own.
        boost::system::error_code ec;
        tcp::socket poke(s.io);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    }
    // The accept thread is joined first, since it alone adds to the connection list. The lock is
    // not held here because connection threads need it to finish.
    s.accept_thread.join();
    for (auto& t : s.connections) t.join();
}

std::string HttpsServer::url(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(port_) + target;
}

int HttpsServer::count(const std::string& target) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    const auto it = impl_->counts.find(target);
    return it == impl_->counts.end() ? 0 : it->second;
}

std::vector<Request> HttpsServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->log;
}

std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: byte 0xaf gives 10, then 15, so "af".
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::string pattern_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        // A xorshift step, which never turns a non-zero state into zero. The start is fixed, so a
        // shorter result is a prefix of a longer one.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

}  // namespace tamso::test
