// The UI language: resolution order, tables, the stored choice, patterns
// with named fields, and the Korean table shipped in locales/.
#include <QEvent>
#include <QFile>
#include <QLibraryInfo>
#include <QWidget>

#include <cstdint>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/fixed_text.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/base/settings_store.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// One usable entry and six that are not: an empty string and five values that are no strings.
// Loading it must leave exactly one entry, and the six keys must then show as themselves.
const std::string KO_TABLE = R"({"ADC autozero": "ADC 자동 영점", "Empty": "", "Null": null, "Zero": 0,
                                 "No": false, "List": [], "Map": {}})";

// Each test works in a temporary locales folder and a settings scope of its own, so neither the
// shipped tables nor a choice stored on the machine can decide a result. The language module keeps
// its state for the whole process, so the fixture resets that state on the way in and on the way
// out.
class Language : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        detail::locales_dir_override = locales.qstr();
        // A language resolved by an earlier test would otherwise still be in force, and the new
        // folder would not be consulted.
        detail::forget_language();
    }
    void TearDown() override {
        detail::locales_dir_override.clear();
        // English needs no table, so this works with the folder override already cleared, and
        // later tests in the process don't start out in Korean.
        activate(QStringLiteral("en"));
    }
    // Writes the file only. A language that is already active keeps the entries it loaded, so a
    // test calls activate() or forget_language() afterwards to have tr() see the new bytes.
    void table(const std::string& bytes) { write_file(locales.path() / "ko.json", bytes); }
    void installer(const std::string& text) { write_file(locales.path() / "installer.ini", text); }
    // Writes the setting directly, because set_preference() throws on a code it does not know and
    // a value such as "fr" could not be put there through it.
    void stored(const QString& code) { _settings()->setValue(QString::fromLatin1(SETTING_KEY), code); }

    TempDir locales;
    ScopedSettings store;
};

TEST_F(Language, ResolutionOrderWithoutTheSystem) {
    struct Case {
        const char* name;
        QString stored;            // empty: nothing stored
        std::string installer;     // empty: no installer.ini
        const char* want;
    };
    // Every row is settled by the stored choice or the installer file, so the locale of the
    // machine running the test has no say.
    const std::vector<Case> cases{
        {"stored choice wins over the installer", "ko", "[ui]\nlanguage = english\n", "ko"},
        {"installer value with capitals and blanks", "", "[ui]\nlanguage =  Korean  \n", "ko"},
        {"stored fr counts as Automatic", "fr", "[ui]\nlanguage=korean\n", "ko"},
        {"upper-case KO counts as Automatic", "KO", "[ui]\nLanguage: korean\n", "ko"},
        {"stored English", "en", "[ui]\nlanguage=korean\n", "en"},
    };
    for (const auto& c : cases) {
        table(KO_TABLE);
        std::error_code ec;
        // The cases share one folder, so the previous row's file has to go before a row that has
        // none. The error_code overload keeps a failed removal from throwing.
        fs::remove(locales.path() / "installer.ini", ec);
        if (!c.installer.empty()) installer(c.installer);
        stored(c.stored);
        // Comes after the table, the installer file and the setting are all in place, since the
        // next language() call resolves from them.
        detail::forget_language();
        EXPECT_EQ(language().toStdString(), c.want) << c.name;
    }
}

TEST_F(Language, InstallerFileTable) {
    // Section, key and value all have to be right. A korean line under [other], or above any
    // section, gives an empty result just as an unsupported language does, and a key given twice
    // spoils the file instead of letting the first or last one win.
    const std::vector<std::pair<std::string, QString>> cases{
        {"[ui]\nlanguage=english\n", "en"},
        {"# written by the installer\n[ui]\r\nlanguage = KOREAN\r\n", "ko"},
        {"[ui]\nlanguage=japanese\n", ""},
        {"[other]\nlanguage=korean\n", ""},
        {"language=korean\n", ""},                         // no section
        {"[ui]\nlanguage=korean\nlanguage=english\n", ""},   // not a usable INI file
        {"[ui]\nlang\xFF=korean\n", ""},                     // not UTF-8
    };
    for (const auto& [text, want] : cases) {
        installer(text);
        // The file is read on each call: the loop changes it between calls without resetting
        // anything.
        EXPECT_EQ(installer_language(), want) << text;
    }
    fs::remove(locales.path() / "installer.ini");
    EXPECT_EQ(installer_language(), QString());
}

TEST_F(Language, UnusableTableMeansEnglishSilently) {
    // Each row breaks one thing. The first is valid JSON apart from its leading mark, so the mark
    // alone is enough to have the table refused.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"byte-order mark", "\xEF\xBB\xBF{\"ADC autozero\": \"x\"}"},
        {"cut off", "{\"ADC autozero\": \"ADC"},
        {"not UTF-8", "{\"ADC autozero\": \"\xFF\"}"},
        {"not an object", "[\"ADC autozero\"]"},
    };
    // With Korean stored, the choice itself is settled, so an English result below can only come
    // from the table being unusable.
    stored(QStringLiteral("ko"));
    for (const auto& [name, bytes] : cases) {
        table(bytes);
        detail::forget_language();
        // The language itself falls back, not just the texts: language() reports "en" rather than
        // a Korean without entries.
        EXPECT_EQ(language(), QStringLiteral("en")) << name;
        EXPECT_EQ(tr("ADC autozero"), QStringLiteral("ADC autozero")) << name;
        EXPECT_EQ(tr_for(QStringLiteral("ko"), QStringLiteral("ADC autozero")), QStringLiteral("ADC autozero")) << name;
    }
    // A missing file counts the same as a damaged one.
    fs::remove(locales.path() / "ko.json");
    detail::forget_language();
    EXPECT_EQ(language(), QStringLiteral("en"));
}

TEST_F(Language, TableEntriesAndLookups) {
    table(KO_TABLE);
    // A real entry under the English code, so that any reading of this file would show up in the
    // checks below.
    write_file(locales.path() / "en.json", R"({"ADC autozero": "never used"})");
    activate(QStringLiteral("ko"));
    EXPECT_EQ(language(), QStringLiteral("ko"));
    EXPECT_EQ(tr("ADC autozero"), QString::fromUtf8("ADC 자동 영점"));
    // Empty values leave the English text showing; unknown texts come back unchanged.
    for (const char* t : {"Empty", "Null", "Zero", "No", "List", "Map", "Run", "adc autozero"})
        EXPECT_EQ(tr(t), QString::fromUtf8(t)) << t;
    EXPECT_EQ(load_table(QStringLiteral("ko")).size(), 1);
    // English never reads a file.
    EXPECT_TRUE(load_table(QStringLiteral("en")).isEmpty());
    activate(QStringLiteral("en"));
    EXPECT_EQ(tr("ADC autozero"), QStringLiteral("ADC autozero"));
    EXPECT_EQ(tr_for(QStringLiteral("en"), QStringLiteral("ADC autozero")), QStringLiteral("ADC autozero"));
    // A code cannot reach outside the locales folder.
    EXPECT_THROW(load_table(QStringLiteral("../ko")), ValueError);
}

// A message of the program's own shows its forms in the window's language;
// a translation that drops or adds a slot is not used, so what a server said
// is never lost; a given text is never looked up, even when it reads like a key.
TEST_F(Language, FixedTextsInTheWindowsLanguage) {
    // The raw string needs the delimiter j because the keys contain a closing parenthesis followed
    // by a quote, which would end a plain raw string early.
    table(R"j({"download failed ({0})": "다운로드 실패 ({0})", "cannot write {0}: {1}": "{0}에 쓸 수 없음",
               "timed out ({0})": "시간 초과", "refused": "거부됨"})j");
    activate(QStringLiteral("ko"));
    const FixedText full_disk("download failed ({0})", {FixedText("cannot write {0}: {1}", {FixedText::as_given("'/x'"),
                                                                                            FixedText::as_given("refused")})});
    // The inner translation lost its slot {1}: its English form is shown.
    EXPECT_EQ(tr_text(full_disk), QString::fromUtf8("다운로드 실패 (cannot write '/x': refused)"));
    // "refused" has an entry in the table, yet the given text stays English inside the translated
    // frame. Two lines down the same word as a message of its own is translated.
    EXPECT_EQ(tr_text(FixedText("download failed ({0})", {FixedText::as_given("refused")})),
              QString::fromUtf8("다운로드 실패 (refused)"));
    EXPECT_EQ(tr_text(FixedText("timed out ({0})", {FixedText::as_given("x")})), QStringLiteral("timed out (x)"));
    EXPECT_EQ(tr_text(FixedText("refused")), QString::fromUtf8("거부됨"));
    activate(QStringLiteral("en"));
    // The same object shown again after the switch: it holds forms and arguments, and the wording
    // is chosen at each tr_text() call.
    EXPECT_EQ(tr_text(full_disk), QStringLiteral("download failed (cannot write '/x': refused)"));
}

TEST_F(Language, LoadedTableStaysWhileTrForSeesEdits) {
    table(KO_TABLE);
    activate(QStringLiteral("ko"));
    // Replaces the file under the active language. tr() goes on with the entries loaded by
    // activate(), while tr_for() reads the file anew and returns the new value.
    table(R"({"ADC autozero": "새 값"})");
    EXPECT_EQ(tr("ADC autozero"), QString::fromUtf8("ADC 자동 영점"));
    EXPECT_EQ(tr_for(QStringLiteral("ko"), QStringLiteral("ADC autozero")), QString::fromUtf8("새 값"));
    // The command-line entry forces English over a resolved language.
    activate(QStringLiteral("en"));
    EXPECT_EQ(language(), QStringLiteral("en"));
    EXPECT_EQ(tr("ADC autozero"), QStringLiteral("ADC autozero"));
}

TEST_F(Language, StoredChoice) {
    set_preference(QStringLiteral("ko"));
    EXPECT_EQ(preference(), QStringLiteral("ko"));
    // Caught by hand rather than with EXPECT_THROW, so that the message can be checked too.
    try {
        set_preference(QStringLiteral("fr"));
        FAIL() << "fr was accepted";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "unknown language 'fr'");
    }
    // The refused code left the earlier choice in place.
    EXPECT_EQ(preference(), QStringLiteral("ko"));
    // An empty code is accepted and means Automatic. It is stored as an empty value.
    set_preference(QString());
    EXPECT_EQ(preference(), QString());
    EXPECT_EQ(_settings()->value(QString::fromLatin1(SETTING_KEY)).toString(), QString());
    // Storing never changes the running language.
    activate(QStringLiteral("en"));
    set_preference(QStringLiteral("ko"));
    EXPECT_EQ(language(), QStringLiteral("en"));
}

TEST_F(Language, LocaleNames) {
    // Only the language part counts, in either case. Whatever is not Korean, including "C" and an
    // empty name, gives English.
    const std::vector<std::pair<QString, QString>> cases{
        {"ko_KR", "ko"}, {"KO_kr", "ko"}, {"de_DE", "en"}, {"en_US", "en"}, {"C", "en"}, {"", "en"}};
    for (const auto& [name, want] : cases) EXPECT_EQ(detail::language_of_locale(name), want) << name.toStdString();
}

// Counts the language changes a widget is told of (Qt sends one when a
// translator that holds messages is installed).
class LanguageChanges : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::LanguageChange) ++count;
        // False lets the event go on to the widget, so counting changes nothing.
        return false;
    }
};

// A Qt translation file (.qm) holding one message without a context: the
// magic number, the hash table of the source texts and the message block.
// (A file of the magic number alone loads, but Qt treats it as empty and
// installing it changes nothing.)
std::string qm_file(const std::string& source, const QString& translation) {
    // Most significant byte first, as the format wants: 8 becomes 00 00 00 08.
    auto put32 = [](std::string& s, std::uint32_t v) {
        for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // For "OK" this goes 0x4F, then 0x4F0 + 0x4B = 0x53B. Once a longer text reaches the top four
    // bits, they are folded back into the lower ones and cleared, so the next shift loses nothing.
    std::uint32_t h = 0;  // Qt's ELF hash of the source text
    for (unsigned char c : source) {
        h = (h << 4) + c;
        const std::uint32_t g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    // Qt's own hash never yields zero, so a zero here would not be found on lookup.
    if (!h) h = 1;
    std::string msg;
    msg.push_back(3);  // the translation, UTF-16 big-endian
    // The length is in bytes, two for each UTF-16 unit: a text of 12 units is written as 24.
    put32(msg, static_cast<std::uint32_t>(2 * translation.size()));
    for (QChar c : translation) {
        msg.push_back(static_cast<char>(c.unicode() >> 8));
        msg.push_back(static_cast<char>(c.unicode() & 0xFF));
    }
    msg.push_back(6);  // the source text
    put32(msg, static_cast<std::uint32_t>(source.size()));
    msg += source;
    msg.push_back(1);  // end of the message
    std::string out("\x3C\xB8\x64\x18\xCA\xEF\x9C\x95\xCD\x21\x1C\xBF\x60\xA1\xBD\xDD", 16);
    out.push_back(0x42);  // hashes: (hash, offset of the message)
    // Eight bytes for a single pair: the hash, then offset 0, as the only message starts its
    // block. With more messages the pairs would have to be sorted by hash for Qt's search.
    put32(out, 8);
    put32(out, h);
    put32(out, 0);
    out.push_back(0x69);  // messages
    put32(out, static_cast<std::uint32_t>(msg.size()));
    return out + msg;
}

TEST_F(Language, QtTranslationOnlyForATranslatedLanguageWithAFile) {
    // The suffix tells this text from the one in Qt's own Korean file, so the checks can see which
    // folder a translation came from.
    const QString ok_ko = QString::fromUtf8("확인 (locales)");
    // Looks the text up at each call, so it shows the translators installed at that moment. The
    // message in the file names no context, and Qt then accepts it for the context asked for here.
    auto qt_ok = [] { return QCoreApplication::translate("QPlatformTheme", "OK"); };
    const std::string qm = qm_file("OK", ok_ko);
    QWidget w;
    LanguageChanges changes;
    w.installEventFilter(&changes);

    // English installs nothing, even with a file of its name.
    activate(QStringLiteral("en"));
    write_file(locales.path() / "qtbase_en.qm", qm);
    install_qt_translator(app());
    // Qt posts the language change to top-level widgets instead of sending it at once, so the
    // count is right only after the events have run.
    QCoreApplication::processEvents();
    EXPECT_EQ(changes.count, 0);
    EXPECT_EQ(qt_ok(), QStringLiteral("OK"));

    // Korean with the file in the locales folder: Qt's own texts follow it,
    // ahead of Qt's own translations folder.
    table(KO_TABLE);
    activate(QStringLiteral("ko"));
    write_file(locales.path() / "qtbase_ko.qm", qm);
    install_qt_translator(app());
    QCoreApplication::processEvents();
    EXPECT_EQ(changes.count, 1);
    EXPECT_EQ(qt_ok(), ok_ko);
    detail::remove_qt_translators();
    EXPECT_EQ(qt_ok(), QStringLiteral("OK"));

    // Without it, Qt's own translations folder: Korean where the system's
    // translations are installed (qttranslations5-l10n), else English.
    fs::remove(locales.path() / "qtbase_ko.qm");
    changes.count = 0;
    // Looks where Qt keeps its own files, so the expectations below follow the machine and hold
    // with or without the system's translations.
    const bool system_has = QFile::exists(QLibraryInfo::location(QLibraryInfo::TranslationsPath) + "/qtbase_ko.qm");
    install_qt_translator(app());
    QCoreApplication::processEvents();
    EXPECT_EQ(changes.count, system_has ? 1 : 0);
    EXPECT_EQ(qt_ok() != QStringLiteral("OK"), system_has) << qt_ok().toStdString();
    EXPECT_NE(qt_ok(), ok_ko);
    // An installed translator belongs to the application, not to this test, and would change Qt's
    // texts for the tests after it.
    detail::remove_qt_translators();
    EXPECT_EQ(qt_ok(), QStringLiteral("OK"));
}

TEST_F(Language, SystemLocaleDecidesWhenNothingElseDoes) {
    table(KO_TABLE);
    struct Case {
        const char* locale;
        std::string installer;
        const char* want;
    };
    // The third row has an installer value that is not supported, so the locale decides. In the
    // fourth the installer's Korean wins over a German locale.
    const std::vector<Case> cases{
        {"ko_KR.UTF-8", "", "ko"},
        {"de_DE.UTF-8", "", "en"},
        {"ko_KR.UTF-8", "[ui]\nlanguage=japanese\n", "ko"},
        {"de_DE.UTF-8", "[ui]\nlanguage=korean\n", "ko"},
    };
    // A process takes its locale from the environment it starts with, so each row runs in a child
    // process with a folder of its own.
    for (const auto& c : cases) {
        TempDir child;
        fs::create_directories(child.path() / "locales");
        // Without a table even a Korean locale would end in English.
        fs::copy_file(locales.path() / "ko.json", child.path() / "locales" / "ko.json");
        if (!c.installer.empty()) write_file(child.path() / "locales" / "installer.ini", c.installer);
        auto r = run_child("lang", child.str(), {{"LC_ALL", c.locale}, {"LANG", c.locale}});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_NE(r.out.find(std::string("language=") + c.want + "\n"), std::string::npos)
            << c.locale << " " << c.installer << "\n" << r.out;
    }
}

// ---- Patterns with named fields ----------------------------------------------------

TEST(Patterns, FillTable) {
    struct Case {
        const char* pattern;
        Fields fields;
        const char* want;
    };
    // 41.25 is exact in binary and lies halfway between two results, so it rounds to the even
    // digit, 41.2. A double without a format keeps its decimal, so 2.0 does not shrink to 2.
    const std::vector<Case> cases{
        {"MCU Temp {t:.1f} °C", {{"t", 41.25}}, "MCU Temp 41.2 °C"},
        {"{t:.0f} s · pass {n}", {{"t", 12.6}, {"n", std::int64_t{3}}}, "13 s · pass 3"},
        {"Log |{sym}|", {{"sym", QStringLiteral("Ids")}}, "Log |Ids|"},
        {"{b} before {a}", {{"a", QStringLiteral("A")}, {"b", QStringLiteral("B")}}, "B before A"},
        {"{{literal}} {x}", {{"x", 2.0}}, "{literal} 2.0"},
        {"{v:+.3e}", {{"v", 0.00125}}, "+1.250e-03"},
        {"[{n:5d}]", {{"n", std::int64_t{42}}}, "[   42]"},
    };
    for (const auto& c : cases) EXPECT_EQ(fill_fields(QString::fromUtf8(c.pattern), c.fields), QString::fromUtf8(c.want)) << c.pattern;
    // In turn: a field never closed, a closing brace on its own, a field without a name and an
    // unknown format type.
    for (const char* bad : {"{x", "x}", "{}", "{x:.1q}"}) EXPECT_THROW(fill_fields(bad, {{"x", 1.0}}), ValueError) << bad;
    EXPECT_THROW(fill_fields("{missing}", {}), ValueError);
    // An integer format refuses a double instead of cutting 1.5 down to 1.
    EXPECT_THROW(fill_fields("{x:d}", {{"x", 1.5}}), ValueError);
    // A field used twice is listed once, and its format is left out of the name.
    EXPECT_EQ(pattern_fields("{now}/point ({other}) {now:.1f}"), (QStringList{"now", "other"}));
}

TEST_F(Language, TranslationWithOtherFieldsIsNeverUsed) {
    const QString english = QString::fromUtf8("≈ {now}/point   ({other} with autozero off)");
    const Fields fields{{"now", QStringLiteral("103 ms")}, {"other", QStringLiteral("50 ms")}};
    struct Case {
        const char* translation;
        const char* want;
    };
    // The last row has the right field names, so comparing names does not rule it out. It fails
    // only when it is filled, and the English pattern is used then too.
    const std::vector<Case> cases{
        {"({other} 끄면) {now}/포인트", "(50 ms 끄면) 103 ms/포인트"},      // own order: used
        {"≈ {nwo}/포인트 ({other})", "≈ 103 ms/point   (50 ms with autozero off)"},  // misspelt field
        {"≈ {now}/포인트", "≈ 103 ms/point   (50 ms with autozero off)"},            // a field missing
        {"≈ {now/포인트 ({other})", "≈ 103 ms/point   (50 ms with autozero off)"},   // unbalanced
        {"≈ {now:q}/포인트 ({other})", "≈ 103 ms/point   (50 ms with autozero off)"}, // spec that fails
    };
    for (const auto& c : cases) {
        // Built as JSON and dumped, so quotes or other special characters in a text would be
        // escaped properly.
        nlohmann::json t = {{english.toStdString(), c.translation}};
        table(t.dump());
        // Needed on every pass: it loads the table just written in place of the previous row's.
        activate(QStringLiteral("ko"));
        EXPECT_EQ(tr_fill(english, fields), QString::fromUtf8(c.want)) << c.translation;
    }
    // Even an English pattern that cannot be filled comes back rather than failing.
    EXPECT_EQ(tr_fill(QStringLiteral("{unfilled}"), {}), QStringLiteral("{unfilled}"));
}

// ---- The shipped Korean table ------------------------------------------------------

TEST_F(Language, ShippedKoreanTableCoversTheFoundationTexts) {
    // Replaces the fixture's empty temporary folder with the one in the source tree. TearDown()
    // clears it again.
    detail::locales_dir_override = QStringLiteral(TAMSO_SOURCE_DIR "/locales");
    const auto ko = load_table(QStringLiteral("ko"));
    // A key is the whole English text, so one changed character in it loses its translation. The
    // two tips are taken from the program's constants, so a change there without one in the table
    // fails here.
    const QStringList keys{
        QStringLiteral("ADC autozero"),
        QString::fromUtf8(AUTOZERO_TIP),
        QString::fromUtf8(NPLC_TIP),
        QString::fromUtf8("≈ {now}/point   ({other} with autozero off)"),
        QString::fromUtf8("≈ {now}/point   ({other} with autozero on)"),
        QStringLiteral("Log |{sym}|"),
        QString::fromUtf8("Logarithmic Y axis.\nA log axis cannot show sign or zero, so the data is plotted as "
                          "|value| while this is on — negative points are FOLDED UP, not dropped.\nSwitch back to "
                          "linear to see sign. Remembered between sessions."),
        QStringLiteral("(could not write the log file)"),
        QString::fromUtf8("Tamso I-V Vantor — unexpected error"),
        QString::fromUtf8("The application hit an error it did not expect.\n\n{error}\n\nA full trace was saved "
                          "to:\n{path}\n\nBuild: {build}\n\nPlease send that file with your report. The instrument "
                          "itself is unaffected; its output was left in whatever state the last completed command "
                          "put it in."),
    };
    for (const QString& k : keys) {
        ASSERT_TRUE(ko.contains(k)) << k.toStdString();
        // An entry that repeats the English would pass the lookup but translate nothing.
        EXPECT_NE(ko.value(k), k) << k.toStdString();
        auto a = pattern_fields(k), b = pattern_fields(ko.value(k));
        // Sorted because a translation may put its fields in another order; what must agree is
        // which fields there are.
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << k.toStdString();
    }
    // Switching language is seen on screen.
    activate(QStringLiteral("ko"));
    // Made after the switch, so its labels are built from the Korean table.
    SamplingControls sc;
    EXPECT_EQ(sc.cb_autozero->text(), ko.value(QStringLiteral("ADC autozero")));
    EXPECT_EQ(sc.lbl_nplc->text(), QStringLiteral("NPLC:"));
    // The sentence has to be translated while the figure filled into it, 103 ms, stays as it is.
    EXPECT_NE(sc.lbl_cost->text(), QString::fromUtf8("≈ 103 ms/point   (50 ms with autozero off)"));
    EXPECT_TRUE(sc.lbl_cost->text().contains(QStringLiteral("103 ms")));
}

}  // namespace
