// The install step: the scope of the running copy, the installer's switches,
// and the start of a served and verified installer (a program standing in
// for it) as a detached process, which never happens for a changed or
// swapped file, nor in a folder that others could swap.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <gmock/gmock.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update/detached_start.hpp"
#include "update_support.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;
using namespace app_update;
using test::HttpsServer;
using test::Reply;
using test::ScopedEnv;
using test::update_error_of;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Waits until one of the files exists and gives it; empty when none came
// (the test then fails instead of hanging).
fs::path wait_for_one_of(const std::vector<fs::path>& files) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        for (const auto& p : files)
            if (fs::exists(p)) return p;
        if (std::chrono::steady_clock::now() > give_up) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
bool wait_for_file(const fs::path& p) { return !wait_for_one_of({p}).empty(); }

TEST(InstallerArgs, FiveSwitchesEndingInTheScope) {
    EXPECT_EQ(installer_args(true),
              (std::vector<std::string>{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCLOSEAPPLICATIONS", "/ALLUSERS"}));
    EXPECT_EQ(installer_args(false), (std::vector<std::string>{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                               "/NOCLOSEAPPLICATIONS", "/CURRENTUSER"}));
}

TEST(InstalledForAllUsers, ProgramFoldersByTheirVariables) {
    test::TempDir dir;
    const fs::path pf = dir.path / "Program Files", pf86 = dir.path / "Program Files (x86)",
                   sibling = dir.path / "Program FilesX";
    for (const auto& p : {pf / "Tamso", pf86 / "Tamso", sibling / "Tamso"}) fs::create_directories(p);
    fs::create_directory_symlink(pf / "Tamso", dir.path / "link");
    const std::string app = (pf / "Tamso").string();
    std::string shouting = app;
    for (auto& c : shouting) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::optional<std::string> program_files, program_files_x86, program_w6432;
        std::string exe_dir;
        bool all_users;
    };
    const std::vector<Case> cases = {
        {pf.string(), {}, {}, app, true},
        {pf.string() + "/", {}, {}, app + "/", true},
        {pf.string(), {}, {}, shouting, true},          // letter case does not count
        {pf.string(), {}, {}, (dir.path / "link").string(), true},  // nor a link on the way
        {pf.string(), {}, {}, pf.string(), false},      // directly in it is not below it
        {pf.string(), {}, {}, (sibling / "Tamso").string(), false},
        {{}, pf86.string(), {}, (pf86 / "Tamso").string(), true},
        {{}, {}, pf.string(), app, true},
        {"", pf86.string(), "", (pf86 / "Tamso").string(), true},  // empty ones are skipped
        {{}, {}, {}, app, false},
        {pf86.string(), {}, {}, app, false},
    };
    for (const auto& c : cases) {
        ScopedEnv a("ProgramFiles", c.program_files), b("ProgramFiles(x86)", c.program_files_x86),
            w("ProgramW6432", c.program_w6432);
        EXPECT_EQ(installed_for_all_users(c.exe_dir), c.all_users)
            << c.exe_dir << " with " << c.program_files.value_or("-") << " | " << c.program_files_x86.value_or("-")
            << " | " << c.program_w6432.value_or("-");
    }

    // Without a folder the running program's own is judged.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    ScopedEnv b("ProgramFiles(x86)", std::nullopt), w("ProgramW6432", std::nullopt);
    {
        ScopedEnv a("ProgramFiles", std::nullopt);
        EXPECT_FALSE(installed_for_all_users());
    }
    ScopedEnv a("ProgramFiles", exe.parent_path().parent_path().string());
    EXPECT_TRUE(installed_for_all_users());
}

TEST(RunningMutex, ThisSystemHasNone) { EXPECT_EQ(hold_running_mutex(), std::nullopt); }

class StartInstaller : public ::testing::Test {
protected:
    void SetUp() override {
        fifo_ = dir_.path / "go";
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        // A real program stands in for the installer: it tells what it was
        // given and waits until the test lets it end.
        installer_ = slurp(TAMSO_INSTALLER_STANDIN);
        ASSERT_FALSE(installer_.empty());
        server_ = std::make_unique<HttpsServer>([this](const test::Request&) { return Reply::ok(installer_); });
    }
    void TearDown() override {
        // Never leave the stand-in waiting.
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            (void)!::write(fd, "bye\n", 4);
            ::close(fd);
            wait_for_file(report("ended"));
        }
    }
    fs::path report(const std::string& what) const { return dir_.path / ("report." + what); }
    // Another user's folder, holding a file of the installer's name that
    // would leave report("swapped") if it ran, and the step that exchanges
    // it for the folder of `path` (true when the exchange was made).
    std::function<bool()> swapper(const std::string& path) {
        const fs::path folder = fs::path(path).parent_path();
        const fs::path theirs = dir_.path / "theirs";
        fs::create_directory(theirs);
        fs::permissions(theirs, fs::perms::owner_all, fs::perm_options::replace);
        {
            std::ofstream(theirs / fs::path(path).filename(), std::ios::binary)
                << "#!/bin/sh\n: > '" << report("swapped").string() << "'\n";
        }
        fs::permissions(theirs / fs::path(path).filename(), fs::perms::owner_all, fs::perm_options::replace);
        return [theirs, folder] {
            return ::renameat2(AT_FDCWD, theirs.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0;
        };
    }
    Release release() const { return Release(test::manifest_for("1.9.0", server_->url("/setup.exe"), installer_)); }
    std::string fetch(const std::string& dest) {
        return download(release(), "1.8.0", {}, {}, dest, test::trust_test_cert());
    }

    test::TempDir dir_;
    fs::path fifo_;
    std::string installer_;
    std::unique_ptr<HttpsServer> server_;
    ScopedEnv report_env_{"TAMSO_STANDIN_REPORT", (dir_.path / "report").string()};
    ScopedEnv go_env_{"TAMSO_STANDIN_GO", (dir_.path / "go").string()};
};

TEST_F(StartInstaller, StartsTheVerifiedFileDetachedWithItsSwitches) {
    const fs::path dest = dir_.path / "down load";  // a blank in the path
    fs::create_directory(dest);
    const std::string path = fetch(dest.string());
    // A descriptor the installer must not inherit.
    const int leak = ::open((dir_.path / "leak").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(leak, 0);

    ScopedEnv a("ProgramFiles", std::nullopt), b("ProgramFiles(x86)", std::nullopt), w("ProgramW6432", std::nullopt);
    start_installer(path, installed_for_all_users(), release().sha256);
    ::close(leak);
    ASSERT_TRUE(wait_for_file(report("ready")));
    // The call came back while the installer still runs.
    EXPECT_FALSE(fs::exists(report("ended")));

    EXPECT_EQ(lines_of(slurp(report("args"))),
              (std::vector<std::string>{path, "/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCLOSEAPPLICATIONS",
                                        "/CURRENTUSER"}));

    // What the waiting installer holds, read from the outside.
    const std::string pid_text = slurp(report("pid"));
    const fs::path proc = fs::path("/proc") / pid_text.substr(0, pid_text.find('\n'));
    std::istringstream stat(slurp(proc / "stat"));
    pid_t pid = 0, ppid = 0, pgrp = 0, sid = 0;
    std::string comm, state;
    stat >> pid >> comm >> state >> ppid >> pgrp >> sid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(sid, pid);  // leads a session of its own
    EXPECT_EQ(pgrp, pid);
    EXPECT_NE(sid, ::getsid(0));
    EXPECT_NE(ppid, ::getpid());  // nothing of ours waits for it

    // Its standard streams on the null device and nothing else: neither our
    // descriptors nor the one it was started through.
    std::map<int, std::string> fds;
    for (const auto& e : fs::directory_iterator(proc / "fd"))
        fds[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path()).string();
    EXPECT_EQ(fds, (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}}));

    const int go = ::open(fifo_.c_str(), O_WRONLY);
    ASSERT_GE(go, 0);
    ASSERT_EQ(::write(go, "go\n", 3), 3);
    ::close(go);
    ASSERT_TRUE(wait_for_file(report("ended")));
    EXPECT_EQ(slurp(report("ended")), "go\n");
}

TEST_F(StartInstaller, AFileChangedAfterTheCheckNeverRuns) {
    const std::string path = fetch(dir_.str());
    std::string changed = installer_;
    changed[changed.size() - 2] ^= 1;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
    EXPECT_EQ(update_error_of([&] { start_installer(path, false, release().sha256); }), CHECKSUM_MESSAGE);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(report("ready")));
}

// Another user exchanges the installer's folder for one of their own after
// the last check (here the moment the check hands over to the start): what
// starts is still the file that was hashed, never theirs.
TEST_F(StartInstaller, AFolderSwappedAfterTheCheckNeverRunsTheSwappedFile) {
    const std::string path = fetch(dir_.str());
    const auto swap = swapper(path);
    bool swapped = false;
    start_installer(path, false, release().sha256, [&] { swapped = swap(); });
    ASSERT_TRUE(swapped) << std::strerror(errno);
    EXPECT_EQ(slurp(path).substr(0, 9), "#!/bin/sh");  // the path names their file by now
    EXPECT_EQ(wait_for_one_of({report("ready"), report("swapped")}), report("ready"));
    EXPECT_EQ(lines_of(slurp(report("args"))).at(0), path);
    EXPECT_FALSE(fs::exists(report("swapped")));
}

// An installer that is a script is started through its verified descriptor
// too: its interpreter is handed "/dev/fd/N" and reads the hashed file
// through it, even when the folder has been exchanged after the check. That
// descriptor, read only, is the one the installer holds beyond its
// standard streams.
TEST_F(StartInstaller, AScriptInstallerRunsTheVerifiedFileThroughItsDescriptor) {
    installer_ = "#!/bin/sh\nexec '" + std::string(TAMSO_INSTALLER_STANDIN) + "' \"$0\" \"$@\"\n";
    const std::string path = fetch(dir_.str());
    const auto swap = swapper(path);
    bool swapped = false;
    start_installer(path, false, release().sha256, [&] { swapped = swap(); });
    ASSERT_TRUE(swapped) << std::strerror(errno);
    ASSERT_EQ(wait_for_one_of({report("ready"), report("swapped")}), report("ready"));
    const std::vector<std::string> args = lines_of(slurp(report("args")));
    ASSERT_EQ(args.size(), 7u) << slurp(report("args"));
    EXPECT_EQ(args.at(0), TAMSO_INSTALLER_STANDIN);
    ASSERT_EQ(args.at(1).rfind("/dev/fd/", 0), 0u) << args.at(1);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
              (std::vector<std::string>{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCLOSEAPPLICATIONS",
                                        "/CURRENTUSER"}));
    EXPECT_FALSE(fs::exists(report("swapped")));

    const std::string pid_text = slurp(report("pid"));
    const fs::path proc = fs::path("/proc") / pid_text.substr(0, pid_text.find('\n'));
    const std::string n = args.at(1).substr(8);
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator(proc / "fd")) fds.push_back(e.path().filename().string());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", n}));
    const std::string info = slurp(proc / "fdinfo" / n);
    const auto flags = info.find("flags:");
    ASSERT_NE(flags, std::string::npos) << info;
    EXPECT_EQ(std::stoi(info.substr(flags + 6), nullptr, 8) & O_ACCMODE, O_RDONLY) << info;
}

// A file or folder that belongs to another user is theirs to change, even
// when nobody else may write to it: the start refuses either.
TEST_F(StartInstaller, AFileOrFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const uid_t nobody = 65534;
    const std::string path = fetch(dir_.str());
    const fs::path folder = fs::path(path).parent_path();
    const std::string message = "could not start the installer: '" + path + "' or its folder can be changed by other users";
    struct stat before {};
    ASSERT_EQ(::stat(folder.c_str(), &before), 0);
    ASSERT_EQ(before.st_mode & (S_IWGRP | S_IWOTH), 0u);

    ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0) << std::strerror(errno);
    EXPECT_EQ(update_error_of([&] { start_installer(path, false, release().sha256); }), message) << "their folder";
    ASSERT_EQ(::chown(folder.c_str(), before.st_uid, before.st_gid), 0);

    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0) << std::strerror(errno);
    EXPECT_EQ(update_error_of([&] { start_installer(path, false, release().sha256); }), message) << "their file";
    EXPECT_FALSE(fs::exists(report("ready")));
}

// A folder on the way up that others may write to without the sticky bit
// lets them swap the download's own folder: the download refuses such a
// place before it asks for anything, and the start refuses a file below one.
TEST_F(StartInstaller, AFolderAboveThatOthersCanWriteIsRefused) {
    const fs::path open_dir = dir_.path / "open", dest = open_dir / "inner";
    fs::create_directories(dest);
    fs::permissions(open_dir, fs::perms::all, fs::perm_options::replace);
    EXPECT_EQ(update_error_of([&] { fetch(dest.string()); }),
              "the download folder '" + dest.string() + "' is not safe: '" + open_dir.string() +
                  "' (other users can write to it and it has no sticky bit). Nothing was downloaded");
    EXPECT_EQ(server_->count("/setup.exe"), 0);
    EXPECT_TRUE(fs::is_empty(dest));

    // With the sticky bit set nobody else can rename what is ours in it.
    fs::permissions(open_dir, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    const std::string path = fetch(dest.string());
    // Opened up after the download: the start refuses.
    fs::permissions(open_dir, fs::perms::all, fs::perm_options::replace);
    EXPECT_EQ(update_error_of([&] { start_installer(path, false, release().sha256); }),
              "could not start the installer: '" + path + "' lies below '" + open_dir.string() +
                  "' (other users can write to it and it has no sticky bit)");
    EXPECT_FALSE(fs::exists(report("ready")));
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(StartInstaller, FilesThatCannotBeStarted) {
    const fs::path own = dir_.path / "own", shared = dir_.path / "shared";
    fs::create_directory(own);
    fs::create_directory(shared);
    fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
    std::ofstream(own / "garbage.exe") << "no program at all\n";
    const std::string no_shell = "#! /nowhere/sh -e\nexit 0\n";
    std::ofstream(own / "noshell.exe") << no_shell;
    // CRLF line ends: the system looks for "/bin/sh\r", which no system has.
    const std::string crlf = "#!/bin/sh\r\nexit 0\r\n";
    std::ofstream(own / "crlf.exe") << crlf;
    const std::string crlf_args = "#! /nowhere/sh -e\r\nexit 0\r\n";
    std::ofstream(own / "crlf_args.exe") << crlf_args;
    std::ofstream(shared / "setup.exe") << installer_;
    fs::create_symlink(shared / "setup.exe", own / "link.exe");
    struct Case {
        fs::path path;
        std::string content;
        std::string message;
    };
    const std::vector<Case> cases = {
        {own / "missing.exe", installer_, "could not start the installer: No such file or directory"},
        {own / "garbage.exe", "no program at all\n", "could not start the installer: Exec format error"},
        {own / "noshell.exe", no_shell,
         "could not start the installer: its interpreter '/nowhere/sh' is missing (No such file or directory)"},
        {own / "crlf.exe", crlf,
         "could not start the installer: its first line ends in a carriage return, so its interpreter is read "
         "as '/bin/sh\\r', which is missing (No such file or directory)"},
        {own / "crlf_args.exe", crlf_args,
         "could not start the installer: its interpreter '/nowhere/sh' is missing (No such file or directory)"},
        {own / "link.exe", installer_, "could not start the installer: Too many levels of symbolic links"},
        {shared / "setup.exe", installer_,
         "could not start the installer: '" + (shared / "setup.exe").string() + "' or its folder can be changed by other users"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update_error_of([&] { start_installer(c.path.string(), false, test::sha256_hex(c.content)); }), c.message)
            << c.path;
    // An interpreter that is there but cannot run is named, with how it
    // fails (the system's reason varies with the kernel and the user).
    fs::create_directories(own / "shells");
    std::ofstream(own / "plain_sh") << "not runnable\n";
    fs::permissions(own / "plain_sh", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    const std::vector<std::pair<fs::path, std::string>> interpreters = {
        {own / "shells", "is a folder ("},
        {own / "plain_sh", "is not marked runnable ("},
    };
    for (const auto& [interpreter, how] : interpreters) {
        const std::string script = "#!" + interpreter.string() + "\nexit 0\n";
        const fs::path installer = own / (interpreter.filename().string() + ".exe");
        std::ofstream(installer) << script;
        const std::string got =
            update_error_of([&] { start_installer(installer.string(), false, test::sha256_hex(script)); });
        EXPECT_EQ(got.rfind("could not start the installer: its interpreter '" + interpreter.string() + "' " + how, 0),
                  0u)
            << got;
        EXPECT_EQ(got.back(), ')') << got;
    }
    EXPECT_FALSE(fs::exists(report("ready")));
}

// A start that fails before its exec says which step failed, with the
// system's reason, and never puts it on the installer's interpreter. The
// steps a test cannot make the system refuse are refused by the start's
// test hook; the report pipe is refused for real (no descriptor left).
TEST_F(StartInstaller, AStartThatFailsBeforeItsExecSaysWhatFailed) {
    const fs::path own = dir_.path / "own";
    fs::create_directory(own);
    fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
    const std::string script = "#!/bin/sh\nexit 0\n";
    const fs::path installer = own / "setup.exe";
    std::ofstream(installer) << script;
    const std::string prefix = "could not start the installer: ";
    struct Case {
        StartStep step;
        int err;
        std::string message;
    };
    const std::vector<Case> cases = {
        {StartStep::report_pipe, EMFILE, "no pipe could be made to hear from it (Too many open files)"},
        {StartStep::fork, EAGAIN, "no new process could be made for it (Resource temporarily unavailable)"},
        {StartStep::descriptor, EBADF, "its open file could not be handed to its process (Bad file descriptor)"},
        {StartStep::session, EPERM, "its process could not get a session of its own (Operation not permitted)"},
        {StartStep::null_device, ENOENT, "its process could not open /dev/null (No such file or directory)"},
        {StartStep::standard_streams, EBADF,
         "its process could not put its standard streams on /dev/null (Bad file descriptor)"},
        // At the exec the interpreter is looked at, and found runnable.
        {StartStep::exec, EACCES, "its interpreter '/bin/sh' cannot be run (Permission denied)"},
    };
    for (const auto& c : cases) {
        detail::fail_start_step(c.step, c.err);
        EXPECT_EQ(update_error_of([&] { start_installer(installer.string(), false, test::sha256_hex(script)); }),
                  prefix + c.message);
    }
    detail::fail_start_step(std::nullopt, 0);

    // For real: a process with no descriptor to spare for the pipe.
    int back[2];
    ASSERT_EQ(::pipe(back), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(back[0]);
        int lowest = ::dup(0);
        if (lowest >= 0) ::close(lowest);
        // The installer's own descriptor is had, the pipe's two are not.
        const rlimit lim{static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
        ::setrlimit(RLIMIT_NOFILE, &lim);
        std::string got;
        try {
            start_installer(installer.string(), false, test::sha256_hex(script));
            got = "started";
        } catch (const std::exception& e) {
            got = e.what();
        }
        (void)!::write(back[1], got.data(), got.size());
        ::_exit(0);
    }
    ::close(back[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(back[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(back[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(got, prefix + "no pipe could be made to hear from it (Too many open files)");
    EXPECT_FALSE(fs::exists(report("ready")));
}

}  // namespace
}  // namespace tamso
