// The window's one shared log panel.
#pragma once

#include <QGroupBox>
#include <QPushButton>
#include <QString>
#include <QTextEdit>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "gui/panels/ui.hpp"

namespace tamso {

// ---- Log panel ---------------------------------------------------------------------------

// The window's one shared log. Every writer uses append(); a message is
// shown exactly as given (markup characters, line breaks, runs of spaces),
// in a colour of the log vocabulary or the default colour.
class LogPanel : public QGroupBox {
    Q_OBJECT
public:
    // What append() forwards to: (message, colour; empty for none).
    using AppendFn = std::function<void(const QString& msg, const QString& color)>;
    // An interposer sees each call and passes it on to `kept`, the append
    // that was in place when it was put in front.
    using Interposer = std::function<void(const QString& msg, const QString& color, const AppendFn& kept)>;

    explicit LogPanel(QWidget* parent = nullptr);

    void append(const QString& msg, const QString& color = QString());

    // Puts an interposer in front of append() on this panel; returns its id.
    std::uint64_t interpose(Interposer fn);
    // Withdraws the interposer only while it is the one in place; true when
    // it was withdrawn.
    bool withdraw(std::uint64_t id);

    QTextEdit* text;
    QPushButton* btn_clear;
    QPushButton* btn_pop_err;

private:
    void _append_own(const QString& msg, const QString& color);

    struct Layer {
        Interposer fn;
        AppendFn kept;
        std::uint64_t kept_id;
    };
    AppendFn _current;
    std::uint64_t _current_id = 0;
    std::uint64_t _next_id = 1;
    std::map<std::uint64_t, Layer> _layers;
};

}  // namespace tamso
