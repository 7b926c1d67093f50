// The shared window panels: the log, the connection box, the live status
// panel, the run header with the greyed save box, and the per-channel manual
// control panel, with the value formatting and layout helpers they share.
// The panels hold no instrument logic: they show what the window hands them
// and turn presses into Qt signals.
//
// Texts that come from outside the program (identification replies, error
// texts, file paths, log messages) are always shown as plain text: a Qt label
// would otherwise render markup-like text as rich text.
#pragma once

#include <QCheckBox>
#include <QElapsedTimer>
#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMetaType>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTextEdit>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/records.hpp"

Q_DECLARE_METATYPE(std::optional<double>)

namespace tamso {

// ---- Value formatting and layout helpers ------------------------------------------------

// True when x is not a real reading: no value, NaN, or a magnitude above
// 1e36 (the firmware's 9.91E+37 of either sign, the infinities).
bool is_na(std::optional<double> x);
// The same for a record value: anything that is not a number counts as missing.
bool is_na(const Record& x);
// A current as "+.3f" in pA, nA, µA or mA, or "+.4f" in A; the unit comes from
// the unrounded magnitude, each bound belongs to the larger unit.
QString format_current(double i);
// Right-aligns and vertically centres label and places it in one cell.
QLabel* _right(QGridLayout* grid, QLabel* label, int row, int col);
// A copy of font enlarged by steps: one point a step, or two pixels a step
// for a pixel-sized font (never below 1 px).
QFont _bigger(const QFont& font, int steps);
// Fixes button's width to fit the widest of labels as the button itself
// measures them; the caption is left as it was. ValueError without labels.
QPushButton* fix_width_for_labels(QPushButton* button, const QStringList& labels);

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
