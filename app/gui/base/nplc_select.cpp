/*
 * Builds a small form that lets the user pick an integration length and switch autozero, and shows
 * beside them what one reading will cost in time. The combo box and the check box hold the
 * selection themselves, while the mains frequency is the one setting kept in a field. Changes to
 * the settings end in _refresh(), which rewrites the cost line from the current state and then
 * emits changed().
 */
#include "gui/base/nplc_select.hpp"

#include <QGridLayout>
#include <QVariant>

#include <limits>

#include "core/num_text.hpp"
#include "gui/base/i18n.hpp"

namespace tamso {

const char* const AUTOZERO_TIP =
    "Per-reading correction (:SYST:AZER): the ADC re-measures ISO_GND beside\n"
    "every point and subtracts it, removing the drift that would otherwise\n"
    "accumulate between one reading and the next.\n"
    "\n"
    "⚠ Costs a FIXED ~20 ms per point that does NOT scale with NPLC — it is\n"
    "MUX settling, not integration, so lowering NPLC cannot recover it. It caps\n"
    "sampling near 45 points/s however low the NPLC goes.\n"
    "\n"
    "Turn it OFF only when the sample rate is the measurement — a fast I-t or an\n"
    "EPSC transient — and expect more drift between points in exchange.\n"
    "\n"
    "System-wide in the firmware, but owned per measurement here and pushed at\n"
    "run start, exactly like NPLC, range and compliance. It is recorded in the\n"
    "saved metadata. The Zero button ignores it and always runs with it ON.";

// The 0.42 ms is the 60 Hz figure: 0.025 × 16.67 ms. At 50 Hz the same entry is 0.5 ms.
const char* const NPLC_TIP =
    "Integration length per reading, in mains cycles. One PLC is 16.67 ms at\n"
    "60 Hz and 20 ms at 50 Hz.\n"
    "\n"
    "Nothing below 0.025 is offered: the firmware floors the sample count at 10,\n"
    "so 0.01 and 0.025 integrate for exactly the same 0.42 ms. Nothing\n"
    "fractional above 1 either — a fractional NPLC is a different point on the\n"
    "sinc envelope rather than a weaker null, and x.5 is its worst case.\n"
    "\n"
    "Below 1 the mains hum is barely attenuated and arrives as an offset set by\n"
    "the phase the window opened on, so it reads as scatter across repeats.";

QString _fmt(double seconds) {
    // The unit is chosen before rounding, so 0.9996 s still takes the millisecond branch, as
    // 999.6.
    if (seconds >= 1.0) return QString::fromStdString(fmt_fixed(seconds, 2)) + QStringLiteral(" s");
    return QString::fromStdString(fmt_fixed(seconds * 1000.0, 0)) + QStringLiteral(" ms");
}

QString cost_text(double nplc, int line_hz, bool autozero) {
    const double now = read_time_s(nplc, line_hz, autozero);
    const double other = read_time_s(nplc, line_hz, !autozero);
    // {other} is the time with autozero flipped, so the wording names the state opposite to the
    // current one.
    const QString pattern = autozero ? QString::fromUtf8("≈ {now}/point   ({other} with autozero off)")
                                     : QString::fromUtf8("≈ {now}/point   ({other} with autozero on)");
    return tr_fill(pattern, {{QStringLiteral("now"), _fmt(now)}, {QStringLiteral("other"), _fmt(other)}});
}

SamplingControls::SamplingControls(double nplc_, bool autozero_, int line_hz_, QWidget* parent)
    : QWidget(parent), _line_hz(line_hz_) {
    cb_autozero = new QCheckBox(tamso::tr("ADC autozero"), this);
    cb_autozero->setObjectName(QStringLiteral("cb_autozero"));
    cb_autozero->setChecked(autozero_);
    cb_autozero->setToolTip(tamso::tr(AUTOZERO_TIP));

    combo = new QComboBox(this);
    combo->setObjectName(QStringLiteral("combo"));
    // The number travels as item data, so nplc() never parses the label. Items keep the order of
    // CHOICES, because set_nplc() uses an index into that array as the combo index.
    for (double c : CHOICES) combo->addItem(QString::fromStdString(fmt_g(c)), QVariant(c));
    combo->setMaximumWidth(80);
    combo->setToolTip(tamso::tr(NPLC_TIP));

    lbl_nplc = new QLabel(QStringLiteral("NPLC:"), this);
    lbl_nplc->setProperty(FIXED_TEXT_PROPERTY, true);  // the instrument's own term
    lbl_nplc->setObjectName(QStringLiteral("lbl_nplc"));
    lbl_nplc->setToolTip(tamso::tr(NPLC_TIP));
    lbl_cost = new QLabel(this);
    lbl_cost->setObjectName(QStringLiteral("lbl_cost"));
    lbl_cost->setStyleSheet(QStringLiteral("color: #555;"));
    lbl_cost->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Wrapped where the form is narrow: on one line it set the width of every
    // form that holds it, and with it how little room the plots beside it had.
    lbl_cost->setWordWrap(true);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    grid->addWidget(cb_autozero, 0, 0, 1, 3);
    grid->addWidget(lbl_nplc, 1, 0);
    grid->addWidget(combo, 1, 1);
    grid->addWidget(lbl_cost, 1, 2);
    grid->setColumnStretch(2, 1);

    // Connected only after the combo is filled and the label exists: the first addItem() already
    // moves the index from -1 to 0, and _refresh() would then use lbl_cost before it is set.
    connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, &SamplingControls::_refresh);
    connect(cb_autozero, &QCheckBox::toggled, this, &SamplingControls::_refresh);
    set_nplc(nplc_);
}

double SamplingControls::nplc() const {
    // With no selection currentData() is an invalid QVariant, which would convert to 0.
    if (combo->currentIndex() < 0) return 1.0;
    return combo->currentData().toDouble();
}

void SamplingControls::set_nplc(double target) {
    // Every comparison with NaN is false, so without this the search would stay on entry 0, which
    // is 0.025.
    if (std::isnan(target)) target = 1.0;
    int best = 0;
    double best_d = std::fabs(CHOICES[0] - target);
    for (int i = 1; i < static_cast<int>(CHOICES.size()); ++i) {
        const double d = std::fabs(CHOICES[static_cast<std::size_t>(i)] - target);
        // Strictly less, so a tie keeps the earlier, lower entry: 3.5 is 1.5 away from both 2 and
        // 5 and selects 2.
        if (d < best_d) {
            best = i;
            best_d = d;
        }
    }
    // An infinite target is as far from every entry; the end it points to is nearest.
    if (std::isinf(target)) best = target > 0 ? static_cast<int>(CHOICES.size()) - 1 : 0;
    combo->setCurrentIndex(best);
    // setCurrentIndex() signals only when the index moves, so this call fills the cost line when
    // it stays. When it does move, changed() is emitted twice.
    _refresh();
}

void SamplingControls::set_nplc(const QString& text) {
    auto v = parse_number(text.toStdString());
    set_nplc(v ? *v : 1.0);
}

// Both branches give a plain double, so this resolves to the double overload and does not call
// itself.
void SamplingControls::set_nplc(std::optional<double> v) { set_nplc(v ? *v : 1.0); }

bool SamplingControls::autozero() const { return cb_autozero->isChecked(); }

// toggled fires only on a real change, so setting the present state emits no changed().
void SamplingControls::set_autozero(bool on) { cb_autozero->setChecked(on); }

void SamplingControls::set_line_hz(const QString& hz) {
    auto v = parse_integer(hz.toStdString());
    // Unreadable text keeps the previous frequency and emits nothing.
    if (!v) return;
    set_line_hz(*v);
}

void SamplingControls::_store_line_hz(int hz) {
    // Zero or a negative value is stored as given and line_hz() returns it; the free read_time_s()
    // substitutes DEFAULT_LINE_HZ when computing.
    _line_hz = hz;
    _refresh();
}

double SamplingControls::read_time_s(std::optional<bool> az) const {
    // The namespace is spelled out because the member of the same name hides the free function.
    return tamso::read_time_s(nplc(), _line_hz, az ? *az : autozero());
}

void SamplingControls::_refresh() {
    // The label is updated before the signal, so directly connected slots find the new cost
    // already shown.
    lbl_cost->setText(cost_text(nplc(), _line_hz, autozero()));
    emit changed();
}

}  // namespace tamso
