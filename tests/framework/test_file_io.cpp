// Result files: stem, CSV, Markdown metadata, screenshot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <regex>

#include "core/errors.hpp"
#include "fakes.hpp"
#include "file_size_limit.hpp"
#include "framework/ambient.hpp"
#include "framework/file_io.hpp"
#include "gui/base/gui_shot.hpp"

namespace tamso {
namespace {

using test::read_file;
using test::TempDir;
using test::touch;

std::string local_stamp(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

TEST(ResultFiles, StemIsNameAndLocalTime) {
    const std::time_t before = std::time(nullptr);
    const std::string stem = timestamped_basename("iv_sweep");
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(std::regex_match(stem, std::regex(R"(iv_sweep_\d{8}_\d{6})"))) << stem;
    EXPECT_TRUE(stem == "iv_sweep_" + local_stamp(before) || stem == "iv_sweep_" + local_stamp(after))
        << stem;
}

TEST(ResultFiles, SecondSaveInTheSameSecondGetsItsOwnStem) {
    TempDir dir;
    EXPECT_EQ(unique_stem(dir.str(), "run_20240131_235959"), "run_20240131_235959");
    touch(dir.str("run_20240131_235959.csv"));
    EXPECT_EQ(unique_stem(dir.str(), "run_20240131_235959"), "run_20240131_235959_2");
    touch(dir.str("run_20240131_235959_2_pulses.csv"));
    EXPECT_EQ(unique_stem(dir.str(), "run_20240131_235959"), "run_20240131_235959_3");
    // Any one file of the stem is enough.
    touch(dir.str("other_1.jpg"));
    EXPECT_EQ(unique_stem(dir.str(), "other_1"), "other_1_2");

    // Through the folder form: two saves never share a stem.
    const std::string first = timestamped_basename("run", dir.str());
    save_csv(dir.str(first + ".csv"), {"a"}, {});
    const std::string second = timestamped_basename("run", dir.str());
    EXPECT_NE(first, second);
    if (second.rfind(first, 0) == 0) {
        EXPECT_EQ(second, first + "_2");
    }
    save_csv(dir.str(second + ".csv"), {"b"}, {});
    EXPECT_EQ(read_file(dir.str(first + ".csv")), "a\r\n");
}

// A name is taken in any form: a dangling link or a folder as much as a
// file; a run's own partial file can be declared free.
TEST(ResultFiles, AStemIsTakenByANameInAnyForm) {
    namespace fs = std::filesystem;
    TempDir dir;
    fs::create_symlink(dir.path / "nowhere" / "x.csv", dir.path / "run.csv");
    EXPECT_EQ(unique_stem(dir.str(), "run"), "run_2");
    fs::create_directories(dir.path / "run_2.md");
    EXPECT_EQ(unique_stem(dir.str(), "run"), "run_3");
    touch(dir.str("run_3.partial.csv"));
    EXPECT_EQ(unique_stem(dir.str(), "run"), "run_4");
    EXPECT_EQ(unique_stem(dir.str(), "run_3", "run_3.partial.csv"), "run_3");
    EXPECT_FALSE(fs::exists(dir.path / "nowhere"));
}

TEST(ResultFiles, ClaimedFilesAreMadeNewUnderOneStem) {
    namespace fs = std::filesystem;
    TempDir dir;
    // A link planted at the metadata's name: the stem moves on, the link's
    // target is never made, the files made for the taken stem are gone.
    fs::create_symlink(dir.path / "target.md", dir.path / "run.md");
    ClaimedFiles c = claim_files(dir.str(), "run", {".csv", ".md"});
    EXPECT_EQ(c.stem, "run_2");
    ASSERT_EQ(c.files.size(), 2u);
    EXPECT_EQ(fs::path(c.files[1].path()).filename(), "run_2.md");
    write_csv(c.files[0], {"a"}, {{Record(1)}});
    write_metadata(c.files[1], "T", {});
    EXPECT_EQ(read_file(dir.str("run_2.csv")), "a\r\n1\r\n");
    EXPECT_EQ(read_file(dir.str("run_2.md")).rfind("# T\n\nRecorded: ", 0), 0u);
    EXPECT_FALSE(fs::exists(dir.path / "target.md"));
    EXPECT_FALSE(fs::exists(dir.path / "run.csv"));
    // A new file is never one already there.
    touch(dir.str("old"));
    EXPECT_FALSE(NewFile::create(dir.str("old")));
    EXPECT_FALSE(NewFile::create(dir.str("run.md")));  // the link itself
    EXPECT_THROW(NewFile::create(dir.str("missing/x")), Error);
    // The folder is made; a file in its way fails.
    EXPECT_EQ(claim_files(dir.str("a/b"), "s", {".csv"}).stem, "s");
    EXPECT_THROW(claim_files(dir.str("old/sub"), "s", {".csv"}), Error);
}

TEST(ResultFiles, FolderProblemsAreFoundWithoutMakingAnything) {
    namespace fs = std::filesystem;
    TempDir dir;
    touch(dir.str("file"));
    struct Case {
        std::string folder;
        std::optional<std::string> problem;
    };
    const std::vector<Case> cases = {
        {dir.str(), std::nullopt},
        {dir.str("new/deeper"), std::nullopt},
        {dir.str("file"), "'" + dir.str("file") + "' is not a folder"},
        {dir.str("file/sub"), "'" + dir.str("file") + "' is not a folder"},
        {"/proc/tamso_none/sub", "no file can be made in '/proc' (No such file or directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(folder_problem(c.folder), c.problem);
    }
    EXPECT_FALSE(fs::exists(dir.path / "new"));
    // Only the file of the test is left: the probes went again.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// The partial file: its header at once, then lines written out once a second
// has passed since the last write (asked as each line comes), on flush and
// at the end; removed on request, kept otherwise.
TEST(PartialFiles, LinesReachTheDiskOnceASecondAndAtTheEnd) {
    TempDir dir;
    double now = 100.0;
    NewFile f = create_partial_file(dir.str("out"), "run");
    const std::string path = f.path();
    EXPECT_EQ(path, dir.str("out/run.partial.csv"));
    {
        PartialFile p(std::move(f), "h\r\n", [&] { return now; });
        EXPECT_EQ(read_file(path), "h\r\n");
        p.add("1\r\n");
        now += 0.5;
        p.add("2\r\n");
        EXPECT_EQ(read_file(path), "h\r\n");  // gathered
        EXPECT_TRUE(p.pending());
        now += 0.5;
        p.add("3\r\n");  // a second since the header went out
        EXPECT_EQ(read_file(path), "h\r\n1\r\n2\r\n3\r\n");
        EXPECT_FALSE(p.pending());
        p.add("4\r\n");
        p.flush();
        EXPECT_EQ(read_file(path), "h\r\n1\r\n2\r\n3\r\n4\r\n");
        p.add("5\r\n");
        EXPECT_FALSE(p.error());
    }
    // Closed with its last line, and left for the user.
    EXPECT_EQ(read_file(path), "h\r\n1\r\n2\r\n3\r\n4\r\n5\r\n");
    // The next partial file of the stem takes the next name.
    NewFile g = create_partial_file(dir.str("out"), "run");
    EXPECT_EQ(g.path(), dir.str("out/run_2.partial.csv"));
    PartialFile q(std::move(g), "h\r\n");
    q.add("x\r\n");
    q.remove();
    EXPECT_FALSE(std::filesystem::exists(dir.str("out/run_2.partial.csv")));
    q.add("y\r\n");  // after removal: dropped
    EXPECT_FALSE(std::filesystem::exists(dir.str("out/run_2.partial.csv")));
}

// A fast run, the clock standing still: what is gathered goes out whole lines
// at a time, in pieces of at most MAX_BUFFER, the lines that fill it before
// the line that would not fit; a single longer line goes out alone.
TEST(PartialFiles, AFullBufferGoesOutBeforeTheLineThatWouldNotFit) {
    constexpr std::size_t MAX = PartialFile::MAX_BUFFER;
    TempDir dir;
    NewFile f = create_partial_file(dir.str(), "run");
    const std::string path = f.path();
    PartialFile p(std::move(f), "h\r\n", [] { return 0.0; });
    const std::string line = std::string(998, 'x') + "\r\n";  // 1000 bytes
    const std::size_t fit = MAX / line.size();                  // 65 lines fill it
    std::string sent = "h\r\n";
    for (std::size_t k = 0; k < fit; ++k) p.add(line);
    EXPECT_EQ(read_file(path), sent);  // 65,000 bytes gathered: all fit
    EXPECT_EQ(p.rows(), 0u);
    p.add(line);  // 66,000 would not: the 65 go first, this one waits
    for (std::size_t k = 0; k < fit; ++k) sent += line;
    EXPECT_EQ(read_file(path), sent);
    EXPECT_EQ(p.rows(), fit);
    EXPECT_TRUE(p.pending());
    // A line longer than the bound: what waits goes first, then the line.
    const std::string huge = std::string(MAX + 10, 'y') + "\r\n";
    p.add(huge);
    sent += line + huge;
    EXPECT_EQ(read_file(path), sent);
    EXPECT_FALSE(p.pending());
    EXPECT_EQ(p.rows(), fit + 2);
    p.add("z\r\n");
    p.finish();
    EXPECT_EQ(read_file(path), sent + "z\r\n");
    EXPECT_EQ(p.rows(), fit + 3);
}

// A disk that fills while the run goes: the write it cuts short is cut back
// to the last whole line, rows() counts the lines after the header that are
// on disk, the first failure is kept and nothing more is written.
TEST(PartialFiles, AWriteAFullDiskCutsShortLeavesOnlyWholeLines) {
    const std::string head = "h,x\r\n";       // 5 bytes
    const std::string line = "+1.000E-03\r\n";  // 12 bytes
    struct Case {
        const char* name;
        std::uint64_t limit;
        bool flush_each;  // every line flushed on its own, else all at once
        std::size_t rows;
        bool head_kept;
    };
    const std::vector<Case> cases{
        {"in the header", 3, false, 0, false},
        {"right after the header", 5, false, 0, true},
        {"inside the third line, one write", 5 + 2 * 12 + 7, false, 2, true},
        {"inside the third line, a write a line", 5 + 2 * 12 + 7, true, 2, true},
        {"at the end of the third line", 5 + 3 * 12, false, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        NewFile f = create_partial_file(dir.str(), "run");
        const std::string path = f.path();
        {
            double now = 0.0;
            const tamso::testing::FileSizeLimit full(c.limit);
            PartialFile p(std::move(f), head, [&] { return now; });
            for (int k = 0; k < 5; ++k) {
                p.add(line);
                if (c.flush_each) p.flush();
            }
            p.finish();
            ASSERT_TRUE(p.error());
            EXPECT_NE(p.error()->find("cannot write '" + path + "': File too large"), std::string::npos)
                << *p.error();
            EXPECT_EQ(p.rows(), c.rows);
            p.add(line);
            p.flush();
            EXPECT_EQ(p.rows(), c.rows);
        }
        std::string expected = c.head_kept ? head : "";
        for (std::size_t k = 0; k < c.rows; ++k) expected += line;
        EXPECT_EQ(read_file(path), expected);
    }
    // A file with room: every line counted.
    TempDir dir;
    PartialFile p(create_partial_file(dir.str(), "run"), head);
    for (int k = 0; k < 4; ++k) p.add(line);
    p.finish();
    EXPECT_FALSE(p.error());
    EXPECT_EQ(p.rows(), 4u);
}

TEST(ResultFiles, CsvBytes) {
    TempDir dir;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string path = dir.str("deep/er/run.csv");  // folders are created
    save_csv(path, {"V (V)", "I (A)", "note"},
             {
                 {0.001, -2.5e-7, 2.0},
                 {2, true, "a,b"},
                 {"say \"hi\"", "plain µA", nullptr},
                 {nan, inf, -inf},
                 {9.91e37, 0.0, 1e100},
                 {false, "line\nbreak", "cr\r"},
                 {""},
                 {},
             });
    EXPECT_EQ(read_file(path),
              "V (V),I (A),note\r\n"
              "+1.000000E-03,-2.500000E-07,+2.000000E+00\r\n"
              "2,True,\"a,b\"\r\n"
              "\"say \"\"hi\"\"\",plain µA,\r\n"
              "+NAN,+INF,-INF\r\n"
              "+9.910000E+37,+0.000000E+00,+1.000000E+100\r\n"
              "False,\"line\nbreak\",\"cr\r\"\r\n"
              "\"\"\r\n"
              "\r\n");

    // Header only; an existing file is replaced.
    save_csv(path, {"a", "b", "c"}, {});
    EXPECT_EQ(read_file(path), "a,b,c\r\n");
}

TEST(ResultFiles, CsvAndFolderFailuresReachTheCaller) {
    TempDir dir;
    touch(dir.str("blocker"));
    EXPECT_THROW(save_csv(dir.str("blocker/run.csv"), {"a"}, {}), Error);
    EXPECT_THROW(ensure_dir(dir.str("blocker")), Error);
    EXPECT_THROW(save_metadata_md(dir.str("blocker/run.md"), "t", {}), Error);
    EXPECT_NO_THROW(ensure_dir(""));
    EXPECT_NO_THROW(ensure_dir(dir.str()));
    ensure_dir(dir.str("x/y/z"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.str("x/y/z")));
}

TEST(ResultFiles, MetadataText) {
    // The documented example.
    EXPECT_EQ(metadata_text("Tamso I-V Vantor — I-V sweep", "2024-01-31T23:59:59.123456",
                            {MetaSection("Points", {{"Total collected", 12}})}),
              "# Tamso I-V Vantor — I-V sweep\n\nRecorded: 2024-01-31T23:59:59.123456\n\n"
              "## Points\n- **Total collected**: 12\n");
    // No sections: ends with one line end after the Recorded line.
    EXPECT_EQ(metadata_text("T", "2024-01-31T23:59:59", {}), "# T\n\nRecorded: 2024-01-31T23:59:59\n");
    // Value forms, repeated keys in a list, an empty section.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const MetaSections secs = {
        MetaSection("Values", {{"a", 0.25},
                               {"b", 2.0},
                               {"c", 1e-06},
                               {"d", 1.5e20},
                               {"e", nan},
                               {"f", std::numeric_limits<double>::infinity()},
                               {"g", true},
                               {"h", nullptr},
                               {"i", "on"},
                               {"i", -3}}),
        MetaSection("Empty", {}),
    };
    EXPECT_EQ(metadata_text("T", "R", secs),
              "# T\n\nRecorded: R\n\n## Values\n- **a**: 0.25\n- **b**: 2.0\n- **c**: 1e-06\n"
              "- **d**: 1.5e+20\n- **e**: nan\n- **f**: inf\n- **g**: True\n- **h**: None\n"
              "- **i**: on\n- **i**: -3\n\n## Empty\n");
}

TEST(ResultFiles, SectionsFromRecords) {
    Record obj = Record::object();
    obj["z"] = 1;
    obj["a"] = "x";
    const auto m = MetaSection::from_record("Map", obj);
    ASSERT_EQ(m.items.size(), 2u);
    EXPECT_EQ(m.items[0].first, "z");  // insertion order
    const auto l = MetaSection::from_record(
        "List", Record::array({Record::array({"k", 1}), Record::array({"k", 2})}));
    ASSERT_EQ(l.items.size(), 2u);
    EXPECT_EQ(l.items[1].second, 2);
    EXPECT_THROW(MetaSection::from_record("Bad", Record::array({Record::array({"k", 1}), 5})),
                 ValueError);
    EXPECT_THROW(MetaSection::from_record("Bad", Record::array({Record::array({"k", 1, 2})})),
                 ValueError);
}

TEST(ResultFiles, MetadataFileWithAndWithoutEnvironment) {
    TempDir dir;
    const std::string path = dir.str("sub/run.md");
    ambient::reset();
    save_metadata_md(path, "Title", {MetaSection("Points", {{"Total collected", 3}})});
    std::string text = read_file(path);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Recorded: ([^\n]*)\n")));
    EXPECT_TRUE(std::regex_match(m[1].str(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
    EXPECT_EQ(text, "# Title\n\nRecorded: " + m[1].str() + "\n\n## Points\n- **Total collected**: 3\n");
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), std::string::npos);  // no byte-order mark

    ambient::note_start(30.0);
    ambient::note_end(30.5);
    const MetaSections mine = {MetaSection("Points", {{"Total collected", 3}})};
    save_metadata_md(path, "Title", mine);
    EXPECT_EQ(mine.size(), 1u);  // the caller's list is unchanged
    text = read_file(path);
    const auto env = text.find("## Environment\n");
    ASSERT_NE(env, std::string::npos);
    EXPECT_GT(env, text.find("## Points"));
    EXPECT_EQ(text.substr(env),
              "## Environment\n- **temp_start_C**: 30.00\n- **temp_end_C**: 30.50\n"
              "- **temp_delta_C**: +0.50\n- **temp_stable**: true\n"
              "- **temp_source**: processor die (:SYST:TEMP?) — relative, not ambient\n");
    ambient::reset();
}

TEST(ResultFiles, IsoTimeForm) {
    for (int k = 0; k < 3; ++k) {
        const std::string s = local_iso_now();
        ASSERT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)"))) << s;
        EXPECT_EQ(s.find(".000000"), std::string::npos);
    }
}

QApplication& app() {
    static int argc = 1;
    static char name[] = "test_framework";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication a(argc, argv);
    return a;
}

TEST(Screenshot, WritesJpegOrNothing) {
    app();
    TempDir dir;
    EXPECT_FALSE(save_screenshot(nullptr, dir.str("none.jpg")));
    EXPECT_FALSE(std::filesystem::exists(dir.str("none.jpg")));

    QLabel w("a run");
    w.resize(160, 90);
    const std::string path = dir.str("shots/run.jpg");
    const auto saved = save_screenshot(&w, path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, path);
    const std::string bytes = read_file(path);
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");  // JPEG start-of-image

    QWidget empty;
    empty.resize(0, 0);
    EXPECT_FALSE(save_screenshot(&empty, dir.str("empty.jpg")));

    touch(dir.str("blocker"));
    EXPECT_FALSE(save_screenshot(&w, dir.str("blocker/run.jpg")));
}

}  // namespace
}  // namespace tamso
