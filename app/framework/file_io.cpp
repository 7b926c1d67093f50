#include "framework/file_io.hpp"


#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "framework/ambient.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

std::string parent_of(const std::string& filepath) {
    return fs::path(filepath).parent_path().string();
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string format_tm(const std::tm& tm, const char* fmt) {
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

[[noreturn]] void throw_write_error(const std::string& what, const std::string& path) {
    const int err = errno;
    std::string msg = what + " '" + path + "'";
    if (err) msg += ": " + std::string(std::strerror(err));
    throw Error(msg);
}

bool needs_quotes(const std::string& s) {
    return s.find_first_of(",\"\r\n") != std::string::npos;
}

std::string quoted_field(const std::string& s) {
    if (!needs_quotes(s)) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csv_record(const std::vector<std::string>& fields) {
    // A record of one empty field must not read as a blank line.
    if (fields.size() == 1 && fields[0].empty()) return "\"\"\r\n";
    std::string line;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k) line += ',';
        line += quoted_field(fields[k]);
    }
    line += "\r\n";
    return line;
}

}  // namespace

void ensure_dir(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    if (fs::is_directory(path, ec)) return;
    ec.clear();
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path))
        throw Error("cannot create folder '" + path + "': " +
                    (ec ? ec.message() : std::string("a file is in the way")));
}

std::string timestamped_basename(const std::string& name) {
    const std::tm tm = local_tm(std::time(nullptr));
    return name + "_" + format_tm(tm, "%Y%m%d_%H%M%S");
}

std::string unique_stem(const std::string& folder, const std::string& stem) {
    const fs::path dir = folder.empty() ? fs::path(".") : fs::path(folder);
    auto taken = [&](const std::string& s) {
        std::error_code ec;
        for (const auto& suffix : RESULT_SUFFIXES)
            if (fs::exists(dir / (s + suffix), ec)) return true;
        return false;
    };
    if (!taken(stem)) return stem;
    for (int k = 2;; ++k) {
        const std::string s = stem + "_" + std::to_string(k);
        if (!taken(s)) return s;
    }
}

std::string timestamped_basename(const std::string& name, const std::string& folder) {
    return unique_stem(folder, timestamped_basename(name));
}

std::string csv_cell_text(const Record& cell) {
    if (cell.is_null()) return {};
    if (cell.is_number_float()) return fmt_e6_signed(cell.get<double>());
    if (cell.is_boolean()) return py_bool(cell.get<bool>());
    if (cell.is_number_unsigned()) return std::to_string(cell.get<std::uint64_t>());
    if (cell.is_number_integer()) return std::to_string(cell.get<std::int64_t>());
    return plain_value(cell);
}

void save_csv(const std::string& filepath, const std::vector<std::string>& header,
              const std::vector<CsvRow>& rows) {
    ensure_dir(parent_of(filepath));
    errno = 0;
    std::ofstream out(filepath, std::ios::binary | std::ios::trunc);
    if (!out) throw_write_error("cannot open", filepath);
    out << csv_record(header);
    std::vector<std::string> fields;
    for (const auto& row : rows) {
        fields.clear();
        for (const auto& cell : row) fields.push_back(csv_cell_text(cell));
        out << csv_record(fields);
    }
    out.close();
    if (!out) throw_write_error("cannot write", filepath);
}

// ---- Markdown metadata -------------------------------------------------------------------

MetaSection MetaSection::from_record(std::string heading, const Record& content) {
    MetaItems items;
    if (content.is_object()) {
        for (auto it = content.begin(); it != content.end(); ++it)
            items.emplace_back(it.key(), it.value());
    } else if (content.is_array()) {
        for (const auto& item : content) {
            if (!item.is_array() || item.size() != 2)
                throw ValueError("metadata section '" + heading +
                                 "': item is not a (key, value) pair: " + repr_value(item));
            items.emplace_back(item[0].is_string() ? item[0].get<std::string>()
                                                   : meta_text(item[0]),
                               item[1]);
        }
    } else if (!content.is_null()) {
        throw ValueError("metadata section '" + heading +
                         "' must be a map or a list of pairs, got " + repr_value(content));
    }
    return MetaSection(std::move(heading), std::move(items));
}

std::string meta_text(const Record& value) { return plain_value(value); }

std::string local_iso_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    auto us = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    if (us < 0) us += 1000000;
    std::string s = format_tm(local_tm(secs), "%Y-%m-%dT%H:%M:%S");
    if (us != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
        s += frac;
    }
    return s;
}

std::string metadata_text(const std::string& title, const std::string& recorded,
                          const MetaSections& sections) {
    std::vector<std::string> lines = {"# " + title, "", "Recorded: " + recorded, ""};
    for (const auto& sec : sections) {
        lines.push_back("## " + sec.heading);
        for (const auto& [key, value] : sec.items)
            lines.push_back("- **" + key + "**: " + meta_text(value));
        lines.push_back("");
    }
    std::string text;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k) text += '\n';
        text += lines[k];
    }
    return text;
}

void save_metadata_md(const std::string& filepath, const std::string& title,
                      const MetaSections& sections) {
    ensure_dir(parent_of(filepath));
    MetaSections all = sections;  // the caller's list is not changed
    if (const auto env = ambient::section()) {
        MetaItems items;
        for (const auto& [k, v] : env->second) items.emplace_back(k, Record(v));
        all.emplace_back(env->first, std::move(items));
    }
    const std::string text = metadata_text(title, local_iso_now(), all);
    errno = 0;
    // Text mode: the platform's line end (CR LF on Windows).
    std::ofstream out(filepath, std::ios::trunc);
    if (!out) throw_write_error("cannot open", filepath);
    out << text;
    out.close();
    if (!out) throw_write_error("cannot write", filepath);
}

}  // namespace tamso
