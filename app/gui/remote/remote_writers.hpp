// How a remote run's parameters reach a tab: written into the tab's own
// widgets, found by their object names, so that the tab's own parameter
// collection reads back the run the client asked for, and the tab's own
// checks apply as when a person presses Run.
//
// The two text forms: the number form (the shortest text that reads back as
// the same double: 3.0, 0.0001, 1e-05) for a field in the unit of its key,
// and the millisecond form (seconds times 1000 in "%.12g": 0.0131 s shows
// 13.1, without the product's noise) for a field in ms of a key in seconds.
//
// A missing key, a value that is no number or a widget the tab lacks stops
// the writer with an error naming it; what was written before stays.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QCheckBox>
#include <QString>
#include <QWidget>

#include <string>

#include "core/errors.hpp"
#include "core/records.hpp"

namespace tamso {

class MeasurementTab;

namespace remote_runner {

// A key missing from the record or a widget missing from the tab.
class LookupError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "LookupError"; }
};

// The value of `key`; LookupError when the record lacks it.
const Record& _key(const RunParams& p, const std::string& key);
// The widget of that object name and kind under `tab`; LookupError otherwise.
template <class W>
W* _widget(QWidget* tab, const char* name) {
    W* w = tab->findChild<W*>(QString::fromLatin1(name));
    if (!w) throw LookupError(std::string("the tab has no widget '") + name + "'");
    return w;
}

// The value as a double: a number, true 1.0 / false 0.0, or a text that
// reads as a number; ValueError for anything else (null included).
double _number(const Record& v);
// Number form of a value (as _number takes it).
QString _num(const Record& v);
// Millisecond form of a value in seconds.
QString _ms(const Record& seconds);

// combo index = channel - 1.
void _channel(QComboBox* combo, const Record& ch);
// The limit, the separate-negative box on exactly when `neg` is given, and
// the negative field only then.
void _compliance(QLineEdit* le, QCheckBox* cb_asym, QLineEdit* le_neg, const Record& pos, const Record& neg);
// cb_range from `range`, then the NPLC and the autozero of the sampling controls.
void _sense(MeasurementTab* tab, const RunParams& p);
// The memristor tabs' device combo, and in 3-terminal mode their gate fields.
void _gate(MeasurementTab* tab, const RunParams& p);
// The memristor tabs' channel, limits and sense.
void _sensed(MeasurementTab* tab, const RunParams& p);
// V_read, the pulse interval and the read settle (both shown in ms).
void _pulse_timing(MeasurementTab* tab, const RunParams& p);

// ---- Per kind ----
void apply_iv(MeasurementTab* tab, const RunParams& p);
void apply_it(MeasurementTab* tab, const RunParams& p);
// The FET kinds: the swept axis as start/stop/step, the stepped one as a list.
void _apply_fet(MeasurementTab* tab, const RunParams& p, const std::string& swept, const std::string& stepped);
void apply_fet_output(MeasurementTab* tab, const RunParams& p);
void apply_fet_transfer(MeasurementTab* tab, const RunParams& p);
void apply_retention(MeasurementTab* tab, const RunParams& p);
void apply_endurance(MeasurementTab* tab, const RunParams& p);
void apply_ltp(MeasurementTab* tab, const RunParams& p);
void apply_epsc(MeasurementTab* tab, const RunParams& p);
// Writes the items into a new sequence file in the tab's save folder, has
// the tab load it, then writes the tab's fields.
void apply_sequence(MeasurementTab* tab, const RunParams& p);

}  // namespace remote_runner
}  // namespace tamso
