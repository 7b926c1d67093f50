// The firmware gate of the two zero-current search tabs through the real
// Connect: one gate serves both, so each version the unit reports is checked
// on both tabs of one window, each version on a window of its own.
#include <QLabel>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gui/panels/run_header.hpp"
#include "gui/tabs/module_vsense.hpp"
#include "gui/tabs/module_vtc.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

struct FirmwareCase {
    std::optional<std::string> version;  // none: the identity carries no version
    bool enabled;
    QString note;  // the tabs' firmware note
};

void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << c.version.value_or("none"); }

QString needs(const char* unit) {
    return QString::fromUtf8("Needs firmware v0.2.50 or later (this unit: v%1). Update it from Help → Update "
                             "instrument firmware…")
        .arg(QString::fromLatin1(unit));
}

class FirmwareGate : public ConnectingTest<VTCTab, &TamsoApp::vtc_tab>,
                     public ::testing::WithParamInterface<FirmwareCase> {};

// Each tab's named groups follow the gate; its result line and its plot's
// controls stay usable; Run in the header follows the tab shown. A refused
// tab starts nothing, even when asked directly, and keeps its note through
// a disconnect.
TEST_P(FirmwareGate, TheFirmwareTheUnitReportsGatesBothSearchTabs) {
    const FirmwareCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect_with([&](sim::SimInstrument& s) {
        if (c.version)
            s.set_firmware_version(*c.version);
        else
            s.set_idn("Vellmarch,Tamso-IV-Vantor,SN0001,CAL=FACTORY");
    }));
    auto* vtc = qobject_cast<VTCTab*>(w->win->vtc_tab);
    auto* vsense = qobject_cast<VSenseTab*>(w->win->vsense_tab);
    ASSERT_NE(vtc, nullptr);
    ASSERT_NE(vsense, nullptr);
    struct Gated {
        MeasurementTab* tab;
        QLabel* note;
        std::vector<QWidget*> groups;
        std::vector<QWidget*> always;
    };
    const std::vector<Gated> tabs{
        {vtc, vtc->lbl_fw, {vtc->gb_ch, vtc->gb_sweep, vtc->gb_sense, vtc->gb_save, vtc->btn_run}, {vtc->lbl_summary}},
        {vsense,
         vsense->lbl_fw,
         {vsense->gb_ch, vsense->gb_sense, vsense->gb_time, vsense->gb_save, vsense->btn_run},
         {vsense->axis_r->checkbox}},
    };
    for (const Gated& g : tabs) {
        const std::string what = g.tab->objectName().toStdString();
        w->win->tabs->setCurrentWidget(g.tab);
        EXPECT_EQ(g.note->text(), c.note) << what;
        for (QWidget* x : g.groups)
            EXPECT_EQ(x->isEnabled(), c.enabled) << what << " " << x->objectName().toStdString();
        for (QWidget* x : g.always) EXPECT_TRUE(x->isEnabled()) << what;
        EXPECT_FALSE(g.tab->btn_abort->isEnabled()) << what;
        EXPECT_EQ(w->win->run_header->btn_run->isEnabled(), c.enabled) << what;
        EXPECT_FALSE(w->win->run_header->btn_abort->isEnabled()) << what;
    }
    if (!c.enabled) {
        std::vector<std::unique_ptr<QSignalSpy>> started;
        for (const Gated& g : tabs) {
            started.push_back(std::make_unique<QSignalSpy>(g.tab, &MeasurementTab::measurement_started));
            g.tab->set_enabled(true);
            EXPECT_FALSE(g.tab->btn_run->isEnabled());
            EXPECT_FALSE(g.tab->btn_abort->isEnabled());
        }
        w->win->on_disconnect();
        for (std::size_t k = 0; k < tabs.size(); ++k) {
            EXPECT_FALSE(tabs[k].groups.front()->isEnabled());
            EXPECT_EQ(tabs[k].note->text(), c.note);
            EXPECT_EQ(started[k]->count(), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachVersion, FirmwareGate,
                         ::testing::Values(FirmwareCase{std::nullopt, true, {}}, FirmwareCase{"0.2.50", true, {}},
                                           FirmwareCase{"0.3.0", true, {}}, FirmwareCase{"1.0.0", true, {}},
                                           FirmwareCase{"0.2.49", false, needs("0.2.49")},
                                           FirmwareCase{"0.2.9", false, needs("0.2.9")}),
                         [](const ::testing::TestParamInfo<FirmwareCase>& info) {
                             std::string name = "V" + info.param.version.value_or("None");
                             std::replace(name.begin(), name.end(), '.', '_');
                             return info.param.version ? name : std::string("NoVersion");
                         });

}  // namespace
