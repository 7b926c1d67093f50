// A column of form groups that scrolls when the window gives it less height
// than it needs, instead of making the window taller than the screen.
#pragma once

class QLayout;
class QScrollArea;
class QWidget;

namespace tamso {

// Puts `column` (a tab's form column, or any stack of panels) into a
// frameless scroll area and gives that back, to be added where the column
// was. The area is always as wide as the column needs (with room kept for
// its vertical scroll bar, so nothing moves when the bar appears); it asks
// for the column's height but can do with far less: then its vertical
// scroll bar shows, and the column's widgets keep their sizes. The area and
// its viewport paint nothing, so the column looks as it did outside it.
// The column's widgets stay descendants of the widget the area is added to.
QScrollArea* scroll_column(QLayout* column);

}  // namespace tamso
