// A run's CSV written row by row.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "framework/csv_rows.hpp"

namespace tamso {
namespace {

using test::read_file;
using test::TempDir;

// Rows made one at a time as they are written give the very bytes of the
// same rows made first, across the pieces the file is written in; each row
// is asked for once, in order.
TEST(CsvRowFiles, RowsMadeOneAtATimeGiveTheBytesOfRowsMadeFirst) {
    TempDir dir;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<CsvRow> sample{{0.001, -2.5e-7, 2.0}, {2, true, "a,b"},   {"say \"hi\"", "µA", nullptr},
                                     {nan, -0.0, false},    {""},               {}};
    // Enough rows for several 64 KiB pieces.
    std::vector<CsvRow> all;
    for (std::size_t k = 0; k < 20000; ++k) all.push_back(sample[k % sample.size()]);
    const std::vector<std::string> header{"V (V)", "I (A)", "note"};
    save_csv(dir.str("whole.csv"), header, all);

    // The file can never hold more than the whole text: a writer that sends
    // a piece twice (or keeps sending what it wrote) is stopped at the first
    // row past that size instead of filling the disk.
    const std::uintmax_t whole_size = std::filesystem::file_size(dir.str("whole.csv"));
    struct Overgrown {
        std::string what;
    };
    std::vector<std::size_t> asked;
    auto f = NewFile::create(dir.str("rows.csv"));
    ASSERT_TRUE(f);
    try {
        write_csv_rows(*f, header, CsvRows(all.size(), [&](std::size_t k) {
                           const std::uintmax_t written = std::filesystem::file_size(dir.str("rows.csv"));
                           if (written > whole_size)
                               throw Overgrown{"before row " + std::to_string(k) + " the file holds " +
                                               std::to_string(written) + " bytes, more than the " +
                                               std::to_string(whole_size) + " of the whole text"};
                           asked.push_back(k);
                           return sample[k % sample.size()];
                       }));
    } catch (const Overgrown& e) {
        f->discard();
        FAIL() << e.what;
    }
    EXPECT_FALSE(f->is_open());
    EXPECT_EQ(read_file(dir.str("rows.csv")), read_file(dir.str("whole.csv")));
    ASSERT_EQ(asked.size(), all.size());
    for (std::size_t k = 0; k < asked.size(); ++k) ASSERT_EQ(asked[k], k);

    // No rows: the header alone.
    auto empty = NewFile::create(dir.str("empty.csv"));
    ASSERT_TRUE(empty);
    write_csv_rows(*empty, {"a", "b"}, CsvRows());
    EXPECT_EQ(read_file(dir.str("empty.csv")), "a,b\r\n");
}

}  // namespace
}  // namespace tamso
