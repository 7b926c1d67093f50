// Smaller type for a result line that does not fit its room. A line a user
// reads for its numbers (a last reading, a run's summary) is drawn at its
// own size while every line of it fits the width its layout gives the
// label, and a point smaller at a time, down to a floor, while it does not:
// the number at its end is read whole rather than cut. Past the floor the
// label cuts the text as it always does. The label's own style sheet stays
// as it was whenever the text fits at its own size.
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
    // The point size the label is drawn in now.
    int point_size() const { return _applied; }
    // The widest line of `text` in the label's font at `pt` points.
    int width_at(const QString& text, int pt) const;
    // The width a line has in the label.
    int room() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* _label;
    QString _css;
    int _largest;
    int _smallest;
    int _applied;
};

}  // namespace tamso
