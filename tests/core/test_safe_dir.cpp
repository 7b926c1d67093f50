// The program's own folders opened by descriptor: the rule for every folder
// on the way and for the folder itself, links anywhere on the way, folders
// made where missing, and files made in a folder that was moved and
// replaced by a link after it was opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "core/safe_dir.hpp"

namespace {

using namespace tamso;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class SafeDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tamso_safedir_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        safe_dir::detail::set_user(std::nullopt);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    static bool as_root() { return ::geteuid() == 0; }
    fs::path root;
};

// What a case needs of the machine; without it the case is reported skipped.
enum class Needs { nothing, root, setfacl };

void skip_without(Needs needs) {
    static const bool have_setfacl = std::system("command -v setfacl >/dev/null 2>&1") == 0;
    if (needs == Needs::root && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (needs == Needs::setfacl && !have_setfacl) GTEST_SKIP() << "needs setfacl";
}

// A case's name as a test's name: its words joined by '_'.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char ch : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

void mode(const fs::path& p, fs::perms m) { fs::permissions(p, m, fs::perm_options::replace); }
void own(const fs::path& p, uid_t u, gid_t g) { ASSERT_EQ(::lchown(p.c_str(), u, g), 0); }
void set_acl(const fs::path& p, const std::string& entries) {
    ASSERT_EQ(std::system(("setfacl -m " + entries + " '" + p.string() + "'").c_str()), 0) << entries;
}
constexpr fs::perms open_all = fs::perms::all;

// Each case changes the tree a/b/c under the test's folder (c the folder
// opened); the folder opens or is refused, and the reason names the folder
// at fault.
struct WayCase {
    const char* what;
    Needs needs;
    std::function<void(const fs::path&)> change;
    const char* fault;  // part of the reason; nullptr: it opens
};
void PrintTo(const WayCase& c, std::ostream* out) { *out << c.what; }

const std::vector<WayCase> WAY_CASES = {
    {"private all the way", Needs::nothing, [](const fs::path&) {}, nullptr},
    {"the folder is a link another user made", Needs::root,
     [](const fs::path& t) {
         fs::rename(t / "a/b/c", t / "real");
         fs::create_directory_symlink(t / "real", t / "a/b/c");
         own(t / "a/b/c", 65534, 65534);
     },
     "/a/b/c is a link another user made (uid 65534)"},
    {"a folder on the way is a link another user made", Needs::root,
     [](const fs::path& t) {
         fs::rename(t / "a/b", t / "real");
         fs::create_directory_symlink(t / "real", t / "a/b");
         own(t / "a/b", 65534, 65534);
     },
     "/a/b is a link another user made (uid 65534)"},
    {"a folder on the way is this user's link in a sticky folder open to all", Needs::nothing,
     [](const fs::path& t) {
         fs::rename(t / "a/b", t / "real");
         fs::create_directory_symlink(t / "real", t / "a/b");
         mode(t / "a", open_all | fs::perms::sticky_bit);
     },
     "/a/b is a link in a folder others can change"},
    {"a file on the way", Needs::nothing,
     [](const fs::path& t) {
         fs::remove_all(t / "a/b");
         std::ofstream(t / "a/b") << "x";
     },
     "/a/b is not a folder"},
    {"others can write on the way", Needs::nothing, [](const fs::path& t) { mode(t / "a", open_all); },
     "others can write to"},
    {"a sticky folder on the way", Needs::nothing,
     [](const fs::path& t) { mode(t / "a", open_all | fs::perms::sticky_bit); }, nullptr},
    {"others can write to the folder", Needs::nothing, [](const fs::path& t) { mode(t / "a/b/c", open_all); },
     "others can write to"},
    {"the folder is sticky and open to all", Needs::nothing,
     [](const fs::path& t) { mode(t / "a/b/c", open_all | fs::perms::sticky_bit); }, "others can write to"},
    {"another group can write to the folder", Needs::root,
     [](const fs::path& t) {
         own(t / "a/b/c", static_cast<uid_t>(-1), 65534);
         mode(t / "a/b/c", fs::perms::owner_all | fs::perms::group_all);
     },
     "others can write to"},
    {"this user's group can write to the folder", Needs::nothing,
     [](const fs::path& t) {
         own(t / "a/b/c", static_cast<uid_t>(-1), ::getegid());
         mode(t / "a/b/c", fs::perms::owner_all | fs::perms::group_all);
     },
     nullptr},
    {"a group nobody else is in can write to the folder", Needs::root,
     [](const fs::path& t) {
         own(t / "a/b/c", static_cast<uid_t>(-1), 54321);  // no such group: no members
         mode(t / "a/b/c", fs::perms::owner_all | fs::perms::group_all);
     },
     nullptr},
    {"a group others are in can write on the way", Needs::root,
     [](const fs::path& t) {
         own(t / "a", static_cast<uid_t>(-1), 65534);
         mode(t / "a", fs::perms::owner_all | fs::perms::group_all);
     },
     "others can write to"},
    {"an access ACL lets another user write to the folder", Needs::setfacl,
     [](const fs::path& t) { set_acl(t / "a/b/c", "u:65534:rwx"); }, "through its access ACL (uid 65534)"},
    {"an access ACL lets another user write on the way", Needs::setfacl,
     [](const fs::path& t) { set_acl(t / "a/b", "u:65534:rwx"); }, "through its access ACL (uid 65534)"},
    {"an access ACL lets a group others are in write to the folder", Needs::setfacl,
     [](const fs::path& t) { set_acl(t / "a/b/c", "g:65534:rwx"); }, "through its access ACL (group "},
    {"an access ACL entry whose write the mask takes away", Needs::setfacl,
     [](const fs::path& t) { set_acl(t / "a/b/c", "u:65534:rwx,m::r-x"); }, nullptr},
    // The mask limits the named entries and the group's, never the one for all.
    {"an access ACL entry for all that writes, with a mask that does not", Needs::setfacl,
     [](const fs::path& t) { set_acl(t / "a/b/c", "u:65534:r-x,m::r-x,o::rwx"); }, "others can write to"},
    {"an access ACL that lets another user read only", Needs::setfacl,
     [](const fs::path& t) { set_acl(t / "a/b/c", "u:65534:r-x"); }, nullptr},
    {"another user's folder on the way", Needs::root, [](const fs::path& t) { own(t / "a", 65534, 65534); },
     "/a belongs to another user (uid 65534)"},
    {"another user's folder on the way, open to all", Needs::root,
     [](const fs::path& t) {
         own(t / "a", 65534, 65534);
         mode(t / "a", open_all | fs::perms::sticky_bit);
     },
     "belongs to another user"},
    {"another user's folder", Needs::root, [](const fs::path& t) { own(t / "a/b/c", 65534, 65534); },
     "/a/b/c belongs to another user (uid 65534)"},
};

class SafeDirWay : public SafeDir, public ::testing::WithParamInterface<WayCase> {};

TEST_P(SafeDirWay, TheRuleForTheWayAndForTheFolder) {
    const WayCase& c = GetParam();
    skip_without(c.needs);
    if (IsSkipped()) return;
    const fs::path t = root / "case";
    fs::create_directories(t / "a/b/c");
    c.change(t);
    std::string why;
    const auto d = safe_dir::open_private((t / "a/b/c").string(), false, &why);
    if (!c.fault) {
        ASSERT_TRUE(d) << why;
        EXPECT_EQ(d->path(), (t / "a/b/c").string());
        EXPECT_EQ(d->path_now(), (t / "a/b/c").string());
    } else {
        EXPECT_FALSE(d);
        EXPECT_NE(why.find(c.fault), std::string::npos) << why;
    }
    // A fault on the way is not made good by making a folder below it,
    // and nothing is made there.
    if (c.fault && std::string(c.what).find("on the way") != std::string::npos) {
        EXPECT_FALSE(safe_dir::open_private((t / "a/b/c/d").string(), true));
        std::error_code ec;
        EXPECT_FALSE(fs::exists(t / "real" / "c" / "d", ec) || fs::exists(t / "a/b/c/d", ec));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SafeDirWay, ::testing::ValuesIn(WAY_CASES), case_name<WayCase>);

// Links that nobody else could have made or changed are followed, their
// targets walked from the top under the same rule (as a home folder reached
// through a link root made, /home -> var/home); any other link, a target
// that breaks the rule, and a loop are refused.
struct LinkCase {
    const char* what;
    Needs needs;
    std::function<void(const fs::path&)> plant;
    std::string open;     // below the test's folder
    std::string real;     // where it opens, below the test's folder; empty: refused
    const char* fault;    // part of the reason when refused
};
void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.what; }

const std::vector<LinkCase> LINK_CASES = {
    {"a relative link on the way, as /home -> var/home", Needs::nothing,
     [](const fs::path& t) {
         fs::create_directories(t / "var/home/u");
         fs::create_directory_symlink("var/home", t / "home");
     },
     "home/u/.app/data", "var/home/u/.app/data", nullptr},
    {"an absolute link to the folder itself", Needs::nothing,
     [](const fs::path& t) {
         fs::create_directories(t / "real");
         fs::create_directory_symlink(t / "real", t / "logs");
     },
     "logs", "real", nullptr},
    {"a link whose target goes up and through another link", Needs::nothing,
     [](const fs::path& t) {
         fs::create_directories(t / "x/y");
         fs::create_directories(t / "store/kept");
         fs::create_directory_symlink("../../store", t / "x/y/s");
         fs::create_directory_symlink("x/y/s", t / "via");
     },
     "via/kept", "store/kept", nullptr},
    {"a link another user made", Needs::root,
     [](const fs::path& t) {
         fs::create_directories(t / "real");
         fs::create_directory_symlink(t / "real", t / "logs");
         own(t / "logs", 65534, 65534);
     },
     "logs", "", "is a link another user made (uid 65534)"},
    {"a link to another user's folder", Needs::root,
     [](const fs::path& t) {
         fs::create_directories(t / "theirs");
         own(t / "theirs", 65534, 65534);
         fs::create_directory_symlink(t / "theirs", t / "logs");
     },
     "logs", "", "/theirs belongs to another user (uid 65534)"},
    {"a link in a folder open to all but sticky", Needs::nothing,
     [](const fs::path& t) {
         fs::create_directories(t / "shared");
         fs::create_directories(t / "real");
         fs::permissions(t / "shared", fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
         fs::create_directory_symlink(t / "real", t / "shared/logs");
     },
     "shared/logs", "", "/shared/logs is a link in a folder others can change"},
    {"a link whose target lies below a folder others can write", Needs::nothing,
     [](const fs::path& t) {
         fs::create_directories(t / "open/real");
         fs::permissions(t / "open", fs::perms::all, fs::perm_options::replace);
         fs::create_directory_symlink(t / "open/real", t / "logs");
     },
     "logs", "", "others can write to"},
    {"two links that point at each other", Needs::nothing,
     [](const fs::path& t) {
         fs::create_directory_symlink("b", t / "a");
         fs::create_directory_symlink("a", t / "b");
     },
     "a/logs", "", "links on the way (a loop)"},
};

class SafeDirLinks : public SafeDir, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(SafeDirLinks, LinksOnlyRootOrThisUserCouldMakeAreFollowed) {
    const LinkCase& c = GetParam();
    skip_without(c.needs);
    if (IsSkipped()) return;
    const fs::path t = root / "case";
    fs::create_directories(t);
    c.plant(t);
    std::string why;
    const auto d = safe_dir::open_private((t / c.open).string(), true, &why);
    if (!c.real.empty()) {
        ASSERT_TRUE(d) << why;
        EXPECT_TRUE(fs::is_directory(t / c.real));
        EXPECT_EQ(d->path_now(), (t / c.real).string());
        const int fd = safe_dir::create_file(*d, "f", 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_TRUE(fs::exists(t / c.real / "f"));
    } else {
        EXPECT_FALSE(d);
        EXPECT_NE(why.find(c.fault), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SafeDirLinks, ::testing::ValuesIn(LINK_CASES), case_name<LinkCase>);

// A chain of links as long as the limit is followed; one more is taken for
// a loop. Both walks count alike: the program's own folders and a path
// someone names.
TEST_F(SafeDir, TheLinkLimitIsExactlyFortyLinks) {
    fs::create_directories(root / "real");
    std::ofstream(root / "real" / "f") << "x";
    // l1 -> l2 -> ... -> lN -> real: N links on the way to the folder.
    auto chain = [&](int n) {
        const std::string tag = "n" + std::to_string(n) + "_";
        fs::create_directory_symlink(root / "real", root / (tag + std::to_string(n)));
        for (int k = n - 1; k >= 1; --k)
            fs::create_directory_symlink(root / (tag + std::to_string(k + 1)), root / (tag + std::to_string(k)));
        return root / (tag + "1");
    };
    ASSERT_EQ(safe_dir::MAX_LINKS, 40);
    for (const int n : {safe_dir::MAX_LINKS, safe_dir::MAX_LINKS + 1}) {
        SCOPED_TRACE(n);
        const fs::path first = chain(n);
        std::string why;
        const auto d = safe_dir::open_private(first.string(), false, &why);
        const auto named = safe_dir::open_named((first / "f").string(), &why);
        if (n <= safe_dir::MAX_LINKS) {
            ASSERT_TRUE(d) << why;
            EXPECT_EQ(d->path_now(), (root / "real").string());
            ASSERT_TRUE(named) << why;
            EXPECT_EQ(named->path, (root / "real" / "f").string());
        } else {
            EXPECT_FALSE(d);
            EXPECT_FALSE(named);
            EXPECT_NE(why.find("more than 40 links on the way (a loop)"), std::string::npos) << why;
        }
    }
}

// A path someone names: links are followed wherever nobody else could have
// changed them; in a folder others can change, only this user's link, or
// root's in root's folder (the protected-symlinks rule, whatever the
// machine's setting). A descriptor of this process is named as such.
struct NamedCase {
    const char* what;
    Needs needs;
    std::optional<uid_t> user;  // the user the checks take for this one; none: the process's
    std::function<void(const fs::path&)> plant;
    std::string open;     // below the test's folder, or absolute
    std::string real;     // where it leads, below the test's folder; empty: refused or a descriptor
    std::optional<int> descriptor;
    const char* fault;    // part of the reason when refused
};
void PrintTo(const NamedCase& c, std::ostream* out) { *out << c.what; }

void link_of(const fs::path& target, const fs::path& at, uid_t owner) {
    fs::create_symlink(target, at);
    own(at, owner, owner);
}

const std::vector<NamedCase> NAMED_CASES = {
    {"a plain file", Needs::nothing, std::nullopt, [](const fs::path&) {}, "out.csv", "out.csv", std::nullopt, nullptr},
    {"a name read up through dot-dot", Needs::nothing, std::nullopt,
     [](const fs::path& t) { fs::create_directories(t / "a/b"); }, "a/b/../out.csv", "a/out.csv", std::nullopt,
     nullptr},
    {"this user's link in a sticky folder open to all", Needs::nothing, std::nullopt,
     [](const fs::path& t) {
         fs::create_directories(t / "sh");
         mode(t / "sh", open_all | fs::perms::sticky_bit);
         fs::create_symlink(t / "target.csv", t / "sh/out.csv");
     },
     "sh/out.csv", "target.csv", std::nullopt, nullptr},
    {"another user's link in a sticky folder open to all", Needs::root, std::nullopt,
     [](const fs::path& t) {
         fs::create_directories(t / "sh");
         mode(t / "sh", open_all | fs::perms::sticky_bit);
         link_of(t / "target.csv", t / "sh/out.csv", 65534);
     },
     "sh/out.csv", "", std::nullopt, "/sh/out.csv is a link of another user (uid 65534) in a folder others can change"},
    {"another user's link in that user's folder open to all", Needs::root, std::nullopt,
     [](const fs::path& t) {
         fs::create_directories(t / "theirs");
         own(t / "theirs", 65534, 65534);
         mode(t / "theirs", open_all);
         link_of(t / "target.csv", t / "theirs/out.csv", 65534);
     },
     "theirs/out.csv", "", std::nullopt, "is a link of another user (uid 65534)"},
    {"another user's link on the way, in a sticky folder", Needs::root, std::nullopt,
     [](const fs::path& t) {
         fs::create_directories(t / "sh");
         fs::create_directories(t / "dest");
         mode(t / "sh", open_all | fs::perms::sticky_bit);
         link_of(t / "dest", t / "sh/sub", 65534);
     },
     "sh/sub/out.csv", "", std::nullopt, "/sh/sub is a link of another user (uid 65534)"},
    {"another user's link in a folder only this user can change", Needs::root, std::nullopt,
     [](const fs::path& t) { link_of(t / "target.csv", t / "out.csv", 65534); }, "out.csv", "target.csv",
     std::nullopt, nullptr},
    {"root's link in root's sticky folder, seen by another user", Needs::root, 65534,
     [](const fs::path& t) {
         fs::create_directories(t / "sh");
         mode(t / "sh", open_all | fs::perms::sticky_bit);
         link_of(t / "target.csv", t / "sh/out.csv", 0);
     },
     "sh/out.csv", "target.csv", std::nullopt, nullptr},
    {"a third user's link in root's sticky folder, seen by another user", Needs::root, 65534,
     [](const fs::path& t) {
         fs::create_directories(t / "sh");
         mode(t / "sh", open_all | fs::perms::sticky_bit);
         link_of(t / "target.csv", t / "sh/out.csv", 12345);
     },
     "sh/out.csv", "", std::nullopt, "is a link of another user (uid 12345)"},
    {"the standard output", Needs::nothing, std::nullopt, [](const fs::path&) {}, "/dev/stdout", "", 1, nullptr},
    {"a descriptor by number", Needs::nothing, std::nullopt, [](const fs::path&) {}, "/dev/fd/7", "", 7, nullptr},
    {"a descriptor in /proc", Needs::nothing, std::nullopt, [](const fs::path&) {}, "/proc/self/fd/2", "", 2,
     nullptr},
    {"this user's link to the standard error", Needs::nothing, std::nullopt,
     [](const fs::path& t) { fs::create_symlink("/dev/stderr", t / "err.csv"); }, "err.csv", "", 2, nullptr},
    {"a missing folder", Needs::nothing, std::nullopt, [](const fs::path&) {}, "none/out.csv", "", std::nullopt,
     "No such file or directory"},
};

class SafeDirNamed : public SafeDir, public ::testing::WithParamInterface<NamedCase> {};

TEST_P(SafeDirNamed, APathSomeoneNamesIsFollowedAsTheProtectedLinksRuleSays) {
    const NamedCase& c = GetParam();
    skip_without(c.needs);
    if (IsSkipped()) return;
    const fs::path t = root / "case";
    fs::create_directories(t);
    c.plant(t);
    if (c.user) safe_dir::detail::set_user(*c.user);
    std::string why;
    const auto place = safe_dir::open_named(c.open[0] == '/' ? c.open : (t / c.open).string(), &why);
    if (c.fault) {
        EXPECT_FALSE(place);
        EXPECT_NE(why.find(c.fault), std::string::npos) << why;
        return;
    }
    ASSERT_TRUE(place) << why;
    EXPECT_EQ(place->descriptor, c.descriptor);
    if (c.descriptor) return;
    EXPECT_EQ(place->path, (t / c.real).string());
    EXPECT_EQ(place->name, (t / c.real).filename().string());
    EXPECT_EQ(place->folder.path_now(), (t / c.real).parent_path().string());
}

INSTANTIATE_TEST_SUITE_P(Cases, SafeDirNamed, ::testing::ValuesIn(NAMED_CASES), case_name<NamedCase>);

// A group that may write counts as others' when a user other than this one
// is in its member list (not only by the primary group).
TEST_F(SafeDir, AGroupWithOtherMembersCountsAsOthers) {
    if (!as_root()) GTEST_SKIP() << "needs root to give a folder another group";
    // A group that lists a member other than root, whose primary group it is not.
    std::optional<gid_t> listed;
    ::setgrent();
    while (const group* g = ::getgrent()) {
        for (char** m = g->gr_mem; m && *m && !listed; ++m)
            if (const passwd* pw = ::getpwnam(*m); pw && pw->pw_uid != 0 && pw->pw_gid != g->gr_gid) listed = g->gr_gid;
        if (listed) break;
    }
    ::endgrent();
    if (!listed) GTEST_SKIP() << "no group on this system lists a member";
    fs::create_directories(root / "logs");
    ASSERT_EQ(::chown((root / "logs").c_str(), 0, *listed), 0);
    fs::permissions(root / "logs", fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
    std::string why;
    EXPECT_FALSE(safe_dir::open_private((root / "logs").string(), false, &why));
    EXPECT_NE(why.find("others can write to " + (root / "logs").string() + " through its group"), std::string::npos)
        << why;
    fs::permissions(root / "logs", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    EXPECT_TRUE(safe_dir::open_private((root / "logs").string(), false, &why)) << why;
}

// Seen as another user (uid 65534): root's folders on the way are fine,
// root's folder is not this user's own, and that user's folder is.
TEST_F(SafeDir, RootMayOwnTheWayButNotTheFolder) {
    if (!as_root()) GTEST_SKIP() << "needs root to give a folder to another user";
    fs::create_directories(root / "mine");
    fs::create_directories(root / "roots");
    ASSERT_EQ(::chown((root / "mine").c_str(), 65534, 65534), 0);
    safe_dir::detail::set_user(65534);
    std::string why;
    EXPECT_TRUE(safe_dir::open_private((root / "mine").string(), false, &why)) << why;
    EXPECT_FALSE(safe_dir::open_private((root / "roots").string(), false, &why));
    EXPECT_NE(why.find("belongs to another user (uid 0)"), std::string::npos) << why;
    // The way for a folder of the temporary folder: root's sticky /tmp.
    EXPECT_TRUE(safe_dir::open_on_the_way(root.string(), &why)) << why;
}

TEST_F(SafeDir, MissingFoldersAreMadeAndNamesLikeDotDotRefused) {
    ::umask(022);
    std::string why;
    const auto d = safe_dir::open_private((root / "x/y/z").string(), true, &why);
    ASSERT_TRUE(d) << why;
    struct stat st {};
    ASSERT_EQ(::stat((root / "x/y/z").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_TRUE(safe_dir::open_private((root / "owner_only").string(), true, &why, 0700));
    ASSERT_EQ(::stat((root / "owner_only").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Without `make` a missing folder is refused, and nothing is made.
    EXPECT_FALSE(safe_dir::open_private((root / "absent/q").string(), false, &why));
    EXPECT_NE(why.find("/absent cannot be opened"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(root / "absent"));
    EXPECT_FALSE(safe_dir::open_private((root / "x/../x/y").string(), false, &why));
    EXPECT_NE(why.find("\"..\""), std::string::npos) << why;
    EXPECT_FALSE(safe_dir::open_private("", false, &why));
}

// A folder opened, then moved aside and replaced by a link to another
// folder: files still go into the folder that was opened, which now
// names its new place; nothing lands where the link points.
TEST_F(SafeDir, AFolderSwappedForALinkAfterItWasOpenedGetsTheFiles) {
    fs::create_directories(root / "logs");
    fs::create_directories(root / "victim");
    const auto d = safe_dir::open_private((root / "logs").string(), false);
    ASSERT_TRUE(d);
    fs::rename(root / "logs", root / "moved");
    fs::create_directory_symlink(root / "victim", root / "logs");

    const int fd = safe_dir::create_file(*d, "a.log", 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(safe_dir::write_all(fd, "text"));
    ::close(fd);
    EXPECT_EQ(slurp(root / "moved" / "a.log"), "text");
    EXPECT_TRUE(fs::is_empty(root / "victim"));
    EXPECT_EQ(d->path_now(), (root / "moved").string());
    EXPECT_EQ(d->file_path("a.log"), (root / "moved" / "a.log").string());
}

// Files in an open folder: never created over a name or through a link,
// a replaced name drops what held it, and links are neither read nor
// appended to.
TEST_F(SafeDir, FilesAreNeverOpenedThroughALink) {
    fs::create_directories(root / "d");
    std::ofstream(root / "secret") << "secret";
    fs::create_symlink(root / "secret", root / "d" / "link");
    std::ofstream(root / "d" / "plain") << "old";
    const auto d = safe_dir::open_private((root / "d").string(), false);
    ASSERT_TRUE(d);

    EXPECT_EQ(safe_dir::create_file(*d, "link", 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(safe_dir::create_file(*d, "plain", 0644), -1);
    EXPECT_EQ(safe_dir::create_file(*d, "../escape", 0644), -1);
    EXPECT_FALSE(fs::exists(root / "escape"));

    const auto r = safe_dir::read_file(*d, "link");
    EXPECT_TRUE(r.exists);
    EXPECT_EQ(r.error, ELOOP);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(safe_dir::open_append(*d, "link"), -1);
    EXPECT_EQ(errno, ELOOP);
    const auto plain = safe_dir::read_file(*d, "plain");
    EXPECT_EQ(plain.bytes, "old");
    EXPECT_FALSE(safe_dir::read_file(*d, "none").exists);

    const int fd = safe_dir::replace_file(*d, "link", 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(safe_dir::write_all(fd, "new"));
    ::close(fd);
    EXPECT_FALSE(fs::is_symlink(root / "d" / "link"));
    EXPECT_EQ(slurp(root / "d" / "link"), "new");
    EXPECT_EQ(slurp(root / "secret"), "secret");
}

}  // namespace
