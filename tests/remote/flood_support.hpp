// A flood of loopback connections for the endpoint's load tests, and the
// descriptors it needs: opens connections to 127.0.0.1 at a set rate, each
// sending the same few bytes (one, as a flood that wants only to hold
// connections sends) and then nothing, or a little more now and then (a
// header line, as a slow-headers flood sends, each connection on its own
// clock or all of them at the same moments), and holds the newest of them
// open.
// Bounded: it stops after `most` connections or `most_s` seconds, whichever
// comes first, or when it is destroyed.
#pragma once

#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace remote_test {

// Raises this process's descriptor limit to `wanted` for the life of the
// object (the flood's own ends of its connections live in this process).
// ok() is false when the hard limit does not allow it.
class DescriptorRoom {
public:
    explicit DescriptorRoom(rlim_t wanted) {
        if (::getrlimit(RLIMIT_NOFILE, &was_) != 0) return;
        if (was_.rlim_cur >= wanted) {
            ok_ = true;
            return;
        }
        if (was_.rlim_max < wanted) return;
        rlimit raised = was_;
        raised.rlim_cur = wanted;
        ok_ = raised_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    ~DescriptorRoom() {
        if (raised_) ::setrlimit(RLIMIT_NOFILE, &was_);
    }
    DescriptorRoom(const DescriptorRoom&) = delete;
    DescriptorRoom& operator=(const DescriptorRoom&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit was_{};
    bool ok_ = false, raised_ = false;
};

class ConnectionFlood {
public:
    struct Options {
        int port = 0;
        double per_second = 12000.0;
        std::string payload = "x";    // empty: the connections send nothing
        std::size_t held = 1500;       // the newest this many are kept open
        std::size_t most = 1000000;    // connections in all
        std::string drip = "";         // sent again on each held connection...
        double drip_every_s = 0.0;     // ...this long after its last send, each on its own clock (0: never)
        bool drip_together = false;    // ...or on every held connection at once, every drip_every_s
        double most_s = 60.0;          // seconds in all
    };
    explicit ConnectionFlood(Options o) : o_(std::move(o)), thread_([this] { run(); }) {}
    ~ConnectionFlood() {
        stop_ = true;
        thread_.join();
    }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // Blocks until the endpoint has turned away (answered or closed) `more`
    // of the flood's connections beyond those counted so far; false when the
    // flood ended first.
    bool wait_turned_away(std::size_t more) {
        std::unique_lock<std::mutex> lock(mu_);
        const std::size_t target = turned_away_ + more;
        cv_.wait(lock, [&] { return turned_away_ >= target || ended_; });
        return turned_away_ >= target;
    }
    std::size_t opened() const {
        std::lock_guard<std::mutex> lock(mu_);
        return opened_;
    }
    std::size_t turned_away() const {
        std::lock_guard<std::mutex> lock(mu_);
        return turned_away_;
    }
    // Connections a second from the first to now (or to the flood's end).
    double rate() const {
        std::lock_guard<std::mutex> lock(mu_);
        return seconds_ > 0 ? static_cast<double>(opened_) / seconds_ : 0.0;
    }
    bool ended() const {
        std::lock_guard<std::mutex> lock(mu_);
        return ended_;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        int fd;
        Clock::time_point since;
    };

    // Closes at once with a reset: the flood keeps no port in TIME_WAIT.
    static void drop(int fd) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
    }
    // One more header line; none on a connection the endpoint has closed
    // (it leaves the held ones in its turn).
    void drip(int fd) const {
        if (::send(fd, o_.drip.data(), o_.drip.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return;
    }
    // Whether the endpoint has answered or closed the connection.
    static bool turned_away(int fd) {
        char c;
        const ssize_t got = ::recv(fd, &c, 1, MSG_DONTWAIT);
        return got >= 0 || errno == ECONNRESET;
    }

    void run() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(o_.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<Pending> connecting;
        struct Held {
            int fd;
            Clock::time_point next_drip;
        };
        std::deque<Held> held;
        const auto drip_every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.drip_every_s));
        std::vector<pollfd> polls;
        const auto t0 = Clock::now();
        auto next_drip_together = t0 + drip_every;
        const auto give_up = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.most_s));
        std::size_t opened = 0;
        while (!stop_ && opened < o_.most) {
            const auto now = Clock::now();
            if (now >= give_up) break;
            // Open what is due by now at the set rate, at most a few
            // milliseconds' worth at once after a stall.
            const double elapsed = std::chrono::duration<double>(now - t0).count();
            std::size_t due = static_cast<std::size_t>(elapsed * o_.per_second);
            if (due > opened + 64) due = opened + 64;
            std::size_t newly = 0;
            for (; opened < due && opened < o_.most; ++opened) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (fd < 0) break;
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
                    ::close(fd);
                    continue;
                }
                connecting.push_back({fd, now});
                ++newly;
            }
            // Send the payload on each connection that is up.
            polls.clear();
            for (const Pending& p : connecting) polls.push_back({p.fd, POLLOUT, 0});
            if (!polls.empty()) ::poll(polls.data(), polls.size(), 0);
            std::size_t kept = 0;
            for (std::size_t k = 0; k < connecting.size(); ++k) {
                const Pending p = connecting[k];
                if (polls[k].revents & (POLLERR | POLLHUP)) {
                    drop(p.fd);
                } else if (polls[k].revents & POLLOUT) {
                    if (!o_.payload.empty() && ::send(p.fd, o_.payload.data(), o_.payload.size(), MSG_NOSIGNAL) < 0)
                        drop(p.fd);
                    else
                        held.push_back({p.fd, now + drip_every});
                } else if (now - p.since > std::chrono::seconds(2)) {
                    drop(p.fd);
                } else {
                    connecting[kept++] = p;
                }
            }
            connecting.resize(kept);
            if (!o_.drip.empty() && o_.drip_every_s > 0 && o_.drip_together) {
                if (now >= next_drip_together) {
                    for (const Held& h : held) drip(h.fd);
                    while (next_drip_together <= now) next_drip_together += drip_every;
                }
            } else if (!o_.drip.empty() && o_.drip_every_s > 0) {
                for (Held& h : held) {
                    if (h.next_drip > now) continue;
                    drip(h.fd);
                    h.next_drip = now + drip_every;
                }
            }
            std::size_t away = 0;
            while (held.size() > o_.held) {
                const int fd = held.front().fd;
                held.pop_front();
                if (turned_away(fd)) ++away;
                drop(fd);
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                opened_ = opened;
                seconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
                if (away) {
                    turned_away_ += away;
                    cv_.notify_all();
                }
            }
            if (newly == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        for (const Pending& p : connecting) drop(p.fd);
        for (const Held& h : held) drop(h.fd);
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    const Options o_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::size_t opened_ = 0, turned_away_ = 0;
    double seconds_ = 0;
    bool ended_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace remote_test
