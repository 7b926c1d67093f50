// What the shared window panels share: value formatting and layout helpers.
// The panels themselves, a unit each: the log (log_panel), the connection box
// (connection_box), the live status panel (live_status_panel), the run header
// with the greyed save box (run_header) and the per-channel manual control
// panel (channel_panel). The panels hold no instrument logic: they show what
// the window hands them and turn presses into Qt signals.
//
// Texts that come from outside the program (identification replies, error
// texts, file paths, log messages) are always shown as plain text: a Qt label
// would otherwise render markup-like text as rich text.
#pragma once

#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QMetaType>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

#include "core/records.hpp"

Q_DECLARE_METATYPE(std::optional<double>)

namespace tamso {

// ---- Value formatting and layout helpers ------------------------------------------------

// True when x is not a real reading: no value, NaN, or a magnitude above
// 1e36 (the firmware's 9.91E+37 of either sign, the infinities).
bool is_na(std::optional<double> x);
// The same for a record value: anything that is not a number counts as missing.
bool is_na(const Record& x);
// A current as "+.3f" in pA, nA, µA or mA, or "+.4f" in A; the unit comes from
// the unrounded magnitude, each bound belongs to the larger unit.
QString format_current(double i);
// Right-aligns and vertically centres label and places it in one cell.
QLabel* _right(QGridLayout* grid, QLabel* label, int row, int col);
// A copy of font enlarged by steps: one point a step, or two pixels a step
// for a pixel-sized font (never below 1 px).
QFont _bigger(const QFont& font, int steps);
// Fixes button's width to fit the widest of labels as the button itself
// measures them; the caption is left as it was. ValueError without labels.
QPushButton* fix_width_for_labels(QPushButton* button, const QStringList& labels);

// Small builders the panels' own units use.
namespace panel_parts {
// The text of a standard string.
inline QString qs(const std::string& s) { return QString::fromStdString(s); }
// A label that never reads its text as markup.
QLabel* plain_label(const QString& text = QString(), QWidget* parent = nullptr);
// Names w (its objectName) and hands it back.
template <class W>
W* named(W* w, const char* name) {
    w->setObjectName(QString::fromLatin1(name));
    return w;
}
}  // namespace panel_parts

}  // namespace tamso
