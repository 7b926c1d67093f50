// libFuzzer target for the remote sequence file's round trip: pulses made
// from arbitrary bytes are written as the remote sequence text and read back
// by the pulse-sequence reader, which must accept it and give the same
// pulses (the same doubles; labels with the reader's line ends, trimmed; an
// empty label no label).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/num_text.hpp"
#include "gui/remote/remote_sequence.hpp"
#include "pulse/pulse_sequence_csv.hpp"

namespace {

// What the reader makes of a label: every CR LF and lone CR one LF (its
// line-end rule holds inside quotes too), then trimmed.
std::string as_read(const std::string& label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '\r') {
            out += '\n';
            if (i + 1 < label.size() && label[i + 1] == '\n') ++i;
        } else {
            out += label[i];
        }
    }
    return tamso::strip_ws(out);
}

double finite(FuzzedDataProvider& in) {
    double v = in.ConsumeFloatingPoint<double>();
    if (!std::isfinite(v)) v = 0.0;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<tamso::Record> items;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    for (std::size_t k = 0; k < n && in.remaining_bytes() > 0; ++k) {
        tamso::Record item = tamso::Record::object();
        const auto present = in.ConsumeIntegral<std::uint8_t>();
        item["v"] = finite(in);
        if (present & 1) item["v2"] = finite(in);
        if (present & 2) item["width_ms"] = std::fabs(finite(in)) + 1e-3;
        if (present & 4) item["interval_ms"] = std::fabs(finite(in)) + 1e-3;
        if (present & 8) item["label"] = tamso::valid_utf8(in.ConsumeRandomLengthString(64));
        items.push_back(std::move(item));
    }
    if (items.empty()) return 0;
    std::vector<tamso::SequenceItem> back;
    try {
        back = tamso::parse_sequence(tamso::remote_runner::sequence_csv_text(items));
    } catch (const tamso::SequenceError&) {
        std::abort();  // the reader must take every file the writer makes
    }
    if (back.size() != items.size()) std::abort();
    for (std::size_t k = 0; k < items.size(); ++k) {
        for (const char* key : {"v", "v2", "width_ms", "interval_ms"}) {
            if (items[k].contains(key) != back[k].contains(key)) std::abort();
            if (items[k].contains(key) && back[k].at(key).get<double>() != items[k].at(key).get<double>()) std::abort();
        }
        const std::string want = items[k].contains("label") ? as_read(items[k].at("label").get<std::string>())
                                                            : std::string();
        // An empty label is no label, whether the reader leaves it out or keeps it empty.
        if (back[k].value("label", std::string()) != want) std::abort();
    }
    return 0;
}
