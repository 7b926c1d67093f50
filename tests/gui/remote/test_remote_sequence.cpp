// The remote sequence file: its text, that the sequence reader gives back
// the same pulses, and that a second file never takes the first one's name.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gui/remote/remote_sequence.hpp"
#include "gui_support.hpp"
#include "pulse/pulse_sequence_csv.hpp"

using namespace tamso;
using namespace tamso::testing;
namespace rr = tamso::remote_runner;

namespace {

TEST(RemoteSequenceFile, TextHasTheColumnsTheItemsUseInFixedOrder) {
    const std::vector<std::pair<std::vector<Record>, std::string>> cases{
        {{{{"v", 1.0}}, {{"v", -0.5}}}, "v\r\n1.0\r\n-0.5\r\n"},
        {{}, "v\r\n"},
        {{{{"v", 1}, {"v2", 0.00001}}, {{"v", 0.0001}}}, "v,v2\r\n1.0,1e-05\r\n0.0001,\r\n"},
        {{{{"label", "a"}, {"interval_ms", 100}, {"width_ms", 10}, {"v", 2}}},
         "v,width_ms,interval_ms,label\r\n2.0,10.0,100.0,a\r\n"},
        {{{{"v", 1}, {"label", "x, \"y\""}}, {{"v", 2}, {"label", ""}}}, "v,label\r\n1.0,\"x, \"\"y\"\"\"\r\n2.0,\r\n"},
        {{{{"v", -0.0}, {"width_ms", 1e16}}}, "v,width_ms\r\n-0.0,1e+16\r\n"},
    };
    for (const auto& [items, want] : cases) EXPECT_EQ(rr::sequence_csv_text(items), want) << Record(items).dump();
}

TEST(RemoteSequenceFile, TheReaderGivesBackTheSamePulses) {
    const std::vector<Record> items{
        {{"v", 0.1 + 0.2}, {"width_ms", 10}, {"label", "comma, inside"}},
        {{"v", -1.5}, {"v2", 0.25}, {"interval_ms", 12.5}, {"label", "say \"hi\""}},
        {{"v", 1e-06}, {"label", "line\nbreak"}},
        {{"v", 2}, {"label", "carriage\rreturn"}},
        {{"v", 3}, {"label", "  측정 — µ  "}},
        {{"v", 4}, {"label", ""}},
        {{"v", 5}},
    };
    const auto back = parse_sequence(rr::sequence_csv_text(items));
    ASSERT_EQ(back.size(), items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        SCOPED_TRACE(k);
        for (const char* key : {"v", "v2", "width_ms", "interval_ms"}) {
            ASSERT_EQ(back[k].contains(key), items[k].contains(key)) << key;
            if (items[k].contains(key)) {
                EXPECT_EQ(back[k].at(key).get<double>(), items[k].at(key).get<double>());
            }
        }
    }
    // Labels come back trimmed; an empty one is none.
    EXPECT_EQ(back[0].at("label"), "comma, inside");
    EXPECT_EQ(back[1].at("label"), "say \"hi\"");
    EXPECT_EQ(back[2].at("label"), "line\nbreak");
    // The reader reads every CR LF and lone CR as one line end, quoted or not.
    EXPECT_EQ(back[3].at("label"), "carriage\nreturn");
    EXPECT_EQ(back[4].at("label"), "측정 — µ");
    // An empty label is no label (the reader keeps it as empty text).
    EXPECT_EQ(back[5].value("label", std::string()), "");
}

TEST(RemoteSequenceFile, WrittenFilesAreNewAndNeverReplaceAnEarlierOne) {
    TempDir dir;
    const std::string folder = dir.str("a/b");  // made with its parents
    const std::vector<Record> first{{{"v", 1.0}}};
    const std::vector<Record> second{{{"v", 2.0}}};
    const std::string p1 = rr::write_sequence(folder, first);
    const std::string p2 = rr::write_sequence(folder + "/", second);
    EXPECT_NE(p1, p2);
    EXPECT_EQ(fs::path(p1).parent_path(), fs::path(folder));
    const std::string name = fs::path(p1).filename().string();
    EXPECT_EQ(name.rfind("remote_sequence_", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("remote_sequence_20261216_221530.csv").size()) << name;
    EXPECT_EQ(read_file(p1), "v\r\n1.0\r\n");
    EXPECT_EQ(read_file(p2), "v\r\n2.0\r\n");
    // Each loads as a sequence file.
    EXPECT_EQ(parse_file(p2).size(), 1u);
}

TEST(RemoteSequenceFile, ANameTakenInTheSameSecondMovesTheStemOn) {
    TempDir dir;
    // The plain names of the next minute are all taken, each by a file a
    // finished run may name: the write takes the _2 of its own second.
    std::set<std::string> taken;
    const auto now = std::chrono::system_clock::now();
    for (int s = -1; s < 60; ++s) {
        const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
        const std::string stem = std::string("remote_sequence_") + buf;
        write_file(dir.path() / (stem + ".csv"), "kept");
        taken.insert(stem);
    }
    const std::string p = rr::write_sequence(dir.str(), {{{"v", 1.0}}});
    const std::string stem = fs::path(p).stem().string();
    ASSERT_GT(stem.size(), 2u);
    EXPECT_EQ(stem.substr(stem.size() - 2), "_2") << stem;
    EXPECT_TRUE(taken.count(stem.substr(0, stem.size() - 2))) << stem;
    for (const auto& t : taken) EXPECT_EQ(read_file(dir.path() / (t + ".csv")), "kept");
}

TEST(RemoteSequenceFile, AFolderThatCannotBeMadeRaises) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    EXPECT_ANY_THROW(rr::write_sequence(dir.str("file/sub"), {{{"v", 1.0}}}));
}

}  // namespace
