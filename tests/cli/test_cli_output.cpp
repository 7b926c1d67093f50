// The collecting reporter, the points CSV, the sidecar's name and contents.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include "cli/cli_defaults.hpp"
#include "cli/cli_output.hpp"
#include "cli_support.hpp"
#include "file_size_limit.hpp"

using namespace tamso;
using clitest::contains;
using clitest::read_file;
using clitest::TempDir;

namespace {

// Handing write_csv a stream lets a test compare the exact bytes, line ends included, without
// reading a file back.
std::string csv_of(const std::vector<PointRecord>& points) {
    std::ostringstream out;
    write_csv("", points, &out);
    return out.str();
}

// Keeps every event as "kind: text".
using Recording = tamso::test::RecordingReporter;

// NaN compares unequal to itself, so the tests below compare the text it is written as, not the
// number.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The collector stands between a run and the real reporter. It keeps points and errors for saving
// later, and still forwards each event to inner, in the order it came.
TEST(CollectingReporter, HoldsPointsAndErrorsAndPassesEverythingOn) {
    Recording inner;
    CollectingReporter rep(inner);
    rep.sweep_started(0);
    rep.point({{"idx", 0}, {"i", 1e-9}});
    rep.progress(1, 2);
    rep.error("bad");
    rep.info("note");
    // This has to be an ASSERT, because the next line indexes the first point and would reach past
    // the end if none had been kept.
    ASSERT_EQ(rep.points.size(), 1u);
    EXPECT_EQ(rep.points[0]["idx"], 0);
    EXPECT_EQ(rep.errors, std::vector<std::string>{"bad"});
    EXPECT_EQ(inner.events, (std::vector<std::string>{"sweep: 0", "point: {\"idx\":0,\"i\":1e-09}",
                                                      "progress: 1/2", "error: bad", "info: note"}));
}

TEST(PointsCsv, ColumnsLeadWithThePreferredNamesOfTheFirstPoint) {
    // The point's keys already stand in the preferred order here, so the header repeats them. The
    // next two cases shuffle the keys to show the reordering.
    EXPECT_EQ(csv_of({{{"sweep", 0}, {"idx", 0}, {"v_set", 0.1}, {"v_mon", 0.1}, {"i", 1.5e-9}}}),
              "sweep,idx,v_set,v_mon,i\n0,0,0.100000000,0.100000000,1.500000000000e-09\n");
    // Preferred names move to the front and the rest keep the point's own order: phase, idx, n,
    // cycle, v_mon, i, g becomes idx, v_mon, i, followed by phase, n, cycle, g.
    EXPECT_EQ(clitest::lines_of(csv_of({{{"phase", "pot"}, {"idx", 0}, {"n", 1}, {"cycle", 0},
                                         {"v_mon", 0.1}, {"i", 1e-6}, {"g", 1e-5}}}))[0],
              "idx,v_mon,i,phase,n,cycle,g");
    EXPECT_EQ(clitest::lines_of(csv_of({{{"dt", 0.1}, {"t", 0.0}, {"level", 1.0}, {"i", 0.0}}}))[0],
              "t,i,dt,level");
    // Keys that only later points have are not written.
    EXPECT_EQ(csv_of({{{"idx", 0}}, {{"idx", 1}, {"extra", 2}}}), "idx\n0\n1\n");
    // With no points there is no first point to take columns from, so the result is an empty
    // header line. save_outputs avoids leaving such a file, as ThePathKeepsNoFileThatIsNoCsv
    // checks.
    EXPECT_EQ(csv_of({}), "\n");
}

// The column name picks the format before the kind of the value does. Nine fixed decimals would
// turn 2.5e-10 A into 0.000000000, so current and conductance columns use an exponent with twelve
// decimals.
TEST(PointsCsv, CurrentsAndConductancesKeepTheirSmallValues) {
    // Every current and conductance in exponent form; sub-nanoampere values
    // do not collapse to zero.
    std::string endurance = csv_of({{{"cycle", 0}, {"i_lrs", 2.5e-10}, {"i_hrs", -1.5e-9},
                                     {"g_lrs", 2.5e-10}, {"g_hrs", 0.0}}});
    EXPECT_EQ(endurance,
              "cycle,i_lrs,i_hrs,g_lrs,g_hrs\n"
              "0,2.500000000000e-10,-1.500000000000e-09,2.500000000000e-10,0.000000000000e+00\n");
    // The integer 2 under g comes out as 2.000000000000e+00, while the integer 3 under idx stays
    // plain, since idx is not a conductance column.
    std::string fet = csv_of({{{"idx", 3}, {"vds_set", 0.5}, {"ids", 1.5e-9}, {"ig", 3e-13}, {"g", 2}}});
    EXPECT_EQ(clitest::lines_of(fet)[1],
              "3,0.500000000,1.500000000000e-09,3.000000000000e-13,2.000000000000e+00");
    // Other reals with nine fixed decimals, correctly rounded.
    EXPECT_EQ(csv_cell("v_mon", 12.3456789012345), "12.345678901");
    // The sign of a negative zero is kept. The next case arrives at the same text by rounding:
    // -1e-12 has nothing left within nine decimals except its minus sign.
    EXPECT_EQ(csv_cell("v_mon", -0.0), "-0.000000000");
    EXPECT_EQ(csv_cell("t", -1e-12), "-0.000000000");
    EXPECT_EQ(csv_cell("i", -0.0123), "-1.230000000000e-02");
    EXPECT_EQ(csv_cell("i", 3), "3.000000000000e+00");
    EXPECT_EQ(csv_cell("i", kNaN), "nan");
    EXPECT_EQ(csv_cell("g", kNaN), "nan");
    EXPECT_EQ(csv_cell("v_mon", std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(csv_cell("idx", -4), "-4");
    // Outside the current and conductance columns the kind of the value decides: the integer -4
    // above is written plain, but the real 4.0 gets nine decimals even under idx.
    EXPECT_EQ(csv_cell("idx", 4.0), "4.000000000");
    EXPECT_EQ(csv_cell("flag", true), "True");
    // A column that is not a current, though its name starts with i.
    EXPECT_EQ(csv_cell("idx2", 1e-10), "0.000000000");
}

// A comma, a double quote or a line feed inside a text would split the cell or the row, so such a
// text is wrapped in quotes. Other texts are written bare, and a null becomes the word None.
TEST(PointsCsv, TextCellsAreQuotedWhereTheLineWouldBreak) {
    EXPECT_EQ(csv_cell("label", "set"), "set");
    EXPECT_EQ(csv_cell("label", ""), "");
    EXPECT_EQ(csv_cell("label", nullptr), "None");
    EXPECT_EQ(csv_cell("label", "a,b"), "\"a,b\"");
    // Quotes inside a quoted cell are doubled, so say "hi" gains one pair around the whole text
    // and one extra quote beside each inner one.
    EXPECT_EQ(csv_cell("label", "say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csv_cell("label", "two\nlines"), "\"two\nlines\"");
    std::string csv = csv_of({{{"idx", 0}, {"label", "a,b"}}, {{"idx", 1}, {"label", nullptr}}});
    EXPECT_EQ(csv, "idx,label\n0,\"a,b\"\n1,None\n");
}

// write_csv serves as the reference here, as its own bytes are pinned by the tests above. A change
// to the format has to reach both writers or this test fails.
TEST(PointsCsv, ATableOfPointsWritesTheSameBytesAsTheRecords) {
    // The cases aim at where a column-wise table could drift from separate records: no points, a
    // column that changes kind between rows (null, then true), a key that first appears later, and
    // keys in another order. In the last case cells must be matched by name, so the second row
    // holds 4 under b and 3.0 under a.
    const std::vector<std::vector<PointRecord>> cases = {
        {},
        {{{"sweep", 0}, {"idx", 0}, {"v_set", 0.1}, {"v_mon", -0.0}, {"i", 1.5e-9}},
         {{"sweep", 1}, {"idx", 1}, {"v_set", 0.2}, {"v_mon", kNaN}, {"i", 3}}},
        {{{"phase", "pot"}, {"idx", 0}, {"g", 1e-5}, {"label", nullptr}},
         {{"phase", "a,b"}, {"idx", 1}, {"g", 2e-5}, {"label", true}, {"later", 1}}},
        {{{"b", 1}, {"a", 2.0}}, {{"a", 3.0}, {"b", 4}}},  // the second point's keys in another order
    };
    for (const auto& points : cases) {
        PointTable table;
        for (const auto& pt : points) table.append(pt);
        std::ostringstream out;
        write_table_csv("", table, &out);
        EXPECT_EQ(out.str(), csv_of(points));
    }
    // A point that lacks a column fails the same way, after the lines before it.
    const std::vector<PointRecord> gap = {{{"idx", 0}, {"t", 0.0}}, {{"idx", 1}}};
    // append accepts the point that lacks t; the gap is reported when the table is written. Both
    // writers count points from zero, so the second point is named "point 1".
    PointTable table;
    for (const auto& pt : gap) table.append(pt);
    // Each writer gets its own stream, so the text produced before the exception can be compared
    // afterwards.
    std::ostringstream from_table, from_records;
    std::string table_error, records_error;
    try {
        write_table_csv("", table, &from_table);
    } catch (const Error& e) {
        table_error = e.what();
    }
    try {
        write_csv("", gap, &from_records);
    } catch (const Error& e) {
        records_error = e.what();
    }
    // If a writer did not throw, its error text would still be empty and this comparison, or the
    // one after it, would fail. That is why the try blocks need no failure call of their own.
    EXPECT_EQ(table_error, "point 1 has no 't'");
    EXPECT_EQ(table_error, records_error);
    // Both streams keep what was written before the gap, so the partial output has to match as
    // well as the message.
    EXPECT_EQ(from_table.str(), from_records.str());
}

TEST(PointsCsv, FileIsWrittenWithLineFeedsAndFailsLoudly) {
    TempDir dir;
    write_csv(dir.str("p.csv"), {{{"idx", 0}, {"i", 1.0}}});
    EXPECT_EQ(read_file(dir.str("p.csv")), "idx,i\n0,1.000000000000e+00\n");
    // The point list is empty, so the error comes from the path itself: missing parent folders are
    // not created.
    EXPECT_THROW(write_csv(dir.str("no/such/folder/p.csv"), {}), Error);
}

TEST(Sidecar, NameReplacesTheExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"out.csv", "out.md"},     {"data", "data.md"},   {"run.final.csv", "run.final.md"},
        {"dir.x/points", "dir.x/points.md"}, {"x.", "x.md"}, {".csv", ".csv.md"},
        {"a\\b.c\\d", "a\\b.c\\d.md"}, {"..csv", "..csv.md"}, {"dir/.hidden.csv", "dir/.hidden.md"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(metadata_path(in), out) << in;
}

// Reals turn into short text, while integers and booleans come back as values of their own kind,
// which is why those two are compared with 1 and true and not with strings.
TEST(Sidecar, ParameterValuesAsShown) {
    EXPECT_EQ(_fmt(0.001), "0.001");
    EXPECT_EQ(_fmt(1e-06), "1e-06");
    EXPECT_EQ(_fmt(1.0), "1");
    EXPECT_EQ(_fmt(-1.0), "-1");
    EXPECT_EQ(_fmt(2.5e6), "2.5e+06");
    EXPECT_EQ(_fmt(kNaN), "nan");
    EXPECT_EQ(_fmt(1), 1);
    EXPECT_EQ(_fmt(true), true);
    // Twelve entries is the longest list passed through unchanged. One more and the whole list is
    // replaced by its count, which keeps a long list from filling a line of the sidecar.
    Record twelve = Record::array(), thirteen = Record::array();
    for (int k = 0; k < 12; ++k) twelve.push_back(0.5);
    thirteen = twelve;
    thirteen.push_back(0.5);
    EXPECT_EQ(_fmt(twelve), twelve);
    EXPECT_EQ(_fmt(thirteen), "[13 items]");
}

TEST(SaveOutputs, CsvAndSidecarOrStandardOutput) {
    TempDir dir;
    Recording inner;
    CollectingReporter rep(inner);
    rep.point({{"sweep", 0}, {"idx", 0}, {"v_set", 0.0}, {"v_mon", 0.0}, {"i", 0.0}});
    rep.error("first");
    rep.error("second");
    RunControl ctl;
    // Aborting and the two errors above do not stop the saving. They show up in the sidecar's
    // Points section as aborted: true and errors: 2.
    ctl.abort();
    RunParams p = IV_DEFAULTS->copy();
    // This key is not in the iv table and is added last, yet it must appear between v_stop and
    // wait_ms in the sidecar, because parameters are sorted by name there.
    p["vgs_list"] = Record::array({0.0, 0.5, 1.0});
    MetaSections own{MetaSection("Voltage reached", {{"summary", "all points reached their commanded voltage"}}),
                     MetaSection("Warnings", {{"n", "none"}})};

    // Neither --csv nor --json: the CSV on the output stream, nothing else.
    std::ostringstream out;
    save_outputs(Record{{"json", false}}, rep, ctl, "I-V sweep", p, own, out);
    EXPECT_EQ(out.str(), "sweep,idx,v_set,v_mon,i\n0,0,0.000000000,0.000000000,0.000000000000e+00\n");
    // --json alone: nothing.
    std::ostringstream quiet;
    save_outputs(Record{{"json", true}}, rep, ctl, "I-V sweep", p, own, quiet);
    EXPECT_TRUE(quiet.str().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));

    // The name has two dots so that the sidecar check also proves that just the last extension is
    // replaced, giving run.final.md.
    const std::string csv = dir.str("run.final.csv");
    std::ostringstream none;
    save_outputs(Record{{"json", false}, {"csv", csv}}, rep, ctl, "I-V sweep", p, own, none);
    EXPECT_TRUE(none.str().empty());
    EXPECT_TRUE(std::filesystem::exists(csv));
    const std::string md = read_file(dir.str("run.final.md"));
    // The time after "Recorded: " changes with each run, so only the start of the text is
    // compared. rfind with position 0 can match nowhere but at the beginning.
    EXPECT_EQ(md.rfind("# Tamso I-V Vantor \u2014 I-V sweep\n\nRecorded: ", 0), 0u) << md;
    // Parameters in ascending key order, each value through _fmt.
    EXPECT_TRUE(contains(md, "## Parameters\n- **autozero**: True\n- **channel**: 1\n- **compliance**: 0.001\n"
                             "- **n_sweeps**: 1\n- **neg_compliance**: None\n- **nplc**: 1\n- **range**: 1e-06\n"
                             "- **settle_ms**: 0\n- **sweep_type**: single\n- **v_start**: 0\n"
                             "- **v_step**: 0.1\n- **v_stop**: 1\n- **vgs_list**: [0.0, 0.5, 1.0]\n"
                             "- **wait_ms**: 0\n\n"))
        << md;
    EXPECT_TRUE(contains(md, "## Points\n- **Total collected**: 1\n- **aborted**: true\n- **errors**: 2\n\n"));
    EXPECT_TRUE(contains(md, "## Voltage reached\n- **summary**: all points reached their commanded voltage\n\n"
                             "## Warnings\n- **n**: none\n"));
    // The list must match exactly, so the two saves without a path reported nothing, and the CSV
    // is announced before the sidecar.
    EXPECT_EQ(inner.infos, (std::vector<std::string>{"wrote 1 points to " + csv, "wrote " + dir.str("run.final.md")}));
}

TEST(SaveOutputs, ASidecarThatCannotBeWrittenIsAnErrorAndTheCsvStays) {
    TempDir dir;
    // A folder cannot be opened as a file for writing, so this makes the sidecar fail while the
    // CSV beside it can still be written.
    std::filesystem::create_directories(dir.str("blocked.md"));  // a folder where the sidecar goes
    Recording inner;
    CollectingReporter rep(inner);
    rep.point({{"idx", 0}, {"i", 1.0}});
    RunControl ctl;
    std::ostringstream out;
    save_outputs(Record{{"json", false}, {"csv", dir.str("blocked.csv")}}, rep, ctl, "I-t",
                 IT_DEFAULTS->copy(), {}, out);
    EXPECT_EQ(read_file(dir.str("blocked.csv")), "idx,i\n0,1.000000000000e+00\n");
    // The failure goes through the reporter and save_outputs returns normally, so a caller learns
    // of a lost sidecar from the error list and not from an exception.
    ASSERT_EQ(rep.errors.size(), 1u);
    EXPECT_EQ(rep.errors[0].rfind("metadata not saved (", 0), 0u);
    EXPECT_TRUE(contains(rep.errors[0], "); the CSV is still there"));
    EXPECT_EQ(inner.infos, std::vector<std::string>{"wrote 1 points to " + dir.str("blocked.csv")});

    // A CSV that cannot be written leaves save_outputs as a failure.
    EXPECT_THROW(save_outputs(Record{{"json", false}, {"csv", dir.str("nope/x.csv")}}, rep, ctl, "I-t",
                              IT_DEFAULTS->copy(), {}, out),
                 Error);
}

// The requested path holds a CSV that reads back, or what stood there
// before: a run without a point has no columns to head one, so nothing is
// made at a fresh path and an earlier file is left as it was; a write that
// a full disk cuts short does the same (a command's partial file keeps the
// points).
TEST(SaveOutputs, ThePathKeepsNoFileThatIsNoCsv) {
    // One RunControl and one output stream serve the whole test, but each part gets its own
    // reporter, so the error counts and info lists do not add up across cases.
    TempDir dir;
    RunControl ctl;
    std::ostringstream out;
    const std::string fresh = dir.str("fresh.csv"), earlier = dir.str("earlier.csv");
    const std::string earlier_text = "idx,i\n0,1.000000000000e+00\n";
    clitest::write_file(earlier, earlier_text);
    for (const std::string& csv : {fresh, earlier}) {
        SCOPED_TRACE(csv);
        Recording inner;
        CollectingReporter rep(inner);
        const bool made = csv == fresh;
        rep.error("No response to: :MEAS1?");
        save_outputs(Record{{"json", false}, {"csv", csv}}, rep, ctl, "I-t", IT_DEFAULTS->copy(), {}, out);
        if (made)
            EXPECT_FALSE(std::filesystem::exists(csv));
        else
            EXPECT_EQ(read_file(csv), earlier_text);
        const std::string md = metadata_path(csv);
        EXPECT_EQ(inner.infos, (std::vector<std::string>{"the run has no points: no CSV written to " + csv +
                                                             (made ? "" : "; the earlier file there is left as it was"),
                                                         "wrote " + md}));
        // The sidecar is written even when there is no CSV, so a run that failed before its first
        // point still leaves a record of its parameters and its error count.
        EXPECT_TRUE(contains(read_file(md), "## Points\n- **Total collected**: 0\n- **aborted**: false\n"
                                            "- **errors**: 1\n"));
    }

    // What took the claimed file's place during the run is no file the
    // command made, and is never removed: a link (to a file of someone's),
    // a pipe.
    const std::string target = dir.str("target.txt");
    clitest::write_file(target, "keep me\n");
    const std::string linked = dir.str("linked.csv"), piped = dir.str("piped.csv");
    std::filesystem::create_symlink(target, linked);
    // Opening a pipe for writing blocks until something reads from it. A save without points must
    // therefore leave the path unopened, or this test would hang.
    ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
    for (const std::string& csv : {linked, piped}) {
        SCOPED_TRACE(csv);
        Recording inner;
        CollectingReporter rep(inner);
        save_outputs(Record{{"json", false}, {"csv", csv}}, rep, ctl, "I-t", IT_DEFAULTS->copy(), {}, out);
        // symlink_status looks at the link itself. Plain exists would follow it and report on the
        // target instead.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(csv)));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(linked));
    EXPECT_TRUE(std::filesystem::is_fifo(piped));
    EXPECT_EQ(read_file(target), "keep me\n");

    // A disk that fills part-way through the CSV.
    Recording inner;
    CollectingReporter rep(inner);
    // Each row takes at least 45 characters, so 200 rows come to more than 9000 and the write
    // breaks off well before the end under the limit of 1000.
    for (int k = 0; k < 200; ++k) rep.point({{"idx", k}, {"t", 0.05 * k}, {"v_mon", 0.1}, {"i", 1e-9 * k}});
    const std::string full = dir.str("full.csv");
    {
        // The limit lasts for the enclosing braces alone. The save at the end of the test needs it
        // lifted.
        const tamso::testing::FileSizeLimit limit(1000);
        EXPECT_THROW(save_outputs(Record{{"json", false}, {"csv", full}}, rep, ctl, "I-t", IT_DEFAULTS->copy(), {},
                                  out),
                     Error);
        // An earlier file stays whole.
        EXPECT_THROW(save_outputs(Record{{"json", false}, {"csv", earlier}}, rep, ctl, "I-t", IT_DEFAULTS->copy(),
                                  {}, out),
                     Error);
    }
    EXPECT_FALSE(std::filesystem::exists(full));
    // The exception leaves save_outputs before the sidecar is made, so no description is left of a
    // CSV that does not exist.
    EXPECT_FALSE(std::filesystem::exists(metadata_path(full)));
    EXPECT_EQ(read_file(earlier), earlier_text);
    // Two saves failed on the same reporter, but just the second had an earlier file at its path,
    // so the message must appear exactly once.
    EXPECT_EQ(std::count(rep.errors.begin(), rep.errors.end(), "the earlier file at " + earlier + " is left as it was"),
              1)
        << ::testing::PrintToString(rep.errors);
    EXPECT_TRUE(inner.infos.empty());
    // A file name containing .new- would be a leftover of an interrupted write, so none may remain
    // in the folder after the failed saves.
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
    // The same points on a disk with room: the whole file.
    save_outputs(Record{{"json", false}, {"csv", full}}, rep, ctl, "I-t", IT_DEFAULTS->copy(), {}, out);
    std::ostringstream whole;
    // The reporter's points go straight to the table writer, so the file must equal a fresh
    // rendering of the 200 points, which the two failed saves left intact.
    write_table_csv("", rep.points, &whole);
    EXPECT_EQ(read_file(full), whole.str());
}
