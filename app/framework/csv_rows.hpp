// A run's CSV written row by row: each row made from the run's own points
// as it goes to the file, so that a long run never has all its rows built
// at once. The bytes are those of write_csv for the same rows.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/file_io.hpp"

namespace tamso {

// The rows of a CSV: row(k) for k = 0 .. count - 1, asked for once each, in
// order.
struct CsvRows {
    std::size_t count = 0;
    std::function<CsvRow(std::size_t k)> row;

    CsvRows() = default;
    CsvRows(std::size_t count, std::function<CsvRow(std::size_t k)> row) : count(count), row(std::move(row)) {}
    // Rows already made, read in place (the list must outlive the write).
    CsvRows(const std::vector<CsvRow>& rows)  // NOLINT: a list of rows converts
        : count(rows.size()), row([&rows](std::size_t k) { return rows[k]; }) {}
};

// The rows of `points` (anything with size() and [k]), each made by `to_row`
// from its point as it is written. `points` must outlive the write.
template <class Points, class ToRow>
CsvRows csv_rows_of(const Points& points, ToRow to_row) {
    return CsvRows(points.size(), [&points, to_row](std::size_t k) { return to_row(points[k]); });
}

// The CSV (as write_csv writes it) into a new file, row by row, in pieces
// of about 64 KiB; the file is closed at the end. Throws Error naming the file.
void write_csv_rows(NewFile& file, const std::vector<std::string>& header, const CsvRows& rows);

}  // namespace tamso
