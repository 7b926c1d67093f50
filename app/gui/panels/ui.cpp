/*
 * Supplies the window's panels and the small formatting and layout helpers they share. The panels
 * do not talk to the instrument: clicks and field entries leave as signals, and the owner reports
 * back through setters such as set_connected(), set_values() and update_readout(). Entries in a
 * channel panel are checked first and go out either as a number or as input_rejected. Live
 * readings go from set_values() or set_state() to _ask(), which draws at once or marks the channel
 * for the frame clock; _show() does the drawing. The log passes messages through a stack of
 * interposers.
 */
#include "gui/panels/ui.hpp"

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QShowEvent>
#include <QSizePolicy>
#include <QStyle>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "framework/ambient.hpp"
#include "gui/base/frame_gate.hpp"
#include "gui/base/i18n.hpp"

namespace tamso {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A label that never reads its text as markup.
QLabel* plain_label(const QString& text = QString(), QWidget* parent = nullptr) {
    auto* l = new QLabel(text, parent);
    // By default a QLabel guesses the format from each text, so an instrument reply that looks
    // like HTML would be rendered. The setting also covers every later setText().
    l->setTextFormat(Qt::PlainText);
    return l;
}

template <class W>
W* named(W* w, const char* name) {
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

}  // namespace

// ---- Value formatting and layout helpers ------------------------------------------------

bool is_na(std::optional<double> x) {
    if (!x) return true;
    const double v = *x;
    if (v != v) return true;
    // Both infinities and anything beyond 1e36 in size count as missing too; 1e36 itself is still
    // a number.
    return std::fabs(v) > 1e36;
}

bool is_na(const Record& x) {
    // Tested before the conversion, so a null or text record counts as missing and get<double>()
    // sees only numbers.
    if (!x.is_number()) return true;
    return is_na(std::optional<double>(x.get<double>()));
}

// The magnitude picks the unit and the signed value is scaled: 2.5e-7 is under 1e-6, so it is
// multiplied by 1e9 and shown as 250 nA with three decimals. The limits are exclusive, so 1e-6 is
// already in µA, and zero lands in pA. NaN fails every comparison and would end up in amps, which
// is why _show() tests is_na() first.
QString format_current(double i) {
    const double a = std::fabs(i);
    if (a < 1e-9) return qs(fmt_fixed(i * 1e12, 3, true)) + QStringLiteral(" pA");
    if (a < 1e-6) return qs(fmt_fixed(i * 1e9, 3, true)) + QStringLiteral(" nA");
    if (a < 1e-3) return qs(fmt_fixed(i * 1e6, 3, true)) + QStringLiteral(" \u00B5A");
    if (a < 1.0) return qs(fmt_fixed(i * 1e3, 3, true)) + QStringLiteral(" mA");
    return qs(fmt_fixed(i, 4, true)) + QStringLiteral(" A");
}

QLabel* _right(QGridLayout* grid, QLabel* label, int row, int col) {
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(label, row, col);
    return label;
}

// A QFont is sized in points or in pixels, and pointSize() is -1 in the pixel case. One step is
// one point or two pixels: 3 steps turn 9 pt into 12 pt, or 12 px into 18 px. The caller's font is
// left as it was.
QFont _bigger(const QFont& font, int steps) {
    QFont f(font);
    if (f.pointSize() > 0)
        f.setPointSize(f.pointSize() + steps);
    else
        f.setPixelSize(std::max(1, f.pixelSize() + 2 * steps));
    return f;
}

// Gives the button one width that suits all the captions listed, so the layout stays put when the
// caption changes. The result depends on the button's present font and style and has to be worked
// out again when these change. An empty list throws ValueError before the button is touched.
QPushButton* fix_width_for_labels(QPushButton* button, const QStringList& labels) {
    if (labels.isEmpty()) throw ValueError("fix_width_for_labels needs at least one caption");
    const QString kept = button->text();
    int widest_hint = 0;
    for (const auto& label : labels) {
        // sizeHint() answers for the text the button holds, so each caption is put in for
        // measuring and the real one is restored afterwards.
        button->setText(label);
        widest_hint = std::max(widest_hint, button->sizeHint().width());
    }
    button->setText(kept);
    const QFontMetrics fm(button->font());
    int advance = 0;
    for (const auto& label : labels) advance = std::max(advance, fm.horizontalAdvance(label));
    // The larger of two estimates wins: with a widest hint of 75 and a widest text of 60 pixels
    // the button gets max(77, 100) = 100.
    button->setFixedWidth(std::max(widest_hint + 2, advance + 40));
    return button;
}

// ---- Log panel ---------------------------------------------------------------------------

LogPanel::LogPanel(QWidget* parent) : QGroupBox(tamso::tr("Log"), parent) {
    auto* lay = new QVBoxLayout(this);
    text = named(new QTextEdit(this), "text");
    text->setReadOnly(true);
    text->setAcceptRichText(false);
    text->setStyleSheet(QStringLiteral("font-family: monospace; font-size: 9pt;"));
    lay->addWidget(text);
    auto* row = new QHBoxLayout;
    btn_clear = named(new QPushButton(tamso::tr("Clear log"), this), "btn_clear");
    btn_pop_err = named(new QPushButton(tamso::tr("Pop error"), this), "btn_pop_err");
    btn_pop_err->setToolTip(tamso::tr("Pop the next error from the instrument queue (:SYST:ERR?)."));
    row->addWidget(btn_clear);
    row->addWidget(btn_pop_err);
    row->addStretch();
    lay->addLayout(row);
    connect(btn_clear, &QPushButton::clicked, text, &QTextEdit::clear);
    _current = [this](const QString& m, const QString& c) { _append_own(m, c); };
}

void LogPanel::append(const QString& msg, const QString& color) { _current(msg, color); }

std::uint64_t LogPanel::interpose(Interposer fn) {
    const std::uint64_t id = _next_id++;
    _layers[id] = Layer{std::move(fn), _current, _current_id};
    _current = [this, id](const QString& m, const QString& c) {
        // Looked up by id at each call. The layer stays in the map for as long as a later layer
        // can still call it, because withdraw() removes only the newest.
        const Layer& layer = _layers.at(id);
        layer.fn(m, c, layer.kept);
    };
    _current_id = id;
    return id;
}

bool LogPanel::withdraw(std::uint64_t id) {
    // Only the top may go: a lower layer is still held as kept by the one above it. The test for 0
    // matters with no interposer in place, when _current_id is 0 as well and find() would have no
    // entry to return.
    if (id == 0 || id != _current_id) return false;
    auto it = _layers.find(id);
    _current = it->second.kept;
    _current_id = it->second.kept_id;
    _layers.erase(it);
    return true;
}

void LogPanel::_append_own(const QString& msg, const QString& color) {
    QScrollBar* bar = text->verticalScrollBar();
    // Has to be known before the text grows, since the insertion raises maximum() and the view
    // would then no longer count as being at the end.
    const bool at_bottom = bar->value() >= bar->maximum();
    QTextCursor cur(text->document());
    cur.movePosition(QTextCursor::End);
    QTextCharFormat fmt;
    if (!color.isEmpty()) fmt.setForeground(QColor(color));
    // A new block is opened only when there is text already; otherwise a cleared log would start
    // with a blank line.
    if (!text->document()->isEmpty()) cur.insertBlock(QTextBlockFormat(), fmt);
    else cur.setBlockCharFormat(fmt);
    // Inserted as text, never parsed: "<", "&" and runs of spaces stay as
    // they are; each line break starts a new line in the same colour.
    QString body = msg;
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QStringList lines = body.split(QLatin1Char('\n'));
    for (int k = 0; k < lines.size(); ++k) {
        if (k > 0) cur.insertBlock(QTextBlockFormat(), fmt);
        cur.insertText(lines[k], fmt);
    }
    if (at_bottom) bar->setValue(bar->maximum());
}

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
// The figures follow from each other: 25 cycles of 400 samples make 10000, and the noise of an
// average falls with the square root of the count, so 25 times fewer samples give sqrt(25) = 5
// times the noise. cal_nplc() falls back to the same 25.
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
    fix_width_for_labels(btn_connect, {tamso::tr("Connect"), tamso::tr("Disconnect")});
    grid->addWidget(btn_connect, 1, 0);
    _right(grid, new QLabel(tamso::tr("Mains:"), this), 1, 1);
    cb_lfr = named(new QComboBox(this), "cb_lfr");
    cb_lfr->addItems({QStringLiteral("60 Hz"), QStringLiteral("50 Hz")});
    cb_lfr->setMaximumWidth(80);
    cb_lfr->setToolTip(tamso::tr(LFR_TIP));
    // Stays off until the owner calls set_line_freq_enabled(); set_connected() does not switch it
    // on.
    cb_lfr->setEnabled(false);
    grid->addWidget(cb_lfr, 1, 2);

    lbl_idn = named(plain_label(tamso::tr("(not connected)"), this), "lbl_idn");
    lbl_idn->setStyleSheet(QStringLiteral("color: gray;"));
    lbl_idn->setWordWrap(false);
    lbl_idn->setMinimumWidth(1);
    // With the width ignored, a long identity can't push the box wider; it is clipped, and the
    // tooltip has it whole. Two lines of height are reserved from the start, 2 * 15 + 2 = 32
    // pixels for a font 15 pixels high, so connecting doesn't move the rows below.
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
    lbl_zero->setFixedHeight(lbl_zero->fontMetrics().height() + 2);
    lbl_zero->setMinimumWidth(1);
    grid->addWidget(lbl_zero, 5, 0, 1, 3);

    grid->setColumnStretch(1, 1);
    grid->setContentsMargins(8, 4, 8, 6);
    grid->setVerticalSpacing(4);

    connect(btn_refresh, &QPushButton::clicked, this, [this] { emit refresh_clicked(); });
    connect(btn_connect, &QPushButton::clicked, this, [this] { _on_connect_clicked(); });
    connect(btn_cal, &QPushButton::clicked, this, [this] { emit calibrate_clicked(); });
    // Connected after the combo was filled, because adding the first item changes the index and
    // would have sent a frequency nobody chose. The signal fires for changes made by code too,
    // which set_line_freq_display() has to suppress.
    connect(cb_lfr, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int index) { emit line_freq_changed(index == 0 ? 60 : 50); });
}

void ConnectionBox::showEvent(QShowEvent* event) {
    QGroupBox::showEvent(event);
    // A show event comes every time the box reappears. The first one is when the widget's final
    // font and style apply, so the widths estimated in the constructor are measured again then.
    if (!_widths_pinned) {
        _widths_pinned = true;
        _pin_button_widths();
    }
}

// One button does both jobs, and _connected decides which. The click doesn't change that flag: it
// flips when the owner calls set_connected() or set_disconnected(), so a failed attempt leaves the
// button on Connect.
void ConnectionBox::_on_connect_clicked() {
    if (_connected) {
        emit disconnect_clicked();
        return;
    }
    const QString port = cb_port->currentText().trimmed();
    if (!port.isEmpty()) emit connect_clicked(port);
}

// Gives the field's number when it is finite and within the limits, which are themselves allowed,
// and 25 otherwise. Text such as abc yields 25, and the field keeps what was typed.
double ConnectionBox::cal_nplc() const {
    const auto v = parse_number(le_cal_nplc->text().toStdString());
    if (v && std::isfinite(*v) && *v >= input_check::NPLC_MIN && *v <= input_check::NPLC_MAX) return *v;
    return 25.0;
}

void ConnectionBox::set_line_freq_display(int hz) {
    // Showing the instrument's setting must not look like the user choosing one, which would send
    // line_freq_changed back out. The earlier blocking state is restored rather than switched off,
    // so an outer block survives. Any value but 60 selects 50 Hz.
    const bool was = cb_lfr->blockSignals(true);
    cb_lfr->setCurrentIndex(hz == 60 ? 0 : 1);
    cb_lfr->blockSignals(was);
}

void ConnectionBox::set_line_freq_enabled(bool enabled) { cb_lfr->setEnabled(enabled); }

void ConnectionBox::set_ports(const QStringList& port_list) {
    // Read before clear() wipes it. A rescan keeps the selection if that port is still listed:
    // with COM5 chosen and a new list of COM3, COM5 the index becomes 1. If it is gone, the first
    // entry is taken.
    const QString previous = cb_port->currentText();
    cb_port->clear();
    cb_port->addItems(port_list);
    const int at = port_list.indexOf(previous);
    if (!port_list.isEmpty()) cb_port->setCurrentIndex(at >= 0 ? at : 0);
}

// Drops the first field and puts the second and third over the fourth and fifth: A,B,C,D,E becomes
// B and C above D and E. Fields after the fifth are left out, and a text with fewer than five is
// shown unchanged.
QString ConnectionBox::_idn_two_lines(const QString& idn_text) {
    QStringList parts = idn_text.split(QLatin1Char(','));
    for (auto& p : parts) p = p.trimmed();
    if (parts.size() < 5) return idn_text;
    return parts[1] + QStringLiteral("  ") + parts[2] + QLatin1Char('\n') + parts[3] + QStringLiteral("   ") +
           parts[4];
}

void ConnectionBox::_pin_button_widths() {
    fix_width_for_labels(btn_connect, {tamso::tr("Connect"), tamso::tr("Disconnect")});
    fix_width_for_labels(btn_cal, {tamso::tr("Zero"), tamso::tr("Skip")});
}

// Port and refresh are locked, so the port shown remains the one in use. Zero becomes available,
// but the mains combo is left to the owner.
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
    // The button may still read Skip if the link ended while the zero was settling.
    btn_cal->setText(tamso::tr("Zero"));
    btn_cal->setEnabled(false);
    lbl_zero->clear();
    lbl_idn->setText(tamso::tr("(not connected)"));
    lbl_idn->setToolTip(QString());
    lbl_idn->setStyleSheet(QStringLiteral("color: gray;"));
    lbl_cal->setText(tamso::tr("Zero: —"));
    lbl_cal->setStyleSheet(QStringLiteral("color: gray;"));
}

void ConnectionBox::set_cal_status(const QString& text, const QString& color) {
    lbl_cal->setText(tr_fill(QStringLiteral("Zero: {status}"), {{QStringLiteral("status"), text}}));
    // The colour is pasted into the style sheet as it is, so it has to be in a form style sheets
    // accept, such as #d00000 or gray.
    lbl_cal->setStyleSheet(QStringLiteral("color: ") + color + QStringLiteral(";"));
}

// A request made while disconnected is dropped, not remembered: set_connected() has to come first.
void ConnectionBox::set_cal_button_enabled(bool enabled) { btn_cal->setEnabled(enabled && _connected); }

void ConnectionBox::set_zero_button(const QString& label, bool enabled) {
    btn_cal->setText(label);
    btn_cal->setEnabled(enabled && _connected);
}

// ---- Live status panel ---------------------------------------------------------------------

const QString LiveStatusPanel::NA = QStringLiteral("———");
const std::map<QString, QString> LiveStatusPanel::_STATE_COLOR = {{QStringLiteral("ok"), QStringLiteral("#00801a")},
                                                                  {QStringLiteral("off"), QStringLiteral("#0050c8")},
                                                                  {QStringLiteral("idle"), QStringLiteral("#000000")},
                                                                  {QStringLiteral("err"), QStringLiteral("#d00000")}};
const QString LiveStatusPanel::_LABEL_COLOR = QStringLiteral("#000000");

namespace {
const char* const POLL_TIP =
    "Read both channels on a timer whenever the bench is idle.\nTurn off to leave the serial port completely "
    "untouched between runs.";
}

QString LiveStatusPanel::_color_of(const QString& kind) {
    auto it = _STATE_COLOR.find(kind);
    return it != _STATE_COLOR.end() ? it->second : _STATE_COLOR.at(QStringLiteral("idle"));
}

LiveStatusPanel::LiveStatusPanel(std::pair<QString, QString> names, QWidget* parent)
    : QGroupBox(tamso::tr("Live status"), parent), _names(std::move(names)) {
    auto* grid = new QGridLayout(this);
    grid->setVerticalSpacing(2);
    const QFont head_font = _bigger(font(), 1);
    QFont label_font = _bigger(font(), 1);
    label_font.setBold(true);
    const char* heads[3] = {"V set", "V out", "I sense"};
    for (int c = 0; c < 3; ++c) {
        auto* h = plain_label(QString::fromLatin1(heads[c]), this);
        h->setProperty(FIXED_TEXT_PROPERTY, true);  // quantities, not words
        h->setFont(label_font);
        h->setStyleSheet(QStringLiteral("color: ") + _LABEL_COLOR + QStringLiteral(";"));
        h->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(h, 0, c + 1);
    }
    QFont name_font = _bigger(font(), 1);
    name_font.setBold(true);
    for (int idx = 0; idx < 2; ++idx) {
        // Each channel takes two rows, values above state: 1 and 2 for the first, 3 and 4 for the
        // second. The fixed rows 5 and 6 further down follow from this.
        const int row = 1 + 2 * idx;
        auto* name = plain_label(idx == 0 ? _names.first : _names.second, this);
        name->setFont(name_font);
        grid->addWidget(name, row, 0);
        // In the same order as heads above and obj below; the column number ties the three
        // together.
        std::array<QLabel*, 2>* lists[3] = {&lbl_vset, &lbl_v, &lbl_i};
        const char* obj[3] = {"lbl_vset", "lbl_v", "lbl_i"};
        for (int c = 0; c < 3; ++c) {
            auto* v = plain_label(NA, this);
            v->setObjectName(QString::fromLatin1(obj[c]) + QString::number(idx));
            v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            v->setTextInteractionFlags(Qt::TextSelectableByMouse);
            (*lists[c])[static_cast<std::size_t>(idx)] = v;
            // At the right of its cell: the label is of fixed size (see
            // _apply_value_font), its text at the cell's right edge.
            grid->addWidget(v, row, c + 1, Qt::AlignRight | Qt::AlignVCenter);
        }
        auto* st = plain_label(tamso::tr("not connected"), this);
        st->setObjectName(QStringLiteral("lbl_state") + QString::number(idx));
        st->setFont(head_font);
        st->setStyleSheet(QStringLiteral("color: ") + _color_of(QStringLiteral("idle")) + QStringLiteral(";"));
        lbl_state[static_cast<std::size_t>(idx)] = st;
        grid->addWidget(st, row + 1, 0, 1, 4);
    }
    cb_poll = named(new QCheckBox(tamso::tr("Poll while idle"), this), "cb_poll");
    cb_poll->setChecked(true);
    cb_poll->setFont(head_font);
    cb_poll->setToolTip(tamso::tr(POLL_TIP));
    grid->addWidget(cb_poll, 5, 0, 1, 2);
    lbl_temp = named(plain_label(QString(), this), "lbl_temp");
    lbl_temp->setFont(head_font);
    lbl_temp->setStyleSheet(QStringLiteral("color: ") + _LABEL_COLOR + QStringLiteral(";"));
    lbl_temp->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lbl_temp->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    lbl_temp->setFixedHeight(QFontMetrics(head_font).height() + 2);
    grid->addWidget(lbl_temp, 6, 0, 1, 4);
    lbl_source = named(plain_label(QStringLiteral("—"), this), "lbl_source");
    lbl_source->setFont(head_font);
    lbl_source->setStyleSheet(QStringLiteral("color: ") + _LABEL_COLOR + QStringLiteral(";"));
    lbl_source->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(lbl_source, 5, 2, 1, 2);
    grid->setColumnStretch(0, 0);
    for (int c = 1; c <= 3; ++c) grid->setColumnStretch(c, 1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _apply_value_font();
    // Records what the labels already show, so that _ask() can tell a changed state and
    // set_state() has numbers to carry over.
    for (auto& r : _asked)
        r = Readout{std::nullopt, std::nullopt, std::nullopt, tamso::tr("not connected"), QStringLiteral("idle")};
}

// The size goes in through the style sheet, as the family does, in whichever unit the panel's font
// uses: 9 pt gives 13 pt.
void LiveStatusPanel::_apply_value_font() {
    const QFont f = _bigger(font(), 4);
    const QString size = f.pointSize() > 0 ? QStringLiteral("font-size: %1pt;").arg(f.pointSize())
                                           : QStringLiteral("font-size: %1px;").arg(f.pixelSize());
    _value_css = QStringLiteral("font-family: Consolas, \"Courier New\", monospace; ") + size;
    for (auto* list : {&lbl_vset, &lbl_v, &lbl_i})
        for (QLabel* l : *list) {
            l->setStyleSheet(_value_css);
            // Applies the new sheet now. Without it the metrics taken below could still be those
            // of the old font and the fixed widths would be wrong.
            l->ensurePolished();
            // Filled with the panel's own background, a new value repaints
            // the label alone, not the panel behind it as well.
            l->setAutoFillBackground(true);
        }
    const QFontMetrics fm(lbl_v[0]->font());
    // The widest of each column's usual values, either sign, any prefix.
    auto widest = [&fm](std::initializer_list<const char*> texts) {
        int w = 0;
        for (const char* t : texts) w = std::max(w, fm.horizontalAdvance(QString::fromUtf8(t)));
        return w + VALUE_PAD;
    };
    const int volts = widest({"-88.8888", "+88.8888"});
    const int amps = widest({"-888.888 mA", "+888.888 mA", "-888.888 µA", "+888.888 µA"});
    for (auto* list : {&lbl_vset, &lbl_v})
        for (QLabel* l : *list) _fix_value_size(l, volts);
    for (QLabel* l : lbl_i) _fix_value_size(l, amps);
}

void LiveStatusPanel::_fix_value_size(QLabel* label, int least) {
    // A label of free size asks the whole window to lay out again at every
    // new text, and the window then redraws far more than the label; a
    // label of fixed size only redraws itself.
    const QSize hint = label->sizeHint();
    // Minimum and maximum are now the same, so _fit_value() can read the present width from
    // maximumWidth().
    label->setFixedSize(std::max(least, hint.width()), hint.height());
}

void LiveStatusPanel::_fit_value(QLabel* label, const QString& text) {
    label->setText(text);
    // A value wider than any expected widens its label, once.
    const int need = label->fontMetrics().horizontalAdvance(text) + VALUE_PAD;
    // Widths only grow: a label 80 wide whose text needs 92 becomes at least 92 and stays so when
    // a shorter value follows, which keeps the layout from moving back and forth.
    if (need > label->maximumWidth()) _fix_value_size(label, std::max(need, label->maximumWidth()));
}

QString LiveStatusPanel::_format_volts(double v) { return qs(fmt_fixed(v, 4, true)); }

void restyle(QLabel* label, const QString& css) {
    if (label->styleSheet() != css) label->setStyleSheet(css);
}

// Replaces the whole readout, state line included: with state_text left out the line goes blank
// and does not keep its old words. idx has to be 0 or 1, as it indexes two-element arrays.
void LiveStatusPanel::set_values(int idx, std::optional<double> v_set, std::optional<double> v_mon,
                                 std::optional<double> i, const QString& state_text, const QString& kind) {
    _ask(idx, Readout{v_set, v_mon, i, state_text, kind});
}

void LiveStatusPanel::set_state(int idx, const QString& text, const QString& kind) {
    // Starts from what was last asked for, not from what is on screen, so numbers still waiting
    // for a frame appear along with the new state.
    Readout r = _asked[static_cast<std::size_t>(idx)];
    r.text = text;
    r.kind = kind;
    _ask(idx, std::move(r));
}

void LiveStatusPanel::blank(const std::optional<QString>& text, const QString& kind) {
    const QString t = text ? *text : tamso::tr("not connected");
    // Shown at once: whatever was still waiting for its frame is older.
    for (int idx = 0; idx < 2; ++idx) {
        // Written past _ask(), which might put the change off; _show() also clears the pending
        // flag, so a frame already asked for finds nothing to draw.
        _asked[static_cast<std::size_t>(idx)] = Readout{std::nullopt, std::nullopt, std::nullopt, t, kind};
        _show(idx);
    }
}

void LiveStatusPanel::_ask(int idx, Readout r) {
    const auto k = static_cast<std::size_t>(idx);
    const bool state_changed = r.text != _asked[k].text || r.kind != _asked[k].kind;
    _asked[k] = std::move(r);
    // A new state (output off, tripped, read failed, another run) is news
    // and shows at once, with the numbers that came with it; numbers alone
    // wait for the window's next frame unless a frame has passed since this
    // channel was last shown.
    if (state_changed || !_shown_at[k].isValid() || _shown_at[k].elapsed() >= FrameClock::instance().interval_ms()) {
        _show(idx);
        return;
    }
    // Only the newest readout is kept. With a 16 ms frame, say, readings at 0, 5 and 9 ms after a
    // pause give two drawings: the first at once, then the third on the frame, while the second is
    // overwritten in _asked.
    _pending[k] = true;
    FrameClock::instance().ask(this, [this] { _on_frame(); });
}

// Serves both channels. A channel drawn since the frame was asked for has its flag cleared and is
// skipped.
void LiveStatusPanel::_on_frame() {
    for (int idx = 0; idx < 2; ++idx)
        if (_pending[static_cast<std::size_t>(idx)]) _show(idx);
}

void LiveStatusPanel::_show(int idx) {
    const auto k = static_cast<std::size_t>(idx);
    // Whichever path led here, the flag and the timer are reset together: a waiting frame won't
    // draw the same readout twice, and the interval in _ask() counts from this drawing.
    _pending[k] = false;
    _shown_at[k].start();
    const Readout& r = _asked[k];
    struct Cell {
        QLabel* label;
        std::optional<double> value;
        QString (*fmt)(double);
    };
    const Cell cells[3] = {{lbl_vset[k], r.v_set, &LiveStatusPanel::_format_volts},
                           {lbl_v[k], r.v_mon, &LiveStatusPanel::_format_volts},
                           {lbl_i[k], r.i, &format_current}};
    // setStyleSheet() replaces the whole sheet, so the grey version has to repeat the font.
    const QString grey = _value_css + QStringLiteral(" color: #aaa;");
    for (const auto& c : cells) {
        if (is_na(c.value)) {
            _fit_value(c.label, NA);
            restyle(c.label, grey);
        } else {
            _fit_value(c.label, c.fmt(*c.value));
            restyle(c.label, _value_css);
        }
    }
    QLabel* st = lbl_state[k];
    st->setText(r.text);
    restyle(st, QStringLiteral("color: ") + _color_of(r.kind) + QStringLiteral(";"));
}

void LiveStatusPanel::set_source(const QString& text) { lbl_source->setText(text); }

// No reading empties the label; a reading without a reference shows in the plain colour; with one,
// the signed drift is added. For 41.2 against 38.0 that is +3.2 since the named moment.
void LiveStatusPanel::set_temperature(std::optional<double> temp_c, std::optional<double> ref_c,
                                      const QString& since) {
    if (!temp_c) {
        lbl_temp->clear();
        return;
    }
    if (!ref_c) {
        lbl_temp->setText(tr_fill(QStringLiteral("MCU Temp {t:.1f} °C"), {{QStringLiteral("t"), *temp_c}}));
        // Puts the plain colour back in case the last call had turned it red.
        restyle(lbl_temp, QStringLiteral("color: ") + _LABEL_COLOR + QStringLiteral(";"));
        return;
    }
    const double d = *temp_c - *ref_c;
    QString name = since;
    if (since == QLatin1String("connect")) name = tamso::tr("connect");
    else if (since == QLatin1String("last Zero")) name = tamso::tr("last Zero");
    lbl_temp->setText(tr_fill(QStringLiteral("MCU Temp {t:.1f} °C  ({d:+.1f} since {since})"),
                              {{QStringLiteral("t"), *temp_c}, {QStringLiteral("d"), d}, {QStringLiteral("since"), name}}));
    // The drift counts in either direction, and exactly the limit is still normal.
    const QString color = std::fabs(d) > ambient::LIVE_WARN_DELTA_C ? _color_of(QStringLiteral("err")) : _LABEL_COLOR;
    restyle(lbl_temp, QStringLiteral("color: ") + color + QStringLiteral(";"));
}

// ---- Run header and disabled save box ------------------------------------------------------

RunHeader::RunHeader(QWidget* parent) : QGroupBox(tamso::tr("Measurement"), parent) {
    lbl_target = named(plain_label(QStringLiteral("—"), this), "lbl_target");
    lbl_target->setStyleSheet(QStringLiteral("color: #555;"));
    lbl_target->setFont(_bigger(lbl_target->font(), _FONT_BUMP));
    lbl_target->setAlignment(Qt::AlignCenter);
    btn_run = named(new QPushButton(tamso::tr("Run"), this), "btn_run");
    btn_run->setMinimumHeight(_BTN_H);
    btn_run->setFont(_bigger(btn_run->font(), _FONT_BUMP));
    btn_run->setToolTip(tamso::tr("Start the measurement on the tab now showing."));
    btn_abort = named(new QPushButton(tamso::tr("Abort"), this), "btn_abort");
    btn_abort->setMinimumHeight(_BTN_H);
    btn_abort->setFont(_bigger(btn_abort->font(), _FONT_BUMP));
    btn_abort->setToolTip(tamso::tr("Stop the running measurement.\nThe worker checks for this between points, then always "
                             "turns every output OFF on its way out."));
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(8, 4, 8, 6);
    lay->setSpacing(6);
    lay->addStretch(1);
    lay->addWidget(lbl_target);
    lay->addWidget(btn_run);
    lay->addWidget(btn_abort);
    lay->addStretch(1);
    setMinimumWidth(_WIDTH);
    set_state(false, false);
    connect(btn_run, &QPushButton::clicked, this, [this] { emit run_clicked(); });
    connect(btn_abort, &QPushButton::clicked, this, [this] { emit abort_clicked(); });
}

void RunHeader::set_state(bool run_enabled, bool abort_enabled, const QString& target) {
    btn_run->setEnabled(run_enabled);
    btn_abort->setEnabled(abort_enabled);
    const QFontMetrics fm(lbl_target->font());
    // A label asks its layout for the width of its text, so a long target put in whole would widen
    // the header.
    lbl_target->setText(fm.elidedText(target, Qt::ElideRight, std::max(60, width() - 24)));
    lbl_target->setToolTip(target);
    QFont f = btn_abort->font();
    f.setBold(abort_enabled);
    btn_abort->setFont(f);
    btn_abort->setStyleSheet(abort_enabled ? QStringLiteral("color: #b00000;") : QString());
}

QGroupBox* make_disabled_save_box() {
    // Made without a parent: the caller owns the box until it is given one, which adding it to a
    // widget's layout does.
    auto* box = new QGroupBox(tamso::tr("Save"));
    auto* grid = new QGridLayout(box);
    grid->addWidget(new QLabel(tamso::tr("Directory:"), box), 0, 0);
    auto* dir = new QLineEdit(box);
    dir->setPlaceholderText(tamso::tr("— Debug does not record data —"));
    grid->addWidget(dir, 0, 1);
    grid->addWidget(new QPushButton(tamso::tr("Browse..."), box), 0, 2);
    grid->addWidget(new QLabel(tamso::tr("Filename base:"), box), 1, 0);
    grid->addWidget(new QLineEdit(box), 1, 1, 1, 2);
    auto* autosave = new QCheckBox(tamso::tr("Auto-save on completion"), box);
    autosave->setChecked(false);
    grid->addWidget(autosave, 2, 0, 1, 3);
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 0);
    // One call greys the whole form, and a child enabled on its own would stay off while its box
    // is.
    box->setEnabled(false);
    return box;
}

// ---- Channel panel -------------------------------------------------------------------------

const std::array<std::pair<const char*, std::optional<double>>, 5> ChannelPanel::RANGE_OPTIONS{{
    {"AUTO", std::nullopt},
    {"10 mA", 0.01},
    {"1 mA", 0.001},
    {"10 \u00B5A", 1e-05},
    {"1 \u00B5A", 1e-06},
}};

namespace {
// Each of the two sheets states the full font, since setting one drops the other.
const char* const READOUT_CSS = "font-family: monospace; font-size: 14pt;";
const char* const READOUT_OFF_CSS = "font-family: monospace; font-size: 14pt; color: #a60;";
// The figures can be checked: averaging over 2.5 cycles leaves |sin(2.5π) / 2.5π| = 0.127 of the
// hum, which is -17.9 dB, while a whole number of cycles gives zero. The 33 ms for NPLC 2 is two
// cycles at 60 Hz; at 50 Hz they last 40 ms.
const char* const NPLC_FIELD_TIP =
    "Integration time in mains cycles (400 samples each).\nOnly INTEGER values null the line — 2.5 is the worst "
    "case\n(-17.9 dB), not a weaker null. Below 1 the hum becomes a\nphase-dependent OFFSET, not extra noise.\nvs "
    "the old 0.1 default: NPLC 2 = same 33 ms, NPLC 3 = less noise.";
}  // namespace

ChannelPanel::ChannelPanel(const QString& title, QWidget* parent) : QGroupBox(title, parent) {
    auto* grid = new QGridLayout(this);
    int row = 0;
    // Adds one row of caption, field, unit and Apply button, and stores the field and the button
    // in the members passed by reference. row is captured by reference as well, so the order of
    // the calls is the order on screen.
    auto field_row = [&](const char* caption, QLineEdit*& le, const char* le_name, const char* text, const char* unit,
                         QPushButton*& btn, const char* btn_name) {
        grid->addWidget(new QLabel(tamso::tr(QString::fromUtf8(caption)), this), row, 0);
        le = named(new QLineEdit(QString::fromLatin1(text), this), le_name);
        le->setMaximumWidth(80);
        grid->addWidget(le, row, 1);
        grid->addWidget(new QLabel(QString::fromUtf8(unit), this), row, 2);
        btn = named(new QPushButton(tamso::tr("Apply"), this), btn_name);
        grid->addWidget(btn, row, 3);
        ++row;
    };
    field_row("V set:", le_v, "le_v", "0.0", "V", btn_set_v, "btn_set_v");
    field_row("I cc:", le_cc, "le_cc", "1E-2", "A", btn_set_cc, "btn_set_cc");
    le_cc->setToolTip(tamso::tr("Compliance limit applied to both polarities"));
    field_row("I cc (\u2212):", le_cc_neg, "le_cc_neg", "1E-2", "A", btn_set_cc_neg, "btn_set_cc_neg");
    le_cc_neg->setToolTip(tamso::tr(
        "Negative-side limit only (magnitude). Apply the symmetric 'I cc' first — it overwrites this side too."));
    grid->addWidget(new QLabel(tamso::tr("Range:"), this), row, 0);
    cb_range = named(new QComboBox(this), "cb_range");
    // Filled in table order, so that a combo index is also an index into RANGE_OPTIONS;
    // _emit_range() relies on it.
    for (const auto& [label, value] : RANGE_OPTIONS) cb_range->addItem(tamso::tr(QString::fromUtf8(label)));
    grid->addWidget(cb_range, row, 1, 1, 2);
    btn_set_range = named(new QPushButton(tamso::tr("Apply"), this), "btn_set_range");
    grid->addWidget(btn_set_range, row, 3);
    ++row;
    field_row("NPLC:", le_nplc, "le_nplc", "1", "", btn_set_nplc, "btn_set_nplc");
    le_nplc->setToolTip(tamso::tr(NPLC_FIELD_TIP));
    cb_outp = named(new QCheckBox(tamso::tr("OUTP ON"), this), "cb_outp");
    grid->addWidget(cb_outp, row++, 0, 1, 4);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    grid->addWidget(line, row++, 0, 1, 4);
    grid->addWidget(new QLabel(tamso::tr("V_mon:"), this), row, 0);
    lbl_vmon = named(plain_label(QStringLiteral("---"), this), "lbl_vmon");
    lbl_vmon->setStyleSheet(QString::fromLatin1(READOUT_CSS));
    grid->addWidget(lbl_vmon, row++, 1, 1, 3);
    grid->addWidget(new QLabel(tamso::tr("I:"), this), row, 0);
    lbl_i = named(plain_label(QStringLiteral("---"), this), "lbl_i");
    lbl_i->setStyleSheet(QString::fromLatin1(READOUT_CSS));
    grid->addWidget(lbl_i, row++, 1, 1, 3);
    btn_read = named(new QPushButton(tamso::tr("Read once"), this), "btn_read");
    grid->addWidget(btn_read, row, 0, 1, 2);
    cb_auto = named(new QCheckBox(tamso::tr("Auto (200 ms)"), this), "cb_auto");
    grid->addWidget(cb_auto, row, 2, 1, 2);
    // An empty fifth column takes up spare width, so the controls stay together at the left.
    grid->setColumnStretch(4, 1);

    connect(btn_set_v, &QPushButton::clicked, this, [this] { _emit_v(); });
    connect(btn_set_cc, &QPushButton::clicked, this, [this] { _emit_cc(); });
    connect(btn_set_cc_neg, &QPushButton::clicked, this, [this] { _emit_cc_neg(); });
    connect(btn_set_range, &QPushButton::clicked, this, [this] { _emit_range(); });
    connect(btn_set_nplc, &QPushButton::clicked, this, [this] { _emit_nplc(); });
    // toggled fires for setChecked() from code as well as for a click, so code that only wants to
    // show the output state has to block the box's signals first.
    connect(cb_outp, &QCheckBox::toggled, this, [this](bool on) { emit outp_toggled(on); });
    connect(btn_read, &QPushButton::clicked, this, [this] { emit read_clicked(); });
    connect(cb_auto, &QCheckBox::toggled, this, [this](bool on) { emit auto_read_toggled(on); });
    set_enabled(false);
}

// Covers the four widgets that lock_settings_for_outp_on() handles too. The later call wins, so
// after enabling the panel with the output on the lock has to be applied again.
void ChannelPanel::set_enabled(bool enabled) {
    for (QWidget* w : std::initializer_list<QWidget*>{btn_set_v, btn_set_cc, btn_set_cc_neg, btn_set_range,
                                                      btn_set_nplc, cb_outp, btn_read, cb_auto, le_v, le_cc,
                                                      le_cc_neg, le_nplc, cb_range})
        w->setEnabled(enabled);
}

void ChannelPanel::lock_settings_for_outp_on(bool locked) {
    for (QWidget* w : std::initializer_list<QWidget*>{btn_set_range, btn_set_nplc, cb_range, le_nplc})
        w->setEnabled(!locked);
}

// The two values are judged separately. Missing here is what is_na() says, so NaN and sizes beyond
// 1e36 read as OUTP OFF just as an empty optional does.
void ChannelPanel::update_readout(std::optional<double> v_mon, std::optional<double> i) {
    if (is_na(v_mon)) {
        lbl_vmon->setText(tamso::tr("--- (OUTP OFF)"));
        lbl_vmon->setStyleSheet(QString::fromLatin1(READOUT_OFF_CSS));
    } else {
        lbl_vmon->setText(qs(fmt_fixed(*v_mon, 4, true)) + QStringLiteral(" V"));
        lbl_vmon->setStyleSheet(QString::fromLatin1(READOUT_CSS));
    }
    if (is_na(i)) {
        lbl_i->setText(tamso::tr("--- (OUTP OFF)"));
        lbl_i->setStyleSheet(QString::fromLatin1(READOUT_OFF_CSS));
    } else {
        lbl_i->setText(_format_current(*i));
        lbl_i->setStyleSheet(QString::fromLatin1(READOUT_CSS));
    }
}

// Runs the check and turns its ValueError into input_rejected. The caller sends its own signal
// only on true, so a refused entry gives one signal and no value. Other exceptions pass through.
bool ChannelPanel::_accepted(const std::function<void()>& parse) {
    try {
        parse();
        return true;
    } catch (const ValueError& e) {
        emit input_rejected(QString::fromStdString(e.what()));
        return false;
    }
}

void ChannelPanel::_emit_v() {
    double v = 0;
    if (_accepted([&] { v = input_check::volts(le_v->text().toStdString(), "V set"); })) emit set_v_clicked(v);
}

void ChannelPanel::_emit_cc() {
    double a = 0;
    if (!_accepted([&] { a = input_check::compliance(le_cc->text().toStdString(), "I cc"); })) return;
    // Applying the symmetric limit sets the negative side too: the field
    // shows what the channel now holds, as typed.
    le_cc_neg->setText(le_cc->text());
    emit set_cc_clicked(a);
}

void ChannelPanel::_emit_cc_neg() {
    double a = 0;
    if (_accepted([&] { a = input_check::compliance(le_cc_neg->text().toStdString(), "Negative I cc"); }))
        emit set_cc_neg_clicked(a);
}

void ChannelPanel::_emit_range() {
    // With nothing selected currentIndex() is -1, which becomes 0, the AUTO entry, whose empty
    // optional is what the signal carries. Index 2 sends 0.001.
    const int idx = std::clamp(cb_range->currentIndex(), 0, static_cast<int>(RANGE_OPTIONS.size()) - 1);
    emit set_range_clicked(RANGE_OPTIONS[static_cast<std::size_t>(idx)].second);
}

void ChannelPanel::_emit_nplc() {
    double n = 0;
    if (_accepted([&] { n = input_check::nplc(le_nplc->text().toStdString(), "NPLC"); })) emit set_nplc_clicked(n);
}

}  // namespace tamso
