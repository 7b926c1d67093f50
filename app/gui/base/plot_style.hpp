// Plot styling and the log-axis toggle.
//
// Plot styling: one dark palette of eight colours by curve index, a thick
// default line, filled dot markers for plots whose X axis is a count, and
// the scientific current axis (unit pinned to "A", linear tick labels as
// mantissas of one shared power of ten: 0, 0.5×10⁻⁶, 1.0×10⁻⁶).
//
// LogAxisToggle: a Linear/Log check box bound to one plot that owns the
// plot's signed data; while the log axis is on it draws |y| (folded up, not
// dropped) and says so in the label and title. The choice is remembered per
// plot in the settings store.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QFont>
#include <QLocale>
#include <QObject>
#include <QPen>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <qcustomplot.h>

#include "gui/base/settings_store.hpp"

namespace tamso {

// ---- Plot styling ---------------------------------------------------------------------

inline constexpr std::array<const char*, 8> CURVE_COLORS{
    "#1f3a93", "#a61c00", "#0b6623", "#5b2c6f", "#8a6d00", "#0e6655", "#7b241c", "#1a5276"};
inline constexpr double DEFAULT_WIDTH = 2.5;
inline constexpr double DEFAULT_DOT_SIZE = 6;

// The palette colour of a curve index (taken modulo 8, never negative).
QColor curve_color(int index);
// A cosmetic pen of the index's colour.
QPen curve_pen(int index, double width = DEFAULT_WIDTH);
// Filled circle markers of the index's colour; no value (no markers) for size 0.
std::optional<QCPScatterStyle> curve_dots(int index, double size = DEFAULT_DOT_SIZE);
// Marker size for a run of n points: 6 up to 200, 4 up to 800, else 0.
int dot_size_for(long long n_points);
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
    void fit_to(QCPAxis* axis) { _fit_axis = axis; }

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

// Keeps every axis of the plot legible whenever it is drawn: the number of
// ticks follows the axis' length in pixels and the width of its labels, so
// that no two labels overlap and none repeats (fewer ticks until they do
// not), and a curve of a single point is drawn as a marker (a line of one
// point draws nothing). Axes with the widget's plain linear ticker get a
// FittedTicker, SciAxisItem axes fit themselves. current_plot does this for
// its plots.
void keep_plot_legible(QCustomPlot* pw);

// The widget's own linear ticker, with the number of ticks fitted to its
// axis at every generation (see keep_plot_legible). Its labels carry as many
// digits as it takes for neighbours to differ: a nearly flat trace (1.25 V
// give or take 10 µV) reads 1.249995, 1.25, 1.250005, never "1.25" thrice.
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
// over a decade or more; under a decade, evenly stepped ticks (as many as
// the axis' length holds when it has one to fit to). Ticks that the bare
// powers would label alike ("10⁵" on every tick of a span near 10⁵ Ω) are
// labelled by mantissa (9.5·10⁴, 1.0·10⁵, ...), with the digits that keep
// them apart and true.
class LogTicker : public QCPAxisTickerLog {
public:
    explicit LogTicker(QCPAxis* axis = nullptr) : _axis(axis), _linear(QSharedPointer<QCPAxisTicker>::create()) {}
    void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                  QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) override;

private:
    void _generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                   QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels);
    QCPAxis* _axis;
    QSharedPointer<QCPAxisTicker> _linear;
    TickFitMemo _fit;
};

// The share of an axis' span left free beyond the data at each end when a
// plot fits its axes to its data, so that the outermost points (and their
// markers) are drawn inside the frame, not cut in half by it.
inline constexpr double AUTORANGE_MARGIN = 0.05;
// Fits every axis that carries data to the data, then widens each by
// AUTORANGE_MARGIN of its span at both ends (by the same share of its
// decades on a logarithmic axis).
void fit_axes(QCustomPlot* pw);

// A plot whose left axis is a SciAxisItem from construction, unless the
// caller hands its own left-axis ticker.
QCustomPlot* current_plot(QWidget* parent = nullptr, QSharedPointer<QCPAxisTicker> left_axis = {});
// The tabs' plot frame: white background, black axes and text, a faint
// grid on both axes, `x_label` below, no legend, and its tick labels kept
// legible (keep_plot_legible). It is also drawn as
// cheaply as a plot redrawn every screen frame can be: its white covers
// it wholly, so nothing behind it is painted first; all of it is drawn into
// one buffer; and a redraw asks for the widget to be painted with the rest
// of the window's changes, not at once on its own.
void frame_plot(QCustomPlot* pw, const QString& x_label);
// Installs a SciAxisItem on the left axis when it has none, then labels it
// with name and the unit "A".
void sci_current_axis(QCustomPlot* pw, const QString& name);
// The Y axis logarithmic or linear, with tickers that fit the mode; X stays linear.
void set_y_log(QCustomPlot* pw, bool log);

// ---- Log-axis toggle ------------------------------------------------------------------

inline constexpr double LOG_FLOOR = 1e-15;

// The curve item the toggle adds. It draws like QCPCurve (points joined in
// the order given, so a double sweep's return leg is drawn as measured), but
// hands the painter only what can show: of a run of consecutive points that
// fall into one pixel column it keeps the first, the lowest, the highest and
// the last, in their order, so every column spans what it spanned before
// (only anti-aliased edge pixels come out a shade lighter). A long run's
// redraw then costs in the order of the plot's width, not of its points.
//
// It also keeps the ranges its data spans, folded point by point as the
// widget's own range search folds them, so that fitting the axes to a long
// curve costs nothing per point: appending folds one point, and only a
// replacement of the data starts the fold again.
class PlotCurve : public QCPCurve {
    Q_OBJECT
public:
    PlotCurve(QCPAxis* key_axis, QCPAxis* value_axis) : QCPCurve(key_axis, value_axis) {}

    // The thinning, on pixel coordinates; columns run along x when
    // horizontal is true, else along y. Points that are not finite pass
    // unchanged and end a run (they break the line).
    static QVector<QPointF> thin_to_pixels(const QVector<QPointF>& lines, bool horizontal = true);

    // Replaces the data (the folded ranges start again).
    void setData(const QVector<double>& keys, const QVector<double>& values);
    // One point after the last, without touching the others.
    void append(double key, double value);

    // The points as pixels, with each run of summed-up points that falls
    // into one pixel column already reduced to what the thinning keeps of
    // it; false (and nothing) when the curve is not wholly finite and
    // inside its axes.
    bool _block_lines(QVector<QPointF>& out) const;

    QCPRange getKeyRange(bool& foundRange, QCP::SignDomain inSignDomain = QCP::sdBoth) const override;
    QCPRange getValueRange(bool& foundRange, QCP::SignDomain inSignDomain = QCP::sdBoth,
                           const QCPRange& inKeyRange = QCPRange()) const override;

protected:
    // A long curve that lies wholly inside the axes, drawn as a line alone
    // (no markers, fill or selection), is thinned before its points become
    // pixels: a run of consecutive points whose keys all fall into one pixel
    // column stands for itself by its first, lowest, highest and last point,
    // which is all the thinning keeps of it. The runs are found in a tree of
    // summaries kept as points arrive, so a redraw costs in the order of the
    // plot's width (times the depth of the tree), not of the points. Anything
    // else is drawn by the widget as before.
    void draw(QCPPainter* painter) override;
    void drawCurveLine(QCPPainter* painter, const QVector<QPointF>& lines) const override;

private:
    // Curves of more points than this are thinned through the summaries.
    static constexpr int THIN_FROM = 256;
    // The tree: level 0 sums up LEAF consecutive points a node, every level
    // above FAN consecutive nodes of the one below (the last node of a level
    // may be short); the top level has a single node.
    static constexpr int LEAF = 16;
    static constexpr int FAN = 4;
    struct Block {
        double kmin = 0, kmax = 0;
        double vlo = 0, vhi = 0;  // the lowest and highest value
        int vmin = 0, vmax = 0;   // indexes of the first lowest and first highest value
    };
    mutable std::vector<std::vector<Block>> _levels;
    mutable bool _all_finite = true;
    // Brings the levels above the first up to date with it.
    void _sum_up() const;
    // Consecutive whole nodes that lie in one pixel column, summed up.
    struct Run {
        bool open = false;
        double col = 0;
        Block b;
        int first = 0, last = 0;
    };
    // Adds to out (or to the open run) what the thinning keeps of node j of
    // level l and, where the node spans more than one pixel column, of its
    // parts.
    void _emit(std::size_t l, std::size_t j, Run& run, QVector<QPointF>& out) const;
    // Adds what the thinning keeps of the open run to out, and closes it.
    void _end_run(Run& run, QVector<QPointF>& out) const;

    // One range as the widget's search builds it, for one sign domain.
    struct Fold {
        QCPRange range;
        bool lower = false, upper = false;
    };
    // Folds the points the ranges do not cover yet; starts again when the
    // data shrank.
    void _catch_up() const;
    mutable int _folded = 0;
    mutable std::array<Fold, 3> _keys{}, _values{};  // by QCP::SignDomain
};

// What a new curve looks like.
struct CurveOptions {
    std::optional<QPen> pen;                 // the widget's own pen when empty
    std::optional<QCPScatterStyle> dots;     // no markers when empty
    QString name;                            // legend name
};

// A toggle is a child of its plot and is deleted with it, so it never
// outlives the plot it draws on (made with new, or destroyed before the plot).
class LogAxisToggle : public QObject {
    Q_OBJECT
public:
    // title: a text with the placeholder "{sym}", or none for no title.
    LogAxisToggle(QCustomPlot* plot, const QString& symbol, const QString& key,
                  const QString& units = QStringLiteral("A"), bool default_log = false,
                  std::optional<QString> title = std::nullopt);
    ~LogAxisToggle() override;

    // True while the check box is on (read from it every time).
    bool log() const;

    // Adds an empty curve (a PlotCurve) with the options and registers it.
    QCPCurve* curve(const CurveOptions& options = {});
    // Keeps copies of xs and the signed ys for the item (registering it when
    // new) and draws the shown form at once: the whole curve replaced.
    void set_data(QCPCurve* item, const QVector<double>& xs, const QVector<double>& ys);
    // Adds one point at the end of the item's curve (registering it when
    // new), copying nothing that is already there. The axes are fitted and
    // the plot redrawn at most once a frame, however fast points come; the
    // picture is the one set_data of the whole curve would give.
    void append(QCPCurve* item, double x, double y);
    // Fits and redraws now when appended points are waiting for their frame.
    void flush();
    // Appended points not yet fitted and redrawn.
    bool pending() const;
    // Forgets every curve, removes every plottable and item from the plot and
    // fits the view to the data again from then on.
    void clear();
    // Title, Y label, axis mode and every curve's data, from one place.
    void apply();

    // The Y values to draw: unchanged on a linear axis; |y| on a log axis,
    // with LOG_FLOOR for anything at or below it (zeros); a value that is not
    // a number stays one (a gap in the curve).
    QVector<double> _shown(const QVector<double>& ys) const;
    // The registered curves, in registration order.
    std::vector<QCPCurve*> curves() const;

    QCustomPlot* const plot;
    const QString symbol;
    const QString units;
    const QString key;
    const std::optional<QString> title;
    // Created and owned by the toggle until the tab puts it in a layout.
    QPointer<QCheckBox> checkbox;

private slots:
    void _on_toggled(bool state);

private:
    struct Entry;
    Entry& _entry(QCPCurve* item);
    // Arranges the next fit and redraw, at the window's next frame.
    void _schedule();
    void _on_frame();
    bool _load(bool default_log) const;
    void _save() const;
    void _set_title(const QString& text);

    struct Entry {
        QPointer<QCPCurve> item;
        QVector<double> xs;
        QVector<double> ys;
    };
    std::vector<Entry> _curves;
    std::size_t _last = 0;  // the entry appended to last
    QPointer<QCPTextElement> _title_el;
};

}  // namespace tamso
