#include "gui/base/type_fit.hpp"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace tamso {

TypeFit::TypeFit(QLabel* label, int smallest_pt)
    : QObject(label), _label(label), _css(label->styleSheet()) {
    _label->ensurePolished();
    const QFont f = _label->font();
    // A font sized in pixels has no point size (-1): its steps are pixels,
    // and the floor the points it is given, at the label's resolution.
    _pixels = f.pointSize() <= 0 && f.pixelSize() > 0;
    if (_pixels) {
        _largest = f.pixelSize();
        const int floor_px = static_cast<int>(std::lround(smallest_pt * _label->logicalDpiY() / 72.0));
        _smallest = std::clamp(floor_px, 1, _largest);
    } else {
        _largest = std::max(1, f.pointSize());
        _smallest = std::clamp(smallest_pt, 1, _largest);
    }
    _applied = _largest;
    _label->installEventFilter(this);
}

int TypeFit::width_at(const QString& text, int size) const {
    QFont f = _label->font();
    if (_pixels)
        f.setPixelSize(size);
    else
        f.setPointSize(size);
    const QFontMetrics fm(f);
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, fm.horizontalAdvance(line));
    return widest;
}

int TypeFit::room() const { return _label->contentsRect().width() - 2 * _label->margin(); }

void TypeFit::refit() {
    const QString text = _label->text();
    const int room = this->room();
    int size = _largest;
    while (size > _smallest && width_at(text, size) > room) --size;
    if (size == _applied) return;
    _applied = size;
    // A font size of the style sheet's own, written after it, wins over it.
    const QString unit = _pixels ? QStringLiteral("px") : QStringLiteral("pt");
    _label->setStyleSheet(size == _largest ? _css : _css + QStringLiteral(" font-size: %1%2;").arg(size).arg(unit));
}

bool TypeFit::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _label && event->type() == QEvent::Resize) refit();
    return QObject::eventFilter(watched, event);
}

}  // namespace tamso
