// A label whose text never sets its window's width: cut at its end where it
// has no room, whole in its tool tip then, its own tool tip back once it fits.
#include <QEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "gui/base/fit_label.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

void settle() {
    for (int k = 0; k < 3; ++k) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

TEST(FitLabelTest, ALongTextIsCutWithoutWideningTheWindowAndShowsWholeInTheToolTip) {
    app();
    QWidget page;
    auto* row = new QHBoxLayout(&page);
    auto* label = new FitLabel(QStringLiteral("Idle"));
    label->setToolTip(QStringLiteral("its own tip"));
    row->addWidget(label->room());
    page.resize(300, 60);
    page.show();
    settle();
    const int least = page.minimumSizeHint().width();
    EXPECT_FALSE(label->cut());
    EXPECT_EQ(label->toolTip(), "its own tip");

    const QString long_text = QStringLiteral("+3.4499 V   (3 steps, 74 ms, R_out ≈ 10.0 kΩ)").repeated(4);
    label->setText(long_text);
    settle();
    EXPECT_EQ(page.width(), 300);
    EXPECT_EQ(page.minimumSizeHint().width(), least);
    EXPECT_LE(label->width(), 300);
    EXPECT_TRUE(label->cut());
    EXPECT_EQ(label->text(), long_text);  // what the label holds stays whole
    EXPECT_EQ(label->toolTip(), long_text);
    // It asks for its text's width, for a layout that has it to spare.
    EXPECT_GE(label->room()->sizeHint().width(), label->fontMetrics().horizontalAdvance(long_text));
    page.resize(label->room()->sizeHint().width() + 40, 60);
    settle();
    EXPECT_FALSE(label->cut());

    // Back to a short text: whole, and its own tool tip again.
    page.resize(300, 60);
    label->setText(QStringLiteral("Idle"));
    settle();
    EXPECT_FALSE(label->cut());
    EXPECT_EQ(label->toolTip(), "its own tip");
    EXPECT_EQ(page.minimumSizeHint().width(), least);

    // Its room goes with it.
    QPointer<QWidget> room = label->room();
    delete label;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(room.isNull());
}

}  // namespace
