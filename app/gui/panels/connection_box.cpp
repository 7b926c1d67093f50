/*
 * Builds the connection controls, reports presses as signals and shows the state its owner hands
 * back. A press on Connect does not change _connected; only set_connected and set_disconnected do,
 * once the owner calls them. That flag decides whether the one button asks to connect or to
 * disconnect, and it holds the Zero button disabled while there is no connection. The mains
 * selector is not tied to the flag: the owner enables it through set_line_freq_enabled.
 */
#include "gui/panels/connection_box.hpp"

#include <QShowEvent>
#include <QSizePolicy>

#include <cmath>

#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "gui/base/i18n.hpp"

namespace tamso {

namespace {
using panel_parts::named;
using panel_parts::plain_label;
using panel_parts::qs;
}  // namespace

// ---- Connection box ----------------------------------------------------------------------

namespace {
const char* const LFR_TIP =
    "Line frequency the sampling grid is locked to (:SYST:LFR).\nOne NPLC = one cycle of this, so a wrong "
    "setting does not corrupt\nreadings — it just puts the rejection null on the wrong frequency.\nStored in "
    "the instrument's EEPROM. Locked while any output is ON.";
const char* const CAL_TIP =
    "Establish the zero. On a fresh boot this runs a full offset\ncapture first (:CAL:FULL, needs OUTP=OFF); "
    "after that it goes\nstraight to watching the zero settle and stores it when it does.\n⚠ Run it in the "
    "fixture you will measure in — probes down, cabling\nas it will be, and nothing conducting at 0 V (device "
    "off).\nThe zero belongs to the fixture as much as to the instrument, so a\nzero taken disconnected is a "
    "zero for a circuit that will not exist\nduring the sweep; the difference lands in every reading.\nReads "
    "'Skip' while the zero is settling — that part is interruptible;\nthe offset capture is not. Does not touch "
    "the factory gain cal.";
// The figures follow from each other: 25 cycles x 400 samples = 10000 samples, and 25 times fewer
// samples give sqrt(25) = 5 times the noise.
const char* const CAL_NPLC_TIP =
    "Per-point averaging for the fullcal zero capture.\nHigher = more precise zero, longer cal (0.01–100).\n"
    "Default 25 = 10000 samples, matching the pre-v0.2.27 default:\nat 400 samples/cycle, leaving this at 1 "
    "would take 25× fewer\nsamples and quietly store a 5× noisier zero.";
}  // namespace

ConnectionBox::ConnectionBox(QWidget* parent) : QGroupBox(tamso::tr("Connection"), parent) {
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(tamso::tr("Port:"), this), 0, 0);
    cb_port = named(new QComboBox(this), "cb_port");
    cb_port->setMinimumWidth(110);
    grid->addWidget(cb_port, 0, 1);
    btn_refresh = named(new QPushButton(QStringLiteral("⟳"), this), "btn_refresh");
    btn_refresh->setMaximumWidth(30);
    btn_refresh->setToolTip(tamso::tr("Re-scan serial ports"));
    grid->addWidget(btn_refresh, 0, 2);

    btn_connect = named(new QPushButton(tamso::tr("Connect"), this), "btn_connect");
    // Both texts the button can carry are given, so the swap between them does not move the rest
    // of the grid.
    fix_width_for_labels(btn_connect, {tamso::tr("Connect"), tamso::tr("Disconnect")});
    grid->addWidget(btn_connect, 1, 0);
    _right(grid, new QLabel(tamso::tr("Mains:"), this), 1, 1);
    cb_lfr = named(new QComboBox(this), "cb_lfr");
    // The order matters: index 0 is 60 Hz and index 1 is 50 Hz, both in the line_freq_changed
    // connection below and in set_line_freq_display.
    cb_lfr->addItems({QStringLiteral("60 Hz"), QStringLiteral("50 Hz")});
    cb_lfr->setMaximumWidth(80);
    cb_lfr->setToolTip(tamso::tr(LFR_TIP));
    cb_lfr->setEnabled(false);
    grid->addWidget(cb_lfr, 1, 2);

    lbl_idn = named(plain_label(tamso::tr("(not connected)"), this), "lbl_idn");
    lbl_idn->setStyleSheet(QStringLiteral("color: gray;"));
    lbl_idn->setWordWrap(false);
    lbl_idn->setMinimumWidth(1);
    // With the width ignored by the layout, a long identification is cut rather than widening the
    // box; the full text is in the tool tip. The height is fixed at two text lines, the most
    // _idn_two_lines makes of a normal reply, so connecting does not shift the rows below.
    lbl_idn->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    lbl_idn->setFixedHeight(2 * lbl_idn->fontMetrics().height() + 2);
    lbl_idn->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(lbl_idn, 2, 0, 1, 3);

    btn_cal = named(new QPushButton(tamso::tr("Zero"), this), "btn_cal");
    btn_cal->setToolTip(tamso::tr(CAL_TIP));
    btn_cal->setEnabled(false);
    fix_width_for_labels(btn_cal, {tamso::tr("Zero"), tamso::tr("Skip")});
    grid->addWidget(btn_cal, 3, 0);
    _right(grid, new QLabel(tamso::tr("Cal NPLC:"), this), 3, 1);
    le_cal_nplc = named(new QLineEdit(QStringLiteral("25"), this), "le_cal_nplc");
    le_cal_nplc->setMaximumWidth(50);
    le_cal_nplc->setToolTip(tamso::tr(CAL_NPLC_TIP));
    grid->addWidget(le_cal_nplc, 3, 2);

    lbl_cal = named(plain_label(tamso::tr("Zero: —"), this), "lbl_cal");
    lbl_cal->setStyleSheet(QStringLiteral("color: gray;"));
    lbl_cal->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // The calibration status and the zero's progress each have a row of
    // the box's whole width: side by side, "Zero: DONE,159763" was cut off
    // under the Zero button's narrow column and ran into the progress text.
    grid->addWidget(lbl_cal, 4, 0, 1, 3);
    lbl_zero = named(plain_label(QString(), this), "lbl_zero");
    lbl_zero->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    lbl_zero->setWordWrap(false);
    // The fixed height keeps the row's place while the label is empty, so progress text can come
    // and go without moving the box.
    lbl_zero->setFixedHeight(lbl_zero->fontMetrics().height() + 2);
    lbl_zero->setMinimumWidth(1);
    grid->addWidget(lbl_zero, 5, 0, 1, 3);

    grid->setColumnStretch(1, 1);
    grid->setContentsMargins(8, 4, 8, 6);
    grid->setVerticalSpacing(4);

    connect(btn_refresh, &QPushButton::clicked, this, [this] { emit refresh_clicked(); });
    connect(btn_connect, &QPushButton::clicked, this, [this] { _on_connect_clicked(); });
    connect(btn_cal, &QPushButton::clicked, this, [this] { emit calibrate_clicked(); });
    // Connected after the items were added: filling an empty combo box moves its index from -1 to
    // 0, which would otherwise go out as a choice of 60 Hz.
    connect(cb_lfr, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int index) { emit line_freq_changed(index == 0 ? 60 : 50); });
}

// The constructor measures the labels before the box is on screen, so the widths are taken again
// at the first show. Qt sends a show event after every hide as well; the flag keeps those from
// repeating the work.
void ConnectionBox::showEvent(QShowEvent* event) {
    QGroupBox::showEvent(event);
    if (!_widths_pinned) {
        _widths_pinned = true;
        _pin_button_widths();
    }
}

// The button's text plays no part here, only _connected does. Without the early return a
// disconnect press would go on to ask for a new connection. An empty or blank port name is ignored
// without a signal.
void ConnectionBox::_on_connect_clicked() {
    if (_connected) {
        emit disconnect_clicked();
        return;
    }
    const QString port = cb_port->currentText().trimmed();
    if (!port.isEmpty()) emit connect_clicked(port);
}

// A bad entry is replaced, not clamped, and nothing is signalled: "200" gives 25.0 and not 100,
// and so does text that is no number. The field keeps what was typed.
double ConnectionBox::cal_nplc() const {
    const auto v = parse_number(le_cal_nplc->text().toStdString());
    if (v && std::isfinite(*v) && *v >= input_check::NPLC_MIN && *v <= input_check::NPLC_MAX) return *v;
    return 25.0;
}

void ConnectionBox::set_line_freq_display(int hz) {
    // Without the block, showing the instrument's own setting would emit line_freq_changed as if
    // the user had picked it. The earlier block state is put back, so a caller's own block
    // survives.
    const bool was = cb_lfr->blockSignals(true);
    cb_lfr->setCurrentIndex(hz == 60 ? 0 : 1);
    cb_lfr->blockSignals(was);
}

void ConnectionBox::set_line_freq_enabled(bool enabled) { cb_lfr->setEnabled(enabled); }

void ConnectionBox::set_ports(const QStringList& port_list) {
    // Has to be read before clear(), which empties the current text. With "COM5" selected and a
    // new list of COM3, COM5, indexOf gives 1 and COM5 stays selected; if it is gone, the first
    // port is taken. An empty list leaves no selection, and Connect then does nothing.
    const QString previous = cb_port->currentText();
    cb_port->clear();
    cb_port->addItems(port_list);
    const int at = port_list.indexOf(previous);
    if (!port_list.isEmpty()) cb_port->setCurrentIndex(at >= 0 ? at : 0);
}

// "A, B, C, D, E" becomes "B  C" over "D   E": the first field is dropped, and so is anything
// after the fifth. A shorter reply comes back as it was, without the trimming.
QString ConnectionBox::_idn_two_lines(const QString& idn_text) {
    QStringList parts = idn_text.split(QLatin1Char(','));
    for (auto& p : parts) p = p.trimmed();
    if (parts.size() < 5) return idn_text;
    return parts[1] + QStringLiteral("  ") + parts[2] + QLatin1Char('\n') + parts[3] + QStringLiteral("   ") +
           parts[4];
}

// The lists have to hold every text these buttons are given; a longer label passed to
// set_zero_button would not be allowed for.
void ConnectionBox::_pin_button_widths() {
    fix_width_for_labels(btn_connect, {tamso::tr("Connect"), tamso::tr("Disconnect")});
    fix_width_for_labels(btn_cal, {tamso::tr("Zero"), tamso::tr("Skip")});
}

// Port list and refresh are locked so that the shown port remains the one in use. The mains
// selector and the Cal NPLC field are left as they are.
void ConnectionBox::set_connected(const QString& idn_text) {
    _pin_button_widths();
    _connected = true;
    btn_connect->setText(tamso::tr("Disconnect"));
    cb_port->setEnabled(false);
    btn_refresh->setEnabled(false);
    btn_cal->setEnabled(true);
    lbl_idn->setText(_idn_two_lines(idn_text));
    lbl_idn->setToolTip(idn_text);
    lbl_idn->setStyleSheet(QStringLiteral("color: #060; font-weight: bold;"));
}

void ConnectionBox::set_disconnected() {
    _pin_button_widths();
    _connected = false;
    btn_connect->setText(tamso::tr("Connect"));
    cb_port->setEnabled(true);
    btn_refresh->setEnabled(true);
    // The link may drop while the button reads "Skip", so its text is put back along with the
    // progress and status lines; otherwise the next connection would start with leftovers of the
    // last one.
    btn_cal->setText(tamso::tr("Zero"));
    btn_cal->setEnabled(false);
    lbl_zero->clear();
    lbl_idn->setText(tamso::tr("(not connected)"));
    lbl_idn->setToolTip(QString());
    lbl_idn->setStyleSheet(QStringLiteral("color: gray;"));
    lbl_cal->setText(tamso::tr("Zero: —"));
    lbl_cal->setStyleSheet(QStringLiteral("color: gray;"));
}

// The colour is pasted into the style sheet as it comes, so it has to be something a style sheet
// accepts, such as "gray" or "#060".
void ConnectionBox::set_cal_status(const QString& text, const QString& color) {
    lbl_cal->setText(tr_fill(QStringLiteral("Zero: {status}"), {{QStringLiteral("status"), text}}));
    lbl_cal->setStyleSheet(QStringLiteral("color: ") + color + QStringLiteral(";"));
}

// A late call after a disconnect cannot enable the button, because _connected wins. For the same
// reason set_connected has to come before a call that is meant to enable it.
void ConnectionBox::set_cal_button_enabled(bool enabled) { btn_cal->setEnabled(enabled && _connected); }

// The label changes even while disconnected; only the enabling depends on the connection.
// set_disconnected puts the default label back.
void ConnectionBox::set_zero_button(const QString& label, bool enabled) {
    btn_cal->setText(label);
    btn_cal->setEnabled(enabled && _connected);
}

}  // namespace tamso
