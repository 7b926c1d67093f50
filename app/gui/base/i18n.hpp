// UI language: the language of the window is chosen once per process and
// every on-screen text is looked up in that language's table. The English
// text as the code writes it is the key ("&", "…", line breaks and field
// names included); a text without an entry comes back unchanged.
//
// Inside a QObject subclass write tamso::tr(...): an unqualified tr there
// finds QObject::tr, which never looks at our tables.
//
// Texts with values in them are patterns with named fields in braces,
// "{name}" or "{name:.1f}" ("{{" and "}}" stand for the braces themselves).
// Look them up and fill them with tr_fill: a translation whose fields differ
// from the English pattern's (or whose braces do not balance) is not used,
// the English pattern is filled instead, so a faulty table can never break
// a window.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "core/fixed_text.hpp"

class QCoreApplication;
class QSettings;

namespace tamso {

struct LanguageEntry {
    const char* code;
    const char* name;  // in the language itself (UTF-8); never translated
};
// The supported languages, in menu order.
inline constexpr std::array<LanguageEntry, 2> LANGUAGES{{{"en", "English"}, {"ko", "한국어"}}};

// The settings-store key of the stored choice (empty text: Automatic).
inline constexpr char SETTING_KEY[] = "ui/language";
// The installer's language file in the locales folder.
inline constexpr char INSTALLER_INI[] = "installer.ini";

// The text in the active language (resolving the language at the first call).
QString tr(const QString& text);
QString tr(const char* text);
// The text in another language than the running one; the file is read afresh.
// English text when that table has no entry or cannot be loaded.
QString tr_for(const QString& code, const QString& text);

// The active language code, resolving it at the first call: the stored
// choice, else the installer's choice, else the system's language, else "en".
QString language();
// Makes the code's table active; English with an empty table when the
// table cannot be loaded.
void activate(const QString& code);
// The stored choice: "en", "ko", or the empty text (Automatic, also for any
// unknown value and any failure while reading).
QString preference();
// Stores the choice for the next start. ValueError "unknown language 'xx'"
// for a code that is not supported (nothing is stored then); Error when the
// store cannot be written.
void set_preference(const QString& code);
// The installer's choice when there is one, else the system's language.
QString automatic_language();
// "ko", "en", or the empty text (no usable installer.ini).
QString installer_language();
// The system locale's language when supported, else "en".
QString system_language();
// The table of a code: "en" is empty; otherwise locales/<code>.json, a UTF-8
// JSON object (no byte-order mark) of English text to translation. Members
// whose value is empty (or not a text) are left out. Throws on a missing or
// unreadable file and on a malformed one.
QHash<QString, QString> load_table(const QString& code);
// The folder "locales" beside the program's executable.
QString locales_dir();
// Installs Qt's own translation (qtbase_<code>) for the active language,
// looked for in the locales folder, then in Qt's translations folder.
// Nothing for English or when no file is found.
void install_qt_translator(QCoreApplication* app);

// A widget whose texts stay as written in every language (measurement
// headings, instrument terms) carries this property set to true, so that a
// check of the window's texts against the tables passes over it.
inline constexpr char FIXED_TEXT_PROPERTY[] = "tamso_fixed_text";

// ---- Patterns with named fields -----------------------------------------------

using FieldValue = std::variant<QString, double, std::int64_t>;
using Fields = std::vector<std::pair<QString, FieldValue>>;

// Fills "{name}" and "{name:spec}" by name; spec is [+][width][.precision]
// [d|e|f|g|s]. Numbers go through the program's number forms. ValueError for
// an unbalanced brace, a field without a value or a spec that does not fit.
QString fill_fields(const QString& pattern, const Fields& fields);
// The field names of a pattern, each once, in order of first use.
// ValueError for unbalanced braces.
QStringList pattern_fields(const QString& pattern);
// tr(english) filled with fields. The translation is used only when it names
// exactly the English pattern's fields and fills without error; otherwise
// the English pattern is filled. Never throws: when even the English pattern
// cannot be filled, the English pattern comes back as it is.
QString tr_fill(const QString& english, const Fields& fields);

// A message of the program's own in the window's language: each of its
// fixed forms looked up (a translation that does not keep exactly the
// form's numbered slots is not used, its English form is), what a server,
// a file or the system said left exactly as it came.
QString tr_text(const FixedText& text);

namespace detail {
// The codes of LANGUAGES, in order.
QStringList codes();
// The language part of a locale name ("ko_KR" -> "ko"), lower-cased, when it
// is supported; else "en".
QString language_of_locale(const QString& locale_name);
// When not empty, locales_dir() gives this folder. Nothing in the program
// sets it; tests point it at a folder of their own.
extern QString locales_dir_override;
// Forgets the active language so that the next lookup resolves it again
// (tests only: the program resolves once per process).
void forget_language();
// Takes every installed Qt translation off the application again (tests only).
void remove_qt_translators();
// When set, told of every lookup: the English key and the text it gave
// (for tr_fill, the filled text). Nothing in the program sets it; tests
// use it to find on-screen texts that never went through the table.
using LookupObserver = void (*)(const QString& key, const QString& shown);
extern LookupObserver lookup_observer;
}  // namespace detail

}  // namespace tamso
