#include "gui/panels/ui.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QSizePolicy>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "framework/ambient.hpp"
#include "gui/base/frame_gate.hpp"
#include "gui/base/i18n.hpp"

namespace tamso {

using panel_parts::qs;

// ---- Value formatting and layout helpers ------------------------------------------------

bool is_na(std::optional<double> x) {
    if (!x) return true;
    const double v = *x;
    if (v != v) return true;
    return std::fabs(v) > 1e36;
}

bool is_na(const Record& x) {
    if (!x.is_number()) return true;
    return is_na(std::optional<double>(x.get<double>()));
}

QString format_current(double i) {
    const double a = std::fabs(i);
    if (a < 1e-9) return qs(fmt_fixed(i * 1e12, 3, true)) + QStringLiteral(" pA");
    if (a < 1e-6) return qs(fmt_fixed(i * 1e9, 3, true)) + QStringLiteral(" nA");
    if (a < 1e-3) return qs(fmt_fixed(i * 1e6, 3, true)) + QStringLiteral(" \u00B5A");
    if (a < 1.0) return qs(fmt_fixed(i * 1e3, 3, true)) + QStringLiteral(" mA");
    return qs(fmt_fixed(i, 4, true)) + QStringLiteral(" A");
}

QLabel* _right(QGridLayout* grid, QLabel* label, int row, int col) {
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(label, row, col);
    return label;
}

QFont _bigger(const QFont& font, int steps) {
    QFont f(font);
    if (f.pointSize() > 0)
        f.setPointSize(f.pointSize() + steps);
    else
        f.setPixelSize(std::max(1, f.pixelSize() + 2 * steps));
    return f;
}

QPushButton* fix_width_for_labels(QPushButton* button, const QStringList& labels) {
    if (labels.isEmpty()) throw ValueError("fix_width_for_labels needs at least one caption");
    const QString kept = button->text();
    int widest_hint = 0;
    for (const auto& label : labels) {
        button->setText(label);
        widest_hint = std::max(widest_hint, button->sizeHint().width());
    }
    button->setText(kept);
    const QFontMetrics fm(button->font());
    int advance = 0;
    for (const auto& label : labels) advance = std::max(advance, fm.horizontalAdvance(label));
    button->setFixedWidth(std::max(widest_hint + 2, advance + 40));
    return button;
}

QLabel* panel_parts::plain_label(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

}  // namespace tamso
