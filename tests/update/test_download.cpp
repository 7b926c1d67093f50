// The installer download against a server of the test's own: lengths told
// and untold, short and long bodies retried, error statuses, cancels, a
// wrong digest, and where the file may and may not be written.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bounded.hpp"
#include "update_support.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;
using namespace app_update;
using test::HttpsServer;
using test::Reply;
using test::trust_test_cert;
using test::update_error_of;
using ::testing::StartsWith;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Download : public ::testing::Test {
protected:
    // Each request of the installer is answered by `reply(index)`, index 1
    // for the first attempt.
    void serve(std::function<Reply(int)> reply) {
        server_ = std::make_unique<HttpsServer>([reply](const test::Request& r) { return reply(r.index); });
    }
    Release release() const { return Release(test::manifest_for("1.9.0", url(), body_)); }
    std::string url() const { return server_->url("/setup.exe"); }
    int attempts() const { return server_->count("/setup.exe"); }

    std::string fetch(const Release& rel, const Cancelled& cancelled = {}) {
        return download(rel, "1.8.0", [this](std::int64_t d, std::int64_t t) { seen_.emplace_back(d, t); }, cancelled,
                        dir_.str(), trust_test_cert());
    }
    std::string fetch(const Cancelled& cancelled = {}) { return fetch(release(), cancelled); }
    std::string failure(const Cancelled& cancelled = {}) {
        return update_error_of([&] { fetch(cancelled); });
    }

    // Everything below the destination folder.
    std::vector<std::string> left_behind() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_.path)) out.push_back(e.path().string());
        return out;
    }

    Reply full() const { return Reply::ok(body_); }
    // Announces the whole installer and sends only `n` bytes of it.
    Reply cut_at(std::size_t n) const {
        Reply r = Reply::ok(body_.substr(0, n));
        r.length = Reply::Length::announced;
        r.announced = std::to_string(body_.size());
        return r;
    }

    test::TempDir dir_;
    const std::string body_ = test::pattern_bytes(200000);
    std::unique_ptr<HttpsServer> server_;
    std::vector<std::pair<std::int64_t, std::int64_t>> seen_;
};

TEST_F(Download, TheWholeInstallerIsKeptInAFolderOfItsOwn) {
    for (const auto length : {Reply::Length::exact, Reply::Length::none}) {
        seen_.clear();
        serve([&](int) {
            Reply r = full();
            r.length = length;
            return r;
        });
        const std::string path = fetch();
        EXPECT_EQ(attempts(), 1);
        EXPECT_EQ(slurp(path), body_);
        const fs::path p(path);
        EXPECT_EQ(p.filename(), "TamsoIVVantor_Setup_1.9.0.exe");
        EXPECT_EQ(p.parent_path().parent_path(), dir_.path);
        struct stat folder {}, file {};
        ASSERT_EQ(::lstat(p.parent_path().c_str(), &folder), 0);
        ASSERT_EQ(::lstat(path.c_str(), &file), 0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        EXPECT_EQ(file.st_mode & 0777, 0600u);  // runnable only once proven again at the start
        EXPECT_EQ(folder.st_uid, ::geteuid());

        ASSERT_FALSE(seen_.empty());
        for (std::size_t i = 0; i < seen_.size(); ++i) {
            EXPECT_EQ(seen_[i].second, 200000);
            EXPECT_LE(seen_[i].first - (i ? seen_[i - 1].first : 0), static_cast<std::int64_t>(CHUNK));
            if (i) {
                EXPECT_GT(seen_[i].first, seen_[i - 1].first);
            }
        }
        EXPECT_EQ(seen_.back().first, 200000);
        EXPECT_EQ(server_->requests()[0].user_agent, "TamsoIVVantor/1.8.0 (Windows)");
    }
    // Without a progress function it works the same.
    EXPECT_EQ(slurp(download(release(), "1.8.0", {}, {}, dir_.str(), trust_test_cert())), body_);
}

TEST_F(Download, ShortAndOverlongBodiesAreFetchedAgain) {
    // Short on attempts 1 and 2, whole on 3: success, each attempt counted from zero.
    serve([&](int i) { return i < 3 ? cut_at(70000 * static_cast<std::size_t>(i)) : full(); });
    EXPECT_EQ(slurp(fetch()), body_);
    EXPECT_EQ(attempts(), 3);
    int restarts = 0;
    for (std::size_t i = 1; i < seen_.size(); ++i) restarts += seen_[i].first < seen_[i - 1].first;
    EXPECT_EQ(restarts, 2);

    // A short body, an error status, then the whole body: the two kinds share the attempts.
    serve([&](int i) { return i == 1 ? cut_at(1000) : i == 2 ? Reply::status_only(503, "Service Unavailable") : full(); });
    EXPECT_EQ(slurp(fetch()), body_);
    EXPECT_EQ(attempts(), 3);

    struct Case {
        std::function<Reply(int)> reply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&](int i) { return cut_at(1000 * static_cast<std::size_t>(i)); }, "download stopped at 3000 of 200000 bytes"},
        // Longer than published (no length told): reading stops one byte past it.
        {[&](int) {
             Reply r = Reply::ok(body_ + std::string(1 << 20, 'x'));
             r.length = Reply::Length::none;
             return r;
         },
         "download stopped at 200001 of 200000 bytes"},
    };
    for (const auto& c : cases) {
        serve(c.reply);
        const auto before = left_behind();  // the two installers fetched above
        EXPECT_EQ(failure(), c.message);
        EXPECT_EQ(attempts(), 3);
        EXPECT_EQ(left_behind(), before);
    }
}

TEST_F(Download, FailuresThatEndItAtOnce) {
    Reply wrong_length = full();
    wrong_length.length = Reply::Length::announced;
    wrong_length.announced = "199999";
    struct Case {
        std::string name;
        Reply reply;
        std::string sha256;  // empty: the body's own
        std::string message;
    };
    const std::vector<Case> cases = {
        {"wrong length", wrong_length, "",
         "the server sent a different file than the update list describes (199999 bytes, expected 200000). "
         "Nothing was installed; try again later"},
        {"wrong digest", full(), std::string(64, 'b'), CHECKSUM_MESSAGE},
    };
    for (const auto& c : cases) {
        seen_.clear();
        serve([&](int) { return c.reply; });
        Record m = test::manifest_for("1.9.0", url(), body_);
        if (!c.sha256.empty()) m["sha256"] = c.sha256;
        EXPECT_EQ(update_error_of([&] { fetch(Release(m)); }), c.message) << c.name;
        EXPECT_EQ(attempts(), 1) << c.name;
        EXPECT_THAT(left_behind(), ::testing::IsEmpty()) << c.name;
        if (c.name == "wrong length") {
            EXPECT_TRUE(seen_.empty());  // no block was read
        }
    }

    // A redirect away from https ends it too: nothing is fetched from there.
    serve([&](int) { return Reply::redirect("http://127.0.0.1:1/setup.exe"); });
    EXPECT_EQ(failure(), "the update server redirected to an address that is not https: 'http://127.0.0.1:1/setup.exe'");
    EXPECT_EQ(attempts(), 1);
    EXPECT_THAT(left_behind(), ::testing::IsEmpty());
}

TEST_F(Download, ACancelEndsItWithoutAWord) {
    serve([&](int) { return full(); });
    // Already cancelled when the response arrives (the server has the
    // request): no byte is read.
    EXPECT_EQ(failure([this] { return attempts() > 0; }), CANCELLED);
    EXPECT_TRUE(seen_.empty());
    EXPECT_THAT(left_behind(), ::testing::IsEmpty());
    // Cancelled after the first block.
    EXPECT_EQ(failure([this] { return !seen_.empty(); }), CANCELLED);
    EXPECT_EQ(seen_.size(), 1u);
    EXPECT_EQ(attempts(), 2);  // one request each, never retried
    EXPECT_THAT(left_behind(), ::testing::IsEmpty());
}

// A cancel while the server holds the body back, and while it holds back
// its answer, ends the download at the next wake of the wait (well within a
// second), not at the time-out and never by a further attempt.
TEST_F(Download, ACancelWhileTheServerStallsEndsTheWaitAtOnce) {
    for (const bool before_headers : {false, true}) {
        SCOPED_TRACE(before_headers ? "no answer" : "body stalls part way");
        Reply stalled = cut_at(CHUNK);
        stalled.hold_open = true;
        stalled.stall = before_headers;
        serve([stalled](int) { return stalled; });
        // Once all the server sends has arrived it answers false once (the
        // test before the next read), then true: only the wait inside that
        // read can see it.
        auto asked_after_all = std::make_shared<std::atomic<int>>(0);
        auto cancelled = [this, before_headers, asked_after_all] {
            if (before_headers) return attempts() > 0;
            if (seen_.empty() || seen_.back().first < static_cast<std::int64_t>(CHUNK)) return false;
            return ++*asked_after_all > 1;
        };
        const auto message = test::ends_within(
            "the cancelled download", [this, cancelled] { return failure(cancelled); }, std::chrono::seconds(20));
        EXPECT_EQ(message.value_or("<did not end>"), CANCELLED);
        EXPECT_EQ(attempts(), 1);
        // Nothing read before the answer; everything sent before the stall.
        if (before_headers)
            EXPECT_TRUE(seen_.empty());
        else
            EXPECT_TRUE(!seen_.empty() && seen_.back().first == static_cast<std::int64_t>(CHUNK));
        EXPECT_THAT(left_behind(), ::testing::IsEmpty());
        seen_.clear();
    }
}

TEST_F(Download, NetworkAndFileFailuresAreRetriedThenReported) {
    serve([&](int) { return Reply::status_only(404, "Not Found"); });
    EXPECT_EQ(failure(), "download failed (Not Found)");
    EXPECT_EQ(attempts(), 3);
    EXPECT_THAT(left_behind(), ::testing::IsEmpty());

    // Only the first attempt gets the error: the second starts at once and succeeds.
    serve([&](int i) { return i == 1 ? Reply::status_only(404, "Not Found") : full(); });
    EXPECT_EQ(slurp(fetch()), body_);
    EXPECT_EQ(attempts(), 2);

    // A destination that cannot hold a folder fails every attempt the same way.
    serve([&](int) { return full(); });
    const std::string not_a_folder = dir_.str("plain-file");
    std::ofstream(not_a_folder) << "x";
    EXPECT_EQ(update_error_of([&] { download(release(), "1.8.0", {}, {}, not_a_folder, trust_test_cert()); }),
              "download failed (cannot make a folder in '" + not_a_folder + "': Not a directory)");
    EXPECT_EQ(attempts(), 3);

    // An untrusted server counts as unreachable.
    EXPECT_THAT(update_error_of([&] { download(release(), "1.8.0", {}, {}, dir_.str()); }),
                StartsWith("download failed ("));
}

// The HTTPS client refuses such a header itself; the fault passes out as it
// is, once, and is not retried.
TEST_F(Download, ALengthThatIsNoNumberIsNotAnUpdateFailure) {
    serve([&](int) {
        Reply r = full();
        r.length = Reply::Length::announced;
        r.announced = "lots";
        return r;
    });
    bool update_error = false, other = false;
    try {
        fetch();
    } catch (const UpdateError&) {
        update_error = true;
    } catch (const HttpProtocolError&) {
        other = true;
    }
    EXPECT_FALSE(update_error);
    EXPECT_TRUE(other);
    EXPECT_EQ(attempts(), 1);
}

TEST_F(Download, APlantedLinkOrFileIsNeverWrittenThrough) {
    serve([&](int) { return full(); });
    const std::string victim = dir_.str("victim");
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, dir_.path / "TamsoIVVantor_Setup_1.9.0.exe");
    fs::create_directory(dir_.path / "tamso-update-planted");
    const std::string path = fetch();
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_NE(fs::path(path).parent_path(), dir_.path);
    EXPECT_EQ(slurp(path), body_);
    // Each download makes a folder of its own.
    EXPECT_NE(fs::path(fetch()).parent_path(), fs::path(path).parent_path());
}

TEST_F(Download, WithoutADestinationTheTemporaryFolderIsUsed) {
    serve([&](int) { return full(); });
    test::ScopedEnv tmp("TMPDIR", dir_.str());
    const std::string path = download(release(), "1.8.0", {}, {}, "", trust_test_cert());
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), dir_.path);
    EXPECT_EQ(slurp(path), body_);
}

}  // namespace
}  // namespace tamso
