#include "gui/base/plot_curve.hpp"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tamso {

namespace {

bool finite_point(const QPointF& p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }

// Fills rects (device-aligned, in the painter's coordinates) with the opaque
// colour by filling them into an image of their extent, with a painter of
// its own, and drawing that image once; false, having drawn nothing, where the picture could then
// differ from the painter's own fills (not plain 32-bit pixels, a transform
// other than a whole-pixel shift, a blend other than source-over, some
// opacity). The raster engine fills a rectangle row by row, each row one
// pass through its span blending, and a dense curve's bars are a few pixels
// wide and hundreds tall: in the plot's own paint buffer that costs some
// 100 ns a row, 15 ms a redraw of a curve whose columns each span the plot,
// where the same fills on a plain image and one blend of it take well under
// one. Opaque pixels over source-over come out exactly as the fills would
// leave them, and the transparent rest leaves the picture as it was.
bool fill_opaque_rects_as_image(QPainter* painter, const std::vector<QRect>& rects, const QColor& colour) {
    if (rects.empty()) return true;
    const QPaintEngine* engine = painter->paintEngine();
    const QPaintDevice* device = painter->device();
    if (!engine || engine->type() != QPaintEngine::Raster || !device || device->devicePixelRatioF() != 1.0)
        return false;
    if (device->devType() == QInternal::Image) {
        const QImage::Format f = static_cast<const QImage*>(device)->format();
        if (f != QImage::Format_ARGB32_Premultiplied && f != QImage::Format_ARGB32 && f != QImage::Format_RGB32)
            return false;
    } else if (device->devType() != QInternal::Pixmap || device->depth() != 32) {
        // A raster pixmap of 32 bits is one of those three formats.
        return false;
    }
    if (colour.alpha() != 255 || painter->opacity() != 1.0 ||
        painter->compositionMode() != QPainter::CompositionMode_SourceOver)
        return false;
    const QTransform xf = painter->deviceTransform();
    if (xf.type() > QTransform::TxTranslate || xf.dx() != std::round(xf.dx()) || xf.dy() != std::round(xf.dy()))
        return false;
    const QPoint shift(static_cast<int>(xf.dx()), static_cast<int>(xf.dy()));
    QRect box;
    for (const QRect& r : rects) box |= r;
    // Only what can show: the device and the clip (the clip itself still
    // applies to the image as it would to the fills).
    box &= QRect(QPoint(0, 0), QSize(device->width(), device->height())).translated(-shift);
    if (painter->hasClipping()) box &= painter->clipBoundingRect().toAlignedRect();
    if (box.isEmpty()) return true;
    QImage image(box.size(), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return false;
    image.fill(Qt::transparent);
    {
        // A painter of its own on a plain image fills spans at memory speed.
        QPainter fill(&image);
        for (const QRect& whole : rects) fill.fillRect((whole & box).translated(-box.topLeft()), colour);
    }
    painter->drawImage(box.topLeft(), image);
    return true;
}

// A dense curve (vertices thinned to each pixel column's first, extremes and
// last) painted as one solid bar a column: from the column's lowest vertex
// to its highest, reaching back to the last vertex of the column before it
// when that is the next column over, so the bars join as the line would,
// and widened by half the pen every way, as far as the pen's stroke would
// reach. A jump of more than one column is a stroke of its own. Stroking
// thousands of wide, smoothed segments costs the rasteriser milliseconds a
// redraw; filling a bar a column costs a fraction of that, and where
// vertices lie two or more a pixel the ink is the same.
// The painter comes with the curve's pen and smoothing, for the jumps.
void draw_column_bars(QCPPainter* painter, const QVector<QPointF>& thin, bool horizontal) {
    const QPen pen = painter->pen();
    const double half = std::max(1.0, pen.widthF()) / 2;
    const int reach = static_cast<int>(std::lround(half - 0.5));
    auto along = [horizontal](const QPointF& p) { return horizontal ? p.x() : p.y(); };
    auto across = [horizontal](const QPointF& p) { return horizontal ? p.y() : p.x(); };
    // Bars as (column, from, to) along and across, in whole pixels: the
    // raster engine fills those as plain spans.
    struct Bar {
        int col0, col1, from, to;
    };
    std::vector<Bar> bars;
    bars.reserve(static_cast<std::size_t>(thin.size() / 2 + 1));
    QVector<QLineF> jumps;
    std::size_t run_start = 0;
    bool joined = false;
    QPointF prev_last;
    double prev_col = 0;
    const int n = thin.size();
    int i = 0;
    while (i < n) {
        if (!finite_point(thin[i])) {
            joined = false;
            ++i;
            continue;
        }
        const double c = std::floor(along(thin[i]));
        double lo = across(thin[i]), hi = lo;
        int j = i;
        while (j + 1 < n && finite_point(thin[j + 1]) && std::floor(along(thin[j + 1])) == c) {
            ++j;
            lo = std::min(lo, across(thin[j]));
            hi = std::max(hi, across(thin[j]));
        }
        if (joined && std::fabs(c - prev_col) <= 1) {
            lo = std::min(lo, across(prev_last));
            hi = std::max(hi, across(prev_last));
        } else {
            if (joined) jumps.push_back(QLineF(prev_last, thin[i]));
            run_start = bars.size();
        }
        const int from = static_cast<int>(std::lround(lo - half));
        const int to = std::max(from + 1, static_cast<int>(std::lround(hi + half)));
        // Neighbours of the same extent are one wider bar: a long curve
        // fills column after column from the bottom to the top of its span,
        // and the raster engine fills a bar row by row.
        if (bars.size() > run_start && bars.back().col1 == static_cast<int>(c) && bars.back().from == from &&
            bars.back().to == to)
            bars.back().col1 = static_cast<int>(c) + 1;
        else
            bars.push_back({static_cast<int>(c), static_cast<int>(c) + 1, from, to});
        prev_last = thin[j];
        prev_col = c;
        joined = true;
        i = j + 1;
    }
    if (!jumps.isEmpty()) painter->drawLines(jumps);
    std::vector<QRect> rects;
    rects.reserve(bars.size());
    for (const Bar& b : bars) {
        const int c0 = b.col0 - reach, n_cols = b.col1 - b.col0 + 2 * reach;
        rects.push_back(horizontal ? QRect(c0, b.from, n_cols, b.to - b.from) : QRect(b.from, c0, b.to - b.from, n_cols));
    }
    painter->save();
    painter->setAntialiasing(false);
    const QColor colour = pen.color();
    if (!fill_opaque_rects_as_image(painter, rects, colour)) {
        // One plain colour fill a bar: the raster engine's span fill, where a
        // brushed rectangle would go through its general path filler.
        for (const QRect& r : rects) painter->fillRect(r, colour);
    }
    painter->restore();
}

}  // namespace

QVector<QPointF> PlotCurve::thin_to_pixels(const QVector<QPointF>& lines, bool horizontal) {
    const int n = lines.size();
    QVector<QPointF> out;
    out.reserve(std::min(n, 4096));
    auto col = [horizontal](const QPointF& p) { return std::floor(horizontal ? p.x() : p.y()); };
    auto across = [horizontal](const QPointF& p) { return horizontal ? p.y() : p.x(); };
    int i = 0;
    while (i < n) {
        const QPointF& first = lines[i];
        if (!finite_point(first)) {
            out.push_back(first);
            ++i;
            continue;
        }
        const double c = col(first);
        int lo = i, hi = i, j = i;
        while (j + 1 < n && finite_point(lines[j + 1]) && col(lines[j + 1]) == c) {
            ++j;
            if (across(lines[j]) < across(lines[lo])) lo = j;
            if (across(lines[j]) > across(lines[hi])) hi = j;
        }
        // first, the two extremes in the order they came, last; each once
        const int a = std::min(lo, hi), b = std::max(lo, hi);
        out.push_back(first);
        if (a != i) out.push_back(lines[a]);
        if (b != i && b != a) out.push_back(lines[b]);
        if (j != i && j != a && j != b) out.push_back(lines[j]);
        i = j + 1;
    }
    return out;
}

bool PlotCurve::_block_lines(QVector<QPointF>& out) const {
    QCPAxis* ka = keyAxis();
    QCPAxis* va = valueAxis();
    if (!ka || !va || ka->orientation() != Qt::Horizontal) return false;
    _catch_up();
    if (!_all_finite || _leaves.empty()) return false;
    // Wholly inside the axes: then every point is drawn where it lies.
    const Fold& k = _keys[QCP::sdBoth];
    const Fold& v = _values[QCP::sdBoth];
    if (!(k.lower && k.upper && v.lower && v.upper)) return false;
    if (!ka->range().contains(k.range.lower) || !ka->range().contains(k.range.upper) ||
        !va->range().contains(v.range.lower) || !va->range().contains(v.range.upper))
        return false;
    _sum_up();
    out.clear();
    out.reserve(std::min(point_count(), 8 * ka->axisRect()->width() + 4 * LEAF));
    Run run;
    _emit(_levels.size(), 0, run, out);
    _end_run(run, out);
    return true;
}

PlotCurve::Block PlotCurve::_node(std::size_t l, std::size_t j) const {
    if (l > 0) return _levels[l - 1][j];
    const Picks f = _picks(j);
    return _leaf_node(f, point(f.kmin), point(f.kmax));
}

PlotCurve::Block PlotCurve::_leaf_node(const Picks& f, const CurvePoint& at_kmin, const CurvePoint& at_kmax) const {
    auto value = [&](int i) { return i == f.kmin ? at_kmin.value : i == f.kmax ? at_kmax.value : point(i).value; };
    return {at_kmin.key, at_kmax.key, value(f.vmin), value(f.vmax), f.vmin, f.vmax};
}

void PlotCurve::_sum_up() const {
    for (std::size_t l = 1; l <= _levels.size() + 1; ++l) {
        if (_level_size(l - 1) <= 1) {
            // The level below is the top.
            _levels.resize(l - 1);
            return;
        }
        if (l > _levels.size()) _levels.emplace_back();
        const std::size_t below = _level_size(l - 1);
        std::vector<Block>& level = _levels[l - 1];
        const std::size_t want = (below + FAN - 1) / FAN;
        // The last node may have been short: it is summed again.
        std::size_t j = level.empty() ? 0 : level.size() - 1;
        level.resize(want);
        for (; j < want; ++j) {
            const std::size_t c0 = j * FAN, c1 = std::min(below, c0 + FAN);
            Block b = _node(l - 1, c0);
            for (std::size_t c = c0 + 1; c < c1; ++c) {
                const Block x = _node(l - 1, c);
                b.kmin = std::min(b.kmin, x.kmin);
                b.kmax = std::max(b.kmax, x.kmax);
                if (x.vlo < b.vlo) {
                    b.vlo = x.vlo;
                    b.vmin = x.vmin;
                }
                if (x.vhi > b.vhi) {
                    b.vhi = x.vhi;
                    b.vmax = x.vmax;
                }
            }
            level[j] = b;
        }
    }
}

void PlotCurve::_join(Run& run, double col, const Block& b, int first, int last, QVector<QPointF>& out) const {
    if (run.open && run.col == col) {
        run.last = last;
        if (b.vlo < run.b.vlo) {
            run.b.vlo = b.vlo;
            run.b.vmin = b.vmin;
        }
        if (b.vhi > run.b.vhi) {
            run.b.vhi = b.vhi;
            run.b.vmax = b.vmax;
        }
        return;
    }
    _end_run(run, out);
    run = {true, col, b, first, last};
}

void PlotCurve::_emit(std::size_t l, std::size_t j, Run& run, QVector<QPointF>& out) const {
    QCPAxis* ka = keyAxis();
    std::size_t span = LEAF;
    for (std::size_t k = 0; k < l; ++k) span *= FAN;
    const int n = point_count();
    const int first = static_cast<int>(j * span);
    const int last = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), first + span)) - 1;
    if (l == 0) {
        // A leaf's values are read only where it lies in one column; across
        // columns its points go one by one.
        const Picks f = _picks(j);
        const CurvePoint at_kmin = point(f.kmin), at_kmax = point(f.kmax);
        const double col = std::floor(ka->coordToPixel(at_kmin.key));
        if (col == std::floor(ka->coordToPixel(at_kmax.key))) {
            _join(run, col, _leaf_node(f, at_kmin, at_kmax), first, last, out);
            return;
        }
        // Each point a node of its own, joined to the run of its column as
        // the thinning would join it: only what it keeps becomes a pixel.
        for (int i = first; i <= last; ++i) {
            const CurvePoint p = point(i);
            _join(run, std::floor(ka->coordToPixel(p.key)), Block{p.key, p.key, p.value, p.value, i, i}, i, i, out);
        }
        return;
    }
    const Block& b = _levels[l - 1][j];
    const double col = std::floor(ka->coordToPixel(b.kmin));
    if (col == std::floor(ka->coordToPixel(b.kmax))) {
        // One column: joined to the run of whole nodes before it when that
        // lies in the same column, as the thinning would join them.
        _join(run, col, b, first, last, out);
        return;
    }
    const std::size_t c1 = std::min(_level_size(l - 1), (j + 1) * FAN);
    for (std::size_t c = j * FAN; c < c1; ++c) _emit(l - 1, c, run, out);
}

void PlotCurve::_end_run(Run& run, QVector<QPointF>& out) const {
    if (!run.open) return;
    run.open = false;
    // What the thinning keeps of the run's points: the first, the two
    // extremes in the order they came, the last (the value axis maps the
    // lowest and highest value to the two extreme pixels, whichever way up
    // it is).
    auto pixel = [&](int i) {
        const CurvePoint p = point(i);
        return coordsToPixels(p.key, p.value);
    };
    const int first = run.first, last = run.last;
    const int a = std::min(run.b.vmin, run.b.vmax), c = std::max(run.b.vmin, run.b.vmax);
    out.push_back(pixel(first));
    if (a != first) out.push_back(pixel(a));
    if (c != first && c != a) out.push_back(pixel(c));
    if (last != first && last != a && last != c) out.push_back(pixel(last));
}

void PlotCurve::draw(QCPPainter* painter) {
    const bool plain = mLineStyle == lsLine && mScatterStyle.isNone() && selection().isEmpty() &&
                       (mBrush.style() == Qt::NoBrush || mBrush.color().alpha() == 0) &&
                       !painter->modes().testFlag(QCPPainter::pmVectorized) &&
                       point_count() > THIN_FROM;
    QVector<QPointF> lines;
    if (!plain || !_block_lines(lines)) {
        if (reads())
            _draw_read(painter);
        else
            QCPCurve::draw(painter);
        return;
    }
    painter->setPen(mPen);
    painter->setBrush(Qt::NoBrush);
    drawCurveLine(painter, lines);
}

void PlotCurve::drawCurveLine(QCPPainter* painter, const QVector<QPointF>& lines) const {
    // Vector output (a PDF) has no pixels to thin to: every point goes in.
    if (painter->modes().testFlag(QCPPainter::pmVectorized)) {
        QCPCurve::drawCurveLine(painter, lines);
        return;
    }
    const bool horizontal = !keyAxis() || keyAxis()->orientation() == Qt::Horizontal;
    const QVector<QPointF> thin = thin_to_pixels(lines, horizontal);
    // How many pixels the curve itself spans across its columns: one curve
    // of many that share an axis spans only its own part of it.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const QPointF& p : thin) {
        const double at = horizontal ? p.x() : p.y();
        if (!std::isfinite(at)) continue;
        lo = std::min(lo, at);
        hi = std::max(hi, at);
    }
    const double span_px = hi >= lo ? hi - lo : 0.0;
    // A curve of two vertices or more per pixel across is filled in as a
    // bar a column (a solid pen), or else drawn as separate segments:
    // joining thousands of wide segments is what makes a long curve slow,
    // and where vertices lie that close the pen covers the joins. A wide pen
    // over more than JOIN_MAX vertices is drawn as segments too:
    // joined, a line that turns back and forth across the plot (a noisy
    // reading, autoscaled) costs the rasteriser every crossing on every pixel
    // row, a tenth of a second for 500 points, against a few milliseconds as
    // segments. A short, sparse or thin curve keeps its proper joins.
    constexpr int JOIN_MAX = 64;
    const bool wide = painter->pen().widthF() > 1.0;
    if (lineStyle() == lsNone || (thin.size() < 2 * span_px && (!wide || thin.size() <= JOIN_MAX))) {
        QCPCurve::drawCurveLine(painter, thin);
        return;
    }
    const QPen& pen = painter->pen();
    if (thin.size() >= 2 * span_px && pen.style() == Qt::SolidLine && pen.color().alpha() == 255 &&
        pen.brush().style() == Qt::SolidPattern) {
        applyDefaultAntialiasingHint(painter);
        draw_column_bars(painter, thin, horizontal);
        return;
    }
    QVector<QLineF> segments;
    segments.reserve(thin.size());
    for (int i = 1; i < thin.size(); ++i)
        if (finite_point(thin[i - 1]) && finite_point(thin[i])) segments.push_back(QLineF(thin[i - 1], thin[i]));
    applyDefaultAntialiasingHint(painter);
    painter->drawLines(segments);
}

PlotCurve::PlotCurve(QCPAxis* key_axis, QCPAxis* value_axis) : QCPCurve(key_axis, value_axis) {}

void PlotCurve::setData(const QVector<double>& keys, const QVector<double>& values) {
    _at = nullptr;
    _map = nullptr;
    _count = 0;
    mDataContainer->clear();
    mDataContainer->squeeze();
    QCPCurve::setData(keys, values);
    _restart();
}

void PlotCurve::append(double key, double value) {
    if (reads()) {
        // A point of its own ends the reading: the curve holds its points again.
        QVector<double> keys, values;
        keys.reserve(_count + 1);
        values.reserve(_count + 1);
        for (int i = 0; i < _count; ++i) {
            const CurvePoint p = point(i);
            keys.push_back(p.key);
            values.push_back(p.value);
        }
        keys.push_back(key);
        values.push_back(value);
        setData(keys, values);
        return;
    }
    QCPCurve::addData(key, value);
}

void PlotCurve::read_from(PointAt at, int count, ValueMap map) {
    mDataContainer->clear();
    mDataContainer->squeeze();
    _at = std::move(at);
    _map = _at ? map : nullptr;
    _count = _at ? std::max(0, count) : 0;
    _restart();
}

void PlotCurve::set_count(int count) {
    if (!reads()) return;
    _count = std::max(0, count);
}

int PlotCurve::point_count() const { return reads() ? _count : mDataContainer->size(); }

CurvePoint PlotCurve::point(int i) const {
    if (reads()) {
        CurvePoint p = _at(i);
        if (_map) p.value = _map(p.value);
        return p;
    }
    const auto it = mDataContainer->constBegin() + i;
    return {it->key, it->value};
}

void PlotCurve::_restart() const {
    _folded = 0;
    _keys = {};
    _values = {};
    _leaves.clear();
    _levels.clear();
    _all_finite = true;
}

namespace {

// The part of the segment a-b inside r (Liang and Barsky's clipping), or
// false when none of it is.
bool clip_segment(const QRectF& r, QPointF& a, QPointF& b) {
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    double t0 = 0, t1 = 1;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x() - r.left(), r.right() - a.x(), a.y() - r.top(), r.bottom() - a.y()};
    for (int k = 0; k < 4; ++k) {
        if (p[k] == 0) {
            if (q[k] < 0) return false;
            continue;
        }
        const double t = q[k] / p[k];
        if (p[k] < 0) {
            if (t > t1) return false;
            t0 = std::max(t0, t);
        } else {
            if (t < t0) return false;
            t1 = std::min(t1, t);
        }
    }
    const QPointF from = a;
    a = QPointF(from.x() + t0 * dx, from.y() + t0 * dy);
    b = QPointF(from.x() + t1 * dx, from.y() + t1 * dy);
    return true;
}

}  // namespace

void PlotCurve::_draw_read(QCPPainter* painter) const {
    QCPAxis* ka = keyAxis();
    QCPAxis* va = valueAxis();
    if (!ka || !va) return;
    const int n = point_count();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double pen_w = std::max(1.0, mPen.widthF());
    const double dot = mScatterStyle.isNone() ? 0.0 : mScatterStyle.size();
    // What can show, with room for the pen and a marker beyond the frame.
    const double reach = pen_w + dot + 2;
    const QRectF shown = QRectF(ka->axisRect()->rect()).adjusted(-reach, -reach, reach, reach);
    const QPointF gap(nan, nan);
    QVector<QPointF> lines;
    QVector<QPointF> dots;
    // Points alone between gaps, when they get a dot of their own.
    QVector<QPointF> lone;
    const bool mark_lone = lone_dot > 0 && dot == 0 && mLineStyle != lsNone;
    bool lone_open = false;  // the last point was finite and came after a gap
    QPointF lone_at;
    bool have_prev = false;
    QPointF prev;
    for (int i = 0; i < n; ++i) {
        const CurvePoint p = point(i);
        if (!std::isfinite(p.key) || !std::isfinite(p.value)) {
            // A missing reading breaks the line.
            if (!lines.isEmpty() && finite_point(lines.back())) lines.push_back(gap);
            if (lone_open && shown.contains(lone_at)) lone.push_back(lone_at);
            lone_open = false;
            have_prev = false;
            continue;
        }
        const QPointF px = coordsToPixels(p.key, p.value);
        if (mark_lone) {
            lone_open = !have_prev;
            lone_at = px;
        }
        if (dot > 0 && shown.contains(px)) dots.push_back(px);
        if (!have_prev) {
            if (shown.contains(px)) {
                if (!lines.isEmpty() && finite_point(lines.back())) lines.push_back(gap);
                lines.push_back(px);
            }
            prev = px;
            have_prev = true;
            continue;
        }
        QPointF a = prev, b = px;
        prev = px;
        if (!clip_segment(shown, a, b)) continue;
        // A segment that enters from outside starts a new stretch unless it
        // goes on from where the line left off.
        if (lines.isEmpty() || !finite_point(lines.back()) || lines.back() != a) {
            if (!lines.isEmpty() && finite_point(lines.back())) lines.push_back(gap);
            lines.push_back(a);
        }
        lines.push_back(b);
    }
    if (mLineStyle != lsNone && !lines.isEmpty()) {
        applyDefaultAntialiasingHint(painter);
        painter->setPen(mPen);
        painter->setBrush(Qt::NoBrush);
        drawCurveLine(painter, lines);
    }
    if (!dots.isEmpty()) {
        applyScattersAntialiasingHint(painter);
        mScatterStyle.applyTo(painter, mPen);
        for (const QPointF& d : dots) mScatterStyle.drawShape(painter, d);
    }
    if (lone_open && shown.contains(lone_at)) lone.push_back(lone_at);
    if (!lone.isEmpty()) {
        const QCPScatterStyle mark(QCPScatterStyle::ssCircle, mPen, QBrush(mPen.color()), lone_dot);
        applyScattersAntialiasingHint(painter);
        mark.applyTo(painter, mPen);
        for (const QPointF& d : lone) mark.drawShape(painter, d);
    }
}

void PlotCurve::_catch_up() const {
    const int n = point_count();
    if (n < _folded) _restart();
    // The widget's own range search, one point at a time: the same tests in
    // the same order, so the result is the one it would find.
    auto fold = [](Fold& f, double lo, double hi, bool take_lo, bool take_hi) {
        if ((lo < f.range.lower || !f.lower) && take_lo) {
            f.range.lower = lo;
            f.lower = true;
        }
        if ((hi > f.range.upper || !f.upper) && take_hi) {
            f.range.upper = hi;
            f.upper = true;
        }
    };
    for (int idx = _folded; idx < n; ++idx) {
        const CurvePoint p = point(idx);
        const double k = p.key;
        const double v = p.value;
        if (!std::isfinite(k) || !std::isfinite(v)) _all_finite = false;
        const int place = idx % LEAF;
        if (place == 0) {
            _leaves.push_back({});
            _open = {k, k, v, v};
        } else {
            Leaf& b = _leaves.back();
            if (k < _open.kmin) {
                _open.kmin = k;
                b.set(Leaf::KMIN, place);
            }
            if (_open.kmax < k) {
                _open.kmax = k;
                b.set(Leaf::KMAX, place);
            }
            if (v < _open.vlo) {
                _open.vlo = v;
                b.set(Leaf::VMIN, place);
            }
            if (v > _open.vhi) {
                _open.vhi = v;
                b.set(Leaf::VMAX, place);
            }
        }
        if (!std::isnan(v)) {
            fold(_keys[QCP::sdBoth], k, k, true, true);
            fold(_keys[QCP::sdNegative], k, k, k < 0, k < 0);
            fold(_keys[QCP::sdPositive], k, k, k > 0, k > 0);
            fold(_values[QCP::sdBoth], v, v, true, true);
            fold(_values[QCP::sdNegative], v, v, v < 0, v < 0);
            fold(_values[QCP::sdPositive], v, v, v > 0, v > 0);
        }
    }
    _folded = n;
}

QCPRange PlotCurve::getKeyRange(bool& foundRange, QCP::SignDomain inSignDomain) const {
    if (point_count() == 0) {
        foundRange = false;
        return QCPRange();
    }
    _catch_up();
    const Fold& f = _keys[inSignDomain];
    foundRange = f.lower && f.upper;
    return f.range;
}

QCPRange PlotCurve::getValueRange(bool& foundRange, QCP::SignDomain inSignDomain,
                                  const QCPRange& inKeyRange) const {
    if (inKeyRange != QCPRange() && !reads()) return QCPCurve::getValueRange(foundRange, inSignDomain, inKeyRange);
    if (inKeyRange != QCPRange()) {
        // The values of the points whose keys lie in the range, by the
        // widget's own rule for a sign domain.
        QCPRange r;
        bool lower = false, upper = false;
        for (int i = 0; i < point_count(); ++i) {
            const CurvePoint p = point(i);
            if (std::isnan(p.value) || p.key < inKeyRange.lower || p.key > inKeyRange.upper) continue;
            if (inSignDomain == QCP::sdNegative && !(p.value < 0)) continue;
            if (inSignDomain == QCP::sdPositive && !(p.value > 0)) continue;
            if (p.value < r.lower || !lower) {
                r.lower = p.value;
                lower = true;
            }
            if (p.value > r.upper || !upper) {
                r.upper = p.value;
                upper = true;
            }
        }
        foundRange = lower && upper;
        return r;
    }
    if (point_count() == 0) {
        foundRange = false;
        return QCPRange();
    }
    _catch_up();
    const Fold& f = _values[inSignDomain];
    foundRange = f.lower && f.upper;
    return f.range;
}

}  // namespace tamso
