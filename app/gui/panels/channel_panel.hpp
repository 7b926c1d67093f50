// The per-channel manual control panel.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <utility>

#include "gui/panels/ui.hpp"

namespace tamso {

// ---- Channel panel -------------------------------------------------------------------------

// Manual control of one channel (the Debug tab builds two). Every Apply
// press is parsed and either emitted as a value or refused through
// input_rejected.
class ChannelPanel : public QGroupBox {
    Q_OBJECT
public:
    static const std::array<std::pair<const char*, std::optional<double>>, 5> RANGE_OPTIONS;

    explicit ChannelPanel(const QString& title = QStringLiteral("Channel"), QWidget* parent = nullptr);

    void set_enabled(bool enabled);
    void lock_settings_for_outp_on(bool locked);
    void update_readout(std::optional<double> v_mon, std::optional<double> i);
    static QString _format_current(double i) { return format_current(i); }

    QLineEdit* le_v;
    QPushButton* btn_set_v;
    QLineEdit* le_cc;
    QPushButton* btn_set_cc;
    QLineEdit* le_cc_neg;
    QPushButton* btn_set_cc_neg;
    QComboBox* cb_range;
    QPushButton* btn_set_range;
    QLineEdit* le_nplc;
    QPushButton* btn_set_nplc;
    QCheckBox* cb_outp;
    QLabel* lbl_vmon;
    QLabel* lbl_i;
    QPushButton* btn_read;
    QCheckBox* cb_auto;

signals:
    void set_v_clicked(double volts);
    void set_cc_clicked(double amps);
    void set_cc_neg_clicked(double amps);
    void set_range_clicked(std::optional<double> range_a);
    void set_nplc_clicked(double nplc);
    void outp_toggled(bool on);
    void read_clicked();
    void auto_read_toggled(bool on);
    void input_rejected(const QString& message);

private:
    void _emit_v();
    void _emit_cc();
    void _emit_cc_neg();
    void _emit_range();
    void _emit_nplc();
    // Runs parse; a value error goes out as input_rejected, true otherwise.
    bool _accepted(const std::function<void()>& parse);
};

}  // namespace tamso
