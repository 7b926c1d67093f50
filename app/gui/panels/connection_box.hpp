// The connection box: the port list, Connect and Disconnect, the
// identification, the line frequency, and the calibration and zero controls.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include "gui/panels/ui.hpp"

namespace tamso {

// ---- Connection box ----------------------------------------------------------------------

class ConnectionBox : public QGroupBox {
    Q_OBJECT
public:
    explicit ConnectionBox(QWidget* parent = nullptr);

    // The Cal NPLC field's value: 0.01 to 100 as entered, else 25.0.
    double cal_nplc() const;
    // Shows the instrument's mains frequency (60 selects "60 Hz", anything
    // else "50 Hz") without emitting line_freq_changed.
    void set_line_freq_display(int hz);
    void set_line_freq_enabled(bool enabled);
    // Refills the port list, keeping the previous selection when still listed.
    void set_ports(const QStringList& port_list);
    // An identification reply of five fields on two lines; fewer fields unchanged.
    static QString _idn_two_lines(const QString& idn_text);
    void _pin_button_widths();
    void set_connected(const QString& idn_text);
    void set_disconnected();
    void set_cal_status(const QString& text, const QString& color = QStringLiteral("gray"));
    void set_cal_button_enabled(bool enabled);
    void set_zero_button(const QString& label, bool enabled);

    bool connected() const { return _connected; }
    bool widths_pinned() const { return _widths_pinned; }

    QComboBox* cb_port;
    QPushButton* btn_refresh;
    QPushButton* btn_connect;
    QComboBox* cb_lfr;
    QLabel* lbl_idn;
    QPushButton* btn_cal;
    QLineEdit* le_cal_nplc;
    QLabel* lbl_cal;
    QLabel* lbl_zero;

signals:
    void connect_clicked(const QString& port);
    void disconnect_clicked();
    void refresh_clicked();
    void calibrate_clicked();
    void line_freq_changed(int hz);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _on_connect_clicked();

    bool _connected = false;
    bool _widths_pinned = false;
};

}  // namespace tamso
