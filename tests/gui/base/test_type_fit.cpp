// Smaller type for a result line that does not fit: it shrinks step by step
// to the floor while its widest line does not fit, grows back to the
// label's own size (and its own style sheet) once it does, and works alike
// for a label sized in points and one sized in pixels.
#include <QLabel>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "gui/base/type_fit.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

struct Sized {
    const char* name;
    const char* css;
    bool pixels;
};

class TypeFitSizes : public ::testing::TestWithParam<Sized> {};

TEST_P(TypeFitSizes, ShrinksForItsWidestLineAndGrowsBackToItsOwnSize) {
    app();
    const Sized c = GetParam();
    QLabel label;
    label.setStyleSheet(QString::fromLatin1(c.css));
    label.setText(QStringLiteral("+3.4499 V"));
    label.resize(600, 40);
    label.show();  // a shown label refits on its own at each resize
    TypeFit fit(&label, 7);
    EXPECT_EQ(fit.in_pixels(), c.pixels);
    ASSERT_GT(fit.largest(), fit.smallest()) << "no room to shrink: largest " << fit.largest();
    EXPECT_EQ(fit.point_size(), fit.largest());
    if (c.pixels) {
        EXPECT_EQ(fit.largest(), 20);
        EXPECT_EQ(fit.smallest(), qRound(7 * label.logicalDpiY() / 72.0));
    }

    // The long part on the second line: the type follows the widest line,
    // not the first. Measured here in the label's own font, apart from
    // the fit.
    const QFont own = label.font();
    const auto advance = [&](const QString& line, int size) {
        QFont f = own;
        if (c.pixels)
            f.setPixelSize(size);
        else
            f.setPointSize(size);
        return QFontMetrics(f).horizontalAdvance(line);
    };
    const QString long_line = QStringLiteral("+3.4499 V   (3 steps, 74 ms, R_out ≈ 10.0 kΩ)");
    const QString text = QStringLiteral("short\n") + long_line;
    const int margins = label.contentsMargins().left() + label.contentsMargins().right();
    label.resize(advance(long_line, fit.largest()) * 3 / 4 + margins, 60);
    label.setText(text);
    fit.refit();
    EXPECT_LT(fit.point_size(), fit.largest());
    EXPECT_GE(fit.point_size(), fit.smallest());
    EXPECT_LE(advance(long_line, fit.point_size()), label.contentsRect().width());
    // One step larger would not fit: the type is no smaller than it must be.
    EXPECT_GT(advance(long_line, fit.point_size() + 1), label.contentsRect().width());
    EXPECT_TRUE(label.styleSheet().contains(QStringLiteral("font-size: %1%2").arg(fit.point_size()).arg(c.pixels ? "px" : "pt")))
        << label.styleSheet().toStdString();

    // Far too narrow: the floor, never below it.
    label.resize(20, 60);
    EXPECT_EQ(fit.point_size(), fit.smallest());

    // Room again (a resize refits by itself): back to the label's own size
    // and its own style sheet exactly.
    label.resize(2000, 60);
    EXPECT_EQ(fit.point_size(), fit.largest());
    EXPECT_EQ(label.styleSheet(), QString::fromLatin1(c.css));
}

INSTANTIATE_TEST_SUITE_P(PointsAndPixels, TypeFitSizes,
                         ::testing::Values(Sized{"points", "font-size: 14pt;", false},
                                           Sized{"pixels", "font-size: 20px;", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
