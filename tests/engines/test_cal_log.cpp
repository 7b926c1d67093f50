// The calibration history file, byte for byte: a new file, rows appended
// under a current header, the migration of older layouts, files it must
// leave alone, unwritable places and the per-user fall-back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>

#include "engines/cal_log.hpp"
#include "file_size_limit.hpp"

namespace {

using namespace tamso;
namespace fs = std::filesystem;

const std::string HEADER =
    "t_iso,fw_uptime_s,temp_C,serial,fw_version,cold,converged,iterations,duration_s,baseline_nA,"
    "zero_A_nA,zero_B_nA,n_averaged,fail_reason,cal_status,note";
const std::string NOTE_LINE = std::string(cal_log::HEADER_NOTE) + "\n";

cal_log::AppendArgs to(const std::string& path, const std::string& note = "") {
    cal_log::AppendArgs a;
    a.path = path;
    a.note = note;
    return a;
}

class CalLog : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        char tmpl[] = "/tmp/tamso_callog_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        cal_log::detail::set_locations(std::nullopt, std::nullopt);
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    std::string p(const std::string& name = "data/cal_log.csv") const { return (dir / name).string(); }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The file's lines with their ends.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') {
                out.push_back(text.substr(start, i + 1 - start));
                start = i + 1;
            }
        if (start < text.size()) out.push_back(text.substr(start));
        return out;
    }
    // A written row's cells after the time stamp, which is checked for its form.
    static std::vector<std::string> cells_after_time(const std::string& row) {
        auto c = cal_log::parse_line(row);
        EXPECT_TRUE(std::regex_match(c.at(0), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << c[0];
        return {c.begin() + 1, c.end()};
    }
    static ZeroResult settled_result() {
        return zero_result(true, 14, 28.44, {}, std::nullopt, {{1, 0.01}, {2, 0.02}},
                           {{1, 0.41234}, {2, -0.1}}, 20);
    }
};

TEST_F(CalLog, NewFileHoldsTheNoteTheHeaderAndTheRow) {
    cal_log::AppendArgs a;
    a.cal_status = "DONE,899960";  // 899.96 s is recorded as 900.0: not cold
    a.serial = "SN0001";
    a.fw_version = "v0.2.51";
    a.note = "he said \"hi\"";
    a.temp_c = 41.234;
    a.path = p();
    EXPECT_EQ(cal_log::append(settled_result(), a), p());
    const auto l = lines(read(p()));
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], NOTE_LINE);
    EXPECT_EQ(l[1], HEADER + "\r\n");
    ASSERT_TRUE(l[2].size() > 2 && l[2].substr(l[2].size() - 2) == "\r\n");
    EXPECT_NE(l[2].find(",\"DONE,899960\",\"he said \"\"hi\"\"\"\r\n"), std::string::npos);
    EXPECT_EQ(cells_after_time(l[2]),
              (std::vector<std::string>{"900.0", "41.23", "SN0001", "v0.2.51", "0", "1", "14", "28.4",
                                        "0.412", "0.4123", "-0.1", "20", "", "DONE,899960",
                                        "he said \"hi\""}));

    // A second row: no second note or header.
    a.cal_status = "DONE,899940";  // 899.9 s: cold
    a.note.clear();
    a.temp_c.reset();
    EXPECT_EQ(cal_log::append(std::nullopt, a), p());
    const auto l2 = lines(read(p()));
    ASSERT_EQ(l2.size(), 4u);
    EXPECT_EQ(cells_after_time(l2[3]),
              (std::vector<std::string>{"899.9", "", "SN0001", "v0.2.51", "1", "0", "", "", "", "", "",
                                        "", "", "DONE,899940", ""}));
}

TEST_F(CalLog, EmptyFileAndCommentOnlyFileGetAHeader) {
    write(p(), "");
    ASSERT_TRUE(cal_log::append(std::nullopt, to(p())));
    auto l = lines(read(p()));
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], NOTE_LINE);
    EXPECT_EQ(l[1], HEADER + "\r\n");

    // Comment lines only (the last without a line end): the header comes
    // before the first row, and the next append reads it as current.
    write(p(), "# my bench notes\n\n# second note");
    ASSERT_TRUE(cal_log::append(std::nullopt, to(p(), "one")));
    ASSERT_TRUE(cal_log::append(std::nullopt, to(p(), "two")));
    l = lines(read(p()));
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[0], "# my bench notes\n");
    EXPECT_EQ(l[2], "# second note\n");
    EXPECT_EQ(l[3], HEADER + "\r\n");
    EXPECT_EQ(cal_log::parse_line(l[4]).back(), "one");
    EXPECT_EQ(cal_log::parse_line(l[5]).back(), "two");
}

TEST_F(CalLog, StaleHeaderIsMigratedUnderTheCurrentColumns) {
    const std::string old_header =  // before temp_C, with two columns since dropped
        "t_iso,fw_uptime_s,serial,fw_version,cold,converged,iterations,duration_s,baseline_nA,"
        "zero_A_nA,zero_B_nA,n_averaged,fail_reason,cal_status,note,operator,bench";
    const std::string row_old =
        "2026-01-01T10:00:00,61.0,SN1,v0.2.40,1,1,12,24.0,0.3,0.3,0.1,20,,\"DONE,61000\",n,ann,\r\n";
    const std::string row_15 = "2026-01-01T11:00:00,62.0,SN1,v0.2.40,1,0,,,,,,,,NEVER,\r\n";
    const std::string row_current =
        "2026-01-02T10:00:00,70.0,40.5,SN1,v0.2.51,1,1,9,18.0,0.2,0.2,0.1,20,,\"DONE,70000\",\r\n";
    const std::string row_short = "2026-01-03T10:00:00,80.0,SN1\r\n";
    const std::string row_long = "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r\r\n";
    write(p(), "# old note\r\n" + old_header + "\r\n" + row_old + "\r\n# between rows\n" + row_15 +
                   row_current + row_short + row_long);
    ASSERT_TRUE(cal_log::append(std::nullopt, to(p(), "new")));
    const auto l = lines(read(p()));
    ASSERT_EQ(l.size(), 9u);
    EXPECT_EQ(l[0], "# old note\r\n");
    EXPECT_EQ(l[1], "# between rows\n");
    EXPECT_EQ(l[2], HEADER + "\r\n");
    // Each value under its own name; a dropped column's value carried in the note.
    EXPECT_EQ(l[3], "2026-01-01T10:00:00,61.0,,SN1,v0.2.40,1,1,12,24.0,0.3,0.3,0.1,20,,\"DONE,61000\","
                    "n; operator=ann\r\n");
    EXPECT_EQ(l[4], "2026-01-01T11:00:00,62.0,,SN1,v0.2.40,1,0,,,,,,,,NEVER,\r\n");
    // A row of the current width was written under the current layout.
    EXPECT_EQ(l[5], row_current);
    EXPECT_EQ(l[6], "2026-01-03T10:00:00,80.0,,SN1,,,,,,,,,,,,\r\n");
    // 18 cells under a 17-name header: the surplus is dropped; an empty note
    // takes the carried values alone.
    EXPECT_EQ(l[7], "a,b,,c,d,e,f,g,h,i,j,k,l,m,n,o; operator=p; bench=q\r\n");
    EXPECT_EQ(cal_log::parse_line(l[8]).back(), "new");
    EXPECT_FALSE(fs::exists(p() + ".migrating"));

    // Without any comment line the note is written at the top.
    write(p(), "t_iso,note\r\nx,y\r\n");
    ASSERT_TRUE(cal_log::append(std::nullopt, to(p())));
    const auto m = lines(read(p()));
    EXPECT_EQ(m[0], NOTE_LINE);
    EXPECT_EQ(m[2], "x,,,,,,,,,,,,,,,y\r\n");
}

TEST_F(CalLog, FilesTheMigrationLeavesAlone) {
    // Not UTF-8: no migration, the row still appended under the old header.
    const std::string bad = "t_iso,note\r\nx,caf\xe9\r\n";
    write(p(), bad);
    ASSERT_TRUE(cal_log::append(std::nullopt, to(p(), "r")));
    std::string text = read(p());
    EXPECT_EQ(text.substr(0, bad.size()), bad);
    EXPECT_EQ(lines(text).size(), 3u);

    // The temporary file cannot be made: removed, file untouched, row appended.
    const std::string stale = "t_iso,note\r\nx,y\r\n";
    write(p(), stale);
    fs::create_directory(p() + ".migrating");
    ASSERT_TRUE(cal_log::append(std::nullopt, to(p())));
    text = read(p());
    EXPECT_EQ(text.substr(0, stale.size()), stale);
    EXPECT_FALSE(fs::exists(p() + ".migrating"));
}

TEST_F(CalLog, UnwritablePlacesGiveNoPathAndRaiseNothing) {
    // A folder in the file's place, and a file in the folder's place.
    fs::create_directories(p("taken.csv"));
    EXPECT_EQ(cal_log::append(std::nullopt, to(p("taken.csv"))), std::nullopt);
    write(p("blocker"), "file");
    std::string why;
    EXPECT_EQ(cal_log::append(std::nullopt, to(p("blocker/cal_log.csv")), &why), std::nullopt);
    EXPECT_NE(why.find("blocker"), std::string::npos);
    if (::geteuid() != 0) {
        write(p("ro.csv"), NOTE_LINE + HEADER + "\r\n");
        fs::permissions(p("ro.csv"), fs::perms::owner_read);
        EXPECT_EQ(cal_log::append(std::nullopt, to(p("ro.csv"))), std::nullopt);
    }
}

// What another writer put at the history's name keeps its rows, whether it
// appears just as the first file is made (it is not replaced: this row is
// not written) or a rewrite under the current header fails part-way (a full
// disk: the old file stays, byte for byte).
TEST_F(CalLog, AnEarlierHistoryKeepsItsRowsWhenAWriteCannotTakeItsPlace) {
    const std::string theirs = NOTE_LINE + HEADER + "\r\n2026-01-01T10:00:00,1,,SN9,,,,,,,,,,,,theirs\r\n";
    fs::create_directories(p("data"));
    cal_log::detail::set_before_new_file([&] { write(p(), theirs); });
    std::string why;
    EXPECT_EQ(cal_log::append(std::nullopt, to(p()), &why), std::nullopt);
    cal_log::detail::set_before_new_file({});
    EXPECT_EQ(read(p()), theirs);
    EXPECT_NE(why.find("File exists"), std::string::npos) << why;

    std::string stale = "t_iso,note\r\n";
    for (int k = 0; k < 200; ++k) stale += "2026-01-01T10:00:00,row " + std::to_string(k) + "\r\n";
    write(p(), stale);
    {
        const tamso::testing::FileSizeLimit full(stale.size() / 2);
        EXPECT_EQ(cal_log::append(std::nullopt, to(p())), std::nullopt);
    }
    EXPECT_EQ(read(p()), stale);
    EXPECT_FALSE(fs::exists(p() + ".migrating"));
}

TEST_F(CalLog, DefaultFileFallsBackToThePerUserFile) {
    write(p("blocker"), "file");
    cal_log::detail::set_locations(p("blocker/data/cal_log.csv"), p("user/data/cal_log.csv"));
    std::vector<std::string> passed_over;
    EXPECT_EQ(cal_log::append(std::nullopt, {}, nullptr, &passed_over), p("user/data/cal_log.csv"));
    EXPECT_EQ(lines(read(p("user/data/cal_log.csv"))).size(), 3u);
    // The folder passed over is named with why, as the logs' are.
    EXPECT_EQ(passed_over, std::vector<std::string>{p("blocker/data") + " (" + p("blocker") + " is not a folder)"});

    // Neither can be written: no path, and the failure names both.
    cal_log::detail::set_locations(p("blocker/a.csv"), p("blocker/b.csv"));
    std::string why;
    EXPECT_EQ(cal_log::append(std::nullopt, {}, &why), std::nullopt);
    EXPECT_NE(why.find("a.csv"), std::string::npos);
    EXPECT_NE(why.find("b.csv"), std::string::npos);
}

// Links planted where the history keeps its files: the history itself, its
// migration file and its folder. None is followed: a link under the
// migration's name is dropped, not written through; a history or folder
// that is a link is not written, and the default file falls back to the
// per-user one. The links' targets are left as they were.
TEST_F(CalLog, LinksAreNeverFollowed) {
    const std::string secret = "root only\r\nline two\r\n";
    const std::string stale = NOTE_LINE + "t_iso,note\r\n2024-01-01T00:00:00,old\r\n";
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool written;    // the row goes into data/cal_log.csv
        const char* why;  // else: part of the failure
    };
    const std::vector<Case> cases = {
        {"the migration file is a link", [&] {
             write(p(), stale);
             fs::create_symlink(p("secret"), p() + ".migrating");
         }, true, nullptr},
        {"the migration file is a dangling link", [&] {
             write(p(), stale);
             fs::create_symlink(p("nowhere"), p() + ".migrating");
         }, true, nullptr},
        {"the history is a link", [&] {
             fs::create_directories(p("data"));
             fs::create_symlink(p("secret"), p());
         }, false, "cal_log.csv is a link"},
        {"the folder is a link another user made", [&] {
             fs::create_directories(p("elsewhere"));
             fs::create_directory_symlink(p("elsewhere"), p("data"));
             if (::geteuid() == 0) {
                 ASSERT_EQ(::lchown(p("data").c_str(), 65534, 65534), 0);
             } else {
                 // Without root: a link in a folder others can change.
                 fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
             }
         }, false, "data is a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(p("data"));
        fs::remove_all(p("elsewhere"));
        fs::remove_all(p("user"));
        write(p("secret"), secret);
        fs::permissions(p("secret"), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        c.plant();
        std::string why;
        const auto written = cal_log::append(std::nullopt, to(p()), &why);
        EXPECT_EQ(read(p("secret")), secret);
        EXPECT_FALSE(fs::exists(p("nowhere")));
        EXPECT_FALSE(fs::exists(p("elsewhere/cal_log.csv")));
        if (c.written) {
            EXPECT_EQ(written, p()) << why;
            const auto l = lines(read(p()));
            ASSERT_EQ(l.size(), 4u);
            EXPECT_EQ(l[1], HEADER + "\r\n");
            EXPECT_FALSE(fs::exists(fs::symlink_status(p() + ".migrating")));
            continue;
        }
        EXPECT_EQ(written, std::nullopt);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // The default file: the per-user one takes the row instead.
        cal_log::detail::set_locations(p(), p("user/cal_log.csv"));
        EXPECT_EQ(cal_log::append(std::nullopt), p("user/cal_log.csv"));
        EXPECT_EQ(read(p("secret")), secret);
        cal_log::detail::set_locations(std::nullopt, std::nullopt);
    }
}

// A per-user data folder that others can change (made open to all, or made
// by another user) takes no history; neither does a folder below one.
TEST_F(CalLog, AFolderAnotherUserCanChangeTakesNoHistory) {
    const bool as_root = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool needs_root;
        uid_t owner;
        fs::perms mode;
        const char* why;
    };
    const uid_t me = static_cast<uid_t>(-1);
    const std::vector<Case> cases = {
        {"open to all", false, me, fs::perms::all, "others can write to"},
        {"another user's, open to all", true, 65534, fs::perms::all, "belongs to another user"},
        {"another user's", true, 65534, fs::perms::owner_all, "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !as_root) continue;
        for (const char* where : {"user/data", "user"}) {
            fs::remove_all(p("user"));
            fs::create_directories(p("user/data"));
            ASSERT_EQ(::chown(p(where).c_str(), c.owner, static_cast<gid_t>(-1)), 0);
            fs::permissions(p(where), c.mode, fs::perm_options::replace);
            write(p("blocker"), "file");
            cal_log::detail::set_locations(p("blocker/cal_log.csv"), p("user/data/cal_log.csv"));
            std::string why;
            EXPECT_EQ(cal_log::append(std::nullopt, {}, &why), std::nullopt) << where;
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            EXPECT_NE(why.find(p(where)), std::string::npos) << why;
            EXPECT_FALSE(fs::exists(p("user/data/cal_log.csv")));
        }
    }
}

// The folder moved aside after its check and a link to another folder put
// in its place: the row (and a migration) goes into the folder that was
// checked, and the path returned names where it really is.
TEST_F(CalLog, AFolderSwappedAfterItsCheckKeepsTheHistory) {
    for (const bool migrate : {false, true}) {
        SCOPED_TRACE(migrate ? "with a migration" : "a new file");
        fs::remove_all(p("data"));
        fs::remove_all(p("moved"));
        fs::remove_all(p("elsewhere"));
        fs::create_directories(p("data"));
        fs::create_directories(p("elsewhere"));
        if (migrate) write(p(), NOTE_LINE + "t_iso,note\r\nx,y\r\n");
        cal_log::detail::set_after_folder_opened([&] {
            if (fs::is_symlink(p("data"))) return;
            fs::rename(p("data"), p("moved"));
            fs::create_directory_symlink(p("elsewhere"), p("data"));
        });
        const auto written = cal_log::append(std::nullopt, to(p()));
        cal_log::detail::set_after_folder_opened({});
        EXPECT_EQ(written, p("moved/cal_log.csv"));
        EXPECT_TRUE(fs::is_empty(p("elsewhere")));
        const auto l = lines(read(p("moved/cal_log.csv")));
        ASSERT_EQ(l.size(), migrate ? 4u : 3u);
        EXPECT_EQ(l[1], HEADER + "\r\n");
    }
}

// A new history is readable by all as it always was, never writable by
// them; a migration keeps the file's own permissions.
TEST_F(CalLog, PermissionsOfNewAndRewrittenFiles) {
    const mode_t old = ::umask(0);
    ASSERT_TRUE(cal_log::append(std::nullopt, to(p())));
    ::umask(old);
    EXPECT_EQ(fs::status(p()).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
    // Whatever the bits and the umask: the rewrite has the old file's bits,
    // not those it was made with nor those a new file gets.
    for (const mode_t bits : {0600, 0640, 0660, 0604}) {
        SCOPED_TRACE(bits);
        write(p("own.csv"), "t_iso,note\r\nx,y\r\n");
        ASSERT_EQ(::chmod(p("own.csv").c_str(), bits), 0);
        const mode_t was = ::umask(077);
        const auto written = cal_log::append(std::nullopt, to(p("own.csv")));
        ::umask(was);
        ASSERT_TRUE(written);
        EXPECT_EQ(lines(read(p("own.csv"))).at(1), HEADER + "\r\n");
        EXPECT_EQ(static_cast<mode_t>(fs::status(p("own.csv")).permissions()), bits);
        fs::remove(p("own.csv"));
    }
}

TEST(CalLogParts, UptimeAndZeroColumns) {
    struct Case {
        std::optional<std::string> status;
        std::optional<double> up;
    };
    const std::vector<Case> cases{{std::nullopt, std::nullopt}, {"NEVER", std::nullopt}, {"", std::nullopt},
                                  {"DONE", std::nullopt},       {"DONE,abc", std::nullopt},
                                  {"DONE,1,2", std::nullopt},   {"done,5000", std::nullopt},
                                  {"DONE, 899940 ", 899.9},     {"DONE,9.0e5", 900.0},
                                  {"DONE,899960", 900.0}};
    for (const auto& c : cases) EXPECT_EQ(cal_log::uptime_s(c.status), c.up) << c.status.value_or("<none>");

    using Z = std::pair<std::optional<double>, std::optional<double>>;
    EXPECT_EQ(cal_log::_channel_zeros({}), Z{});
    EXPECT_EQ(cal_log::_channel_zeros({{2, 0.5}}), (Z{0.5, std::nullopt}));
    EXPECT_EQ(cal_log::_channel_zeros({{2, 0.5}, {1, 0.1}}), (Z{0.1, 0.5}));
    EXPECT_EQ(cal_log::_channel_zeros({{2, 0.5}, {10, 0.1}, {1, 0.3}}), (Z{0.3, 0.1}));
}

TEST(CalLogParts, LenientLineParsing) {
    using V = std::vector<std::string>;
    EXPECT_EQ(cal_log::parse_line("\r\n"), V{});
    EXPECT_EQ(cal_log::parse_line("a,,b\r\n"), (V{"a", "", "b"}));
    EXPECT_EQ(cal_log::parse_line("a\"b,\"c,\"\"d\"x\n"), (V{"a\"b", "c,\"dx"}));
    EXPECT_EQ(cal_log::parse_line("\"open\r\n"), (V{"open\r\n"}));
    EXPECT_EQ(cal_log::format_row({"a", "b,c", "q\"", "l\n"}), "a,\"b,c\",\"q\"\"\",\"l\n\"");
}

}  // namespace

// Whether a full calibration took place, from the unit's own word: its
// status before and after, and the error queue read after it.
TEST(CalibrationJudgement, ConfirmedOnlyByALaterCalibrationAndNoRefusal) {
    struct Case {
        const char* name;
        std::string before, after;
        std::vector<std::string> errors;
        std::optional<std::string> why;  // none: confirmed
    };
    const std::string refused = "the instrument refused the calibration (E603,Calibration refused: output on)";
    const std::string nothing = "the instrument's calibration status names no calibration";
    const std::vector<Case> cases{
        {"a fresh boot's first calibration", "NEVER", "DONE,85000", {}, std::nullopt},
        {"a later calibration", "DONE,85000", "DONE,170000", {}, std::nullopt},
        {"another entry is no refusal", "DONE,85000", "DONE,170000", {"E202,Compliance out of range"},
         std::nullopt},
        {"refused, the old status stands", "DONE,4000000", "DONE,4000000",
         {"E603,Calibration refused: output on"}, refused},
        {"refused though the status moved", "DONE,1", "DONE,2",
         {"E202,Compliance out of range", "E603,Calibration refused: output on"}, refused},
        {"the status names the calibration from before", "DONE,85000", "DONE,85000", {},
         "the instrument's calibration status (DONE,85000) names its calibration from before this one was asked"},
        {"an earlier uptime (the unit restarted)", "DONE,85000", "DONE,1200", {},
         "the instrument's calibration status (DONE,1200) names its calibration from before this one was asked"},
        {"never calibrated after it", "NEVER", "NEVER", {}, nothing},
        {"another query's reply", "DONE,85000", "1", {}, nothing},
        {"a calibration's progress reply", "NEVER", "REZERO,OK,0.0120", {}, nothing},
        {"no milliseconds", "NEVER", "DONE,", {}, nothing},
        {"more fields", "NEVER", "DONE,12,3", {}, nothing},
        {"not a number", "NEVER", "DONE,abc", {}, nothing},
        {"an unreadable before bounds nothing", "garbled", "DONE,5", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cal_log::calibration_not_done(c.before, c.after, c.errors), c.why);
    }
}
