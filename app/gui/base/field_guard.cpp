#include "gui/base/field_guard.hpp"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QLocale>
#include <QtGlobal>

#include <set>
#include <vector>

#include "gui/base/nplc_select.hpp"

namespace tamso {

SciDoubleValidator::SciDoubleValidator(double bottom, double top, int decimals, QObject* parent)
    : QDoubleValidator(bottom, top, decimals, parent) {
    setNotation(QDoubleValidator::ScientificNotation);
    QLocale c(QLocale::C);
    // A comma is never part of a typed number here (the C locale would
    // otherwise take it as a group separator).
    c.setNumberOptions(QLocale::RejectGroupSeparator | QLocale::OmitGroupSeparator);
    setLocale(c);
}

QValidator::State SciDoubleValidator::validate(QString& text, int& pos) const {
    QString copy = text.trimmed().toLower();
    int i = 0;
    while (i < copy.size() && (copy.at(i) == '+' || copy.at(i) == '-')) ++i;
    copy = copy.mid(i);
    if (copy.startsWith('i') || copy.startsWith('n')) return Invalid;
    return QDoubleValidator::validate(text, pos);
}

QWidget* guard(QWidget* field, std::optional<double> lo, std::optional<double> hi) {
    auto* le = qobject_cast<QLineEdit*>(field);
    if (!le) return field;
    const double bottom = lo ? *lo : -1e30;
    const double top = hi ? *hi : 1e30;
    le->setValidator(new SciDoubleValidator(bottom, top, 12, le));
    auto repaint = [le](const QString& = QString()) {
        le->setStyleSheet(le->hasAcceptableInput() ? QString() : QString::fromLatin1(BAD_STYLE));
    };
    QObject::connect(le, &QLineEdit::textChanged, le, repaint);
    repaint();
    return field;
}

namespace {

// Widgets made of widgets of their own: their inner line edits (a spin
// box's or a combo box's editor, the sampling controls' parts) are not
// fields of the owner.
bool composite(const QWidget* w) {
    return qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w) ||
           qobject_cast<const SamplingControls*>(w);
}

// Depth-first in creation order, into every child but the composite widgets.
void walk(QWidget* node, std::vector<QWidget*>& out) {
    for (QObject* child : node->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (!w) continue;
        out.push_back(w);
        if (!composite(w)) walk(w, out);
    }
}

}  // namespace

void guard_all(QWidget* owner, const Bounds& bounds, const QStringList& skip) {
    if (!owner) return;
    std::set<QString> skipped{QStringLiteral("le_dir"), QStringLiteral("le_name")};
    for (const QString& s : skip) skipped.insert(s);
    std::vector<QWidget*> fields;
    walk(owner, fields);
    std::set<QString> found;
    for (QWidget* w : fields) {
        if (!qobject_cast<QLineEdit*>(w)) continue;
        const QString name = w->objectName();
        found.insert(name);
        if (skipped.count(name)) continue;
        std::optional<double> lo, hi;
        if (auto it = bounds.find(name); it != bounds.end()) {
            lo = it->second.first;
            hi = it->second.second;
        }
        guard(w, lo, hi);
    }
    // Bounds for a field that does not exist are a slip of the tab's code
    // (a renamed field would go unbounded without a word).
    for (const auto& entry : bounds) {
        if (!found.count(entry.first))
            qCritical("guard_all: %s has no line edit named %s; its bounds are not applied",
                      qPrintable(owner->metaObject()->className()), qPrintable(entry.first));
    }
}

}  // namespace tamso
