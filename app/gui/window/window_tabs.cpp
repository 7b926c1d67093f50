#include "gui/window/window_tabs.hpp"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QProxyStyle>
#include <QResizeEvent>
#include <QStyleFactory>
#include <QTabBar>

#include <algorithm>

namespace tamso {

namespace {

// The application's style, with the space around a tab's title the bar asks
// for (none set: the style's own).
class TabSpaceStyle : public QProxyStyle {
public:
    TabSpaceStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->objectName())) {}
    int hspace = -1;
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        if (metric == PM_TabBarTabHSpace && hspace >= 0) return hspace;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

}  // namespace

// The bar tells its widget whenever its tabs change (one shown, hidden,
// added or renamed), so that the fit follows.
class FitTabBar : public QTabBar {
public:
    explicit FitTabBar(WindowTabs* owner) : _owner(owner), _style(new TabSpaceStyle) {
        _style->setParent(this);
        setStyle(_style);
    }
    TabSpaceStyle* space() const { return _style; }

protected:
    void tabLayoutChange() override {
        QTabBar::tabLayoutChange();
        // Not while the widget is still taking the bar on.
        if (!_owner->_fitting && _owner->tabBar() == this) _owner->fit_bar();
    }

private:
    WindowTabs* _owner;
    TabSpaceStyle* _style;
};

WindowTabs::WindowTabs(QWidget* parent) : QTabWidget(parent) { setTabBar(new FitTabBar(this)); }

void WindowTabs::resizeEvent(QResizeEvent* event) {
    QTabWidget::resizeEvent(event);
    fit_bar();
}

void WindowTabs::fit_bar() {
    auto* bar = dynamic_cast<FitTabBar*>(tabBar());
    if (!bar) return;
    QStringList titles;
    for (int k = 0; k < bar->count(); ++k)
        if (bar->isTabVisible(k)) titles << bar->tabText(k);
    const QFont base = font();
    if (width() == _fit_width && titles == _fit_titles && base == _fit_font) return;
    _fitting = true;
    _fit_width = width();
    _fit_titles = titles;
    _fit_font = base;
    TabSpaceStyle* style = bar->space();
    style->hspace = -1;
    const int own_space = style->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, bar);
    const auto apply = [&](int space, double scale) {
        QFont f = base;
        if (base.pointSizeF() > 0)
            f.setPointSizeF(base.pointSizeF() * scale);
        else
            f.setPixelSize(std::max(1, static_cast<int>(base.pixelSize() * scale)));
        style->hspace = space;
        bar->setFont(f);
        // The spacing is read from the style: the bar lays its tabs out again.
        QEvent changed(QEvent::StyleChange);
        QCoreApplication::sendEvent(bar, &changed);
        return bar->sizeHint().width() <= width();
    };
    // The style's own look where it fits; else a title's width of space
    // between titles, in the widget's font and then smaller.
    bool fits = apply(-1, 1.0);
    const int tight = std::min(own_space, QFontMetrics(base).averageCharWidth());
    for (double scale = 1.0; !fits && scale >= LEAST_FONT_SCALE - 1e-9; scale -= 0.05) fits = apply(tight, scale);
    _fitting = false;
}

}  // namespace tamso
