// The bearer token stays out of the records a session leaves: after a
// remote-control session in the real window with missing, wrong and right
// tokens, neither the console log (the tee of both streams) nor the session
// log, nor the streams themselves, hold the token or an Authorization value.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gui_support.hpp"

using namespace tamso::testing;
namespace fs = std::filesystem;

namespace {

TEST(RemoteLogs, NoTokenOrAuthorizationValueReachesTheConsoleOrSessionLog) {
    tamso::testing::app();
    TempDir dir;
    const ChildResult r = run_child("remote_session", dir.str());
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("answered=1 statuses=401 401 401 401 "), std::string::npos) << r.out;
    // initialize, instrument_status and a refused dry run all answered.
    EXPECT_NE(r.out.find(" 200 200 200 \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("v_stop must be a number"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("structuredContent":{"connected":false)"), std::string::npos) << r.out;

    const std::string token = read_file(dir.path() / "token.txt");
    ASSERT_GE(token.size(), 32u);
    const fs::path logs = dir.path() / "app" / "logs";
    const auto console = files_with_prefix(logs, "console_");
    const auto session = files_with_prefix(logs, "session_");
    ASSERT_EQ(console.size(), 1u);
    ASSERT_EQ(session.size(), 1u);
    const std::string console_text = read_file(console[0]);
    // The console log did take the session's output.
    EXPECT_NE(console_text.find("remote on at http://127.0.0.1:"), std::string::npos) << console_text;
    EXPECT_NE(console_text.find("Session log: "), std::string::npos) << console_text;
    struct Record {
        std::string name, text;
    };
    for (const Record& rec : {Record{"console log", console_text}, Record{"session log", read_file(session[0])},
                              Record{"standard output", r.out}, Record{"standard error", r.err}}) {
        for (const std::string& secret : {token, token.substr(0, 16), std::string("wrong-token-0123456789"),
                                          std::string("Bearer"), std::string("Authorization")})
            EXPECT_EQ(rec.text.find(secret), std::string::npos) << rec.name << " holds " << secret.size()
                                                                << "-character secret text";
    }
}

}  // namespace
