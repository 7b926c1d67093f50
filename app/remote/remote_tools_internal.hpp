// What the units of the remote tool layer share among themselves and show
// no caller: the kinds' own field tables and checks, the views of a run's
// points the registry reads, and two small text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote/remote_tools.hpp"

namespace tamso {

class PointTable;

namespace detail {

inline std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += sep;
        out += parts[k];
    }
    return out;
}

inline Record string_list(const std::vector<std::string>& v) {
    Record out = Record::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

// Each kind's own fields (remote_fields.cpp).
FieldTable iv_fields();
FieldTable it_fields();
FieldTable retention_fields();
FieldTable endurance_fields();
FieldTable ltp_fields();
FieldTable sequence_fields();
FieldTable epsc_fields();

// Each kind's check (remote_kind_checks.cpp).
CheckResult check_iv(RunParams& p);
CheckResult check_time_series(RunParams& p, bool retention);
CheckResult check_fet(RunParams& p, const std::string& swept);
CheckResult check_endurance(RunParams& p);
CheckResult check_ltp(RunParams& p);
CheckResult check_sequence(RunParams& p);
CheckResult check_epsc(RunParams& p);

// The first `n` points of a run's table as one page, or reduced to at most
// `max_points` (remote_points.cpp). Filed points never change or move, so
// these read them without the registry's lock while the run goes on.
Record page_table(const PointTable& t, std::size_t n, std::int64_t offset, double limit);
Record reduce_table(const PointTable& t, std::size_t n, double max_points);

}  // namespace detail
}  // namespace tamso
