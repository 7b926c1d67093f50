#include "gui/base/plot_style.hpp"

#include <QFontDatabase>

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "gui/base/frame_gate.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/plot_curve.hpp"
#include "gui/base/plot_ticks.hpp"

namespace tamso {

// ---- Plot styling ---------------------------------------------------------------------

QColor curve_color(int index) {
    int i = index % static_cast<int>(CURVE_COLORS.size());
    if (i < 0) i += static_cast<int>(CURVE_COLORS.size());
    return QColor(QString::fromLatin1(CURVE_COLORS[static_cast<std::size_t>(i)]));
}

QPen curve_pen(int index, double width) {
    QPen pen(curve_color(index));
    pen.setWidthF(width);
    pen.setCosmetic(true);
    return pen;
}

std::optional<QCPScatterStyle> curve_dots(int index, double size) {
    if (!(size > 0)) return std::nullopt;
    const QColor c = curve_color(index);
    QPen pen(c);
    pen.setCosmetic(true);
    return QCPScatterStyle(QCPScatterStyle::ssCircle, pen, QBrush(c), size);
}

int dot_size_for(long long n_points) {
    if (n_points <= 200) return 6;
    if (n_points <= 800) return 4;
    return 0;
}


namespace {

// A curve or graph of one point has no line to draw: it gets a marker of
// its pen's colour, and loses it again once it has more points.
const char* const LONE_MARKER = "tamso_lone_marker";

int plottable_points(const QCPGraph* g) { return g->data()->size(); }
int plottable_points(const QCPCurve* c) {
    if (const auto* pc = qobject_cast<const PlotCurve*>(c)) return pc->point_count();
    return c->data()->size();
}

bool lone_marked(const QCPAbstractPlottable* p) {
    if (const auto* pc = qobject_cast<const PlotCurve*>(p)) return pc->lone_marker;
    return p->property(LONE_MARKER).toBool();
}
void set_lone_marked(QCPAbstractPlottable* p, bool marked) {
    if (auto* pc = qobject_cast<PlotCurve*>(p))
        pc->lone_marker = marked;
    else
        p->setProperty(LONE_MARKER, marked);
}

template <class Plottable>
void mark_lone_point(Plottable* p) {
    const bool lone = plottable_points(p) == 1;
    const bool marked = lone_marked(p);
    if (lone && !marked && p->scatterStyle().isNone()) {
        QPen pen = p->pen();
        p->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, pen, QBrush(pen.color()), DEFAULT_DOT_SIZE));
        set_lone_marked(p, true);
    } else if (!lone && marked) {
        p->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssNone));
        set_lone_marked(p, false);
    }
}

}  // namespace

namespace {

// A number the widget writes in exponent form it draws as a mantissa times
// a power of ten; the sign between them is "×" on every axis, as on the
// scientific current axis' own labels ("0.5×10⁻⁶"), never the widget's "·".
void number_format(QCPAxis* ax, QChar form) {
    ax->setNumberFormat(QString(form) + QStringLiteral("bc"));
}

// The face tick labels are drawn in. An axis draws the exponent of a label
// at three quarters of the label's size, and the UI face of some languages
// draws its digits too thin and alike at that size (the Korean face's 8
// reads as 3): the labels take the first installed of these faces, whose
// digits stay clear small; the UI face where none is installed.
QString number_face() {
    static const QString face = [] {
        const QStringList installed = QFontDatabase().families();
        for (const char* name : {"DejaVu Sans", "Segoe UI", "Arial", "Helvetica", "Liberation Sans", "Noto Sans"})
            if (installed.contains(QLatin1String(name), Qt::CaseInsensitive)) return QString::fromLatin1(name);
        return QString();
    }();
    return face;
}

// Every axis of the plot fitted: its ticker fits the tick count to the
// axis, its labels write the one multiplication sign, in the number face.
void fit_axes_of(QCustomPlot* pw) {
    const QString face = number_face();
    for (QCPAxisRect* rect : pw->axisRects())
        for (QCPAxis* ax : rect->axes()) {
            if (!face.isEmpty() && ax->tickLabelFont().family() != face) {
                QFont f = ax->tickLabelFont();
                f.setFamily(face);
                ax->setTickLabelFont(f);
                QFont selected = ax->selectedTickLabelFont();
                selected.setFamily(face);
                ax->setSelectedTickLabelFont(selected);
            }
            QCPAxisTicker* t = ax->ticker().data();
            if (auto* sci = dynamic_cast<SciAxisItem*>(t))
                sci->fit_to(ax);
            else if (t && typeid(*t) == typeid(QCPAxisTicker))
                ax->setTicker(QSharedPointer<FittedTicker>::create(ax));
            const QString f = ax->numberFormat();
            number_format(ax, f.isEmpty() ? QLatin1Char('g') : f.at(0));
        }
}

}  // namespace

void keep_plot_legible(QCustomPlot* pw) {
    static const char* const LEGIBLE = "tamso_legible";
    if (pw->property(LEGIBLE).toBool()) {
        // Already kept: only axes given a plain ticker since then need one.
        fit_axes_of(pw);
        return;
    }
    pw->setProperty(LEGIBLE, true);
    QObject::connect(pw, &QCustomPlot::beforeReplot, pw, [pw] {
        for (int k = 0; k < pw->plottableCount(); ++k) {
            QCPAbstractPlottable* p = pw->plottable(k);
            if (auto* c = qobject_cast<QCPCurve*>(p)) mark_lone_point(c);
            else if (auto* g = qobject_cast<QCPGraph*>(p)) mark_lone_point(g);
        }
    });
    fit_axes_of(pw);
}

QCustomPlot* current_plot(QWidget* parent, QSharedPointer<QCPAxisTicker> left_axis) {
    auto* pw = new QCustomPlot(parent);
    keep_plot_legible(pw);
    if (left_axis) {
        pw->yAxis->setTicker(left_axis);
    } else {
        auto sci = QSharedPointer<SciAxisItem>::create();
        sci->fit_to(pw->yAxis);
        pw->yAxis->setTicker(sci);
    }
    return pw;
}

void sci_current_axis(QCustomPlot* pw, const QString& name) {
    if (!dynamic_cast<SciAxisItem*>(pw->yAxis->ticker().data())) {
        auto sci = QSharedPointer<SciAxisItem>::create();
        sci->setLogMode(pw->yAxis->scaleType() == QCPAxis::stLogarithmic);
        pw->yAxis->setTicker(sci);
    }
    pw->yAxis->setLabel(name + QStringLiteral(" (A)"));
}

namespace {

// A log axis here shows magnitudes, never signed values: the toggle draws
// |y| on it. The widget, turning a linear axis logarithmic, keeps the wider
// side of its range, so that after a run of negative readings the axis
// would span negative powers of ten, where no folded point lies, and every
// fit to the data would search that side and find nothing. Such a range is
// mirrored onto the positive side.
void keep_log_range_positive(QCPAxis* ax) {
    if (ax->scaleType() != QCPAxis::stLogarithmic) return;
    const QCPRange r = ax->range();
    if (r.lower > 0 && r.upper > 0) return;
    const QCPRange mirrored(-r.upper, -r.lower);
    ax->setRange(mirrored.lower > 0 && mirrored.upper > mirrored.lower ? mirrored : QCPRange(1, 10));
}

}  // namespace

void set_y_log(QCustomPlot* pw, bool log) {
    pw->xAxis->setScaleType(QCPAxis::stLinear);
    pw->yAxis->setScaleType(log ? QCPAxis::stLogarithmic : QCPAxis::stLinear);
    keep_log_range_positive(pw->yAxis);
    QCPAxisTicker* t = pw->yAxis->ticker().data();
    if (auto* sci = dynamic_cast<SciAxisItem*>(t)) {
        sci->setLogMode(log);
    } else if (log && !dynamic_cast<LogTicker*>(t)) {
        pw->yAxis->setTicker(QSharedPointer<LogTicker>::create(pw->yAxis));
    } else if (!log && (dynamic_cast<QCPAxisTickerLog*>(t) || (t && typeid(*t) == typeid(QCPAxisTicker)))) {
        pw->yAxis->setTicker(QSharedPointer<FittedTicker>::create(pw->yAxis));
    }
    // Powers of ten on a log axis ("1e-06" drawn as 10⁻⁶); the widget's
    // default number form on a linear one.
    number_format(pw->yAxis, log ? QLatin1Char('e') : QLatin1Char('g'));
    pw->yAxis->setNumberPrecision(log ? 0 : 6);
}

void fit_axes(QCustomPlot* pw) {
    // The vertical axes first: a horizontal axis has the room their labels
    // leave it.
    for (const bool vertical : {true, false})
    for (QCPAxisRect* rect : pw->axisRects())
        for (QCPAxis* ax : rect->axes()) {
            if ((ax->orientation() == Qt::Vertical) != vertical) continue;
            const QList<QCPAbstractPlottable*> plottables = ax->plottables();
            if (plottables.isEmpty()) continue;
            // The span of what is drawn along this axis: on a log axis its
            // values above zero alone (the folded points).
            const bool log = ax->scaleType() == QCPAxis::stLogarithmic;
            const QCP::SignDomain sign = log ? QCP::sdPositive : QCP::sdBoth;
            bool any = false;
            QCPRange span;
            for (QCPAbstractPlottable* p : plottables) {
                bool found = false;
                const QCPRange r = p->keyAxis() == ax ? p->getKeyRange(found, sign) : p->getValueRange(found, sign);
                if (!found || !std::isfinite(r.lower) || !std::isfinite(r.upper)) continue;
                if (!any) span = r;
                else span.expand(r);
                any = true;
            }
            if (!any) continue;
            fit_axis_to(ax, span.lower, span.upper);
        }
}

namespace {

// A plot's title that reads whole at whatever width the plot is given: on
// one line in the plot's bold font where it fits, else in a slightly
// smaller one, else on two lines, smaller again where even two lines of the
// full size do not fit. The text stays as given; only its font and its
// wrapping follow the room. The title asks its layout for no width of its
// own, so a long title never holds the plot (or the window) wider.
//
// The fit is found again only when the room, the text or the base font
// changes: the layout asks every element for its sizes at every redraw.
class PlotTitle : public QCPTextElement {
public:
    PlotTitle(QCustomPlot* plot, const QString& text, const QFont& base)
        : QCPTextElement(plot, text, base), _base(base) {
        setTextColor(Qt::black);
        setTextFlags(Qt::AlignCenter);
    }

    void update(UpdatePhase phase) override {
        if (phase == upPreparation) _fit();
        QCPTextElement::update(phase);
    }

protected:
    QSize minimumOuterSizeHint() const override {
        const_cast<PlotTitle*>(this)->_fit();
        return {mMargins.left() + mMargins.right(), _height + mMargins.top() + mMargins.bottom()};
    }
    QSize maximumOuterSizeHint() const override {
        const_cast<PlotTitle*>(this)->_fit();
        return {QWIDGETSIZE_MAX, _height + mMargins.top() + mMargins.bottom()};
    }

private:
    // The width the plot's layout has for the text.
    int _room() const {
        if (!mParentPlot) return 0;
        const QMargins lm = mParentPlot->plotLayout()->margins();
        return mParentPlot->viewport().width() - lm.left() - lm.right() - mMargins.left() - mMargins.right();
    }

    void _fit() {
        const int room = _room();
        if (_valid && room == _fit_room && mText == _fit_text && _base == _fit_base) return;
        _valid = true;
        _fit_room = room;
        _fit_text = mText;
        _fit_base = _base;
        // Sizes a step apart, the plot's own first; the last is the least
        // a title is drawn in.
        static constexpr double ONE_LINE[] = {1.0, 0.92, 0.85};
        static constexpr double TWO_LINES[] = {1.0, 0.92, 0.85, 0.78, 0.7};
        const auto scaled = [this](double k) {
            QFont f = _base;
            if (_base.pointSizeF() > 0)
                f.setPointSizeF(_base.pointSizeF() * k);
            else
                f.setPixelSize(std::max(1, static_cast<int>(std::lround(_base.pixelSize() * k))));
            return f;
        };
        const auto take = [this](const QFont& f, int flags, int height) {
            mFont = f;
            mSelectedFont = f;
            mTextFlags = flags;
            _height = height;
        };
        if (room <= 0) {
            take(_base, Qt::AlignCenter, QFontMetrics(_base).height());
            return;
        }
        for (double k : ONE_LINE) {
            const QFont f = scaled(k);
            const QFontMetrics fm(f);
            if (fm.horizontalAdvance(mText) <= room) return take(f, Qt::AlignCenter, fm.height());
        }
        const int wrap = Qt::AlignCenter | Qt::TextWordWrap;
        QFont f;
        QRect r;
        for (double k : TWO_LINES) {
            f = scaled(k);
            const QFontMetrics fm(f);
            r = fm.boundingRect(QRect(0, 0, room, 100000), wrap, mText);
            if (r.width() <= room && r.height() < 5 * fm.lineSpacing() / 2) return take(f, wrap, r.height());
        }
        // A plot narrower than two lines of the least size: as many lines as
        // its width needs.
        take(f, wrap, r.height());
    }

    QFont _base;
    bool _valid = false;
    int _fit_room = 0;
    QString _fit_text;
    QFont _fit_base;
    int _height = 0;
};

}  // namespace

QCPTextElement* set_plot_title(QCustomPlot* pw, const QString& text) {
    QCPLayoutGrid* layout = pw->plotLayout();
    if (auto* own = dynamic_cast<PlotTitle*>(layout->element(0, 0))) {
        own->setText(text);
        return own;
    }
    if (qobject_cast<QCPTextElement*>(layout->element(0, 0)))
        layout->remove(layout->element(0, 0));
    else
        layout->insertRow(0);
    QFont bold = pw->font();
    bold.setBold(true);
    auto* title = new PlotTitle(pw, text, bold);
    layout->addElement(0, 0, title);
    return title;
}

// ---- Log-axis toggle ------------------------------------------------------------------

namespace {
const char* const TOGGLE_TEXT = "Log |{sym}|";
const char* const TOGGLE_TIP =
    "Logarithmic Y axis.\n"
    "A log axis cannot show sign or zero, so the data is plotted as |value| while this is on — "
    "negative points are FOLDED UP, not dropped.\n"
    "Switch back to linear to see sign. Remembered between sessions.";
}  // namespace

LogAxisToggle::LogAxisToggle(QCustomPlot* plot_, const QString& symbol_, const QString& key_,
                             const QString& units_, bool default_log,
                             std::optional<QString> title_)
    : QObject(plot_),
      plot(plot_),
      symbol(symbol_),
      units(units_),
      key(key_),
      title(std::move(title_)) {
    checkbox = new QCheckBox(tr_fill(QString::fromUtf8(TOGGLE_TEXT), {{QStringLiteral("sym"), symbol}}));
    checkbox->setToolTip(tamso::tr(TOGGLE_TIP));
    checkbox->setChecked(_load(default_log));
    // Connected after the initial state is set, so that building a toggle
    // never writes the store.
    connect(checkbox.data(), &QCheckBox::toggled, this, &LogAxisToggle::_on_toggled);
    apply();
}

LogAxisToggle::~LogAxisToggle() {
    if (checkbox && !checkbox->parent()) delete checkbox.data();
}

bool LogAxisToggle::log() const { return checkbox && checkbox->isChecked(); }

namespace {
// A missing reading stays missing: it breaks the line on either axis and
// is never drawn as a reading at the floor.
double folded_up(double y) {
    if (std::isnan(y)) return y;
    const double m = std::fabs(y);
    return m > LOG_FLOOR ? m : LOG_FLOOR;
}

// Replaces a curve's data; a PlotCurve starts its range fold again.
void replace_data(QCPCurve* item, const QVector<double>& xs, const QVector<double>& ys) {
    if (auto* pc = qobject_cast<PlotCurve*>(item))
        pc->setData(xs, ys);
    else
        item->setData(xs, ys);
}
}  // namespace

QVector<double> LogAxisToggle::_shown(const QVector<double>& ys) const {
    if (!_folded) return ys;
    QVector<double> out;
    out.reserve(ys.size());
    for (double y : ys) out.push_back(folded_up(y));
    return out;
}

QCPCurve* LogAxisToggle::curve(const CurveOptions& options) {
    auto* c = new PlotCurve(plot->xAxis, plot->yAxis);
    if (options.pen) c->setPen(*options.pen);
    if (options.dots) c->setScatterStyle(*options.dots);
    c->setName(options.name);
    _curves.push_back(Entry{c, {}});
    return c;
}

LogAxisToggle::Entry& LogAxisToggle::_entry(QCPCurve* item) {
    if (_last < _curves.size() && _curves[_last].item == item) return _curves[_last];
    for (std::size_t k = 0; k < _curves.size(); ++k)
        if (_curves[k].item == item) {
            _last = k;
            return _curves[k];
        }
    _curves.push_back(Entry{item, {}});
    _last = _curves.size() - 1;
    return _curves.back();
}

void LogAxisToggle::Entry::note(double y) {
    if (!taken) taken = std::make_unique<Taken>();
    if (!std::isnan(y) && std::fabs(y) <= LOG_FLOOR)
        taken->floored.emplace_back(static_cast<int>(taken->negative.size()), y);
    taken->negative.push_back(y < 0);
}

void LogAxisToggle::Entry::forget() {
    // Swapped with empty ones, so that the room goes too.
    taken.reset();
}

void LogAxisToggle::set_data(QCPCurve* item, const QVector<double>& xs, const QVector<double>& ys) {
    if (!item) return;
    Entry& entry = _entry(item);
    entry.forget();
    if (_folded)
        for (double y : ys) entry.note(y);
    replace_data(item, xs, _shown(ys));
    // This fit and redraw covers any appended points waiting for theirs.
    FrameClock::instance().drop(this);
    fit_axes(plot);
    plot->replot(QCustomPlot::rpQueuedReplot);
}

void LogAxisToggle::append(QCPCurve* item, double x, double y) {
    if (!item) return;
    Entry& entry = _entry(item);
    double shown = y;
    if (_folded) {
        entry.note(y);
        shown = folded_up(y);
    }
    if (auto* pc = qobject_cast<PlotCurve*>(item))
        pc->append(x, shown);
    else
        item->addData(x, shown);
    _schedule();
}

void LogAxisToggle::read(QCPCurve* item, PointAt at, int count) {
    auto* pc = qobject_cast<PlotCurve*>(item);
    if (!pc || !at) return;
    _entry(item).forget();
    // On the log axis the curve folds each value as it reads it.
    pc->read_from(std::move(at), count, _folded ? folded_up : nullptr);
    _schedule();
}

void LogAxisToggle::grew(QCPCurve* item, int count) {
    auto* pc = qobject_cast<PlotCurve*>(item);
    if (!pc || !pc->reads()) return;
    pc->set_count(count);
    _schedule();
}

void LogAxisToggle::_refold(Entry& e, bool to_log) {
    QCPCurve* item = e.item.data();
    if (auto* pc = qobject_cast<PlotCurve*>(item); pc && pc->reads()) {
        // Read again, folded or not: nothing to keep of the points.
        pc->read_from(pc->reader(), pc->point_count(), to_log ? folded_up : nullptr);
        return;
    }
    const auto data = item->data();
    QVector<double> xs, ys;
    xs.reserve(data->size());
    ys.reserve(data->size());
    if (to_log) e.forget();
    int k = 0;
    std::size_t f = 0;
    for (auto it = data->constBegin(); it != data->constEnd(); ++it, ++k) {
        xs.push_back(it->key);
        double v = it->value;
        if (to_log) {
            e.note(v);
            v = folded_up(v);
        } else if (e.taken && f < e.taken->floored.size() && e.taken->floored[f].first == k) {
            v = e.taken->floored[f++].second;
        } else if (e.taken && static_cast<std::size_t>(k) < e.taken->negative.size() &&
                   e.taken->negative[static_cast<std::size_t>(k)]) {
            v = -v;
        }
        ys.push_back(v);
    }
    if (!to_log) e.forget();
    replace_data(item, xs, ys);
}

bool LogAxisToggle::pending() const { return FrameClock::instance().asked(this); }

void LogAxisToggle::_schedule() {
    // At the window's next frame, painted together with whatever else the
    // points in hand changed on screen.
    FrameClock::instance().ask(this, [this] { _on_frame(); });
}

void LogAxisToggle::flush() {
    if (!pending()) return;
    FrameClock::instance().drop(this);
    _on_frame();
}

void LogAxisToggle::_on_frame() {
    fit_axes(plot);
    // Drawn into the plot's buffers at once, so that the picture holds
    // exactly the points the axes were fitted to (a queued redraw would also
    // show points appended in between, beyond the axes).
    plot->replot(QCustomPlot::rpRefreshHint);
}

void LogAxisToggle::clear() {
    FrameClock::instance().drop(this);
    _curves.clear();
    _last = 0;
    plot->clearPlottables();
    plot->clearItems();
    fit_axes(plot);
    plot->replot(QCustomPlot::rpQueuedReplot);
}

std::vector<QCPCurve*> LogAxisToggle::curves() const {
    std::vector<QCPCurve*> out;
    for (const auto& e : _curves)
        if (e.item) out.push_back(e.item.data());
    return out;
}

void LogAxisToggle::_set_title(const QString& text) {
    if (_title_el)
        _title_el->setText(text);
    else
        _title_el = set_plot_title(plot, text);
}

void LogAxisToggle::apply() {
    const bool lg = log();
    const QString label = lg ? QStringLiteral("|") + symbol + QStringLiteral("|") : symbol;
    if (title) {
        QString t = *title;
        t.replace(QStringLiteral("{sym}"), label);
        _set_title(t + QStringLiteral(" (") + (lg ? QStringLiteral("log") : QStringLiteral("linear")) +
                   QStringLiteral(")"));
    }
    if (units == QLatin1String("A")) {
        sci_current_axis(plot, label);
    } else {
        plot->yAxis->setLabel(units.isEmpty() ? label : label + QStringLiteral(" (") + units + QStringLiteral(")"));
    }
    set_y_log(plot, lg);
    if (lg != _folded) {
        for (auto& e : _curves)
            if (e.item) _refold(e, lg);
        _folded = lg;
    }
    plot->replot(QCustomPlot::rpQueuedReplot);
}

void LogAxisToggle::_on_toggled(bool) {
    _save();
    apply();
    fit_axes(plot);
    plot->replot(QCustomPlot::rpQueuedReplot);
}

bool LogAxisToggle::_load(bool default_log) const { return read_plot_log(key, default_log); }

void LogAxisToggle::_save() const {
    if (checkbox) write_plot_log(key, checkbox->isChecked());
}

namespace {
// The least size of a tab's plot, in pixels.
constexpr int PLOT_MIN_W = 160;
constexpr int PLOT_MIN_H = 120;
}  // namespace

void frame_plot(QCustomPlot* pw, const QString& x_label) {
    pw->setBackground(QBrush(Qt::white));
    // The plot paints every pixel of itself: a redraw need not repaint the
    // tab behind it first.
    pw->setAttribute(Qt::WA_OpaquePaintEvent);
    const QPen grid(QColor(0, 0, 0, 77), 0);
    for (QCPAxis* ax : {pw->xAxis, pw->yAxis}) {
        ax->grid()->setVisible(true);
        ax->grid()->setPen(grid);
        ax->setBasePen(QPen(Qt::black));
        ax->setTickPen(QPen(Qt::black));
        ax->setSubTickPen(QPen(Qt::black));
        ax->setLabelColor(Qt::black);
        ax->setTickLabelColor(Qt::black);
    }
    pw->xAxis->setLabel(x_label);
    pw->legend->setVisible(false);
    // The background brush fills the whole widget before the buffers are
    // drawn over it: the widgets behind it need no painting.
    pw->setAttribute(Qt::WA_OpaquePaintEvent, true);
    // The overlay layer is a buffer of its own that every redraw clears and
    // blends over the rest; nothing is drawn on it here.
    if (QCPLayer* overlay = pw->layer(QStringLiteral("overlay"))) overlay->setMode(QCPLayer::lmLogical);
    // A redraw updates the widget: it is painted in the window's next paint,
    // with everything else that changed, from the buffers drawn now.
    pw->setPlottingHint(QCP::phImmediateRefresh, false);
    keep_plot_legible(pw);
    // A plot can be drawn legibly much smaller than its axes' labels would
    // ask for (the tick count follows its size): it never holds the window
    // wider or taller than the screen.
    pw->setMinimumSize(PLOT_MIN_W, PLOT_MIN_H);
}

}  // namespace tamso
