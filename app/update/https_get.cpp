/*
 * Sends an HTTPS GET through libcurl's multi interface and hands the answer over in pieces, all on
 * the caller's thread. _open checks the scheme, has start set up a fresh transfer for the address
 * and for each redirect it follows, and pumps it until the headers are in; the Response it returns
 * goes on pumping that same transfer from read. While pump runs, libcurl calls on_header and
 * on_body, which fill the Impl that read drains. libcurl holds the Impl's address, so the Impl
 * must stay where it is on the heap until its handles are released.
 */
#include "update/https_get.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "core/num_text.hpp"
#include "update/app_update.hpp"

namespace tamso::app_update {

namespace {

using Clock = std::chrono::steady_clock;

// A body block the transfer may hold ahead of the reader before it pauses.
constexpr std::size_t HOLD_AHEAD = 65536;

// libcurl's global set-up has to come before the handles are made, and it is not thread-safe in
// every libcurl; call_once lets several threads enter _open together.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for a negative value, which is what a byte above
    // 127 is where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim_line(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return std::string(s);
}

// The scheme of a URL as libcurl's parser reads it; throws UpdateError for
// an address it cannot read at all.
std::string scheme_of(const std::string& url, const char* what) {
    // Using the parser of the library that later connects keeps this check and the transfer from
    // reading an odd address differently. With flags 0 an address without a scheme is an error,
    // not a guess.
    CURLU* u = curl_url();
    if (!u) throw std::bad_alloc();
    std::string scheme;
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    if (rc == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
            scheme = part;
            curl_free(part);
        }
    }
    // Freed before the throw below, which needs only the result code.
    curl_url_cleanup(u);
    if (rc != CURLUE_OK)
        throw UpdateError(FixedText("{0} is not a valid address: {1} ({2})",
                                    {FixedText(what), FixedText::as_given(excerpt(url)),
                                     FixedText::as_given(curl_url_strerror(rc))}));
    return lower_ascii(scheme);
}

// Chooses the exception class in fail_with: these results become HttpProtocolError, every other
// one, a time-out included, TransportError.
bool is_protocol_fault(CURLcode rc) {
    return rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_HTTP2 || rc == CURLE_HTTP2_STREAM ||
           rc == CURLE_BAD_CONTENT_ENCODING || rc == CURLE_UNSUPPORTED_PROTOCOL;
}

}  // namespace

// Gives "HTTP Error 404: Not Found", or "HTTP Error 404" without a reason. The base is built
// before the members, so the text is made before reason is moved from.
HttpStatusError::HttpStatusError(int status, std::string reason)
    : Error("HTTP Error " + std::to_string(status) + (reason.empty() ? "" : ": " + reason)),
      status_(status),
      reason_(std::move(reason)) {}

struct Response::Impl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    double timeout_s = 0;
    std::function<bool()> cancelled;
    char errbuf[CURL_ERROR_SIZE] = {};

    // What the callbacks collect.
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-cased names
    bool headers_done = false;
    std::string body;
    // Bytes before this position were already handed out. It never passes body.size(), so the
    // unsigned subtraction in buffered() cannot wrap.
    std::size_t body_pos = 0;
    bool paused = false;
    Clock::time_point last_data{};

    // How the transfer ended, once it has.
    bool done = false;
    // Has a meaning only once done is true.
    CURLcode result = CURLE_OK;
    bool ended_early = false;

    ~Impl() { release(); }

    // The easy handle leaves the multi handle before either is freed. Clearing the pointers makes
    // a second call harmless, as when close() is followed by the destructor.
    void release() {
        if (easy) {
            if (multi) curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (multi) {
            curl_multi_cleanup(multi);
            multi = nullptr;
        }
    }

    std::size_t buffered() const { return body.size() - body_pos; }

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
        auto* me = static_cast<Impl*>(self);
        const std::size_t len = size * n;
        const std::string_view line(data, len);
        me->last_data = Clock::now();
        if (line.rfind("HTTP/", 0) == 0) {
            // A status line starts each response (an interim 1xx one too).
            me->headers.clear();
            me->headers_done = false;
            // "HTTP/1.1 404 Not Found" has its spaces at 8 and 12, giving 404 and "Not Found".
            // HTTP/2 sends no phrase: "HTTP/2 200" has no second space once trimmed, so the reason
            // is empty.
            const std::string text = trim_line(line);
            const auto sp1 = text.find(' ');
            if (sp1 != std::string::npos) {
                const auto sp2 = text.find(' ', sp1 + 1);
                const std::string code = text.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
                me->status = std::atoi(code.c_str());
                me->reason = sp2 == std::string::npos ? std::string() : text.substr(sp2 + 1);
            }
            return len;
        }
        if (line == "\r\n" || line == "\n") {
            // The blank line after an interim answer such as 100 does not count; the headers of
            // the real answer are still to come.
            if (me->status >= 200) me->headers_done = true;
            return len;
        }
        // Splits at the first colon only, so a value that holds colons itself stays whole. A line
        // without one is ignored.
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            me->headers.emplace_back(lower_ascii(trim_line(line.substr(0, colon))), trim_line(line.substr(colon + 1)));
        return len;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
        auto* me = static_cast<Impl*>(self);
        const std::size_t len = size * n;
        // Tested before the append, so the buffer can pass HOLD_AHEAD by almost a block: with
        // 65535 bytes held, a block of 16384 is still taken, making 81919. A refused block is not
        // lost; libcurl delivers it again once the transfer is resumed.
        if (me->buffered() >= HOLD_AHEAD) {
            me->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Drops the consumed front only when it is at least about half the buffer, so an erase
        // moves roughly no more bytes than were read since the last one: with 60000 held and 30000
        // read, 30000 move.
        if (me->body_pos > 0 && me->body_pos >= me->body.size() / 2) {
            me->body.erase(0, me->body_pos);
            me->body_pos = 0;
        }
        me->body.append(data, len);
        me->last_data = Clock::now();
        return len;
    }

    [[noreturn]] void fail_with(CURLcode rc) {
        // The HTTPS client's own words, as it gave them.
        FixedText text = FixedText::as_given(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
        // Wraps the reason, for example "timed out (no data for 30 s)" with the text pump leaves
        // in errbuf.
        if (rc == CURLE_OPERATION_TIMEDOUT) text = FixedText("timed out ({0})", {text});
        if (is_protocol_fault(rc)) throw HttpProtocolError(text);
        throw TransportError(text);
    }

    // Drives the transfer until `ready()` holds or the transfer has ended;
    // a wait of `timeout_s` without any data is a time-out.
    template <class Ready>
    void pump(Ready ready) {
        // Restarts the clock, so time the caller spent between two reads is not counted as the
        // server's silence.
        last_data = Clock::now();
        const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
        while (!done && !ready()) {
            if (cancelled && cancelled()) throw UpdateError(CANCELLED);
            int running = 0;
            const CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) throw TransportError(FixedText::as_given(curl_multi_strerror(mc)));
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    done = true;
                    result = msg->data.result;
                }
            }
            // Tested again because curl_multi_perform may just have run the callbacks; without
            // this the loop would wait although data is already there.
            if (done || ready()) break;
            const auto waited = Clock::now() - last_data;
            if (waited >= limit) {
                // Recorded as the transfer's end rather than thrown here, so a further read
                // reports the same time-out instead of waiting again.
                done = true;
                result = CURLE_OPERATION_TIMEDOUT;
                std::snprintf(errbuf, sizeof errbuf, "no data for %g s", timeout_s);
                break;
            }
            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(limit - waited).count();
            // With 50 ms left it waits 50, with 20 s left 100, so the cancel test gets its turn.
            // The lower bound covers a rest under a millisecond, which truncates to 0 and would
            // make the loop spin.
            const int wait_ms = static_cast<int>(std::clamp<long long>(remaining, 1, CANCEL_POLL_MS));
            const CURLMcode pc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
            if (pc != CURLM_OK) throw TransportError(FixedText::as_given(curl_multi_strerror(pc)));
        }
    }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as unique_ptr needs for deleting it.
Response::~Response() = default;
// Only the pointer moves; the Impl keeps the address libcurl was given.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

int Response::status() const { return impl_ ? impl_->status : 0; }

std::optional<std::string> Response::header(std::string_view name) const {
    if (!impl_) return std::nullopt;
    const std::string key = lower_ascii(name);
    std::optional<std::string> found;
    for (const auto& [k, v] : impl_->headers)
        if (k == key) found = v;
    return found;
}

std::string Response::read(std::size_t max) {
    if (!impl_ || max == 0) return {};
    Impl& r = *impl_;
    // A paused transfer brings no data, so pumping it with an empty buffer would end in a
    // time-out. The flag is cleared first because curl_easy_pause may call on_body at once, and
    // that may pause again.
    if (r.buffered() == 0 && r.paused && !r.done) {
        r.paused = false;
        curl_easy_pause(r.easy, CURLPAUSE_CONT);
    }
    r.pump([&] { return r.buffered() > 0; });
    // Buffered bytes go out before any failure is looked at, so what arrived ahead of a reset
    // still reaches the caller. With 100 bytes held and max 64, two reads give 64 and 36.
    if (r.buffered() > 0) {
        const std::size_t take = std::min(max, r.buffered());
        std::string out = r.body.substr(r.body_pos, take);
        r.body_pos += take;
        return out;
    }
    if (r.result == CURLE_OK) return {};
    if (r.result == CURLE_PARTIAL_FILE) {
        r.ended_early = true;
        return {};
    }
    r.fail_with(r.result);
}

bool Response::ended_early() const { return impl_ && impl_->ended_early; }

// Afterwards status() is 0, header() has no value and ended_early() is false, so ask for these
// before closing.
void Response::close() {
    if (impl_) impl_->release();
    impl_.reset();
}

namespace {

std::unique_ptr<Response::Impl> start(const std::string& url, const std::string& agent, double timeout,
                                      const HttpsOptions& https, const std::function<bool()>& cancelled) {
    auto r = std::make_unique<Response::Impl>();
    r->timeout_s = timeout;
    r->cancelled = cancelled;
    r->multi = curl_multi_init();
    r->easy = curl_easy_init();
    if (!r->multi || !r->easy) throw TransportError(FixedText("the HTTPS client could not be set up"));
    CURL* e = r->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Nothing but https, for the request and for any redirect.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // _open checks and follows each redirect itself
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
    // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->errbuf);
    // Rounded up and at least 1, because libcurl takes 0 as its own default limit: 0.0004 s
    // becomes 1 ms, 2.5 s becomes 2500.
    const long timeout_ms = static_cast<long>(std::max(1.0, std::ceil(timeout * 1000.0)));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!https.ca_file.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, https.ca_file.c_str());
        // Without this a certificate folder built into libcurl could still be trusted beside
        // ca_file.
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, r.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r.get());
    const CURLMcode mc = curl_multi_add_handle(r->multi, e);
    if (mc != CURLM_OK) throw TransportError(FixedText::as_given(curl_multi_strerror(mc)));
    return r;
}

}  // namespace

Response _open(const std::string& url, const std::string& current, double timeout, const HttpsOptions& https,
               const std::function<bool()>& cancelled) {
    global_init();
    if (scheme_of(url, "the update address") != "https")
        throw UpdateError(
            FixedText("the update address is not https: {0}", {FixedText::as_given(excerpt(url))}));
    const std::string agent = user_agent(current);
    std::string target = url;
    for (int redirects = 0;; ++redirects) {
        auto r = start(target, agent, timeout, https, cancelled);
        // Connecting calls neither callback, so name lookup, connection, TLS handshake and the
        // first status line share one time-out here. Body bytes that arrive along with the headers
        // wait in the buffer for read.
        r->pump([&] { return r->headers_done; });
        if (!r->headers_done) {
            if (r->result == CURLE_OK) throw HttpProtocolError(FixedText("the server closed the connection inside its headers"));
            r->fail_with(r->result);
        }
        const int status = r->status;
        if (status >= 300 && status < 400) {
            char* next = nullptr;
            curl_easy_getinfo(r->easy, CURLINFO_REDIRECT_URL, &next);
            if (next) {
                // Copied because the string belongs to the easy handle, which is freed with r when
                // the loop continues.
                const std::string location = next;
                if (scheme_of(location, "the update server's redirect") != "https")
                    throw UpdateError(FixedText("the update server redirected to an address that is not https: {0}",
                                                {FixedText::as_given(excerpt(location))}));
                // The counter starts at 0, so ten redirects are followed and the eleventh throws.
                if (redirects >= MAX_REDIRECTS)
                    throw TransportError(FixedText("more than {0} redirects",
                                                   {FixedText::as_given(std::to_string(MAX_REDIRECTS))}));
                target = location;
                continue;
            }
        }
        // A 3xx for which libcurl gave no redirect address, such as 304, ends here too.
        if (status < 200 || status > 299) throw HttpStatusError(status, r->reason);
        return Response(std::move(r));
    }
}

}  // namespace tamso::app_update
