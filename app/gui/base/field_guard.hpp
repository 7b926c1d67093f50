// Numeric field guards: a line edit that can only ever hold a number refuses,
// keystroke by keystroke, what can never become one (letters, a second sign,
// "inf", "nan"), lets the steps on the way through ("-", "1e", "1e-"), and is
// tinted pale red while its text is not yet acceptable. The guard decides
// nothing: the tab's parameter parsers decide when Run is pressed, and a
// tinted field does not block Run.
#pragma once

#include <QDoubleValidator>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <map>
#include <optional>
#include <utility>

namespace tamso {

// Scientific notation (an exponent may be typed), the C locale (the point is
// the decimal separator whatever the system's locale), the field's bounds and
// twelve decimals; non-finite words refused outright.
class SciDoubleValidator : public QDoubleValidator {
    Q_OBJECT
public:
    explicit SciDoubleValidator(double bottom = -1e30, double top = 1e30, int decimals = 12,
                                QObject* parent = nullptr);
    State validate(QString& text, int& pos) const override;
};

inline constexpr char BAD_BG[] = "#ffecec";
inline constexpr char BAD_STYLE[] = "QLineEdit { background: #ffecec; }";

// Field name -> (lo, hi); an empty member means unbounded on that side.
using Bounds = std::map<QString, std::pair<std::optional<double>, std::optional<double>>>;

// Attaches a validator with the bounds, and the tint, to one line edit;
// anything that is not a line edit is returned untouched.
QWidget* guard(QWidget* field, std::optional<double> lo = std::nullopt,
               std::optional<double> hi = std::nullopt);

// Guards the line-edit fields of one tab, in the order the tab created them:
// every line edit among the owner's fields except le_dir, le_name and the
// names in skip, with the bounds named for it (unbounded when not named).
// The owner's fields are the line edits anywhere below it (in group boxes,
// panels, channel panels ...) except inside the composite widgets whose
// editors are their own: spin boxes, combo boxes and the sampling controls.
// A name in bounds that names no such line edit is a programming error:
// reported with qCritical (which fails a test).
void guard_all(QWidget* owner, const Bounds& bounds = {}, const QStringList& skip = {});

}  // namespace tamso
