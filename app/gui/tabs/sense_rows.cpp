/*
 * Builds form rows for the measurement tabs: each add_ method creates its widgets, keeps them in
 * the struct's pointers and places them in the caller's grid from the given row, usually with
 * caption, field and unit in columns 0, 1 and 2. The pointers may be used only after the matching
 * add_ call, which matters most for enable_gate_rows. Combo indices carry meaning, so chosen_range
 * must be given the same list that filled the combo.
 */
#include "gui/tabs/sense_rows.hpp"

#include "gui/base/i18n.hpp"
#include "gui/tabs/measurement_tab.hpp"

namespace tamso {

namespace page_parts {

// Index 0 is Ch. A and 1 is Ch. B. The box has no parent yet; the layout it is added to gives it
// one.
QComboBox* channel_choice(const char* name, int index) {
    auto* cb = named(new QComboBox, name);
    cb->addItems({tamso::tr("Ch. A"), tamso::tr("Ch. B")});
    cb->setCurrentIndex(index);
    return cb;
}

// The text is in milliseconds, so code that needs seconds has to divide by 1000.
QLineEdit* sample_interval_field(const char* value) {
    QLineEdit* le = line_edit("le_dt", value);
    le->setToolTip(tamso::tr("Target time between samples, in milliseconds — the same unit\n"
                             "as the per-point cost shown beside NPLC, so a request that the\n"
                             "instrument cannot keep up with is visible before you press Run.\n"
                             "\n"
                             "That cost IS the floor: a read is 5 ADC conversions at this NPLC\n"
                             "plus ~20 ms of autozero settling. A shorter request runs at the\n"
                             "achievable rate and logs a warning — it is never silently\n"
                             "changed, and the saved file records both numbers."));
    return le;
}

}  // namespace page_parts

using namespace page_parts;

const RangeOptions& SenseFields::RANGE_OPTIONS() {
    // Built once, at the first call, so "AUTO" keeps the language in force then. The position is
    // the combo index, and the entry without a value means auto range.
    static const RangeOptions options{
        {tamso::tr("AUTO"), std::nullopt},
        {QStringLiteral("10 mA"), 0.01},
        {QStringLiteral("1 mA"), 0.001},
        {QString::fromUtf8("10 µA"), 1e-05},
        {QString::fromUtf8("1 µA"), 1e-06},
    };
    return options;
}

QGridLayout* SenseFields::build_sense_box() {
    gb_sense = named(new QGroupBox(tamso::tr("Source / Sense")), "gb_sense");
    return new QGridLayout(gb_sense);
}

// Takes up row and row + 1. Both limits start from the same text, so switching on the separate
// negative limit changes nothing until one of them is edited.
void SenseFields::add_limit_rows(QGridLayout* grid, int row, QLabel* caption, const char* value,
                                 UnitLabel unit_label, bool tip, UnitLabel neg_unit_label) {
    le_cc = line_edit("le_cc", value);
    grid->addWidget(caption, row, 0);
    grid->addWidget(le_cc, row, 1);
    grid->addWidget(unit_label("A"), row, 2);
    cb_cc_asym = named(new QCheckBox(tamso::tr("Separate − limit:")), "cb_cc_asym");
    if (tip)
        cb_cc_asym->setToolTip(tamso::tr("Off: I cc limits both polarities.\n"
                                         "On: the negative side uses the value on the right instead.\n"
                                         "Needs a v4.3 board (negative-ICC DAC on ch4/ch5)."));
    grid->addWidget(cb_cc_asym, row + 1, 0);
    le_cc_neg = line_edit("le_cc_neg", value);
    // The toggled signal comes only on a change, so the field is disabled by hand here to match
    // the unchecked box.
    le_cc_neg->setEnabled(false);
    grid->addWidget(le_cc_neg, row + 1, 1);
    grid->addWidget((neg_unit_label ? neg_unit_label : unit_label)("A"), row + 1, 2);
    QObject::connect(cb_cc_asym, &QCheckBox::toggled, le_cc_neg, &QLineEdit::setEnabled);
}

// Takes up row and row + 1. `sampling` is a reference to the caller's pointer, which is set here
// to the new controls.
void SenseFields::add_range_rows(QGridLayout* grid, int row, const RangeOptions& options,
                                 SamplingControls*& sampling, double nplc) {
    cb_range = named(new QComboBox, "cb_range");
    for (const auto& opt : options) cb_range->addItem(opt.first);
    grid->addWidget(label("Range:"), row, 0);
    grid->addWidget(cb_range, row, 1);
    sampling = named(new SamplingControls(nplc), "sampling");
    grid->addWidget(sampling, row + 1, 0, 1, 3);
}

// The item and the tip are passed untranslated, as they are looked up here. Index 0 is the
// 2-terminal device, 1 the three-terminal one.
void DeviceGateFields::add_device_row(QGridLayout* grid, int row, const char* three_terminal_item,
                                      const char* tip) {
    cb_device = named(new QComboBox, "cb_device");
    cb_device->addItems({tamso::tr("2-terminal"), tamso::tr(three_terminal_item)});
    cb_device->setToolTip(tamso::tr(tip));
    grid->addWidget(label("Device:"), row, 0);
    grid->addWidget(cb_device, row, 1);
}

// An index of -1 (nothing selected) or one past the list gives an empty Record, the same as auto
// range. With RANGE_OPTIONS, index 2 gives 0.001 and index 0 the empty Record.
Record page_parts::chosen_range(const QComboBox* cb_range, const RangeOptions& options) {
    const int k = cb_range->currentIndex();
    const std::optional<double> range =
        k >= 0 && static_cast<std::size_t>(k) < options.size() ? options[static_cast<std::size_t>(k)].second
                                                               : std::nullopt;
    return range ? Record(*range) : Record();
}

// Uses all three fields, so the gate channel, bias and limit rows must have been added before this
// is called or the check box is toggled.
void GateFields::enable_gate_rows(bool on) {
    cb_gate->setEnabled(on);
    le_gate_v->setEnabled(on);
    le_gate_cc->setEnabled(on);
}

void CheckedGateFields::add_3t_row(QGridLayout* grid, int row, const char* caption, const char* tip,
                                   QObject* context) {
    cb_3t = page_parts::named(new QCheckBox(tamso::tr(caption)), "cb_3t");
    cb_3t->setToolTip(tamso::tr(tip));
    grid->addWidget(cb_3t, row, 0, 1, 3);
    // The lambda uses `this`, but the connection ends with the check box or `context`, so
    // `context` must not outlive these fields.
    QObject::connect(cb_3t, &QCheckBox::toggled, context, [this](bool on) { enable_gate_rows(on); });
}

void ChannelSenseFields::add_channel_row(QGridLayout* grid, int row, const char* caption) {
    cb_channel = channel_choice("cb_channel");
    grid->addWidget(label(caption), row, 0);
    grid->addWidget(cb_channel, row, 1);
}

// Preselects Ch. B and starts disabled, as the bias and limit rows do, until
// enable_gate_rows(true).
void GateFields::add_gate_channel_row(QGridLayout* grid, int row) {
    cb_gate = channel_choice("cb_gate", 1);
    cb_gate->setEnabled(false);
    grid->addWidget(label("Gate channel:"), row, 0);
    grid->addWidget(cb_gate, row, 1);
}

void GateFields::add_gate_bias_row(QGridLayout* grid, int row, UnitLabel unit_label, const char* tip) {
    le_gate_v = line_edit("le_gate_v", "0");
    le_gate_v->setEnabled(false);
    if (tip) le_gate_v->setToolTip(tamso::tr(tip));
    grid->addWidget(label("Gate bias:"), row, 0);
    grid->addWidget(le_gate_v, row, 1);
    grid->addWidget(unit_label("V"), row, 2);
}

void GateFields::add_gate_limit_row(QGridLayout* grid, int row, UnitLabel unit_label) {
    le_gate_cc = line_edit("le_gate_cc", "1E-3");
    le_gate_cc->setEnabled(false);
    grid->addWidget(label("Gate I cc:"), row, 0);
    grid->addWidget(le_gate_cc, row, 1);
    grid->addWidget(unit_label("A"), row, 2);
}

void ReadFields::add_read_bias_row(QGridLayout* grid, int row, UnitLabel unit_label) {
    le_vread = line_edit("le_vread", "0.1");
    grid->addWidget(plain("V_read:"), row, 0);
    grid->addWidget(le_vread, row, 1);
    grid->addWidget(unit_label("V"), row, 2);
}

void ReadFields::add_read_settle_row(QGridLayout* grid, int row, UnitLabel unit_label) {
    le_settle = line_edit("le_settle", "1");
    grid->addWidget(label("Read settle:"), row, 0);
    grid->addWidget(le_settle, row, 1);
    grid->addWidget(unit_label("ms"), row, 2);
}

void ReadBoxFields::build_read_box(UnitLabel unit_label) {
    gb_read = named(new QGroupBox(tamso::tr("Read")), "gb_read");
    auto* grid = new QGridLayout(gb_read);
    add_read_bias_row(grid, 0, unit_label);
    add_read_settle_row(grid, 1, unit_label);
    // The empty column 3 takes the spare width, so the columns in use stay compact.
    grid->setColumnStretch(3, 1);
}

QGridLayout* PulseSchemeFields::build_pulse_box() {
    gb_pulse = page_parts::named(new QGroupBox(tamso::tr("Pulse scheme")), "gb_pulse");
    return new QGridLayout(gb_pulse);
}

// Only creates the buttons; the caller places them. Qt makes radio buttons exclude each other
// within one parent or button group, so both belong in the same one.
void SweepFields::make_direction_choices(const char* single_caption, const char* double_caption) {
    rb_single = page_parts::named(new QRadioButton(tamso::tr(single_caption)), "rb_single");
    rb_single->setChecked(true);
    rb_double = page_parts::named(new QRadioButton(tamso::tr(double_caption)), "rb_double");
}

// Takes up row and row + 1. The two fields differ in unit: 100 is 0.1 s as the interval but 100 s
// as the duration.
void TimingFields::add_timing_rows(QGridLayout* grid, int row, UnitLabel unit_label, const char* dt,
                                   const char* duration) {
    le_dt = sample_interval_field(dt);
    grid->addWidget(label("Sample interval:"), row, 0);
    grid->addWidget(le_dt, row, 1);
    grid->addWidget(unit_label("ms"), row, 2);
    le_duration = line_edit("le_duration", duration);
    grid->addWidget(label("Duration:"), row + 1, 0);
    grid->addWidget(le_duration, row + 1, 1);
    grid->addWidget(unit_label("s"), row + 1, 2);
}

}  // namespace tamso
