/*
 * Carries VTC points between records, VtcPoint, compact stored rows and CSV cells, and writes a
 * run's metadata sections. vtc_point_of() reads a record into a VtcPoint, which
 * vtc_point_csv_row() writes out or VtcRows stores. VtcRows compares each set-point with the sweep
 * plan given to clear() and, where the two agree, reads it back from the plan by index.
 */
#include "gui/tabs/vtc_rows.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/num_text.hpp"
#include "core/packed_rows.hpp"

namespace tamso {

VtcPoint vtc_point_of(const PointRecord& pt) {
    // NaN stands for a required number the record does not give, so the point is still kept.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    VtcPoint p;
    p.sweep = integer_of(pt, "sweep");
    p.vin_set = number_of(pt, "vin_set").value_or(nan);
    p.vin_mon = number_of(pt, "vin_mon").value_or(nan);
    p.iin = number_of(pt, "iin").value_or(nan);
    // Pairs each optional key with the member it fills and the bit that marks it present. Without
    // its bit, a cell that was absent could not be told from one holding a number.
    const std::pair<const char*, std::pair<double VtcPoint::*, std::uint8_t>> optional_cells[] = {
        {"vout", {&VtcPoint::vout, VtcPoint::HAS_VOUT}},
        {"i_resid", {&VtcPoint::i_resid, VtcPoint::HAS_I_RESID}},
        {"r_out", {&VtcPoint::r_out, VtcPoint::HAS_R_OUT}}};
    for (const auto& [key, where] : optional_cells)
        if (const auto v = number_of(pt, key)) {
            p.*where.first = *v;
            p.has |= where.second;
        }
    p.status = shared_text_of(pt, "status");
    p.iterations = integer_of(pt, "iterations");
    p.ms = integer_of(pt, "ms");
    return p;
}

CsvRow vtc_point_csv_row(const VtcPoint& p) {
    // The bit decides, not the number: a clear bit writes null whatever the double holds.
    auto optional_cell = [&p](double v, std::uint8_t bit) { return (p.has & bit) ? Record(v) : Record(nullptr); };
    return {Record(p.sweep),
            Record(p.vin_set),
            Record(p.vin_mon),
            Record(p.iin),
            optional_cell(p.vout, VtcPoint::HAS_VOUT),
            optional_cell(p.i_resid, VtcPoint::HAS_I_RESID),
            optional_cell(p.r_out, VtcPoint::HAS_R_OUT),
            Record(p.status.str()),
            Record(p.iterations),
            Record(p.ms)};
}

// Each stored point costs this much memory, so a change to the row's size has to be made knowingly
// here too.
static_assert(sizeof(VtcRow) == 48);

VtcRow::VtcRow(const VtcPoint& p)
    : vin_mon(p.vin_mon), iin(p.iin), vout(p.vout), i_resid(p.i_resid), r_out(p.r_out) {
    // `bits` also carries flags of the row's own, such as BACK and WHOLE, so only the three
    // presence bits are let through from `has`.
    bits = p.has & (VtcPoint::HAS_VOUT | VtcPoint::HAS_I_RESID | VtcPoint::HAS_R_OUT);
    if (p.sweep == 1) bits |= BACK;
}

VtcPoint VtcRow::point() const {
    VtcPoint p;
    p.sweep = (bits & BACK) ? 1 : 0;
    // The row has no set-point of its own to give; VtcRows::operator[] puts the plan's value in
    // place of this NaN.
    p.vin_set = std::numeric_limits<double>::quiet_NaN();
    p.vin_mon = vin_mon;
    p.iin = iin;
    p.vout = vout;
    p.i_resid = i_resid;
    p.r_out = r_out;
    p.has = bits & (VtcPoint::HAS_VOUT | VtcPoint::HAS_I_RESID | VtcPoint::HAS_R_OUT);
    return p;
}

// Rows read their set-points from _plan by index, so the plan is replaced only together with
// emptying the rows; otherwise old rows would show the new sweep's voltages.
void VtcRows::clear(SweepVoltages plan) {
    SearchRows::clear();
    _plan = std::move(plan);
}

void VtcRows::push_back(const VtcPoint& p) {
    // Taken before the push, the size is the index this point will have. With a plan of two
    // voltages, a third point gets k = 2, fails the bounds test and is never compared.
    const std::size_t k = size();
    // The same bits: -0.0 is not the plan's 0.0, nor a NaN any set-point.
    _push_back(p, k < _plan.size() && same_bits(p.vin_set, _plan[k]));
}

VtcPoint VtcRows::operator[](std::size_t k) const {
    VtcPoint p = SearchRows::operator[](k);
    // push_back() reports a match only for an index inside the plan, so a row that relies on the
    // plan has an entry there. A WHOLE row keeps the set-point it came with.
    if (!(row(k).bits & SearchCells::WHOLE)) p.vin_set = _plan[k];
    return p;
}

CsvRow vtc_csv_row(const PointRecord& pt) { return vtc_point_csv_row(vtc_point_of(pt)); }

std::vector<CsvRow> vtc_csv_rows(const std::vector<PointRecord>& points) {
    std::vector<CsvRow> rows;
    rows.reserve(points.size());
    for (const auto& pt : points) rows.push_back(vtc_csv_row(pt));
    return rows;
}

std::size_t vtc_ok_count(const std::vector<PointRecord>& points) {
    std::size_t n = 0;
    for (const auto& pt : points) {
        const auto it = pt.find("status");
        // A point whose status is absent or not a string is passed over, and the text must be
        // exactly "OK".
        if (it != pt.end() && it->is_string() && it->get<std::string>() == "OK") ++n;
    }
    return n;
}

std::size_t vtc_ok_count(const VtcRows& points) { return points.ok_count(); }

// One body serves both records and packed rows; it needs only size() and a vtc_ok_count() overload
// from the container.
template <class Points>
MetaSections vtc_metadata_sections(const RunParams& p, const std::optional<std::string>& summary, bool aborted,
                                   const Points& collected, const MetaItems& run_end) {
    MetaSections out;
    out.emplace_back(
        "Measurement",
        MetaItems{{"Module", "VTC (V_out at 0 A)"},
                  {"Input", channel_meta(get_int(p, "input_channel"))},
                  {"Output sense", channel_meta(get_int(p, "sense_channel"))},
                  {"Sweep type", get_string(p, "sweep_type")},
                  {"V_in", fmt_repr(get_double(p, "vin_start")) + " → " + fmt_repr(get_double(p, "vin_stop")) +
                               " V, step " + fmt_repr(get_double(p, "vin_step")) + " V"},
                  {"Search rails", fmt_repr(get_double(p, "v_lo")) + " … " + fmt_repr(get_double(p, "v_hi")) + " V"},
                  {"Settle/point", fmt_g(get_double(p, "settle_ms", 0.0)) + " ms"},
                  {"Wait before sweep", fmt_g(get_double(p, "wait_ms", 0.0)) + " ms"},
                  {"VDD", "external supply (not recorded by the Tamso)"}});
    // No value here means auto range, shown as "AUTO" below.
    const auto input_range = get_opt_double(p, "input_range");
    out.emplace_back(
        "Sense",
        MetaItems{{"Sense compliance", "±" + fmt_exp_upper(get_double(p, "sense_compliance", 0.0), 3) + " A"},
                  {"Sense range", fmt_exp_upper(get_double(p, "sense_range", 0.0), 0) + " A"},
                  {"Input compliance", "±" + fmt_exp_upper(get_double(p, "input_compliance", 0.0), 3) + " A"},
                  {"Input range", input_range ? fmt_exp_upper(*input_range, 0) + " A" : std::string("AUTO")},
                  {"NPLC", fmt_repr(get_double(p, "nplc"))},
                  {"ADC autozero", get_bool(p, "autozero", true) ? "on" : "off"},
                  {"Method", "firmware :MEAS:VSEN? (0 A tracking, docs/VSENSE_STUDY.md)"}});
    // A missing summary and an empty one both show as a dash.
    out.emplace_back("Result", MetaItems{{"Summary", summary && !summary->empty() ? *summary : std::string("—")}});
    out.push_back(search_points_section(collected.size(), vtc_ok_count(collected), aborted, run_end));
    return out;
}

// The template's body lives in this source file, so other files can link only to the container
// types instantiated here; another type needs its own line.
template MetaSections vtc_metadata_sections(const RunParams&, const std::optional<std::string>&, bool,
                                            const std::vector<PointRecord>&, const MetaItems&);
template MetaSections vtc_metadata_sections(const RunParams&, const std::optional<std::string>&, bool,
                                            const VtcRows&, const MetaItems&);

}  // namespace tamso
