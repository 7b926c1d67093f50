// A file written where an earlier one may stand: the rule that picks the
// way (a new file renamed into place, or the earlier file written in place,
// or a refusal), the names of the new files beside the path, and the
// writes themselves - whole or not at all, keeping what the user set on an
// earlier file, removing what killed runs left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "fakes.hpp"
#include "file_size_limit.hpp"
#include "framework/file_io.hpp"
#include "framework/replacing_file.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// ---- The rule -----------------------------------------------------------------------

ReplaceFacts earlier_file() {
    ReplaceFacts f;
    f.exists = f.file_writable = f.folder_writable = f.may_rename = f.owner_kept = f.acl_kept = true;
    return f;
}

struct PlanCase {
    const char* what;
    ReplaceFacts facts;
    ReplaceWay way;
};

std::vector<PlanCase> plan_cases() {
    std::vector<PlanCase> cases;
    auto with = [](auto change) {
        ReplaceFacts f = earlier_file();
        change(f);
        return f;
    };
    ReplaceFacts none;
    none.folder_writable = true;
    cases.push_back({"nothing there, in a folder the user can write", none, ReplaceWay::make_new});
    cases.push_back({"nothing there, in a folder the user cannot write", ReplaceFacts{}, ReplaceWay::refuse});
    cases.push_back({"the user's own file in the user's folder", earlier_file(), ReplaceWay::rename_over});
    cases.push_back({"a file the user cannot write, in a folder the user can",
                     with([](ReplaceFacts& f) { f.file_writable = false; }), ReplaceWay::refuse});
    cases.push_back({"a file the user can write in a folder only root can",
                     with([](ReplaceFacts& f) { f.folder_writable = false; }), ReplaceWay::in_place});
    cases.push_back({"another's file shared in a sticky folder",
                     with([](ReplaceFacts& f) {
                         f.sticky = true;
                         f.may_rename = false;
                         f.owner_kept = false;
                     }),
                     ReplaceWay::in_place});
    cases.push_back({"the user's own file in a sticky folder", with([](ReplaceFacts& f) { f.sticky = true; }),
                     ReplaceWay::rename_over});
    cases.push_back({"a file with a second name", with([](ReplaceFacts& f) { f.other_names = true; }),
                     ReplaceWay::in_place});
    cases.push_back({"another user's file, written by that user's group",
                     with([](ReplaceFacts& f) { f.owner_kept = false; }), ReplaceWay::in_place});
    cases.push_back({"an ACL that cannot be read to be copied", with([](ReplaceFacts& f) { f.acl_kept = false; }),
                     ReplaceWay::in_place});
    cases.push_back({"root over another user's file in a sticky folder", with([](ReplaceFacts& f) { f.sticky = true; }),
                     ReplaceWay::rename_over});
    // A second name in a folder others can change may have been planted
    // there: the user's own file is renamed over, never written through.
    cases.push_back({"the user's file with a second name in a folder others can change", with([](ReplaceFacts& f) {
                         f.other_names = f.own_file = f.others_change = true;
                     }),
                     ReplaceWay::rename_over});
    cases.push_back({"the same where no rename can be made", with([](ReplaceFacts& f) {
                         f.other_names = f.own_file = f.others_change = true;
                         f.folder_writable = false;
                     }),
                     ReplaceWay::refuse});
    cases.push_back({"another's shared file with a second name in a folder others can change",
                     with([](ReplaceFacts& f) {
                         f.other_names = f.others_change = true;
                         f.owner_kept = false;
                     }),
                     ReplaceWay::in_place});
    return cases;
}

TEST(ReplacePlan, TheNamedCases) {
    for (const auto& c : plan_cases()) {
        SCOPED_TRACE(c.what);
        const ReplacePlan plan = replace_plan(c.facts);
        EXPECT_EQ(plan.way, c.way);
        EXPECT_EQ(plan.error != 0, c.way == ReplaceWay::refuse);
    }
}

// Every combination of the facts, against what the rule promises: a file
// that may be written is written, unless it is this user's and reached by
// a name that may have been planted; a way is taken only where it can be
// made; a rename only where it keeps the file's owner, ACL and (but for a
// name that may have been planted) other names, and then always (it is the
// one way a crash cannot leave a cut file); a file of this user's is never
// written through a name that may have been planted.
TEST(ReplacePlan, EveryCombinationKeepsThePromises) {
    constexpr int FACTS = 10;
    for (unsigned bits = 0; bits < (1u << FACTS); ++bits) {
        ReplaceFacts f;
        bool* fields[FACTS] = {&f.exists,      &f.file_writable, &f.folder_writable, &f.sticky,   &f.may_rename,
                               &f.other_names, &f.owner_kept,    &f.acl_kept,        &f.own_file, &f.others_change};
        for (int k = 0; k < FACTS; ++k) *fields[k] = (bits >> k) & 1;
        SCOPED_TRACE(bits);
        const ReplaceWay way = replace_plan(f).way;
        const bool renamable = f.folder_writable && (!f.sticky || f.may_rename);
        const bool planted = f.other_names && f.others_change && f.own_file;
        const bool keeps = (!f.other_names || planted) && f.owner_kept && f.acl_kept;
        if (!f.exists) {
            EXPECT_EQ(way, f.folder_writable ? ReplaceWay::make_new : ReplaceWay::refuse);
            continue;
        }
        EXPECT_NE(way, ReplaceWay::make_new);
        EXPECT_EQ(way == ReplaceWay::refuse, !f.file_writable || (planted && !(renamable && keeps)));
        if (way == ReplaceWay::rename_over) {
            EXPECT_TRUE(renamable && keeps);
        }
        if (planted) {
            EXPECT_NE(way, ReplaceWay::in_place);
        }
        if (f.file_writable && renamable && keeps) {
            EXPECT_EQ(way, ReplaceWay::rename_over);
        }
    }
}

// ---- Names beside the path ----------------------------------------------------------

TEST(ReplacementName, FitsWhereverThePathFitsAndIsKnownAgain) {
    std::mt19937 gen(74);
    for (std::size_t len = 1; len <= 255; ++len) {
        // ASCII, and two-byte characters that a cut must not split.
        std::string name;
        while (name.size() < len) name += (gen() % 3 == 0 && name.size() + 2 <= len) ? "\xc3\xa9" : "n";
        SCOPED_TRACE(len);
        const std::string temp = replacement_name(name, 4194304, 63, 255);
        EXPECT_LE(temp.size(), 255u);
        EXPECT_EQ(temp[0], '.');
        // Never a cut character: the part kept ends before a character's start.
        const std::size_t kept = temp.find(".new-4194304-63") - 1;
        EXPECT_TRUE(kept == name.size() || (static_cast<unsigned char>(name[kept]) & 0xC0) != 0x80);
        EXPECT_EQ(replacement_of(temp, name, 255), 4194304);
    }
    EXPECT_EQ(replacement_name("r.csv", 12, 0, 255), ".r.csv.new-12-0");
    // A small file system's limit.
    EXPECT_LE(replacement_name("results.csv", 123456, 7, 14).size(), 14u);
    // Another path's, or no such name.
    EXPECT_FALSE(replacement_of(".r.csv2.new-12-0", "r.csv", 255));
    EXPECT_FALSE(replacement_of(".r.new-12-0", "r.csv", 255));  // "r" is cut only from a name that did not fit
    EXPECT_FALSE(replacement_of(".r.csv.new-12-", "r.csv", 255));
    EXPECT_FALSE(replacement_of("r.csv.new-12-0", "r.csv", 255));
    EXPECT_FALSE(replacement_of(".r.csv.partial.csv", "r.csv", 255));
}

// ---- Writing ------------------------------------------------------------------------

std::vector<std::string> new_files_in(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".new-") != std::string::npos) found.push_back(e.path().string());
    return found;
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ReplacingFile, ANewFileAppearsOnlyWholeAndOnlyOnCommit) {
    TempDir dir;
    const std::string path = dir.str("new.csv");
    {
        ReplacingFile f(path);
        EXPECT_EQ(f.way(), ReplaceWay::make_new);
        f.write("a,b\n");
        EXPECT_FALSE(fs::exists(path));
    }
    // Left without a commit: nothing at the path, nothing beside it.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(new_files_in(dir.path).empty());
    ReplacingFile f(path);
    f.write(std::string(200000, 'x'));  // more than one piece
    f.commit();
    EXPECT_EQ(read_file(path), std::string(200000, 'x'));
    EXPECT_TRUE(new_files_in(dir.path).empty());
}

// What the user set on an earlier file stays: by a rename given the file's
// owner, group, mode and ACL (root), or in place for a second name.
TEST(ReplacingFile, AnEarlierFileKeepsWhatTheUserSetOnIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    TempDir dir;
    struct Case {
        const char* what;
        const char* name;
        bool acl;
        bool second_name;
        ReplaceWay way;
    };
    for (const Case& c : {Case{"owner and mode", "a.csv", false, false, ReplaceWay::rename_over},
                          Case{"an ACL entry", "b.csv", true, false, ReplaceWay::rename_over},
                          Case{"a second name", "c.csv", false, true, ReplaceWay::in_place}}) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.str(c.name);
        write_text(path, "earlier\n");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        if (c.acl) {
            ASSERT_EQ(std::system(("setfacl -m u:12345:rw '" + path + "'").c_str()), 0);
        }
        if (c.second_name) fs::create_hard_link(path, path + ".2");
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        ReplacingFile f(path);
        EXPECT_EQ(f.way(), c.way);
        f.write("new\n");
        EXPECT_EQ(read_file(path), "earlier\n");
        f.commit();
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(read_file(path), "new\n");
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_EQ(after.st_gid, 65534u);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        if (c.acl) {
            const std::string cmd = "getfacl -cpn '" + path + "' | grep -q '^user:12345:rw-'";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
        if (c.second_name) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(read_file(path + ".2"), "new\n");
        }
    }
    EXPECT_TRUE(new_files_in(dir.path).empty());
}

// A second name in a sticky folder open to all, to a file of root's: the
// name is replaced, root's file is not written through it.
TEST(ReplacingFile, ASecondNameInAFolderOthersCanChangeIsNotWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the file reached is root's own";
    TempDir dir;
    fs::create_directories(dir.str("sh"));
    fs::permissions(dir.str("sh"), fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    write_text(dir.str("private.txt"), "secret\n");
    fs::create_hard_link(dir.str("private.txt"), dir.str("sh/out.csv"));
    ReplacingFile f(dir.str("sh/out.csv"));
    EXPECT_EQ(f.way(), ReplaceWay::rename_over);
    f.write("new\n");
    f.commit();
    EXPECT_EQ(read_file(dir.str("private.txt")), "secret\n");
    EXPECT_EQ(read_file(dir.str("sh/out.csv")), "new\n");
}

// A write that does not fit (a full disk, here the process's file size
// limit) leaves the earlier file byte for byte, by either way.
TEST(ReplacingFile, AWriteThatDoesNotFitLeavesTheEarlierFile) {
    TempDir dir;
    const std::string earlier(100, 'e');
    const std::string plain = dir.str("plain.csv"), linked = dir.str("linked.csv");
    write_text(plain, earlier);
    write_text(linked, earlier);
    fs::create_hard_link(linked, dir.str("other_name.csv"));
    for (const std::string& path : {plain, linked}) {
        SCOPED_TRACE(path);
        const testing::FileSizeLimit full(1000);
        ReplacingFile f(path);
        EXPECT_EQ(f.way(), path == plain ? ReplaceWay::rename_over : ReplaceWay::in_place);
        f.write(std::string(5000, 'n'));
        EXPECT_THROW(f.commit(), Error);
    }
    EXPECT_EQ(read_file(plain), earlier);
    EXPECT_EQ(read_file(linked), earlier);
    EXPECT_EQ(read_file(dir.str("other_name.csv")), earlier);
    EXPECT_TRUE(new_files_in(dir.path).empty());
}

// The new files that killed runs left for the path go before the next one
// is made; a running process's, another path's and another user's stay.
TEST(ReplacingFile, NewFilesOfKilledRunsAreRemoved) {
    TempDir dir;
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string path = dir.str("r.csv");
    write_text(path, "earlier\n");
    const std::string stale = dir.str(".r.csv.new-" + std::to_string(gone) + "-3");
    const std::string running = dir.str(".r.csv.new-1-0");  // init runs as long as the machine
    const std::string other = dir.str(".q.csv.new-" + std::to_string(gone) + "-0");
    for (const auto& p : {stale, running, other}) write_text(p, "whole\n");
    EXPECT_EQ(ReplacingFile::problem(path), std::nullopt);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(other));
    if (::geteuid() == 0) {
        write_text(stale, "theirs\n");
        ASSERT_EQ(::chown(stale.c_str(), 65534, 65534), 0);
        ReplacingFile f(path);
        f.write("new\n");
        f.commit();
        EXPECT_TRUE(fs::exists(stale));
    }
}

// A path through this user's link replaces the file the link names; the
// link stays. Another user's link in a folder all can change is refused
// and its target left alone.
TEST(ReplacingFile, ALinkLeadsToItsFileUnlessAnotherUserPlantedIt) {
    TempDir dir;
    fs::create_directories(dir.str("data"));
    write_text(dir.str("data/target.csv"), "earlier\n");
    fs::create_symlink(dir.str("data/target.csv"), dir.str("link.csv"));
    ReplacingFile f(dir.str("link.csv"));
    f.write("new\n");
    f.commit();
    EXPECT_TRUE(fs::is_symlink(dir.str("link.csv")));
    EXPECT_EQ(read_file(dir.str("data/target.csv")), "new\n");
    if (::geteuid() != 0) return;
    fs::create_directories(dir.str("shared"));
    fs::permissions(dir.str("shared"), fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    fs::create_symlink(dir.str("data/target.csv"), dir.str("shared/out.csv"));
    ASSERT_EQ(::lchown(dir.str("shared/out.csv").c_str(), 65534, 65534), 0);
    EXPECT_THROW(ReplacingFile(dir.str("shared/out.csv")), Error);
    const auto why = ReplacingFile::problem(dir.str("shared/out.csv"));
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("is a link of another user (uid 65534)"), std::string::npos) << *why;
    EXPECT_EQ(read_file(dir.str("data/target.csv")), "new\n");
}

}  // namespace
}  // namespace tamso
