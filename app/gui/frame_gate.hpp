// Drawing a widget that changes point after point at most once a screen frame.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>

namespace tamso {

inline constexpr int GATE_FRAME_MS = 16;

// Makes `change` to `widget` at once, so the widget always holds the
// latest state (its value, its text), but lets the change draw only when a
// frame has passed since the widget last drew through here: until then the
// widget's updates are held off, and at the frame they are let go with one
// update. A widget that repaints itself on every change (a progress bar
// does) then costs one paint a frame, however fast the changes come.
void draw_at_frame_rate(QWidget* widget, const std::function<void()>& change);

// Fixes label's size, wide enough for `widest` and for what it shows now,
// and never narrower than it was fixed before. A label of free size asks its
// layout to lay out again at every new text, and a layout done again redraws
// everything it holds; one of fixed size only redraws itself.
void hold_label_size(QLabel* label, const QString& widest);

}  // namespace tamso
