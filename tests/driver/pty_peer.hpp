// A bare pseudo-terminal peer for the driver tests: the test plays the
// instrument on the master side, writing exact bytes and reading the command
// lines the session sends.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace tamso::testing {

class PtyPeer {
public:
    // Given a command line, the bytes to answer with (written as they are,
    // so a reply needs its own line feed), or none to stay silent.
    using Responder = std::function<std::optional<std::string>(const std::string&)>;

    PtyPeer() {
        char name[256] = {0};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        path_ = name;
        // The slave stays open here so that bytes sent before the session
        // opens are kept; raw mode, so nothing is echoed back.
        struct termios t;
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        reader_ = std::thread([this] { loop(); });
    }

    ~PtyPeer() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        join_later();
        close_master();
        if (slave_ >= 0) ::close(slave_);
    }

    const std::string& path() const { return path_; }

    void set_responder(Responder r) {
        std::lock_guard<std::mutex> g(m_);
        responder_ = std::move(r);
    }

    // One piece of a reply: sent after waiting delay_ms.
    struct Step {
        int delay_ms;
        std::string bytes;
    };
    // Answers every command with `steps`, in order, on a thread of its own,
    // so that a reply can come late or in pieces while the caller waits.
    void answer_in_steps(std::vector<Step> steps) {
        set_responder([this, steps](const std::string&) {
            std::lock_guard<std::mutex> g(later_m_);
            later_.emplace_back([this, steps] {
                for (const Step& st : steps) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(st.delay_ms));
                    send(st.bytes);
                }
            });
            return std::optional<std::string>();
        });
    }

    // Writes bytes on the line as the instrument would.
    void send(const std::string& bytes) {
        std::lock_guard<std::mutex> g(write_m_);
        std::size_t off = 0;
        while (off < bytes.size() && master_ >= 0) {
            ssize_t k = ::write(master_, bytes.data() + off, bytes.size() - off);
            if (k > 0) {
                off += static_cast<std::size_t>(k);
            } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
                struct pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 50);
            } else {
                return;
            }
        }
    }

    // The port disappears: the master side closes.
    void vanish() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        join_later();
        close_master();
    }

    std::vector<std::string> commands() const {
        std::lock_guard<std::mutex> g(m_);
        return commands_;
    }

    void clear_commands() {
        std::lock_guard<std::mutex> g(m_);
        commands_.clear();
        handled_ = 0;
    }

    // Waits until at least n command lines arrived and each has had its
    // answer written (or the wait ends): whatever the peer sends after this
    // comes behind those answers on the line.
    bool wait_commands(std::size_t n, double timeout_s = 5.0) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::duration<double>(timeout_s),
                            [&] { return handled_ >= n; });
    }

private:
    void join_later() {
        std::vector<std::thread> later;
        {
            std::lock_guard<std::mutex> g(later_m_);
            later.swap(later_);
        }
        for (auto& t : later) t.join();
    }

    void close_master() {
        std::lock_guard<std::mutex> g(write_m_);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    void loop() {
        std::string buf;
        char tmp[4096];
        while (!stop_) {
            struct pollfd p{master_, POLLIN, 0};
            int r = ::poll(&p, 1, 20);
            if (r <= 0) continue;
            ssize_t k = ::read(master_, tmp, sizeof tmp);
            if (k <= 0) continue;
            buf.append(tmp, static_cast<std::size_t>(k));
            std::size_t lf;
            while ((lf = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, lf);
                buf.erase(0, lf + 1);
                Responder resp;
                {
                    std::lock_guard<std::mutex> g(m_);
                    commands_.push_back(line);
                    resp = responder_;
                }
                if (resp) {
                    if (auto answer = resp(line)) send(*answer);
                }
                {
                    std::lock_guard<std::mutex> g(m_);
                    ++handled_;
                }
                cv_.notify_all();
            }
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::mutex write_m_;
    std::condition_variable cv_;
    std::vector<std::string> commands_;
    std::size_t handled_ = 0;  // commands whose answer has been written
    Responder responder_;
    std::mutex later_m_;
    std::vector<std::thread> later_;
};

}  // namespace tamso::testing
