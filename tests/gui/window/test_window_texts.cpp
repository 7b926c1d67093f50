// The window as a user reads it: the labels that must show whole at the
// window's default size, the fonts its texts need, and the Korean table's
// coverage of every text the window shows.
#include <QAbstractButton>
#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QRawFont>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QProgressBar>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/i18n.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/panels/live_status_panel.hpp"
#include "gui/panels/run_header.hpp"
#include "gui/remote/remote_dialog.hpp"
#include "gui/tabs/module_iv.hpp"
#include "gui/tabs/module_vsense.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui/window/settings_dialog.hpp"
#include "gui/window/zero_monitor.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// Every lookup in the tables while a window is under test: the texts each
// key gave.
std::mutex looked_mutex;
// The value is a set because several keys can give the same shown text.
std::map<QString, std::set<QString>> looked_up;  // shown text -> keys

// Runs on whichever thread does the lookup, hence the lock. A repeated lookup changes nothing, as
// the sets drop duplicates.
void note_lookup(const QString& key, const QString& shown) {
    std::lock_guard<std::mutex> lk(looked_mutex);
    looked_up[shown].insert(key);
}

// Gives each test a new window on its own temporary home, with a simulated instrument that stays
// unconnected until connect_sim() is called. While the window lives, an observer records its table
// lookups.
class WindowTexts : public ::testing::Test {
protected:
    void SetUp() override {
        env.emplace(home);
        {
            // The inner block frees the mutex before the window is built. The window's lookups
            // call note_lookup, which takes the same mutex, and a std::mutex must not be locked
            // twice by one thread.
            std::lock_guard<std::mutex> lk(looked_mutex);
            looked_up.clear();
        }
        // Installed before the window is constructed, so the texts looked up while its widgets are
        // built are recorded too.
        detail::lookup_observer = &note_lookup;
        win = std::make_unique<TamsoApp>();
        // Empty handlers, so a message raised during a test does nothing.
        win->show_info = [](const QString&, const QString&) {};
        win->show_warning = [](const QString&, const QString&) {};
        iv = qobject_cast<IVTab*>(win->iv_tab);
        ASSERT_NE(iv, nullptr);
        iv->le_dir->setText(home.qstr("out"));
        // At the window's own default size.
        win->show();
        QCoreApplication::processEvents();
    }
    // The order matters: the run ends first, then the window goes, then the observer is removed,
    // the session closed and the environment taken down last.
    void TearDown() override {
        if (win) {
            // Waits for the tab's own state and for its worker to stop, up to 60 s. EXPECT rather
            // than ASSERT, so that the rest of the cleanup still happens after a timeout.
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return !iv->running() && !(iv->worker() && iv->worker()->isRunning()); }, 60000));
            win.reset();
        }
        detail::lookup_observer = nullptr;
        // The fixture's own shared pointer keeps the session alive past the window, so it can be
        // closed here once no widget is left to use it.
        if (session) session->close();
        env.reset();
    }
    void connect_sim() {
        connect_as_operator(*win, sim.port());
        ASSERT_TRUE(win->session);
        session = win->session;
        QCoreApplication::processEvents();
    }
    void run_to_end() {
        // The spy is attached before the click, so even a run that ends at once is counted.
        QSignalSpy finished(iv, &MeasurementTab::measurement_finished);
        // The run button sits in the window's header, not in the tab, so the tab to run is made
        // current before the button is checked and clicked.
        win->tabs->setCurrentWidget(iv);
        ASSERT_TRUE(win->run_header->btn_run->isEnabled());
        win->run_header->btn_run->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 60000));
        QCoreApplication::processEvents();
    }

    // Members are destroyed in reverse order, so a window or session still held goes before the
    // simulator, the environment and the home they were set up on.
    ScopedSettings settings;
    TempDir home;
    std::optional<WindowEnv> env;
    sim::SimInstrument sim;
    std::shared_ptr<TamsoSession> session;
    std::unique_ptr<TamsoApp> win;
    IVTab* iv = nullptr;
};

// Whether w can be seen in the window: nothing on the way up is hidden,
// except the pages of a stack (another tab, another Save box) which show
// when their tab does.
bool can_show(const QWidget* w, const QWidget* top) {
    // The walk starts at w itself and stops below top, so top's own state does not count. It reads
    // isHidden() because isVisible() would be false for everything on a page that is not current.
    for (const QWidget* p = w; p && p != top; p = p->parentWidget())
        if (p->isHidden() && !qobject_cast<const QStackedWidget*>(p->parentWidget())) return false;
    return true;
}

bool fixed_here(const QWidget* w) {
    // The property on any ancestor exempts everything inside it, so marking a container is enough.
    for (const QWidget* p = w; p; p = p->parentWidget())
        if (p->property(FIXED_TEXT_PROPERTY).toBool()) return true;
    return false;
}

// One text the window shows, and where.
struct Shown {
    QString text;
    // Only for the failure report; it plays no part in the comparison.
    std::string where;
};

// Takes the name of the nearest named object, starting with o itself, but the class of o. An
// unnamed QLabel inside an object named "box" gives "QLabel box text".
std::string where_of(const QObject* o, const char* what) {
    std::string path;
    for (const QObject* p = o; p; p = p->parent())
        if (!p->objectName().isEmpty()) {
            path = p->objectName().toStdString();
            break;
        }
    return std::string(o->metaObject()->className()) + " " + path + " " + what;
}

// An action that opens a submenu adds its own text first, then the call repeats on the submenu's
// actions, to any depth.
void menu_texts(const QList<QAction*>& actions, std::vector<Shown>& out) {
    for (QAction* a : actions) {
        if (a->isSeparator()) continue;
        out.push_back({a->text(), where_of(a, "menu")});
        if (a->menu()) menu_texts(a->menu()->actions(), out);
    }
}

// The checks are not exclusive: a button adds both its text and its tool tip. Empty texts are
// collected as well, and is_data_or_name drops them later.
std::vector<Shown> texts_of(TamsoApp& win) {
    std::vector<Shown> out;
    for (QWidget* w : win.findChildren<QWidget*>()) {
        if (!can_show(w, &win) || fixed_here(w)) continue;
        if (auto* l = qobject_cast<QLabel*>(w)) out.push_back({l->text(), where_of(w, "text")});
        if (auto* b = qobject_cast<QAbstractButton*>(w)) out.push_back({b->text(), where_of(w, "text")});
        if (auto* g = qobject_cast<QGroupBox*>(w)) out.push_back({g->title(), where_of(w, "title")});
        // Takes all the items, not just the current one, since the user sees them when the list
        // opens.
        if (auto* c = qobject_cast<QComboBox*>(w))
            for (int k = 0; k < c->count(); ++k) out.push_back({c->itemText(k), where_of(w, "item")});
        if (auto* e = qobject_cast<QLineEdit*>(w)) out.push_back({e->placeholderText(), where_of(w, "placeholder")});
        out.push_back({w->toolTip(), where_of(w, "tool tip")});
    }
    menu_texts(win.menuBar()->actions(), out);
    // The status bar paints its message itself, without a child label, so the loop over widgets
    // cannot find it.
    out.push_back({win.statusBar()->currentMessage(), "status bar"});
    return out;
}

// Texts that are not words of the program: numbers with their units,
// symbols, paths and port names, and the names the program never
// translates (the window and tab titles, the channel and language names).
bool is_data_or_name(const QString& text, const std::set<QString>& names) {
    // Names must match the whole trimmed text; a name inside a longer sentence does not exempt the
    // sentence.
    const QString t = text.trimmed();
    if (t.isEmpty() || names.count(t)) return true;
    if (t.startsWith(QLatin1Char('/')) || t.contains(QStringLiteral(":\\"))) return true;
    static const std::set<QString> units{"V", "A", "mA", "µA", "nA", "pA", "Hz", "ms", "s", "°C"};
    // Splits at everything but letters, µ and °, and each remaining token must be a unit. "1.5 µA"
    // leaves "µA" and is data; "20 mA max" leaves "mA" and "max" and is not. A text without
    // letters leaves no token and counts as data.
    for (const QString& token : t.split(QRegularExpression(QStringLiteral("[^\\p{L}µ°]+")), Qt::SkipEmptyParts))
        if (!units.count(token)) return false;
    return true;
}

// The live panel's names and the tab titles are read from the window as it is now, so call this in
// the state whose names are wanted.
std::set<QString> names_of(TamsoApp& win) {
    std::set<QString> names{QString::fromUtf8(WINDOW_TITLE), win.live->_names.first, win.live->_names.second};
    for (int k = 0; k < win.tabs->count(); ++k) names.insert(win.tabs->tabText(k));
    for (const auto& spec : tab_table()) names.insert(QString::fromUtf8(spec.title));
    for (const auto& lang : LANGUAGES) names.insert(QString::fromUtf8(lang.name));
    return names;
}

}  // namespace

TEST_F(WindowTexts, EveryTextTheWindowShowsHasItsKoreanEntry) {
    detail::locales_dir_override = QStringLiteral(TAMSO_SOURCE_DIR "/locales");
    // Only the table is read here. The window keeps its language, which is why the override can be
    // cleared at once.
    const auto ko = load_table(QStringLiteral("ko"));
    detail::locales_dir_override.clear();

    // The window through its states: disconnected, connected to a unit never
    // calibrated and polled, and after a run.
    std::vector<Shown> seen = texts_of(*win);
    sim.set_cal_done(std::nullopt);
    connect_sim();
    // Called directly, so the polled texts are there without waiting for a timer.
    win->_live_poll();
    auto more = texts_of(*win);
    seen.insert(seen.end(), more.begin(), more.end());
    iv->le_vstop->setText("0.2");
    run_to_end();
    more = texts_of(*win);
    seen.insert(seen.end(), more.begin(), more.end());

    std::set<QString> names = names_of(*win);
    // The instrument's identification, as replied and as reflowed.
    const QString idn = win->connection->lbl_idn->toolTip();
    names.insert(idn);
    names.insert(ConnectionBox::_idn_two_lines(idn));
    // not_routed holds shown texts that no recorded lookup gave and that are not keys themselves;
    // no_entry holds looked-up keys absent from the table. emplace keeps the first place found for
    // each.
    std::map<QString, std::string> not_routed, no_entry;
    {
        // Held for both loops, since the window is still alive and a lookup would change the map
        // being read.
        std::lock_guard<std::mutex> lk(looked_mutex);
        for (const Shown& s : seen) {
            if (is_data_or_name(s.text, names)) continue;
            auto it = looked_up.find(s.text);
            // A text looked up before the window was built (a class's
            // constant) is not seen here; its entry is what counts.
            if (it == looked_up.end() && ko.contains(s.text)) continue;
            if (it == looked_up.end()) {
                not_routed.emplace(s.text, s.where);
                continue;
            }
            // One key with an entry is enough for the shown text. If keys A and B give the same
            // text and only B has an entry, the text passes here, but the loop below still reports
            // A.
            bool entry = false;
            for (const QString& key : it->second) entry = entry || ko.contains(key);
            if (!entry) no_entry.emplace(*it->second.begin(), s.where);
        }
        // Every key the window looked up is on screen at some time.
        for (const auto& [shown, keys] : looked_up)
            for (const QString& key : keys)
                if (!ko.contains(key) && !is_data_or_name(key, names)) no_entry.emplace(key, "looked up");
    }
    // Everything goes into one string, so a single failure lists all the gaps at once.
    std::string report;
    for (const auto& [text, where] : not_routed) report += "  not through tr: \"" + text.toStdString() + "\"  (" + where + ")\n";
    for (const auto& [key, where] : no_entry) report += "  no Korean entry: \"" + key.toStdString() + "\"  (" + where + ")\n";
    EXPECT_TRUE(report.empty()) << "Texts the window shows that the Korean table lacks:\n" << report;
}

TEST_F(WindowTexts, StatusLabelsShowWholeAtTheDefaultSize) {
    ConnectionBox* box = win->connection;
    // The texts are set on the labels directly, so no instrument has to be brought into these
    // states.
    const struct {
        const char* status;
        const char* zero;
    } cases[] = {
        {"DONE,159763", "✅ Ready — final REL confirmed"},
        {"NEVER — run :CAL:FULL", "Zero: settling  +0.123 nA  drift +0.01±0.02 nA/min"},
    };
    for (const auto& c : cases) {
        box->set_cal_status(tamso::tr(c.status), QStringLiteral("orange"));
        box->lbl_zero->setText(tamso::tr(c.zero));
        // Lets the layout settle on the new texts before any width or position is read.
        QCoreApplication::processEvents();
        for (QLabel* l : {box->lbl_cal, box->lbl_zero})
            EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->contentsRect().width())
                << l->text().toStdString() << " in " << l->contentsRect().width() << " px";
        // geometry() is relative to the parent, so this and the checks below compare positions
        // properly only while these widgets share one parent.
        EXPECT_FALSE(box->lbl_cal->geometry().intersects(box->lbl_zero->geometry()));
        for (QWidget* other : std::initializer_list<QWidget*>{box->btn_cal, box->le_cal_nplc, box->lbl_idn})
            for (QLabel* l : {box->lbl_cal, box->lbl_zero})
                EXPECT_FALSE(l->geometry().intersects(other->geometry())) << l->objectName().toStdString() << " over "
                                                                          << other->objectName().toStdString();
    }
}

// Uses no fixture, as it needs no window: only the application object, which must exist before
// Qt's fonts are used, and the table.
TEST(WindowFonts, EveryCharacterTheWindowCanShowHasAGlyph) {
    app();
    detail::locales_dir_override = QStringLiteral(TAMSO_SOURCE_DIR "/locales");
    const auto ko = load_table(QStringLiteral("ko"));
    detail::locales_dir_override.clear();
    // Whole code points rather than QChar, so a character stored as a surrogate pair is looked up
    // as one.
    std::set<char32_t> wanted;
    auto want = [&](const QString& s) {
        for (char32_t c : s.toUcs4())
            if (c > 0x7f && !QChar::isSpace(c)) wanted.insert(c);
    };
    // Keys and values both count, so a character found on only one side is still checked.
    for (auto it = ko.constBegin(); it != ko.constEnd(); ++it) {
        want(it.key());
        want(it.value());
    }
    // Symbols that are required whether or not the table contains them.
    want(QString::fromUtf8("✅⚠⟳—…±µ°×·⁻⁰¹²³⁴⁵⁶⁷⁸⁹"));
    std::vector<QRawFont> fonts;
    for (const QString& family : QFontDatabase().families()) {
        QRawFont raw = QRawFont::fromFont(QFont(family));
        if (raw.isValid()) fonts.push_back(raw);
    }
    std::string missing;
    // Any one font is enough for a character, because Qt falls back to another font when the
    // chosen one lacks a glyph.
    for (char32_t c : wanted) {
        bool found = false;
        for (const QRawFont& f : fonts) found = found || f.supportsCharacter(static_cast<uint>(c));
        if (!found) missing += QString::fromUcs4(&c, 1).toStdString() + " ";
    }
    EXPECT_TRUE(missing.empty()) << "no installed font draws: " << missing
                                 << "(scripts/install-deps.sh installs the fonts the window needs)";
}

namespace {

// The bottom edge of w in the window's coordinates.
int bottom_in(const QWidget* w, const QWidget* top) { return w->mapTo(top, QPoint(0, w->height())).y(); }

// The texts of a dialog that it cannot show whole at its size: a label or
// button narrower (or, wrapped, shorter) than its text needs, a group box
// narrower than its title.
std::string cut_texts(QWidget* dialog) {
    std::string cut;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        // Asks about visibility relative to the dialog, so parts hidden inside it, such as pages
        // that are not current, are skipped.
        if (!w->isVisibleTo(dialog)) continue;
        QString text;
        bool whole = true;
        if (auto* l = qobject_cast<QLabel*>(w)) {
            text = l->text();
            if (text.isEmpty()) continue;
            // A wrapped label may be narrower than its text but needs the height its lines take at
            // the present width: one needing 48 px fails at 32. An unwrapped label must have its
            // full size hint both ways.
            whole = l->wordWrap() ? l->heightForWidth(l->width()) <= l->height()
                                  : l->sizeHint().width() <= l->width() && l->sizeHint().height() <= l->height();
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            text = b->text();
            if (text.isEmpty()) continue;
            whole = b->sizeHint().width() <= b->width();
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            text = g->title();
            if (text.isEmpty()) continue;
            // Drawn in bold by the style.
            QFont bold = g->font();
            bold.setBold(true);
            const QFontMetrics fm(bold);
            // Two average characters are added to the title as a margin. A bold title of 120 px
            // with 7 px characters needs a box at least 134 px wide.
            whole = fm.horizontalAdvance(text) + 2 * fm.averageCharWidth() <= g->width();
        } else {
            continue;
        }
        if (!whole)
            cut += "  \"" + text.left(60).toStdString() + "\" (" + w->metaObject()->className() + " " +
                   std::to_string(w->width()) + "x" + std::to_string(w->height()) + ")\n";
    }
    return cut;
}

}  // namespace

TEST_F(WindowTexts, TheWindowOpensAtItsSizeWithEveryPartOfEveryTabReachable) {
    EXPECT_EQ(win->size(), QSize(WINDOW_W, WINDOW_H));
    // A minimum above the window's size would make the layout force the window larger than its
    // default.
    EXPECT_LE(win->minimumSizeHint().height(), WINDOW_H);
    EXPECT_LE(win->minimumSizeHint().width(), WINDOW_W);
    for (int k = 0; k < win->tabs->count(); ++k) {
        win->tabs->setCurrentIndex(k);
        QCoreApplication::processEvents();
        SCOPED_TRACE(win->tabs->tabText(k).toStdString());
        // Checked again for each tab, since showing a page with larger needs could make the window
        // grow.
        EXPECT_EQ(win->size(), QSize(WINDOW_W, WINDOW_H));
        // The live panel (Ch. B's row last), the status bar and the tab's
        // run row lie inside the window, each at its full height.
        EXPECT_LE(bottom_in(win->live, win.get()), win->statusBar()->y());
        // Being inside the window is not enough: a panel squeezed below its minimum would pass the
        // position check.
        EXPECT_GE(win->live->height(), win->live->minimumSizeHint().height());
        EXPECT_LE(bottom_in(win->statusBar(), win.get()), win->height());
        if (auto* tab = qobject_cast<MeasurementTab*>(win->tabs->currentWidget())) {
            for (QWidget* w : std::initializer_list<QWidget*>{tab->progress, tab->lbl_status}) {
                // A tab may leave either of these pointers null; it is then skipped.
                if (!w) continue;
                EXPECT_TRUE(w->isVisible());
                EXPECT_LE(bottom_in(w, win.get()), bottom_in(win->tabs, win.get()));
                EXPECT_GE(w->height(), w->minimumSizeHint().height());
            }
        }
    }
    // V-sense's two plots share their row equally.
    auto* vsense = qobject_cast<VSenseTab*>(win->vsense_tab);
    ASSERT_NE(vsense, nullptr);
    win->tabs->setCurrentWidget(vsense);
    QCoreApplication::processEvents();
    // Up to 8 px of difference is accepted: 400 against 408 passes, 400 against 409 fails.
    EXPECT_NEAR(vsense->plot_v->width(), vsense->plot_r->width(), 8)
        << vsense->plot_v->width() << " against " << vsense->plot_r->width();
}

TEST_F(WindowTexts, DialogsShowEveryTextWholeInBothLanguagesAndTheAboutBoxIsTranslated) {
    detail::locales_dir_override = QStringLiteral(TAMSO_SOURCE_DIR "/locales");
    // Korean must come last, because the About box checks after the loop rely on it still being
    // active.
    for (const char* code : {"en", "ko"}) {
        SCOPED_TRACE(code);
        activate(QString::fromLatin1(code));
        // Declared inside the loop, so each language gets newly built dialogs, made after
        // activate(), and they are destroyed before the next pass.
        std::vector<std::unique_ptr<QDialog>> dialogs;
        dialogs.push_back(std::make_unique<SettingsDialog>(win.get(), nullptr, std::nullopt));
        dialogs.push_back(std::make_unique<RemoteDialog>(win.get(), win->_remote()));
        dialogs.push_back(std::make_unique<ZeroMonitor>(win.get()));
        for (auto& d : dialogs) {
            d->show();
            QCoreApplication::processEvents();
            // Compared with an empty string rather than tested for emptiness, so a failure prints
            // the list of cut texts.
            EXPECT_EQ(cut_texts(d.get()), "") << d->metaObject()->className() << " cuts:\n";
            d->hide();
        }
    }
    // The About box: one whole-text key, translated line by line.
    const QString about = win->_about_text();
    for (const char* part : {"빌드: ", "펌웨어 v0.2.51", "로그: ", APP_VERSION})
        EXPECT_TRUE(about.contains(QString::fromUtf8(part))) << part << " in\n" << about.toStdString();
    // Catches a line left in English even when the others are translated.
    for (const char* english : {"Build:", "Validated against", "Logs:"})
        EXPECT_FALSE(about.contains(QString::fromUtf8(english))) << about.toStdString();
    // Qt's own texts in Korean, from the package the install script installs.
    install_qt_translator(app());
    // translate() returns the source text when no translator knows it, so any other result shows
    // that Qt's own translation is loaded.
    EXPECT_NE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    // Translators, language and folder override belong to the whole process, so they are put back
    // for the tests that follow.
    detail::remove_qt_translators();
    activate(QStringLiteral("en"));
    detail::locales_dir_override.clear();
    std::ifstream script(TAMSO_SOURCE_DIR "/scripts/install-deps.sh");
    std::stringstream text;
    text << script.rdbuf();
    // If the script cannot be opened the text stays empty and this fails too.
    EXPECT_NE(text.str().find("qttranslations5-l10n"), std::string::npos);
}
