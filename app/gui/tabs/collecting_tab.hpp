// A tab that keeps its run's points, in arrival order, in a struct of its
// own (or as the engine's whole records), and writes each point into the
// run's partial file as it arrives.
//
// POINT_OF reads the tab's point from the engine's record (as_recorded: the
// record itself), CSV_ROW makes the point's CSV row and CSV_HEADER heads
// those rows: the header and rows the tab's final CSV is written with, so
// the partial file holds what the final one will. CSV_ROW is nullptr where
// a kept point alone cannot make its row (a value kept once per trace, not
// in every point): the tab then makes the partial file's row itself
// (_csv_row). `Base` is MeasurementTab, or a base of the tab's own between
// it and MeasurementTab.
//
// The template declares no signals or slots (a template cannot carry
// Q_OBJECT): the tab's own meta-object links straight to Base's.
//
// A tab over it declares its destructor and defaults it in its own unit:
// GCC 12 stops with an internal compiler error when it emits the implicit
// destructor of an instantiation in every unit that includes the tab.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/point_rows.hpp"
#include "core/records.hpp"
#include "framework/csv_rows.hpp"
#include "gui/tabs/measurement_tab.hpp"

namespace tamso {

// How a tab keeps points of its own struct: in fixed chunks; and whole
// records: in a point table.
template <class Point>
struct KeptPoints {
    using type = PointRows<Point>;
};
template <>
struct KeptPoints<PointRecord> {
    using type = PointRecords;
};

// The point of a tab that keeps the engine's records as they come.
inline const PointRecord& as_recorded(const PointRecord& pt) { return pt; }

template <auto POINT_OF, auto CSV_ROW, const std::vector<std::string>& CSV_HEADER, class Base = MeasurementTab>
class CollectingTab : public Base {
    static_assert(std::is_base_of_v<MeasurementTab, Base>);

public:
    using Point = std::decay_t<decltype(POINT_OF(std::declval<const PointRecord&>()))>;

    using Base::Base;

    // The run's points in arrival order.
    typename KeptPoints<Point>::type _collected;

protected:
    bool _has_points() const override { return !_collected.empty(); }
    std::vector<std::string> _csv_header() const override { return CSV_HEADER; }
    std::optional<CsvRow> _csv_row(const PointRecord& pt) const override {
        if constexpr (std::is_null_pointer_v<decltype(CSV_ROW)>)
            return Base::_csv_row(pt);
        else
            return CSV_ROW(POINT_OF(pt));
    }
};

}  // namespace tamso
