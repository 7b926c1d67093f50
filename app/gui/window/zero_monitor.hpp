// The zero monitor: a small non-modal window that shows each channel's zero
// settling live (zero in nA against the time since the run began), a status
// line, and at the end either a dashed mark at each captured zero or the
// reason the zero did not settle. Readiness is a question of the curve's
// shape, so the window shows the shape rather than a stopwatch.
//
// After a settled run it closes itself AUTO_CLOSE_MS later, unless a new run
// restarted it meanwhile; after a run that did not settle it stays up, since
// the plot is then the diagnosis. It sends nothing to the instrument and
// writes nothing to the log. One window serves every run of the main window.
#pragma once

#include <QDialog>
#include <QString>

#include <map>
#include <vector>

#include "engines/zero_convergence.hpp"

class QCustomPlot;
class QCPGraph;
class QCPAbstractItem;
class QLabel;
class QPushButton;

namespace tamso {

inline constexpr int AUTO_CLOSE_MS = 2500;

class ZeroMonitor : public QDialog {
    Q_OBJECT
public:
    explicit ZeroMonitor(QWidget* parent = nullptr);

    QCustomPlot* plot;
    QLabel* lbl;
    // Channels whose re-zero applied nothing (shown in orange; empty otherwise).
    QLabel* lbl_warn;
    QPushButton* btn_close;
    // The delay of the auto-close (tests shorten it).
    int auto_close_ms = AUTO_CLOSE_MS;

    // Clears the window for a new run; a pending auto-close no longer applies.
    void restart();
    void on_sample(const tamso::ZeroSample& s);
    void on_finished(const tamso::ZeroResult& result);

    // For inspection: the run counter, the points of a channel in this run,
    // the channels in the order first seen, and the levels of the marks drawn.
    int run_number() const { return _run; }
    const std::vector<double>& times(int ch) const;
    const std::vector<double>& zeros(int ch) const;
    std::vector<int> channels() const { return _order; }
    QCPGraph* curve(int ch) const;
    std::vector<double> mark_levels() const { return _mark_levels; }
    std::size_t mark_items() const { return _marks.size(); }

    void _close_when_read(int run);
    void _close_if_still(int run);

private:
    int _run = 0;
    std::vector<int> _order;
    std::map<int, std::vector<double>> _t;
    std::map<int, std::vector<double>> _y;
    std::map<int, QCPGraph*> _curves;
    std::vector<QCPAbstractItem*> _marks;
    std::vector<double> _mark_levels;
};

}  // namespace tamso
