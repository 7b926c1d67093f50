// Log folder, log files, session log, crash handler and console tee.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>

#include "core/build_info.hpp"
#include "core/num_text.hpp"
#include "gui/base/crash_handler.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

const std::regex ISO_RE(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");

std::string uid_text() { return std::to_string(::geteuid()); }

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Every candidate of the log folder inside one temporary folder: the
// program's folder, LOCALAPPDATA, HOME and the temporary folder.
class LogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root.path() / "app");
        fs::create_directories(root.path() / "tmp");
        detail::set_app_dir_override(root.str("app"));
        detail::forget_resolved_logs();
    }
    void TearDown() override {
        detail::set_app_dir_override(std::nullopt);
        detail::forget_resolved_logs();
    }
    fs::path beside() const { return root.path() / "app" / "logs"; }
    fs::path appdata() const { return root.path() / "local" / "TamsoIVVantor" / "logs"; }
    fs::path home_logs() const { return root.path() / "home" / ".tamso_iv_vantor" / "logs"; }
    fs::path temp_logs() const { return root.path() / "tmp" / ("TamsoIVVantor-logs-" + uid_text()); }

    TempDir root;
    ScopedEnv local{"LOCALAPPDATA", root.str("local")};
    ScopedEnv home{"HOME", root.str("home")};
    ScopedEnv tmpdir{"TMPDIR", root.str("tmp")};
};

TEST_F(LogFolder, PrefersTheFolderBesideTheProgramAndRemembersIt) {
    EXPECT_EQ(logs_dir(), beside().string());
    EXPECT_TRUE(fs::is_directory(beside()));
    EXPECT_FALSE(fs::exists(beside() / ".write_probe"));
    // Later candidates are not made when an earlier one serves.
    EXPECT_FALSE(fs::exists(root.path() / "local"));
    EXPECT_FALSE(fs::exists(temp_logs()));
    // A second call answers from memory without touching the disk.
    fs::remove_all(beside());
    EXPECT_EQ(logs_dir(), beside().string());
    EXPECT_FALSE(fs::exists(beside()));
}

TEST_F(LogFolder, UnwritableCandidatesFallThroughInOrder) {
    // The folder beside the program cannot be made (a file holds its name).
    write_file(beside(), "not a folder");
    EXPECT_EQ(logs_dir(), appdata().string());
    EXPECT_EQ(read_file(beside()), "not a folder");

    // LOCALAPPDATA empty: the home-folder form.
    detail::forget_resolved_logs();
    {
        ScopedEnv empty_local("LOCALAPPDATA", std::string());
        EXPECT_EQ(_appdata_logs(), home_logs().string());
        EXPECT_EQ(logs_dir(), home_logs().string());
    }
    // No LOCALAPPDATA and no home folder: only the temporary folder is left.
    detail::forget_resolved_logs();
    {
        ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
        ScopedEnv no_home("HOME", std::string());
        EXPECT_EQ(_appdata_logs(), std::nullopt);
        EXPECT_EQ(logs_dir(), temp_logs().string());
    }
}

TEST_F(LogFolder, NothingWritableGivesTheFolderBesideTheProgramUnremembered) {
    write_file(beside(), "file");
    write_file(root.path() / "local", "file");            // LOCALAPPDATA cannot hold a folder
    write_file(root.path() / "tmpfile", "file");
    ScopedEnv tmp("TMPDIR", root.str("tmpfile"));         // no temporary folder
    EXPECT_EQ(logs_dir(), beside().string());
    // Not remembered: once a candidate becomes writable the next call finds it.
    fs::remove(root.path() / "local");
    EXPECT_EQ(logs_dir(), appdata().string());
}

TEST_F(LogFolder, ProbeFileLeftoversAndProbeFolders) {
    // A probe file from an earlier run is replaced, then removed.
    write_file(beside() / ".write_probe", "old");
    EXPECT_TRUE(_is_writable(beside().string()));
    EXPECT_FALSE(fs::exists(beside() / ".write_probe"));
    // A second name of another file is replaced, not written through; a
    // link of that name is not followed and makes the candidate unwritable.
    write_file(root.path() / "victim", "precious");
    fs::create_hard_link(root.path() / "victim", beside() / ".write_probe");
    EXPECT_TRUE(_is_writable(beside().string()));
    EXPECT_EQ(read_file(root.path() / "victim"), "precious");
    EXPECT_FALSE(fs::exists(beside() / ".write_probe"));
    fs::create_symlink(root.path() / "victim", beside() / ".write_probe");
    EXPECT_FALSE(_is_writable(beside().string()));
    EXPECT_EQ(read_file(root.path() / "victim"), "precious");
    EXPECT_TRUE(fs::is_symlink(beside() / ".write_probe"));
    // A folder of that name makes the candidate unwritable and stays.
    fs::create_directories(appdata() / ".write_probe");
    EXPECT_FALSE(_is_writable(appdata().string()));
    EXPECT_TRUE(fs::is_directory(appdata() / ".write_probe"));
}

TEST_F(LogFolder, TemporaryFolderIsPerUserAndOwnerOnly) {
    auto t = detail::temp_logs_dir();
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, temp_logs().string());
    EXPECT_EQ(mode_of(temp_logs()), 0700u);

    // A folder of ours that others could enter is closed to them first.
    fs::permissions(temp_logs(), fs::perms::all);
    EXPECT_EQ(detail::temp_logs_dir(), temp_logs().string());
    EXPECT_EQ(mode_of(temp_logs()), 0700u);

    // A link in its place, in a temporary folder open to all as the
    // system's is (sticky), is refused and left alone: others' names stand
    // beside ours there.
    fs::remove(temp_logs());
    fs::create_directories(root.path() / "elsewhere");
    fs::permissions(temp_logs().parent_path(), fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    fs::create_directory_symlink(root.path() / "elsewhere", temp_logs());
    EXPECT_EQ(detail::temp_logs_dir(), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(temp_logs()));
}

TEST_F(LogFolder, SomeoneElsesTemporaryFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder owned by another user";
    fs::create_directory(temp_logs());
    ASSERT_EQ(::chown(temp_logs().c_str(), 65534, 65534), 0);
    ::chmod(temp_logs().c_str(), 0700);
    EXPECT_EQ(detail::temp_logs_dir(), std::nullopt);
}

TEST_F(LogFolder, NewLogsNeverReplaceOrFollowAnything) {
    const fs::path dir = logs_dir();
    auto a = create_log_file("kind_20250101_120000");
    auto b = create_log_file("kind_20250101_120000");
    auto c = create_log_file("kind_20250101_120000");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->path, (dir / "kind_20250101_120000.log").string());
    EXPECT_EQ(b->path, (dir / "kind_20250101_120000_2.log").string());
    EXPECT_EQ(c->path, (dir / "kind_20250101_120000_3.log").string());
    ::close(a->fd);
    ::close(b->fd);
    ::close(c->fd);

    // A link planted under the name is neither followed nor replaced.
    write_file(root.path() / "victim", "precious");
    fs::create_symlink(root.path() / "victim", dir / "trap_1.log");
    auto d = create_log_file("trap_1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->path, (dir / "trap_1_2.log").string());
    ::close(d->fd);
    EXPECT_EQ(read_file(root.path() / "victim"), "precious");
    EXPECT_TRUE(fs::is_symlink(dir / "trap_1.log"));
}

// A candidate that is another user's folder, or that others may write to,
// is passed over without a probe or any other write into it; the logs go
// to the next safe candidate.
TEST_F(LogFolder, ForeignAndOpenFoldersArePassedOver) {
    const bool root_user = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool needs_root;
        uid_t owner;  // -1: this user
        gid_t group;  // -1: unchanged
        fs::perms mode;
    };
    const uid_t me = static_cast<uid_t>(-1);
    const gid_t same = static_cast<gid_t>(-1);
    const std::vector<Case> cases = {
        {"writable by all", false, me, same, fs::perms::all},
        {"writable by all, sticky", false, me, same, fs::perms::all | fs::perms::sticky_bit},
        {"another user's", true, 65534, same, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read},
        {"another user's, writable by all", true, 65534, 65534, fs::perms::all},
        {"writable by another group", true, me, 65534, fs::perms::owner_all | fs::perms::group_all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root_user) continue;
        detail::forget_resolved_logs();
        fs::remove_all(root.path() / "app");
        fs::remove_all(root.path() / "local");
        fs::create_directories(beside());
        ASSERT_EQ(::chown(beside().c_str(), c.owner, c.group), 0);
        fs::permissions(beside(), c.mode, fs::perm_options::replace);
        EXPECT_FALSE(detail::is_private_dir(beside().string()));
        EXPECT_EQ(logs_dir(), appdata().string());
        EXPECT_TRUE(fs::is_empty(beside()));
        EXPECT_TRUE(detail::is_private_dir(appdata().string()));
    }
    // A folder of this user's own group that only the user writes to (or
    // the group is the user's own) is used as before.
    detail::forget_resolved_logs();
    fs::remove_all(root.path() / "app");
    fs::create_directories(beside());
    fs::permissions(beside(), fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(beside().c_str(), static_cast<uid_t>(-1), ::getegid()), 0);
    EXPECT_EQ(logs_dir(), beside().string());
}

// The per-user folder in the home folder is another user's and open to all,
// with a link planted under the next session log's name: the log goes to
// the temporary folder and the link's target is left as it was.
TEST_F(LogFolder, AForeignHomeLogFolderWithAPlantedLinkIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder owned by another user";
    write_file(beside(), "not a folder");
    ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    fs::create_directories(home_logs());
    ASSERT_EQ(::chown(home_logs().c_str(), 65534, 65534), 0);
    fs::permissions(home_logs(), fs::perms::all, fs::perm_options::replace);
    write_file(root.path() / "victim", "precious");
    for (int k = 0; k < 3; ++k) {
        const std::time_t t = std::time(nullptr) + k;
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
        fs::create_symlink(root.path() / "victim", home_logs() / ("session_" + std::string(stamp) + ".log"));
    }
    const auto saved = save_session_log("session text");
    ASSERT_TRUE(saved);
    EXPECT_EQ(fs::path(*saved).parent_path(), temp_logs());
    EXPECT_EQ(read_file(root.path() / "victim"), "precious");
}

// Every kind of log the program writes, made in the log folder: the
// console, session, crash and firmware-update logs. Their paths.
std::vector<std::string> write_every_log() {
    std::vector<std::string> paths;
    if (const auto lf = create_log_file("console_20250101_120000")) {
        paths.push_back(lf->path);
        ::close(lf->fd);
    }
    if (const auto p = save_session_log("session text")) paths.push_back(*p);
    if (const auto p = _write_crash("Traceback (most recent call last):\nRuntimeError: x\n")) paths.push_back(*p);
    if (const auto lf = replace_log_file("fw_update_x_20250101_120000.log")) {
        paths.push_back(lf->path);
        ::close(lf->fd);
    }
    return paths;
}

bool mentions(const std::vector<std::string>& notes, const std::string& folder, const std::string& why) {
    for (const auto& n : notes)
        if (n.rfind(folder + " (", 0) == 0 && n.find(why) != std::string::npos) return true;
    return false;
}

// A per-user log folder planted as a link to a folder of root's, under a
// home folder another user owns and can write, or a temporary folder of
// another user's: the candidate is passed over and named with why, every
// log goes to the next candidate, and the link's target gets nothing.
TEST_F(LogFolder, ALinkedOrForeignLogFolderIsPassedOverAndNamed) {
    struct Case {
        const char* what;
        bool needs_root;
        std::function<void()> plant;
        std::string passed_over;  // the candidate named
        std::string why;
        bool temp_blocked;  // the temporary folder is the one at fault: nothing qualifies
    };
    const fs::path victim = root.path() / "roots";
    const auto set_acl = [](const fs::path& p, const std::string& entries) {
        ASSERT_EQ(std::system(("setfacl -m " + entries + " '" + p.string() + "'").c_str()), 0) << entries;
    };
    const bool have_setfacl = std::system("command -v setfacl >/dev/null 2>&1") == 0;
    const std::vector<Case> cases = {
        {"the per-user folder is a link another user made", true,
         [&] {
             fs::create_directories(home_logs().parent_path());
             fs::create_directory_symlink(victim, home_logs());
             ASSERT_EQ(::lchown(home_logs().c_str(), 65534, 65534), 0);
         },
         home_logs().string(), "is a link another user made (uid 65534)", false},
        {"the per-user folder's parent is a link another user made", true,
         [&] {
             fs::create_directories(root.path() / "home");
             fs::create_directory_symlink(victim, home_logs().parent_path());
             ASSERT_EQ(::lchown(home_logs().parent_path().c_str(), 65534, 65534), 0);
         },
         home_logs().string(), home_logs().parent_path().string() + " is a link another user made", false},
        {"the home folder is another user's, open to them", true,
         [&] {
             fs::create_directories(root.path() / "home");
             ASSERT_EQ(::chown(root.str("home").c_str(), 65534, 65534), 0);
             fs::permissions(root.path() / "home", fs::perms::owner_all, fs::perm_options::replace);
         },
         home_logs().string(), "belongs to another user (uid 65534)", false},
        {"the per-user folder may be written by a group another user is in", true,
         [&] {
             fs::create_directories(home_logs());
             ASSERT_EQ(::chown(home_logs().c_str(), static_cast<uid_t>(-1), 65534), 0);
             fs::permissions(home_logs(), fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
         },
         home_logs().string(), "others can write to " + home_logs().string() + " through its group", false},
        {"an access ACL lets another user write to the per-user folder", false,
         [&] {
             fs::create_directories(home_logs());
             set_acl(home_logs(), "u:65534:rwx");
         },
         home_logs().string(), "others can write to " + home_logs().string() + " through its access ACL (uid 65534)",
         false},
        {"an access ACL lets another user write to a folder on the way", false,
         [&] {
             fs::create_directories(home_logs());
             set_acl(home_logs().parent_path(), "u:65534:rwx");
         },
         home_logs().string(), "others can write to " + home_logs().parent_path().string() + " through its access ACL",
         false},
        {"the temporary folder is another user's", true,
         [&] {
             ASSERT_EQ(::chown(root.str("tmp").c_str(), 65534, 65534), 0);
             fs::permissions(root.path() / "tmp", fs::perms::all | fs::perms::sticky_bit,
                             fs::perm_options::replace);
         },
         temp_logs().string(), "belongs to another user (uid 65534)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        if (std::string(c.what).find("ACL") != std::string::npos && !have_setfacl) continue;
        detail::forget_resolved_logs();
        for (const char* sub : {"app", "home", "roots", "tmp"}) fs::remove_all(root.path() / sub);
        fs::create_directories(root.path() / "roots");
        fs::create_directories(root.path() / "tmp");
        write_file(beside(), "not a folder");  // the folder beside the program cannot be made
        ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
        if (c.temp_blocked) {
            // Nothing before the temporary folder either.
            fs::create_directories(root.path() / "home");
            write_file(home_logs().parent_path(), "not a folder");
        }
        c.plant();
        if (::testing::Test::HasFatalFailure()) return;
        const std::vector<std::string> paths = write_every_log();
        EXPECT_TRUE(mentions(log_folders_passed_over(), c.passed_over, c.why))
            << ::testing::PrintToString(log_folders_passed_over());
        EXPECT_TRUE(fs::is_empty(victim));
        if (c.temp_blocked) {
            EXPECT_TRUE(paths.empty()) << ::testing::PrintToString(paths);
            EXPECT_EQ(logs_dir(), beside().string());
            continue;
        }
        ASSERT_EQ(paths.size(), 4u) << ::testing::PrintToString(paths);
        for (const auto& p : paths) EXPECT_EQ(fs::path(p).parent_path(), temp_logs()) << p;
        // About names the folder really used.
        EXPECT_EQ(logs_dir(), temp_logs().string());
    }
}

// The log folder moved aside after its check and a link put in its place
// while the program runs: every log still goes into the folder that was
// checked, under its new name, and the link's target gets nothing.
TEST_F(LogFolder, AFolderSwappedForALinkAfterItsCheckKeepsTheLogs) {
    ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    for (const fs::path& checked : {beside(), home_logs()}) {
        SCOPED_TRACE(checked.string());
        detail::forget_resolved_logs();
        fs::remove_all(root.path() / "app");
        fs::remove_all(root.path() / "home");
        fs::remove_all(root.path() / "roots");
        fs::create_directories(root.path() / "app");
        fs::create_directories(root.path() / "roots");
        if (checked != beside()) write_file(beside(), "not a folder");
        ASSERT_EQ(logs_dir(), checked.string());

        const fs::path moved = checked.string() + ".moved";
        fs::rename(checked, moved);
        fs::create_directory_symlink(root.path() / "roots", checked);

        const std::vector<std::string> paths = write_every_log();
        ASSERT_EQ(paths.size(), 4u);
        for (const auto& p : paths) {
            EXPECT_EQ(fs::path(p).parent_path(), moved) << p;
            EXPECT_TRUE(fs::is_regular_file(p)) << p;
        }
        EXPECT_TRUE(fs::is_empty(root.path() / "roots"));
        EXPECT_EQ(logs_dir(), moved.string());
    }
}

// With no safe candidate at all the folder beside the program is still the
// answer, but nothing is written into it while others may write there.
TEST_F(LogFolder, NoLogIsWrittenIntoAFolderOthersCanWrite) {
    fs::create_directories(beside());
    fs::permissions(beside(), fs::perms::all, fs::perm_options::replace);
    write_file(root.path() / "local", "file");
    write_file(root.path() / "tmpfile", "file");
    ScopedEnv tmp("TMPDIR", root.str("tmpfile"));
    EXPECT_EQ(logs_dir(), beside().string());
    EXPECT_EQ(create_log_file("kind_20250101_120000"), std::nullopt);
    EXPECT_EQ(save_session_log("text"), std::nullopt);
    EXPECT_EQ(replace_log_file("fw_update_x_20250101_120000.log"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(beside()));
}

// A log that replaces a file of its name drops whatever holds the name (a
// file, a second name of another file, a link) and writes a new file.
TEST_F(LogFolder, AReplacedLogNeverWritesThroughWhatHeldTheName) {
    const fs::path dir = logs_dir();
    write_file(root.path() / "victim", "precious");
    const fs::path name = dir / "fw_update_x_20250101_120000.log";
    const std::vector<std::pair<const char*, std::function<void()>>> holders = {
        {"nothing", [] {}},
        {"an older log", [&] { write_file(name, "older"); }},
        {"a link", [&] { fs::create_symlink(root.path() / "victim", name); }},
        {"a link to nowhere", [&] { fs::create_symlink(root.path() / "nowhere", name); }},
        {"a second name", [&] { fs::create_hard_link(root.path() / "victim", name); }},
    };
    for (const auto& [what, plant] : holders) {
        SCOPED_TRACE(what);
        fs::remove(name);
        plant();
        const auto lf = replace_log_file(name.filename().string());
        ASSERT_TRUE(lf);
        EXPECT_EQ(lf->path, name.string());
        ASSERT_EQ(::write(lf->fd, "new", 3), 3);
        ::close(lf->fd);
        EXPECT_FALSE(fs::is_symlink(name));
        EXPECT_EQ(read_file(name), "new");
        EXPECT_EQ(read_file(root.path() / "victim"), "precious");
        EXPECT_FALSE(fs::exists(root.path() / "nowhere"));
    }
}

// The descriptor the fatal-signal handler writes its crash log by stands
// for the log folder of the latest resolution: the program's folder moved
// (a later resolution finds another log folder), it follows.
TEST_F(LogFolder, TheSignalHandlersFolderFollowsTheLatestResolution) {
    ASSERT_TRUE(logs_kept_dir());
    const int fd = detail::signal_log_folder_fd();
    ASSERT_GE(fd, 0);
    const auto folder_of = [](int n) {
        return fs::read_symlink("/proc/self/fd/" + std::to_string(n)).string();
    };
    EXPECT_EQ(folder_of(fd), beside().string());
    fs::create_directories(root.path() / "other");
    detail::set_app_dir_override(root.str("other"));
    detail::forget_resolved_logs();
    ASSERT_EQ(logs_kept_dir(), (root.path() / "other" / "logs").string());
    EXPECT_EQ(detail::signal_log_folder_fd(), fd);
    EXPECT_EQ(folder_of(fd), (root.path() / "other" / "logs").string());
}

TEST_F(LogFolder, SessionLog) {
    EXPECT_EQ(save_session_log(""), std::nullopt);
    EXPECT_EQ(save_session_log("  \n\t \r\n"), std::nullopt);
    EXPECT_TRUE(files_with_prefix(logs_dir(), "session_").empty());

    const std::string text = "Connected.\nSaved: x.csv\nbad byte \xFF end";
    auto p1 = save_session_log(text);
    auto p2 = save_session_log(text);
    ASSERT_TRUE(p1 && p2);
    EXPECT_NE(*p1, *p2);  // the same second never replaces the first log
    EXPECT_TRUE(std::regex_match(fs::path(*p1).filename().string(),
                                 std::regex(R"(session_\d{8}_\d{6}(_\d+)?\.log)")));
    const std::string content = read_file(*p1);
    const auto lines = split_lines(content);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Tamso I-V Vantor");
    EXPECT_EQ(lines[1], "Build: " + build_label());
    EXPECT_EQ(lines[2].rfind("Closed: ", 0), 0u);
    EXPECT_TRUE(std::regex_match(lines[2].substr(8), ISO_RE));
    EXPECT_EQ(lines[3], "");
    // The text as given, no line end added, an undecodable byte as "?".
    EXPECT_EQ(content.substr(content.find("\n\n") + 2), "Connected.\nSaved: x.csv\nbad byte ? end");
}

TEST(Diagnostics, StampsAndLabel) {
    EXPECT_TRUE(std::regex_match(_stamp(), std::regex(R"(\d{8}_\d{6})")));
    EXPECT_TRUE(std::regex_match(iso_now(), ISO_RE));
    const std::string label = build_label();
    EXPECT_TRUE(label == "unknown" || std::regex_match(label, std::regex(R"(\d{8}_\d{6}\+[0-9a-f]{7})")))
        << label;
    // A stamped build: the label is the compact time and the hash, and both
    // time forms name the same instant.
    if (label != "unknown") {
        EXPECT_EQ(label, std::string(BUILD_TIMESTAMP_COMPACT) + "+" + BUILD_GIT_HASH);
        std::string ts = BUILD_TIMESTAMP;
        ASSERT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << ts;
        ts.erase(std::remove_if(ts.begin(), ts.end(), [](char c) { return c == '-' || c == ':'; }), ts.end());
        std::replace(ts.begin(), ts.end(), ' ', '_');
        EXPECT_EQ(ts, BUILD_TIMESTAMP_COMPACT);
    }
    EXPECT_FALSE(_is_frozen());
}

// The identity header that every build writes (cmake/build_stamp.cmake),
// made here as the build makes it, in a repository of the test's own.
class BuildStamp : public ::testing::Test {
protected:
    static int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
    void SetUp() override {
        if (sh("git --version") != 0) GTEST_SKIP() << "no git";
        fs::create_directories(repo);
        ASSERT_EQ(sh("git -C " + repo.string() + " init -q"), 0);
    }
    void commit(const std::string& message) {
        ASSERT_EQ(sh("git -C " + repo.string() + " -c user.name=t -c user.email=t@t commit -q --allow-empty -m " +
                     message),
                  0);
    }
    std::string head() {
        const fs::path out = dir.path() / "head.txt";
        std::system(("git -C " + repo.string() + " rev-parse --short=7 HEAD >" + out.string()).c_str());
        return strip_ws(read_file(out));
    }
    std::string stamp(const fs::path& source) {
        const std::string cmd = std::string(TAMSO_CMAKE_COMMAND) + " -DSOURCE_DIR=" + source.string() +
                                " -DOUT=" + header.string() + " -DGIT=git -P " + TAMSO_SOURCE_DIR +
                                "/cmake/build_stamp.cmake";
        EXPECT_EQ(sh(cmd), 0) << cmd;
        return read_file(header);
    }
    static std::string field(const std::string& text, const std::string& name) {
        std::smatch m;
        const std::regex re("#define " + name + " \"([^\"]*)\"");
        return std::regex_search(text, m, re) ? m[1].str() : std::string("(none)");
    }
    TempDir dir;
    fs::path repo = dir.path() / "repo";
    fs::path header = dir.path() / "build" / "build_stamp.hpp";
};

TEST_F(BuildStamp, FollowsTheRevisionAndIsRewrittenOnlyWhenItChanges) {
    fs::create_directories(header.parent_path());
    commit("one");
    const std::string first = stamp(repo);
    EXPECT_EQ(field(first, "TAMSO_BUILD_GIT_HASH"), head());
    std::string ts = field(first, "TAMSO_BUILD_TIMESTAMP");
    ASSERT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << first;
    ts.erase(std::remove_if(ts.begin(), ts.end(), [](char c) { return c == '-' || c == ':'; }), ts.end());
    std::replace(ts.begin(), ts.end(), ' ', '_');
    EXPECT_EQ(field(first, "TAMSO_BUILD_TIMESTAMP_COMPACT"), ts);

    // The next build at the same revision leaves the header alone (nothing recompiles).
    const auto written = fs::last_write_time(header);
    EXPECT_EQ(stamp(repo), first);
    EXPECT_EQ(fs::last_write_time(header), written);

    // A new commit: the next build names it.
    commit("two");
    const std::string second = stamp(repo);
    EXPECT_EQ(field(second, "TAMSO_BUILD_GIT_HASH"), head());
    EXPECT_NE(field(second, "TAMSO_BUILD_GIT_HASH"), field(first, "TAMSO_BUILD_GIT_HASH"));

    // Sources outside any checkout: nothing is stamped ("unknown").
    fs::create_directories(dir.path() / "plain");
    const std::string plain = stamp(dir.path() / "plain");
    EXPECT_EQ(plain.find("#define"), std::string::npos) << plain;
}

TEST(Diagnostics, ValidUtf8Table) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF" "b", "a?b"},
        {"\xED\xA0\x80", "???"},      // an encoded surrogate
        {"\xC0\xAF", "??"},           // an overlong form
        {"cut \xE2\x82", "cut ??"},   // cut off mid-character
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(detail::to_valid_utf8(in), want) << in;
}

// ---- Crash handler and console tee, in child processes ------------------------------

class Child : public ::testing::Test {
protected:
    void SetUp() override { app(); }
    fs::path logs() const { return dir.path() / "app" / "logs"; }
    std::string crash_log() const {
        auto files = files_with_prefix(logs(), "crash_");
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : read_file(files.front());
    }
    void expect_crash_log(const std::string& last_line) const {
        // One failure, one log (a terminate handler's abort is no second crash).
        EXPECT_EQ(files_with_prefix(logs(), "crash_").size(), 1u);
        const std::string log = crash_log();
        const auto lines = split_lines(log);
        ASSERT_GE(lines.size(), 6u) << log;
        EXPECT_EQ(lines[0], "Tamso I-V Vantor");
        EXPECT_EQ(lines[1], "Build: " + build_label());
        EXPECT_EQ(lines[2].rfind("Time:  ", 0), 0u);
        EXPECT_TRUE(std::regex_match(lines[2].substr(7), ISO_RE));
        EXPECT_EQ(lines[3], "");
        EXPECT_EQ(lines[4], "Traceback (most recent call last):");
        EXPECT_EQ(lines.back(), last_line);
        EXPECT_EQ(log.back(), '\n');
    }
    TempDir dir;
};

TEST_F(Child, FailureOnTheMainThreadLeavesACrashLog) {
    auto r = run_child("crash_main", dir.str());
    EXPECT_EQ(r.signal, SIGABRT) << r.err;
    expect_crash_log("RuntimeError: boom on main");
    EXPECT_NE(r.err.find("RuntimeError: boom on main"), std::string::npos);
}

TEST_F(Child, FailureOnAWorkerThreadLeavesACrashLog) {
    auto r = run_child("crash_thread", dir.str());
    EXPECT_EQ(r.signal, SIGABRT) << r.err;
    expect_crash_log("ValueError: boom on worker");
}

TEST_F(Child, FatalSignalsLeaveOneCrashLogAndEndAsBefore) {
    const struct {
        const char* mode;
        int signal;
        const char* last_line_start;
    } cases[] = {
        {"fatal_segv", SIGSEGV, "SIGSEGV: invalid memory access at address 0x8 (fatal signal 11)"},
        {"fatal_stack_overflow", SIGSEGV, "SIGSEGV: invalid memory access at address 0x"},
        // Worker threads have a signal stack of their own too.
        {"fatal_stack_overflow_worker", SIGSEGV, "SIGSEGV: invalid memory access at address 0x"},
        {"fatal_stack_overflow_zero", SIGSEGV, "SIGSEGV: invalid memory access at address 0x"},
        {"fatal_bus", SIGBUS, "SIGBUS: bus error at address 0x"},
        {"fatal_fpe", SIGFPE, "SIGFPE: arithmetic fault (fatal signal 8)"},
        {"fatal_abort", SIGABRT, "SIGABRT: the program aborted (fatal signal 6)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir here;
        auto r = run_child(c.mode, here.str());
        EXPECT_EQ(r.signal, c.signal) << r.err;
        const fs::path logs = here.path() / "app" / "logs";
        const auto crashes = files_with_prefix(logs, "crash_");
        ASSERT_EQ(crashes.size(), 1u) << r.err;
        const std::string log = read_file(crashes[0]);
        const auto lines = split_lines(log);
        ASSERT_GE(lines.size(), 7u) << log;
        EXPECT_EQ(lines[0], "Tamso I-V Vantor");
        EXPECT_EQ(lines[1], "Build: " + build_label());
        EXPECT_EQ(lines[2].rfind("Time:  ", 0), 0u);
        EXPECT_TRUE(std::regex_match(lines[2].substr(7), ISO_RE)) << lines[2];
        EXPECT_EQ(lines[3], "");
        EXPECT_EQ(lines[4], "Traceback (most recent call last):");
        EXPECT_EQ(lines[5].rfind("  at ?? (", 0), 0u) << log;
        EXPECT_EQ(lines.back().rfind(c.last_line_start, 0), 0u) << log;
        EXPECT_EQ(log.back(), '\n');
        // The name carries the local time of the crash, as every log's does.
        EXPECT_TRUE(std::regex_match(crashes[0].filename().string(), std::regex(R"(crash_\d{8}_\d{6}\.log)")));
        // The console and the console log have the trace as well.
        EXPECT_NE(r.err.find(lines.back()), std::string::npos) << r.err;
        const auto consoles = files_with_prefix(logs, "console_");
        ASSERT_EQ(consoles.size(), 1u);
        const std::string console = read_file(consoles[0]);
        EXPECT_LT(console.find("about to fail"), console.find(lines.back())) << console;
    }
}

// No log folder can be used when the crash handler is installed, and the
// one beside the program can by the time the console log starts: a fatal
// signal's crash log goes where the console log is, and the console log
// names every folder the first try passed over as well as the second's.
TEST_F(Child, AFatalSignalsCrashLogGoesWhereTheConsoleLogIs) {
    TempDir here;
    write_file(here.path() / "blocked", "");
    auto r = run_child("fatal_after_late_log_folder", here.str(),
                       {{"LOCALAPPDATA", here.str("blocked")}, {"TMPDIR", here.str("blocked")}});
    EXPECT_EQ(r.signal, SIGSEGV) << r.err;
    const fs::path logs = here.path() / "app" / "logs";
    const auto consoles = files_with_prefix(logs, "console_");
    ASSERT_EQ(consoles.size(), 1u) << r.out;
    EXPECT_NE(r.out.find("console " + consoles[0].string() + "\n"), std::string::npos) << r.out;
    const auto crashes = files_with_prefix(logs, "crash_");
    ASSERT_EQ(crashes.size(), 1u) << r.err;
    EXPECT_NE(read_file(crashes[0]).find("SIGSEGV: invalid memory access"), std::string::npos);
    // The first try's reasons stay named beside the second's.
    const std::string console = read_file(consoles[0]);
    for (const std::string& folder :
         {"passed over: " + logs.string() + " (" + logs.string() + " is not a folder)",
          "passed over: " + here.str("blocked") + "/TamsoIVVantor/logs (" + here.str("blocked") + " is not a folder)"})
        EXPECT_NE(console.find(folder + "\n"), std::string::npos) << folder << "\n" << console;
}

// The fatal-signal handler's folder descriptor cannot be pointed at the
// log folders resolved later: it keeps the first, and standard error (the
// console log) is told so once, for the first that could not take it.
TEST_F(Child, AFolderTheSignalHandlerCannotTakeIsSaidOnce) {
    const auto r = run_child("signal_folder_not_pointed", dir.str());
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
    EXPECT_NE(r.out.find("resolved " + dir.str("b/logs") + "\nresolved " + dir.str("c/logs") + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("signal folder " + logs().string() + "\n"), std::string::npos) << r.out;
    const std::string said = "⚠ A crash log of a fatal signal cannot be kept in " + dir.str("b/logs") + " (";
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("): it goes into " + logs().string() + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot be kept in " + dir.str("c/logs")), std::string::npos) << r.err;
}

// The folder beside the program is a link to another folder: a failure's
// crash log (from the terminate handler, and from the fatal-signal handler,
// which writes by the descriptor resolved at start) goes to the next
// candidate, never through the link.
TEST_F(Child, CrashLogsNeverGoThroughALinkedLogFolder) {
    for (const char* mode : {"crash_main", "fatal_segv"}) {
        SCOPED_TRACE(mode);
        TempDir here;
        fs::create_directories(here.path() / "app");
        fs::create_directories(here.path() / "victim");
        fs::create_directory_symlink(here.path() / "victim", here.path() / "app" / "logs");
        // Made by another user: a link of this user's own would be followed.
        if (::geteuid() == 0) ASSERT_EQ(::lchown((here.path() / "app" / "logs").c_str(), 65534, 65534), 0);
        else fs::permissions(here.path() / "app", fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
        auto r = run_child(mode, here.str(), {{"LOCALAPPDATA", here.str("local")}});
        EXPECT_FALSE(r.exited) << r.err;
        EXPECT_TRUE(fs::is_empty(here.path() / "victim"));
        EXPECT_EQ(files_with_prefix(here.path() / "local" / "TamsoIVVantor" / "logs", "crash_").size(), 1u) << r.err;
    }
}

TEST_F(Child, GuardedWorkerFailureEndsThatThreadOnly) {
    auto r = run_child("crash_qthread", dir.str());
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("alive"), std::string::npos);
    expect_crash_log("TamsoError: boom in guarded worker");
}

TEST_F(Child, WorkerWhoseTeardownThrowsStillEndsWithOutputsOff) {
    auto r = run_child("worker_teardown_throws", dir.str());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("ended=1 finished=1 ok=false out1=0 out2=0"), std::string::npos) << r.out;
    expect_crash_log("TamsoError: teardown broke");
}

TEST_F(Child, ExitRequestsOnWorkerThreadsAreNoCrash) {
    auto r = run_child("thread_exit_requests", dir.str());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("alive"), std::string::npos);
    EXPECT_TRUE(files_with_prefix(logs(), "crash_").empty());
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
}

TEST_F(Child, ConsoleInterruptIsNoCrash) {
    auto r = run_child("interrupt", dir.str());
    EXPECT_FALSE(r.exited && r.exit_code == 0);
    EXPECT_TRUE(files_with_prefix(logs(), "crash_").empty());
}

TEST_F(Child, EventHandlerFailureIsShownAndTheLoopGoesOn) {
    auto r = run_child("crash_event", dir.str());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0);
    expect_crash_log("RuntimeError: boom in event");
    const std::string path = files_with_prefix(logs(), "crash_").at(0).string();
    EXPECT_NE(r.out.find("title=Tamso I-V Vantor — unexpected error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("text=The application hit an error it did not expect.\n\nRuntimeError: boom in event\n\n"
                         "A full trace was saved to:\n" + path + "\n\nBuild: " + build_label() + "\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("log-present=1"), std::string::npos);
    EXPECT_NE(r.out.find("loop-continued"), std::string::npos);
}

TEST_F(Child, WorkerFailureDialogComesAfterTheLogAndDoesNotHoldTheWorker) {
    auto r = run_child("crash_worker_popup", dir.str());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_NE(r.out.find("title=Tamso I-V Vantor — unexpected error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("log-present=1"), std::string::npos);
    EXPECT_NE(r.out.find("worker-finished=1"), std::string::npos);
    expect_crash_log("TamsoError: boom in guarded worker");
}

TEST_F(Child, AStormOfFailuresShowsOneDialogAndFewCrashLogs) {
    auto r = run_child("crash_storm", dir.str());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0);
    // 20 failures during the first dialog, one more after it.
    EXPECT_NE(r.out.find("throws=21 dialogs=2 most-open=1"), std::string::npos) << r.out;
    const auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = r.err.find(what); at != std::string::npos; at = r.err.find(what, at + 1)) ++n;
        return n;
    };
    // The console has every trace; the failures inside the dialog say why no box showed.
    EXPECT_EQ(count("RuntimeError: storm "), 20u);
    EXPECT_EQ(count("RuntimeError: after the storm"), 1u);
    EXPECT_EQ(count("not shown: a crash dialog is already open"), static_cast<std::size_t>(CRASH_LOG_BURST - 1));
    EXPECT_EQ(count("not written to a crash log"), static_cast<std::size_t>(20 - CRASH_LOG_BURST));
    EXPECT_NE(r.err.find("(failure #20 not written to a crash log"), std::string::npos) << r.err;

    // The first minute's crash logs, then the one after it with its count.
    const auto logs_written = files_with_prefix(logs(), "crash_");
    ASSERT_EQ(logs_written.size(), static_cast<std::size_t>(CRASH_LOG_BURST + 1));
    std::vector<std::string> first_trace_lines, last_lines;
    for (const auto& p : logs_written) {
        const auto lines = split_lines(read_file(p));
        ASSERT_GE(lines.size(), 6u);
        first_trace_lines.push_back(lines[4]);
        last_lines.push_back(lines.back());
    }
    std::sort(last_lines.begin(), last_lines.end());
    EXPECT_EQ(last_lines, (std::vector<std::string>{"RuntimeError: after the storm", "RuntimeError: storm 1",
                                                    "RuntimeError: storm 2", "RuntimeError: storm 3"}));
    std::sort(first_trace_lines.begin(), first_trace_lines.end());
    EXPECT_EQ(first_trace_lines,
              (std::vector<std::string>{
                  "Failure #2 of this run.", "Failure #21 of this run; 17 failures before it were not written to a crash log.",
                  "Failure #3 of this run.", "Traceback (most recent call last):"}));
}

TEST_F(Child, NoWritableLogFolderSaysSoInTheDialog) {
    write_file(dir.path() / "app" / "logs", "file");
    write_file(dir.path() / "blocked", "file");
    auto r = run_child("crash_event", dir.str(),
                       {{"LOCALAPPDATA", dir.str("blocked")}, {"TMPDIR", dir.str("blocked")}, {"HOME", ""}});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_NE(r.out.find("A full trace was saved to:\n(could not write the log file)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("RuntimeError: boom in event"), std::string::npos);
}

TEST_F(Child, TranslatedDialogWithWrongFieldsFallsBackToEnglish) {
    // A Korean table whose dialog text names a field the caller does not fill.
    write_file(dir.path() / "locales" / "ko.json",
               R"({"Tamso I-V Vantor — unexpected error": "오류",
                   "The application hit an error it did not expect.\n\n{error}\n\nA full trace was saved to:\n{path}\n\nBuild: {build}\n\nPlease send that file with your report. The instrument itself is unaffected; its output was left in whatever state the last completed command put it in.": "{오류} {path}"})");
    write_file(dir.path() / "settings.ini", "[ui]\nlanguage=ko\n");
    auto r = run_child("crash_event", dir.str());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_NE(r.out.find("title=오류"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("text=The application hit an error it did not expect.\n\nRuntimeError: boom in event"),
              std::string::npos)
        << r.out;
}

TEST_F(Child, ConsoleTeeMirrorsBothStreamsOnce) {
    auto r = run_child("tee", dir.str());
    ASSERT_TRUE(r.exited) << r.err;
    const auto paths = split_lines(read_file(dir.path() / "tee_paths.txt"));
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1], "none");  // a second call is a no-op
    ASSERT_EQ(fs::path(paths[0]).parent_path(), logs());
    const std::string log = read_file(paths[0]);
    const auto lines = split_lines(log);
    ASSERT_GE(lines.size(), 3u);
    const std::string head = "Tamso I-V Vantor — build " + build_label() + " — ";
    EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[0].substr(head.size()), ISO_RE));
    EXPECT_EQ(lines[1], "");
    for (const std::string w : {"alpha", "beta", "gamma", "delta", "\xC3\xA9"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), w), 1) << w << "\n" << log;
    }
    // The original streams still get everything.
    EXPECT_NE(r.out.find("alpha\nbeta\n"), std::string::npos);
    EXPECT_NE(r.err.find("gamma\ndelta\n"), std::string::npos);
}

}  // namespace
