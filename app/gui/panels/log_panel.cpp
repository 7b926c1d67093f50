/*
 * Builds the log box and puts messages in it through a replaceable chain of functions. append()
 * calls whatever _current holds: at first the panel's own writer, later the newest interposer,
 * which is handed the function it displaced and decides whether to pass the message on.
 * interpose() and withdraw() work as a stack, with _layers holding what each step displaced and
 * _current_id naming the top.
 */
#include "gui/panels/log_panel.hpp"

#include <QHBoxLayout>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>


#include "gui/base/i18n.hpp"

namespace tamso {

namespace {
using panel_parts::named;
using panel_parts::plain_label;
using panel_parts::qs;
}  // namespace

// ---- Log panel ---------------------------------------------------------------------------

LogPanel::LogPanel(QWidget* parent) : QGroupBox(tamso::tr("Log"), parent) {
    auto* lay = new QVBoxLayout(this);
    text = named(new QTextEdit(this), "text");
    text->setReadOnly(true);
    text->setAcceptRichText(false);
    text->setStyleSheet(QStringLiteral("font-family: monospace; font-size: 9pt;"));
    lay->addWidget(text);
    auto* row = new QHBoxLayout;
    btn_clear = named(new QPushButton(tamso::tr("Clear log"), this), "btn_clear");
    btn_pop_err = named(new QPushButton(tamso::tr("Pop error"), this), "btn_pop_err");
    btn_pop_err->setToolTip(tamso::tr("Pop the next error from the instrument queue (:SYST:ERR?)."));
    row->addWidget(btn_clear);
    row->addWidget(btn_pop_err);
    row->addStretch();
    lay->addLayout(row);
    connect(btn_clear, &QPushButton::clicked, text, &QTextEdit::clear);
    _current = [this](const QString& m, const QString& c) { _append_own(m, c); };
}

void LogPanel::append(const QString& msg, const QString& color) { _current(msg, color); }

std::uint64_t LogPanel::interpose(Interposer fn) {
    const std::uint64_t id = _next_id++;
    // The displaced function and its id are saved before the next lines overwrite them; withdraw()
    // puts both back.
    _layers[id] = Layer{std::move(fn), _current, _current_id};
    _current = [this, id](const QString& m, const QString& c) {
        const Layer& layer = _layers.at(id);
        layer.fn(m, c, layer.kept);
    };
    _current_id = id;
    return id;
}

bool LogPanel::withdraw(std::uint64_t id) {
    // Id 0 stands for the panel's own writer, which can't be withdrawn. With 1 and 2 stacked,
    // withdraw(1) gives false until withdraw(2) has put 1 back on top.
    if (id == 0 || id != _current_id) return false;
    auto it = _layers.find(id);
    _current = it->second.kept;
    _current_id = it->second.kept_id;
    _layers.erase(it);
    return true;
}

void LogPanel::_append_own(const QString& msg, const QString& color) {
    QScrollBar* bar = text->verticalScrollBar();
    // Read before the insertion raises the maximum; a reader who has scrolled up is then left
    // where they are.
    const bool at_bottom = bar->value() >= bar->maximum();
    QTextCursor cur(text->document());
    cur.movePosition(QTextCursor::End);
    QTextCharFormat fmt;
    if (!color.isEmpty()) fmt.setForeground(QColor(color));
    if (!text->document()->isEmpty()) cur.insertBlock(QTextBlockFormat(), fmt);
    else cur.setBlockCharFormat(fmt);
    // Inserted as text, never parsed: "<", "&" and runs of spaces stay as
    // they are; each line break starts a new line in the same colour.
    QString body = msg;
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QStringList lines = body.split(QLatin1Char('\n'));
    for (int k = 0; k < lines.size(); ++k) {
        if (k > 0) cur.insertBlock(QTextBlockFormat(), fmt);
        cur.insertText(lines[k], fmt);
    }
    if (at_bottom) bar->setValue(bar->maximum());
}

}  // namespace tamso
