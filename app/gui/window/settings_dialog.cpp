/*
 * Shows the output-off mode held in the instrument and lets the user change it. The constructor
 * builds one radio button per entry of OFF_MODES(), then reads the current mode into _initial and
 * checks the matching button. Without a driver, with firmware too old or unknown, or after a
 * failed or unrecognised read, the group is disabled and the status label says why. Nothing is
 * written until apply() is called, which compares the checked button with _initial.
 */
#include "gui/window/settings_dialog.hpp"

#include <QDialogButtonBox>
#include <QFont>
#include <QFontMetrics>
#include <QVBoxLayout>

#include "core/errors.hpp"
#include "gui/base/i18n.hpp"

namespace tamso {

// The mode strings serve as keys of the radio map and as the words sent to the instrument. They
// must be upper case, because read_mode() upper-cases the reply before it is compared with them.
const std::vector<OffMode>& OFF_MODES() {
    static const std::vector<OffMode> modes{
        {"GND", "Grounded (0 V)",
         "The output relay stays closed and holds the probe at 0 V, current-limited to 100 µA, from power-up and "
         "whenever the output is off. The probe cannot float or collect charge. The relay LED stays lit."},
        {"OPEN", "Open (High-Z)",
         "The output relay opens and the probe floats. Use this when another instrument drives the same device: a "
         "grounded Tamso would sink up to 100 µA of its current."},
    };
    return modes;
}

namespace {
// Trims and upper-cases the reply, so that " gnd" and "GND" count as the same mode.
QString read_mode(DriverVSMU& d) { return QString::fromStdString(d.get_output_off_mode()).trimmed().toUpper(); }
}  // namespace

SettingsDialog::SettingsDialog(QWidget* parent, std::shared_ptr<DriverVSMU> drv, std::optional<std::array<int, 3>> fw)
    : QDialog(parent), driver(std::move(drv)) {
    setWindowTitle(tamso::tr("Instrument settings"));
    auto* lay = new QVBoxLayout(this);
    gb_mode = new QGroupBox(
        tamso::tr("While an output is off (after a run, Abort, Disconnect, closing the app, and at power-up)"), this);
    gb_mode->setObjectName(QStringLiteral("gb_mode"));
    // The style draws a group's title in bold but measures the room for it
    // in the group's own type, which cuts the end of a long title off: the
    // group's own type is bold, so the title is measured as it is drawn, and
    // what the group holds keeps the dialog's type.
    QFont normal = font();
    normal.setBold(false);
    QFont bold = normal;
    bold.setBold(true);
    gb_mode->setFont(bold);
    {
        // Room for the whole title and the style's indent on either side.
        const QFontMetrics fm(bold);
        // The measured width is the title plus one space, and four average characters are added
        // for the indents.
        gb_mode->setMinimumWidth(fm.horizontalAdvance(gb_mode->title() + QLatin1Char(' ')) + 4 * fm.averageCharWidth());
    }
    auto* inner = new QVBoxLayout(gb_mode);
    group = new QButtonGroup(this);
    group->setExclusive(true);
    for (const auto& m : OFF_MODES()) {
        auto* rb = new QRadioButton(tamso::tr(m.label), gb_mode);
        rb->setFont(normal);
        rb->setObjectName(QStringLiteral("rb_") + QString::fromLatin1(m.mode).toLower());
        rb->setToolTip(tamso::tr(m.detail));
        group->addButton(rb);
        radios[QString::fromLatin1(m.mode)] = rb;
        inner->addWidget(rb);
        auto* hint = new QLabel(tamso::tr(m.detail), gb_mode);
        hint->setFont(normal);
        hint->setWordWrap(true);
        hint->setStyleSheet(QStringLiteral("color: gray; margin-left: 22px;"));
        inner->addWidget(hint);
    }
    auto* note = new QLabel(
        tamso::tr("Stored in the instrument and applied at once. A fault (E402, E403) always opens the relay, in "
                  "either mode."),
        gb_mode);
    note->setFont(normal);
    note->setWordWrap(true);
    inner->addWidget(note);
    lay->addWidget(gb_mode);
    status = new QLabel(this);
    status->setObjectName(QStringLiteral("status"));
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    lay->addWidget(status);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // OK only closes the dialog as accepted; the write to the instrument is left to apply().
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    lay->addWidget(box);

    QString reason;
    if (!driver) {
        reason = tamso::tr("Connect an instrument to change its settings.");
    } else if (!fw || *fw < OUTPUT_OFF_MODE_FW) {
        // Arrays compare element by element, so 0.2.47 comes here while 0.2.48 and 0.3.0 go on to
        // the read. An unknown version is treated as too old, and the instrument is not queried.
        const QString ver = QString("%1.%2.%3").arg(OUTPUT_OFF_MODE_FW[0]).arg(OUTPUT_OFF_MODE_FW[1]).arg(OUTPUT_OFF_MODE_FW[2]);
        reason = tr_fill(QStringLiteral("This setting needs firmware v{ver} or later. Older firmware always leaves an "
                                        "off output open."),
                         {{QStringLiteral("ver"), ver}});
    } else {
        try {
            _initial = read_mode(*driver);
        } catch (const std::exception& e) {
            _initial.clear();
            reason = tr_fill(QStringLiteral("Could not read the setting from the instrument: {e}"),
                             {{QStringLiteral("e"), QString::fromStdString(e.what())}});
        }
    }
    // The count() check comes first because operator[] on the map would insert a null button for
    // an unknown mode.
    if (reason.isEmpty() && radios.count(_initial)) {
        radios[_initial]->setChecked(true);
        return;
    }
    // No button has been checked on this path, so selected_mode() gives an empty string and
    // apply() returns before it touches the driver, which may be null.
    gb_mode->setEnabled(false);
    if (reason.isEmpty())
        reason = tr_fill(QStringLiteral("The instrument reported an unknown setting: {value!r}"),
                         {{QStringLiteral("value!r"), QStringLiteral("'") + _initial + QStringLiteral("'")}});
    status->setText(reason);
}

QString SettingsDialog::selected_mode() const {
    for (const auto& m : OFF_MODES()) {
        const QString key = QString::fromLatin1(m.mode);
        // at() throws for a missing key, so each entry of OFF_MODES() needs the button the
        // constructor made for it.
        if (radios.at(key)->isChecked()) return key;
    }
    return QString();
}

QString SettingsDialog::apply() {
    const QString mode = selected_mode();
    // With GND read at opening, leaving GND checked sends nothing, while checking OPEN goes on to
    // the write. _initial is not updated afterwards, so the comparison is always with the mode
    // found at opening.
    if (mode.isEmpty() || mode == _initial) return QString();
    driver->set_output_off_mode(mode.toStdString());
    // The mode is returned only once the instrument reports it back. When this throws, the write
    // has already been sent, so the instrument's setting may have changed.
    const QString back = read_mode(*driver);
    if (back != mode)
        throw Error("the instrument reads back '" + back.toStdString() + "', not '" + mode.toStdString() + "'");
    return mode;
}

}  // namespace tamso
