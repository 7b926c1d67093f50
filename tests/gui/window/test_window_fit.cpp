// The window at its own size in both languages, before and after a run: it
// keeps the width it was given whatever a run writes into its labels, every
// plot title reads whole inside its plot, and every tab shows whole in the
// tab bar.
#include <QAbstractButton>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "gui/base/fit_label.hpp"
#include "gui/base/i18n.hpp"
#include "gui/panels/live_status_panel.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_vsense.hpp"
#include "gui/tabs/module_vtc.hpp"
#include "gui/window/settings_dialog.hpp"
#include "gui/window/window_tabs.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

namespace fs = std::filesystem;

// The window's width and height are the ones it was given, and nothing in
// it asks for more.
void expect_own_size(TamsoApp& win) {
    EXPECT_EQ(win.size(), QSize(WINDOW_W, WINDOW_H));
    EXPECT_LE(win.minimumSizeHint().width(), WINDOW_W);
    EXPECT_LE(win.minimumSize().width(), WINDOW_W);
}

// Every visible tab lies whole inside the bar, the bar inside the tab
// widget, its title drawn whole in the bar's font, and no scroll arrow shows.
void expect_every_tab_in_the_bar(TamsoApp& win) {
    QTabBar* bar = win.tabs->tabBar();
    EXPECT_LE(bar->geometry().right(), win.tabs->width());
    const QFontMetrics fm(bar->font());
    for (int k = 0; k < bar->count(); ++k) {
        if (!bar->isTabVisible(k)) continue;
        const QRect r = bar->tabRect(k);
        EXPECT_TRUE(bar->rect().contains(r)) << bar->tabText(k).toStdString() << " at " << r.x() << "+" << r.width()
                                             << " in a bar of " << bar->width();
        EXPECT_GE(r.width(), fm.horizontalAdvance(bar->tabText(k))) << bar->tabText(k).toStdString();
    }
    for (QToolButton* arrow : bar->findChildren<QToolButton*>()) EXPECT_FALSE(arrow->isVisible()) << "scroll arrows";
}

// Every plot's title is laid out inside its plot and its text, measured in
// the title's font with its flags, inside the title's own rectangle.
void expect_titles_whole(QWidget* page, const std::string& where) {
    for (QCustomPlot* pw : page->findChildren<QCustomPlot*>()) {
        if (!pw->isVisible()) continue;
        pw->replot();
        auto* title = qobject_cast<QCPTextElement*>(pw->plotLayout()->element(0, 0));
        if (!title) continue;
        const QRect room = title->rect();
        const QRect text = QFontMetrics(title->font()).boundingRect(room, title->textFlags(), title->text());
        SCOPED_TRACE(where + ": \"" + title->text().toStdString() + "\" in a plot " + std::to_string(pw->width()) +
                     " px wide");
        EXPECT_GE(room.left(), 0);
        EXPECT_LE(room.right(), pw->width());
        EXPECT_LE(text.width(), room.width());
        EXPECT_LE(text.height(), room.height());
        EXPECT_GE(title->font().pointSizeF(), 0.7 * pw->font().pointSizeF() - 0.01);
    }
}

void expect_fits_on_every_tab(TamsoApp& win, const std::string& when) {
    for (int k = 0; k < win.tabs->count(); ++k) {
        win.tabs->setCurrentIndex(k);
        settle_layout();
        const std::string where = when + ", tab " + win.tabs->tabText(k).toStdString();
        SCOPED_TRACE(where);
        expect_own_size(win);
        expect_every_tab_in_the_bar(win);
        expect_titles_whole(win.tabs->widget(k), where);
    }
}

std::map<QLabel*, QString> label_texts(TamsoApp& win) {
    std::map<QLabel*, QString> out;
    for (QLabel* l : win.findChildren<QLabel*>()) out[l] = l->text();
    return out;
}

class WindowFit : public LanguageWindowTest<VSenseTab, &TamsoApp::vsense_tab> {
protected:
    void SetUp() override {
        // An inverter on the bench: its output, sensed on Ch. B with the
        // input held at the switching point, gives V-sense its longest
        // reading line (voltage, steps, time and the output resistance).
        ASSERT_NO_FATAL_FAILURE(open(sim::make_inverter()));
    }

    // A V-sense run of the inverter's output, biased at its switching point;
    // `ready` is called once the fields are set, before Run is pressed.
    void run_vsense(const std::function<void()>& ready = {}) {
        rig.win->tabs->setCurrentWidget(rig.tab);
        rig.tab->cb_sense->setCurrentIndex(1);
        rig.tab->cb_bias->setChecked(true);
        rig.write("le_bias", "2.5");
        rig.write("le_dt", "50");
        rig.write("le_duration", "1");
        if (ready) ready();
        ASSERT_NO_FATAL_FAILURE(rig.run_to_end());
    }
};

TEST_P(WindowFit, EveryTabKeepsTheWindowsSizeWithItsTitlesAndTabsWholeBeforeAndAfterARun) {
    TamsoApp& win = *rig.win;
    ASSERT_NO_FATAL_FAILURE(expect_fits_on_every_tab(win, "before a run"));

    // A V-sense run, its last reading the long line the big label shows.
    VSenseTab* vs = rig.tab;
    std::map<QLabel*, QString> before;
    ASSERT_NO_FATAL_FAILURE(run_vsense([&] { before = label_texts(win); }));
    settle_layout();
    EXPECT_TRUE(vs->lbl_last->text().contains(QString::fromUtf8("R_out ≈ 10.0 kΩ"))) << vs->lbl_last->text().toStdString();
    expect_own_size(win);
    // Its screenshot is as wide as the window was given.
    const auto files = rig.saved();
    ASSERT_FALSE(files.empty());
    const fs::path jpg = fs::path(files.front()).replace_extension(".jpg");
    ASSERT_TRUE(fs::exists(jpg)) << jpg;
    EXPECT_EQ(QImage(QString::fromStdString(jpg.string())).width(), WINDOW_W);

    // Every label the run wrote into draws a text it has no room for cut,
    // or wraps it: none is a plain one-line label that grows with its text.
    // (The live readouts hold numbers in frames sized for the instrument's
    // widest values.)
    const std::set<QLabel*> readouts{win.live->lbl_vset[0], win.live->lbl_vset[1], win.live->lbl_v[0],
                                     win.live->lbl_v[1],    win.live->lbl_i[0],    win.live->lbl_i[1]};
    for (const auto& [label, text] : label_texts(win)) {
        auto it = before.find(label);
        if (it == before.end() || it->second == text || readouts.count(label)) continue;
        // A label whose width its layout sets alone (the live panel's
        // temperature, which the poller may write at any time) cannot grow.
        const bool held_width = label->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored;
        EXPECT_TRUE(qobject_cast<FitLabel*>(label) || label->wordWrap() || held_width)
            << label->objectName().toStdString() << " now \"" << text.toStdString() << "\"";
    }
    ASSERT_NO_FATAL_FAILURE(expect_fits_on_every_tab(win, "after a V-sense run"));

    // Whatever a run writes: a line far wider than the window, in every
    // such label of every tab and panel.
    const QString huge = vs->lbl_last->text().repeated(12);
    // The idle poll would write the live panel's state over it: stopped, and
    // a poll already under way shown first.
    win.live_timer->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win._poll_outstanding(); }, 30000));
    QCoreApplication::processEvents();
    const auto fitting = win.findChildren<FitLabel*>();
    for (FitLabel* l : fitting) l->setText(huge);
    for (int k = 0; k < win.tabs->count(); ++k) {
        win.tabs->setCurrentIndex(k);
        settle_layout();
        SCOPED_TRACE(win.tabs->tabText(k).toStdString());
        expect_own_size(win);
        for (FitLabel* l : fitting) {
            if (!l->isVisible()) continue;
            EXPECT_TRUE(l->cut()) << l->objectName().toStdString();
            EXPECT_EQ(l->toolTip(), huge) << l->objectName().toStdString();
            EXPECT_LE(l->mapTo(&win, QPoint(l->width(), 0)).x(), win.width()) << l->objectName().toStdString();
        }
    }
    // The live panel's state and source and the tabs' status lines are among them.
    for (QLabel* l : {win.live->lbl_state[0], win.live->lbl_state[1], win.live->lbl_source,
                      static_cast<QLabel*>(vs->lbl_status), static_cast<QLabel*>(vs->lbl_last)})
        EXPECT_TRUE(qobject_cast<FitLabel*>(l)) << l->objectName().toStdString();
}

// Every line of a label's text, in the font it is drawn in, within the
// width the label has, and the label within the window.
void expect_whole(QLabel* label, TamsoApp& win, const std::string& what) {
    SCOPED_TRACE(what + ": \"" + label->text().toStdString() + "\" in " + std::to_string(label->width()) + " px");
    const int room = label->contentsRect().width() - 2 * label->margin();
    const QFontMetrics fm(label->font());
    for (const QString& line : label->text().split(QLatin1Char('\n'))) EXPECT_LE(fm.horizontalAdvance(line), room);
    EXPECT_LE(fm.lineSpacing() * static_cast<int>(label->text().count(QLatin1Char('\n')) + 1),
              label->contentsRect().height());
    if (auto* fit = qobject_cast<FitLabel*>(label)) {
        EXPECT_FALSE(fit->cut());
    }
    EXPECT_LE(label->mapTo(&win, QPoint(label->width(), 0)).x(), win.width());
    // Smaller where it must be, never too small to read.
    EXPECT_GE(label->font().pointSize(), 7);
}

// The lines a user reads for their numbers are whole at the window's own
// size: V-sense's last reading with its output resistance, the VTC double
// sweep's summary with the back sweep's result, and the title of the
// instrument settings' group, drawn in bold by the style.
TEST_P(WindowFit, TheResultLinesAUserReadsAreWholeAtTheWindowsSize) {
    TamsoApp& win = *rig.win;
    VSenseTab* vs = rig.tab;
    ASSERT_NO_FATAL_FAILURE(run_vsense());
    settle_layout();
    EXPECT_TRUE(vs->lbl_last->text().contains(QString::fromUtf8("R_out ≈ 10.0 kΩ"))) << vs->lbl_last->text().toStdString();
    expect_whole(vs->lbl_last, win, "V-sense's last reading");
    expect_own_size(win);

    auto* vtc = qobject_cast<VTCTab*>(win.vtc_tab);
    ASSERT_NE(vtc, nullptr);
    win.tabs->setCurrentWidget(vtc);
    settle_layout();
    vtc->cb_autosave->setChecked(false);
    vtc->rb_double->setChecked(true);
    vtc->le_vin_step->setText(QStringLiteral("0.5"));
    vtc->le_wait->setText(QStringLiteral("0"));
    const int height_before = vtc->lbl_summary->room()->height();
    QSignalSpy finished(vtc, &MeasurementTab::measurement_finished);
    ASSERT_TRUE(win.run_header->btn_run->isEnabled());
    win.run_header->btn_run->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 120000));
    settle_layout();
    const QString summary = vtc->lbl_summary->text();
    EXPECT_TRUE(summary.contains(QString::fromUtf8("back: V_M +2.5"))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QString::fromUtf8(" V, peak gain "))) << summary.toStdString();
    EXPECT_TRUE(summary.endsWith(QStringLiteral(" V"))) << summary.toStdString();
    expect_whole(vtc->lbl_summary, win, "VTC summary");
    // The summary's room was there before it came: the plots did not move.
    EXPECT_EQ(vtc->lbl_summary->room()->height(), height_before);
    expect_own_size(win);

    SettingsDialog dialog(&win, nullptr, std::nullopt);
    dialog.show();
    settle_layout();
    QGroupBox* gb = dialog.gb_mode;
    QStyleOptionGroupBox opt;
    opt.initFrom(gb);
    opt.text = gb->title();
    opt.textAlignment = gb->alignment();
    opt.lineWidth = 1;
    opt.midLineWidth = 0;
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect title = gb->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, gb);
    QFont bold = gb->font();
    bold.setBold(true);
    SCOPED_TRACE("\"" + gb->title().toStdString() + "\" in a title of " + std::to_string(title.width()) + " px");
    // What the title's letters cover in bold, inside the room the style
    // gives the title (and clips its drawing to).
    EXPECT_LE(QFontMetrics(bold).boundingRect(gb->title()).width(), title.width());
    EXPECT_GE(title.left(), 0);
    EXPECT_LE(title.right(), gb->width());
    EXPECT_LE(dialog.width(), WINDOW_W);
    EXPECT_LE(dialog.height(), WINDOW_H);
    // The texts under the title keep the dialog's own type.
    for (QWidget* w : gb->findChildren<QWidget*>()) EXPECT_FALSE(w->font().bold()) << w->metaObject()->className();
    dialog.hide();
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, WindowFit, ::testing::Values("en", "ko"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "en" ? std::string("English") : std::string("Korean");
                         });

// The bar of the window's tab widget, at widths from roomy to far too narrow.
TEST(WindowTabsFit, TheBarShrinksItsTabsOnlyAsFarAsTheWidthNeedsAndNoFurther) {
    app();
    const QStringList titles{"I-V",           "FET output",    "FET transfer", "VTC",      "V-sense",        "I-t",
                             "Mem LTP/LTD",   "Mem Endurance", "Mem Retention", "EPSC / PPF", "Pulse Sequence", "Debug"};
    WindowTabs tabs;
    for (const QString& t : titles) tabs.addTab(new QWidget, t);
    QTabBar* bar = tabs.tabBar();
    const double own = tabs.font().pointSizeF();
    const auto at = [&](int width) {
        tabs.resize(width, 300);
        tabs.show();
        settle_layout();
        return bar->font().pointSizeF();
    };
    const auto all_whole = [&] {
        int right = 0;
        for (int k = 0; k < bar->count(); ++k)
            if (bar->isTabVisible(k)) right = std::max(right, bar->tabRect(k).right());
        return right < tabs.width() && bar->sizeHint().width() <= tabs.width();
    };
    // Room for all: the widget's own font and spacing.
    EXPECT_EQ(at(3000), own);
    EXPECT_TRUE(all_whole());
    const int roomy = bar->tabRect(0).width();
    // The window's width: smaller, every tab whole.
    const double fitted = at(904);
    EXPECT_LT(fitted, own + 1e-9);
    EXPECT_GE(fitted, own * WindowTabs::LEAST_FONT_SCALE - 1e-9);
    EXPECT_TRUE(all_whole());
    EXPECT_LE(bar->tabRect(0).width(), roomy);
    // Three tabs hidden: more room for the rest, a font no smaller.
    for (int k : {1, 5, 9}) tabs.setTabVisible(k, false);
    settle_layout();
    EXPECT_GE(bar->font().pointSizeF(), fitted);
    EXPECT_TRUE(all_whole());
    for (int k : {1, 5, 9}) tabs.setTabVisible(k, true);
    settle_layout();
    EXPECT_EQ(bar->font().pointSizeF(), fitted);
    // Far too narrow: the least font, and the scroll arrows reach the rest.
    EXPECT_NEAR(at(300), own * WindowTabs::LEAST_FONT_SCALE, 0.06 * own);
    EXPECT_FALSE(all_whole());
    // Roomy again: the widget's own look comes back.
    EXPECT_EQ(at(3000), own);
    EXPECT_EQ(bar->tabRect(0).width(), roomy);
}

}  // namespace
