// The plots' tick texts and counts: the scientific current axis (linear
// tick labels as mantissas of one shared power of ten: 0, 5×10⁻⁷,
// 10×10⁻⁷), the widget's linear and logarithmic tickers with their tick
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

#include "gui/base/axis_fit.hpp"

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

// A fit's range with the places of its labels (fit_axis), which a ticker
// draws while its axis shows exactly that range.
class PlannedTicks {
public:
    void plan(std::optional<AxisFit> fit) { _fit = std::move(fit); }
    // The fit, while the range is the fit's.
    const AxisFit* planned(const QCPRange& range) const {
        return _fit && range.lower == _fit->lower && range.upper == _fit->upper ? &*_fit : nullptr;
    }

private:
    std::optional<AxisFit> _fit;
};

// The scientific current axis: the left axis's ticker of every plot whose Y
// axis is a current. On a linear axis every label but zero is written in
// normal form, a mantissa from 1 to under 10 times its own power of ten
// (2.5×10⁻⁷, 1.0×10⁻⁶; no "×10⁰" at all), all with one number of decimals;
// on a logarithmic axis it gives the log ticker's labels. The unit is the
// one the label names (A, never a prefixed unit).
class SciAxisItem : public QCPAxisTicker, public PlannedTicks {
public:
    SciAxisItem();

    // Whether the axis is logarithmic (set with the axis's scale type, see
    // set_y_log).
    bool logMode() const { return _log_mode; }
    void setLogMode(bool on) { _log_mode = on; }
    // Fits the number of ticks to `axis` at every generation (see
    // keep_plot_legible); none: the tick count as set.
    void fit_to(QCPAxis* axis);
    // The ticker of the axis in logarithmic mode.
    QSharedPointer<LogTicker> log_ticker() const { return _log; }
    // The fit's labels, drawn in either mode.
    void plan(std::optional<AxisFit> fit);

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
// exponent), all in exponent form, each in normal form: a mantissa from 1
// to under 10 times its own power of ten (8e-06, 1e-05, drawn 8×10⁻⁶,
// 1×10⁻⁵); and all with one number of decimals, the least at which every
// label reads back as its tick and no two read alike. A tick that is zero
// but for rounding is zero. Zero is "0" among exponents, and has the
// decimals of the rest in fixed-point form.
// label_at writes one value in fixed-point form ('f') with a number of
// decimals. exponent_form: exponent form whatever the magnitudes.
QVector<QString> one_notation(const QVector<double>& ticks, const std::function<QString(double, QChar, int)>& label_at,
                              bool exponent_form = false);

// The widget's own linear ticker, with the number of ticks fitted to its
// axis at every generation (see keep_plot_legible). In the widget's general
// number form its labels share one notation (one_notation): a nearly flat
// trace (1.25 V give or take 10 µV) reads 1.249995, 1.250000, 1.250005,
// never "1.25" thrice nor "1.25" among six decimals.
class FittedTicker : public QCPAxisTicker, public PlannedTicks {
public:
    explicit FittedTicker(QCPAxis* axis) : _axis(axis) {}
    void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                  QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) override;

private:
    void _generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                   QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels);
    void _labels(const QVector<double>& ticks, const QLocale& locale, QChar formatChar, int precision,
                 QVector<QString>& labels);
    QCPAxis* _axis;
    TickFitMemo _fit;
};

// The ticker of every logarithmic axis (a current's through SciAxisItem).
// With an axis to fit to, its labels lie evenly apart along the axis, at
// least three where the axis holds them: the finest of the preferred
// numbers 1.0, 1.6, 2.5, 4.0, 6.3 of each decade, 1 and 3 of each decade,
// the powers of ten, or every second, third … power, that the axis holds
// apart; a set with mantissas other than 1 writes all its labels as
// mantissas (1.0×10⁻⁶, 3.0×10⁻⁶), the powers alone are bare (10⁻⁶). A span
// too short for three of those is stepped evenly in value and labelled as
// a linear axis is (one_notation): one form, one exponent, the least digits
// that tell the ticks apart; fixed-point where every tick reads well so,
// except on a current's axis. Without an axis: the widget's powers of ten.
class LogTicker : public QCPAxisTickerLog, public PlannedTicks {
public:
    // scientific: ticks stepped evenly in value are labelled in exponent
    // form whatever their magnitudes (a current's axis, written so in both
    // modes).
    explicit LogTicker(QCPAxis* axis = nullptr, bool scientific = false)
        : _axis(axis), _scientific(scientific), _linear(QSharedPointer<QCPAxisTicker>::create()) {}
    void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                  QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) override;
private:
    // Evenly stepped ticks, as many as the tick count asks for, labelled
    // in one notation.
    void _arithmetic(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                     QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels);
    // The labels of evenly stepped ticks.
    void _arithmetic_labels(const QVector<double>& ticks, const QLocale& locale, QVector<QString>& labels);
    QCPAxis* _axis;
    bool _scientific;
    QSharedPointer<QCPAxisTicker> _linear;
    TickFitMemo _fit;      // the count of evenly stepped ticks
    TickFitMemo _set_fit;  // count: the label set chosen, -1 for evenly stepped ticks
};

// Fits the axis to data from lo to hi: its range and the places of its
// labels together (fit_axis), for as many labels as the axis' length holds
// legibly, drawn by its ticker (a SciAxisItem, FittedTicker or LogTicker;
// an axis with another ticker gets the range alone).
void fit_axis_to(QCPAxis* ax, double lo, double hi);

}  // namespace tamso
