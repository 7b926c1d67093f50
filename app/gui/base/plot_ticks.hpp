// The plots' tick texts and counts: the scientific current axis (linear
// tick labels as mantissas of one shared power of ten: 0, 0.5×10⁻⁶,
// 1.0×10⁻⁶), the widget's linear and logarithmic tickers with their tick
// count fitted to the axis at every generation (keep_plot_legible in
// plot_style installs them on a plot).
#pragma once

#include <QChar>
#include <QFont>
#include <QLocale>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

#include <qcustomplot.h>

namespace tamso {

// The integer part of exp (cut toward zero) in superscript digits: -6 -> "⁻⁶".
QString _superscript(double exp);

// The inputs of a ticker's last tick-count fit (see keep_plot_legible) and
// the count it chose. The fit is a function of these alone, so a redraw
// that hands the same ones again (the same range on an axis of the same
// length, font and number form) keeps the count without fitting again.
struct TickFitMemo {
    struct Inputs {
        QCPRange range;
        double length = 0;
        QFont font;
        QString number_format;
        int scale_type = 0;
        QLocale locale;
        QChar format_char;
        int precision = 0;
        int strategy = 0;
        double origin = 0;
        bool operator==(const Inputs&) const = default;
    };
    std::optional<Inputs> inputs;  // none: no fit yet
    int count = 0;
};

class LogTicker;

// The scientific current axis: the left axis's ticker of every plot whose Y
// axis is a current. On a linear axis every label of one level is a
// mantissa of the power of ten of the largest tick; on a logarithmic axis it
// gives the plotting widget's own powers of ten. The unit is the one the
// label names (A, never a prefixed unit).
class SciAxisItem : public QCPAxisTicker {
public:
    SciAxisItem();

    // Whether the axis is logarithmic (set with the axis's scale type, see
    // set_y_log).
    bool logMode() const { return _log_mode; }
    void setLogMode(bool on) { _log_mode = on; }
    // Fits the number of ticks to `axis` at every generation (see
    // keep_plot_legible); none: the tick count as set.
    void fit_to(QCPAxis* axis);

    // The labels of one level of ticks: values (tick positions), scale (the
    // factor the axis applies to what it shows) and spacing (distance between
    // adjacent ticks).
    QStringList tickStrings(const QVector<double>& values, double scale, double spacing);

    void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                  QVector<double>& ticks, QVector<double>* subTicks,
                  QVector<QString>* tickLabels) override;

protected:
    double getTickStep(const QCPRange& range) override;
    QVector<QString> createLabelVector(const QVector<double>& ticks, const QLocale& locale,
                                       QChar formatChar, int precision) override;

private:
    // The widget's own labels for the same ticks.
    QStringList _own_strings(const QVector<double>& values);
    void _generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                   QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels);

    QCPAxis* _fit_axis = nullptr;
    TickFitMemo _fit;
    bool _log_mode = false;
    double _last_step = 0.0;
    QSharedPointer<LogTicker> _log;
    QLocale _locale;
    QChar _format_char = QLatin1Char('g');
    int _precision = 6;
};

// The labels of one level of linear ticks in one notation: all in
// fixed-point form or, where some tick would read poorly in it (a magnitude
// below 10⁻⁴ or from 10⁶ on, which the widget's general form writes with an
// exponent), all in exponent form; and all with one number of decimals, the
// least at which every label reads back as its tick and no two read alike.
// Zero is "0" among exponents, and has the decimals of the rest in
// fixed-point form. label_at writes one value in a form ('f' or 'e') with a
// number of decimals.
QVector<QString> one_notation(const QVector<double>& ticks, const std::function<QString(double, QChar, int)>& label_at);

// The widget's own linear ticker, with the number of ticks fitted to its
// axis at every generation (see keep_plot_legible). In the widget's general
// number form its labels share one notation (one_notation): a nearly flat
// trace (1.25 V give or take 10 µV) reads 1.249995, 1.250000, 1.250005,
// never "1.25" thrice nor "1.25" among six decimals.
class FittedTicker : public QCPAxisTicker {
public:
    explicit FittedTicker(QCPAxis* axis) : _axis(axis) {}
    void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                  QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) override;

private:
    void _generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                   QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels);
    QCPAxis* _axis;
    TickFitMemo _fit;
};

// The ticker of a logarithmic axis that is not a current's: powers of ten
// over a decade or more; under a decade, when it has an axis to fit to,
// ticks evenly apart along it from its bottom to its top (preferred
// numbers: 1.0, 1.6, 2.5, 4.0, 6.3 ×10ᵏ, or a finer or coarser series, as
// many as the axis' length holds), else evenly stepped ticks. Ticks that the bare
// powers would label alike ("10⁵" on every tick of a span near 10⁵ Ω) are
// labelled by mantissa (9.5×10⁴, 1.0×10⁵, ...), with the digits that keep
// them apart and true.
class LogTicker : public QCPAxisTickerLog {
public:
    explicit LogTicker(QCPAxis* axis = nullptr) : _axis(axis), _linear(QSharedPointer<QCPAxisTicker>::create()) {}
    void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                  QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) override;

private:
    void _generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                   QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels);
    // Under a decade or so: the ticks of the finest series of preferred
    // numbers whose labels the axis holds apart; false (nothing given) when
    // none gives two.
    bool _even_series(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                      QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels);
    QCPAxis* _axis;
    QSharedPointer<QCPAxisTicker> _linear;
    TickFitMemo _fit;
    TickFitMemo _series_fit;  // count: the series chosen, -1 for none
};

}  // namespace tamso
