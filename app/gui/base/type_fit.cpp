#include "gui/base/type_fit.hpp"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QStringList>

#include <algorithm>

namespace tamso {

TypeFit::TypeFit(QLabel* label, int smallest_pt)
    : QObject(label), _label(label), _css(label->styleSheet()) {
    _label->ensurePolished();
    _largest = std::max(1, _label->font().pointSize());
    _smallest = std::min(smallest_pt, _largest);
    _applied = _largest;
    _label->installEventFilter(this);
}

int TypeFit::width_at(const QString& text, int pt) const {
    QFont f = _label->font();
    f.setPointSize(pt);
    const QFontMetrics fm(f);
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, fm.horizontalAdvance(line));
    return widest;
}

int TypeFit::room() const { return _label->contentsRect().width() - 2 * _label->margin(); }

void TypeFit::refit() {
    const QString text = _label->text();
    const int room = this->room();
    int pt = _largest;
    while (pt > _smallest && width_at(text, pt) > room) --pt;
    if (pt == _applied) return;
    _applied = pt;
    // A font size of the style sheet's own, written after it, wins over it.
    _label->setStyleSheet(pt == _largest ? _css : _css + QStringLiteral(" font-size: %1pt;").arg(pt));
}

bool TypeFit::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _label && event->type() == QEvent::Resize) refit();
    return QObject::eventFilter(watched, event);
}

}  // namespace tamso
