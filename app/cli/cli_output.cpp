// The collecting reporter, the points CSV and the sidecar of a command-line run.
#include "cli/cli_output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "cli/cli_defaults.hpp"
#include "core/errors.hpp"
#include "core/num_text.hpp"

namespace tamso {

void CollectingReporter::point(const PointRecord& pt) {
    points.append(pt);
    inner.point(pt);
}
void CollectingReporter::sweep_started(std::int64_t sweep) { inner.sweep_started(sweep); }
void CollectingReporter::progress(std::int64_t current, std::int64_t total) {
    inner.progress(current, total);
}
void CollectingReporter::error(const std::string& message) {
    errors.push_back(message);
    inner.error(message);
}
void CollectingReporter::info(const std::string& message) { inner.info(message); }

bool is_current_column(const std::string& name) {
    return name == "i" || name == "ids" || name == "ig" || name == "g" ||
           name.rfind("i_", 0) == 0 || name.rfind("g_", 0) == 0;
}

namespace {

// A text cell as CSV requires: quoted, with its quotes doubled, when it
// holds a comma, a double quote or a line break.
std::string csv_text(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

}  // namespace

std::string csv_cell(const std::string& column, const Record& v) {
    const bool current = is_current_column(column);
    if (v.is_number_float() || (current && v.is_number())) {
        const double d = v.get<double>();
        return current ? fmt_exp(d, 12) : fmt_fixed(d, 9);
    }
    if (v.is_number_integer()) return v.dump();
    if (v.is_boolean()) return py_bool(v.get<bool>());
    if (v.is_null()) return "None";
    if (v.is_string()) return csv_text(v.get<std::string>());
    return csv_text(plain_value(v));
}

namespace {

// The CSV of `n` points: the column names from the first point's keys, and
// for point r and column name k, has(r, k) and cell(r, k).
template <class Keys, class Has, class Cell>
void write_points_csv(const std::string& path, std::ostream* stream, std::size_t n,
                      const Keys& first_keys, const Has& has, const Cell& cell) {
    std::vector<std::string> columns;
    if (n > 0) {
        const std::vector<std::string> first = first_keys();
        for (const auto& name : CSV_ORDER)
            if (std::find(first.begin(), first.end(), name) != first.end()) columns.push_back(name);
        for (const auto& key : first)
            if (std::find(columns.begin(), columns.end(), key) == columns.end())
                columns.push_back(key);
    }
    std::ofstream file;
    std::ostream* dst = stream;
    if (!dst) {
        file.open(path, std::ios::binary | std::ios::trunc);
        if (!file) throw Error("cannot write " + path + ": " + std::strerror(errno));
        dst = &file;
    }
    auto put = [&](const std::string& line) {
        *dst << line << '\n';
        if (!*dst) throw Error("cannot write " + (stream ? std::string("the output") : path));
    };
    std::string header;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c) header += ',';
        header += csv_text(columns[c]);
    }
    put(header);
    std::string line;
    for (std::size_t r = 0; r < n; ++r) {
        line.clear();
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (!has(r, c, columns[c]))
                throw Error("point " + std::to_string(r) + " has no '" + columns[c] + "'");
            if (c) line += ",";
            line += csv_cell(columns[c], cell(r, c, columns[c]));
        }
        put(line);
    }
    if (file.is_open()) {
        file.close();
        if (!file) throw Error("cannot write " + path);
    }
}

}  // namespace

void write_table_csv(const std::string& path, const PointTable& points, std::ostream* stream) {
    const std::size_t n = points.size();
    // The table's column of each CSV column, found once.
    std::vector<std::optional<std::size_t>> col;
    auto first_keys = [&] { return points.keys_of(0); };
    auto column_of = [&](std::size_t c, const std::string& name) {
        if (col.size() <= c) col.resize(c + 1);
        if (!col[c]) col[c] = points.column(name);
        return *col[c];
    };
    write_points_csv(
        path, stream, n, first_keys,
        [&](std::size_t r, std::size_t c, const std::string& name) { return points.has(r, column_of(c, name)); },
        [&](std::size_t r, std::size_t c, const std::string& name) { return points.cell(r, column_of(c, name)); });
}

void write_csv(const std::string& path, const std::vector<PointRecord>& points, std::ostream* stream) {
    auto first_keys = [&] {
        std::vector<std::string> keys;
        for (auto it = points.front().begin(); it != points.front().end(); ++it) keys.push_back(it.key());
        return keys;
    };
    write_points_csv(
        path, stream, points.size(), first_keys,
        [&](std::size_t r, std::size_t, const std::string& name) { return points[r].contains(name); },
        [&](std::size_t r, std::size_t, const std::string& name) -> const Record& { return points[r].at(name); });
}

std::string metadata_path(const std::string& csv_path) {
    const std::size_t slash = csv_path.find_last_of("/\\");
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = csv_path.rfind('.');
    if (dot != std::string::npos && dot >= start) {
        // A component whose dots all lead it has no extension.
        bool leading_only = true;
        for (std::size_t k = start; k < dot; ++k)
            if (csv_path[k] != '.') leading_only = false;
        if (!leading_only) return csv_path.substr(0, dot) + ".md";
    }
    return csv_path + ".md";
}

Record _fmt(const Record& v) {
    if (v.is_number_float()) return fmt_g(v.get<double>());
    if (v.is_array() && v.size() > 12) {
        std::string shown = "[";
        shown += std::to_string(v.size());
        shown += " items]";
        return shown;
    }
    return v;
}

void save_outputs(const Record& args, CollectingReporter& rep, const RunControlBase& ctl,
                  const std::string& title, const RunParams& p, const MetaSections& sections,
                  std::ostream& out) {
    const std::string csv = has_value(args, "csv") ? args.at("csv").get<std::string>() : "";
    const bool json = args.value("json", false);
    if (csv.empty()) {
        if (!json) {
            write_table_csv("", rep.points, &out);
            out.flush();
        }
        return;
    }
    write_table_csv(csv, rep.points);
    rep.info("wrote " + std::to_string(rep.points.size()) + " points to " + csv);

    std::vector<std::string> keys;
    for (const auto& [key, value] : p.items()) {
        (void)value;
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    MetaItems params;
    for (const auto& k : keys) params.emplace_back(k, _fmt(p.at(k)));
    MetaSections all{
        MetaSection("Parameters", params),
        MetaSection("Points",
                    {{"Total collected", static_cast<std::int64_t>(rep.points.size())},
                     {"aborted", ctl.aborted() ? "true" : "false"},
                     {"errors", rep.errors.empty() ? Record("none")
                                                   : Record(static_cast<std::int64_t>(rep.errors.size()))}}),
    };
    all.insert(all.end(), sections.begin(), sections.end());
    const std::string md = metadata_path(csv);
    try {
        save_metadata_md(md, "Tamso I-V Vantor \u2014 " + title, all);
        rep.info("wrote " + md);
    } catch (const std::exception& e) {
        rep.error(std::string("metadata not saved (") + e.what() + "); the CSV is still there");
    }
}

}  // namespace tamso
