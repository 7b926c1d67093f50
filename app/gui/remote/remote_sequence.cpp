/*
 * Turns a list of sequence items into CSV text and stores it in a newly claimed file.
 * sequence_csv_text() first picks the columns, then emits one record per item. write_sequence()
 * wraps it, claims the file and returns the path.
 */
#include "gui/remote/remote_sequence.hpp"

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "framework/file_io.hpp"

namespace tamso::remote_runner {

namespace {

// The number form, as the tab's fields take it.
std::string number_field(const Record& v) {
    // true becomes 1.0 and the string "10" becomes 10.0; null, objects and text that does not
    // parse throw.
    if (v.is_boolean()) return v.get<bool>() ? "1.0" : "0.0";
    if (v.is_number()) return fmt_repr(v.get<double>());
    if (v.is_string())
        if (const auto d = parse_number(v.get<std::string>())) return fmt_repr(*d);
    throw ValueError("not a number: " + excerpt_value(v));
}

}  // namespace

std::string sequence_csv_text(const std::vector<Record>& items) {
    std::vector<std::string> columns;
    for (const char* name : SEQUENCE_COLUMNS) {
        // v is kept even when no item has it, so an empty list still yields a header.
        bool keep = std::string(name) == "v";
        for (std::size_t k = 0; !keep && k < items.size(); ++k)
            keep = items[k].is_object() && items[k].contains(name);
        if (keep) columns.emplace_back(name);
    }
    std::string text = csv_record_text(columns);
    std::vector<std::string> fields;
    for (const auto& item : items) {
        fields.clear();
        for (const auto& col : columns) {
            if (!item.is_object() || !item.contains(col)) {
                fields.emplace_back();
                continue;
            }
            const Record& v = item.at(col);
            if (col == "label") fields.push_back(v.is_string() ? v.get<std::string>() : plain_value(v));
            else fields.push_back(number_field(v));
        }
        text += csv_record_text(fields);
    }
    return text;
}

std::string write_sequence(const std::string& directory, const std::vector<Record>& items) {
    // Built before a file is claimed, so a value that is not a number throws with no new file on
    // disk.
    const std::string text = sequence_csv_text(items);
    ClaimedFiles claimed = claim_files(directory, timestamped_basename("remote_sequence"), {".csv"});
    NewFile& file = claimed.files.front();
    try {
        file.write(text);
        file.close();
    } catch (...) {
        file.discard();
        throw;
    }
    return file.path();
}

}  // namespace tamso::remote_runner
