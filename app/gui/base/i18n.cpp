/*
 * Settles which language the window speaks, holds that language's table, and turns English texts
 * and patterns into what is shown. The English text is itself the lookup key, so an entry missing
 * from the table simply shows as English. The first lookup settles the language through
 * language(), and activate() fills the one shared State that later lookups read until activate()
 * or forget_language() changes it. Loading and parsing throw on bad input; the functions that
 * produce shown text catch that and fall back to English. Patterns with named fields are parsed
 * into segments first, so a translation can be checked against its English before it is filled.
 */
#include "gui/base/i18n.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTextCodec>
#include <QTranslator>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "gui/base/settings_store.hpp"

namespace tamso {

namespace detail {
// While empty, locales_dir() uses the folder beside the executable.
QString locales_dir_override;
// Called with the English and the shown text on each lookup, also when nothing was translated;
// null means nobody listens.
LookupObserver lookup_observer = nullptr;
}

namespace {

// lang and table change together: lang names the language really shown, so it is "en" whenever the
// table could not be loaded. resolved stays false until a choice was made, and both are
// meaningless before that.
struct State {
    bool resolved = false;
    QString lang;
    QHash<QString, QString> table;
};

// Function-local so that lookups made while other units initialise find it built.
State& state() {
    static State s;
    return s;
}

// Keeps every Qt translator handed to the application alive for the process.
std::vector<std::unique_ptr<QTranslator>>& qt_translators() {
    static std::vector<std::unique_ptr<QTranslator>> t;
    return t;
}

// The words the installer's file may hold, mapped to language codes. The value is lower-cased
// before the lookup, so keys here must be in lower case.
const std::map<QString, QString>& installer_names() {
    static const std::map<QString, QString> m{{"korean", "ko"}, {"english", "en"}};
    return m;
}

// Two counts are needed: invalidChars catches bad bytes inside the text, remainingChars a sequence
// broken off at the end, as when a file stops after two of the three bytes of a Hangul syllable.
bool valid_utf8(const QByteArray& bytes) {
    QTextCodec* codec = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState st(QTextCodec::ConvertInvalidToNull);
    codec->toUnicode(bytes.constData(), bytes.size(), &st);
    return st.invalidChars == 0 && st.remainingChars == 0;
}

// A code names a file in the locales folder: letters, digits and "_" only,
// so that no stored or passed code can point outside it.
bool safe_code(const QString& code) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_]+$"));
    return re.match(code).hasMatch();
}

// Reads the running program's own link first, because that works before any application object
// exists. Qt is asked only when there is one, and the current folder is the last resort.
std::string exe_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) return exe.parent_path().string();
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath().toStdString();
    return std::filesystem::current_path(ec).string();
}

// The small INI reader for the installer's file: "[section]" headers,
// "key = value" or "key: value" lines (keys in any case), "#" and ";"
// comments, indented lines continuing the previous value. Anything else, a
// line before the first section, or a repeated section or key in one section
// makes the file unusable (no value).
std::optional<std::map<QString, std::map<QString, QString>>> parse_ini(const QString& text) {
    // For example "[ui]", "Language = Korean" gives out["ui"]["language"] = "Korean": keys are
    // lower-cased, while section names and values keep their case.
    std::map<QString, std::map<QString, QString>> out;
    QString section;
    bool in_section = false;
    QString last_key;
    const auto lines = text.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';')) {
            // A blank line ends the value, so an indented line after it is read as a line of its
            // own. A comment line leaves last_key alone, and the value may go on below it.
            if (line.isEmpty()) last_key.clear();
            continue;
        }
        const bool indented = !raw.isEmpty() && raw.at(0).isSpace();
        if (indented && in_section && !last_key.isEmpty()) {
            auto& v = out[section][last_key];
            v += QLatin1Char('\n') + line;
            continue;
        }
        if (line.startsWith('[')) {
            if (!line.endsWith(']')) return std::nullopt;
            section = line.mid(1, line.size() - 2);
            if (out.count(section)) return std::nullopt;
            // Creates the section even if no key follows, so that a second header of the same name
            // is noticed by the count above.
            out[section];
            in_section = true;
            last_key.clear();
            continue;
        }
        if (!in_section) return std::nullopt;
        int eq = line.indexOf('=');
        int colon = line.indexOf(':');
        // The separator is whichever of "=" and ":" comes first, so "a:b=c" is key "a" with value
        // "b=c". With only one present the other is -1 and must not win the minimum; with neither,
        // pos is -1 and the line is refused, as is a line starting with its separator (pos 0).
        int pos = eq < 0 ? colon : (colon < 0 ? eq : std::min(eq, colon));
        if (pos <= 0) return std::nullopt;
        const QString key = line.left(pos).trimmed().toLower();
        if (key.isEmpty() || out[section].count(key)) return std::nullopt;
        out[section][key] = line.mid(pos + 1).trimmed();
        last_key = key;
    }
    return out;
}

}  // namespace

namespace detail {

QStringList codes() {
    QStringList c;
    for (const auto& l : LANGUAGES) c << QString::fromUtf8(l.code);
    return c;
}

// The part before the first "_" decides: "ko_KR" becomes "ko", which is kept only if it is a
// listed code. Anything else means English.
QString language_of_locale(const QString& locale_name) {
    const QString part = locale_name.section('_', 0, 0).toLower();
    return codes().contains(part) ? part : QStringLiteral("en");
}

// The next language() or tr() chooses afresh. Qt's own translators are not touched;
// remove_qt_translators() takes those out.
void forget_language() {
    State& s = state();
    s.resolved = false;
    s.lang.clear();
    s.table.clear();
}

void remove_qt_translators() {
    // Each translator leaves the application before clear() deletes it.
    for (auto& t : qt_translators()) QCoreApplication::removeTranslator(t.get());
    qt_translators().clear();
}

}  // namespace detail

QString locales_dir() {
    if (!detail::locales_dir_override.isEmpty()) return detail::locales_dir_override;
    return QDir(QString::fromStdString(exe_dir())).filePath(QStringLiteral("locales"));
}

// Reads one language's table without touching the active one, and throws on a bad code, an
// unreadable file or malformed contents. English needs no file: its empty table makes each lookup
// return its own key.
QHash<QString, QString> load_table(const QString& code) {
    QHash<QString, QString> table;
    if (code == QLatin1String("en")) return table;
    // Must come before the path is built, since the code becomes part of the file name.
    if (!safe_code(code)) throw ValueError("not a language code: " + code.toStdString());
    QFile f(QDir(locales_dir()).filePath(code + QStringLiteral(".json")));
    if (!f.open(QIODevice::ReadOnly)) throw Error("cannot read " + f.fileName().toStdString());
    const QByteArray bytes = f.readAll();
    // readAll() returns what it got even when reading broke off, so the error is asked for
    // separately; a shortened table is then reported as a read error.
    if (f.error() != QFileDevice::NoError) throw Error("cannot read " + f.fileName().toStdString());
    if (bytes.startsWith("\xEF\xBB\xBF")) throw ValueError("byte-order mark in " + f.fileName().toStdString());
    if (!valid_utf8(bytes)) throw ValueError("not UTF-8: " + f.fileName().toStdString());
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(std::string("malformed table: ") + e.what());
    }
    if (!doc.is_object()) throw ValueError("the table is not a JSON object");
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // Only a non-empty text can stand in for its English key; anything
        // else leaves the English text showing.
        if (it.value().is_string()) {
            const auto& v = it.value().get_ref<const std::string&>();
            if (!v.empty()) table.insert(QString::fromStdString(it.key()), QString::fromStdString(v));
        }
    }
    return table;
}

// Does not pass on a load failure but settles on English. The table is assigned before lang, so
// lang takes the new code only once its table is in place.
void activate(const QString& code) {
    State& s = state();
    try {
        s.table = load_table(code);
        s.lang = code;
    } catch (const std::exception&) {
        s.table.clear();
        s.lang = QStringLiteral("en");
    }
    // Set after a failure too; otherwise each tr() would try the broken table again.
    s.resolved = true;
}

// Empty means no choice: nothing stored, a store that cannot be read, or a code no longer listed.
// language() then goes on to the automatic choice.
QString preference() {
    try {
        auto st = _settings();
        if (st->status() != QSettings::NoError) return {};
        const QString v = st->value(QString::fromLatin1(SETTING_KEY), QString()).toString();
        if (v.isEmpty() || !detail::codes().contains(v)) return {};
        return v;
    } catch (const std::exception&) {
        return {};
    }
}

// An empty code is allowed and withdraws the choice. Only the store changes: the language in use
// stays until it is chosen again, through activate() or after forget_language().
void set_preference(const QString& code) {
    if (!code.isEmpty() && !detail::codes().contains(code))
        throw ValueError("unknown language " + repr_string(code.toStdString()));
    auto st = _settings();
    st->setValue(QString::fromLatin1(SETTING_KEY), code);
    // setValue() only changes the settings in memory; sync() writes them, so a failed write can be
    // seen in the status below.
    st->sync();
    if (st->status() != QSettings::NoError)
        throw Error("the language choice could not be stored in " + st->fileName().toStdString());
}

// Every failure on the way, from a missing file to an unknown word, gives an empty string, which
// sends automatic_language() on to the system's locale. A section "[ui]" with "language = Korean"
// gives "ko".
QString installer_language() {
    try {
        QFile f(QDir(locales_dir()).filePath(QString::fromLatin1(INSTALLER_INI)));
        if (!f.open(QIODevice::ReadOnly)) return {};
        const QByteArray bytes = f.readAll();
        if (!valid_utf8(bytes)) return {};
        auto ini = parse_ini(QString::fromUtf8(bytes));
        if (!ini) return {};
        auto sec = ini->find(QStringLiteral("ui"));
        if (sec == ini->end()) return {};
        auto val = sec->second.find(QStringLiteral("language"));
        if (val == sec->second.end()) return {};
        auto hit = installer_names().find(val->second.trimmed().toLower());
        return hit == installer_names().end() ? QString() : hit->second;
    } catch (const std::exception&) {
        return {};
    }
}

QString system_language() {
    try {
        return detail::language_of_locale(QLocale::system().name());
    } catch (const std::exception&) {
        return QStringLiteral("en");
    }
}

QString automatic_language() {
    const QString inst = installer_language();
    return inst.isEmpty() ? system_language() : inst;
}

// Chooses once and then answers from the State. A stored preference wins over the automatic
// choice; if its table does not load, activate() shows English and the automatic choice is not
// tried.
QString language() {
    State& s = state();
    if (!s.resolved) {
        const QString pref = preference();
        activate(pref.isEmpty() ? automatic_language() : pref);
    }
    return s.lang;
}

QString tr(const QString& text) {
    // Called for its effect, not its result: it makes sure the table is filled before the lookup.
    language();
    const State& s = state();
    auto it = s.table.constFind(text);
    const QString& shown = it == s.table.constEnd() ? text : it.value();
    if (detail::lookup_observer) detail::lookup_observer(text, shown);
    return shown;
}

QString tr(const char* text) { return tr(QString::fromUtf8(text)); }

namespace {

// The numbered slots of a form, "{0}", "{1}", ..., each once, sorted.
QStringList numbered_slots(const QString& form) {
    // At most three digits count as a slot. The order is that of text, with "{10}" before "{2}",
    // which is enough because the lists are only compared with each other.
    static const QRegularExpression slot(QStringLiteral("\\{[0-9]{1,3}\\}"));
    QStringList out;
    for (auto it = slot.globalMatch(form); it.hasNext();) out << it.next().captured();
    out.removeDuplicates();
    out.sort();
    return out;
}

}  // namespace

QString tr_text(const FixedText& text) {
    return QString::fromStdString(text.rendered([](const std::string& form) {
        const QString english = QString::fromStdString(form);
        const QString shown = tr(english);
        // A translation that lost or gained a slot is not used: for "{0} of {1}", a text with only
        // "{0}" gives way to the English. Slots may change places or repeat, since each list is
        // sorted and free of duplicates.
        return (numbered_slots(shown) == numbered_slots(english) ? shown : english).toStdString();
    }));
}

// Looks a text up in a given language while the active one stays as it is. The file is read anew
// on each call, and the lookup observer is not told.
QString tr_for(const QString& code, const QString& text) {
    try {
        const auto table = load_table(code);
        auto it = table.constFind(text);
        return it == table.constEnd() ? text : it.value();
    } catch (const std::exception&) {
        return text;
    }
}

// Gives Qt's own texts, such as those of standard dialogs, the language already chosen by
// language(). The file in the locales folder is preferred to the one of the Qt installation; with
// neither, nothing is installed.
void install_qt_translator(QCoreApplication* app) {
    const QString code = language();
    if (code == QLatin1String("en") || !app) return;
    auto t = std::make_unique<QTranslator>();
    const QString name = QStringLiteral("qtbase_") + code;
    if (!t->load(name, locales_dir()) &&
        !t->load(name, QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
        return;
    app->installTranslator(t.get());
    // The application does not own an installed translator, so it is kept here; destroyed at the
    // end of this function, it would stop translating at once.
    qt_translators().push_back(std::move(t));
}

// ---- Patterns with named fields -----------------------------------------------------

namespace {

// One piece of a parsed pattern; spec is the part after the colon and stays empty for literal text
// and for a plain "{name}".
struct Segment {
    bool field = false;
    QString text;  // literal text, or the field name
    QString spec;
};

// Splits a pattern into literals and fields, doubled braces standing for single ones. "{{x}}
// {v:.2f}" gives the literal "{x} " and then the field "v" with spec ".2f". A lone brace or a
// field without a name throws.
std::vector<Segment> parse_pattern(const QString& p) {
    std::vector<Segment> out;
    QString lit;
    const int n = p.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = p.at(i);
        if (c == '{') {
            if (i + 1 < n && p.at(i + 1) == '{') {
                lit += '{';
                ++i;
                continue;
            }
            const int close = p.indexOf('}', i + 1);
            if (close < 0) throw ValueError("unbalanced '{' in pattern");
            const QString inner = p.mid(i + 1, close - i - 1);
            // Catches a field left open before another one: in "{a {b}" the first closing brace
            // belongs to "b", so the inner text "a {b" still holds an opening brace.
            if (inner.contains('{')) throw ValueError("unbalanced '{' in pattern");
            const int colon = inner.indexOf(':');
            Segment f;
            f.field = true;
            f.text = colon < 0 ? inner : inner.left(colon);
            f.spec = colon < 0 ? QString() : inner.mid(colon + 1);
            if (f.text.isEmpty()) throw ValueError("a field without a name in pattern");
            if (!lit.isEmpty()) out.push_back({false, lit, {}});
            lit.clear();
            out.push_back(f);
            // The loop's own step then moves past the closing brace, which would otherwise be
            // taken for a lone one.
            i = close;
        } else if (c == '}') {
            if (i + 1 < n && p.at(i + 1) == '}') {
                lit += '}';
                ++i;
                continue;
            }
            throw ValueError("unbalanced '}' in pattern");
        } else {
            lit += c;
        }
    }
    if (!lit.isEmpty()) out.push_back({false, lit, {}});
    return out;
}

// Only ever lengthens: a text already as long as width comes back whole, never cut.
QString pad(const QString& s, int width, bool left_align) {
    if (s.size() >= width) return s;
    const QString fill(width - s.size(), QLatin1Char(' '));
    return left_align ? s + fill : fill + s;
}

QString format_value(const FieldValue& v, const QString& spec) {
    // Every part is optional, so an empty spec matches as well. "+8.3f" reads as sign, width 8,
    // precision 3 and type "f"; a letter outside "defgs" makes the whole spec fail.
    static const QRegularExpression re(QStringLiteral("^(\\+)?([0-9]+)?(?:\\.([0-9]+))?([defgs])?$"));
    const auto m = re.match(spec);
    if (!m.hasMatch()) throw ValueError("unsupported format spec '" + spec.toStdString() + "'");
    const bool plus = !m.captured(1).isEmpty();
    const int width = m.captured(2).isEmpty() ? 0 : m.captured(2).toInt();
    const bool has_prec = !m.captured(3).isEmpty();
    const int prec = has_prec ? m.captured(3).toInt() : 6;
    const QString type = m.captured(4);

    // Texts take a width and "s" only and are padded on the right; numbers are padded on the left,
    // so that columns of them line up.
    if (const auto* s = std::get_if<QString>(&v)) {
        if (plus || has_prec || (!type.isEmpty() && type != "s"))
            throw ValueError("format spec '" + spec.toStdString() + "' does not fit a text");
        return pad(*s, width, true);
    }
    std::string out;
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        if (type.isEmpty() || type == "d") {
            if (has_prec) throw ValueError("precision not allowed for a whole number");
            out = repr_value(Record(*i));
            // Zero counts as positive and gets the sign too. The sign is added before padding, so
            // it counts towards the width: "+4d" turns "7" into "+7" and then puts two blanks
            // before it.
            if (plus && *i >= 0) out = "+" + out;
            return pad(QString::fromStdString(out), width, false);
        }
        if (type == "s") throw ValueError("format spec 's' does not fit a number");
        // The real-number forms go through a double, which holds whole numbers exactly only up to
        // 2^53; larger ones may be rounded.
        const double d = static_cast<double>(*i);
        out = type == "f" ? fmt_fixed(d, prec, plus) : type == "e" ? fmt_exp(d, prec, plus)
                                                                    : (plus ? fmt_plus_g(d) : fmt_g(d));
        return pad(QString::fromStdString(out), width, false);
    }
    const double d = std::get<double>(v);
    if (type == "d" || type == "s") throw ValueError("format spec '" + spec.toStdString() + "' does not fit a real number");
    if (type == "f")
        out = fmt_fixed(d, prec, plus);
    else if (type == "e")
        out = fmt_exp(d, prec, plus);
    else if (type == "g")
        out = plus ? fmt_plus_g(d) : fmt_g(d);
    else if (has_prec)
        out = plus ? fmt_plus_g(d) : fmt_g(d);
    else {
        out = fmt_repr(d);
        // Minus zero is not less than 0, so the first character is looked at too; otherwise "-0.0"
        // would become "+-0.0".
        if (plus && !(d < 0) && !out.empty() && out[0] != '-') out = "+" + out;
    }
    return pad(QString::fromStdString(out), width, false);
}

}  // namespace

// Names come in the order of first use, each once, whatever their specs. A malformed pattern
// throws, which lets _tr_fill() turn down a bad translation.
QStringList pattern_fields(const QString& pattern) {
    QStringList names;
    for (const auto& seg : parse_pattern(pattern))
        if (seg.field && !names.contains(seg.text)) names << seg.text;
    return names;
}

// Fills in the pattern's order. If a name is given twice the first value counts, and values the
// pattern does not name are ignored.
QString fill_fields(const QString& pattern, const Fields& fields) {
    QString out;
    for (const auto& seg : parse_pattern(pattern)) {
        if (!seg.field) {
            out += seg.text;
            continue;
        }
        const FieldValue* val = nullptr;
        for (const auto& [name, v] : fields)
            if (name == seg.text) {
                val = &v;
                break;
            }
        // Throwing here discards what was filled so far, so no half-filled text is shown.
        if (!val) throw ValueError("no value for field '" + seg.text.toStdString() + "'");
        out += format_value(*val, seg.spec);
    }
    return out;
}

namespace {
QString _tr_fill(const QString& english, const Fields& fields);
}

QString tr_fill(const QString& english, const Fields& fields) {
    const QString shown = _tr_fill(english, fields);
    // The observer hears of a pattern twice: tr() has already reported it unfilled, and this call
    // reports the filled text.
    if (detail::lookup_observer) detail::lookup_observer(english, shown);
    return shown;
}

namespace {
// Tries the translation, then the English pattern, then the English pattern unfilled, so a text is
// shown even when a value is missing or a spec does not fit. Names are compared as sets: for "{n}
// of {total}", "{total} / {n}" is accepted and "{n}" alone is not.
QString _tr_fill(const QString& english, const Fields& fields) {
    const QString translated = tr(english);
    if (translated != english) {
        try {
            const QStringList en = pattern_fields(english);
            const QStringList tx = pattern_fields(translated);
            if (QSet<QString>(en.begin(), en.end()) == QSet<QString>(tx.begin(), tx.end()))
                return fill_fields(translated, fields);
        } catch (const std::exception&) {
            // fall through to the English pattern
        }
    }
    try {
        return fill_fields(english, fields);
    } catch (const std::exception&) {
        return english;
    }
}
}  // namespace

}  // namespace tamso
