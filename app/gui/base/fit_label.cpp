#include "gui/base/fit_label.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>
#include <QStringList>
#include <QStyle>

#include <algorithm>

namespace tamso {

namespace {

// The least a label's room settles for, in average characters.
constexpr int LEAST_CHARS = 4;

// Where a FitLabel sits: sized by its layout and by what the label was held
// for, and handing its size on to the label, which is of fixed size so that
// a new text never asks any layout to lay out again.
class Room : public QWidget {
public:
    explicit Room(FitLabel* label) : _label(label) { setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed); }

    QSize sizeHint() const override { return {std::max(_label->wanted_width(), _least()), _height()}; }
    QSize minimumSizeHint() const override { return {_least(), _height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        _label->setFixedSize(event->size());
    }

private:
    int _height() const {
        _label->ensurePolished();
        return _label->QLabel::sizeHint().height();
    }
    int _least() const {
        _label->ensurePolished();
        const QMargins m = _label->contentsMargins();
        return LEAST_CHARS * _label->fontMetrics().averageCharWidth() + m.left() + m.right() + 2 * _label->margin();
    }
    FitLabel* _label;
};

}  // namespace

FitLabel::FitLabel(const QString& text) : QLabel(text) {
    setTextFormat(Qt::PlainText);
    _room = new Room(this);
    setParent(_room);
    // The room goes with its label, wherever either is deleted from.
    connect(this, &QObject::destroyed, _room, [room = _room] { room->deleteLater(); });
    ensurePolished();
    _wanted = _text_width(text);
}

int FitLabel::_text_width(const QString& text) const {
    const QMargins m = contentsMargins();
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, fontMetrics().horizontalAdvance(line));
    return widest + m.left() + m.right() + 2 * margin() + 2;
}

void FitLabel::hold(const QString& widest) {
    if (_held == widest && _text_width(text()) <= _wanted) return;
    _held = widest;
    // Measured in the label's own font, its style sheet's included.
    ensurePolished();
    const int need = std::max(_text_width(widest), _text_width(text()));
    if (need <= _wanted) return;
    _wanted = need;
    _room->updateGeometry();
}

QString FitLabel::_shown() const {
    const int room = contentsRect().width() - 2 * margin();
    QStringList lines = text().split(QLatin1Char('\n'));
    for (QString& line : lines) line = fontMetrics().elidedText(line, Qt::ElideRight, room);
    return lines.join(QLatin1Char('\n'));
}

bool FitLabel::cut() const {
    const int room = contentsRect().width() - 2 * margin();
    for (const QString& line : text().split(QLatin1Char('\n')))
        if (fontMetrics().horizontalAdvance(line) > room) return true;
    return false;
}

void FitLabel::_sync_tip() {
    if (cut()) {
        if (!_tip_is_text) _own_tip = toolTip();
        if (toolTip() != text()) setToolTip(text());
        _tip_is_text = true;
    } else if (_tip_is_text) {
        setToolTip(_own_tip);
        _tip_is_text = false;
    }
}

void FitLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _sync_tip();
}

void FitLabel::paintEvent(QPaintEvent* event) {
    // A text changes without telling anyone but the paint it asks for. One
    // wider than any before asks for room for itself, once: the layout gives
    // what it can spare, and the text is drawn cut until then.
    const int need = _text_width(text());
    if (need > _wanted) {
        _wanted = need;
        _room->updateGeometry();
    }
    _sync_tip();
    if (!cut()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), _shown(), foregroundRole());
}

}  // namespace tamso
