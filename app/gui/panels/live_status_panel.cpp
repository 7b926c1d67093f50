/*
 * Shows set voltage, measured voltage, current and state for two channels, while holding back
 * repaints when readings come quickly. set_values and set_state pass through _ask, which stores
 * the newest readout in _asked and either calls _show at once or marks the channel pending until
 * FrameClock calls _on_frame. A waiting readout is overwritten by a newer one, not queued, so a
 * frame draws the latest numbers. blank skips the wait. The value labels have fixed sizes, which
 * keeps a new number from laying out the whole window again.
 */
#include "gui/panels/live_status_panel.hpp"

#include <QFontMetrics>
#include <QSizePolicy>
#include <QTextCursor>

#include <algorithm>
#include <cmath>

#include "core/num_text.hpp"
#include "framework/ambient.hpp"
#include "gui/base/fit_label.hpp"
#include "gui/base/frame_gate.hpp"
#include "gui/base/i18n.hpp"

namespace tamso {

namespace {
using panel_parts::named;
using panel_parts::plain_label;
using panel_parts::qs;
}  // namespace

// ---- Live status panel ---------------------------------------------------------------------

const QString LiveStatusPanel::NA = QStringLiteral("———");
// The keys are the kind strings that callers pass in. "idle" has to stay, because _color_of falls
// back on it with at(), which throws when the key is absent.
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

// An unknown kind is no error: it is drawn in the idle colour.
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
        // Each channel takes two rows: channel 0 has its values in row 1 and its state in row 2,
        // channel 1 has rows 3 and 4. Rows 5 and 6 below are fixed numbers, so a third channel
        // would run into them.
        const int row = 1 + 2 * idx;
        auto* name = plain_label(idx == 0 ? _names.first : _names.second, this);
        name->setFont(name_font);
        grid->addWidget(name, row, 0);
        // This array and obj run in the order of the headings above; a change to one of the three
        // has to be made in all, or numbers land under the wrong heading.
        std::array<QLabel*, 2>* lists[3] = {&lbl_vset, &lbl_v, &lbl_i};
        const char* obj[3] = {"lbl_vset", "lbl_v", "lbl_i"};
        for (int c = 0; c < 3; ++c) {
            auto* v = plain_label(NA, this);
            // The channel number ends the object name, so the measured voltage of channel 1 is
            // "lbl_v1".
            v->setObjectName(QString::fromLatin1(obj[c]) + QString::number(idx));
            v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            v->setTextInteractionFlags(Qt::TextSelectableByMouse);
            (*lists[c])[static_cast<std::size_t>(idx)] = v;
            // At the right of its cell: the label is of fixed size (see
            // _apply_value_font), its text at the cell's right edge.
            grid->addWidget(v, row, c + 1, Qt::AlignRight | Qt::AlignVCenter);
        }
        // The state and the source never set the panel's width: a long
        // state text is drawn cut, whole in its tool tip.
        auto* st = new FitLabel(tamso::tr("not connected"));
        st->setObjectName(QStringLiteral("lbl_state") + QString::number(idx));
        st->setFont(head_font);
        st->setStyleSheet(QStringLiteral("color: ") + _color_of(QStringLiteral("idle")) + QStringLiteral(";"));
        lbl_state[static_cast<std::size_t>(idx)] = st;
        // The grid gets the widget that room() returns, not the label itself; the same holds for
        // the source label below.
        grid->addWidget(st->room(), row + 1, 0, 1, 4);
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
    // The layout ignores this text's width, so the long form with the temperature change cannot
    // widen the panel.
    lbl_temp->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    lbl_temp->setFixedHeight(QFontMetrics(head_font).height() + 2);
    grid->addWidget(lbl_temp, 6, 0, 1, 4);
    auto* source = named(new FitLabel(QStringLiteral("—")), "lbl_source");
    lbl_source = source;
    lbl_source->setFont(head_font);
    lbl_source->setStyleSheet(QStringLiteral("color: ") + _LABEL_COLOR + QStringLiteral(";"));
    lbl_source->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(source->room(), 5, 2, 1, 2);
    grid->setColumnStretch(0, 0);
    for (int c = 1; c <= 3; ++c) grid->setColumnStretch(c, 1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Has to follow the loops above, since it goes through all six value labels.
    _apply_value_font();
    // Matches what the labels already show. A set_state that comes before the first reading copies
    // these empty numbers and so keeps the dashes.
    for (auto& r : _asked)
        r = Readout{std::nullopt, std::nullopt, std::nullopt, tamso::tr("not connected"), QStringLiteral("idle")};
}

void LiveStatusPanel::_apply_value_font() {
    const QFont f = _bigger(font(), 4);
    // A font set in pixels reports a point size of -1, so the pixel size is used then.
    const QString size = f.pointSize() > 0 ? QStringLiteral("font-size: %1pt;").arg(f.pointSize())
                                           : QStringLiteral("font-size: %1px;").arg(f.pixelSize());
    _value_css = QStringLiteral("font-family: Consolas, \"Courier New\", monospace; ") + size;
    for (auto* list : {&lbl_vset, &lbl_v, &lbl_i})
        for (QLabel* l : *list) {
            l->setStyleSheet(_value_css);
            // Applies the style sheet's font now. Without it the measurements below could be taken
            // with the old font and the labels fixed at the wrong size.
            l->ensurePolished();
            // Filled with the panel's own background, a new value repaints
            // the label alone, not the panel behind it as well.
            l->setAutoFillBackground(true);
        }
    // One label stands for all six, as they share the same style sheet.
    const QFontMetrics fm(lbl_v[0]->font());
    // The widest of each column's usual values, either sign, any prefix.
    auto widest = [&fm](std::initializer_list<const char*> texts) {
        // Measures each sample and keeps the largest, since the sign or prefix that comes out
        // widest depends on the font.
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
    // The size hint is that of the text now in the label, so the width is never less than that
    // text needs, even when least is smaller.
    label->setFixedSize(std::max(least, hint.width()), hint.height());
}

void LiveStatusPanel::_fit_value(QLabel* label, const QString& text) {
    label->setText(text);
    // A value wider than any expected widens its label, once.
    const int need = label->fontMetrics().horizontalAdvance(text) + VALUE_PAD;
    // A fixed size sets the maximum width too, so maximumWidth() is the label's present width. At
    // 100 pixels, a text needing 120 widens it to 120; a later one needing 110 changes nothing.
    // The label never shrinks here, so values that vary in length do not make the column jump.
    if (need > label->maximumWidth()) _fix_value_size(label, std::max(need, label->maximumWidth()));
}

QString LiveStatusPanel::_format_volts(double v) { return qs(fmt_fixed(v, 4, true)); }

// Setting a style sheet makes Qt work out the widget's style again even if the text is the same,
// which is wasted effort at every reading.
void restyle(QLabel* label, const QString& css) {
    if (label->styleSheet() != css) label->setStyleSheet(css);
}

void LiveStatusPanel::set_values(int idx, std::optional<double> v_set, std::optional<double> v_mon,
                                 std::optional<double> i, const QString& state_text, const QString& kind) {
    _ask(idx, Readout{v_set, v_mon, i, state_text, kind});
}

void LiveStatusPanel::set_state(int idx, const QString& text, const QString& kind) {
    // Starts from the last readout asked for, not the last one shown, so numbers still waiting for
    // a frame are kept. It has to be a copy: _ask compares against the stored entry, and a change
    // made in place would look like no change.
    Readout r = _asked[static_cast<std::size_t>(idx)];
    r.text = text;
    r.kind = kind;
    _ask(idx, std::move(r));
}

// Only an absent text becomes "not connected"; an empty string is shown as empty. Going through
// _show also clears the pending mark, so a frame already asked for does not draw the channel
// again.
void LiveStatusPanel::blank(const std::optional<QString>& text, const QString& kind) {
    const QString t = text ? *text : tamso::tr("not connected");
    // Shown at once: whatever was still waiting for its frame is older.
    for (int idx = 0; idx < 2; ++idx) {
        _asked[static_cast<std::size_t>(idx)] = Readout{std::nullopt, std::nullopt, std::nullopt, t, kind};
        _show(idx);
    }
}

void LiveStatusPanel::_ask(int idx, Readout r) {
    const auto k = static_cast<std::size_t>(idx);
    // Compared before the move below replaces the stored entry.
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
    // With an interval of 30 ms, a reading shown at 0 ms is followed by one at 10 ms that waits
    // and one at 20 ms that replaces it; the frame then draws only the last.
    _pending[k] = true;
    FrameClock::instance().ask(this, [this] { _on_frame(); });
}

// A channel that _ask or blank has shown in the meantime is no longer pending and is skipped, so a
// late or repeated callback does no harm.
void LiveStatusPanel::_on_frame() {
    for (int idx = 0; idx < 2; ++idx)
        if (_pending[static_cast<std::size_t>(idx)]) _show(idx);
}

void LiveStatusPanel::_show(int idx) {
    const auto k = static_cast<std::size_t>(idx);
    // The mark is cleared and the timer restarted on every path that draws, so _ask measures its
    // interval from the latest display, whichever caller caused it.
    _pending[k] = false;
    _shown_at[k].start();
    const Readout& r = _asked[k];
    struct Cell {
        QLabel* label;
        std::optional<double> value;
        // A plain function pointer, so only static members and free functions fit; the voltage and
        // current formatters are one of each.
        QString (*fmt)(double);
    };
    const Cell cells[3] = {{lbl_vset[k], r.v_set, &LiveStatusPanel::_format_volts},
                           {lbl_v[k], r.v_mon, &LiveStatusPanel::_format_volts},
                           {lbl_i[k], r.i, &format_current}};
    // A style sheet replaces the previous one whole, so the font part is repeated here. With the
    // colour alone the label would lose the font its fixed width was measured for.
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

void LiveStatusPanel::set_temperature(std::optional<double> temp_c, std::optional<double> ref_c,
                                      const QString& since) {
    if (!temp_c) {
        lbl_temp->clear();
        return;
    }
    if (!ref_c) {
        lbl_temp->setText(tr_fill(QStringLiteral("MCU Temp {t:.1f} °C"), {{QStringLiteral("t"), *temp_c}}));
        // The colour is set back here because an earlier call may have left the line red.
        restyle(lbl_temp, QStringLiteral("color: ") + _LABEL_COLOR + QStringLiteral(";"));
        return;
    }
    const double d = *temp_c - *ref_c;
    QString name = since;
    // Only these two names are translated; any other text in since is shown as passed.
    if (since == QLatin1String("connect")) name = tamso::tr("connect");
    else if (since == QLatin1String("last Zero")) name = tamso::tr("last Zero");
    lbl_temp->setText(tr_fill(QStringLiteral("MCU Temp {t:.1f} °C  ({d:+.1f} since {since})"),
                              {{QStringLiteral("t"), *temp_c}, {QStringLiteral("d"), d}, {QStringLiteral("since"), name}}));
    // The absolute value makes cooling count as much as warming. A change of exactly the limit
    // keeps the normal colour; only more than that turns the line red.
    const QString color = std::fabs(d) > ambient::LIVE_WARN_DELTA_C ? _color_of(QStringLiteral("err")) : _LABEL_COLOR;
    restyle(lbl_temp, QStringLiteral("color: ") + color + QStringLiteral(";"));
}

}  // namespace tamso
