// The rows of a tab's "Source / Sense" box that several tabs build alike:
// the channel choice, the current limit with its separate negative side,
// the range and the sampling controls, the device choice, the gate's
// channel, bias and limit, and the sample-interval field. Each part creates
// the tab's own named member (its object name is how tests and the remote
// runner find it) and places it in the tab's grid at the row the tab gives,
// so a tab keeps its own row order.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include "gui/base/nplc_select.hpp"

namespace tamso::page_parts {

// How a tab writes its unit labels ("A", "V"): page_parts::unit or page_parts::plain.
using UnitLabel = QLabel* (*)(const char*);
// The sense-range choices, as a tab's RANGE_OPTIONS gives them.
using RangeOptions = std::vector<std::pair<QString, std::optional<double>>>;

// The "Source / Sense" box (gb_sense), with its grid in `grid`.
QGroupBox* sense_box(QGridLayout*& grid);
// A channel choice (Ch. A, Ch. B) at `index`.
QComboBox* channel_choice(const char* name, int index = 0);
// The limit (le_cc, `value`) after `caption` in `row`, and below it the
// "Separate − limit:" box (cb_cc_asym, with its tooltip when `tip`) that
// enables the negative limit (le_cc_neg, `value`, off at first); the
// negative row's unit as `neg_unit_label` writes it (none: as the first).
void add_limit_rows(QGridLayout* grid, int row, QLabel* caption, const char* value, UnitLabel unit_label,
                    QLineEdit*& le_cc, QCheckBox*& cb_cc_asym, QLineEdit*& le_cc_neg, bool tip = true,
                    UnitLabel neg_unit_label = nullptr);
// "Range:" (cb_range) in `row`, the sampling controls across the row below.
void add_range_rows(QGridLayout* grid, int row, const RangeOptions& options, QComboBox*& cb_range,
                    SamplingControls*& sampling);
// "Device:" in `row`: the choice (cb_device, with `tip`) of "2-terminal" or
// the gated device `three_terminal_item`, 2-terminal at first.
void add_device_row(QGridLayout* grid, int row, const char* three_terminal_item, const char* tip,
                    QComboBox*& cb_device);
// The gate's channel, bias and limit fields on (a gated device) or off.
void enable_gate_rows(bool on, QComboBox* cb_gate, QLineEdit* le_gate_v, QLineEdit* le_gate_cc);
// "Gate channel:" (cb_gate, Ch. B), off until the tab turns the gate on.
void add_gate_channel_row(QGridLayout* grid, int row, QComboBox*& cb_gate);
// "Gate bias:" (le_gate_v, 0 V) with its tooltip (none when null), off at first.
void add_gate_bias_row(QGridLayout* grid, int row, UnitLabel unit_label, QLineEdit*& le_gate_v,
                       const char* tip = nullptr);
// "Gate I cc:" (le_gate_cc, 1E-3 A), off at first.
void add_gate_limit_row(QGridLayout* grid, int row, UnitLabel unit_label, QLineEdit*& le_gate_cc);
// The sample interval (le_dt, in ms) with the tooltip that says what its floor is.
QLineEdit* sample_interval_field(const char* value);
// A time series's timing rows: "Sample interval:" (le_dt, `dt` ms) in
// `row` and "Duration:" (le_duration, `duration` s) below it.
void add_timing_rows(QGridLayout* grid, int row, UnitLabel unit_label, const char* dt, const char* duration,
                     QLineEdit*& le_dt, QLineEdit*& le_duration);
// `caption` and the measured channel's choice (cb_channel, Ch. A) in `row`.
void add_channel_row(QGridLayout* grid, int row, const char* caption, QComboBox*& cb_channel);

}  // namespace tamso::page_parts
