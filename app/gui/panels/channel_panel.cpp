/*
 * Builds the manual controls of one channel and turns what the user does with them into signals.
 * An Apply press on a text field runs the matching _emit_ method, which has input_check parse the
 * text inside _accepted and emits the number, or input_rejected with the error's message. Results
 * come back from the owner through update_readout. The panel ends its constructor disabled, so
 * set_enabled(true) has to be called before a press can do anything. set_enabled also covers the
 * widgets that lock_settings_for_outp_on locks, so the lock has to be applied after it.
 */
#include "gui/panels/channel_panel.hpp"

#include <QFrame>

#include <algorithm>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "gui/base/i18n.hpp"

namespace tamso {

namespace {
using panel_parts::named;
using panel_parts::plain_label;
using panel_parts::qs;
}  // namespace

// ---- Channel panel -------------------------------------------------------------------------

const std::array<std::pair<const char*, std::optional<double>>, 5> ChannelPanel::RANGE_OPTIONS{{
    {"AUTO", std::nullopt},
    {"10 mA", 0.01},
    {"1 mA", 0.001},
    {"10 \u00B5A", 1e-05},
    {"1 \u00B5A", 1e-06},
}};

namespace {
const char* const READOUT_CSS = "font-family: monospace; font-size: 14pt;";
// Same family and size as READOUT_CSS, so going to the OFF look and back changes the colour and
// not the font.
const char* const READOUT_OFF_CSS = "font-family: monospace; font-size: 14pt; color: #a60;";
// The 33 ms in the text is two cycles of 60 Hz mains, 2 / 60 s; at 50 Hz the same two cycles take
// 40 ms.
const char* const NPLC_FIELD_TIP =
    "Integration time in mains cycles (400 samples each).\nOnly INTEGER values null the line — 2.5 is the worst "
    "case\n(-17.9 dB), not a weaker null. Below 1 the hum becomes a\nphase-dependent OFFSET, not extra noise.\nvs "
    "the old 0.1 default: NPLC 2 = same 33 ms, NPLC 3 = less noise.";
}  // namespace

ChannelPanel::ChannelPanel(const QString& title, QWidget* parent) : QGroupBox(title, parent) {
    auto* grid = new QGridLayout(this);
    int row = 0;
    // Builds one caption, field, unit and Apply row. The member pointers come in by reference and
    // are filled here, and row is captured by reference and advanced, so the order of the calls is
    // the order on screen.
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
    // Items go in table order, so an item's index is also its index in RANGE_OPTIONS. _emit_range
    // depends on that and never reads the label, which may be translated.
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
    // No widget sits in column 4; it takes the spare width so that the fields and buttons stay
    // together at the left.
    grid->setColumnStretch(4, 1);

    connect(btn_set_v, &QPushButton::clicked, this, [this] { _emit_v(); });
    connect(btn_set_cc, &QPushButton::clicked, this, [this] { _emit_cc(); });
    connect(btn_set_cc_neg, &QPushButton::clicked, this, [this] { _emit_cc_neg(); });
    connect(btn_set_range, &QPushButton::clicked, this, [this] { _emit_range(); });
    connect(btn_set_nplc, &QPushButton::clicked, this, [this] { _emit_nplc(); });
    // toggled also fires when code changes the check mark. Whoever sets this box to mirror the
    // channel has to block its signals, or the change goes out as if the user had made it.
    connect(cb_outp, &QCheckBox::toggled, this, [this](bool on) { emit outp_toggled(on); });
    connect(btn_read, &QPushButton::clicked, this, [this] { emit read_clicked(); });
    connect(cb_auto, &QCheckBox::toggled, this, [this](bool on) { emit auto_read_toggled(on); });
    set_enabled(false);
}

// Disabling leaves the fields' texts and the check marks as they are and emits no toggled signal,
// so a ticked cb_auto is still ticked when the panel comes back.
void ChannelPanel::set_enabled(bool enabled) {
    for (QWidget* w : std::initializer_list<QWidget*>{btn_set_v, btn_set_cc, btn_set_cc_neg, btn_set_range,
                                                      btn_set_nplc, cb_outp, btn_read, cb_auto, le_v, le_cc,
                                                      le_cc_neg, le_nplc, cb_range})
        w->setEnabled(enabled);
}

// Only range and NPLC are locked; voltage and both limits stay adjustable with the output on.
// Unlocking enables the four widgets whatever set_enabled last did, so it belongs to a panel that
// is in use.
void ChannelPanel::lock_settings_for_outp_on(bool locked) {
    for (QWidget* w : std::initializer_list<QWidget*>{btn_set_range, btn_set_nplc, cb_range, le_nplc})
        w->setEnabled(!locked);
}

// The two values are judged separately, so one line can show a number while the other shows the
// OFF text. The is_na test has to come before the dereference, and each branch sets the style
// again because the last call may have left the other one.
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

// The parse callback stores its result in a variable of the caller, which may use it only when
// this returns true. Only ValueError is turned into a message; another exception type passes
// through to the caller.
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
    // The 0 is never emitted as a default: v is read only after the parse has assigned it.
    double v = 0;
    if (_accepted([&] { v = input_check::volts(le_v->text().toStdString(), "V set"); })) emit set_v_clicked(v);
}

void ChannelPanel::_emit_cc() {
    double a = 0;
    // A refused entry returns here, before the negative field is overwritten, so both fields keep
    // their texts.
    if (!_accepted([&] { a = input_check::compliance(le_cc->text().toStdString(), "I cc"); })) return;
    // Applying the symmetric limit sets the negative side too: the field
    // shows what the channel now holds, as typed.
    le_cc_neg->setText(le_cc->text());
    // Emitted after the copy, so a directly connected slot already finds both fields alike.
    // Changing the text does not press the other Apply, so set_cc_neg_clicked is not emitted.
    emit set_cc_clicked(a);
}

// Leaves the symmetric field alone, so after this the two fields may differ; the next accepted
// symmetric Apply makes them equal again.
void ChannelPanel::_emit_cc_neg() {
    double a = 0;
    if (_accepted([&] { a = input_check::compliance(le_cc_neg->text().toStdString(), "Negative I cc"); }))
        emit set_cc_neg_clicked(a);
}

void ChannelPanel::_emit_range() {
    // currentIndex is -1 when nothing is selected; the clamp turns that into 0, the AUTO entry,
    // which goes out as an empty optional. Index 2, "1 mA", goes out as 0.001. The values come
    // from the table, so there is nothing to parse or refuse.
    const int idx = std::clamp(cb_range->currentIndex(), 0, static_cast<int>(RANGE_OPTIONS.size()) - 1);
    emit set_range_clicked(RANGE_OPTIONS[static_cast<std::size_t>(idx)].second);
}

void ChannelPanel::_emit_nplc() {
    double n = 0;
    if (_accepted([&] { n = input_check::nplc(le_nplc->text().toStdString(), "NPLC"); })) emit set_nplc_clicked(n);
}

}  // namespace tamso
