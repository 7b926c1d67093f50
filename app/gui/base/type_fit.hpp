// Smaller type for a result line that does not fit its room. A line a user
// reads for its numbers (a last reading, a run's summary) is drawn at its
// own size while every line of it fits the width its layout gives the
// label, and a step smaller at a time, down to a floor, while it does not:
// the number at its end is read whole rather than cut. Past the floor the
// label cuts the text as it always does. The label's own style sheet stays
// as it was whenever the text fits at its own size.
//
// The label's type may be sized in points or in pixels (a style sheet's
// "font-size: 13px" gives a font whose point size is -1): the steps are
// then pixels, and the floor is the given points in pixels at the label's
// resolution.
#pragma once

#include <QLabel>
#include <QObject>
#include <QString>

namespace tamso {

class TypeFit : public QObject {
public:
    // The label's own type size is the one its style sheet (or its font)
    // gives it now; the type never goes below `smallest_pt` points. Watches the
    // label's size, and lives as long as the label.
    TypeFit(QLabel* label, int smallest_pt);

    // Fits the text the label shows now; call after each new text.
    void refit();
    // The size the label is drawn in now, in the label's own unit (points,
    // or pixels for a label sized in pixels).
    int point_size() const { return _applied; }
    // The label's own size and the floor, in the same unit.
    int largest() const { return _largest; }
    int smallest() const { return _smallest; }
    // Whether the sizes are pixels.
    bool in_pixels() const { return _pixels; }
    // The widest line of `text` in the label's font at `size` (the label's unit).
    int width_at(const QString& text, int size) const;
    // The width a line has in the label.
    int room() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* _label;
    QString _css;
    bool _pixels = false;
    int _largest;
    int _smallest;
    int _applied;
};

}  // namespace tamso
