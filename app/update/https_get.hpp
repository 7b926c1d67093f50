// The one HTTPS request of the release chain: a GET that names the program in
// its User-Agent, refuses every address and redirect that is not https,
// verifies the server's certificate and host name, and gives the response
// with its body to be read whole or in pieces. Built on libcurl.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace tamso::app_update {

// How a request trusts the server. By default the system's trusted roots;
// `ca_file`, when not empty, replaces them with the certificates of that PEM
// file alone. Only code that calls the release functions can fill it: no
// setting and no environment variable reaches it (the tests trust their own
// server's certificate this way).
struct HttpsOptions {
    std::string ca_file;
};

// A failure below HTTP: the name does not resolve, the connection is refused
// or reset or closed before any answer, the secure channel or the
// certificate fails, a wait for data runs out of time. The message is the
// client's reason text.
class TransportError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "TransportError"; }
};

// The server's final answer has a status outside 200 to 299.
class HttpStatusError : public Error {
public:
    HttpStatusError(int status, std::string reason);
    const char* type_name() const noexcept override { return "HttpStatusError"; }
    int status() const noexcept { return status_; }
    // The reason phrase of the status line ("Not Found"); empty when the
    // server sent none.
    const std::string& reason() const noexcept { return reason_; }

private:
    int status_;
    std::string reason_;
};

// A fault in the HTTP response itself: a status line or header that cannot
// be read, a whole body read that ended before its announced length.
class HttpProtocolError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "HttpProtocolError"; }
};

// An open response: status and headers have arrived, the body is read on
// demand. Reading drives the transfer on the calling thread; each wait for
// data is bounded by the request's time-out. Closed when destroyed.
class Response {
public:
    ~Response();
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    int status() const;
    // The value of the named header (any letter case), the last one when
    // sent more than once; no value when absent.
    std::optional<std::string> header(std::string_view name) const;
    // Up to `max` bytes of the body; empty at its end. A connection that
    // closes before the announced length also just ends the body here, so
    // the caller's byte count decides. Throws TransportError (time-out,
    // reset) and HttpProtocolError; UpdateError "cancelled" when the
    // request's cancel test answers true while the read waits for data.
    std::string read(std::size_t max);
    // Whether the body ended before the length the server announced.
    bool ended_early() const;
    // Releases the connection; reading afterwards gives nothing.
    void close();

    struct Impl;

private:
    friend Response _open(const std::string&, const std::string&, double, const HttpsOptions&,
                          const std::function<bool()>&);
    explicit Response(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The most redirects one request follows.
inline constexpr int MAX_REDIRECTS = 10;
// The longest a wait for data goes without asking the cancel test.
inline constexpr int CANCEL_POLL_MS = 100;

// Sends the GET and gives the response once its status and headers have
// arrived. `timeout` (seconds) bounds the connection and each wait for data,
// not the whole exchange. Redirects are followed, each only to an https
// address. Throws UpdateError for an address that is not a valid https
// address and for a redirect to one; HttpStatusError for a final status
// outside 2xx; TransportError and HttpProtocolError as above.
// `cancelled`, when given, is asked at least every CANCEL_POLL_MS while this
// call and the response's reads wait for the server; once it answers true
// they end with UpdateError "cancelled", so a stalled server never holds a
// cancel up for the time-out.
Response _open(const std::string& url, const std::string& current, double timeout,
               const HttpsOptions& https = {}, const std::function<bool()>& cancelled = {});

}  // namespace tamso::app_update
