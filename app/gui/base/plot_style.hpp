// Plot styling and the log-axis toggle.
//
// Plot styling: one dark palette of eight colours by curve index, a thick
// default line, filled dot markers for plots whose X axis is a count, the
// tabs' plot frame, and the scientific current axis (unit pinned to "A"; its
// tick texts are plot_ticks'), with the axes fitted to the data.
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

#include "gui/base/axis_fit.hpp"
#include "gui/base/plot_curve.hpp"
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

// Keeps every axis of the plot legible whenever it is drawn: the number of
// ticks follows the axis' length in pixels and the width of its labels, so
// that no two labels overlap and none repeats (fewer ticks until they do
// not), and a curve of a single point is drawn as a marker (a line of one
// point draws nothing). Axes with the widget's plain linear ticker get a
// FittedTicker, SciAxisItem axes fit themselves. The tick labels are drawn
// in a face whose digits stay clear at the size of an exponent, whatever
// the UI face. current_plot does this for
// its plots.
void keep_plot_legible(QCustomPlot* pw);

// The share of an axis' span left free beyond the data at each end when a
// plot fits its axes to its data, so that the outermost points (and their
// markers) are drawn inside the frame, not cut in half by it.
inline constexpr double AUTORANGE_MARGIN = AXIS_MARGIN;
// Fits every axis that carries data to the span of the data drawn along it
// (fit_axis_to): the range and its labels together, the data inside with a
// margin of AUTORANGE_MARGIN of their span (of their decades on a
// logarithmic axis) and filling at least two thirds of the axis, at least
// three labels, and data that do not vary drawn about their own value.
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
// The plot's title, in the top row of its layout: made there the first time
// (a row is added above the rest), its text replaced after. It reads whole at
// any width the plot is given (a smaller bold font, or two lines, where the
// plot is narrow) and never holds the plot wider than its layout makes it.
QCPTextElement* set_plot_title(QCustomPlot* pw, const QString& text);
// Installs a SciAxisItem on the left axis when it has none, then labels it
// with name and the unit "A".
void sci_current_axis(QCustomPlot* pw, const QString& name);
// The Y axis logarithmic or linear, with tickers that fit the mode; X stays linear.
void set_y_log(QCustomPlot* pw, bool log);

// ---- Log-axis toggle ------------------------------------------------------------------

inline constexpr double LOG_FLOOR = 1e-15;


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
    // Replaces the item's data (registering it when new) and draws the
    // shown form at once.
    void set_data(QCPCurve* item, const QVector<double>& xs, const QVector<double>& ys);
    // Adds one point at the end of the item's curve (registering it when
    // new), copying nothing that is already there. The axes are fitted and
    // the plot redrawn at most once a frame, however fast points come; the
    // picture is the one set_data of the whole curve would give.
    void append(QCPCurve* item, double x, double y);
    // The item (registered when new, a PlotCurve) reads its points through
    // `at` from where the tab keeps them, `count` of them now, instead of
    // holding a copy; on the log axis it reads them folded, as set_data
    // would have drawn them. The rows behind `at` must outlive the binding:
    // clear(), set_data() or another read() ends it.
    void read(QCPCurve* item, PointAt at, int count = 0);
    // The rows behind a reading item now give `count` points: fitted and
    // drawn at the next frame, as append() draws.
    void grew(QCPCurve* item, int count);
    // Fits and redraws now when appended points are waiting for their frame.
    void flush();
    // Appended points not yet fitted and redrawn.
    bool pending() const;
    // Forgets every curve, removes every plottable and item from the plot and
    // fits the view to the data again from then on.
    void clear();
    // Title, Y label, axis mode and every curve's data, from one place.
    void apply();

    // The Y values to draw: unchanged while the curves are drawn linear; |y|
    // while they are drawn folded for the log axis, with LOG_FLOOR for
    // anything at or below it (zeros); a value that is not a number stays one
    // (a gap in the curve).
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

    // A registered curve. Its own data holds the points as drawn; while they
    // are drawn folded (|value| on a log axis), the entry holds what the
    // fold took from them, so that a linear axis shows every reading again
    // without a second copy of the points: a flag a point, set where the
    // reading was negative, and the readings at or below LOG_FLOOR (drawn
    // at the floor) with their index, in order.
    struct Entry {
        QPointer<QCPCurve> item;
        // What the fold took from a held curve's points; none for a
        // reading curve, which reads them again (a run's many short
        // curves then cost no room for it).
        struct Taken {
            std::vector<bool> negative;
            std::vector<std::pair<int, double>> floored;
        };
        std::unique_ptr<Taken> taken;
        // Keeps what folding y, the next point, takes from it.
        void note(double y);
        void forget();
    };
    // Draws e's points folded (to_log) or as read again.
    void _refold(Entry& e, bool to_log);
    std::vector<Entry> _curves;
    bool _folded = false;  // the curves' data is drawn as |value|
    std::size_t _last = 0;  // the entry appended to last
    QPointer<QCPTextElement> _title_el;
};

}  // namespace tamso
