// The release manifest: version texts, the validated record, and the check
// against a manifest served over HTTPS.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bounded.hpp"
#include "update_support.hpp"

namespace tamso {
namespace {

using namespace app_update;
using test::HttpsServer;
using test::Reply;
using test::ScopedEnv;
using test::trust_test_cert;
using test::update_error_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sixty-four lowercase characters, the length and case in which a digest is held after parsing.
// The tests below build refused digests from the same letter by going one shorter (63) or one
// longer (65).
const std::string DIGEST(64, 'a');

// The text must match as a whole: surrounding white space and one lowercase "v" are dropped, and
// exactly three numeric parts must remain. An absent text gives the same empty result as a
// malformed one, not an exception.
TEST(VersionTuple, ReadsOnlyAWholeVersionText) {
    struct Case {
        std::optional<std::string> text;
        std::optional<VersionTriple> want;
    };
    // "01.08.00" pins decimal reading, since 08 would not be a valid octal number. The
    // twenty-digit row exceeds even an unsigned 64-bit integer and must come back empty instead of
    // wrapping round to some small version.
    const std::vector<Case> cases = {
        {"1.8.0", VersionTriple{1, 8, 0}},
        {"v1.8.0", VersionTriple{1, 8, 0}},
        {"  1.8.0\n", VersionTriple{1, 8, 0}},
        {"01.08.00", VersionTriple{1, 8, 0}},
        {"1.10.0", VersionTriple{1, 10, 0}},
        {"V1.8.0", std::nullopt},
        {"1.8", std::nullopt},
        {"1.8.0.1", std::nullopt},
        {"1.8.0-beta", std::nullopt},
        {"version 1.8.0", std::nullopt},
        {"1..0", std::nullopt},
        {"99999999999999999999.0.0", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A present text goes in as a plain string and an absent one as nullopt, so both ways of
        // calling are covered.
        const auto got = c.text ? version_tuple(*c.text) : version_tuple(std::nullopt);
        EXPECT_EQ(got, c.want) << (c.text ? *c.text : "<none>");
    }
    // The parts compare as numbers. As text "1.9.9" would sort after "1.10.0", because '9' is
    // greater than '1'; as numbers 9 is less than 10.
    EXPECT_LT(*version_tuple("1.9.9"), *version_tuple("1.10.0"));
}

TEST(ReleaseRequests, UserAgentAndManifestAddress) {
    EXPECT_EQ(user_agent("1.8.0"), "TamsoIVVantor/1.8.0 (Windows)");
    {
        // With no value, ScopedEnv unsets the variable, so a setting in the developer's own shell
        // cannot change the result.
        ScopedEnv env(MANIFEST_ENV, std::nullopt);
        EXPECT_EQ(manifest_url(), MANIFEST_URL);
    }
    {
        // A variable that is set but empty counts as unset and falls back to the built-in address.
        ScopedEnv env(MANIFEST_ENV, "");
        EXPECT_EQ(manifest_url(), MANIFEST_URL);
    }
    {
        // Unlike a version text, the address keeps its surrounding spaces.
        ScopedEnv env(MANIFEST_ENV, " https://elsewhere.example/x.json ");
        EXPECT_EQ(manifest_url(), " https://elsewhere.example/x.json ");  // used exactly
    }
    EXPECT_EQ(std::string(MANIFEST_URL), std::string(DOWNLOAD_SITE) + "/tamso-iv-vantor/latest.json");
}

TEST(Release, AcceptsAndNormalisesAGoodManifest) {
    // Deliberately awkward but acceptable input: the size is a string, the digest is in capitals
    // and there is a key the record does not use.
    Record m = Record::parse(R"({"version": "v1.9.0", "url": "https://h.example/s.exe", "size": "512",
        "sha256": ")" + std::string(64, 'A') + R"(", "released": "2026-01-02", "notes_ko": "notes",
        "min_fw": "0.2.40", "shipping_fw": "0.2.51", "extra": 1})");
    const Release r(m);
    // The version keeps its published spelling, "v" included, while the digest is lowered to one
    // case. The offer test further down relies on this when it compares the offered version with
    // the published text.
    EXPECT_EQ(r.version, "v1.9.0");
    EXPECT_EQ(r.url, "https://h.example/s.exe");
    EXPECT_EQ(r.size, 512);
    EXPECT_EQ(r.sha256, std::string(64, 'a'));
    EXPECT_EQ(r.released, "2026-01-02");
    EXPECT_EQ(r.notes, "notes");
    EXPECT_EQ(r.min_fw, (VersionTriple{0, 2, 40}));
    EXPECT_EQ(r.shipping_fw, (VersionTriple{0, 2, 51}));

    // Leniency in the optional part: absent texts become empty strings, and a firmware version
    // that cannot be read becomes nullopt without spoiling the whole manifest. A fractional size
    // is cut down, so 1.5 gives 1.
    const Release bare(Record::parse(R"({"version": "1.9.0", "url": "https://h/s", "size": 1.5, "sha256": ")" +
                                     DIGEST + R"(", "shipping_fw": "latest"})"));
    EXPECT_EQ(bare.size, 1);
    EXPECT_EQ(bare.released, "");
    EXPECT_EQ(bare.notes, "");
    EXPECT_EQ(bare.min_fw, std::nullopt);
    EXPECT_EQ(bare.shipping_fw, std::nullopt);
    // A JSON true is taken as the number 1, which then passes as a size.
    EXPECT_EQ(Release(Record::parse(R"({"version": "1.9.0", "url": "https://h/s", "size": true, "sha256": ")" +
                                    DIGEST + R"("})"))
                  .size,
              1);
}

// Several rows carry more than one fault, and the expected message shows which is found first.
// Reordering the checks in Release would therefore break this test even if the same manifests were
// still refused.
TEST(Release, RefusesEachFaultInTestOrder) {
    // The arguments are pasted in as raw JSON, so a string value must bring its own quotes. That
    // is what lets a row pass null, 1.5 or a bare number where a string is expected.
    const auto doc = [](const std::string& version, const std::string& url, const std::string& size,
                        const std::string& sha) {
        return R"({"version": )" + version + R"(, "url": )" + url + R"(, "size": )" + size + R"(, "sha256": )" + sha +
               "}";
    };
    const std::string ok_sha = "\"" + DIGEST + "\"";
    struct Case {
        std::string json;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"size": 1})", "manifest is missing or mangles 'version'"},
        {R"({"version": "1.9.0", "size": 1})", "manifest is missing or mangles 'url'"},
        {doc("\"1.9.0\"", "\"https://h/s\"", "null", ok_sha), "manifest is missing or mangles 'size' (None is not a whole number)"},
        {doc("\"1.9.0\"", "\"https://h/s\"", "\"12x\"", ok_sha),
         "manifest is missing or mangles 'size' ('12x' is not a whole number)"},
        {R"({"version": "1.9.0", "url": "https://h/s", "size": 1})", "manifest is missing or mangles 'sha256'"},
        {"[1, 2]", "manifest is missing or mangles 'version' (the document is a JSON array, not an object)"},
        {"\"text\"", "manifest is missing or mangles 'version' (the document is a JSON string, not an object)"},
        {"3", "manifest is missing or mangles 'version' (the document is a JSON number, not an object)"},
        {"true", "manifest is missing or mangles 'version' (the document is a JSON boolean, not an object)"},
        {"null", "manifest is missing or mangles 'version' (the document is JSON null, not an object)"},
        // The version is tested first, then the address, the digest, the size.
        {doc("\"1.9\"", "\"http://h/s\"", "0", "\"x\""), "manifest version '1.9'"},
        {doc("1.5", "\"https://h/s\"", "1", ok_sha), "manifest version '1.5'"},
        {doc("\"1.9.0\"", "\"http://h/s\"", "0", "\"x\""), "manifest URL is not https: 'http://h/s'"},
        {doc("\"1.9.0\"", "\"HTTPS://h/s\"", "1", ok_sha), "manifest URL is not https: 'HTTPS://h/s'"},
        {doc("\"1.9.0\"", "\"https://h/s\"", "0", "\"" + std::string(63, 'a') + "\""),
         "manifest sha256 '" + std::string(63, 'a') + "'"},
        {doc("\"1.9.0\"", "\"https://h/s\"", "1", "\"" + std::string(65, 'a') + "\""),
         "manifest sha256 '" + std::string(65, 'a') + "'"},
        {doc("\"1.9.0\"", "\"https://h/s\"", "1", "\"" + std::string(63, 'a') + "g\""),
         "manifest sha256 '" + std::string(63, 'a') + "g'"},
        {doc("\"1.9.0\"", "\"https://h/s\"", "1", "\" " + DIGEST + "\""), "manifest sha256 ' " + DIGEST + "'"},
        {doc("\"1.9.0\"", "\"https://h/s\"", "0", ok_sha), "manifest size 0"},
        {doc("\"1.9.0\"", "\"https://h/s\"", "-5", ok_sha), "manifest size -5"},
        // Nothing of ours is a gigabyte: a larger size would only fill the disk.
        {doc("\"1.9.0\"", "\"https://h/s\"", "1073741825", ok_sha), "manifest size 1073741825"},
    };
    // A manifest that is wrongly accepted yields "<no UpdateError>" and so fails the comparison.
    // An exception of another type is not caught by the helper and fails the test as well.
    for (const auto& c : cases)
        EXPECT_EQ(update_error_of([&] { Release r(Record::parse(c.json)); }), c.message) << c.json;
    // The bound is inclusive: 1024 * 1024 * 1024 = 1073741824 passes, and the row above with one
    // byte more does not.
    EXPECT_EQ(Release(Record::parse(doc("\"1.9.0\"", "\"https://h/s\"", "1073741824", ok_sha))).size, 1073741824);
}

// ---- check over HTTPS -------------------------------------------------------------

class Check : public ::testing::Test {
protected:
    // Serves `reply` as the manifest and points the check at it.
    std::optional<Release> check_with(const Reply& reply, const std::string& current = "1.8.0") {
        // The old setting must be undone before the next is made. Assigning straight over it would
        // build the new ScopedEnv first, which saves the previous address and sets the new one;
        // the old object's destructor would then put back the original value, and the check would
        // ask the wrong address.
        env_.reset();
        // The handler holds its own copy of the reply, because the server stays up after this call
        // returns. Each call gets a fresh server, so the recorded requests start from none.
        server_ = std::make_unique<HttpsServer>([reply](const test::Request&) { return reply; });
        env_ = std::make_unique<ScopedEnv>(MANIFEST_ENV, server_->url("/latest.json"));
        return check(current, CHECK_TIMEOUT_S, trust_test_cert());
    }
    // Any release found is dropped; a check that succeeds or offers nothing reads as "<no
    // UpdateError>".
    std::string error_with(const Reply& reply, const std::string& current = "1.8.0") {
        return update_error_of([&] { check_with(reply, current); });
    }
    // Static, so that server handlers which capture nothing can call it. The version is inserted
    // unescaped and must not contain quotes or backslashes.
    static std::string manifest(const std::string& version) {
        return R"({"version": ")" + version + R"(", "url": "https://h.example/s.exe", "size": 10, "sha256": ")" +
               DIGEST + R"(", "notes_ko": "new"})";
    }

    // Members are destroyed in reverse order, so the environment variable is restored before the
    // server it points to goes away.
    std::unique_ptr<HttpsServer> server_;
    std::unique_ptr<ScopedEnv> env_;
};

TEST_F(Check, OffersOnlyAStrictlyNewerRelease) {
    struct Case {
        std::string published, current;
        bool offered;
    };
    // The "dev" row has a current version that cannot be read as three numbers; nothing can be
    // shown to be newer than it, so nothing is offered.
    const std::vector<Case> cases = {
        {"1.8.1", "1.8.0", true},  {"v1.8.1", "1.8.0", true}, {"1.8.0", "1.8.0", false},
        {"1.7.9", "1.8.0", false}, {"1.10.0", "1.9.0", true}, {"1.9.0", "dev", false},
    };
    for (const auto& c : cases) {
        const auto got = check_with(Reply::ok(manifest(c.published)), c.current);
        EXPECT_EQ(got.has_value(), c.offered) << c.published << " over " << c.current;
        if (got) {
            EXPECT_EQ(got->version, c.published);
            EXPECT_EQ(got->notes, "new");
        }
    }
    // The server was replaced for every row, so this single request belongs to the last one. That
    // is why the user agent says "dev", and it shows that the manifest is fetched even when the
    // running version cannot be compared.
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].user_agent, "TamsoIVVantor/dev (Windows)");
    EXPECT_EQ(server_->requests()[0].target, "/latest.json");
}

TEST_F(Check, ReportsEachFailureOfTheExchange) {
    Reply no_length = Reply::ok(manifest("1.9.0"));
    // A reply without an announced length is still a complete manifest, not a failure.
    no_length.length = Reply::Length::none;
    EXPECT_TRUE(check_with(no_length).has_value());

    struct Case {
        Reply reply;
        std::string message;  // the start of the UpdateError's message
    };
    // Messages are matched by their start, as the parser's detail follows. Byte 18 counts from
    // zero: the opening brace is 0, the version's opening quote is 12, "1.9.0" fills 13 to 17, and
    // the bad byte comes next.
    const std::vector<Case> cases = {
        {Reply::status_only(404, "Not Found"), "the update server answered HTTP 404"},
        {Reply::status_only(500, "Internal Server Error"), "the update server answered HTTP 500"},
        {Reply::ok(""), "the update manifest is not valid JSON ("},
        {Reply::ok("<html>not json</html>"), "the update manifest is not valid JSON ("},
        {Reply::ok("\xEF\xBB\xBF" + manifest("1.9.0")), "the update manifest is not valid JSON (unexpected UTF-8 byte-order mark"},
        {Reply::ok("{\"version\": \"1.9.0\xff\"}"), "the update manifest is not valid JSON (invalid UTF-8 at byte 18)"},
        {Reply::ok("[]"), "manifest is missing or mangles 'version'"},
        // A faulty manifest is reported even to a copy that would be offered nothing.
        {Reply::ok(R"({"version": "1.9.0"})"), "manifest is missing or mangles 'url'"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(error_with(c.reply), StartsWith(c.message)) << c.reply.body;
        EXPECT_THAT(error_with(c.reply, "dev"), StartsWith(c.message)) << c.reply.body;
    }

    // A body cut short of its announced length is the HTTP layer's own
    // fault, not an update failure.
    Reply cut = Reply::ok(manifest("1.9.0").substr(0, 20));
    // The body holds 20 bytes while the header promises 500, so the connection ends before the
    // promised length is reached.
    cut.length = Reply::Length::announced;
    cut.announced = "500";
    EXPECT_THROW(check_with(cut), HttpProtocolError);
}

TEST_F(Check, RefusesAManifestOverOneMebibyte) {
    // JSON allows trailing white space, so the padded manifest would still parse and its size is
    // the one fault. The limit is 1024 * 1024 = 1048576 bytes.
    const std::string padded = manifest("1.9.0") + std::string(MANIFEST_MAX_BYTES, ' ');
    // The limit has to hold both when the length is known in advance and when the size shows only
    // as the bytes arrive.
    Reply announced = Reply::ok(padded);
    Reply unannounced = Reply::ok(padded);
    unannounced.length = Reply::Length::none;
    for (const auto& r : {announced, unannounced})
        EXPECT_EQ(error_with(r), "the update manifest is larger than 1048576 bytes");

    // Exactly the limit is still read.
    std::string full = manifest("1.9.0");
    // Pads to the limit exactly, counting the manifest's own bytes, so an off-by-one in the
    // comparison would show here.
    full += std::string(MANIFEST_MAX_BYTES - full.size(), ' ');
    EXPECT_TRUE(check_with(Reply::ok(full)).has_value());
}

TEST_F(Check, FollowsHttpsRedirectsOnlyAndRefusesOtherAddresses) {
    // The handler reads server_ when a request arrives, not when it is built, so the pointer is
    // already set by then. It needs the server's own address and port to form absolute redirects.
    server_ = std::make_unique<HttpsServer>([this](const test::Request& r) {
        // The first hop is a relative address and the second an absolute one with status 301, so
        // one check covers both forms.
        if (r.target == "/latest.json") return Reply::redirect("/moved.json");
        if (r.target == "/moved.json") return Reply::redirect(server_->url("/final.json"), 301);
        if (r.target == "/to-http") return Reply::redirect("http://127.0.0.1:" + std::to_string(server_->port()) + "/final.json");
        if (r.target == "/loop") return Reply::redirect("/loop");
        return Reply::ok(manifest("1.9.0"));
    });
    {
        ScopedEnv env(MANIFEST_ENV, server_->url("/latest.json"));
        const auto got = check("1.8.0", CHECK_TIMEOUT_S, trust_test_cert());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(server_->count("/final.json"), 1);
    }
    const std::string port = std::to_string(server_->port());
    struct Case {
        std::string address;
        std::string message;
    };
    // Both the starting address and a redirect's target are tested for https, with different
    // wording for each. Text that is not an address at all gets a message of its own.
    const std::vector<Case> cases = {
        {server_->url("/to-http"),
         "the update server redirected to an address that is not https: 'http://127.0.0.1:" + port + "/final.json'"},
        {"http://127.0.0.1:" + port + "/final.json", "the update address is not https: 'http://127.0.0.1:" + port + "/final.json'"},
        {"ftp://127.0.0.1/latest.json", "the update address is not https: 'ftp://127.0.0.1/latest.json'"},
        {"no address", "the update address is not a valid address: 'no address'"},
        {server_->url("/loop"), "could not reach the update server (more than 10 redirects)"},
    };
    for (const auto& c : cases) {
        ScopedEnv env(MANIFEST_ENV, c.address);
        EXPECT_THAT(update_error_of([] { check("1.8.0", CHECK_TIMEOUT_S, trust_test_cert()); }), StartsWith(c.message))
            << c.address;
    }
    // Nothing was asked over plain http.
    EXPECT_EQ(server_->count("/final.json"), 1);
}

// A chain of exactly MAX_REDIRECTS redirects is followed to its end; one
// more is refused before the next hop is asked for.
TEST_F(Check, FollowsRedirectsUpToTheLimitAndNoFurther) {
    // The number in the path is the count of redirects still to come: /hop/2 leads to /hop/1, then
    // to /hop/0, which serves the manifest.
    server_ = std::make_unique<HttpsServer>([](const test::Request& r) {
        const int hops_left = std::stoi(r.target.substr(std::string("/hop/").size()));
        if (hops_left == 0) return Reply::ok(manifest("1.9.0"));
        return Reply::redirect("/hop/" + std::to_string(hops_left - 1));
    });
    struct Case {
        int redirects;
        std::string outcome;
    };
    // With a limit of 10, a start at /hop/11 uses its tenth redirect to reach /hop/1. The reply
    // there would be the eleventh, so /hop/0 is not requested.
    const std::vector<Case> cases = {
        {MAX_REDIRECTS - 1, "found"},
        {MAX_REDIRECTS, "found"},
        {MAX_REDIRECTS + 1, "could not reach the update server (more than 10 redirects)"},
    };
    for (const auto& c : cases) {
        const std::string start = "/hop/" + std::to_string(c.redirects);
        ScopedEnv env(MANIFEST_ENV, server_->url(start));
        // One server serves all the rows and its counts add up, so each row is judged by the
        // difference.
        const int finals_before = server_->count("/hop/0");
        const std::string outcome = update_error_of([] {
            // Success is thrown as an UpdateError too, so that one string tells three outcomes
            // apart: found, refused, and "<no UpdateError>" when nothing was offered.
            if (check("1.8.0", CHECK_TIMEOUT_S, trust_test_cert())) throw UpdateError("found");
        });
        EXPECT_EQ(outcome, c.outcome) << c.redirects << " redirects";
        // The refused chain is never followed to its end.
        EXPECT_EQ(server_->count("/hop/0") - finals_before, c.outcome == "found" ? 1 : 0) << c.redirects;
    }
}

TEST_F(Check, TrustsTheTestCertificateOnlyWhenTold) {
    server_ = std::make_unique<HttpsServer>([](const test::Request&) { return Reply::ok(manifest("1.9.0")); });
    ScopedEnv env(MANIFEST_ENV, server_->url("/latest.json"));
    // The system's roots do not know the test's certificate; neither the
    // environment variables OpenSSL and curl's tool read nor anything else
    // makes the check trust it.
    ScopedEnv ssl_file("SSL_CERT_FILE", test::test_cert().cert_file);
    ScopedEnv curl_bundle("CURL_CA_BUNDLE", test::test_cert().cert_file);
    // Called without the options argument, so the test certificate is not handed over.
    EXPECT_THAT(update_error_of([] { check("1.8.0"); }), StartsWith("could not reach the update server ("));
    // The connection fails during the TLS handshake, before a request is sent, so the server has
    // counted none.
    EXPECT_EQ(server_->count("/latest.json"), 0);
    // The same server and environment succeed once the certificate is passed, which proves that
    // trust was the sole cause of the failure above.
    EXPECT_TRUE(check("1.8.0", CHECK_TIMEOUT_S, trust_test_cert()).has_value());
}

TEST_F(Check, UnreachableAndSilentServers) {
    std::string closed_url;
    {
        // The server lives just long enough to obtain a real port. Once the block ends, the saved
        // address points to a port where it no longer listens.
        HttpsServer gone([](const test::Request&) { return Reply::ok(""); });
        closed_url = gone.url("/latest.json");
    }
    {
        ScopedEnv env(MANIFEST_ENV, closed_url);
        EXPECT_THAT(update_error_of([] { check("1.8.0", CHECK_TIMEOUT_S, trust_test_cert()); }),
                    StartsWith("could not reach the update server ("));
    }
    // A server that takes the request and never answers: the wait ends
    // with the time-out given to the check.
    Reply silent;
    silent.stall = true;
    server_ = std::make_unique<HttpsServer>([silent](const test::Request&) { return silent; });
    ScopedEnv env(MANIFEST_ENV, server_->url("/latest.json"));
    // The outer guard keeps a check that ignores its time-out from hanging the whole run; in that
    // case the result is empty and reads "<did not end>". The short 0.3 replaces the usual
    // time-out to keep the test quick.
    const auto message = test::ends_within("the check against a silent server", [] {
        return update_error_of([] { check("1.8.0", 0.3, trust_test_cert()); });
    });
    EXPECT_THAT(message.value_or("<did not end>"), StartsWith("could not reach the update server (timed out"));
}

}  // namespace
}  // namespace tamso
