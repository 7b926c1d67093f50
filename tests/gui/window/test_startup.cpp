// The start-up: which way the program goes, the command line's language,
// status and failures, and window starts of the built program ended by a
// signal, each in a folder of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>

#include "core/errors.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/settings_store.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/window/startup.hpp"
#include "gui/window/tamso_iv_vantor.hpp"
#include "gui_support.hpp"
#include "window_support.hpp"

extern char** environ;

using namespace tamso;
using namespace tamso::testing;

namespace {

// ---- In-process dispatch --------------------------------------------------------------------

struct Argv {
    explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
        for (auto& s : args) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(args.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> args;
    std::vector<char*> ptrs;
};

TEST(StartUp, CliTakesTheArgumentsAfterItAndItsStatusIsTheExitStatus) {
    std::vector<std::string> got;
    Argv a({"TamsoIVVantor", "cli", "iv", "--json"});
    EXPECT_EQ(program_entry(a.argc(), a.argv(), [&](const std::vector<std::string>& v) {
                  got = v;
                  return 7;
              }),
              7);
    EXPECT_EQ(got, (std::vector<std::string>{"iv", "--json"}));
    Argv only({"TamsoIVVantor", "cli"});
    got = {"x"};
    EXPECT_EQ(program_entry(only.argc(), only.argv(), [&](const std::vector<std::string>& v) {
                  got = v;
                  return 0;
              }),
              0);
    EXPECT_TRUE(got.empty());
}

TEST(StartUp, AFailureEscapingTheCommandLinePrintsItsTraceAndGivesOne) {
    Argv a({"TamsoIVVantor", "cli", "list"});
    std::ostringstream err;
    auto* old = std::cerr.rdbuf(err.rdbuf());
    const int rc = program_entry(a.argc(), a.argv(), [](const std::vector<std::string>&) -> int {
        throw ValueError("runner broke");
    });
    std::cerr.rdbuf(old);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.str().find("ValueError: runner broke"), std::string::npos) << err.str();
}

TEST(StartUp, TheCommandLineRunsInEnglishAndLeavesTheStoredChoice) {
    app();
    ScopedSettings settings;
    set_preference("ko");
    detail::forget_language();
    TempDir locales;
    detail::locales_dir_override = locales.qstr();
    write_file(locales.path() / "ko.json", R"({"Run": "실행"})");
    std::ostringstream out, err;
    auto* o = std::cout.rdbuf(out.rdbuf());
    auto* e = std::cerr.rdbuf(err.rdbuf());
    const int rc = run_cli({});
    std::cout.rdbuf(o);
    std::cerr.rdbuf(e);
    EXPECT_EQ(rc, 2);  // a sub-command is required
    EXPECT_EQ(language(), "en");
    EXPECT_EQ(tamso::tr("Run"), "Run");
    EXPECT_EQ(preference(), "ko");
    detail::locales_dir_override.clear();
    activate("en");
}

TEST(StartUp, IconPathTakesTheFirstRegularFile) {
    app();
    TempDir dir;
    const auto exe_icon = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "icon" / "icon.ico";
    if (fs::exists(exe_icon)) GTEST_SKIP() << "an icon lies beside the test program";
    EXPECT_EQ(icon_path(), std::nullopt);
    EXPECT_EQ(icon_path(dir.str("bin/TamsoIVVantor")), std::nullopt);
    fs::create_directories(dir.path() / "bin" / "icon" / "icon.ico");  // a folder does not count
    EXPECT_EQ(icon_path(dir.str("bin/TamsoIVVantor")), std::nullopt);
    fs::create_directories(dir.path() / "other" / "icon");
    write_file(dir.path() / "other" / "icon" / "icon.ico", "ico");
    EXPECT_EQ(icon_path(dir.str("other/TamsoIVVantor")), dir.str("other/icon/icon.ico"));
}

// ---- The built program --------------------------------------------------------------------------

struct ProgramRun {
    int status = -1;  // exit status, or -signal
    std::string out, err;
};

std::string program_path() {
    const char* from_env = std::getenv("TAMSO_EXE");
    return from_env && *from_env ? from_env : std::string(TAMSO_BINARY_DIR) + "/TamsoIVVantor";
}

// How long a start that has printed `ready` is given for `ready_too` to
// hold before it gets its signal all the same: a fault that keeps the
// condition from ever holding then fails the test's own checks.
constexpr auto READY_TOO_BOUND = std::chrono::seconds(30);

// The close signal, as a person's kill sends it: to the process, which
// the kernel gives to any of its threads. Under ThreadSanitizer it goes to
// the main thread instead: the sanitizer's runtime holds a signal that
// lands on a thread until that thread next calls into it, so one that
// lands on a thread about to end, or waiting in Qt's own futex calls, is
// never handled. The main thread waits in the event loop's poll, where the
// runtime hands a signal over at once.
void send_signal(pid_t pid, int sig) {
#if defined(__SANITIZE_THREAD__)
    ::syscall(SYS_tgkill, pid, pid, sig);
#else
    ::kill(pid, sig);
#endif
}

// Starts the program with args in its own copy under dir (marked as the
// packaged program, so its logs and data stay in dir), or with `in_place`
// the built program where it is (a build of the sources), waits until its
// standard output holds `ready` (and `ready_too` holds, when given, for at
// most READY_TOO_BOUND), sends `sig`, and collects everything. `extra_env`
// entries replace the defaults of the same name; with `as_user` the program
// runs as that user (setpriv), whom the caller lets into dir.
ProgramRun run_program(const TempDir& dir, const std::vector<std::string>& args, const std::string& ready,
                int sig, const std::vector<std::string>& extra_env = {}, bool in_place = false,
                const std::function<bool()>& ready_too = {}, std::optional<uid_t> as_user = std::nullopt) {
    const std::string exe = program_path();
    ProgramRun r;
    const fs::path app = dir.path() / "app";
    fs::create_directories(app);
    if (!in_place) {
        fs::copy_file(exe, app / "TamsoIVVantor", fs::copy_options::overwrite_existing);
        write_file(app / ".tamso_packaged", "");
    }
    fs::create_directories(dir.path() / "home");

    std::vector<std::string> env_strings{"HOME=" + dir.str("home"), "XDG_CONFIG_HOME=" + dir.str("home/.config"),
                                         "XDG_RUNTIME_DIR=" + dir.str("home"), "QT_QPA_PLATFORM=offscreen",
                                         "PATH=/usr/bin:/bin"};
    for (const auto& e : extra_env) {
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env_strings, [&](const std::string& d) { return d.rfind(name, 0) == 0; });
        env_strings.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings;
    if (as_user)
        argv_strings = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*as_user),
                        "--regid=" + std::to_string(*as_user), "--clear-groups"};
    argv_strings.push_back(in_place ? exe : (app / "TamsoIVVantor").string());
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe";
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
    posix_spawn_file_actions_addchdir_np(&fa, dir.str().c_str());
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "spawn failed";
        return r;
    }
    bool signalled = ready.empty();
    if (ready.empty() && sig) send_signal(pid, sig);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::optional<std::chrono::steady_clock::time_point> ready_at;
    const auto is_ready = [&] {
        if (r.out.find(ready) == std::string::npos) return false;
        if (!ready_at) ready_at = std::chrono::steady_clock::now();
        return !ready_too || ready_too() || std::chrono::steady_clock::now() - *ready_at > READY_TOO_BOUND;
    };
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, ready_too ? 50 : 1000) <= 0) {
            if (!signalled && is_ready()) {
                signalled = true;
                if (sig) send_signal(pid, sig);
            }
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open_fds;
                continue;
            }
            (k == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        }
        if (!signalled && is_ready()) {
            signalled = true;
            if (sig) send_signal(pid, sig);
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) {
            ::kill(pid, SIGKILL);
            ::close(f.fd);
        }
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return r;
}

const std::string BANNER = "Tamso I-V Vantor — build ";

TEST(StartUpProgram, CliOnlyAsTheWholeFirstArgument) {
    {
        TempDir dir;
        const ProgramRun r = run_program(dir, {"cli"}, "", 0);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out.find(BANNER), std::string::npos);
        EXPECT_NE(r.err.find("usage: tamso_cli"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir.path() / "app" / "logs"));  // no window start, no console log
    }
    const std::vector<std::vector<std::string>> window_starts = {{}, {"CLI"}, {"-cli"}, {"x", "cli"}, {"clix"}};
    for (const auto& args : window_starts) {
        TempDir dir;
        const ProgramRun r = run_program(dir, args, BANNER, SIGTERM);
        EXPECT_EQ(r.status, 0) << (args.empty() ? "" : args[0]) << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.rfind(BANNER, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Console log: "), std::string::npos);
        EXPECT_NE(r.out.find("Session log: "), std::string::npos) << r.out;
    }
}

TEST(StartUpProgram, SigintClosesTheWindowThroughItsCloseHandler) {
    TempDir dir;
    const ProgramRun r = run_program(dir, {}, BANNER, SIGINT);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto pos = r.out.find("Session log: ");
    ASSERT_NE(pos, std::string::npos) << r.out;
    std::string path = r.out.substr(pos + 13);
    path = path.substr(0, path.find('\n'));
    const std::string saved = read_file(path);
    EXPECT_NE(saved.find("Disconnected"), std::string::npos) << saved;
    EXPECT_EQ(saved.rfind("Tamso I-V Vantor\nBuild: ", 0), 0u);
}

// The log folder beside the program is a link another user made: the window passes it over,
// says so with why (on the console and so in the console log), and keeps
// its logs in the per-user folder.
TEST(StartUpProgram, ALogFolderPassedOverIsNamedInTheConsoleLog) {
    TempDir dir;
    fs::create_directories(dir.path() / "app");
    fs::create_directories(dir.path() / "victim");
    fs::create_directory_symlink(dir.path() / "victim", dir.path() / "app" / "logs");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
    ASSERT_EQ(::lchown(dir.str("app/logs").c_str(), 65534, 65534), 0);
    const ProgramRun r = run_program(dir, {}, BANNER, SIGTERM);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string note = "Log folder passed over: " + dir.str("app/logs") + " (" + dir.str("app/logs") +
                             " is a link another user made (uid 65534))";
    EXPECT_NE(r.out.find(note + "\n"), std::string::npos) << r.out;
    const fs::path logs = dir.path() / "home" / ".tamso_iv_vantor" / "logs";
    const auto pos = r.out.find("Console log: ");
    ASSERT_NE(pos, std::string::npos) << r.out;
    const std::string console = r.out.substr(pos + 13, r.out.find('\n', pos) - pos - 13);
    EXPECT_EQ(fs::path(console).parent_path(), logs);
    EXPECT_NE(read_file(console).find(note), std::string::npos);
    EXPECT_NE(r.out.find("Session log: " + (logs / "session_").string()), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_empty(dir.path() / "victim"));
}

// A home folder reached through a link root made (/home -> var/home, as some
// systems lay it out) and a program folder that takes no logs: the logs go
// to the per-user folder under that home, not to the temporary folder.
TEST(StartUpProgram, AHomeReachedThroughRootsLinkKeepsTheLogs) {
    TempDir dir;
    fs::create_directories(dir.path() / "var" / "home");
    fs::create_directory_symlink("var/home", dir.path() / "home");
    fs::create_directories(dir.path() / "app");
    write_file(dir.path() / "app" / "logs", "");
    const ProgramRun r = run_program(dir, {}, BANNER, SIGTERM);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const fs::path logs = dir.path() / "var" / "home" / ".tamso_iv_vantor" / "logs";
    EXPECT_NE(r.out.find("Console log: " + (logs / "console_").string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Session log: " + (logs / "session_").string()), std::string::npos) << r.out;
    EXPECT_EQ(files_with_prefix(dir.path() / "home" / ".tamso_iv_vantor" / "logs", "session_").size(), 1u);
}

TEST(StartUpProgram, NoConsoleLogLineWithoutAWritableLogFolder) {
    TempDir dir;
    // A file stands where every log folder would be made.
    fs::create_directories(dir.path() / "app");
    write_file(dir.path() / "app" / "logs", "");
    fs::create_directories(dir.path() / "home");
    write_file(dir.path() / "home" / ".tamso_iv_vantor", "");
    write_file(dir.path() / "tmpfile", "");
    const ProgramRun r = run_program(dir, {}, BANNER, SIGTERM, {"TMPDIR=" + dir.str("tmpfile")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(BANNER, 0), 0u);
    EXPECT_EQ(r.out.find("Console log: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Session log: "), std::string::npos) << r.out;
}

// The session-only settings folders in the temporary folder `tmp`.
std::vector<fs::path> session_settings_folders(const fs::path& tmp) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec))
        if (e.path().filename().string().rfind("TamsoIVVantor-settings-", 0) == 0) out.push_back(e.path());
    return out;
}

// The settings can only be kept for the session (a file stands where their
// folder would be made): a start that a signal ends before its exit leaves
// its session folder, and the next start, once done, has removed it with its
// own.
TEST(StartUpProgram, SessionSettingsFoldersOfEndedStartsAreRemoved) {
    TempDir dir;
    fs::create_directories(dir.path() / "home");
    write_file(dir.path() / "home" / ".config", "not a folder");
    fs::create_directories(dir.path() / "tmp");
    const fs::path tmp = dir.path() / "tmp";
    const std::vector<std::string> env{"TMPDIR=" + tmp.string()};
    const auto has_folder = [&] { return session_settings_folders(tmp).size() == 1; };
    const ProgramRun killed = run_program(dir, {}, BANNER, SIGKILL, env, false, has_folder);
    EXPECT_EQ(killed.status, -SIGKILL) << killed.out << killed.err;
    const auto left = session_settings_folders(tmp);
    ASSERT_EQ(left.size(), 1u) << "the killed start made no session folder";
    const ProgramRun next = run_program(dir, {}, BANNER, SIGTERM, env, false, [&] {
        const auto now = session_settings_folders(tmp);  // its own made, the ended one gone
        return now.size() == 1 && now[0] != left[0];
    });
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_TRUE(session_settings_folders(tmp).empty()) << ::testing::PrintToString(session_settings_folders(tmp));
}

// Two starts at once, both keeping their settings for the session only:
// the second start's clean-up leaves the first's folder, which it holds
// locked for as long as it runs.
TEST(StartUpProgram, ARunningStartsSessionFolderSurvivesASecondStart) {
    TempDir dir, other;
    for (const TempDir* d : {&dir, &other}) {
        fs::create_directories(d->path() / "home");
        write_file(d->path() / "home" / ".config", "not a folder");
    }
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    const std::vector<std::string> env{"TMPDIR=" + tmp.string()};
    std::vector<fs::path> first;
    bool first_there_beside_second = false;
    ProgramRun second;
    const ProgramRun running = run_program(dir, {}, BANNER, SIGTERM, env, false, [&] {
        first = session_settings_folders(tmp);
        if (first.size() != 1) return false;
        second = run_program(other, {}, BANNER, SIGTERM, env, false, [&] {
            if (session_settings_folders(tmp).size() != 2) return false;
            first_there_beside_second = fs::exists(first[0]);
            return true;
        });
        return true;
    });
    ASSERT_EQ(first.size(), 1u) << "the first start made no session folder\n" << running.out << running.err;
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(first_there_beside_second) << "the second start removed the running start's folder";
    EXPECT_EQ(running.status, 0) << running.out << running.err;
    EXPECT_TRUE(session_settings_folders(tmp).empty()) << ::testing::PrintToString(session_settings_folders(tmp));
}

// A start that crashed left its session folder; the next start, an
// ordinary one that keeps its settings, removes it, and leaves alone a
// session folder of another user's (as root, who could remove it).
TEST(StartUpProgram, AnOrdinaryStartRemovesACrashedStartsFolderButNoOtherUsers) {
    TempDir dir;
    fs::create_directories(dir.path() / "home");
    write_file(dir.path() / "home" / ".config", "not a folder");
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    const std::vector<std::string> env{"TMPDIR=" + tmp.string()};
    const ProgramRun crashed = run_program(dir, {}, BANNER, SIGSEGV, env, false,
                                           [&] { return session_settings_folders(tmp).size() == 1; });
    EXPECT_EQ(crashed.status, -SIGSEGV) << crashed.out << crashed.err;
    ASSERT_EQ(session_settings_folders(tmp).size(), 1u) << "the crashed start left no session folder";
    const fs::path theirs = tmp / "TamsoIVVantor-settings-theirs";
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        fs::create_directories(theirs);
        write_file(theirs / "Tamso-IV-Vantor-0.conf", "[ui]\n");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((theirs / "Tamso-IV-Vantor-0.conf").c_str(), 65534, 65534), 0);
    }
    // The settings can be kept now: this start needs no session folder.
    fs::remove(dir.path() / "home" / ".config");
    const ProgramRun ordinary = run_program(dir, {}, BANNER, SIGTERM, env);
    EXPECT_EQ(ordinary.status, 0) << ordinary.out << ordinary.err;
    const auto left = session_settings_folders(tmp);
    if (as_root) {
        EXPECT_EQ(left, std::vector<fs::path>{theirs});
        EXPECT_TRUE(fs::exists(theirs / "Tamso-IV-Vantor-0.conf"));
    } else {
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }
}

// What a folder tree holds: each path below it with its kind, size and
// time of change, sorted.
std::vector<std::string> tree_of(const fs::path& top) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        out.push_back(it->path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) +
                      " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The window run in another user's home, as root and as an ordinary user
// (uid 65534): that user's link at ~/.cache into a private folder of the
// runner's, or a fonts.conf of that user's naming a cache folder there, and a
// font in ~/.fonts. Fontconfig's caches are neither written through the link
// nor into the named folder nor, for that user's fonts, into the system's
// cache folder; the home is left as it was. Everything the start writes is
// in its own folders (the program's folder, the session folder).
TEST(StartUpProgram, AnotherUsersHomeGetsNoFontCachesAndNoneAreMadeForIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to another user";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
    const fs::path system_cache = "/var/cache/fontconfig";
    const fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!fs::exists(font)) GTEST_SKIP() << "no font to plant";
    struct Runner {
        uid_t runner, owner;
    };
    for (const Runner who : {Runner{0, 65534}, Runner{65534, 4242}}) {
        for (const bool conf : {false, true}) {
            SCOPED_TRACE(std::string("runner ") + std::to_string(who.runner) + (conf ? ", fonts.conf" : ", ~/.cache link"));
            TempDir dir;
            fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
            const fs::path home = dir.path() / "home", priv = dir.path() / "private";
            for (const char* f : {"app", "tmp", "private"}) {
                fs::create_directories(dir.path() / f);
                ASSERT_EQ(::chown((dir.path() / f).c_str(), who.runner, who.runner), 0);
            }
            fs::permissions(dir.path() / "tmp", fs::perms::owner_all);
            fs::permissions(priv, fs::perms::owner_all);
            fs::create_directories(home / ".fonts");
            fs::copy_file(font, home / ".fonts" / "Planted.ttf");
            if (conf) {
                fs::create_directories(home / ".config" / "fontconfig");
                write_file(home / ".config" / "fontconfig" / "fonts.conf",
                           "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                           "<fontconfig><cachedir>" + (priv / "fc").string() + "</cachedir></fontconfig>\n");
            } else {
                fs::create_directory_symlink(priv, home / ".cache");
            }
            for (const auto& e : fs::recursive_directory_iterator(home))
                ASSERT_EQ(::lchown(e.path().c_str(), who.owner, who.owner), 0);
            ASSERT_EQ(::chown(home.c_str(), who.owner, who.owner), 0);
            const auto home_before = tree_of(home);
            const auto system_before = tree_of(system_cache);
            const fs::path tmp = dir.path() / "tmp";
            bool session_folder_seen = false;
            const ProgramRun r = run_program(dir, {}, BANNER, SIGTERM,
                                             {"TMPDIR=" + tmp.string(), "XDG_RUNTIME_DIR=" + tmp.string()}, false,
                                             [&] { return session_folder_seen = !session_settings_folders(tmp).empty(); },
                                             who.runner);
            const auto system_after = tree_of(system_cache);
            // A cache that a faulty start left in the system's folder goes again.
            for (const auto& e : fs::directory_iterator(system_cache))
                if (std::find_if(system_before.begin(), system_before.end(), [&](const std::string& line) {
                        return line.rfind(e.path().string() + " ", 0) == 0;
                    }) == system_before.end())
                    fs::remove_all(e.path());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(session_folder_seen);
            // The settings and the data are still judged by the home the
            // start was given, never by the session's stand-ins.
            const auto at = r.out.find("Session log: ");
            ASSERT_NE(at, std::string::npos) << r.out;
            const std::string log = read_file(r.out.substr(at + 13, r.out.find('\n', at) - at - 13));
            EXPECT_NE(log.find("Settings will not be kept after this session: "), std::string::npos) << log;
            if (who.runner != 0) {  // the folder beside the program is root's: the per-user one is passed over
                EXPECT_NE(log.find("Data folder passed over: " + (home / ".local/share/TamsoIVVantor/data").string()),
                          std::string::npos)
                    << log;
            }
            EXPECT_TRUE(fs::is_empty(priv)) << ::testing::PrintToString(tree_of(priv));
            EXPECT_EQ(tree_of(home), home_before);
            EXPECT_EQ(system_after, system_before);
            EXPECT_TRUE(session_settings_folders(tmp).empty());
        }
    }
}

// ---- A build of the sources -----------------------------------------------------------------

fs::path sources() { return fs::canonical(TAMSO_SOURCE_DIR); }

// The text a command prints (its standard output), or no value when it fails.
std::optional<std::string> command_output(const std::string& command, const TempDir& dir) {
    const fs::path out = dir.path() / "command.out";
    if (std::system((command + " >" + out.string() + " 2>/dev/null").c_str()) != 0) return std::nullopt;
    return read_file(out);
}

// The lines of `git status --porcelain` naming what is still there: a file
// another test's run made for a moment (a folder's write probe, removed at
// once) and that is gone again is nothing left behind.
std::optional<std::string> lasting(const std::optional<std::string>& status, const fs::path& sources) {
    if (!status) return status;
    std::string out;
    std::size_t at = 0;
    while (at < status->size()) {
        const std::size_t end = std::min(status->find('\n', at), status->size());
        const std::string line = status->substr(at, end - at);
        at = end + 1;
        std::error_code ec;
        if (line.rfind("?? ", 0) == 0 && !fs::exists(fs::symlink_status(sources / line.substr(3), ec))) continue;
        out += line + "\n";
    }
    return out;
}

// A build of the sources counts the sources' app/ folder as the program's
// folder, wherever the build folder is: every tab's save folder and the
// calibration history's folder are data/ at the top of the sources.
TEST(DevelopmentFolders, TheSourcesAppFolderAndTheDataBesideIt) {
    app();
    ScopedSettings settings;
    TempDir home;
    WindowEnv env(home);
    detail::set_app_dir_override(std::nullopt);
    EXPECT_FALSE(_is_frozen());
    EXPECT_EQ(app_dir(), (sources() / "app").string());
    // The history is kept in this folder (start-up sets it from here).
    EXPECT_EQ(data_dir_beside_app(), (sources() / "data").string());
    TamsoApp win(test_table(nullptr, {}, true));
    ASSERT_FALSE(win._measurement_tabs.empty());
    for (MeasurementTab* tab : win._measurement_tabs) {
        if (!tab->le_dir) continue;
        EXPECT_EQ(tab->le_dir->text().toStdString(), (sources() / "data").string()) << tab->objectName().toStdString();
    }
}

// The built program started from the build folder, as a developer starts
// it: its logs go into app/logs/ of the sources, and nothing of the session
// shows in git status. The logs it made are removed again.
TEST(StartUpProgram, ABuildOfTheSourcesLeavesNothingForGit) {
    if (const char* e = std::getenv("TAMSO_EXE"); e && *e) GTEST_SKIP() << "runs another copy of the program";
    TempDir dir;
    const std::string git = "git -C " + sources().string() + " status --porcelain --untracked-files=all";
    const auto before = lasting(command_output(git, dir), sources());
    if (!before) GTEST_SKIP() << "the sources are not a git checkout";
    const ProgramRun r = run_program(dir, {}, BANNER, SIGTERM, {}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<fs::path> made;
    for (const std::string key : {"Console log: ", "Session log: "}) {
        const auto pos = r.out.find(key);
        ASSERT_NE(pos, std::string::npos) << key << r.out;
        const fs::path log = r.out.substr(pos + key.size(), r.out.find('\n', pos) - pos - key.size());
        made.push_back(log);
        EXPECT_EQ(log.parent_path(), sources() / "app" / "logs") << r.out;
        EXPECT_TRUE(fs::is_regular_file(log));
    }
    EXPECT_EQ(r.out.find("Log folder passed over"), std::string::npos) << r.out;
    EXPECT_EQ(lasting(command_output(git, dir), sources()), before);
    for (const auto& log : made) fs::remove(log);
}

}  // namespace

// After a long run's large block is freed, the next large blocks are still
// mapped on their own and given back: the library's sliding bound would
// take them from the heap, where freed room stays resident. Each in a fresh
// process, whose heap has no large room free yet (a large block is served
// from free room first, whatever the bound).
TEST(HeapPolicy, LargeBlocksStayMappedAfterALargerOneWasFreed) {
#if !defined(__GLIBC__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the C library's own heap is not the one in use";
#else
    for (bool settled : {true, false}) {
        TempDir dir;
        const ChildResult r =
            run_child("heap_policy", dir.str(), {{"TAMSO_HEAP_POLICY", settled ? std::optional<std::string>("1") : std::nullopt}});
        ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
        // Without the policy the library's bound has risen to the large
        // block's size, and the next ones come from the heap: the fault.
        const std::size_t at = r.out.rfind("mapped ");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(at), settled ? "mapped 1 1 1 1\n" : "mapped 1 0 0 0\n")
            << (settled ? "settled" : "as the library starts");
    }
#endif
}
