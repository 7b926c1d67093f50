// A label whose text never sets its window's width: cut at its end where it
// has no room, whole in its tool tip then, its own tool tip back once it fits.
#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QStringList>
#include <QPointer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "gui/base/fit_label.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

TEST(FitLabelTest, ALongTextIsCutWithoutWideningTheWindowAndShowsWholeInTheToolTip) {
    app();
    QWidget page;
    auto* row = new QHBoxLayout(&page);
    auto* label = new FitLabel(QStringLiteral("Idle"));
    label->setToolTip(QStringLiteral("its own tip"));
    row->addWidget(label->room());
    page.resize(300, 60);
    page.show();
    settle_layout();
    const int least = page.minimumSizeHint().width();
    EXPECT_FALSE(label->cut());
    EXPECT_EQ(label->toolTip(), "its own tip");

    const QString long_text = QStringLiteral("+3.4499 V   (3 steps, 74 ms, R_out ≈ 10.0 kΩ)").repeated(4);
    label->setText(long_text);
    settle_layout();
    EXPECT_EQ(page.width(), 300);
    EXPECT_EQ(page.minimumSizeHint().width(), least);
    EXPECT_LE(label->width(), 300);
    EXPECT_TRUE(label->cut());
    EXPECT_EQ(label->text(), long_text);  // what the label holds stays whole
    EXPECT_EQ(label->toolTip(), long_text);
    // It asks for its text's width, for a layout that has it to spare.
    EXPECT_GE(label->room()->sizeHint().width(), label->fontMetrics().horizontalAdvance(long_text));
    page.resize(label->room()->sizeHint().width() + 40, 60);
    settle_layout();
    EXPECT_FALSE(label->cut());

    // Back to a short text: whole, and its own tool tip again.
    page.resize(300, 60);
    label->setText(QStringLiteral("Idle"));
    settle_layout();
    EXPECT_FALSE(label->cut());
    EXPECT_EQ(label->toolTip(), "its own tip");
    EXPECT_EQ(page.minimumSizeHint().width(), least);

    // Its room goes with it.
    QPointer<QWidget> room = label->room();
    delete label;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(room.isNull());
}

// A cut text ends in "…", drawn as a label of the same size draws the text
// cut so, never as it draws the whole text clipped at its edge.
TEST(FitLabelTest, ACutLineEndsInAnEllipsis) {
    app();
    QWidget page;
    auto* row = new QHBoxLayout(&page);
    auto* label = new FitLabel(QStringLiteral("Idle"));
    row->addWidget(label->room());
    page.resize(260, 80);
    page.show();
    settle_layout();
    // A plain label of the same size, font and margins showing `text`.
    const auto drawn_as = [label](const QString& text) {
        QLabel plain(text);
        plain.setTextFormat(Qt::PlainText);
        plain.setFont(label->font());
        plain.setAlignment(label->alignment());
        plain.setContentsMargins(label->contentsMargins());
        plain.setMargin(label->margin());
        plain.setFixedSize(label->size());
        return plain.grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    for (const QString& text : {QStringLiteral("VTC — up: V_M +2.5000 V, peak gain -9.98 at Vin +2.490 V"),
                                QStringLiteral("VTC — back: V_M +2.5000 V, peak gain -10.02 at Vin +2.510 V")}) {
        SCOPED_TRACE(text.toStdString());
        label->setText(text);
        settle_layout();
        ASSERT_TRUE(label->cut());
        const QImage drawn = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_FALSE(drawn == drawn_as(text));
        const int room = label->contentsRect().width() - 2 * label->margin();
        QStringList cut;
        for (const QString& line : text.split(QLatin1Char('\n')))
            cut << label->fontMetrics().elidedText(line, Qt::ElideRight, room);
        EXPECT_TRUE(drawn == drawn_as(cut.join(QLatin1Char('\n'))));
    }
}

}  // namespace
