// The update controller in the real window: its Help entries and status-bar
// buttons, the start-up switch, why an update must wait, and the
// application's own update from the check to the started installer.
#include <QtTest/QTest>

#include <QAction>
#include <QRegularExpression>
#include <QFile>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "../../update/https_server.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/settings_store.hpp"
#include "update_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

using Rel = std::optional<app_update::Release>;

// The tests script the controller from outside: ctl->calls holds the functions that would reach
// the network or start an installer, and run_offer, progress_shown and answer stand in for the
// operator. What happened is read back from offers and checked_with here, and from boxes,
// questions and lines of the base fixture. The hooks belong to the current ctl, so a test that
// calls make_window() in mid-course sets those it still needs again.
class AppUpdate : public UpdateWindow {
protected:
    // The offer dialog as it ran: its texts, and the button the test clicked.
    struct Offer {
        // head keeps its rich-text markup, so a comparison has to include the bold tags. note
        // stays empty when the dialog has no firmware label, which is how a test tells that no
        // firmware note was shown.
        std::string head, note, notes;
    };
    // The hook copies the texts before it clicks, since a click may end the dialog. With nullptr
    // it clicks nothing, which plays an operator who leaves the offer without choosing. The
    // pointer itself is captured, not the text, so pass a string literal, and name a button the
    // dialog really has, because the result of findChild is used at once.
    void click_in_offer(const char* button) {
        ctl->run_offer = [this, button](QDialog& d) {
            Offer o;
            o.head = d.findChild<QLabel*>("lbl_offer")->text().toStdString();
            if (auto* n = d.findChild<QLabel*>("lbl_fw_note")) o.note = n->text().toStdString();
            o.notes = d.findChild<QPlainTextEdit*>("txt_notes")->toPlainText().toStdString();
            offers.push_back(o);
            EXPECT_EQ(d.windowTitle(), "Update available");
            if (button) d.findChild<QPushButton*>(button)->click();
        };
    }
    // A non-empty fail wins over rel and makes the check throw; an empty rel means that nothing
    // newer was found. Both are captured by copy because the callback runs after this function has
    // returned. Read checked_with after wait_workers(), when the check has finished.
    void check_returns(Rel rel, std::string fail = "") {
        ctl->calls.check = [this, rel, fail](const std::string& current) -> Rel {
            checked_with = current;
            if (!fail.empty()) throw UpdateError(fail);
            return rel;
        };
    }
    // An absent key and a stored empty text both come back as "", so a test that expects "" cannot
    // tell the two apart. A stored bool reads as the text "false" or "true".
    std::string stored(const char* key) {
        return _settings()->value(QString::fromLatin1(key)).toString().toStdString();
    }
    std::vector<Offer> offers;
    std::string checked_with;
};

// ---- Entries, buttons, switch ---------------------------------------------------------------------------

TEST_F(AppUpdate, HelpEntriesAndHiddenButtons) {
    // The menu is flattened to one list with "-" for a separator, so that an entry added, renamed
    // or moved fails the comparison as a whole. The ampersands are part of the expected texts,
    // since they set the keyboard mnemonics.
    std::vector<std::string> entries;
    for (QAction* a : win->help_menu->actions()) entries.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    EXPECT_EQ(entries, (std::vector<std::string>{"&About Tamso I-V Vantor", "Open &log folder", "-",
                                                 "Check for &updates…", "Check for updates at &startup",
                                                 "Update instrument &firmware…"}));
    EXPECT_TRUE(ctl->act_auto->isCheckable());
    EXPECT_TRUE(ctl->act_auto->isChecked());
    EXPECT_FALSE(ctl->act_check->isCheckable());
    // Both buttons exist from the start as children of the status bar, without text, and are shown
    // later when there is something to say. isHidden() reads the button's own state; isVisible()
    // would also be false whenever the window itself is not shown, and so would prove nothing
    // here.
    for (QPushButton* b : {ctl->btn_app, ctl->btn_fw}) {
        EXPECT_TRUE(b->isHidden());
        EXPECT_EQ(b->parentWidget(), win->statusBar());
        EXPECT_TRUE(b->text().isEmpty());
    }
    EXPECT_EQ(ctl->btn_app->styleSheet(), BANNER_STYLE);
    EXPECT_EQ(ctl->btn_fw->styleSheet(), FW_BANNER_STYLE);
    // Building a window never reaches the network.
    EXPECT_EQ(ctl->startup_timer, nullptr);
    EXPECT_TRUE(ctl->_threads.empty());
    // The parts are joined with dots behind a "v". A trailing zero is kept, so {0, 3, 0} gives
    // "v0.3.0" and not "v0.3", and an empty list leaves the bare "v".
    EXPECT_EQ(_vstr(std::vector<std::int64_t>{0, 2, 51}), "v0.2.51");
    EXPECT_EQ(_vstr(std::vector<std::int64_t>{0, 3, 0}), "v0.3.0");
    EXPECT_EQ(_vstr(std::vector<std::int64_t>{}), "v");
}

TEST_F(AppUpdate, StartupSwitchReadsOnlyFourValuesAsOff) {
    struct Case {
        const char* name;
        std::optional<QVariant> value;  // none: the key absent
        bool on;
    };
    // Off is a closed list: bool false, the text "false", the text "0" and the number 0. The other
    // rows count as on, among them "False" and "no", so the comparison respects case and does not
    // interpret words. A missing key also means on, which makes the check the default for a new
    // installation.
    const std::vector<Case> cases{
        {"bool false", QVariant(false), false}, {"text false", QVariant(QString("false")), false},
        {"text 0", QVariant(QString("0")), false}, {"number 0", QVariant(0), false},
        {"text False", QVariant(QString("False")), true}, {"text no", QVariant(QString("no")), true},
        {"empty text", QVariant(QString()), true},      {"bool true", QVariant(true), true},
        {"number 1", QVariant(1), true},                {"absent", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // clear() takes away what the case before stored; without it the last row, "absent",
            // would still find the value of "number 1".
            auto s = _settings();
            s->clear();
            if (c.value) s->setValue(KEY_CHECK_AT_STARTUP, *c.value);
        }
        // The value is read back instead of taken from the case, because a settings backend may
        // return a stored bool or number as text. Two reads compare like with like, and an absent
        // key gives an invalid value both times.
        const auto before = _settings()->value(KEY_CHECK_AT_STARTUP);
        make_window();
        EXPECT_EQ(ctl->act_auto->isChecked(), c.on);
        // Setting the initial check mark writes nothing.
        EXPECT_EQ(_settings()->value(KEY_CHECK_AT_STARTUP), before);
        ctl->start_startup_check();
        // With the switch off no timer is made at all. This is an ASSERT because the lines below
        // dereference the timer.
        ASSERT_EQ(ctl->startup_timer != nullptr, c.on);
        if (c.on) {
            EXPECT_TRUE(ctl->startup_timer->isSingleShot());
            EXPECT_EQ(ctl->startup_timer->interval(), STARTUP_DELAY_MS);
        }
    }
}

TEST_F(AppUpdate, StartupCheckRunsOnceSilentlyAndUncheckingStoresOff) {
    check_returns(make_release("1.9.0"));
    ctl->start_startup_check();
    ASSERT_NE(ctl->startup_timer, nullptr);
    // Unchecking while the check is pending stores off at once but does not
    // cancel the pending check.
    ctl->act_auto->setChecked(false);
    EXPECT_FALSE(ctl->_check_at_startup());
    EXPECT_EQ(stored(KEY_CHECK_AT_STARTUP), "false");
    ctl->startup_timer->setInterval(0);  // no need to sit out the delay
    ctl->startup_timer->start();
    // The button's appearance is the sign that the check's result has reached the window. qWaitFor
    // keeps the event loop running, which the timer needs in order to fire; the 60 s are an upper
    // limit and not a delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ctl->btn_app->isHidden(); }, 60000));
    wait_workers();
    EXPECT_EQ(checked_with, "1.8.0");
    // The release was found, yet no offer opened: a check that the operator did not ask for ends
    // at the button.
    EXPECT_TRUE(offers.empty());
    // The next start neither checks nor starts a timer.
    make_window();
    EXPECT_FALSE(ctl->act_auto->isChecked());
    ctl->start_startup_check();
    EXPECT_EQ(ctl->startup_timer, nullptr);
}

// ---- Why not now -------------------------------------------------------------------------------------

TEST_F(AppUpdate, BlockedReasonOrder) {
    const QString remote = "remote control is on (Remote → Remote control… to turn it off)";
    const QString busy = "a measurement, Zero or calibration is running";
    // Disconnected: nothing asked, nothing blocks.
    EXPECT_EQ(ctl->blocked_reason(true), "");
    connect_sim();
    bool remote_on = false;
    win->remote_running = [&] { return remote_on; };
    // Counts the commands that begin with ":OUTP" and end in "?", so that switching an output is
    // not counted as asking for its state. back() is reached only after the prefix has matched,
    // hence not on an empty command.
    auto outp_queries = [&] {
        std::size_t n = 0;
        for (const auto& c : sim.commands()) n += c.rfind(":OUTP", 0) == 0 && c.back() == '?';
        return n;
    };
    struct Case {
        const char* name;
        bool remote, busy, ch1, ch2, silent;
        const char* plain;     // blocked_reason()
        const char* firmware;  // blocked_reason(true)
        std::size_t queries;   // output queries of the firmware ask
    };
    // The query counts pin down the order of the questions. Remote control and a running
    // measurement settle the answer before the instrument is asked, hence 0. Channel 1 is asked
    // first: if it is on, or does not answer, the asking stops at 1, while channel 2 is reached
    // only after channel 1 was found off, hence 2. Without the firmware argument the outputs play
    // no part in the answer.
    const std::vector<Case> cases{
        {"nothing", false, false, false, false, false, "", "", 2},
        {"remote and busy", true, true, true, false, false, "remote", "remote", 0},
        {"busy", false, true, false, false, false, "busy", "busy", 0},
        {"channel 2 on", false, false, false, true, false, "", "an output is on", 2},
        {"channel 1 on", false, false, true, true, false, "", "an output is on", 1},
        {"no answer", false, false, false, false, true, "", "the output state cannot be read", 1},
    };
    // A query that is not answered fails after a short wait here.
    detail::set_default_reply_s(0.5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remote_on = c.remote;
        // The outputs are set while the lock is still free and the simulator still answers, so
        // that the two conditions below touch the questions under test and not their preparation.
        c.ch1 ? win->driver[0]->output_on() : win->driver[0]->output_off();
        c.ch2 ? win->driver[1]->output_on() : win->driver[1]->output_off();
        // Holding the session's lock plays a running measurement. blocked_reason() is called on
        // this same thread while the lock is held and has to report "busy". The lock is released
        // before the next case sends its output commands.
        if (c.busy) win->session->lock().lock();
        sim.set_silent(c.silent);
        // Translates the short words of the table into the full phrases above; other texts, the
        // empty one included, are compared as they stand.
        auto phrase = [&](const char* p) {
            const std::string s = p;
            return s == "remote" ? remote : s == "busy" ? busy : QString::fromStdString(s);
        };
        EXPECT_EQ(ctl->blocked_reason(), phrase(c.plain));
        // Cleared between the two asks, so that the count covers the firmware ask alone and leaves
        // out the commands that set the outputs.
        sim.clear_commands();
        EXPECT_EQ(ctl->blocked_reason(true), phrase(c.firmware));
        EXPECT_EQ(outp_queries(), c.queries);
        if (c.busy) win->session->lock().unlock();
        sim.set_silent(false);
    }
    // The short wait is not a property of this window, so it has to be taken back here or the
    // tests that follow would run with it too.
    detail::set_default_reply_s(std::nullopt);
    remote_on = false;
    win->driver[0]->output_off();
    win->driver[1]->output_off();
    // A window whose remote server was made and stopped does not block.
    EXPECT_EQ(ctl->blocked_reason(true), "");
}

// ---- The check --------------------------------------------------------------------------------------------

TEST_F(AppUpdate, CheckOutcomes) {
    click_in_offer(nullptr);
    struct Case {
        const char* name;
        bool manual;
        const char* fail;     // the check's failure, or ""
        const char* found;    // the release found, or nullptr
        const char* skipped;  // the stored skipped version
        bool button, log_available, offered;
        const char* box;      // the information box's text, or ""
    };
    // The rows come in pairs, silent and manual. A manual check answers the operator with a box or
    // an offer in each row, while a silent one opens neither. The skipped version holds back the
    // silent check alone: asked for by hand, 1.9.0 is offered again. Only "silent, newer" shows
    // the button and logs the release, since a manual check goes straight to the offer.
    const std::vector<Case> cases{
        {"silent failure", false, "could not reach the update server (refused)", nullptr, "", false, false, false, ""},
        {"manual failure", true, "could not reach the update server (refused)", nullptr, "", false, false, false,
         "Could not check for updates:\ncould not reach the update server (refused)"},
        {"silent, nothing newer", false, "", nullptr, "", false, false, false, ""},
        {"manual, nothing newer", true, "", nullptr, "", false, false, false,
         "Tamso I-V Vantor 1.8.0 is the newest version."},
        {"silent, skipped", false, "", "1.9.0", "1.9.0", false, false, false, ""},
        {"manual, skipped", true, "", "1.9.0", "1.9.0", false, false, true, ""},
        {"silent, newer", false, "", "1.9.0", "", true, true, false, ""},
        {"manual, newer", true, "", "1.9.0", "", false, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written in each case, also when empty, so that the version skipped in one row does not
        // carry over into the next.
        _settings()->setValue(KEY_SKIPPED, QString(c.skipped));
        make_window();
        // make_window() has put a new controller in place, so the offer hook is set again; the
        // records are then emptied so that the counts below belong to this case.
        click_in_offer(nullptr);
        offers.clear();
        boxes.clear();
        lines.clear();
        check_returns(c.found ? Rel(make_release(c.found)) : Rel(), c.fail);
        ctl->check(c.manual);
        wait_workers();
        // The release is kept even when it was skipped. Skipping decides what is shown and not
        // what the controller knows.
        EXPECT_EQ(ctl->release.has_value(), c.found != nullptr);
        EXPECT_EQ(!ctl->btn_app->isHidden(), c.button);
        if (c.button) {
            EXPECT_EQ(ctl->btn_app->text(), "Update available: v1.9.0");
        }
        EXPECT_EQ(logged("Update available: v1.9.0 (Help → Check for updates…)", "#2a7"), c.log_available);
        // A failure is logged whether or not the operator asked, so a silent check that fails
        // still leaves a trace, in grey. The other outcomes write no line with this prefix.
        EXPECT_EQ(logged("Update check: "), *c.fail != 0);
        if (*c.fail) {
            EXPECT_TRUE(logged(std::string("Update check: ") + c.fail, "#888"));
        }
        EXPECT_EQ(offers.size(), c.offered ? 1u : 0u);
        if (*c.box) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].title, "Check for updates");
            EXPECT_EQ(boxes[0].text, c.box);
        } else {
            EXPECT_TRUE(boxes.empty());
        }
    }
}

// The button does not stay tied to the release that first made it appear: a second silent check
// finds 1.9.1, and the click offers that one. Waiting after each check makes sure that the first
// result has arrived before the second check begins.
TEST_F(AppUpdate, ButtonOffersTheLatestRelease) {
    click_in_offer(nullptr);
    check_returns(make_release("1.9.0"));
    ctl->check(false);
    wait_workers();
    check_returns(make_release("1.9.1"));
    ctl->check(false);
    wait_workers();
    ctl->btn_app->click();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].head, "<b>Tamso I-V Vantor v1.9.1</b> is available (you have v1.8.0).");
    // No release: nothing to offer.
    ctl->offer(std::nullopt);
    EXPECT_EQ(offers.size(), 1u);
}

// ---- The offer --------------------------------------------------------------------------------------------

TEST_F(AppUpdate, OfferNotesAndFirmwareNote) {
    click_in_offer(nullptr);
    const char* note =
        "This version comes with instrument firmware v0.2.52 (the connected unit has v0.2.51). After installing, the "
        "app will offer to update it: Help → Update instrument firmware…";
    struct Case {
        std::optional<FwVersion> unit;
        std::optional<VersionTriple> shipping;
        const char* note;
    };
    // The note needs both versions, and the unit's must be the lower one: 0.2.51 against 0.2.52
    // gives the note, while an equal unit, a newer unit, no unit and a release without a firmware
    // version give none.
    const std::vector<Case> cases{
        {FwVersion{0, 2, 51}, VersionTriple{0, 2, 52}, note},
        {FwVersion{0, 2, 52}, VersionTriple{0, 2, 52}, ""},
        {FwVersion{0, 2, 53}, VersionTriple{0, 2, 52}, ""},
        {std::nullopt, VersionTriple{0, 2, 52}, ""},
        {FwVersion{0, 2, 51}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // The unit's version is set directly, so no instrument has to be connected to vary it.
        win->_connected_fw = c.unit;
        ctl->offer(make_release("1.9.0", "", c.shipping));
    }
    ASSERT_EQ(offers.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(offers[k].note, cases[k].note);
        EXPECT_EQ(offers[k].notes, "(no release notes)");
    }
    ctl->offer(make_release("1.9.0", "Faster sweeps."));
    EXPECT_EQ(offers.back().notes, "Faster sweeps.");
}

TEST_F(AppUpdate, OfferChoices) {
    check_returns(make_release("1.9.0"));
    ctl->check(false);
    wait_workers();
    ASSERT_FALSE(ctl->btn_app->isHidden());
    bool downloaded = false;
    // Notes that it was reached and then fails, so that no installation could go on from here. The
    // return type is written out because a body that only throws would be deduced as returning
    // void, which does not fit a function that returns a path.
    ctl->calls.download = [&](auto&&...) -> std::string {
        downloaded = true;
        throw UpdateError("offline");
    };
    // Later, or closing the dialog without a button: nothing changes.
    for (const char* button : {"btn_later", static_cast<const char*>(nullptr)}) {
        click_in_offer(button);
        ctl->btn_app->click();
        EXPECT_FALSE(ctl->btn_app->isHidden());
        EXPECT_EQ(stored(KEY_SKIPPED), "");
        EXPECT_FALSE(downloaded);
    }
    // Install now while remote control is on: refused, nothing downloaded.
    win->remote_running = [] { return true; };
    click_in_offer("btn_install");
    ctl->btn_app->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Install update");
    EXPECT_EQ(boxes[0].text,
              "The update cannot be installed while remote control is on (Remote → Remote control… to turn it off).\n"
              "The button stays in the status bar; install it when that is finished.");
    EXPECT_FALSE(downloaded);
    EXPECT_FALSE(ctl->btn_app->isHidden());
    // Skip: remembered and the button hidden; a silent check then stays quiet.
    click_in_offer("btn_skip");
    // Remote control is still reported as on here. It bars installing, but skipping installs
    // nothing and goes through.
    ctl->btn_app->click();
    EXPECT_TRUE(ctl->btn_app->isHidden());
    EXPECT_EQ(stored(KEY_SKIPPED), "1.9.0");
    EXPECT_EQ(ctl->_skipped(), "1.9.0");
    // The check at the start of the test did log the release, so its line has to go before the
    // silence of this one can be shown.
    lines.clear();
    ctl->check(false);
    wait_workers();
    EXPECT_TRUE(ctl->btn_app->isHidden());
    EXPECT_FALSE(logged("Update available"));
}

// ---- The install -----------------------------------------------------------------------------------------

TEST_F(AppUpdate, DownloadProgressInThousandths) {
    // The share is done * 1000 / total, rounded down: 1 of 3 gives 333. For 29,000,000 bytes the
    // product is 29,000,000,000, beyond 32 bits, so the sum needs a wider type. A total of 0 gives
    // 0 instead of a division by zero.
    EXPECT_EQ(_per_mille(29'000'000, 58'000'000), 500);
    EXPECT_EQ(_per_mille(1, 3), 333);
    EXPECT_EQ(_per_mille(5, 0), 0);
    std::vector<int> shown;
    ctl->progress_shown = [&](QProgressDialog& d) {
        EXPECT_EQ(d.windowTitle(), "Install update");
        EXPECT_EQ(d.labelText(), "Downloading v1.9.0…");
        // The range matches the thousandths of _per_mille. With autoReset and autoClose on, Qt
        // would reset and hide the dialog as soon as the bar reached 1000, which may be before the
        // download call has returned.
        EXPECT_EQ(d.maximum(), 1000);
        EXPECT_FALSE(d.autoClose());
        EXPECT_FALSE(d.autoReset());
        // Listens to the dialog's own bar, so the test sees what the operator would see. Negative
        // values are left out, because a bar that shows no progress yet stands at -1.
        QObject::connect(d.findChild<QProgressBar*>(), &QProgressBar::valueChanged, &d, [&](int v) {
            if (v >= 0) shown.push_back(v);
        });
    };
    ctl->calls.download = [&](const app_update::Release&, const std::string& current,
                              const app_update::Progress& progress, const app_update::Cancelled&) {
        EXPECT_EQ(current, "1.8.0");
        progress(29'000'000, 58'000'000);
        progress(1, 3);
        progress(5, 0);
        return dir.str("setup.exe");
    };
    // The operator's reply to the question that follows the download. The download itself
    // succeeds, so the refusal is the one reason why nothing starts.
    answer = false;
    ctl->install(make_release("1.9.0"));
    EXPECT_EQ(shown, (std::vector<int>{500, 333, 0}));
    // Declined at the last question: nothing starts, the window stays.
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "Install update");
    EXPECT_EQ(questions[0].text,
              "v1.9.0 is downloaded and verified.\n\nThe app will close, the instrument's outputs will be turned off, "
              "and the update will install and start the new version.");
    EXPECT_TRUE(boxes.empty());
    wait_workers();
}

TEST_F(AppUpdate, CancelledDownloadAsksNothingAndSaysSoInTheLog) {
    // By the Cancel button and by Esc.
    for (const bool by_escape : {false, true}) {
    SCOPED_TRACE(by_escape);
    ctl->progress_shown = [&](QProgressDialog& d) {
        // The operator cancels once the first block has arrived.
        QObject::connect(d.findChild<QProgressBar*>(), &QProgressBar::valueChanged, &d, [&d, by_escape](int v) {
            // The fake download reports 10 of 100, which sets the bar to 100 thousandths and so
            // passes this guard. Cancelling from inside the signal makes sure that the download is
            // already under way.
            if (v <= 0) return;
            if (by_escape) QTest::keyClick(&d, Qt::Key_Escape);
            else d.findChild<QPushButton*>()->click();
        });
    };
    // Waits until the controller passes the cancellation on, then fails with the CANCELLED text as
    // the real download would. That failure is treated apart from the others: one uncoloured log
    // line, with no box and no "not installed".
    ctl->calls.download = [](const app_update::Release&, const std::string&, const app_update::Progress& progress,
                             const app_update::Cancelled& cancelled) -> std::string {
        progress(10, 100);
        while (!cancelled()) QThread::yieldCurrentThread();
        throw UpdateError(app_update::CANCELLED);
    };
    lines.clear();
    ctl->install(make_release("1.9.0"));
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(questions.empty());
    EXPECT_FALSE(logged("not installed"));
    // One plain line says so.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Update v1.9.0: the download was cancelled");
    EXPECT_EQ(lines[0].color, "");
    wait_workers();
    }
}

// Against a server that holds the installer's body back part way, Cancel
// ends the download at once: the window does not sit out the server's
// time-out, and the log says what happened.
TEST_F(AppUpdate, CancelDuringAStalledDownloadIsAnsweredAtOnce) {
    // Four chunks, of which the server sends one, so the bar comes to rest at 250. The body is
    // declared before the server because the server's handler refers to it and must not outlive
    // it.
    const std::string body = tamso::test::pattern_bytes(4 * app_update::CHUNK);
    tamso::test::HttpsServer server([&body](const tamso::test::Request&) {
        auto r = tamso::test::Reply::ok(body.substr(0, app_update::CHUNK));
        r.length = tamso::test::Reply::Length::announced;
        r.announced = std::to_string(body.size());
        r.hold_open = true;
        return r;
    });
    // Size and checksum describe the full body, and the address leads to the test server. The
    // release is sound in itself, so the cancellation is what ends the download.
    const app_update::Release rel(Record{{"version", "1.9.0"},
                                         {"url", server.url("/setup.exe")},
                                         {"size", body.size()},
                                         {"sha256", tamso::test::sha256_hex(body)}});
    const std::string dest = dir.str("downloads");
    std::filesystem::create_directory(dest);
    // This is the real download, pointed at a folder of its own and given the test server's
    // certificate. A fake could not show that a read waiting on a stalled connection is broken
    // off.
    ctl->calls.download = [dest](const app_update::Release& r, const std::string& current,
                                 const app_update::Progress& progress, const app_update::Cancelled& cancelled) {
        return app_update::download(r, current, progress, cancelled, dest, {tamso::test::test_cert().cert_file});
    };
    std::optional<std::chrono::steady_clock::time_point> cancelled_at;
    ctl->progress_shown = [&](QProgressDialog& d) {
        // The operator cancels once all the server sends has arrived (a
        // quarter of the installer), while the download waits for more.
        QObject::connect(d.findChild<QProgressBar*>(), &QProgressBar::valueChanged, &d, [&d, &cancelled_at](int v) {
            // One chunk of four is 1000 / 4 = 250. The second condition makes the click and its
            // time stamp happen once, even if the bar changes again.
            if (v < 250 || cancelled_at) return;
            cancelled_at = std::chrono::steady_clock::now();
            d.findChild<QPushButton*>()->click();
        });
    };
    ctl->install(rel);
    // Taken straight after install() returns, so that the checks below do not add to the measured
    // time.
    const auto returned = std::chrono::steady_clock::now();
    ASSERT_TRUE(cancelled_at.has_value());
    // Well before the server's stall would have timed the download out: a
    // window that sat the stall out would return only after all of it.
    EXPECT_LT(returned - *cancelled_at, std::chrono::duration<double>(app_update::DOWNLOAD_TIMEOUT_S / 3));
    EXPECT_TRUE(logged("Update v1.9.0: the download was cancelled"));
    EXPECT_FALSE(logged("not installed"));
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(questions.empty());
    // The installer was requested once, so cancelling does not lead to another try, and the empty
    // folder shows that the partly written file was removed.
    EXPECT_EQ(server.count("/setup.exe"), 1);
    EXPECT_TRUE(std::filesystem::is_empty(dest));
    wait_workers();
}

TEST_F(AppUpdate, FailedDownloadAndFailedStart) {
    // First half: the download itself fails. The operator gets the reason in a warning and is not
    // asked to go on, since there is nothing to install.
    ctl->calls.download = [](auto&&...) -> std::string { throw UpdateError(app_update::CHECKSUM_MESSAGE); };
    ctl->install(make_release("1.9.0"));
    EXPECT_TRUE(logged(std::string("Update v1.9.0 not installed: ") + app_update::CHECKSUM_MESSAGE, "red"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes[0].text, std::string("The update was not installed:\n") + app_update::CHECKSUM_MESSAGE);
    EXPECT_TRUE(questions.empty());

    boxes.clear();
    // The window has to be visible beforehand, or the check at the end that it was not closed
    // would mean nothing.
    win->show();
    ctl->calls.download = [&](auto&&...) { return dir.str("setup.exe"); };
    ctl->calls.installed_for_all_users = [] { return true; };
    ctl->calls.start_installer = [](auto&&...) { throw UpdateError("could not start the installer: denied"); };
    ctl->install(make_release("1.9.0"));
    ASSERT_EQ(questions.size(), 1u);
    // The sentence about the administrator is looked for together with the end of the usual
    // question, which also fixes its place: a paragraph of its own right behind it.
    EXPECT_NE(questions[0].text.find("start the new version.\n\nThis copy is installed for all users, so Windows "
                                     "will ask for administrator permission."),
              std::string::npos);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "could not start the installer: denied");
    EXPECT_TRUE(win->isVisible());
    wait_workers();
}

// In Korean the boxes show the update layer's own texts in Korean and what
// the network or the system said as it came; the log keeps the English.
TEST_F(AppUpdate, FailuresSpeakTheOperatorsLanguageInTheBoxes) {
    // The language tables are read from the source tree. This override and the active language
    // outlive the window, so both are put back at the end of the test.
    detail::locales_dir_override = QStringLiteral(TAMSO_SOURCE_DIR "/locales");
    activate("ko");
    // A real check against a port that refuses: the client's own words
    // appear unchanged in both.
    const QByteArray before = qgetenv(app_update::MANIFEST_ENV);
    qputenv(app_update::MANIFEST_ENV, "https://127.0.0.1:1/latest.json");
    ctl->calls.check = [](const std::string& current) { return app_update::check(current); };
    ctl->check(true);
    wait_workers();
    // Put back after wait_workers(), because the check reads the address while it runs. A null
    // value means that the variable was not set at all, which differs from set but empty, so it is
    // removed again.
    if (before.isNull()) qunsetenv(app_update::MANIFEST_ENV);
    else qputenv(app_update::MANIFEST_ENV, before);
    ASSERT_EQ(boxes.size(), 1u);
    const std::string logged_prefix = "Update check: could not reach the update server (";
    std::string said;
    for (const auto& l : lines)
        if (l.text.rfind(logged_prefix, 0) == 0) said = l.text.substr(logged_prefix.size());
    // The system's words differ between platforms, so they are cut out of the English log line,
    // between the prefix and the closing bracket, and then expected unchanged inside the Korean
    // sentence.
    ASSERT_FALSE(said.empty());
    ASSERT_EQ(said.back(), ')');
    said.pop_back();
    EXPECT_EQ(boxes[0].title, "업데이트 확인");
    EXPECT_EQ(boxes[0].text, "업데이트를 확인할 수 없습니다:\n업데이트 서버에 연결할 수 없습니다 (" + said + ")");

    // A failed download, with the system's reason nested in our own words.
    boxes.clear();
    lines.clear();
    ctl->calls.download = [](auto&&...) -> std::string {
        // A fixed text may fill the slot of another. Both are translated, each by its own entry,
        // while the parts marked as_given pass through untouched, here the path and the system's
        // reason.
        throw UpdateError(FixedText("download failed ({0})",
                                    {FixedText("cannot write {0}: {1}", {FixedText::as_given("'/x/setup.exe'"),
                                                                         FixedText::as_given("No space left on device")})}));
    };
    ctl->install(make_release("1.9.0"));
    EXPECT_TRUE(logged("Update v1.9.0 not installed: download failed (cannot write '/x/setup.exe': No space left on device)",
                       "red"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "업데이트를 설치하지 못했습니다:\n다운로드 실패 ('/x/setup.exe'에 쓸 수 없습니다: No space left on device)");

    // The checksum refusal, and an installer that cannot start.
    boxes.clear();
    ctl->calls.download = [](auto&&...) -> std::string { throw UpdateError(app_update::CHECKSUM_MESSAGE); };
    ctl->install(make_release("1.9.0"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "업데이트를 설치하지 못했습니다:\n다운로드한 설치 파일이 공개된 체크섬과 맞지 않아 실행하지 않고 삭제했습니다");
    boxes.clear();
    win->show();
    ctl->calls.download = [&](auto&&...) { return dir.str("setup.exe"); };
    ctl->calls.start_installer = [](auto&&...) {
        throw UpdateError(FixedText("could not start the installer: {0}", {FixedText::as_given("Permission denied")}));
    };
    ctl->install(make_release("1.9.0"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "설치 프로그램을 시작할 수 없습니다: Permission denied");
    activate("en");
    detail::locales_dir_override.clear();
    wait_workers();
}

// Every fixed form the update layer can fail with has its Korean entry,
// with the same slots.
TEST(UpdateTexts, EveryFixedFormHasItsKoreanEntry) {
    detail::locales_dir_override = QStringLiteral(TAMSO_SOURCE_DIR "/locales");
    const auto ko = load_table(QStringLiteral("ko"));
    detail::locales_dir_override.clear();
    // The checksum message starts the set by hand, because the update code fails with it as a
    // named constant and the searches below look for literals inside a call.
    std::set<std::string> forms{app_update::CHECKSUM_MESSAGE};
    for (const char* file : {"app_update.cpp", "https_get.cpp", "fw_flash.cpp"}) {
        QFile f(QStringLiteral(TAMSO_SOURCE_DIR "/app/update/") + file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file;
        // Adjacent string literals are one text.
        QString src = QString::fromUtf8(f.readAll());
        // Joins a literal that is split over source lines, so that "ab" and "cd" on the next line
        // become "abcd". Otherwise the search below would take the first piece for the whole text.
        src.replace(QRegularExpression(QStringLiteral("\"\\s*\\n\\s*\"")), QString());
        for (auto it = QRegularExpression(QStringLiteral("FixedText\\(\"((?:[^\"\\\\]|\\\\.)*)\"")).globalMatch(src);
             it.hasNext();)
            forms.insert(it.next().captured(1).toStdString());
        for (auto it = QRegularExpression(QStringLiteral("scheme_of\\([^,]*, \"([^\"]*)\"\\)")).globalMatch(src);
             it.hasNext();)
            forms.insert(it.next().captured(1).toStdString());
    }
    // Guards the test itself: if the patterns stopped matching the sources, the set would be
    // almost empty and the loop below would pass without checking much.
    EXPECT_GT(forms.size(), 30u);
    const QRegularExpression slot(QStringLiteral("\\{[0-9]+\\}"));
    // Sorted, because a Korean sentence may use the slots in another order. Repeated slots are
    // kept, so their number has to agree as well.
    auto slots_of = [&](const QString& t) {
        QStringList out;
        for (auto it = slot.globalMatch(t); it.hasNext();) out << it.next().captured();
        out.sort();
        return out;
    };
    for (const std::string& form : forms) {
        const QString key = QString::fromStdString(form);
        ASSERT_TRUE(ko.contains(key)) << form;
        EXPECT_EQ(slots_of(ko.value(key)), slots_of(key)) << form;
    }
}

TEST_F(AppUpdate, StartedInstallerClosesTheWindowOutputsOff) {
    connect_sim();
    win->show();
    win->driver[0]->output_on();
    win->driver[1]->output_on();
    // Both outputs must be seen on in the simulator first; otherwise finding them off at the end
    // could simply be their state from the start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim.channel(1).output_on && sim.channel(2).output_on; }, 60000));
    const auto rel = make_release("1.9.0");
    ctl->calls.download = [&](auto&&...) { return dir.str("setup.exe"); };
    ctl->calls.installed_for_all_users = [] { return false; };
    std::vector<std::string> started;
    // Starts as true so that the false expected below can only have come from the call to
    // start_installer.
    bool all_users = true;
    ctl->calls.start_installer = [&](const std::string& path, bool all, const std::string& sha) {
        // The release's checksum is handed over together with the path, so that whoever starts the
        // installer has the value the file must match.
        started = {path, sha};
        all_users = all;
    };
    ctl->install(rel);
    EXPECT_EQ(started, (std::vector<std::string>{dir.str("setup.exe"), rel.sha256}));
    EXPECT_FALSE(all_users);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].text.find("administrator"), std::string::npos);
    // The ordinary close: disconnected, both outputs off.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !win->isVisible(); }, 60000));
    EXPECT_FALSE(win->session);
    // Waited for and not read at once, since the simulator may take in the last commands after the
    // window has gone.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sim.channel(1).output_on && !sim.channel(2).output_on; }, 60000));
    wait_workers();
}

}  // namespace
