/*
 * Decides from the connected unit's version whether the zero-current search may be used, and
 * supplies the note, range table and window reader that go with it. FirmwareGate::set stores the
 * version that ok() later judges and writes fw_note's text into the label, so gate and note both
 * follow fw_ok.
 */
#include "gui/tabs/search_fields.hpp"

#include "driver/input_check.hpp"
#include "engines/vsense_core.hpp"
#include "gui/base/i18n.hpp"

namespace tamso::zero_search {

namespace {

std::string version_digits(const Version& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

}  // namespace

const std::vector<std::pair<QString, double>>& sense_ranges() {
    // The combo index picks the row, so the order must match the items shown. It differs from
    // SenseFields::RANGE_OPTIONS: index 1 is 1 µA here and 10 mA there.
    static const std::vector<std::pair<QString, double>> table{{QString::fromUtf8("10 µA"), 1e-05},
                                                               {QString::fromUtf8("1 µA"), 1e-06},
                                                               {QStringLiteral("1 mA"), 0.001},
                                                               {QStringLiteral("10 mA"), 0.01}};
    return table;
}

std::string fw_text(const std::optional<Version>& fw) { return fw ? "v" + version_digits(*fw) : "unknown"; }

// Arrays compare element by element as numbers, so 0.10.0 is newer than 0.2.47, which a comparison
// of texts would get wrong.
bool fw_ok(const std::optional<Version>& fw) { return !fw || *fw >= VSENSE_FW; }

QString fw_note(const std::optional<Version>& fw) {
    if (fw_ok(fw)) return {};
    return tr_fill(QString::fromUtf8("Needs firmware v{need} or later (this unit: {have}). Update it from "
                                     "Help → Update instrument firmware…"),
                   {{QStringLiteral("need"), QString::fromStdString(version_digits(VSENSE_FW))},
                    {QStringLiteral("have"), QString::fromStdString(fw_text(fw))}});
}

QLabel* FirmwareGate::make_note(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("lbl_fw"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: #c60;"));
    return label;
}

void FirmwareNoteFields::add_firmware_note(QGridLayout* grid, int row) {
    lbl_fw = FirmwareGate::make_note();
    // set_note only keeps the pointer; the text appears at the next set().
    _gate.set_note(lbl_fw);
    grid->addWidget(lbl_fw, row, 0, 1, 3);
}

void SearchWindowFields::read_window(RunParams& p) const {
    p["v_lo"] = input_check::volts(le_v_lo->text().toStdString(), "Search low");
    p["v_hi"] = input_check::volts(le_v_hi->text().toStdString(), "Search high");
}

void FirmwareGate::set(const std::optional<Version>& fw) {
    _fw = fw;
    // A gate built without a label still stores and judges the version.
    if (_note) _note->setText(fw_note(fw));
}

}  // namespace tamso::zero_search
