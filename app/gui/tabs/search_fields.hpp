// What the two tabs of the zero-current search (VTC and V-sense) share of
// their page: the firmware gate with its note, the search's window fields
// and the sense channel's range table. The search exists only from firmware
// VSENSE_FW on, so both tabs are gated on the connected unit's version.
// These live in namespace zero_search so that this fw_text (a version or
// "unknown", with its "v") is never mixed up with the session's bare
// version text.
#pragma once

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "gui/tabs/measurement_tab.hpp"

namespace tamso::zero_search {

using Version = std::array<int, 3>;

// The sense channel's current range by combo index (no auto): 10 µA, 1 µA,
// 1 mA, 10 mA; both tabs' sense range lists these items.
const std::vector<std::pair<QString, double>>& sense_ranges();

// "unknown" for none, else "v0.2.47".
std::string fw_text(const std::optional<Version>& fw);
// Whether the firmware has the zero-current search: unknown firmware is
// never blocked; a known one must be VSENSE_FW or newer (numerically,
// element by element).
bool fw_ok(const std::optional<Version>& fw);
// The note for a unit too old for the search (the template translated, then
// filled in); empty for one that has it or is unknown.
QString fw_note(const std::optional<Version>& fw);

// The firmware gate of a tab that needs the zero-current search: keeps the
// connected unit's version and shows the note in its label. The tab hands
// it to _require_firmware.
class FirmwareGate : public FirmwareRequirement {
public:
    // The note's label, named "lbl_fw": word wrap on, "#c60" text, empty.
    static QLabel* make_note(QWidget* parent = nullptr);
    explicit FirmwareGate(QLabel* note = nullptr) : _note(note) {}
    void set_note(QLabel* note) { _note = note; }

    // Stores the version and sets or clears the note (never hidden: an
    // empty note shows nothing).
    void set(const std::optional<Version>& fw) override;
    bool ok() const override { return fw_ok(_fw); }
    const std::optional<Version>& fw() const { return _fw; }

private:
    QLabel* _note;
    std::optional<Version> _fw;
};

// A tab's firmware note (lbl_fw) and the gate that fills it.
struct FirmwareNoteFields {
    QLabel* lbl_fw = nullptr;
    FirmwareGate _gate;

    // Whether the connected unit (or an unknown one) has the search.
    bool _fw_ok() const { return _gate.ok(); }
    // The note across the three columns of `row`; the tab then hands
    // _gate to _require_firmware.
    void add_firmware_note(QGridLayout* grid, int row);
};

// The zero-current search's window: the searched node never leaves
// [le_v_lo, le_v_hi] (V).
struct SearchWindowFields {
    QLineEdit* le_v_lo = nullptr;
    QLineEdit* le_v_hi = nullptr;

    // The run's "v_lo" and "v_hi", read in that order; InputError for a field.
    void read_window(RunParams& p) const;
};

}  // namespace tamso::zero_search
