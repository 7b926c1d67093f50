// Shared pieces of the release-chain tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/records.hpp"
#include "https_server.hpp"
#include "update/app_update.hpp"

namespace tamso::test {

// Sets (or, with no value, unsets) an environment variable for the life of
// the object and puts the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// What the tests trust: their own server's certificate, and nothing else.
inline app_update::HttpsOptions trust_test_cert() { return {test_cert().cert_file}; }

// A manifest document for an installer of `body` at `url`.
inline Record manifest_for(const std::string& version, const std::string& url, const std::string& body) {
    Record m;
    m["version"] = version;
    m["url"] = url;
    m["size"] = body.size();
    m["sha256"] = sha256_hex(body);
    return m;
}

// The UpdateError message of `f`, or a note that it threw none.
template <class F>
std::string update_error_of(F&& f) {
    try {
        f();
    } catch (const UpdateError& e) {
        return e.what();
    }
    return "<no UpdateError>";
}

}  // namespace tamso::test
