#include "remote/remote_server.hpp"

#include <utility>  // before Asio, whose awaitable uses std::exchange

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/address_v4.hpp>
#include <openssl/rand.h>

#include "remote/remote_bridge.hpp"
#include "remote/remote_catalogue.hpp"
#include "remote/remote_dispatch.hpp"
#include "remote/remote_loop.hpp"

namespace tamso {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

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
    // The server thread of the current start, and its start-up.
    std::thread thread;
    std::atomic<bool> alive{false};
    std::mutex started_mu;
    std::condition_variable started_cv;
    bool started = false;

    Impl(RemoteBench& b, RunRegistry& r, GuiPost p) : bench(b), reg(r), post(std::move(p)), tools(build_tools()) {
        for (const auto& t : tools) names.insert(t.at("name").get<std::string>());
    }

    bool running() const { return loop && alive; }

    void halt() {
        if (loop) {
            loop->go();
            reg.wake_waiters();
            if (thread.joinable()) thread.join();
            loop->calls.join_all();
            loop->acceptor.reset();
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
    if (ec || port < 0 || port > 65535 || !L->listen(tcp::endpoint(address, static_cast<unsigned short>(port)))) {
        I.halt();
        throw std::runtime_error(refusal);
    }
    I.port = L->port();
    const std::string bound_port = std::to_string(I.port);
    Served& S = L->served();
    S.allowed_hosts.push_back(host + ":" + bound_port);
    if (host == "127.0.0.1") S.allowed_hosts.push_back("localhost:" + bound_port);
    S.expected = "Bearer " + I.token;
    S.idle_s = I.idle_s;
    S.tools = &I.tools;
    S.names = &I.names;
    L->bound = tamso::connection_bound(I.descriptor_limit.value_or(tamso::descriptor_limit()));
    I.bound = L->bound;
    Loop* raw = L.get();
    const GuiPost post = I.post;
    const double gui_timeout_s = I.gui_timeout_s;
    S.env.emplace(DispatchEnv{
        I.bench, I.reg, I.limits,
        [post, gui_timeout_s](std::function<Record()> fn) { return gui_call(post, std::move(fn), gui_timeout_s); },
        [raw](std::function<Record()> fn) { return thread_call(raw->calls, std::move(fn)); },
        [raw] { return raw->going.load(); }});

    I.started = false;
    I.alive = true;
    I.thread = std::thread([&I, raw] {
        pthread_setname_np(pthread_self(), "mcp-server");
        {
            std::lock_guard<std::mutex> lock(I.started_mu);
            I.started = true;
        }
        I.started_cv.notify_all();
        raw->run();
        I.alive = false;
    });
    I.loop = std::move(L);
    {
        std::unique_lock<std::mutex> lock(I.started_mu);
        I.started_cv.wait_for(lock, std::chrono::duration<double>(START_TIMEOUT_S), [&I] { return I.started; });
        if (!I.started) {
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
