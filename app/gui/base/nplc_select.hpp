// Sampling controls: the NPLC (integration length in mains cycles) and ADC
// autozero of one tab in one widget, with the cost of one reading beside it,
// and the read-time model the tabs use for their interval warnings.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <array>
#include <cmath>
#include <optional>
#include <type_traits>

#include "driver/smu_limits.hpp"

namespace tamso {

inline constexpr std::array<double, 12> CHOICES{0.025, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 25, 50, 100};
inline constexpr int DEFAULT_LINE_HZ = 60;
// The tool tips, in English (the keys of their translations).
extern const char* const AUTOZERO_TIP;
extern const char* const NPLC_TIP;

// Predicted wall time of one reading, in seconds (the instrument's reading
// model, driver/smu_limits.hpp).
inline double read_time_s(double nplc, int line_hz = DEFAULT_LINE_HZ, bool autozero = true) {
    return reading_time_s(nplc, line_hz <= 0 ? DEFAULT_LINE_HZ : line_hz, autozero);
}
// The cost line: "≈ {now}/point   ({other} with autozero off)" (or "... on").
QString cost_text(double nplc, int line_hz = DEFAULT_LINE_HZ, bool autozero = true);
// One duration: "2.10 s" from 1 s on, else whole milliseconds "103 ms".
QString _fmt(double seconds);

class SamplingControls : public QWidget {
    Q_OBJECT
public:
    explicit SamplingControls(double nplc = 1, bool autozero = true, int line_hz = DEFAULT_LINE_HZ,
                              QWidget* parent = nullptr);

    // The selected entry's value; 1.0 when none is selected.
    double nplc() const;
    // Selects the offered value nearest to nplc (a tie goes to the lower one)
    // and refreshes the cost line. A text that is no number, or no value, selects 1.
    void set_nplc(double nplc);
    void set_nplc(const QString& nplc);
    void set_nplc(std::optional<double> nplc);
    bool autozero() const;
    void set_autozero(bool on);
    // Stores the mains frequency (a real number cut toward zero, a text only
    // when it holds a whole decimal number) and refreshes; a value that does
    // not convert is ignored.
    template <class T>
        requires std::is_arithmetic_v<T>
    void set_line_hz(T hz) {
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(hz) || std::fabs(static_cast<double>(hz)) >= 2147483648.0) return;
        } else {
            if (hz > static_cast<T>(2147483647) ||
                (std::is_signed_v<T> && static_cast<long long>(hz) < -2147483647LL))
                return;
        }
        _store_line_hz(static_cast<int>(hz));
    }
    void set_line_hz(const QString& hz);
    int line_hz() const { return _line_hz; }
    // The read time with the widget's NPLC and mains frequency; autozero as
    // given, or the check box's state when none is given.
    double read_time_s(std::optional<bool> autozero = std::nullopt) const;

    QCheckBox* cb_autozero;
    QComboBox* combo;
    QLabel* lbl_nplc;
    QLabel* lbl_cost;

signals:
    void changed();

private slots:
    void _refresh();

private:
    void _store_line_hz(int hz);
    int _line_hz;
};

}  // namespace tamso
