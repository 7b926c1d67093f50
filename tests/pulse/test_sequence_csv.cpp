// The pulse-sequence reader on a table of files: column aliases, every
// refusal with its message, the number grammar, CSV quoting, blank rows,
// byte-order mark and line ends, undecodable bytes, the row limit, and the
// summary lines.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pulse/pulse_sequence_csv.hpp"
#include "pulse_support.hpp"

using namespace tamso;
using namespace pulsetest;

namespace {

std::string refusal(const std::string& text) {
    try {
        parse_sequence(text);
    } catch (const SequenceError& e) {
        return e.what();
    }
    return "<read>";
}

std::string file_refusal(const std::string& path) {
    try {
        parse_file(path);
    } catch (const SequenceError& e) {
        return e.what();
    }
    return "<read>";
}

std::string rows_of(int n, const std::string& row) {
    std::string s = "v,width_ms\n";
    for (int k = 0; k < n; ++k) s += row + "\n";
    return s;
}

}  // namespace

TEST(SequenceCsv, HeaderAliases) {
    struct Case {
        const char* cell;
        const char* field;  // null: names nothing
    };
    const std::vector<Case> cases = {
        {"v", "v"},          {" V ", "v"},          {"v1", "v"},          {"Amplitude", "v"},
        {"AMP", "v"},        {"v2", "v2"},          {"AMPLITUDE2", "v2"}, {"Aux", "v2"},
        {"width_ms", "width_ms"}, {"width", "width_ms"}, {"\tW_MS\u00a0", "width_ms"},
        {"interval_ms", "interval_ms"}, {"Interval", "interval_ms"}, {"gap_ms", "interval_ms"},
        {"label", "label"},  {"TAG", "label"},      {"name", "label"},
        {"Width (ms)", nullptr}, {"volts", nullptr}, {"v 1", nullptr}, {"", nullptr}, {"labels", nullptr},
        {"\u212a", nullptr},  // KELVIN SIGN: no non-ASCII letter folds into an alias
    };
    for (const auto& c : cases) {
        const auto got = _field_of(c.cell);
        if (c.field) EXPECT_EQ(got, std::optional<std::string>(c.field)) << c.cell;
        else EXPECT_FALSE(got) << c.cell;
    }
}

TEST(SequenceCsv, ReadsItemsWithWhatTheFileGave) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<Record> items;
    };
    const std::vector<Case> cases = {
        {"full columns",
         "v,width_ms,interval_ms,label\n0.8,10,50,in\n-0.4,10,50,in\n1.2,5,20,in\n",
         {{{"v", 0.8}, {"width_ms", 10.0}, {"interval_ms", 50.0}, {"label", "in"}},
          {{"v", -0.4}, {"width_ms", 10.0}, {"interval_ms", 50.0}, {"label", "in"}},
          {{"v", 1.2}, {"width_ms", 5.0}, {"interval_ms", 20.0}, {"label", "in"}}}},
        {"one column", "v\n1\n2.5\n", {{{"v", 1.0}}, {{"v", 2.5}}}},
        {"free order, other columns, unnamed column never read",
         "note,Width (ms),tag, AUX ,Amp\nhello,abc, x ,0.5,1\n", {{{"v", 1.0}, {"v2", 0.5}, {"label", "x"}}}},
        {"blank number cell leaves the field out", "v,width_ms\n1,\n2, \n", {{{"v", 1.0}}, {{"v", 2.0}}}},
        {"rightmost non-blank number wins", "v,amp\n1,2\n1,\n", {{{"v", 2.0}}, {{"v", 1.0}}}},
        {"rightmost reached label wins, even empty", "label,tag,v\na,,1\n", {{{"v", 1.0}, {"label", ""}}}},
        {"a row that does not reach the second label column", "v,label,tag\n1,a\n", {{{"v", 1.0}, {"label", "a"}}}},
        {"cells beyond the header are ignored", "v\n1,abc,def\n", {{{"v", 1.0}}}},
        {"blank rows skipped anywhere", "\n , \nv\n\n1\n,,\n2\n\n", {{{"v", 1.0}}, {{"v", 2.0}}}},
        {"no trailing line end", "v\n3", {{{"v", 3.0}}}},
        {"quoted fields: commas, doubled quotes, line ends, text after the close",
         "v,label\n1,\"a,\"\"b\"\"\nc\"x\n2,a\"b\n3, \"q\"\n",
         {{{"v", 1.0}, {"label", "a,\"b\"\ncx"}}, {{"v", 2.0}, {"label", "a\"b"}}, {{"v", 3.0}, {"label", "\"q\""}}}},
        {"quoted number", "v\n\"1.5\"\n", {{{"v", 1.5}}}},
        {"an unclosed quote runs to the end", "v,label\n1,\"abc\n2,def", {{{"v", 1.0}, {"label", "abc\n2,def"}}}},
        {"number grammar",
         "v\nnan\n-INF\n1e3\n.5\n5.\n1_000\n\u0661\u0662\n\uff11.\uff15\n\u00a0 7 \u3000\n+2E-3\n+Infinity\n-NaN\n",
         {{{"v", NAN}}, {{"v", -INFINITY}}, {{"v", 1000.0}}, {{"v", 0.5}}, {{"v", 5.0}}, {{"v", 1000.0}},
          {{"v", 12.0}}, {{"v", 1.5}}, {{"v", 7.0}}, {{"v", 0.002}}, {{"v", INFINITY}}, {{"v", NAN}}}},
        {"label text is stripped of Unicode white space", "v,name\n1,\u2003 µs pulse \u2029\n",
         {{{"v", 1.0}, {"label", "µs pulse"}}}},
    };
    for (const auto& c : cases) {
        std::vector<SequenceItem> got;
        ASSERT_NO_THROW(got = parse_sequence(c.text)) << c.what;
        ASSERT_EQ(got.size(), c.items.size()) << c.what;
        for (std::size_t k = 0; k < got.size(); ++k) {
            ASSERT_EQ(got[k].size(), c.items[k].size()) << c.what << " item " << k << ": " << got[k].dump();
            for (auto it = c.items[k].begin(); it != c.items[k].end(); ++it) {
                ASSERT_TRUE(got[k].contains(it.key())) << c.what << " " << it.key();
                const Record& g = got[k][it.key()];
                if (it->is_number() && std::isnan(it->get<double>()))
                    EXPECT_TRUE(std::isnan(g.get<double>())) << c.what;
                else
                    EXPECT_EQ(g, *it) << c.what << " item " << k << " " << it.key();
            }
        }
    }
}

TEST(SequenceCsv, Refusals) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "the file is empty"},
        {"\n\n\n", "the file is empty"},
        {" , ,\n,,\n\t\n\u3000\n", "the file is empty"},
        {"0.8\n1.0\n",
         "no amplitude column. Expected one named v or v1 or amplitude or amp; the file has '0.8'"},
        {"x, y ,,Width (ms)\n1,2,3\n",
         "no amplitude column. Expected one named v or v1 or amplitude or amp; the file has 'x', 'y', 'Width (ms)'"},
        {"it's\n1\n", "no amplitude column. Expected one named v or v1 or amplitude or amp; the file has \"it's\""},
        {"x\n", "no amplitude column. Expected one named v or v1 or amplitude or amp; the file has 'x'"},
        {"v\n", "the file has a header but no pulses"},
        {"v,label\n\n , \n", "the file has a header but no pulses"},
        {"v,width_ms\n,5\n", "row 2: no amplitude"},
        {"width_ms,v\n5\n", "row 2: no amplitude"},
        {"x, v \n1,2\n1,abc\n", "row 3, column 'v': 'abc' is not a number"},
        {"x, v \n1,2\n\n1,abc\n", "row 3, column 'v': 'abc' is not a number"},
        {"Volts,v\nabc,1\n1,2\n", "<read>"},
        {"v\n\"1,5\"\n", "row 2, column 'v': '1,5' is not a number"},
        {"v\n 1x \n", "row 2, column 'v': ' 1x ' is not a number"},
        {"v\n1__000\n", "row 2, column 'v': '1__000' is not a number"},
        {"v\n0x10\n", "row 2, column 'v': '0x10' is not a number"},
        {"v\n10ms\n", "row 2, column 'v': '10ms' is not a number"},
        {"v\n\u22121\n", "row 2, column 'v': '\u22121' is not a number"},
        {"v\n_1\n", "row 2, column 'v': '_1' is not a number"},
        {"v\n1_.5\n", "row 2, column 'v': '1_.5' is not a number"},
        {"v\n1e_3\n", "row 2, column 'v': '1e_3' is not a number"},
        {"v\n1\tx\n", "row 2, column 'v': '1\\tx' is not a number"},
        // A number past the range of a double is refused as it stands, not
        // read as an infinity; the first column that holds one is named.
        {"v\n1e400\n", "row 2, column 'v': '1e400' is not a number"},
        {"v\n0.5\n-1_0e308\n", "row 3, column 'v': '-1_0e308' is not a number"},
        {"v,width_ms\n1,1e999\n", "row 2, column 'width_ms': '1e999' is not a number"},
        {"v,label\n1,\"a\nb\"\nzz\n", "row 3, column 'v': 'zz' is not a number"},
        // A bad number comes before a missing amplitude, and the leftmost first.
        {"v,width_ms\n,abc\n", "row 2, column 'width_ms': 'abc' is not a number"},
        {" Width ,v,gap_ms\nabc,def,ghi\n", "row 2, column 'Width': 'abc' is not a number"},
        {"v\n1\n,\n2\nabc\n", "row 4, column 'v': 'abc' is not a number"},
        // Text handed in directly that is not UTF-8 is refused before it is split.
        {"v\n\xff\n", "the text is not UTF-8 (byte 0xff at offset 2: invalid start byte)"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

// The words for infinity still read as infinities (the run's level check
// refuses them later, by value), and the largest double and a number too
// small for one are read as such.
TEST(SequenceCsv, InfinityIsReadOnlyFromItsWords) {
    const auto items = parse_sequence("v,width_ms\ninf,1\n-Infinity,2\n1.7976931348623157e308,1e-400\n");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["v"].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(items[1]["v"].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(items[2]["v"].get<double>(), std::numeric_limits<double>::max());
    EXPECT_EQ(items[2]["width_ms"].get<double>(), 0.0);
}

TEST(SequenceCsv, RowLimitIsDecidedBeforeAnyRow) {
    EXPECT_EQ(parse_sequence(rows_of(static_cast<int>(MAX_ROWS), "1,5")).size(), MAX_ROWS);
    EXPECT_EQ(refusal(rows_of(static_cast<int>(MAX_ROWS) + 1, "1,5")),
              "20001 rows is more than this tab will run (20000). Split the file.");
    // Even with a bad number in the first row, and with blank rows not counted.
    std::string text = "v\nabc\n\n\n" + rows_of(static_cast<int>(MAX_ROWS), "1").substr(11);
    EXPECT_EQ(refusal(text), "20001 rows is more than this tab will run (20000). Split the file.");
    // A far larger file is counted exactly without being held as cells.
    EXPECT_EQ(refusal(rows_of(250000, "0.5,1")), "250000 rows is more than this tab will run (20000). Split the file.");
}

TEST(SequenceCsv, Files) {
    TempDir dir;
    const std::string body = "v,label\r\n0.5,µ\r\n\r\n-1,b\r\n";
    const auto plain = parse_file(dir.write("plain.csv", "v,label\n0.5,µ\n\n-1,b\n"));
    // A byte-order mark with CR LF line ends, and lone CR line ends, read the same.
    EXPECT_EQ(parse_file(dir.write("bom.csv", "\xEF\xBB\xBF" + body)), plain);
    EXPECT_EQ(parse_file(dir.write("cr.csv", "v,label\r0.5,µ\r\r-1,b\r")), plain);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0]["label"], "µ");

    // Only one mark is skipped: a second one is part of the header cell.
    EXPECT_TRUE(contains(file_refusal(dir.write("bom2.csv", "\xEF\xBB\xBF\xEF\xBB\xBFv\n1\n")), "no amplitude column"));

    // The same file saved in a single-byte code page.
    const std::string latin = dir.write("latin.csv", "v,label\n0.5,\xB5s\n");
    const std::string msg = file_refusal(latin);
    EXPECT_EQ(msg.rfind(latin + " is not UTF-8 text (", 0), 0u) << msg;
    EXPECT_TRUE(contains(msg, "0xb5")) << msg;
    EXPECT_TRUE(contains(msg, "). Save it as CSV UTF-8.")) << msg;
    for (const std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"})
        EXPECT_TRUE(contains(file_refusal(dir.write("bad.csv", "v\n1," + bad + "\n")), "is not UTF-8 text")) << bad;

    const std::string missing = dir.file("nope.csv");
    EXPECT_EQ(file_refusal(missing), "cannot read " + missing + ": No such file or directory");
    EXPECT_EQ(file_refusal(dir.path.string()), "cannot read " + dir.path.string() + ": Is a directory");
    EXPECT_EQ(file_refusal(dir.write("empty.csv", "")), "the file is empty");

    // A file beyond the row limit.
    EXPECT_EQ(file_refusal(dir.write("big.csv", rows_of(30000, "1,2"))),
              "30000 rows is more than this tab will run (20000). Split the file.");
    EXPECT_EQ(parse_file(dir.write("max.csv", rows_of(20000, "1,2"))).size(), 20000u);

    // SequenceError is a ValueError for callers that catch those.
    EXPECT_THROW(parse_file(missing), ValueError);
}

TEST(SequenceCsv, Summary) {
    auto items = parse_sequence("v,width_ms,interval_ms,label\n0.8,10,50,in\n-0.4,10,50,in\n1.2,5,20,in\n");
    EXPECT_EQ(summarise(items, 1, 100, 2),
              (std::vector<std::string>{"3 pulses, amplitude -0.4 to +1.2 V", "width 5 to 10 ms, interval 20 to 50 ms",
                                        "total run about 0.1 s"}));
    EXPECT_EQ(summarise({}, 1, 100, 2), std::vector<std::string>{"nothing loaded"});

    // The caller's defaults fill what the file left out; the total is 0.25 s (tie to even).
    items = parse_sequence("v,v2,width_ms\n0.5,,1.5\n1,0.25,\n");
    EXPECT_EQ(summarise(items, 2, 125, 2),
              (std::vector<std::string>{"2 pulses, amplitude +0.5 to +1 V", "width 1.5 to 2 ms, interval 125 to 125 ms",
                                        "total run about 0.2 s", "second channel supplied for 1 of 2 pulses, +0.25 to +0.25 V",
                                        "1 pulse(s) below the 2 ms host floor — they will come out wider than asked"}));

    std::string many = "v,interval_ms,width_ms\n";
    for (int k = 0; k < 2000; ++k) many += "1,1000," + std::to_string(k % 7) + "\n";
    EXPECT_EQ(summarise(parse_sequence(many), 1, 1, 0)[2], "total run about 2000.0 s");

    // A NaN met first stays the running extreme; one met later is passed over.
    EXPECT_EQ(summarise(parse_sequence("v\nnan\n1\n"), 1, 1, 0)[0], "2 pulses, amplitude +nan to +nan V");
    EXPECT_EQ(summarise(parse_sequence("v\n1\nnan\n3\n"), 1, 1, 0)[0], "3 pulses, amplitude +1 to +3 V");
}

// The tab keeps its rows packed: every row reads back as it was given,
// whichever columns it has and wherever a column first appears, its label
// shared with the rows of the same label, an empty label apart from none,
// and labels past the shared ones as they were too.
TEST(SequenceCsv, PackedRowsReadBackAsGiven) {
    auto row = [](double v, std::optional<double> v2, std::optional<double> w, std::optional<double> iv,
                  std::optional<std::string> label) {
        SequenceRow r;
        r.v = v;
        if ((r.has_v2 = v2.has_value())) r.v2 = *v2;
        if ((r.has_width = w.has_value())) r.width_ms = *w;
        if ((r.has_interval = iv.has_value())) r.interval_ms = *iv;
        if ((r.has_label = label.has_value())) r.label = *label;
        return r;
    };
    std::vector<SequenceRow> given{
        row(0.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
        row(-0.25, std::nullopt, std::nullopt, std::nullopt, std::string()),
        row(1.5, -0.0, std::nullopt, 50, "set"),
        row(std::nan(""), std::nullopt, 2.5, std::nullopt, "set"),
        row(1e-300, 0.125, 1e9, 0.001, "a label long enough to be kept on the heap of its own"),
        row(2, std::nullopt, std::nullopt, std::nullopt, "set"),
    };
    for (int k = 0; k < 700; ++k) given.push_back(row(k, std::nullopt, std::nullopt, std::nullopt, "p" + std::to_string(k % 400)));
    given.push_back(row(3, std::nullopt, std::nullopt, 7, "set"));
    SequenceRows packed;
    packed.reserve(3);  // fewer than come: the rows grow past it
    for (const auto& r : given) packed.push_back(r);
    ASSERT_EQ(packed.size(), given.size());
    std::size_t k = 0;
    for (const SequenceRow r : packed) {
        const SequenceRow& g = given[k];
        EXPECT_TRUE(std::bit_cast<std::uint64_t>(r.v) == std::bit_cast<std::uint64_t>(g.v)) << k;
        EXPECT_EQ(r.has_v2, g.has_v2) << k;
        EXPECT_TRUE(std::bit_cast<std::uint64_t>(r.v2) == std::bit_cast<std::uint64_t>(g.v2)) << k;
        EXPECT_EQ(r.has_width, g.has_width) << k;
        EXPECT_EQ(r.width_ms, g.width_ms) << k;
        EXPECT_EQ(r.has_interval, g.has_interval) << k;
        EXPECT_EQ(packed.has_interval(k), g.has_interval) << k;
        EXPECT_EQ(r.interval_ms, g.interval_ms) << k;
        EXPECT_EQ(r.has_label, g.has_label) << k;
        EXPECT_EQ(r.label, g.label) << k;
        EXPECT_EQ(packed.label(k), g.label) << k;
        ++k;
    }
    EXPECT_EQ(k, given.size());
}
