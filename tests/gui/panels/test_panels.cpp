// The shared window panels, off screen.
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QSignalSpy>
#include <QScrollBar>
#include <QTextBlock>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <map>
#include <string>
#include <vector>
#include <limits>

#include "core/errors.hpp"
#include "gui/base/fit_label.hpp"
#include "gui/base/frame_gate.hpp"
#include "gui/base/i18n.hpp"
#include "gui/panels/channel_panel.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/live_status_panel.hpp"
#include "gui/panels/log_panel.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/panels/ui.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// The colour of every character of a block.
std::set<QString> colors_of(const QTextBlock& b) {
    std::set<QString> out;
    // A fragment is a stretch of characters in one format, so one look at each covers the whole
    // block. Text without a foreground of its own counts as "default", which is not the same as
    // black set explicitly.
    for (auto it = b.begin(); !it.atEnd(); ++it)
        out.insert(it.fragment().charFormat().hasProperty(QTextFormat::ForegroundBrush)
                       ? it.fragment().charFormat().foreground().color().name()
                       : QStringLiteral("default"));
    return out;
}

}  // namespace

// ---- Value helpers --------------------------------------------------------------------------

TEST(PanelValues, IsNaFlagsEverythingThatIsNotAReading) {
    struct Case {
        std::optional<double> x;
        bool na;
    };
    // 9.91e37 of either sign is no reading, while 1e36 still is one. Zero of either sign and small
    // negative currents are ordinary readings.
    const Case cases[] = {{std::nullopt, true}, {NaN, true},  {9.91e37, true}, {-9.91e37, true},
                          {Inf, true},          {-Inf, true}, {1e36, false},   {0.0, false},
                          {-0.0, false},        {-1.5e-10, false}};
    for (const auto& c : cases) EXPECT_EQ(is_na(c.x), c.na) << (c.x ? *c.x : -1);
    // A Record that holds text is no reading even if the text would parse as a number, and neither
    // is an empty one. Floating-point and integer Records both count.
    EXPECT_TRUE(is_na(Record("1.0")));
    EXPECT_TRUE(is_na(Record()));
    EXPECT_FALSE(is_na(Record(2.5)));
    EXPECT_FALSE(is_na(Record(3)));
}

TEST(PanelValues, FormatCurrentTakesTheUnitFromTheUnroundedValue) {
    struct Case {
        double i;
        const char* text;
    };
    // The unit is chosen before rounding: 9.9999996e-7 lies below 1e-6, so it stays in nA and
    // rounds to +1000.000 nA rather than moving on to +1.000 µA. 0.9999996 does the same below one
    // ampere. The sign survives rounding to zero, as -1e-16 shows, and amperes carry four decimals
    // where the smaller units carry three.
    const Case cases[] = {
        {0.0, "+0.000 pA"},        {-0.0, "-0.000 pA"},         {-1e-16, "-0.000 pA"},
        {1.5e-10, "+150.000 pA"},  {1e-9, "+1.000 nA"},         {9.9999996e-7, "+1000.000 nA"},
        {-2.5e-6, "-2.500 µA"},    {1e-3, "+1.000 mA"},         {0.025, "+25.000 mA"},
        {0.9999996, "+1000.000 mA"}, {1.0, "+1.0000 A"},        {-1.2345678, "-1.2346 A"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_current(c.i), QString::fromUtf8(c.text)) << c.i;
    // The micro sign, not the Greek letter.
    EXPECT_TRUE(format_current(2e-6).contains(QChar(0x00B5)));
}

TEST(PanelHelpers, BiggerCopiesAndNeverGoesBelowOnePixel) {
    app();
    QFont pt;
    pt.setPointSize(9);
    QFont px;
    px.setPixelSize(13);
    QFont tiny;
    tiny.setPixelSize(2);
    // The step counts once in points but twice in pixels: 9 and 3 give 12 points, 13 and 3 give 19
    // pixels. Two pixels with a step of -5 would come to -8, so the floor of one pixel applies.
    EXPECT_EQ(_bigger(pt, 3).pointSize(), 12);
    EXPECT_EQ(_bigger(px, 3).pixelSize(), 19);
    EXPECT_EQ(_bigger(tiny, -5).pixelSize(), 1);
    // The fonts passed in must keep their sizes, since a caller may go on using them.
    EXPECT_EQ(pt.pointSize(), 9);
    EXPECT_EQ(px.pixelSize(), 13);
    EXPECT_EQ(tiny.pixelSize(), 2);
}

TEST(PanelHelpers, RightPlacesTheSameLabel) {
    app();
    QWidget w;
    auto* grid = new QGridLayout(&w);
    auto* label = new QLabel("Mains:");
    // The same pointer comes back, so a caller can create, place and keep a label in one
    // expression.
    EXPECT_EQ(_right(grid, label, 2, 3), label);
    // The starting values differ from the expected ones, so a position that was never filled in
    // cannot pass.
    int r = -1, c = -1, rs = 0, cs = 0;
    grid->getItemPosition(grid->indexOf(label), &r, &c, &rs, &cs);
    EXPECT_EQ(std::make_tuple(r, c, rs, cs), std::make_tuple(2, 3, 1, 1));
    EXPECT_EQ(label->alignment(), Qt::AlignRight | Qt::AlignVCenter);
}

TEST(PanelHelpers, FixedWidthFitsTheWidestCaptionAndKeepsTheCaption) {
    app();
    QWidget w;
    auto* grid = new QGridLayout(&w);
    auto* b = new QPushButton("Connect");
    auto* neighbour = new QLabel("x");
    grid->addWidget(b, 0, 0);
    grid->addWidget(neighbour, 0, 1);
    // A button with the longer caption and no layout around it gives the natural width to compare
    // with.
    QPushButton probe("Disconnect");
    fix_width_for_labels(b, {"Connect", "Disconnect"});
    w.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(b->text(), "Connect");
    // Two lower bounds: the text plus 40 pixels, and the style's own size hint plus 2. Equal
    // minimum and maximum below mean that the width is fixed, not merely large enough.
    EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance("Disconnect") + 40);
    EXPECT_GE(b->width(), probe.sizeHint().width() + 2);
    EXPECT_EQ(b->minimumWidth(), b->maximumWidth());
    const int width = b->width();
    const int x = neighbour->x();
    b->setText("Disconnect");
    QCoreApplication::processEvents();
    // Forces any pending layout through, so the widths and positions compared next are not left
    // over from before the caption changed.
    w.layout()->activate();
    EXPECT_EQ(b->width(), width);
    EXPECT_EQ(neighbour->x(), x);
    // Without captions there is no widest one to take a width from, so an empty list is an error.
    EXPECT_THROW(fix_width_for_labels(b, {}), ValueError);
}

// ---- Log panel -------------------------------------------------------------------------------

TEST(LogPanelTest, MessagesShowLiterallyInTheirColour) {
    app();
    LogPanel log;
    struct Case {
        QString msg;
        QString color;
        QString shown;
    };
    // Markup and entities must come out as typed, so "&amp;" stays five characters, and double
    // spaces must not collapse as they do in HTML. "#080" is short for #008800. An empty colour
    // and a null one both leave the text in the default colour.
    const Case cases[] = {
        {"x <b>bold</b> <lambda> & done", "red", "#ff0000"},
        {"a &amp; b", "", "default"},
        {"two  spaces", "", "default"},
        {"two  spaces", "#080", "#008800"},
        {"empty colour", QString(), "default"},
    };
    for (const auto& c : cases) {
        // Starting each case from an empty log makes the first block the line under test.
        log.text->clear();
        log.append(c.msg, c.color);
        EXPECT_EQ(log.text->toPlainText(), c.msg);
        EXPECT_EQ(colors_of(log.text->document()->firstBlock()), std::set<QString>{c.shown}) << c.msg.toStdString();
    }
}

TEST(LogPanelTest, MultiLineRedMessageIsRedOnEveryLineAndClearStartsAfresh) {
    app();
    LogPanel log;
    log.append("first");
    // The message has four lines and each becomes a block of its own, so the colour has to reach
    // every one of them and not only the first.
    log.append("ValueError: bad\nTraceback:\n  at <run>\n  at main", "red");
    EXPECT_EQ(log.text->toPlainText(), "first\nValueError: bad\nTraceback:\n  at <run>\n  at main");
    auto block = log.text->document()->firstBlock();
    EXPECT_EQ(colors_of(block), std::set<QString>{"default"});
    // Counting the blocks shows that the loop really saw four of them; with none at all its checks
    // would pass unseen.
    int red = 0;
    for (block = block.next(); block.isValid(); block = block.next()) {
        EXPECT_EQ(colors_of(block), std::set<QString>{"#ff0000"}) << block.text().toStdString();
        ++red;
    }
    EXPECT_EQ(red, 4);
    log.btn_clear->click();
    EXPECT_TRUE(log.text->toPlainText().isEmpty());
    // The first line after a clear must come without a leading empty line and without the red of
    // the message before.
    log.append("after");
    EXPECT_EQ(log.text->toPlainText(), "after");
}

TEST(LogPanelTest, AnInterposerSeesEachCallOnceAndOnlyTheOneInPlaceCanBeWithdrawn) {
    app();
    LogPanel log;
    std::vector<std::pair<QString, QString>> seen_a, seen_b;
    // Builds an interposer that notes the call and passes it on through `kept`; without that the
    // line would not reach the log. The inner capture refers to the caller's vector, not to the
    // parameter, so it stays valid once tap has returned.
    auto tap = [](std::vector<std::pair<QString, QString>>& seen) {
        return [&seen](const QString& m, const QString& c, const LogPanel::AppendFn& kept) {
            seen.emplace_back(m, c);
            kept(m, c);
        };
    };
    const auto a = log.interpose(tap(seen_a));
    log.append("one", "red");
    EXPECT_EQ(seen_a, (std::vector<std::pair<QString, QString>>{{"one", "red"}}));
    EXPECT_EQ(log.text->toPlainText(), "one");

    // The second interposer wraps the first, whose append is what it gets as `kept`. So "two" is
    // noted in both lists, which brings seen_a to two entries and seen_b to one.
    const auto b = log.interpose(tap(seen_b));
    log.append("two");
    EXPECT_EQ(seen_a.size(), 2u);
    EXPECT_EQ(seen_b.size(), 1u);
    EXPECT_FALSE(log.withdraw(a));  // not the one in place: nothing changes
    log.append("three");
    EXPECT_EQ(seen_a.size(), 3u);
    EXPECT_EQ(seen_b.size(), 2u);
    // Withdrawing works from the outside in: b first, which puts a back in place, then a. A second
    // withdrawal of a finds it gone and returns false.
    EXPECT_TRUE(log.withdraw(b));
    EXPECT_TRUE(log.withdraw(a));
    EXPECT_FALSE(log.withdraw(a));
    // With both withdrawn the line goes straight to the log: seen_a stays at three entries while
    // the text gains its fourth line.
    log.append("four");
    EXPECT_EQ(seen_a.size(), 3u);
    EXPECT_EQ(log.text->toPlainText(), "one\ntwo\nthree\nfour");
}

TEST(LogPanelTest, AViewAtItsBottomFollowsAndOneScrolledUpStays) {
    app();
    LogPanel log;
    log.resize(400, 200);
    log.show();
    // 200 lines in a panel 200 pixels high are sure to overflow. Without a scroll range, top and
    // bottom would be the same place and the checks would say nothing.
    for (int i = 0; i < 200; ++i) log.append(QString("line %1").arg(i));
    QCoreApplication::processEvents();
    QScrollBar* bar = log.text->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    log.append("one more");
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());
    // Away from the bottom, as when the operator reads back. A new line must then leave the
    // position alone instead of pulling the view down.
    bar->setValue(10);
    log.append("and another");
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), 10);
}

// ---- Connection box ----------------------------------------------------------------------------

TEST(ConnectionBoxTest, ConnectEmitsThePortAndDisconnectOnceConnected) {
    app();
    ConnectionBox box;
    QSignalSpy conn(&box, &ConnectionBox::connect_clicked);
    QSignalSpy disc(&box, &ConnectionBox::disconnect_clicked);
    box.btn_connect->click();
    EXPECT_EQ(conn.count(), 0);  // no port listed
    box.set_ports({"/dev/ttyACM0", "/dev/ttyACM1"});
    box.cb_port->setCurrentIndex(1);
    // A new list keeps the chosen port while it is still in it. The next list no longer has it,
    // and the choice falls to the first entry.
    box.set_ports({"/dev/ttyS0", "/dev/ttyACM1"});
    EXPECT_EQ(box.cb_port->currentText(), "/dev/ttyACM1");
    box.set_ports({"/dev/ttyS0", "/dev/ttyS1"});
    EXPECT_EQ(box.cb_port->currentText(), "/dev/ttyS0");
    box.btn_connect->click();
    ASSERT_EQ(conn.count(), 1);
    EXPECT_EQ(conn.at(0).at(0).toString(), "/dev/ttyS0");
    // Once connected, the same button asks for a disconnect: the count of connect signals stays at
    // one and that of disconnect signals becomes one.
    box.set_connected("Vellmarch,Tamso,SN1,v0.2.51,CAL");
    box.btn_connect->click();
    EXPECT_EQ(conn.count(), 1);
    EXPECT_EQ(disc.count(), 1);
    // An empty list clears the box even while connected; the port in use is not kept as an entry.
    box.set_ports({});
    EXPECT_EQ(box.cb_port->count(), 0);
}

TEST(ConnectionBoxTest, CalNplcFallsBackToTwentyFive) {
    app();
    ConnectionBox box;
    // Both ends of the range count, 0.01 and 100. Outside it the value is not pulled to the nearer
    // end but replaced by 25, so 100.5 gives 25 and not 100. "nan" and "inf" fall back in the same
    // way as text that is no number.
    const std::pair<const char*, double> cases[] = {{"25", 25.0},   {"0.01", 0.01}, {"100", 100.0},
                                                    {"1e1", 10.0},  {"0.009", 25.0}, {"100.5", 25.0},
                                                    {"", 25.0},     {"many", 25.0}, {"nan", 25.0},
                                                    {"inf", 25.0}};
    for (const auto& [text, value] : cases) {
        box.le_cal_nplc->setText(text);
        EXPECT_EQ(box.cal_nplc(), value) << text;
        // The fallback applies to the returned value only; the field keeps what the operator
        // typed.
        EXPECT_EQ(box.le_cal_nplc->text(), text);
    }
}

TEST(ConnectionBoxTest, IdentificationOnTwoLinesAsPlainText) {
    app();
    ConnectionBox box;
    struct Case {
        const char* idn;
        const char* shown;
    };
    // The first field is dropped and the next four are trimmed and put on two lines, two spaces
    // apart on the first and three on the second. A sixth field is ignored. With fewer than five
    // the text is shown unchanged, as "M,X,S,F" is.
    const Case cases[] = {
        {"Vellmarch, Tamso , SN42,v0.2.51 , CAL:DONE", "Tamso  SN42\nv0.2.51   CAL:DONE"},
        {"M,X,S,F,C,extra", "X  S\nF   C"},
        {"M,X,S,F", "M,X,S,F"},
        {"", ""},
        {"<b>M</b>,<i>X</i>,S&amp;,F,C", "<i>X</i>  S&amp;\nF   C"},
    };
    for (const auto& c : cases) {
        box.set_connected(c.idn);
        EXPECT_EQ(box.lbl_idn->text(), QString::fromUtf8(c.shown));
        // The tooltip keeps the identification exactly as it came, with the first field and the
        // spaces that the label leaves out.
        EXPECT_EQ(box.lbl_idn->toolTip(), QString::fromUtf8(c.idn));
        // Left to detect the format itself, a QLabel would render the tags in these strings
        // instead of showing them.
        EXPECT_EQ(box.lbl_idn->textFormat(), Qt::PlainText);
    }
    box.set_cal_status("<b>DONE</b>", "#080");
    EXPECT_EQ(box.lbl_cal->text(), "Zero: <b>DONE</b>");
    EXPECT_EQ(box.lbl_cal->textFormat(), Qt::PlainText);
    EXPECT_EQ(box.lbl_cal->styleSheet(), "color: #080;");
    // Without a colour the status is gray, and the colour of the status before it does not linger.
    box.set_cal_status("DONE");
    EXPECT_EQ(box.lbl_cal->styleSheet(), "color: gray;");
    EXPECT_EQ(box.lbl_zero->textFormat(), Qt::PlainText);
}

TEST(ConnectionBoxTest, ZeroButtonIsNeverEnabledWhileDisconnected) {
    app();
    ConnectionBox box;
    EXPECT_FALSE(box.btn_cal->isEnabled());
    // The caption is taken over at once, but the request to enable is not granted without a
    // connection. The direct setter just below must hold to the same rule.
    box.set_zero_button("Skip", true);
    EXPECT_EQ(box.btn_cal->text(), "Skip");
    EXPECT_FALSE(box.btn_cal->isEnabled());
    box.set_cal_button_enabled(true);
    EXPECT_FALSE(box.btn_cal->isEnabled());
    box.set_connected("M,X,S,F,C");
    EXPECT_TRUE(box.btn_cal->isEnabled());
    EXPECT_EQ(box.btn_cal->text(), "Skip");  // the caption is left alone
    box.set_zero_button("Zero", false);
    EXPECT_FALSE(box.btn_cal->isEnabled());
    // While connected the caller decides: the button follows the flag both ways.
    box.set_zero_button("Skip", true);
    EXPECT_TRUE(box.btn_cal->isEnabled());
    // Both fields are changed first, so that the checks at the end can tell "left alone" from
    // "reset to the default".
    box.cb_lfr->setEnabled(true);
    box.le_cal_nplc->setText("40");
    // Disconnecting resets the caption, the identification and the zero status and frees the port
    // controls. The mains choice and the NPLC text are the operator's own and stay.
    box.set_disconnected();
    EXPECT_FALSE(box.btn_cal->isEnabled());
    EXPECT_EQ(box.btn_cal->text(), "Zero");
    EXPECT_EQ(box.btn_connect->text(), "Connect");
    EXPECT_TRUE(box.cb_port->isEnabled());
    EXPECT_TRUE(box.btn_refresh->isEnabled());
    EXPECT_EQ(box.lbl_idn->text(), "(not connected)");
    EXPECT_TRUE(box.lbl_idn->toolTip().isEmpty());
    EXPECT_EQ(box.lbl_cal->text(), "Zero: —");
    EXPECT_TRUE(box.cb_lfr->isEnabled());
    EXPECT_EQ(box.le_cal_nplc->text(), "40");
}

TEST(ConnectionBoxTest, MainsDisplayNeverEmitsButTheOperatorsChoiceDoes) {
    app();
    ConnectionBox box;
    box.cb_lfr->setEnabled(true);
    QSignalSpy spy(&box, &ConnectionBox::line_freq_changed);
    box.set_line_freq_display(50);
    EXPECT_EQ(box.cb_lfr->currentIndex(), 1);
    box.set_line_freq_display(60);
    EXPECT_EQ(box.cb_lfr->currentIndex(), 0);
    // 55 shows as the entry for 50. It comes after 60 on purpose: had the value been ignored, the
    // index would still be 0.
    box.set_line_freq_display(55);
    EXPECT_EQ(box.cb_lfr->currentIndex(), 1);
    // Showing a frequency from the program must stay silent, or it would look like an operator's
    // choice to whatever handles the signal.
    EXPECT_EQ(spy.count(), 0);
    box.cb_lfr->setCurrentIndex(0);
    // Choosing the same entry again changes no index and emits nothing, so three calls give two
    // signals, 60 and then 50.
    box.cb_lfr->setCurrentIndex(0);
    box.cb_lfr->setCurrentIndex(1);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 60);
    EXPECT_EQ(spy.at(1).at(0).toInt(), 50);
}

TEST(ConnectionBoxTest, WidthsArePinnedAtTheFirstShowAndTheRowNeverMoves) {
    app();
    QWidget holder;
    auto* lay = new QVBoxLayout(&holder);
    // The layout hands the box to `holder`, which deletes it; that is why there is no delete here.
    auto* box = new ConnectionBox;
    lay->addWidget(box);
    EXPECT_FALSE(box->widths_pinned());
    // A provisional width from construction is replaced at the first show.
    box->btn_connect->setFixedWidth(3);
    holder.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(box->widths_pinned());
    const int connect_w = box->btn_connect->width();
    const int cal_w = box->btn_cal->width();
    EXPECT_GT(connect_w, 3);
    // A marker width: were the widths measured again at the second show, the 5 would be gone.
    box->btn_connect->setFixedWidth(5);
    holder.hide();
    holder.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(box->btn_connect->width(), 5);  // pinned once only
    // A change of caption applies the width pinned at the first show, so the marker gives way to
    // connect_w.
    box->set_connected("M,X,S,F,C");
    QCoreApplication::processEvents();
    EXPECT_EQ(box->btn_connect->width(), connect_w);
    // Takes both buttons through their other captions and back; neither width may follow the text.
    box->set_zero_button("Skip", true);
    box->set_disconnected();
    QCoreApplication::processEvents();
    EXPECT_EQ(box->btn_connect->width(), connect_w);
    EXPECT_EQ(box->btn_cal->width(), cal_w);
}

// ---- Live status panel -----------------------------------------------------------------------------

TEST(LiveStatusTest, EachValueBlanksOnItsOwn) {
    app();
    LiveStatusPanel live;
    const QString na = LiveStatusPanel::NA;
    // With the output off there is a set voltage but no readings. The set value keeps its normal
    // look while the two others turn to the grey placeholder.
    live.set_values(0, 1.5, std::nullopt, std::nullopt, "output OFF", "off");
    EXPECT_EQ(live.lbl_vset[0]->text(), "+1.5000");
    EXPECT_EQ(live.lbl_v[0]->text(), na);
    EXPECT_EQ(live.lbl_i[0]->text(), na);
    EXPECT_TRUE(live.lbl_v[0]->styleSheet().endsWith("color: #aaa;"));
    EXPECT_EQ(live.lbl_vset[0]->styleSheet(), live._value_css);
    EXPECT_EQ(live.lbl_state[0]->styleSheet(), "color: #0050c8;");

    // Both forms of a missing reading blank the voltage only; the current beside it still shows
    // +2.500 µA in the same call.
    const std::optional<double> bad[] = {9.91e37, NaN};
    for (const auto& b : bad) {
        live.set_values(1, -0.00123, b, 2.5e-6, "x");
        EXPECT_EQ(live.lbl_vset[1]->text(), "-0.0012");
        EXPECT_EQ(live.lbl_v[1]->text(), na);
        EXPECT_EQ(live.lbl_i[1]->text(), "+2.500 µA");
        EXPECT_EQ(live.lbl_state[1]->styleSheet(), "color: #00801a;");
    }
    // Left out, the state text is empty, and the earlier "x" must not remain on the label.
    live.set_values(1, 1.0, 1.0, 1e-3);
    EXPECT_TRUE(live.lbl_state[1]->text().isEmpty());
    // A kind that the panel does not know falls back to black, and markup in the state shows as
    // typed.
    live.set_state(0, "<b>busy</b>", "weird");
    EXPECT_EQ(live.lbl_state[0]->styleSheet(), "color: #000000;");
    EXPECT_EQ(live.lbl_state[0]->textFormat(), Qt::PlainText);

    // Without a reason the state reads "not connected". Both channels lose all three values,
    // whatever they showed before.
    live.blank();
    for (int idx = 0; idx < 2; ++idx) {
        for (auto* l : {live.lbl_vset[idx], live.lbl_v[idx], live.lbl_i[idx]}) {
            EXPECT_EQ(l->text(), na);
            EXPECT_TRUE(l->styleSheet().endsWith("color: #aaa;"));
        }
        EXPECT_EQ(live.lbl_state[idx]->text(), "not connected");
        EXPECT_EQ(live.lbl_state[idx]->styleSheet(), "color: #000000;");
    }
    live.blank(QString("polling off"));
    EXPECT_EQ(live.lbl_state[1]->text(), "polling off");
}

TEST(LiveStatusTest, TemperatureLineAlarmsOnTheUnroundedChange) {
    app();
    LiveStatusPanel live;
    struct Case {
        std::optional<double> t, ref;
        const char* since;
        const char* text;
        const char* color;
    };
    // The alarm compares the unrounded change with 4 degrees, in both directions. 45.0 against
    // 41.0 is exactly 4 and stays black, while 45.04 also prints +4.0 but is 4.04 away and turns
    // red. Without a reference only the temperature itself is shown.
    const Case cases[] = {
        {41.26, std::nullopt, "connect", "MCU Temp 41.3 °C", "#000000"},
        {45.0, 41.0, "connect", "MCU Temp 45.0 °C  (+4.0 since connect)", "#000000"},
        {45.04, 41.0, "connect", "MCU Temp 45.0 °C  (+4.0 since connect)", "#d00000"},
        {36.5, 41.0, "connect", "MCU Temp 36.5 °C  (-4.5 since connect)", "#d00000"},
        {41.0, 41.0, "last Zero", "MCU Temp 41.0 °C  (+0.0 since last Zero)", "#000000"},
        {41.0, 40.0, "lunch", "MCU Temp 41.0 °C  (+1.0 since lunch)", "#000000"},
    };
    for (const auto& c : cases) {
        live.set_temperature(c.t, c.ref, c.since);
        EXPECT_EQ(live.lbl_temp->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(live.lbl_temp->styleSheet(), QString("color: %1;").arg(c.color));
    }
    // Without a temperature the line is empty even though a reference is given.
    live.set_temperature(std::nullopt, 41.0, "connect");
    EXPECT_TRUE(live.lbl_temp->text().isEmpty());
}

// Counts the style changes each watched widget receives.
class StyleChanges : public QObject {
public:
    std::map<QObject*, int> n;
    void watch(QWidget* w) {
        // Entered with zero, so a label that never changes its style still appears in the
        // comparison at the end.
        n[w] = 0;
        w->installEventFilter(this);
    }
    // Returning false lets the event go on to the widget, so counting does not disturb the
    // styling.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::StyleChange) ++n[o];
        return false;
    }
};

TEST(LiveStatusTest, ARunRestylesALabelOnlyWhenItsStateChanges) {
    app();
    LiveStatusPanel live;
    live.show();
    QCoreApplication::processEvents();
    StyleChanges changes;
    // Watching starts after the show, so styling that comes with showing the panel is not counted
    // as a change made by the run.
    for (int idx = 0; idx < 2; ++idx)
        for (QLabel* l : {live.lbl_vset[idx], live.lbl_v[idx], live.lbl_i[idx], live.lbl_state[idx]}) changes.watch(l);

    // 10,000 points on channel 1 with stretches of output off, a trip and
    // a failed read; channel 2 not in the run. Every point moves the numbers.
    struct Stretch {
        // One past the last point of the stretch, which begins where the one before ended: {6001,
        // ...} after 6000 is the single point 6000.
        int until;
        bool off;  // no monitor reading, no current
        const char* state;
        const char* kind;
    };
    const Stretch script[] = {{3000, false, "I-V", "ok"},        {3500, true, "output OFF", "off"},
                              {6000, false, "I-V", "ok"},        {6001, true, "tripped", "err"},
                              {8000, false, "I-V", "ok"},        {8001, false, "read failed (PortError)", "err"},
                              {10000, false, "I-V", "ok"}};
    // Each label's state as the script moves it, from the panel's start.
    std::map<QObject*, std::string> state;
    std::map<QObject*, int> want;
    // Keeps the expected count beside the panel's own. A label seen for the first time starts as
    // "idle" if it shows a state and as "value" otherwise; each difference from the state before
    // adds one expected style change.
    auto moved = [&](QLabel* l, const std::string& now) {
        auto it = state.find(l);
        if (it == state.end()) it = state.emplace(l, l == live.lbl_state[0] || l == live.lbl_state[1] ? "idle" : "value").first;
        if (it->second != now) ++want[l];
        it->second = now;
    };
    int k = 0;
    for (const Stretch& st : script) {
        for (; k < st.until; ++k) {
            // Rises by 0.1 mV a point, so the last point, 9999, has a set value of 0.9999 V and a
            // current of 0.9999 / 1e4 A, which shows as +99.990 µA.
            const double v = 1e-4 * k;
            const std::optional<double> none;
            live.set_values(0, v, st.off ? none : std::optional<double>(v * 0.999),
                            st.off ? none : std::optional<double>(v / 1e4), st.state, st.kind);
            // Channel 2 gets the same call 10,000 times: its value labels go from value to blank
            // once, and its state label stays idle with no change at all.
            live.set_values(1, none, none, none, "not in this run", "idle");
            moved(live.lbl_vset[0], "value");
            moved(live.lbl_v[0], st.off ? "blank" : "value");
            moved(live.lbl_i[0], st.off ? "blank" : "value");
            moved(live.lbl_state[0], st.kind == std::string("ok") ? "ok" : st.kind);
            for (QLabel* l : {live.lbl_vset[1], live.lbl_v[1], live.lbl_i[1]}) moved(l, "blank");
            moved(live.lbl_state[1], "idle");
        }
    }
    // The last point shows within a frame.
    EXPECT_TRUE(QTest::qWaitFor([&] { return live.lbl_vset[0]->text() == "+0.9999"; }, 10000))
        << live.lbl_vset[0]->text().toStdString();
    EXPECT_EQ(live.lbl_i[0]->text(), "+99.990 µA");
    EXPECT_EQ(live.lbl_state[0]->text(), "I-V");
    EXPECT_EQ(live.lbl_state[0]->styleSheet(), "color: #00801a;");
    EXPECT_TRUE(live.lbl_v[1]->styleSheet().endsWith("color: #aaa;"));
    // Subscripting `want` gives 0 for a label that never moved, so unchanged labels are compared
    // too.
    for (const auto& [label, n] : changes.n)
        EXPECT_EQ(n, want[label]) << label->objectName().toStdString();
    // The blank stretches start at points 3000 and 6000. The failed read at 8000 still carries
    // numbers, so it restyles the state label but not this one.
    EXPECT_EQ(want[live.lbl_v[0]], 4);      // blank, value, blank, value
    EXPECT_EQ(want[live.lbl_state[0]], 7);  // ok, off, ok, err, ok, err, ok
}

TEST(LiveStatusTest, ANewStateShowsAtOnceWithItsNumbers) {
    app();
    LiveStatusPanel live;
    live.set_values(0, 1.0, 1.0, 1e-3, "I-V");
    // Numbers alone wait for the frame; a new state does not, and brings
    // the numbers that came with it.
    live.set_values(0, 2.0, 2.0, 2e-3, "I-V");
    live.set_values(0, 3.0, std::nullopt, std::nullopt, "output OFF", "off");
    EXPECT_EQ(live.lbl_vset[0]->text(), "+3.0000");
    EXPECT_EQ(live.lbl_v[0]->text(), LiveStatusPanel::NA);
    EXPECT_EQ(live.lbl_state[0]->styleSheet(), "color: #0050c8;");
    live.set_values(0, 4.0, std::nullopt, std::nullopt, "output OFF", "off");
    // The state alone changes here, yet the +4.0000 still waiting from the call before must come
    // out with it.
    live.set_state(0, "read failed (PortError)", "err");
    EXPECT_EQ(live.lbl_vset[0]->text(), "+4.0000");
    EXPECT_EQ(live.lbl_state[0]->text(), "read failed (PortError)");
    // Blanking is never held back by a frame.
    live.set_values(1, 5.0, 5.0, 5e-3, "not connected", "idle");
    live.set_values(1, 6.0, 6.0, 6e-3, "not connected", "idle");
    // The 6.0 may still be waiting for its frame. Blanking has to discard it, or it would reappear
    // over the placeholder.
    live.blank(QString("run finished"));
    EXPECT_EQ(live.lbl_vset[1]->text(), LiveStatusPanel::NA);
    EXPECT_EQ(live.lbl_state[1]->text(), "run finished");
    // What comes next shows, never what the blank replaced.
    live.set_values(1, 7.0, 7.0, 7e-3, "run finished", "idle");
    // Same state as the call before, so the numbers may wait for the frame, and by then the latest
    // ones count: 8, not 7.
    live.set_values(1, 8.0, 8.0, 8e-3, "run finished", "idle");
    EXPECT_TRUE(QTest::qWaitFor([&] { return live.lbl_vset[1]->text() == "+8.0000"; }, 10000))
        << live.lbl_vset[1]->text().toStdString();
}

// Counts the events of one type each watched object receives.
class EventCount : public QObject {
public:
    explicit EventCount(QEvent::Type type) : type_(type) {}
    // One total for all the objects that carry this filter, so separate counts need separate
    // instances.
    int n = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == type_) ++n;
        return false;
    }

private:
    QEvent::Type type_;
};

TEST(LiveStatusTest, NewNumbersNeverLayTheWindowOutAgainAndAWideValueShowsWhole) {
    app();
    QWidget page;
    auto* lay = new QVBoxLayout(&page);
    auto* live = new LiveStatusPanel;
    lay->addWidget(live);
    page.show();
    live->set_values(0, 0.0, 0.0, 0.0, "I-V");
    // The layout that showing the page asked for is done first.
    for (int k = 0; k < 3; ++k) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
    EventCount relayouts(QEvent::LayoutRequest);
    // Counted at the page, the widget whose layout holds the panel: a panel that wants a new size
    // makes its parent lay out again.
    page.installEventFilter(&relayouts);
    // Numbers of every width the instrument gives, each shown in its frame.
    const double volts[] = {0.5, -1.25, 12.5, -20.0, 0.0001, 7.0};
    const double amps[] = {1e-12, -3.3e-9, 4.4e-6, -0.012, 0.099, 0.0};
    for (int k = 0; k < 6; ++k) {
        live->set_values(0, volts[k], -volts[k], amps[k], "I-V");
        // The panel's own formatter gives the expected text, because this test is about widths and
        // not about the number format.
        const QString want = LiveStatusPanel::_format_volts(volts[k]);
        // Waiting for each value to show makes sure that every width really reaches the label,
        // rather than only the last one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return live->lbl_vset[0]->text() == want; }, 10000)) << k;
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(relayouts.n, 0);
    // The value and the current columns stay in line whatever they show.
    EXPECT_EQ(live->lbl_v[0]->geometry().right(), live->lbl_v[1]->geometry().right());
    // Equal right edges mean that the two channels line up, although channel 2 still shows other
    // texts than channel 1.
    EXPECT_EQ(live->lbl_i[0]->geometry().right(), live->lbl_i[1]->geometry().right());
    // A value wider than any expected widens its label and shows whole.
    live->set_values(1, 123456.789, 1.0, 1e-3, "I-V");
    const QString wide = LiveStatusPanel::_format_volts(123456.789);
    ASSERT_TRUE(QTest::qWaitFor([&] { return live->lbl_vset[1]->text() == wide; }, 10000));
    QCoreApplication::processEvents();
    // The label must be at least as wide as its text, so nothing is cut off, and must still end
    // inside the panel.
    EXPECT_GE(live->lbl_vset[1]->width(), live->lbl_vset[1]->fontMetrics().horizontalAdvance(wide));
    EXPECT_LE(live->lbl_vset[1]->geometry().right(), live->width());
}

TEST(FrameRate, ABarTakesEveryValueAndDrawsWhenItsFrameComes) {
    app();
    QWidget page;
    auto* lay = new QHBoxLayout(&page);
    auto* bar = new QProgressBar(&page);
    auto* status = new FitLabel(QStringLiteral("Running..."));
    lay->addWidget(bar, 1);
    // The layout holds the label's room and not the label, so the space asked for can stay
    // constant while the text changes.
    lay->addWidget(status->room());
    bar->setMaximum(100000);
    page.show();
    QCoreApplication::processEvents();
    EventCount paints(QEvent::Paint), relayouts(QEvent::LayoutRequest);
    bar->installEventFilter(&paints);
    page.installEventFilter(&relayouts);
    // Changes come far faster than frames: one of them finds the frame
    // already drawn, and from then on the bar holds off its drawing.
    int k = 0;
    // While updates are enabled a change is drawn normally; the loop ends at the change that
    // switches them off. The limit of 100,000 keeps a gate that never closes from looping forever,
    // and the assertion after it reports that case.
    do {
        ++k;
        draw_at_frame_rate(bar, [&] { bar->setValue(k); });
        EXPECT_EQ(bar->value(), k);
    } while (bar->updatesEnabled() && k < 100000);
    ASSERT_FALSE(bar->updatesEnabled());
    const int painted = paints.n;
    // One more change while drawing is held off: the value must be readable at once, but no paint
    // may follow yet.
    draw_at_frame_rate(bar, [&] { bar->setValue(k + 1); });
    EXPECT_EQ(bar->value(), k + 1);
    EXPECT_EQ(paints.n, painted);  // not repainted at once
    // At the frame it draws the latest value.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->updatesEnabled() && paints.n > painted; }, 10000));
    EXPECT_EQ(bar->value(), k + 1);

    // A status label held to the run's widest count never asks its
    // layout to lay out again while the count grows.
    status->hold(QStringLiteral("100000 / 100000"));
    QCoreApplication::processEvents();
    const int laid = relayouts.n;
    // Six texts, from "1 / 100000" up to "100000 / 100000", the widest one and the text that was
    // held.
    for (int n = 1; n <= 100000; n *= 10) status->setText(QString::number(n) + QStringLiteral(" / 100000"));
    QCoreApplication::processEvents();
    EXPECT_EQ(relayouts.n, laid);
    // It asks its layout for room for the widest count.
    EXPECT_GE(status->room()->sizeHint().width(), status->fontMetrics().horizontalAdvance(QStringLiteral("100000 / 100000")));
}

TEST(FrameRate, TheIntervalKeepsDrawingWithinItsShareOfTheThread) {
    // Between its limits the interval is 40 times the cost: 0.5 gives 20 and 3.75 gives 150. A
    // cost of 0.25 would give 10, which is raised to GATE_FRAME_MS, and 5.0 already meets the
    // upper limit. Zero, negative and NaN costs get the shortest interval.
    const struct {
        double cost_ms;
        int interval_ms;
    } cases[] = {
        {0.0, GATE_FRAME_MS},  {-1.0, GATE_FRAME_MS}, {std::nan(""), GATE_FRAME_MS},
        {0.25, GATE_FRAME_MS}, {0.5, 20},             {1.25, 50},
        {3.75, 150},           {5.0, GATE_FRAME_MAX_MS}, {500.0, GATE_FRAME_MAX_MS},
    };
    for (const auto& c : cases) EXPECT_EQ(FrameClock::interval_after(c.cost_ms), c.interval_ms) << c.cost_ms;
}

TEST(FrameRate, ATickRunsEachAskOnceTakingEventsInBeforeTheDrawing) {
    app();
    FrameClock& clock = FrameClock::instance();
    std::vector<std::string> ran;
    QObject plot, worker, label, later;
    auto gone = std::make_unique<QObject>();
    // Asks are kept by owner. The second ask for `plot` below replaces this one, so this text must
    // never appear in the list.
    clock.ask(&plot, [&] { ran.push_back("plot, first ask"); });
    // Its owner is destroyed before the frame comes, and the ask must go with it.
    clock.ask(gone.get(), [&] { ran.push_back("destroyed owner"); });
    // Asked after the plot but run before it, because the events stage comes first. The label
    // asked for from inside joins the same frame, which gives worker, plot, label.
    clock.ask(&worker, [&] {
        ran.push_back("worker");
        // What the events change is drawn in the same frame.
        clock.ask(&label, [&] { ran.push_back("label"); });
    }, FrameClock::Stage::events);
    clock.ask(&plot, [&] {
        ran.push_back("plot");
        // Asked again while drawing: the next frame, not this one.
        clock.ask(&plot, [&] { ran.push_back("plot, next frame"); });
    });
    gone.reset();
    EXPECT_TRUE(clock.asked(&plot));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran.size() >= 3; }, 10000));
    // The exact list also rules out the replaced ask and the one whose owner is gone.
    EXPECT_EQ(ran, (std::vector<std::string>{"worker", "plot", "label"}));
    EXPECT_TRUE(clock.asked(&plot));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran.size() >= 4; }, 10000));
    EXPECT_EQ(ran.back(), "plot, next frame");

    // A call that runs an event loop of its own still sees later frames.
    bool inner = false, outer = false;
    clock.ask(&worker, [&] {
        clock.ask(&later, [&] { inner = true; });
        // Waits inside a running tick for a later one. If the clock did not tick again until this
        // call returned, `inner` could never become true.
        outer = QTest::qWaitFor([&] { return inner; }, 10000);
    }, FrameClock::Stage::events);
    // The outer limit is twice the inner one, so the inner wait has time to run out first.
    EXPECT_TRUE(QTest::qWaitFor([&] { return outer; }, 20000));

    // A dropped ask never runs.
    bool dropped_ran = false;
    clock.ask(&later, [&] { dropped_ran = true; });
    clock.drop(&later);
    EXPECT_FALSE(clock.asked(&later));
    // A marker: once it has run, a frame has passed in which the dropped ask would have run as
    // well.
    clock.ask(&plot, [&] { ran.push_back("after the drop"); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran.back() == "after the drop"; }, 10000));
    EXPECT_FALSE(dropped_ran);
}

TEST(FrameRate, ADearFrameSpacesTheNextOnesAndCheapOnesBringThemBack) {
    app();
    FrameClock& clock = FrameClock::instance();
    // Frames cost what the test says, whatever the machine's speed: the
    // clock that times them moves only inside a frame's drawing.
    double cost_clock_ms = 0;
    clock.set_cost_clock([&] { return cost_clock_ms; });
    // The clock is shared by the whole process. Restoring it in a destructor gives later tests the
    // real time again, however this test is left.
    struct Restore {
        FrameClock& c;
        ~Restore() { c.set_cost_clock({}); }
    } restore{clock};
    QObject owner;
    // Draws one frame of a given cost. The fake time moves only inside the callback, so the clock
    // measures exactly cost_ms.
    auto frame = [&](double cost_ms) {
        bool done = false;
        clock.ask(&owner, [&] {
            cost_clock_ms += cost_ms;
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
        // The frame's cost is taken once its paint has gone.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    // A frame dear enough that the share drawing may take spaces frames the most.
    frame(GATE_FRAME_MAX_MS * GATE_FRAME_DUTY);
    EXPECT_EQ(clock.interval_ms(), GATE_FRAME_MAX_MS);
    // Cheap frames shorten the interval step by step, down to a screen frame.
    frame(0);
    const int after_one = clock.interval_ms();
    EXPECT_LT(after_one, GATE_FRAME_MAX_MS);
    EXPECT_GT(after_one, GATE_FRAME_MS);
    // Ends as soon as the shortest interval is reached; 40 cheap frames are the most it may take.
    for (int k = 0; k < 40 && clock.interval_ms() > GATE_FRAME_MS; ++k) frame(0);
    EXPECT_EQ(clock.interval_ms(), GATE_FRAME_MS);
    // A frame dearer than the last spaces the next ones at once.
    frame(GATE_FRAME_MAX_MS * GATE_FRAME_DUTY / 2);
    EXPECT_EQ(clock.interval_ms(), FrameClock::interval_after(GATE_FRAME_MAX_MS * GATE_FRAME_DUTY / 2));
}

// ---- Run header and disabled save box ---------------------------------------------------------------

TEST(RunHeaderTest, AbortLookFollowsItsStateAndTheSizeStays) {
    app();
    RunHeader h;
    // Before the first set_state nothing can be started or aborted, and the title is a dash.
    EXPECT_FALSE(h.btn_run->isEnabled());
    EXPECT_FALSE(h.btn_abort->isEnabled());
    EXPECT_EQ(h.lbl_target->text(), "—");
    EXPECT_FALSE(h.btn_abort->font().bold());
    const int size = h.btn_abort->font().pointSize();
    h.set_state(true, false, "I-V");
    EXPECT_TRUE(h.btn_run->isEnabled());
    EXPECT_TRUE(h.btn_abort->styleSheet().isEmpty());
    // Repeating the same state must not add up: the font is bold once, and its size is the same
    // after five calls as before the first.
    for (int k = 0; k < 5; ++k) h.set_state(false, true, "I-V");
    EXPECT_TRUE(h.btn_abort->font().bold());
    EXPECT_EQ(h.btn_abort->font().pointSize(), size);
    EXPECT_EQ(h.btn_abort->styleSheet(), "color: #b00000;");
    // Going back removes both signs of an active abort, the bold font and the red style sheet.
    h.set_state(true, false, "I-V");
    EXPECT_FALSE(h.btn_abort->font().bold());
    EXPECT_TRUE(h.btn_abort->styleSheet().isEmpty());
}

TEST(RunHeaderTest, TitleIsElidedForTheWidthAtTheCall) {
    app();
    RunHeader h;
    // Lifts the minimum width, which could otherwise keep the header from becoming as narrow as 84
    // pixels.
    h.setMinimumWidth(0);
    h.resize(84, 200);
    const QString long_title = "A very long title that cannot fit anywhere near sixty pixels";
    h.set_state(false, false, long_title);
    EXPECT_TRUE(h.lbl_target->text().endsWith(QChar(0x2026)));
    EXPECT_LE(h.lbl_target->fontMetrics().horizontalAdvance(h.lbl_target->text()), 60);
    // The tooltip keeps the whole title, so what the ellipsis hides can still be read.
    EXPECT_EQ(h.lbl_target->toolTip(), long_title);
    h.resize(2000, 200);
    EXPECT_TRUE(h.lbl_target->text().endsWith(QChar(0x2026)));  // until the next call
    // The title is fitted only inside set_state. After a resize it keeps its shortened form until
    // this call measures the new width.
    h.set_state(false, false, long_title);
    EXPECT_EQ(h.lbl_target->text(), long_title);
    h.set_state(false, false, "I-V");
    EXPECT_EQ(h.lbl_target->text(), "I-V");
}

TEST(RunHeaderTest, OnlyAnEnabledButtonEmits) {
    app();
    RunHeader h;
    QSignalSpy run(&h, &RunHeader::run_clicked);
    QSignalSpy abort(&h, &RunHeader::abort_clicked);
    // The button is still disabled here, so a real mouse click on it must give no signal.
    QTest::mouseClick(h.btn_run, Qt::LeftButton);
    EXPECT_EQ(run.count(), 0);
    h.set_state(true, true, "I-V");
    h.btn_run->click();
    h.btn_abort->click();
    EXPECT_EQ(run.count(), 1);
    EXPECT_EQ(abort.count(), 1);
}

TEST(RunHeaderTest, DisabledSaveBoxIsGreyAndEmpty) {
    app();
    // The box comes without a parent, so the test owns it and must delete it.
    std::unique_ptr<QGroupBox> box(make_disabled_save_box());
    EXPECT_FALSE(box->isEnabled());
    EXPECT_EQ(box->title(), "Save");
    const auto edits = box->findChildren<QLineEdit*>();
    ASSERT_EQ(edits.size(), 2);
    EXPECT_EQ(edits[0]->placeholderText(), "— Debug does not record data —");
    for (auto* e : edits) EXPECT_TRUE(e->text().isEmpty());
    const auto checks = box->findChildren<QCheckBox*>();
    ASSERT_EQ(checks.size(), 1);
    EXPECT_FALSE(checks[0]->isChecked());
    // isEnabled takes the parents into account, so every child counts as disabled through the box,
    // without being switched off itself.
    for (auto* w : box->findChildren<QWidget*>()) EXPECT_FALSE(w->isEnabled());
}

// ---- Channel panel ------------------------------------------------------------------------------------

class ChannelPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application has to exist before the first widget is built. The panel is then enabled
        // because it starts disabled and most tests need its buttons to work.
        app();
        panel = std::make_unique<ChannelPanel>("Ch. A");
        panel->set_enabled(true);
    }
    std::unique_ptr<ChannelPanel> panel;
};

TEST_F(ChannelPanelTest, StartsDisabledWithItsDefaults) {
    // A panel of its own, because the fixture has already enabled the shared one.
    ChannelPanel fresh;
    for (auto* w : std::initializer_list<QWidget*>{fresh.btn_set_v, fresh.btn_set_cc, fresh.btn_set_cc_neg,
                                                   fresh.btn_set_range, fresh.btn_set_nplc, fresh.cb_outp,
                                                   fresh.btn_read, fresh.cb_auto, fresh.le_v, fresh.le_cc,
                                                   fresh.le_cc_neg, fresh.le_nplc, fresh.cb_range})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_EQ(fresh.le_v->text(), "0.0");
    EXPECT_EQ(fresh.le_cc->text(), "1E-2");
    EXPECT_EQ(fresh.le_cc_neg->text(), "1E-2");
    EXPECT_EQ(fresh.le_nplc->text(), "1");
    EXPECT_EQ(fresh.cb_range->currentText(), "AUTO");
    EXPECT_EQ(fresh.lbl_vmon->text(), "---");
    EXPECT_EQ(fresh.lbl_i->text(), "---");
    // The field can also be found by its object name, and that name leads to this very field.
    EXPECT_EQ(fresh.findChild<QLineEdit*>("le_cc_neg"), fresh.le_cc_neg);
}

TEST_F(ChannelPanelTest, ApplyEmitsTheValueOrOnlyTheRefusal) {
    QSignalSpy v(panel.get(), &ChannelPanel::set_v_clicked);
    QSignalSpy cc(panel.get(), &ChannelPanel::set_cc_clicked);
    QSignalSpy neg(panel.get(), &ChannelPanel::set_cc_neg_clicked);
    QSignalSpy nplc(panel.get(), &ChannelPanel::set_nplc_clicked);
    QSignalSpy rejected(panel.get(), &ChannelPanel::input_rejected);
    struct Case {
        QLineEdit* field;
        QPushButton* apply;
        QSignalSpy* spy;
        const char* text;
        std::optional<double> value;  // no value: refused
        const char* message;
    };
    // The limits themselves are accepted for the voltage: 80 and -80 pass, 80.5 does not. Zero is
    // refused as not positive, with its own message, rather than as below the minimum. The
    // negative current limit is typed as a positive amount, so -0.005 is refused.
    const Case cases[] = {
        {panel->le_v, panel->btn_set_v, &v, "0.0", 0.0, ""},
        {panel->le_v, panel->btn_set_v, &v, "", std::nullopt, "V set is empty"},
        {panel->le_v, panel->btn_set_v, &v, "80", 80.0, ""},
        {panel->le_v, panel->btn_set_v, &v, "-80", -80.0, ""},
        {panel->le_v, panel->btn_set_v, &v, "80.5", std::nullopt, "V set=80.5 V is above the maximum 80 V"},
        {panel->le_v, panel->btn_set_v, &v, "nan", std::nullopt, "V set: 'nan' is not a finite number"},
        {panel->le_v, panel->btn_set_v, &v, "inf", std::nullopt, "V set: 'inf' is not a finite number"},
        {panel->le_cc, panel->btn_set_cc, &cc, "0", std::nullopt, "I cc=0 A must be positive"},
        {panel->le_cc, panel->btn_set_cc, &cc, "0.03", std::nullopt, "I cc=0.03 A is above the maximum 0.025 A"},
        {panel->le_cc, panel->btn_set_cc, &cc, "1e-10", std::nullopt, "I cc=1e-10 A is below the minimum 1e-09 A"},
        {panel->le_cc_neg, panel->btn_set_cc_neg, &neg, "-0.005", std::nullopt,
         "Negative I cc=-0.005 A must be positive"},
        {panel->le_cc_neg, panel->btn_set_cc_neg, &neg, "0.005", 0.005, ""},
        {panel->le_nplc, panel->btn_set_nplc, &nplc, "0", std::nullopt, "NPLC=0 must be positive"},
        {panel->le_nplc, panel->btn_set_nplc, &nplc, "0.005", std::nullopt, "NPLC=0.005 is below the minimum 0.01"},
        {panel->le_nplc, panel->btn_set_nplc, &nplc, "150", std::nullopt, "NPLC=150 is above the maximum 100"},
        {panel->le_nplc, panel->btn_set_nplc, &nplc, "2.5", 2.5, ""},
    };
    for (const auto& c : cases) {
        v.clear(), cc.clear(), neg.clear(), nplc.clear(), rejected.clear();
        panel->le_cc_neg->setText("kept");
        if (c.field == panel->le_cc_neg) panel->le_cc_neg->setText(c.text);
        else c.field->setText(c.text);
        c.apply->click();
        // The sum over all four signals shows that an accepted value was sent once and through no
        // other signal.
        const int values = v.count() + cc.count() + neg.count() + nplc.count();
        if (c.value) {
            ASSERT_EQ(c.spy->count(), 1) << c.text;
            EXPECT_EQ(c.spy->at(0).at(0).toDouble(), *c.value);
            EXPECT_EQ(values, 1);
            EXPECT_EQ(rejected.count(), 0);
        } else {
            EXPECT_EQ(values, 0) << c.text;
            ASSERT_EQ(rejected.count(), 1);
            EXPECT_EQ(rejected.at(0).at(0).toString().toStdString(), c.message);
            // A refused text stays in its field, so the operator can correct it instead of typing
            // it again.
            EXPECT_EQ(c.field->text(), c.text);
            if (c.field == panel->le_cc) {
                EXPECT_EQ(panel->le_cc_neg->text(), "kept");
            }
        }
    }
}

TEST_F(ChannelPanelTest, SymmetricLimitCopiesItsTextBeforeTheSignal) {
    QString seen;
    // Looks at the negative field while the signal is being handled: the copy must already be
    // there, since a handler may read both limits. The text is copied as typed, spaces included,
    // while the signal carries the parsed 0.002.
    auto once = QObject::connect(panel.get(), &ChannelPanel::set_cc_clicked, panel.get(), [&](double a) {
        EXPECT_EQ(a, 0.002);
        seen = panel->le_cc_neg->text();
    });
    panel->le_cc->setText(" 2e-3 ");
    panel->btn_set_cc->click();
    EXPECT_EQ(seen, " 2e-3 ");
    // The handler expects 0.002, so it must go before the next click, which sends 0.01.
    QObject::disconnect(once);
    panel->le_cc->setText("1E-2");
    QSignalSpy cc(panel.get(), &ChannelPanel::set_cc_clicked);
    panel->btn_set_cc->click();
    EXPECT_EQ(panel->le_cc_neg->text(), "1E-2");
}

TEST_F(ChannelPanelTest, RangeEmitsEachOption) {
    QSignalSpy spy(panel.get(), &ChannelPanel::set_range_clicked);
    for (int i = 0; i < 5; ++i) {
        panel->cb_range->setCurrentIndex(i);
        panel->btn_set_range->click();
        ASSERT_EQ(spy.count(), i + 1);
        EXPECT_EQ(spy.at(i).at(0).value<std::optional<double>>(), ChannelPanel::RANGE_OPTIONS[static_cast<std::size_t>(i)].second);
    }
    // The first option is AUTO, which is sent as an optional without a value rather than as a
    // special number.
    EXPECT_FALSE(spy.at(0).at(0).value<std::optional<double>>().has_value());
}

TEST_F(ChannelPanelTest, ReadoutBlanksEachValueInAmber) {
    struct Case {
        std::optional<double> v, i;
        const char* v_text;
        const char* i_text;
    };
    // Each value is judged alone: a voltage can show while the current beside it is missing.
    // 9.91e37 gives the same text as no value.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "--- (OUTP OFF)", "--- (OUTP OFF)"},
        {9.91e37, 9.91e37, "--- (OUTP OFF)", "--- (OUTP OFF)"},
        {1.23456, std::nullopt, "+1.2346 V", "--- (OUTP OFF)"},
        {-0.5, 2.5e-6, "-0.5000 V", "+2.500 µA"},
    };
    for (const auto& c : cases) {
        panel->update_readout(c.v, c.i);
        EXPECT_EQ(panel->lbl_vmon->text(), QString::fromUtf8(c.v_text));
        EXPECT_EQ(panel->lbl_i->text(), QString::fromUtf8(c.i_text));
        // Compared both ways: amber must appear with a missing value and must go again once a
        // reading returns, as in the last two rows.
        EXPECT_EQ(panel->lbl_vmon->styleSheet().contains("#a60"), is_na(c.v));
        EXPECT_EQ(panel->lbl_i->styleSheet().contains("#a60"), is_na(c.i));
    }
}

TEST_F(ChannelPanelTest, LockTouchesOnlyRangeAndNplcAndTogglesAreForwarded) {
    panel->lock_settings_for_outp_on(true);
    for (auto* w : std::initializer_list<QWidget*>{panel->btn_set_range, panel->btn_set_nplc, panel->cb_range,
                                                   panel->le_nplc})
        EXPECT_FALSE(w->isEnabled());
    EXPECT_TRUE(panel->btn_set_v->isEnabled());
    EXPECT_TRUE(panel->cb_outp->isEnabled());
    panel->lock_settings_for_outp_on(false);
    EXPECT_TRUE(panel->le_nplc->isEnabled());
    panel->lock_settings_for_outp_on(true);
    // Enabling the whole panel also lifts the lock on range and NPLC, so a caller that still needs
    // the lock has to set it again afterwards.
    panel->set_enabled(true);
    EXPECT_TRUE(panel->cb_range->isEnabled());

    QSignalSpy outp(panel.get(), &ChannelPanel::outp_toggled);
    QSignalSpy read(panel.get(), &ChannelPanel::read_clicked);
    // The box is already unchecked, so nothing changes and nothing is emitted. The two real
    // changes after it give one signal each.
    panel->cb_outp->setChecked(false);
    EXPECT_EQ(outp.count(), 0);
    panel->cb_outp->setChecked(true);
    panel->cb_outp->setChecked(false);
    ASSERT_EQ(outp.count(), 2);
    EXPECT_FALSE(outp.at(1).at(0).toBool());
    panel->btn_read->click();
    ASSERT_EQ(read.count(), 1);
    EXPECT_TRUE(read.at(0).isEmpty());
}

// ---- Translation ----------------------------------------------------------------------------------------

TEST(PanelLanguage, CaptionsGoThroughTheTablesAndFixedTextsDoNot) {
    app();
    TempDir locales;
    write_file(locales.path() / "ko.json",
               R"({"Clear log": "로그 지우기", "Connection": "연결", "Live status": "실시간 상태", "Run": "실행",
                   "Zero: {status}": "영점: {status}", "not connected": "연결 안 됨"})");
    // The folder must be set before the language is activated, because the activation reads the
    // table from it.
    detail::locales_dir_override = locales.qstr();
    activate("ko");
    {
        // Built after the activation, so the captions are taken in the new language. The block
        // ends their life before the language is switched back.
        LogPanel log;
        ConnectionBox box;
        LiveStatusPanel live;
        RunHeader header;
        ChannelPanel channel("Ch. A");
        EXPECT_EQ(log.btn_clear->text(), "로그 지우기");
        EXPECT_EQ(box.title(), "연결");
        box.set_connected("M,X,S,F,C");
        box.set_cal_status("DONE");
        // The translated pattern is filled in like the English one: {status} becomes DONE inside
        // the Korean text.
        EXPECT_EQ(box.lbl_cal->text(), "영점: DONE");
        EXPECT_EQ(live.title(), "실시간 상태");
        EXPECT_EQ(live.lbl_state[0]->text(), "연결 안 됨");
        EXPECT_EQ(header.btn_run->text(), "실행");
        // The channel panel's texts and the header's placeholder stay as written.
        EXPECT_EQ(channel.btn_set_v->text(), "Apply");
        EXPECT_EQ(header.lbl_target->text(), "—");
    }
    // The override and the language belong to the whole process, so both are put back for the
    // tests that follow. The override goes first, so that English is not looked up in the
    // temporary folder.
    detail::locales_dir_override.clear();
    activate("en");
}

TEST(PanelLanguage, ShippedKoreanTableKeepsTheWindowsFields) {
    detail::locales_dir_override = QStringLiteral(TAMSO_SOURCE_DIR "/locales");
    // Only loads the table and leaves the active language alone. The override is cleared right
    // after, before an assertion could leave the test early.
    const auto ko = load_table(QStringLiteral("ko"));
    detail::locales_dir_override.clear();
    const QStringList keys{"Zero: {status}", "poll {ms} ms", "MCU Temp {t:.1f} °C",
                           "MCU Temp {t:.1f} °C  ({d:+.1f} since {since})",
                           "Remote control is not available in this build: {error}",
                           "Instrument settings cannot be changed while {why}.\nStop it and turn the outputs off first.",
                           "&View", "Run", "not connected"};
    for (const QString& k : keys) {
        // Stops here for a missing key, whose empty text would otherwise be compared field by
        // field for no use.
        ASSERT_TRUE(ko.contains(k)) << k.toStdString();
        auto a = pattern_fields(ko.value(k)), b = pattern_fields(k);
        // Sorted because another language may put the fields in another order. The same fields
        // must still be there, equally often, or filling in the pattern would lose a value.
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << k.toStdString();
    }
}
