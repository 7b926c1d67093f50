// The live status panel: both channels' readings, states and source, and the
// temperature.
#pragma once

#include <QCheckBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QString>

#include <array>
#include <map>
#include <optional>
#include <utility>

#include "gui/panels/ui.hpp"

namespace tamso {

// ---- Live status panel ---------------------------------------------------------------------

// A label's style sheet set only when it differs from the one it has:
// setting one re-polishes the label (parsing, fonts, layout) even when it
// is the same text.
void restyle(QLabel* label, const QString& css);

class LiveStatusPanel : public QGroupBox {
    Q_OBJECT
public:
    static const QString NA;
    static const std::map<QString, QString> _STATE_COLOR;
    static const QString _LABEL_COLOR;

    explicit LiveStatusPanel(std::pair<QString, QString> names = {QStringLiteral("Ch. A"), QStringLiteral("Ch. B")},
                             QWidget* parent = nullptr);

    void set_values(int idx, std::optional<double> v_set, std::optional<double> v_mon, std::optional<double> i,
                    const QString& state_text = QString(), const QString& kind = QStringLiteral("ok"));
    void set_state(int idx, const QString& text, const QString& kind = QStringLiteral("idle"));
    // No text: the translated "not connected".
    void blank(const std::optional<QString>& text = std::nullopt, const QString& kind = QStringLiteral("idle"));
    void set_source(const QString& text);
    void set_temperature(std::optional<double> temp_c, std::optional<double> ref_c = std::nullopt,
                         const QString& since = QStringLiteral("connect"));
    static QString _format_volts(double v);

    std::pair<QString, QString> _names;
    std::array<QLabel*, 2> lbl_vset{};
    std::array<QLabel*, 2> lbl_v{};
    std::array<QLabel*, 2> lbl_i{};
    std::array<QLabel*, 2> lbl_state{};
    QCheckBox* cb_poll;
    QLabel* lbl_temp;
    QLabel* lbl_source;
    QString _value_css;

private:
    // One channel's readout as last asked for.
    struct Readout {
        std::optional<double> v_set, v_mon, i;
        QString text;
        QString kind;
    };
    // Room beside a value's text in its label.
    static constexpr int VALUE_PAD = 6;
    void _apply_value_font();
    // Fixes a value label's size: at least `least` wide, and wide and tall
    // enough for what it shows now.
    static void _fix_value_size(QLabel* label, int least);
    // Shows text in a value label, widening the label when the text needs more room.
    static void _fit_value(QLabel* label, const QString& text);
    static QString _color_of(const QString& kind);
    // Takes a channel's new readout: a change of its state line shows at
    // once, new numbers at most once a screen frame.
    void _ask(int idx, Readout r);
    void _show(int idx);
    void _on_frame();

    std::array<Readout, 2> _asked;
    std::array<bool, 2> _pending{false, false};
    std::array<QElapsedTimer, 2> _shown_at;
};

}  // namespace tamso
