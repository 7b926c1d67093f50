/*
 * Lays out the target caption with the Run and Abort buttons, and builds a greyed save form. The
 * header starts nothing itself: clicks leave as run_clicked and abort_clicked, and its owner
 * answers by calling set_state() with what may be pressed and which target to name. The save form
 * is a lone widget with no signals connected.
 */
#include "gui/panels/run_header.hpp"

#include <QFontMetrics>
#include <QFrame>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScrollBar>
#include <QShowEvent>
#include <QSizePolicy>
#include <QStyle>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "driver/input_check.hpp"
#include "framework/ambient.hpp"
#include "gui/base/frame_gate.hpp"
#include "gui/base/i18n.hpp"

namespace tamso {

namespace {
using panel_parts::named;
using panel_parts::plain_label;
using panel_parts::qs;
}  // namespace

// ---- Run header and disabled save box ------------------------------------------------------

RunHeader::RunHeader(QWidget* parent) : QGroupBox(tamso::tr("Measurement"), parent) {
    lbl_target = named(plain_label(QStringLiteral("—"), this), "lbl_target");
    lbl_target->setStyleSheet(QStringLiteral("color: #555;"));
    lbl_target->setFont(_bigger(lbl_target->font(), _FONT_BUMP));
    lbl_target->setAlignment(Qt::AlignCenter);
    btn_run = named(new QPushButton(tamso::tr("Run"), this), "btn_run");
    btn_run->setMinimumHeight(_BTN_H);
    btn_run->setFont(_bigger(btn_run->font(), _FONT_BUMP));
    btn_run->setToolTip(tamso::tr("Start the measurement on the tab now showing."));
    btn_abort = named(new QPushButton(tamso::tr("Abort"), this), "btn_abort");
    btn_abort->setMinimumHeight(_BTN_H);
    btn_abort->setFont(_bigger(btn_abort->font(), _FONT_BUMP));
    btn_abort->setToolTip(tamso::tr("Stop the running measurement.\nThe worker checks for this between points, then always "
                             "turns every output OFF on its way out."));
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(8, 4, 8, 6);
    lay->setSpacing(6);
    // Equal stretches above and below keep the caption and buttons in the vertical middle.
    lay->addStretch(1);
    lay->addWidget(lbl_target);
    lay->addWidget(btn_run);
    lay->addWidget(btn_abort);
    lay->addStretch(1);
    setMinimumWidth(_WIDTH);
    // Comes after the widgets exist, since set_state() uses all three; until the owner calls it
    // again both buttons are off and the caption is a dash.
    set_state(false, false);
    connect(btn_run, &QPushButton::clicked, this, [this] { emit run_clicked(); });
    connect(btn_abort, &QPushButton::clicked, this, [this] { emit abort_clicked(); });
}

void RunHeader::set_state(bool run_enabled, bool abort_enabled, const QString& target) {
    btn_run->setEnabled(run_enabled);
    btn_abort->setEnabled(abort_enabled);
    const QFontMetrics fm(lbl_target->font());
    // Cut to the width at the time of the call, less 24 pixels and never under 60: at 140 wide the
    // text gets 116. The tooltip keeps the full target.
    lbl_target->setText(fm.elidedText(target, Qt::ElideRight, std::max(60, width() - 24)));
    lbl_target->setToolTip(target);
    QFont f = btn_abort->font();
    // Bold and red appear only while Abort can be pressed. Starting from the button's own font
    // keeps the larger size set in the constructor.
    f.setBold(abort_enabled);
    btn_abort->setFont(f);
    btn_abort->setStyleSheet(abort_enabled ? QStringLiteral("color: #b00000;") : QString());
}

QGroupBox* make_disabled_save_box() {
    auto* box = new QGroupBox(tamso::tr("Save"));
    auto* grid = new QGridLayout(box);
    grid->addWidget(new QLabel(tamso::tr("Directory:"), box), 0, 0);
    auto* dir = new QLineEdit(box);
    dir->setPlaceholderText(tamso::tr("— Debug does not record data —"));
    grid->addWidget(dir, 0, 1);
    grid->addWidget(new QPushButton(tamso::tr("Browse..."), box), 0, 2);
    grid->addWidget(new QLabel(tamso::tr("Filename base:"), box), 1, 0);
    grid->addWidget(new QLineEdit(box), 1, 1, 1, 2);
    auto* autosave = new QCheckBox(tamso::tr("Auto-save on completion"), box);
    autosave->setChecked(false);
    grid->addWidget(autosave, 2, 0, 1, 3);
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 0);
    // Disabling the box disables its children with it, so none needs its own call.
    box->setEnabled(false);
    return box;
}

}  // namespace tamso
