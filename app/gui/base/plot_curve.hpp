// The curve item of the tabs' plots: drawn thinned to what the pixels can
// show, with the ranges of its data kept as points arrive.
#pragma once

#include <QPointF>
#include <QVector>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <qcustomplot.h>

namespace tamso {

// One point of a curve: where it lies along the key axis and the value axis.
struct CurvePoint {
    double key = 0;
    double value = 0;
};
// The i-th point of a curve that reads its points from where they are kept
// (a tab's own rows) instead of holding a copy: called on the thread that
// draws, for i below the count the curve was given.
using PointAt = std::function<CurvePoint(int)>;
// What a reading curve does to each value it reads (the log axis's fold),
// or null: nothing.
using ValueMap = double (*)(double);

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
    PlotCurve(QCPAxis* key_axis, QCPAxis* value_axis);

    // The thinning, on pixel coordinates; columns run along x when
    // horizontal is true, else along y. Points that are not finite pass
    // unchanged and end a run (they break the line).
    static QVector<QPointF> thin_to_pixels(const QVector<QPointF>& lines, bool horizontal = true);

    // Replaces the data (the folded ranges start again). The room the old
    // data held is given back, so that a long run's curve is not kept
    // beside the next run's.
    void setData(const QVector<double>& keys, const QVector<double>& values);
    // One point after the last, without touching the others.
    void append(double key, double value);

    // From now on the curve reads its first `count` points through `at`
    // and holds none itself (its own data is given back): a long run's
    // points then stand in memory once, in the rows they were kept in, and
    // the curve adds only its summaries. Everything it draws, and the ranges
    // it spans, come from `at`; selection and fills are not drawn for it.
    // setData() makes it hold its points again. Each value read passes
    // through `map` where one is given: a plain function, not a second
    // reader around the first, since a redraw reads points by the thousand.
    void read_from(PointAt at, int count = 0, ValueMap map = nullptr);
    // Where the curve reads its points (null: it holds them), as read,
    // before the map.
    const PointAt& reader() const { return _at; }
    // The points `at` can give now: more as the rows grow (a smaller count
    // starts the summaries again).
    void set_count(int count);
    bool reads() const { return static_cast<bool>(_at); }
    // Whether the plot's legibility rule gave this curve a marker for being
    // a lone point (kept here, not as an object property, which would cost
    // each of a run's many curves a property store).
    bool lone_marker = false;
    // Above 0: a reading curve without markers draws each point that stands
    // alone between its gaps (a line of one point, which has no line to
    // draw) as a dot of this size in its pen's colour, as the legibility
    // rule marks a curve that is one point. For curves that draw many short
    // lines, one a cycle or sweep, separated by gaps.
    double lone_dot = 0;
    // The curve's points, however it has them.
    int point_count() const;
    CurvePoint point(int i) const;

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
    // Where the points are read from, when the curve does not hold them.
    PointAt _at;
    ValueMap _map = nullptr;
    int _count = 0;
    // Forgets the summaries and the ranges.
    void _restart() const;
    // A reading curve drawn without the summaries: every point, clipped to
    // what can show, as lines and markers.
    void _draw_read(QCPPainter* painter) const;

    // Curves of more points than this are thinned through the summaries.
    static constexpr int THIN_FROM = 256;
    // The tree: level 0 sums up LEAF consecutive points a node, every level
    // above FAN consecutive nodes of the one below (the last node of a level
    // may be short); the top level has a single node.
    static constexpr int LEAF = 8;
    static constexpr int FAN = 4;
    // A leaf names its points by their places in its own stretch of points,
    // four bits each (their values are the curve's own, read when needed),
    // so a long curve's leaves cost a quarter of a byte a point, and a leaf
    // that a pixel column's edge cuts is read through in a few points; the
    // nodes above keep their values, which a redraw reads for nodes far
    // apart.
    struct Leaf {
        std::uint16_t places = 0;  // the first lowest and highest key, then value, from the low bits up
        enum Pick { KMIN = 0, KMAX = 1, VMIN = 2, VMAX = 3 };
        int at(Pick p) const { return (places >> (4 * p)) & 0xF; }
        void set(Pick p, int place) {
            places = static_cast<std::uint16_t>((places & ~(0xF << (4 * p))) | (place << (4 * p)));
        }
    };
    static_assert(LEAF <= 16, "a leaf's places are four bits");
    // The indexes leaf j names.
    struct Picks {
        int kmin, kmax, vmin, vmax;
    };
    Picks _picks(std::size_t j) const {
        const Leaf& f = _leaves[j];
        const int first = static_cast<int>(j) * LEAF;
        return {first + f.at(Leaf::KMIN), first + f.at(Leaf::KMAX), first + f.at(Leaf::VMIN), first + f.at(Leaf::VMAX)};
    }
    struct Block {
        double kmin = 0, kmax = 0;
        double vlo = 0, vhi = 0;  // the lowest and highest value
        int vmin = 0, vmax = 0;   // indexes of the first lowest and first highest value
    };
    mutable std::vector<Leaf> _leaves;
    // Level l above the leaves is _levels[l - 1].
    mutable std::vector<std::vector<Block>> _levels;
    std::size_t _level_size(std::size_t l) const { return l == 0 ? _leaves.size() : _levels[l - 1].size(); }
    Block _node(std::size_t l, std::size_t j) const;
    // The node of leaf f, its points of lowest and highest key already read
    // (its values read only where they are other points).
    Block _leaf_node(const Picks& f, const CurvePoint& at_kmin, const CurvePoint& at_kmax) const;
    // The extremes of the last leaf while points are still folded into it.
    struct Open {
        double kmin = 0, kmax = 0, vlo = 0, vhi = 0;
    };
    mutable Open _open;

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
    // Joins node b (the points first .. last, all in pixel column col) to
    // the open run when that lies in the same column, else ends the run and
    // opens one with b.
    void _join(Run& run, double col, const Block& b, int first, int last, QVector<QPointF>& out) const;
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

}  // namespace tamso
