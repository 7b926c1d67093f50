/*
 * Builds a dialog that starts and stops the remote server and shows how a client can connect to
 * it. The address, port and optional caps chosen in the widgets are handed to the server when
 * toggle() starts it. The server's own running state is the single source of truth: toggle() acts
 * on it, and _sync() then redraws the widgets from it. While the server runs, the settings are
 * greyed and the connection group with URL, token and command is visible.
 */
#include "gui/remote/remote_dialog.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QVBoxLayout>

#include <optional>

#include "driver/smu_driver.hpp"
#include "gui/base/i18n.hpp"
#include "gui/remote/remote_window.hpp"
#include "remote/remote_server.hpp"

namespace tamso {

namespace {

// Serves both as the address selected at first and as the one value for which the network notice
// stays hidden.
constexpr char LOOPBACK[] = "127.0.0.1";

// Hands back the same pointer with its concrete type, so a widget can be created, named and
// assigned in one expression.
template <class W>
W* named(W* w, const char* name) {
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

}  // namespace

// The token goes inside the quoted header argument, so the shell passes "Authorization: Bearer"
// and the token as one argument.
QString claude_code_command(const QString& url, const QString& token) {
    return QStringLiteral("claude mcp add --transport http tamso ") + url + QStringLiteral(" --header \"Authorization: Bearer ") +
           token + QStringLiteral("\"");
}

RemoteDialog::RemoteDialog(QWidget* parent, RemoteServer& server) : QDialog(parent), srv(server) {
    setWindowTitle(tamso::tr("Remote control"));
    setMinimumWidth(560);
    auto* lay = new QVBoxLayout(this);

    lbl_state = named(new QLabel, "lbl_state");
    lbl_state->setWordWrap(true);
    lbl_state->setTextFormat(Qt::RichText);
    lay->addWidget(lbl_state);

    auto* gb_listen = new QGroupBox(tamso::tr("Listen on"));
    auto* listen = new QFormLayout(gb_listen);
    cb_host = named(new QComboBox, "cb_host");
    for (const auto& addr : local_ipv4()) cb_host->addItem(QString::fromStdString(addr));
    // A LAN address is the operator's explicit choice: this PC only at start.
    cb_host->setCurrentIndex(cb_host->findText(QString::fromLatin1(LOOPBACK)));
    cb_host->setToolTip(
        tamso::tr("The address students' laptops reach this PC on. 127.0.0.1 is this PC only."));
    listen->addRow(tamso::tr("Address:"), cb_host);
    sb_port = named(new QSpinBox, "sb_port");
    sb_port->setRange(1024, 65535);
    sb_port->setValue(DEFAULT_PORT);
    listen->addRow(tamso::tr("Port:"), sb_port);
    lbl_lan = named(new QLabel, "lbl_lan");
    lbl_lan->setWordWrap(true);
    lbl_lan->setStyleSheet(QStringLiteral("color: #c60;"));
    lbl_lan->setText(tamso::tr(
        "This address is on the network: remote control uses plain HTTP, so the token and every request travel "
        "unencrypted on that network."));
    listen->addRow(lbl_lan);
    lay->addWidget(gb_listen);

    auto* gb_lim = new QGroupBox(tamso::tr("Limits for remote runs (below the instrument's)"));
    auto* lim = new QFormLayout(gb_lim);
    cb_lim_v = named(new QCheckBox(tamso::tr("Max |V|")), "cb_lim_v");
    sb_lim_v = named(new QDoubleSpinBox, "sb_lim_v");
    // The range is set before the value because a spin box clamps a new value to the range it has
    // at that moment.
    sb_lim_v->setRange(0.1, V_OUT_MAX);
    sb_lim_v->setValue(5.0);
    sb_lim_v->setSuffix(QStringLiteral(" V"));
    lim->addRow(cb_lim_v, sb_lim_v);
    cb_lim_i = named(new QCheckBox(tamso::tr("Max compliance")), "cb_lim_i");
    sb_lim_i = named(new QDoubleSpinBox, "sb_lim_i");
    sb_lim_i->setDecimals(3);  // before the range, so the minimum stays 0.001
    // The field works in mA while ICC_MAX is scaled by 1000 to fit it; limits() divides by 1000 on
    // the way back.
    sb_lim_i->setRange(0.001, ICC_MAX * 1000.0);
    sb_lim_i->setValue(1.0);
    sb_lim_i->setSuffix(QStringLiteral(" mA"));
    lim->addRow(cb_lim_i, sb_lim_i);
    lay->addWidget(gb_lim);

    btn_toggle = named(new QPushButton, "btn_toggle");
    connect(btn_toggle, &QPushButton::clicked, this, [this] { toggle(); });
    lay->addWidget(btn_toggle);

    gb_conn = named(new QGroupBox(tamso::tr("Connect from Claude Code (on the laptop)")), "gb_conn");
    auto* conn = new QVBoxLayout(gb_conn);
    auto* url_row = new QHBoxLayout;
    url_row->addWidget(new QLabel(QStringLiteral("URL:")));
    le_url = named(new QLineEdit, "le_url");
    le_url->setReadOnly(true);
    url_row->addWidget(le_url);
    conn->addLayout(url_row);
    auto* token_row = new QHBoxLayout;
    token_row->addWidget(new QLabel(tamso::tr("Token:")));
    le_token = named(new QLineEdit, "le_token");
    le_token->setReadOnly(true);
    token_row->addWidget(le_token);
    conn->addLayout(token_row);
    txt_cmd = named(new QPlainTextEdit, "txt_cmd");
    txt_cmd->setReadOnly(true);
    txt_cmd->setMaximumHeight(60);
    conn->addWidget(txt_cmd);
    btn_copy = named(new QPushButton(tamso::tr("Copy command")), "btn_copy");
    connect(btn_copy, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(txt_cmd->toPlainText()); });
    conn->addWidget(btn_copy);
    auto* warn = new QLabel(
        tamso::tr("Anyone with this token can run measurements on this bench while remote control is on."));
    warn->setWordWrap(true);
    conn->addWidget(warn);
    lay->addWidget(gb_conn);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    // Close only rejects the dialog. Nothing on this path stops the server, so a running one is
    // left as it is.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    lay->addWidget(buttons);

    // Connected after the list was filled and the first address chosen, so that choice does not
    // reach the lambda; the call below sets the initial visibility by hand.
    connect(cb_host, &QComboBox::currentTextChanged, this,
            [this](const QString& host) { lbl_lan->setVisible(host != QLatin1String(LOOPBACK)); });
    lbl_lan->setVisible(cb_host->currentText() != QLatin1String(LOOPBACK));

    // A replaceable callable rather than a direct call, so the modal message box can be swapped
    // out; toggle() reports a failed start through it.
    show_warning = [this](const QString& title, const QString& text) { QMessageBox::warning(this, title, text); };
    // The server may already be running when the dialog is built, so the first display is taken
    // from it too.
    _sync();
}

// An unticked box yields an empty optional, meaning no cap from this dialog, whatever its spin box
// shows. With compliance ticked at the initial 1.0 mA, amps becomes 0.001.
LabLimits RemoteDialog::limits() const {
    std::optional<double> volts, amps;
    if (cb_lim_v->isChecked()) volts = sb_lim_v->value();
    if (cb_lim_i->isChecked()) amps = sb_lim_i->value() / 1000.0;
    // The spin boxes' ranges keep both caps finite and positive.
    return LabLimits(volts, amps);
}

void RemoteDialog::toggle() {
    if (srv.running()) {
        srv.stop();
    } else {
        try {
            // The widgets are read only here, at the start; a changed limit takes effect through
            // turning the server off and on again.
            srv.start(cb_host->currentText().toStdString(), sb_port->value(), limits());
        } catch (const std::exception& e) {
            show_warning(tamso::tr("Remote control"), QString::fromStdString(e.what()));
        }
    }
    // Runs after a stop, a start and a failed start alike, so the display follows what the server
    // reports, not what was asked for.
    _sync();
    // The cast gives null for a missing parent or one of another type, and the banner update is
    // then skipped.
    if (auto* win = dynamic_cast<RemoteWindow*>(parent())) win->_sync_remote_banner();
}

void RemoteDialog::_sync() {
    const bool on = srv.running();
    // The list type is spelled out because the widgets have different pointer types, from which no
    // common element type could be deduced.
    for (QWidget* w : std::initializer_list<QWidget*>{cb_host, sb_port, cb_lim_v, sb_lim_v, cb_lim_i, sb_lim_i})
        w->setEnabled(!on);
    btn_toggle->setText(on ? tamso::tr("Turn off") : tamso::tr("Turn on"));
    gb_conn->setVisible(on);
    if (on) {
        // URL and token come from the running server, not from the input fields.
        const QString url = QString::fromStdString(srv.url());
        const QString token = QString::fromStdString(srv.token());
        lbl_state->setText(tr_fill(QStringLiteral("<b>On</b> at {url}"), {{"url", url}}));
        le_url->setText(url);
        le_token->setText(token);
        txt_cmd->setPlainText(claude_code_command(url, token));
    } else {
        lbl_state->setText(tamso::tr(
            "<b>Off.</b> Turning it on lets a Claude on another computer run measurements on this bench. Every remote "
            "run is shown here and saved on this PC; Abort works as usual."));
    }
}

}  // namespace tamso
