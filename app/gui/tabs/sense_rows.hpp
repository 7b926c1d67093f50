// The rows of fields that several tabs build alike, and the groups of named
// fields they make: in the "Source / Sense" box the current limit with its
// separate negative side and the sense range (SenseFields), the measured
// channel's choice (ChannelSenseFields) and the gate's channel, bias and
// limit (GateFields), held for a gated device only (DeviceGateFields) or
// while a box is ticked (CheckedGateFields); the read after a pulse (ReadFields, ReadBoxFields);
// a time series's interval and duration (TimingFields); a sweep's
// direction and waits (SweepFields); a pulse train's scheme (PulseSchemeFields).
//
// A field group is a plain struct that a tab inherits beside
// MeasurementTab, so each field stays the tab's own named member (its object
// name is how tests and the remote runner find it). Each row creates its
// members and places them in the tab's grid at the row the tab gives, so a
// tab keeps its own row order and the order its fields take focus in.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "gui/base/nplc_select.hpp"

namespace tamso {

namespace page_parts {

// How a tab writes its unit labels ("A", "V"): page_parts::unit or page_parts::plain.
using UnitLabel = QLabel* (*)(const char*);
// The sense-range choices in the order of cb_range; no value is auto range.
using RangeOptions = std::vector<std::pair<QString, std::optional<double>>>;

// A channel choice (Ch. A, Ch. B) at `index`.
QComboBox* channel_choice(const char* name, int index = 0);
// The run's "range" from cb_range: the chosen option's value, none (auto
// range) for the auto option or when nothing is chosen.
Record chosen_range(const QComboBox* cb_range, const RangeOptions& options);
// The sample interval (le_dt, in ms) with the tooltip that says what its floor is.
QLineEdit* sample_interval_field(const char* value);

}  // namespace page_parts

// The "Source / Sense" box of a tab that sources through one current limit
// and reads on a chosen range.
struct SenseFields {
    // The sense ranges most tabs offer: AUTO, 10 mA, 1 mA, 10 µA, 1 µA.
    static const page_parts::RangeOptions& RANGE_OPTIONS();

    QGroupBox* gb_sense = nullptr;
    QLineEdit* le_cc = nullptr;
    QCheckBox* cb_cc_asym = nullptr;
    QLineEdit* le_cc_neg = nullptr;
    QComboBox* cb_range = nullptr;

    // The "Source / Sense" box (gb_sense); its grid, for the rows below.
    QGridLayout* build_sense_box();
    // The limit (le_cc, `value`) after `caption` in `row`, and below it the
    // "Separate − limit:" box (cb_cc_asym, with its tooltip when `tip`) that
    // enables the negative limit (le_cc_neg, `value`, off at first); the
    // negative row's unit as `neg_unit_label` writes it (none: as the first).
    void add_limit_rows(QGridLayout* grid, int row, QLabel* caption, const char* value,
                        page_parts::UnitLabel unit_label, bool tip = true,
                        page_parts::UnitLabel neg_unit_label = nullptr);
    // "Range:" (cb_range, holding `options`) in `row`, and across the row
    // below the sampling controls (`sampling`, at `nplc` at first).
    void add_range_rows(QGridLayout* grid, int row, const page_parts::RangeOptions& options,
                        SamplingControls*& sampling, double nplc = 1);
};

// The same box for a tab that measures on one channel of its choice.
struct ChannelSenseFields : SenseFields {
    QComboBox* cb_channel = nullptr;

    // `caption` and the measured channel's choice (cb_channel, Ch. A) in `row`.
    void add_channel_row(QGridLayout* grid, int row, const char* caption);
};

// A second channel that holds a gate at a static bias, each field off until
// the tab turns the gate on.
struct GateFields {
    QComboBox* cb_gate = nullptr;
    QLineEdit* le_gate_v = nullptr;
    QLineEdit* le_gate_cc = nullptr;

    // "Gate channel:" (cb_gate, Ch. B).
    void add_gate_channel_row(QGridLayout* grid, int row);
    // "Gate bias:" (le_gate_v, 0 V) with its tooltip (none when null).
    void add_gate_bias_row(QGridLayout* grid, int row, page_parts::UnitLabel unit_label, const char* tip = nullptr);
    // "Gate I cc:" (le_gate_cc, 1E-3 A).
    void add_gate_limit_row(QGridLayout* grid, int row, page_parts::UnitLabel unit_label);
    // The gate's channel, bias and limit fields on or off.
    void enable_gate_rows(bool on);
};

// A gate held only for the gated device of a "Device:" choice.
struct DeviceGateFields : GateFields {
    QComboBox* cb_device = nullptr;

    // "Device:" in `row`: the choice (cb_device, with `tip`) of "2-terminal" or
    // the gated device `three_terminal_item`, 2-terminal at first.
    void add_device_row(QGridLayout* grid, int row, const char* three_terminal_item, const char* tip);
    // The gate's fields usable exactly for the gated device (index 1).
    void _on_device_changed(int idx) { enable_gate_rows(idx == 1); }
};

// A gate held only while its "3-terminal" box (cb_3t) is ticked.
struct CheckedGateFields : GateFields {
    QCheckBox* cb_3t = nullptr;

    // The box (`caption`, with `tip`) across `row`, unticked; ticking it
    // turns the gate's rows on, `context` holding the connection.
    void add_3t_row(QGridLayout* grid, int row, const char* caption, const char* tip, QObject* context);
};

// The read that follows each pulse: its bias and how long the output
// settles at it before the reading.
struct ReadFields {
    QLineEdit* le_vread = nullptr;
    QLineEdit* le_settle = nullptr;

    // "V_read:" (le_vread, 0.1 V) in `row`.
    void add_read_bias_row(QGridLayout* grid, int row, page_parts::UnitLabel unit_label);
    // "Read settle:" (le_settle, 1 ms) in `row`.
    void add_read_settle_row(QGridLayout* grid, int row, page_parts::UnitLabel unit_label);
};

// The same fields in a "Read" box of their own.
struct ReadBoxFields : ReadFields {
    QGroupBox* gb_read = nullptr;

    // The "Read" box (gb_read) holding the bias and below it the settle.
    void build_read_box(page_parts::UnitLabel unit_label);
};

// A memristor pulse train's scheme (the endurance and LTP/LTD tabs): its
// two pulse amplitudes, the count of cycles and the interval between pulses.
struct PulseSchemeFields {
    QGroupBox* gb_pulse = nullptr;
    QLineEdit* le_vset = nullptr;
    QLineEdit* le_vreset = nullptr;
    QSpinBox* sb_cycles = nullptr;
    QLineEdit* le_interval = nullptr;

    // The "Pulse scheme" box (gb_pulse); its grid, for the tab's rows.
    QGridLayout* build_pulse_box();
};

// A sweep's shape: single or out and back, the wait before each sweep and
// the settle before each reading (the I-V, VTC and transistor tabs).
struct SweepFields {
    QRadioButton* rb_single = nullptr;
    QRadioButton* rb_double = nullptr;
    QLineEdit* le_wait = nullptr;
    QLineEdit* le_settle = nullptr;

    // The two choices, rb_single (checked) and rb_double, with their
    // captions; the tab places them.
    void make_direction_choices(const char* single_caption, const char* double_caption);
};

// A time series's sample interval and duration.
struct TimingFields {
    QLineEdit* le_dt = nullptr;
    QLineEdit* le_duration = nullptr;

    // "Sample interval:" (le_dt, `dt` ms) in `row` and "Duration:"
    // (le_duration, `duration` s) below it.
    void add_timing_rows(QGridLayout* grid, int row, page_parts::UnitLabel unit_label, const char* dt,
                         const char* duration);
};

}  // namespace tamso
