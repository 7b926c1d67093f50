// What a run leaves on disk, and its names: the time-stamped stem shared by
// all files of one run, the measurement CSV and the Markdown metadata
// sidecar (with the die-temperature "Environment" section of the ambient
// record), the check of a save folder, the files made new under one stem,
// and the partial file that holds a run's points while it runs. Headless:
// the window screenshot is in gui_shot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.hpp"

namespace tamso {

// The ending of the file that holds a run's points while it runs (and
// after a crash, until the user deals with it).
inline constexpr char PARTIAL_SUFFIX[] = ".partial.csv";

// The file endings of one run's files under its stem.
inline const std::vector<std::string> RESULT_SUFFIXES = {".csv", ".md", ".jpg", "_pulses.csv",
                                                         "_ppf.csv", PARTIAL_SUFFIX};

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
// is in `folder` in any form (a file, a folder, a link, a dangling link).
// `own`, a file name in the folder, counts as free (a run's own partial
// file, which its final files replace).
std::string unique_stem(const std::string& folder, const std::string& stem, const std::string& own = {});

// ---- Save folders and new files -----------------------------------------------------

// Why `folder` cannot take new files, or no value when it can. A folder that
// exists must be a folder in which a probe file can be made (and is removed
// again at once); a missing one must lie under a folder that can (nothing is
// created for it here). The texts: "'/a/f' is not a folder", "no file can
// be made in '/proc' (No such file or directory)".
std::optional<std::string> folder_problem(const std::string& folder);

// A file made new for writing: created exclusively (O_CREAT | O_EXCL) and
// never through a symbolic link (O_NOFOLLOW), so that nothing already there
// under its name - a file, a folder, a link planted to redirect the write -
// is written through or replaced. Closed by its destructor (the file stays).
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // The new file, or no value when the name is taken in any form. Throws
    // Error naming the path for any other failure (no folder, no right).
    static std::optional<NewFile> create(const std::string& path);

    const std::string& path() const { return _path; }
    int fd() const { return _fd; }
    bool is_open() const { return _fd >= 0; }
    // Writes all of `bytes`; throws Error naming the file. `done`, when
    // given, is set to the number of bytes written, also when it throws (a
    // full disk takes the first part of a write and refuses the rest).
    void write(std::string_view bytes, std::size_t* done = nullptr);
    // Cuts the file to its first `size` bytes and goes on writing from
    // there; throws Error naming the file.
    void cut(std::uint64_t size);
    // Closes the file; throws Error naming it when the close fails.
    void close();
    // Closes the file and removes it; never throws.
    void discard() noexcept;

private:
    std::string _path;
    int _fd = -1;
};

// The files of one run, made new under one stem.
struct ClaimedFiles {
    std::string dir;
    std::string stem;
    // One file per suffix asked for, in that order.
    std::vector<NewFile> files;
};
// Makes `folder` (with its parents) and in it one new file per suffix under
// the first free stem from `stem` on (unique_stem, with `own` free): when
// any name turns out taken as it is made, the files already made are
// removed and the next stem is tried. Throws Error when the folder or a
// file cannot be made for another reason.
ClaimedFiles claim_files(const std::string& folder, const std::string& stem,
                         const std::vector<std::string>& suffixes, const std::string& own = {});

// One CSV cell: a real (written "+.6E")// One CSV cell: a real (written "+.6E"), a whole number, a truth value
// (True/False), a text, or null (an empty field).
using CsvRow = std::vector<Record>;

// Writes the measurement CSV: UTF-8 without BOM, CR LF after every record,
// quotes only where a field holds a comma, a double quote, CR or LF. Creates
// the file's folder first; replaces an existing file (ReplacingFile); throws
// on any failure.
void save_csv(const std::string& filepath, const std::vector<std::string>& header,
              const std::vector<CsvRow>& rows);

// The same CSV into a new file, which is closed at the end.
void write_csv(NewFile& file, const std::vector<std::string>& header, const std::vector<CsvRow>& rows);

// The text of one CSV cell (without quoting).
std::string csv_cell_text(const Record& cell);
// One CSV record as save_csv writes it: the fields quoted where needed,
// joined by commas, ended by CR LF.
std::string csv_record_text(const std::vector<std::string>& fields);
// One row of cells as a CSV record.
std::string csv_row_text(const CsvRow& row);

// ---- Partial file -------------------------------------------------------------------

// The points of a run on disk while it runs, so that a crash, a kill or a
// power cut loses at most the last second of them. Lines are gathered in
// memory and written out when FLUSH_INTERVAL_S has passed since the last
// write (checked as each line arrives: no timer, no thread), when much is
// gathered, on flush() and at the end. A write failure never reaches the
// run: the first one is kept (error()) and later lines are dropped. The
// file only ever ends after a whole line: a write that a full disk cut
// short is cut back to the last line it wrote whole, and rows() says how
// many lines after the header the file holds.
class PartialFile {
public:
    static constexpr double FLUSH_INTERVAL_S = 1.0;
    // The most that is gathered: a fast run's lines go to disk in pieces
    // of at most this size (a line that would not fit sends what is
    // gathered first; a single longer line goes out alone), so that the run
    // never holds more than this of its file.
    static constexpr std::size_t MAX_BUFFER = 64 * 1024;
    using Clock = std::function<double()>;  // seconds, steady

    // Takes the new file and writes `head` (the header record) to it at
    // once. `clock` null: the steady clock.
    PartialFile(NewFile file, std::string_view head, Clock clock = {});
    // Writes what is gathered and closes the file; it stays on disk.
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    const std::string& path() const { return _file.path(); }
    // Adds one line (its line end included).
    void add(std::string_view line);
    // Writes what is gathered.
    void flush();
    // Whether lines are gathered and not yet written.
    bool pending() const { return !_buffer.empty(); }
    // Writes what is gathered and closes the file.
    void finish();
    // Closes the file and removes it (the run's final files hold its points,
    // or it had none to keep).
    void remove();
    // The first write failure, or no value.
    const std::optional<std::string>& error() const { return _error; }
    // The lines after the header that are on disk.
    std::size_t rows() const { return _rows; }

private:
    double _now() const;

    NewFile _file;
    Clock _clock;
    std::string _buffer;
    // Where each line gathered in _buffer ends; whether the first is the header.
    std::vector<std::size_t> _ends;
    bool _head_gathered = false;
    // The bytes on disk, all of them whole lines, and the rows among them.
    std::uint64_t _on_disk = 0;
    std::size_t _rows = 0;
    double _last_flush = 0.0;
    std::optional<std::string> _error;
};

// The new partial file of a run: "<stem>.partial.csv" under the first free
// stem from `stem` on, in `folder` (made with its parents). Throws Error.
NewFile create_partial_file(const std::string& folder, const std::string& stem);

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
// existing file (ReplacingFile); throws on any failure.
void save_metadata_md(const std::string& filepath, const std::string& title,
                      const MetaSections& sections);
// The same metadata into a new file, which is closed at the end.
void write_metadata(NewFile& file, const std::string& title, const MetaSections& sections);

// The metadata text save_metadata_md writes, for a given "Recorded" text
// (the lines joined with line feeds).
std::string metadata_text(const std::string& title, const std::string& recorded,
                          const MetaSections& sections);

// The local time now in ISO 8601 with "T", microseconds unless zero, no zone.
std::string local_iso_now();

}  // namespace tamso
