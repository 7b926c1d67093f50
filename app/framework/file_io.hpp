// What a finished run leaves on disk, and its names: the time-stamped stem
// shared by all files of one run, the measurement CSV and the Markdown
// metadata sidecar (with the die-temperature "Environment" section of the
// ambient record). Headless: the window screenshot is in gui_shot.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"

namespace tamso {

// The file endings of one run's files under its stem.
inline const std::vector<std::string> RESULT_SUFFIXES = {".csv", ".md", ".jpg", "_pulses.csv",
                                                         "_ppf.csv"};

// Creates path with every missing parent; nothing for an empty path or an
// existing directory. Throws Error naming the path on failure (a file in
// the way, no permission).
void ensure_dir(const std::string& path);


// name + "_" + the local time as "%Y%m%d_%H%M%S".
std::string timestamped_basename(const std::string& name);
// The same stem, made unique in `folder`: when any result file of the stem
// (RESULT_SUFFIXES) already exists there, "_2", "_3", ... is added to the
// stem, so that a second save within the same second never replaces the
// first run's files. Returns the stem only (without the folder).
std::string timestamped_basename(const std::string& name, const std::string& folder);
// `stem`, or stem + "_2", "_3", ... : the first for which no result file
// exists in `folder`.
std::string unique_stem(const std::string& folder, const std::string& stem);

// One CSV cell: a real (written "+.6E"), a whole number, a truth value
// (True/False), a text, or null (an empty field).
using CsvRow = std::vector<Record>;

// Writes the measurement CSV: UTF-8 without BOM, CR LF after every record,
// quotes only where a field holds a comma, a double quote, CR or LF. Creates
// the file's folder first; replaces an existing file; throws on any failure.
void save_csv(const std::string& filepath, const std::vector<std::string>& header,
              const std::vector<CsvRow>& rows);

// The text of one CSV cell (without quoting).
std::string csv_cell_text(const Record& cell);

// ---- Markdown metadata ------------------------------------------------------------

// The items of one section: (key, value) pairs in order, repeats allowed.
using MetaItems = std::vector<std::pair<std::string, Record>>;

// One section: "## heading", then one "- **key**: value" line per item.
struct MetaSection {
    std::string heading;
    MetaItems items;

    MetaSection() = default;
    MetaSection(std::string heading, MetaItems items)
        : heading(std::move(heading)), items(std::move(items)) {}
    // From a record: an object gives its items in insertion order; an array
    // must hold [key, value] pairs (ValueError otherwise).
    static MetaSection from_record(std::string heading, const Record& content);
};
using MetaSections = std::vector<MetaSection>;

// The text of a metadata key or value: a text unchanged, a whole number in
// decimal, a real in the shortest round-trip form (2.0, 1e-06, nan),
// True/False, None for null, lists and maps as repr_value shows them.
std::string meta_text(const Record& value);

// Writes the metadata sidecar: "# title", "", "Recorded: <local ISO time>",
// "", then per section "## heading", its items and an empty line; the
// ambient "Environment" section is appended after the caller's sections when
// the last run sampled one. Text ends with one line end after its last
// non-empty line (LF here, CR LF on Windows). Creates the folder; replaces an
// existing file; throws on any failure.
void save_metadata_md(const std::string& filepath, const std::string& title,
                      const MetaSections& sections);

// The metadata text save_metadata_md writes, for a given "Recorded" text
// (the lines joined with line feeds).
std::string metadata_text(const std::string& title, const std::string& recorded,
                          const MetaSections& sections);

// The local time now in ISO 8601 with "T", microseconds unless zero, no zone.
std::string local_iso_now();

}  // namespace tamso
