/*
 * Records what is appended to a log panel and picks lines out of it afterwards. The constructor
 * puts a callback in the panel that stores each line in a State shared with the tap, then forwards
 * it. red(), notable() and saved() scan that State, which stays readable after remove().
 */
#include "gui/remote/remote_log_tap.hpp"

#include <QRegularExpression>

#include "gui/panels/ui.hpp"

namespace tamso::remote_runner {

LogTap::LogTap(LogPanel* panel) : _panel(panel), _state(std::make_shared<State>()) {
    _id = _panel->interpose(
        [state = _state](const QString& msg, const QString& color, const LogPanel::AppendFn& kept) {
            // Recorded before it is shown: a panel that fails still leaves the line here.
            if (state->recording) state->lines.emplace_back(msg, color);
            kept(msg, color);
        });
}

LogTap::~LogTap() { remove(); }

void LogTap::remove() {
    // The flag also marks the tap as already taken off, so the destructor after an explicit
    // remove() does not withdraw a second time.
    if (!_state->recording) return;
    _state->recording = false;
    _panel->withdraw(_id);
}

const std::vector<LogTap::Line>& LogTap::lines() const { return _state->lines; }

std::vector<QString> LogTap::red() const {
    std::vector<QString> out;
    for (const auto& [msg, color] : _state->lines)
        if (color == QLatin1String("red")) out.push_back(msg);
    return out;
}

std::vector<QString> LogTap::notable() const {
    std::vector<QString> out;
    for (const auto& [msg, color] : _state->lines)
        if (color == QLatin1String("red") || color == QLatin1String("orange")) out.push_back(msg);
    // With 23 matches the oldest 3 go and the newest 20 stay in arrival order.
    if (out.size() > LOG_KEPT) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(LOG_KEPT));
    return out;
}

std::vector<QString> LogTap::saved() const {
    static const QRegularExpression pulse_count(QStringLiteral("\\s+\\(\\d+ pulses\\)$"));
    static const QString prefix = QStringLiteral("Saved: ");
    std::vector<QString> out;
    for (const auto& line : _state->lines) {
        if (!line.first.startsWith(prefix)) continue;
        QString path = line.first.mid(prefix.size()).trimmed();
        path.replace(pulse_count, QString());
        out.push_back(path);
    }
    return out;
}

}  // namespace tamso::remote_runner
