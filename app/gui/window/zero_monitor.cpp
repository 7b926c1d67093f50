/*
 * Plots zero readings over time, one curve per channel, and reports how the run ended. A sample is
 * appended to its channel's time and value vectors, which are copied whole into that channel's
 * graph. When a run converges, a dashed line marks the level of each channel that has readings,
 * and the dialog closes itself after a delay unless a re-zero failed. A restart empties curves and
 * marks and raises the run number that a pending close compares against. It belongs between two
 * runs, because finishing adds marks without removing earlier ones.
 */
#include "gui/window/zero_monitor.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <limits>
#include <numeric>

#include <qcustomplot.h>

#include "core/num_text.hpp"
#include "driver/smu_driver.hpp"
#include "gui/base/i18n.hpp"
#include "gui/base/plot_style.hpp"
#include "gui/base/plot_ticks.hpp"

namespace tamso {

namespace {

const char* const WAITING = "Waiting for the first reading…";
// The settled message in on_finished spells this green out again in its style sheet, so the two
// change together.
const char* const MARK_COLOR = "#0a6b2a";
// The legend's distance from the plot's top and right edges, in pixels.
constexpr int LEGEND_INSET = 8;

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

ZeroMonitor::ZeroMonitor(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tamso::tr("Zero convergence"));
    setModal(false);
    // This replaces the whole set of flags, so the close button has to be named here. Qt hides a
    // visible window when its flags change, hence the call before the first show.
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint);
    resize(460, 320);

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(8, 8, 8, 8);
    lay->setSpacing(6);

    plot = new QCustomPlot(this);
    plot->setObjectName(QStringLiteral("plot"));
    plot->setBackground(Qt::white);
    for (QCPAxis* axis : {plot->xAxis, plot->yAxis}) {
        // The pen comes back as a copy, so the fainter colour takes effect only once it is set on
        // the grid again.
        QPen grid = axis->grid()->pen();
        QColor c = grid.color();
        c.setAlphaF(0.25);
        grid.setColor(c);
        axis->grid()->setPen(grid);
        axis->grid()->setVisible(true);
    }
    plot->xAxis->setLabel(QStringLiteral("Elapsed (s)"));
    plot->yAxis->setLabel(QStringLiteral("Zero (nA)"));
    // The legend inside the plot's top right corner, LEGEND_INSET pixels in
    // from the right edge and down from the top: the plot keeps the window's
    // whole height for its curves.
    plot->legend->setVisible(true);
    QCPLayoutInset* inset = plot->axisRect()->insetLayout();
    // Element 0 is the legend, which the plot places in this layout itself. The alignment below
    // counts only for a border-aligned element.
    inset->setInsetPlacement(0, QCPLayoutInset::ipBorderAligned);
    inset->setInsetAlignment(0, Qt::AlignRight | Qt::AlignTop);
    // (The widget puts a right-aligned inset one pixel past the right edge
    // of its room: the right margin is one more to make up for it.)
    inset->setMargins(QMargins(LEGEND_INSET, LEGEND_INSET, LEGEND_INSET + 1, LEGEND_INSET));
    plot->legend->setMargins(QMargins(4, 2, 4, 2));
    keep_plot_legible(plot);
    lay->addWidget(plot, 1);

    lbl = new QLabel(tamso::tr(WAITING), this);
    lbl->setObjectName(QStringLiteral("lbl"));
    lbl->setTextFormat(Qt::PlainText);
    lbl->setWordWrap(true);
    lay->addWidget(lbl, 0);

    lbl_warn = new QLabel(this);
    lbl_warn->setObjectName(QStringLiteral("lbl_warn"));
    lbl_warn->setTextFormat(Qt::PlainText);
    lbl_warn->setWordWrap(true);
    lbl_warn->setStyleSheet(QStringLiteral("color: orange;"));
    lbl_warn->hide();
    lay->addWidget(lbl_warn, 0);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    btn_close = new QPushButton(tamso::tr("Close"), this);
    btn_close->setObjectName(QStringLiteral("btn_close"));
    connect(btn_close, &QPushButton::clicked, this, &QDialog::close);
    row->addWidget(btn_close);
    lay->addLayout(row);
}

// An unknown channel gets a shared empty vector, so the reference stays valid after the call. A
// known one gets the live vector, which later samples grow and restart empties.
const std::vector<double>& ZeroMonitor::times(int ch) const {
    static const std::vector<double> none;
    auto it = _t.find(ch);
    return it == _t.end() ? none : it->second;
}

const std::vector<double>& ZeroMonitor::zeros(int ch) const {
    static const std::vector<double> none;
    auto it = _y.find(ch);
    return it == _y.end() ? none : it->second;
}

QCPGraph* ZeroMonitor::curve(int ch) const {
    auto it = _curves.find(ch);
    return it == _curves.end() ? nullptr : it->second;
}

void ZeroMonitor::restart() {
    ++_run;
    // removeItem also deletes the item, so the pointers left in _marks are dead until the list is
    // cleared.
    for (QCPAbstractItem* item : _marks) plot->removeItem(item);
    _marks.clear();
    _mark_levels.clear();
    // Channels stay registered: their graphs, pens and legend entries survive, and on_sample finds
    // them again instead of adding second ones.
    for (int ch : _order) {
        _t[ch].clear();
        _y[ch].clear();
        _curves[ch]->data()->clear();
    }
    lbl->setText(tamso::tr(WAITING));
    lbl->setStyleSheet(QString());
    lbl_warn->clear();
    lbl_warn->hide();
    plot->replot();
}

void ZeroMonitor::on_sample(const ZeroSample& s) {
    QStringList parts;
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
        const ZeroSampleChannel& e = s.channels[i];
        const int ch = e.ch;
        // A channel is registered the first time it appears, even without a reading. Its pen
        // follows its position in that sample and stays the same if later samples order the
        // channels differently.
        if (!_curves.count(ch)) {
            _t[ch] = {};
            _y[ch] = {};
            QCPGraph* g = plot->addGraph();
            g->setPen(curve_pen(static_cast<int>(i)));
            g->setLineStyle(QCPGraph::lsLine);
            g->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssNone));
            g->setName(q(ch_name(ch)));
            _curves[ch] = g;
            _order.push_back(ch);
        }
        if (!e.zero_nA) continue;
        _t[ch].push_back(s.elapsed);
        _y[ch].push_back(*e.zero_nA);
        // The final true promises that times are already in ascending order, so elapsed must not
        // go backwards within a run.
        _curves[ch]->setData(QVector<double>(_t[ch].begin(), _t[ch].end()),
                             QVector<double>(_y[ch].begin(), _y[ch].end()), true);
        const double err = e.drift_err;
        const QString rate = err == std::numeric_limits<double>::infinity()
                                 ? tamso::tr("fitting…")
                                 : q(fmt_fixed(e.drift_per_min, 2, true) + "±" + fmt_fixed(err, 2) + " nA/min");
        const char* pattern = e.settled ? "{ch} {zero:+.3f} nA  drift {rate}  settled" : "{ch} {zero:+.3f} nA  drift {rate}";
        parts << tr_fill(pattern, {{"ch", q(ch_name(ch))}, {"zero", *e.zero_nA}, {"rate", rate}});
    }
    const QString head = tr_fill("{t:.0f} s · pass {n}", {{"t", s.elapsed}, {"n", s.iteration}});
    // One line, its parts four blanks apart; the label wraps it where the
    // window is too narrow.
    const QString gap(4, QLatin1Char(' '));
    lbl->setText(head + gap + parts.join(gap));
    fit_axes(plot);
    plot->replot();
}

void ZeroMonitor::on_finished(const ZeroResult& result) {
    if (!result.converged) {
        // A missing or empty reason counts as a timeout. A reason without a message of its own is
        // shown as it stands.
        std::string reason = result.fail_reason.value_or("");
        if (reason.empty()) reason = "timeout";
        const QString why = tamso::tr(q(fail_message(reason).value_or(reason)));
        lbl->setText(tr_fill("Not settled — {why} The last zero stays in use.", {{"why", why}}));
        lbl->setStyleSheet(QStringLiteral("color: #c60;"));
        return;
    }
    const QColor green(MARK_COLOR);
    for (int ch : _order) {
        const auto& ys = _y[ch];
        // Without readings there is no mark, even if the result holds a level, and the mean below
        // never divides by zero.
        if (ys.empty()) continue;
        // The mean of the whole run is only the fallback. Readings of 1, 2 and 6 give 3, but a
        // settled level of 5.9 for this channel replaces it.
        double level = std::accumulate(ys.begin(), ys.end(), 0.0) / static_cast<double>(ys.size());
        for (const auto& [k, v] : result.settled_nA)
            if (k == ch) level = v;
        auto* line = new QCPItemStraightLine(plot);
        // The line runs endlessly through both points, so equal heights make it horizontal and any
        // two different x values would do.
        line->point1->setCoords(0, level);
        line->point2->setCoords(1, level);
        QPen pen(green, 2);
        pen.setStyle(Qt::DashLine);
        line->setPen(pen);
        line->setSelectable(false);
        auto* text = new QCPItemText(plot);
        // The label's x is a share of the plot's width and its y a data value: it stays 5% in from
        // the left while following its level when the axes change.
        text->position->setTypeX(QCPItemPosition::ptAxisRectRatio);
        text->position->setTypeY(QCPItemPosition::ptPlotCoords);
        text->position->setCoords(0.05, level);
        text->setPositionAlignment(Qt::AlignLeft | Qt::AlignBottom);
        text->setColor(green);
        text->setSelectable(false);
        text->setText(q(ch_name(ch) + " zero " + fmt_fixed(level, 3, true) + " nA"));
        _marks.push_back(line);
        _marks.push_back(text);
        _mark_levels.push_back(level);
    }
    const std::int64_t n = result.n_averaged != 0 ? result.n_averaged : result.iterations;
    lbl->setText(tr_fill("Settled after {t:g} s. The zero is the mean of the last {n} readings, captured with one "
                         "re-zero — this is what every reading is referenced to.",
                         {{"t", result.duration_s}, {"n", n}}));
    lbl->setStyleSheet(QStringLiteral("color: #0a6b2a;"));
    plot->replot();

    // A re-zero that applied nothing is named, and the window stays up so
    // that it can be read: that channel was not captured.
    const auto failed = rezero_failures(result);
    if (!failed.empty()) {
        QStringList lines;
        for (const auto& [ch, why] : failed)
            lines << tr_fill(q(rezero_failure_template()), {{"ch", q(ch_name(ch))}, {"why", q(why)}});
        lbl_warn->setText(lines.join('\n'));
        lbl_warn->show();
        return;
    }
    _close_when_read(_run);
}

// The timer keeps the run number it was started with. If run 3 schedules a close and a restart
// makes it 4, the window stays open. With the dialog as context, the call is dropped if the dialog
// is destroyed first.
void ZeroMonitor::_close_when_read(int run) {
    QTimer::singleShot(auto_close_ms, this, [this, run] { _close_if_still(run); });
}

void ZeroMonitor::_close_if_still(int run) {
    if (_run == run) close();
}

}  // namespace tamso
