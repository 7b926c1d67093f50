// String-keyed records: run parameters, point records, parameter files and
// defaults tables. A record keeps its keys in insertion order, which the
// files and the command line rely on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamso {

using Record = nlohmann::ordered_json;
using RunParams = Record;
using PointRecord = Record;

// Typed getters: each throws ValueError naming the key when the key is
// missing or its value has the wrong type ("missing required parameter 'x'",
// "parameter 'x' must be a number, got ...").
double get_double(const Record& r, const std::string& key);
double get_double(const Record& r, const std::string& key, double fallback);
std::int64_t get_int(const Record& r, const std::string& key);
std::int64_t get_int(const Record& r, const std::string& key, std::int64_t fallback);
bool get_bool(const Record& r, const std::string& key);
bool get_bool(const Record& r, const std::string& key, bool fallback);
std::string get_string(const Record& r, const std::string& key);
std::string get_string(const Record& r, const std::string& key, const std::string& fallback);
// A value that may be empty (null): no value when null or absent.
std::optional<double> get_opt_double(const Record& r, const std::string& key);
std::vector<double> get_double_list(const Record& r, const std::string& key);

// True when the key is present and its value is not null.
bool has_value(const Record& r, const std::string& key);

}  // namespace tamso
