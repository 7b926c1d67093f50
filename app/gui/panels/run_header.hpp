// The run header with the showing tab's Run and Abort, and the greyed save box.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include "gui/panels/ui.hpp"

namespace tamso {

// ---- Run header and disabled save box ------------------------------------------------------

class RunHeader : public QGroupBox {
    Q_OBJECT
public:
    static constexpr int _WIDTH = 140;
    static constexpr int _BTN_H = 44;
    static constexpr int _FONT_BUMP = 3;

    explicit RunHeader(QWidget* parent = nullptr);

    void set_state(bool run_enabled, bool abort_enabled, const QString& target = QStringLiteral("—"));

    QLabel* lbl_target;
    QPushButton* btn_run;
    QPushButton* btn_abort;

signals:
    void run_clicked();
    void abort_clicked();
};

// The greyed Save box that the header shows for a tab that records nothing.
QGroupBox* make_disabled_save_box();

}  // namespace tamso
