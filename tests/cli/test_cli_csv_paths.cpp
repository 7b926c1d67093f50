// The paths users name with --csv, through the real executable against the
// simulated instrument: every path the claim takes is written at the end
// (or refused before the port), an earlier file keeps what the user set on
// it, another user's link is not followed, a descriptor path is written at
// its own offset, a pipe with no reader is waited for and a stop ends the
// wait, and nothing is left beside the path. Most cases need root: they
// give files to uid 65534 (nobody) and run the program as that user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "sim_instrument.hpp"

namespace sim = tamso::sim;
using clitest::cli;
using clitest::CliResult;
using clitest::contains;
using clitest::lines_of;
using clitest::read_file;
using clitest::TempDir;

namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;
constexpr const char* EARLIER = "EARLIER LINE\n";
// The header of an I-V run's CSV: what a good run writes first.
constexpr const char* IV_HEADER = "sweep,idx,v_set,v_mon,i\n";

struct stat stat_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

void chown_to(const std::string& p, uid_t u) { ASSERT_EQ(::lchown(p.c_str(), u, u), 0) << p; }
void chmod_to(const std::string& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; }

// The file's access ACL as getfacl prints it, without its comments.
std::string acl_text(const std::string& p) {
    const std::string cmd = "getfacl -cpn '" + p + "' 2>&1";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, f)) out += buf;
        ::pclose(f);
    }
    return out;
}

// The names in `folder` that a replacing write makes beside its path.
std::vector<std::string> new_files_in(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".new-") != std::string::npos) found.push_back(e.path().string());
    return found;
}

class CsvPaths : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the cases give files to uid 65534";
        inst.set_model(sim::make_resistor(1e6, 1e6));
        // The other user reaches the files under the test's folder and the port.
        chmod_to(dir.str(), 0755);
        chown_to(inst.port(), NOBODY);
    }
    // An I-V run of three points to `csv`, as root or as uid 65534.
    std::vector<std::string> iv_args(const std::string& csv) const {
        return cli({"iv", "--port", inst.port(), "--v-stop", "0.5", "--v-step", "0.25", "--csv", csv});
    }
    CliResult run(const std::string& csv, bool as_nobody) {
        std::vector<std::string> args = iv_args(csv);
        if (!as_nobody) return clitest::run_exe(args);
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", clitest::exe_path()});
        clitest::ExeProcess p("/usr/bin/setpriv", args, {});
        return p.wait(60.0);
    }
    sim::SimInstrument inst;
    TempDir dir;
};

// Each case makes a path and the place it leads to; the run writes the CSV
// at that place (the link, where the path is one, stays a link) or is
// refused before anything is sent to the instrument.
struct PathCase {
    const char* what;
    bool as_nobody;
    // Makes the case under the test's folder; returns the --csv path.
    std::function<std::string(const TempDir&)> make;
    const char* place;    // where the CSV lands, under the test's folder
    const char* refused;  // part of the refusal; nullptr: written
};
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.what; }

const std::vector<PathCase> PATH_CASES = {
    {"the user's own link into a folder only root can write", true,
     [](const TempDir& d) {
         fs::create_directories(d.str("roots"));
         clitest::write_file(d.str("roots/target.csv"), EARLIER);
         chown_to(d.str("roots/target.csv"), NOBODY);
         fs::create_directories(d.str("mine"));
         chown_to(d.str("mine"), NOBODY);
         fs::create_symlink(d.str("roots/target.csv"), d.str("mine/out.csv"));
         chown_to(d.str("mine/out.csv"), NOBODY);
         return d.str("mine/out.csv");
     },
     "roots/target.csv", nullptr},
    {"a file shared 0666 in a sticky folder", true,
     [](const TempDir& d) {
         fs::create_directories(d.str("shared"));
         chmod_to(d.str("shared"), 01777);
         clitest::write_file(d.str("shared/all.csv"), EARLIER);
         chmod_to(d.str("shared/all.csv"), 0666);
         return d.str("shared/all.csv");
     },
     "shared/all.csv", nullptr},
    {"the user's own link to a file in another folder", false,
     [](const TempDir& d) {
         fs::create_directories(d.str("data"));
         clitest::write_file(d.str("data/kept.csv"), EARLIER);
         fs::create_symlink(d.str("data/kept.csv"), d.str("link.csv"));
         return d.str("link.csv");
     },
     "data/kept.csv", nullptr},
    {"a file the user cannot write in the user's own folder", true,
     [](const TempDir& d) {
         fs::create_directories(d.str("mine"));
         chown_to(d.str("mine"), NOBODY);
         clitest::write_file(d.str("mine/locked.csv"), EARLIER);
         chown_to(d.str("mine/locked.csv"), NOBODY);
         chmod_to(d.str("mine/locked.csv"), 0444);
         return d.str("mine/locked.csv");
     },
     "mine/locked.csv", "Permission denied"},
};

class CsvPathCases : public CsvPaths, public ::testing::WithParamInterface<PathCase> {};

TEST_P(CsvPathCases, EveryPathTheClaimTakesIsWrittenAtTheEnd) {
    const PathCase& c = GetParam();
    const std::string csv = c.make(dir);
    const std::string place = dir.str(c.place);
    const bool link = fs::is_symlink(csv);
    const CliResult r = run(csv, c.as_nobody);
    if (c.refused) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "cannot write the CSV " + csv + ": " + c.refused + "\n");
        EXPECT_TRUE(inst.commands().empty());  // refused before the port
        EXPECT_EQ(read_file(place), EARLIER);
        return;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "info: wrote 3 points to " + csv + "\n")) << r.err;
    const auto rows = lines_of(read_file(place));
    ASSERT_EQ(rows.size(), 4u) << read_file(place);
    EXPECT_EQ(rows[0] + "\n", IV_HEADER);
    EXPECT_EQ(fs::is_symlink(csv), link);
    EXPECT_TRUE(fs::exists(csv.substr(0, csv.size() - 4) + ".md"));
    EXPECT_TRUE(new_files_in(fs::path(place).parent_path().string()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CsvPathCases, ::testing::ValuesIn(PATH_CASES), [](const auto& info) {
    std::string name;
    for (const char ch : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// A good run over an earlier CSV of another user's: the file stays that
// user's, with its mode, its ACL entry and its second name, and every name
// reads the new CSV.
TEST_F(CsvPaths, AnEarlierFileKeepsItsOwnerModeAclAndOtherNames) {
    struct Case {
        const char* what;
        bool acl;
        bool second_name;
    };
    const std::vector<Case> cases = {
        {"owner and mode", false, false}, {"an ACL entry", true, false}, {"a second name", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string csv = dir.str(std::string("earlier_") + (c.acl ? "acl" : c.second_name ? "linked" : "plain") + ".csv");
        clitest::write_file(csv, EARLIER);
        chown_to(csv, NOBODY);
        chmod_to(csv, 0640);
        if (c.acl) {
            ASSERT_EQ(std::system(("setfacl -m u:65534:rw '" + csv + "'").c_str()), 0);
        }
        const std::string other = csv + ".second";
        if (c.second_name) fs::create_hard_link(csv, other);
        const struct stat before = stat_of(csv);
        const std::string acl_before = acl_text(csv);
        const CliResult r = run(csv, false);
        ASSERT_EQ(r.status, 0) << r.err;
        const struct stat after = stat_of(csv);
        EXPECT_EQ(after.st_uid, NOBODY);
        EXPECT_EQ(after.st_gid, NOBODY);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        EXPECT_EQ(acl_text(csv), acl_before);
        if (c.acl) {
            EXPECT_TRUE(contains(acl_text(csv), "user:65534:rw-")) << acl_text(csv);
        }
        EXPECT_EQ(read_file(csv).rfind(IV_HEADER, 0), 0u) << read_file(csv);
        if (c.second_name) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(read_file(other), read_file(csv));
        }
    }
}

// Root names a path at which another user planted a link to root's own
// private file, in a folder that user can change: the run is refused
// before the port, with the reason, and the file stays as it was.
TEST_F(CsvPaths, AnotherUsersLinkInAFolderOthersCanChangeIsRefused) {
    const std::string secret = dir.str("private.txt");
    clitest::write_file(secret, "secret\n");
    chmod_to(secret, 0600);
    struct Case {
        const char* folder;
        mode_t mode;
        uid_t owner;
    };
    for (const Case& c : {Case{"sticky", 01777, 0}, Case{"theirs", 0777, NOBODY}}) {
        SCOPED_TRACE(c.folder);
        const std::string folder = dir.str(c.folder);
        fs::create_directories(folder);
        chown_to(folder, c.owner);
        chmod_to(folder, c.mode);
        const std::string csv = folder + "/out.csv";
        fs::create_symlink(secret, csv);
        chown_to(csv, NOBODY);
        const CliResult r = run(csv, false);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("cannot write the CSV " + csv + ": " + csv + " is a link of another user (uid 65534)", 0),
                  0u)
            << r.err;
        EXPECT_TRUE(inst.commands().empty());
        EXPECT_EQ(read_file(secret), "secret\n");
        EXPECT_FALSE(fs::exists(folder + "/out.md"));
    }
}

// `--csv /dev/stdout >> log` (and the other names of a descriptor): the
// CSV goes after what the log held, through the descriptor the shell gave;
// nothing is made in /dev, and the command says where the sidecar is not.
TEST_F(CsvPaths, ADescriptorPathIsWrittenAtItsOwnOffsetAndGetsNoSidecar) {
    for (const std::string name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        const std::string log = dir.str("log.txt");
        clitest::write_file(log, EARLIER);
        std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" >> '" + log + "'", clitest::exe_path()};
        for (const auto& a : iv_args(name)) args.push_back(a);
        const std::vector<std::string> made{"/dev/stdout.md", "/dev/stdout.partial.csv", "/dev/fd/1.md",
                                            "/proc/self/fd/1.md"};
        std::vector<bool> there;
        for (const auto& m : made) there.push_back(fs::exists(fs::symlink_status(m)));
        clitest::ExeProcess p("/bin/sh", args, {});
        const CliResult r = p.wait(60.0);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string text = read_file(log);
        EXPECT_EQ(text.rfind(std::string(EARLIER) + IV_HEADER, 0), 0u) << text;
        EXPECT_EQ(lines_of(text).size(), 5u) << text;
        EXPECT_TRUE(contains(r.err, "info: no sidecar written for " + name + ": it names a descriptor of this process"))
            << r.err;
        for (std::size_t k = 0; k < made.size(); ++k)
            EXPECT_FALSE(!there[k] && fs::exists(fs::symlink_status(made[k]))) << made[k];
    }
}

// A pipe with no reader: the command says that it waits, and one Ctrl-C
// ends the wait - also for a script's background job, which starts with
// SIGINT ignored - with the points in the partial file and a message.
TEST_F(CsvPaths, APipeWithoutAReaderIsWaitedForUntilOneStop) {
    struct Case {
        const char* what;
        std::string shell;  // what the shell does before it starts the program
    };
    for (const Case& c : {Case{"at a terminal", ""}, Case{"as a background job", "trap '' INT; "}}) {
        SCOPED_TRACE(c.what);
        inst.clear_commands();
        const std::string fifo = dir.str(std::string("f_") + (c.shell.empty() ? "term" : "job") + ".csv");
        const std::string partial = fifo.substr(0, fifo.size() - 4) + ".partial.csv";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args{"-c", c.shell + "exec \"$0\" \"$@\"", clitest::exe_path()};
        for (const auto& a : iv_args(fifo)) args.push_back(a);
        clitest::ExeProcess p("/bin/sh", args, {});
        const std::string waiting = "info: waiting for a reader at " + fifo +
                                    "; a stop (Ctrl-C) ends the wait, the points kept in " + partial + "\n";
        ASSERT_TRUE(p.wait_for_err(waiting, 60.0));
        p.signal(SIGINT);
        const CliResult r = p.wait(30.0);
        EXPECT_FALSE(p.timed_out);
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_TRUE(contains(r.err, "ERROR: no CSV written to " + fifo + ": the wait for a reader was stopped\n"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "ERROR: the points are kept in " + partial + "\n")) << r.err;
        EXPECT_EQ(lines_of(r.err).back(), "KeyboardInterrupt");
        const auto rows = lines_of(read_file(partial));
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[0] + "\n", IV_HEADER);
        EXPECT_TRUE(contains(read_file(fifo.substr(0, fifo.size() - 4) + ".md"), "- **interrupted**: SIGINT\n"));
        EXPECT_TRUE(fs::is_fifo(fifo));
        EXPECT_FALSE(inst.channel(1).output_on);
    }
}

// A run without a point ends the input of a reader already waiting at a
// pipe, so that it does not wait for ever.
TEST_F(CsvPaths, ARunWithoutAPointGivesAWaitingReaderTheEndOfItsInput) {
    const std::string fifo = dir.str("none.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened without waiting for a writer; it reads the end of its input
    // only once a writer has opened the pipe and closed it again.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    inst.silent_from(":READ1?");
    const CliResult r = clitest::run_exe(
        cli({"it", "--port", inst.port(), "--dt", "0.05", "--duration", "0.6", "--csv", fifo}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "the run has no points: no CSV written to " + fifo + "\n")) << r.err;
    struct pollfd pfd {reader, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 30000), 1) << "the reader was never let go";
    char buf[16];
    EXPECT_EQ(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
}

// A run killed during its rename leaves its whole new file beside the
// path; the next good run to that path removes it. A name about as long as
// the folder takes is written too: its new file's name fits as well.
TEST_F(CsvPaths, NothingIsLeftBesideThePath) {
    // A process that has ended: the number a killed run had.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string csv = dir.str("r.csv");
    clitest::write_file(csv, EARLIER);
    const std::string stale = dir.str(".r.csv.new-" + std::to_string(gone) + "-0");
    clitest::write_file(stale, std::string(IV_HEADER) + "0,0,0.000000000,0.000000000,0.000000000000e+00\n");
    CliResult r = run(csv, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(csv).rfind(IV_HEADER, 0), 0u);
    EXPECT_TRUE(new_files_in(dir.str()).empty()) << ::testing::PrintToString(new_files_in(dir.str()));

    const std::string long_name = dir.str(std::string(241, 'r') + ".csv");  // 245 bytes
    inst.clear_commands();
    r = run(long_name, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(read_file(long_name)).size(), 4u);
    EXPECT_TRUE(new_files_in(dir.str()).empty());
    for (const auto& e : fs::directory_iterator(dir.str()))
        EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
}

}  // namespace
