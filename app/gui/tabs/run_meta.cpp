/*
 * Turns a run's record into the display strings of its metadata; source_sense_items joins the two
 * text helpers to NPLC and autozero.
 */
#include "gui/tabs/run_meta.hpp"

#include "core/num_text.hpp"

namespace tamso::run_meta {

std::string compliance_text(const Record& p) {
    const double cc = get_double(p, "compliance");
    const auto neg = get_opt_double(p, "neg_compliance");
    // The minus sign is part of the text, so "neg_compliance" has to hold a magnitude: 5e-4 gives
    // "−5.000E-04".
    return neg ? "+" + fmt_exp_upper(cc, 3) + " / −" + fmt_exp_upper(*neg, 3) + " A (asymmetric)"
               : "±" + fmt_exp_upper(cc, 3) + " A";
}

std::string range_text(const Record& p) {
    const auto range = get_opt_double(p, "range");
    // No decimals are kept, which suits ranges that are powers of ten: 1e-05 gives "1E-05 A".
    return range ? fmt_exp_upper(*range, 0) + " A" : std::string("AUTO");
}

MetaItems source_sense_items(const Record& p, std::optional<bool> autozero_fallback) {
    const bool autozero =
        autozero_fallback ? get_bool(p, "autozero", *autozero_fallback) : get_bool(p, "autozero");
    return MetaItems{{"Compliance", compliance_text(p)},
                     {"Range", range_text(p)},
                     {"NPLC", fmt_repr(get_double(p, "nplc"))},
                     {"ADC autozero", autozero ? "on" : "off"}};
}

}  // namespace tamso::run_meta
