// The Remote control dialog: where the operator switches the remote endpoint
// on and off, sets the caps for remote runs, and reads what a client needs
// to connect (the URL, the token of this Turn on and a ready-made command).
// A dialog is never reused: each opening reads the server's state afresh.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QString>

#include <functional>

#include "remote/remote_tools.hpp"

namespace tamso {

class RemoteServer;

// The command a Claude Code user runs on the laptop to register the endpoint.
QString claude_code_command(const QString& url, const QString& token);

class RemoteDialog : public QDialog {
    Q_OBJECT
public:
    RemoteDialog(QWidget* parent, RemoteServer& server);

    // The caps the next Turn on hands to the server.
    LabLimits limits() const;
    // Turns the endpoint off when it runs, else on.
    void toggle();
    // Brings every widget in line with the server's state.
    void _sync();

    // Tests: the warning box of a failed start (title, text).
    std::function<void(const QString& title, const QString& text)> show_warning;

    RemoteServer& srv;
    QLabel* lbl_state = nullptr;
    QComboBox* cb_host = nullptr;
    QSpinBox* sb_port = nullptr;
    QCheckBox* cb_lim_v = nullptr;
    QDoubleSpinBox* sb_lim_v = nullptr;
    QCheckBox* cb_lim_i = nullptr;
    QDoubleSpinBox* sb_lim_i = nullptr;
    QPushButton* btn_toggle = nullptr;
    QGroupBox* gb_conn = nullptr;
    QLineEdit* le_url = nullptr;
    QLineEdit* le_token = nullptr;
    QPlainTextEdit* txt_cmd = nullptr;
    QPushButton* btn_copy = nullptr;
    QLabel* lbl_lan = nullptr;
};

}  // namespace tamso
