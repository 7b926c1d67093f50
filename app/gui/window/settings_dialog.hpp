// The instrument settings dialog: settings kept in the instrument's own
// memory, read from it when the dialog opens and written back on OK (never
// stored on the PC). It holds the output-off mode: what an output that is
// off does to the device (grounded through 100 µA, or open).
#pragma once

#include <QButtonGroup>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QString>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/smu_driver.hpp"

namespace tamso {

inline constexpr std::array<int, 3> OUTPUT_OFF_MODE_FW{0, 2, 48};

struct OffMode {
    const char* mode;    // the instrument's keyword
    const char* label;   // English; translated when shown
    const char* detail;
};
const std::vector<OffMode>& OFF_MODES();

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // Reads the current mode from `driver` (none: not connected) when the
    // firmware has the setting; a failed read becomes the status text.
    SettingsDialog(QWidget* parent, std::shared_ptr<DriverVSMU> driver, std::optional<std::array<int, 3>> fw);

    // The checked mode, or empty.
    QString selected_mode() const;
    // Writes the choice when it changed and reads it back; the mode written,
    // or empty. Fails with the driver's error, or a RuntimeError when the
    // read-back differs.
    QString apply();

    std::shared_ptr<DriverVSMU> driver;
    QString _initial;
    QGroupBox* gb_mode;
    QButtonGroup* group;
    std::map<QString, QRadioButton*> radios;
    QLabel* status;
};

}  // namespace tamso
