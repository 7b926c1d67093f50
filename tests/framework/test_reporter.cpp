// The console reporter and its point line.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "core/errors.hpp"
#include "framework/measure_core.hpp"

namespace tamso {
namespace {

// Builds a record one key at a time, so the keys go in as listed and a key given twice keeps its
// last value.
PointRecord rec(std::initializer_list<std::pair<const char*, Record>> kv) {
    PointRecord r = PointRecord::object();
    for (const auto& [k, v] : kv) r[k] = v;
    return r;
}

// A null value drops its field, so a record of nothing but nulls reads like an empty one. A value
// of the wrong type for its column loses the column and falls back to key=value, while an integer
// is still taken where a real is expected.
TEST(ConsoleReporter, FormatPointTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The expected line is exact, padding and the two leading spaces included: dt -0.00123 is
    // rounded to -0.0012 and filled to nine characters, as is -inf.
    struct Case {
        PointRecord pt;
        std::string line;
    } cases[] = {
        // Table order, not the record's order.
        {rec({{"v_mon", 0.49987}, {"i", 1.2345678e-6}, {"sweep", 0}, {"idx", 3}, {"v_set", 0.5}}),
         "  [    3]  sweep 0  V_set   +0.5000  V_mon   +0.4999  I +1.234568e-06"},
        // Keys outside the table follow in the record's order, in plain form.
        {rec({{"vgs_idx", 0}, {"vgs", 1.0}, {"idx", 2}, {"vds_set", 0.5}, {"vgs_mon", 1.0001},
              {"vds_mon", 0.4998}, {"ids", 0.00015}, {"ig", -2e-11}}),
         "  [    2]  Vds  +0.5000  Vgs_mon  +1.0001  Vds_mon  +0.4998  vgs_idx=0  vgs=1.0  "
         "ids=0.00015  ig=-2e-11"},
        {rec({{"cycle", 2}, {"phase", "LTP"}, {"n", 7}, {"label", "p1"}, {"level", 0.5}}),
         "  cycle 2  LTP  n 7  p1  level 0.5"},
        {rec({{"t", 1.5}, {"dt", -0.00123}, {"vgs_set", -1.0}, {"v_req", 3}, {"g", 1e-5}}),
         "  t    1.500s  dt   -0.0012  Vgs  -1.0000  V_req   +3.0000  G +1.0000e-05"},
        {rec({{"v_set", 2}}), "  V_set   +2.0000"},                   // integer in a fixed field
        {rec({{"idx", 3.0}}), "  idx=3.0"},                            // real in the index field
        {rec({{"t", "abc"}}), "  t=abc"},                              // text in a number field
        {rec({{"i", nan}, {"dt", -inf}, {"t", inf}}), "  t      infs  dt      -inf  I          +nan"},
        {rec({{"ok", true}, {"list", Record::array({0.0, 0.5})}, {"big", 1e16}}),
         "  ok=True  list=[0.0, 0.5]  big=1e+16"},
        {rec({{"v_set", nullptr}, {"other", nullptr}}), "  (no fields)"},
        {PointRecord::object(), "  (no fields)"},
    };
    // The cases carry no name, so a mismatch prints the record itself.
    for (const auto& c : cases) EXPECT_EQ(ConsoleReporter::format_point(c.pt), c.line) << c.pt.dump();
}

// Progress leaves no trace even when not quiet. Quiet drops the sweep and point lines but still
// lets errors and infos through.
TEST(ConsoleReporter, LinesAndQuietMode) {
    std::ostringstream out;
    ConsoleReporter loud(false, &out);
    loud.sweep_started(2);
    loud.point(rec({{"idx", 1}}));
    loud.progress(1, 10);
    loud.error("ValueError: x\nTraceback\n");
    loud.info("hello");
    // The blank line comes from the error text, which already ends in a newline and is given
    // another.
    EXPECT_EQ(out.str(), "-- sweep 2 --\n  [    1]\nERROR: ValueError: x\nTraceback\n\ninfo: hello\n");

    std::ostringstream q;
    ConsoleReporter quiet(true, &q);
    quiet.sweep_started(0);
    quiet.point(rec({{"idx", 1}}));
    quiet.progress(5, 9);
    quiet.error("bad");
    quiet.info("note");
    EXPECT_EQ(q.str(), "ERROR: bad\ninfo: note\n");

    ConsoleReporter dflt;
    EXPECT_EQ(dflt.stream, &std::cerr);
    EXPECT_FALSE(dflt.quiet);
    // The table's order is the order of the columns in a point line, so its two ends are pinned
    // here.
    EXPECT_EQ(std::string(ConsoleReporter::FIELDS.front().key), "idx");
    EXPECT_EQ(std::string(ConsoleReporter::FIELDS.back().format), "G {:+11.4e}");
}

TEST(ConsoleReporter, FailingStreamSurfaces) {
    std::ostringstream bad;
    // With badbit set by hand, each write to the stream fails without needing a real broken
    // device.
    bad.setstate(std::ios::badbit);
    ConsoleReporter r(false, &bad);
    EXPECT_THROW(r.info("x"), Error);
    ConsoleReporter rq(true, &bad);
    EXPECT_NO_THROW(rq.point(rec({{"idx", 1}})));  // quiet: nothing written
}

}  // namespace
}  // namespace tamso
