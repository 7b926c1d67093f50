/*
 * Copies the parameters of a remote run into a measurement tab's own widgets, with one apply
 * function for each kind of run. Each of them fetches values with _key, turns them into text, an
 * index or a checked state through the small helpers, and leaves the blocks that several kinds
 * have in common to _compliance, _sense, _gate, _sensed and _pulse_timing. Values are converted
 * one by one as they are written, so an error halfway leaves a form that is partly new and partly
 * old. No state is kept between calls.
 */
#include "gui/remote/remote_writers.hpp"

#include <QMetaObject>
#include <QRadioButton>
#include <QSpinBox>

#include <cmath>

#include "core/num_text.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui/remote/remote_sequence.hpp"
#include "gui/tabs/measurement_tab.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"
#include "remote/remote_tools.hpp"

namespace tamso::remote_runner {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string key_text(const std::string& key) { return "'" + key + "'"; }

// The value of `key` as a whole number (a fraction cut toward zero).
int whole(const RunParams& p, const std::string& key) {
    const double v = _number(_key(p, key));
    // The test is written negated so that NaN, which compares false with everything, is refused
    // too. The bound keeps the cast to int defined: 2.9 gives 2 and -2.9 gives -2, while
    // 2147483648 throws.
    if (!(std::fabs(v) < 2147483648.0)) throw ValueError(key_text(key) + " is out of range: " + repr_value(_key(p, key)));
    return static_cast<int>(v);
}

// For a field in the same unit as its key. Keys that already hold milliseconds, such as settle_ms
// and wait_ms, belong here; set_ms would show them 1000 times too large.
void set_num(MeasurementTab* tab, const char* widget, const RunParams& p, const std::string& key) {
    _widget<QLineEdit>(tab, widget)->setText(_num(_key(p, key)));
}

void set_ms(MeasurementTab* tab, const char* widget, const RunParams& p, const std::string& key) {
    _widget<QLineEdit>(tab, widget)->setText(_ms(_key(p, key)));
}

bool truth(const RunParams& p, const std::string& key) {
    const Record& v = _key(p, key);
    // Stricter than _number: 0, 1 and the text "true" are refused, so a mode switch is never set
    // from a value that only resembles a boolean.
    if (!v.is_boolean()) throw ValueError(key_text(key) + " is not true or false: " + repr_value(v));
    return v.get<bool>();
}

std::string text_of(const RunParams& p, const std::string& key) {
    const Record& v = _key(p, key);
    if (!v.is_string()) throw ValueError(key_text(key) + " is not a text: " + repr_value(v));
    return v.get<std::string>();
}

// The button named for the sweep type among those the tab offers, set on.
void sweep_button(MeasurementTab* tab, const RunParams& p, std::initializer_list<const char*> types) {
    std::vector<std::pair<std::string, QRadioButton*>> buttons;
    // Every listed button is looked up before the type is compared, so a tab without one of them
    // fails whichever type was asked for. The type "double" stands for the button rb_double.
    for (const char* t : types) buttons.emplace_back(t, _widget<QRadioButton>(tab, ("rb_" + std::string(t)).c_str()));
    const std::string want = text_of(p, "sweep_type");
    for (auto& [t, rb] : buttons)
        if (t == want) {
            rb->setChecked(true);
            return;
        }
    // Reached by a type that is valid elsewhere but not in this tab's list, such as "cycle" on a
    // FET tab, which offers single and double.
    throw LookupError("no sweep type " + repr_string(want) + " on this tab");
}

}  // namespace

const Record& _key(const RunParams& p, const std::string& key) {
    // A key that is present with a null value passes: null has a meaning for some callers, such as
    // no negative limit in _compliance or an entry of the range list in _sense. The result refers
    // into `p`, so the record must outlive it.
    if (!p.is_object() || !p.contains(key)) throw LookupError("the run's parameters have no " + key_text(key));
    return p.at(key);
}

double _number(const Record& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    // A text that does not parse falls through to the same error as null, a list or an object.
    if (v.is_string())
        if (const auto d = parse_number(v.get<std::string>())) return *d;
    throw ValueError("not a number: " + excerpt_value(v));
}

QString _num(const Record& v) { return qs(fmt_repr(_number(v))); }

QString _ms(const Record& seconds) {
    // Unlike _num, this takes no boolean and no number held as text.
    if (!seconds.is_number()) throw ValueError("not a number of seconds: " + excerpt_value(seconds));
    return qs(fmt_g(seconds.get<double>() * 1000.0, 12));
}

void _channel(QComboBox* combo, const Record& ch) {
    const double v = _number(ch);
    // NaN fails this test as well, and the bound keeps the cast below within int. Channels count
    // from 1 and combo entries from 0, so channel 3 selects index 2.
    if (!(std::fabs(v) < 1e6)) throw ValueError("not a channel: " + excerpt_value(ch));
    combo->setCurrentIndex(static_cast<int>(v) - 1);
}

void _compliance(QLineEdit* le, QCheckBox* cb_asym, QLineEdit* le_neg, const Record& pos, const Record& neg) {
    le->setText(_num(pos));
    // A null `neg` means one limit for both polarities. The negative field then keeps its old
    // text, which does no harm on a FET tab because FETTab reads that field only while the box is
    // on.
    cb_asym->setChecked(!neg.is_null());
    if (!neg.is_null()) le_neg->setText(_num(neg));
}

void _sense(MeasurementTab* tab, const RunParams& p) {
    const Record& range = _key(p, "range");
    const Record& choices = RANGE_CHOICES();
    int index = -1;
    for (std::size_t k = 0; k < choices.size(); ++k) {
        const Record& c = choices[k];
        // A null range matches only the null entry, and a number must equal a listed choice
        // exactly; nothing is rounded to the nearest range. The null test comes first because
        // c.get<double>() would throw on a null entry.
        if (c.is_null() ? range.is_null() : (range.is_number() && range.get<double>() == c.get<double>())) {
            index = static_cast<int>(k);
            break;
        }
    }
    if (index < 0) throw ValueError("not a sense range: " + excerpt_value(range));
    // The position in RANGE_CHOICES is used directly as the combo's index, so both lists must keep
    // the same order.
    _widget<QComboBox>(tab, "cb_range")->setCurrentIndex(index);
    // The sampling controls are reached through a member and not by object name, so this check
    // stands in for the one in _widget.
    if (!tab->sampling) throw LookupError("the tab has no widget 'sampling'");
    tab->sampling->set_nplc(_number(_key(p, "nplc")));
    tab->sampling->set_autozero(truth(p, "autozero"));
}

void _gate(MeasurementTab* tab, const RunParams& p) {
    const bool three = truth(p, "three_terminal");
    _widget<QComboBox>(tab, "cb_device")->setCurrentIndex(three ? 1 : 0);
    // In 2-terminal mode the gate keys are not looked up at all, so a record may leave them out.
    if (!three) return;
    _channel(_widget<QComboBox>(tab, "cb_gate"), _key(p, "gate_channel"));
    set_num(tab, "le_gate_v", p, "gate_base_v");
    set_num(tab, "le_gate_cc", p, "gate_compliance");
}

void _sensed(MeasurementTab* tab, const RunParams& p) {
    _channel(_widget<QComboBox>(tab, "cb_channel"), _key(p, "channel"));
    _compliance(_widget<QLineEdit>(tab, "le_cc"), _widget<QCheckBox>(tab, "cb_cc_asym"),
                _widget<QLineEdit>(tab, "le_cc_neg"), _key(p, "compliance"), _key(p, "neg_compliance"));
    _sense(tab, p);
}

// Shared by the endurance, LTP and sequence writers. Retention has no pulse interval and writes
// its read voltage itself.
void _pulse_timing(MeasurementTab* tab, const RunParams& p) {
    set_num(tab, "le_vread", p, "v_read");
    set_ms(tab, "le_interval", p, "pulse_interval");
    set_ms(tab, "le_settle", p, "read_settle");
}

// ---- Sweep kinds ----------------------------------------------------------------------

void apply_iv(MeasurementTab* tab, const RunParams& p) {
    _channel(_widget<QComboBox>(tab, "cb_channel"), _key(p, "channel"));
    sweep_button(tab, p, {"single", "double", "cycle"});
    set_num(tab, "le_vstart", p, "v_start");
    set_num(tab, "le_vstop", p, "v_stop");
    set_num(tab, "le_vstep", p, "v_step");
    _widget<QSpinBox>(tab, "sb_nsweeps")->setValue(whole(p, "n_sweeps"));
    // wait_ms and settle_ms are already in milliseconds, hence the unscaled form here, while the
    // I-t and pulse writers scale keys held in seconds.
    set_num(tab, "le_wait", p, "wait_ms");
    set_num(tab, "le_settle", p, "settle_ms");
    _compliance(_widget<QLineEdit>(tab, "le_cc"), _widget<QCheckBox>(tab, "cb_cc_asym"),
                _widget<QLineEdit>(tab, "le_cc_neg"), _key(p, "compliance"), _key(p, "neg_compliance"));
    _sense(tab, p);
}

void apply_it(MeasurementTab* tab, const RunParams& p) {
    _channel(_widget<QComboBox>(tab, "cb_channel"), _key(p, "channel"));
    const bool three = truth(p, "three_terminal");
    // This tab has a check box for the third terminal and a gate_bias key, where _gate expects a
    // device combo and gate_base_v, so the gate fields are written here. As there, the gate keys
    // are needed only in 3-terminal mode.
    _widget<QCheckBox>(tab, "cb_3t")->setChecked(three);
    if (three) {
        _channel(_widget<QComboBox>(tab, "cb_gate"), _key(p, "gate_channel"));
        set_num(tab, "le_gate_v", p, "gate_bias");
        set_num(tab, "le_gate_cc", p, "gate_compliance");
    }
    set_num(tab, "le_bias", p, "bias");
    set_ms(tab, "le_dt", p, "dt");
    set_num(tab, "le_duration", p, "duration");
    _compliance(_widget<QLineEdit>(tab, "le_cc"), _widget<QCheckBox>(tab, "cb_cc_asym"),
                _widget<QLineEdit>(tab, "le_cc_neg"), _key(p, "compliance"), _key(p, "neg_compliance"));
    _sense(tab, p);
}

// One body for both FET kinds, with the widget and key names built from the axis names. With swept
// "vds" and stepped "vgs" it fills le_vds_start, le_vds_stop and le_vds_step, sets rb_vgs_list on
// and writes the list into le_vgs.
void _apply_fet(MeasurementTab* tab, const RunParams& p, const std::string& swept, const std::string& stepped) {
    _channel(_widget<QComboBox>(tab, "cb_drain"), _key(p, "drain_channel"));
    _channel(_widget<QComboBox>(tab, "cb_gate"), _key(p, "gate_channel"));
    sweep_button(tab, p, {"single", "double"});
    for (const char* end : {"start", "stop", "step"}) {
        const std::string field = "le_" + swept + "_" + end;
        set_num(tab, field.c_str(), p, swept + "_" + end);
    }
    // The record carries the step values themselves, so list entry is chosen before the list is
    // written, whatever way the tab was set to make its steps.
    _widget<QRadioButton>(tab, ("rb_" + stepped + "_list").c_str())->setChecked(true);
    const std::string list_key = stepped + "_list";
    const Record& list = _key(p, list_key);
    if (!list.is_array()) throw ValueError(key_text(list_key) + " is not a list: " + excerpt_value(list));
    QStringList parts;
    // The list [1, 1.5] becomes the text "1.0, 1.5". An entry that is no number throws before le_
    // of the stepped axis is touched.
    for (const auto& v : list) parts << _num(v);
    _widget<QLineEdit>(tab, ("le_" + stepped).c_str())->setText(parts.join(QStringLiteral(", ")));
    set_num(tab, "le_settle", p, "settle_ms");
    set_num(tab, "le_wait", p, "wait_ms");
    _compliance(_widget<QLineEdit>(tab, "le_drain_cc"), _widget<QCheckBox>(tab, "cb_drain_asym"),
                _widget<QLineEdit>(tab, "le_drain_cc_neg"), _key(p, "drain_compliance"),
                _key(p, "drain_neg_compliance"));
    _compliance(_widget<QLineEdit>(tab, "le_gate_cc"), _widget<QCheckBox>(tab, "cb_gate_asym"),
                _widget<QLineEdit>(tab, "le_gate_cc_neg"), _key(p, "gate_compliance"),
                _key(p, "gate_neg_compliance"));
    _sense(tab, p);
}

void apply_fet_output(MeasurementTab* tab, const RunParams& p) { _apply_fet(tab, p, "vds", "vgs"); }
void apply_fet_transfer(MeasurementTab* tab, const RunParams& p) { _apply_fet(tab, p, "vgs", "vds"); }

// ---- Pulse kinds ----------------------------------------------------------------------

void apply_retention(MeasurementTab* tab, const RunParams& p) {
    set_num(tab, "le_vprog", p, "v_prog");
    set_ms(tab, "le_prog_w", p, "prog_width");
    set_num(tab, "le_vread", p, "v_read");
    set_ms(tab, "le_dt", p, "dt");
    set_num(tab, "le_duration", p, "duration");
    _sensed(tab, p);
    _gate(tab, p);
}

void apply_endurance(MeasurementTab* tab, const RunParams& p) {
    _widget<QSpinBox>(tab, "sb_cycles")->setValue(whole(p, "cycles"));
    set_num(tab, "le_vset", p, "v_set");
    set_ms(tab, "le_set_w", p, "set_width");
    set_num(tab, "le_vreset", p, "v_reset");
    set_ms(tab, "le_reset_w", p, "reset_width");
    _pulse_timing(tab, p);
    _sensed(tab, p);
    _gate(tab, p);
}

void apply_ltp(MeasurementTab* tab, const RunParams& p) {
    _widget<QSpinBox>(tab, "sb_pot")->setValue(whole(p, "pot_count"));
    _widget<QSpinBox>(tab, "sb_dep")->setValue(whole(p, "dep_count"));
    _widget<QSpinBox>(tab, "sb_cycles")->setValue(whole(p, "cycles"));
    set_num(tab, "le_vset", p, "v_set");
    set_num(tab, "le_vreset", p, "v_reset");
    set_ms(tab, "le_width", p, "pulse_width");
    _pulse_timing(tab, p);
    _sensed(tab, p);
    _gate(tab, p);
    const Record& target = _key(p, "pulse_target");
    // Index 0 is the gate. Any other value, null included, selects index 1.
    _widget<QComboBox>(tab, "cb_pulse_to")
        ->setCurrentIndex(target.is_string() && target.get<std::string>() == "gate" ? 0 : 1);
}

void apply_epsc(MeasurementTab* tab, const RunParams& p) {
    // This tab picks its mode with two radio buttons and names its channels read_ch and gate_ch,
    // so it cannot share _gate or _sensed.
    _widget<QRadioButton>(tab, truth(p, "three_terminal") ? "rb_3t" : "rb_2t")->setChecked(true);
    _channel(_widget<QComboBox>(tab, "cb_read_ch"), _key(p, "read_ch"));
    _channel(_widget<QComboBox>(tab, "cb_gate_ch"), _key(p, "gate_ch"));
    {
        const Record& on = _key(p, "pulse_on");
        auto* cb = _widget<QComboBox>(tab, "cb_pulse_on");
        const QString data = on.is_string() && on.get<std::string>() == "gate" ? QStringLiteral("gate")
                                                                                : QStringLiteral("read");
        // Looked up by the item's data and not by position, so the order of the combo's entries
        // does not matter. Anything but "gate" counts as "read".
        const int index = cb->findData(data);
        if (index < 0) throw LookupError("'cb_pulse_on' has no item " + data.toStdString());
        cb->setCurrentIndex(index);
    }
    set_num(tab, "le_v_read", p, "v_read");
    set_num(tab, "le_v_gate", p, "v_gate");
    set_num(tab, "le_amp", p, "amp");
    set_ms(tab, "le_width", p, "width");
    set_ms(tab, "le_start", p, "start");
    set_ms(tab, "le_step", p, "step");
    set_num(tab, "le_dur", p, "duration");
    set_ms(tab, "le_wait", p, "wait");
    // A plain line edit that holds a count: whole() gives "3" where the number form would give
    // "3.0".
    _widget<QLineEdit>(tab, "le_n")->setText(QString::number(whole(p, "n_pulses")));
    const Record& delays = _key(p, "delays");
    // The first delay always fills le_delay, so an empty list has nothing to offer and is refused
    // before delays[0] is read.
    if (!delays.is_array() || delays.empty())
        throw ValueError("'delays' holds no delay: " + excerpt_value(delays));
    _widget<QLineEdit>(tab, "le_delay")->setText(_ms(delays[0]));
    // One delay means a plain run, several mean a sweep. Delays of 0.01 and 0.02 s put 10 in
    // le_delay, set the box on and put "10, 20" in le_sweep; with a single delay le_sweep keeps
    // its old text.
    const bool sweep = delays.size() > 1;
    _widget<QCheckBox>(tab, "cb_sweep")->setChecked(sweep);
    if (sweep) {
        QStringList parts;
        for (const auto& d : delays) parts << _ms(d);
        _widget<QLineEdit>(tab, "le_sweep")->setText(parts.join(QStringLiteral(", ")));
    }
    _compliance(_widget<QLineEdit>(tab, "le_cc"), _widget<QCheckBox>(tab, "cb_cc_asym"),
                _widget<QLineEdit>(tab, "le_cc_neg"), _key(p, "compliance"), _key(p, "neg_compliance"));
    _sense(tab, p);
}

void apply_sequence(MeasurementTab* tab, const RunParams& p) {
    // The position in this list becomes the index in cb_role_a and cb_role_b, so it must follow
    // the order of their entries: "off" selects index 2.
    static const std::vector<std::string> roles{"pulse", "constant", "off"};
    auto* seq = qobject_cast<PulseSequenceTab*>(tab);
    if (!seq) throw LookupError("the tab is not the Pulse sequence tab");
    const Record& items = _key(p, "items");
    if (!items.is_array()) throw ValueError("'items' is not a list: " + excerpt_value(items));
    // The sequence goes first, so a tab that does not take it stops the writer before any other
    // field has changed.
    const std::string path = write_sequence(seq->_save_folder(), std::vector<Record>(items.begin(), items.end()));
    // The tab's loader never throws: a file it could not take leaves no
    // sequence, and the run must not go on with an older one.
    seq->load_sequence(qs(path));
    if (seq->items().empty() || seq->_seq_path != path)
        throw ValueError("the Pulse sequence tab did not take the sequence file " + path);
    _channel(_widget<QComboBox>(tab, "cb_read"), _key(p, "read_channel"));
    const Record& role = _key(p, "role");
    for (const auto& [entry, combo] : {std::pair{"1", "cb_role_a"}, std::pair{"2", "cb_role_b"}}) {
        // The record's role map is keyed by channel: 1 and 2 (JSON keeps them as texts).
        if (!role.is_object() || !role.contains(entry))
            throw LookupError(std::string("'role' has no entry ") + entry);
        const Record& v = role.at(entry);
        // A value that is not a text is mapped to end(), so it gets the same error as an unknown
        // role.
        const auto it = v.is_string() ? std::find(roles.begin(), roles.end(), v.get<std::string>()) : roles.end();
        if (it == roles.end()) throw ValueError("not a channel role: " + excerpt_value(v));
        _widget<QComboBox>(tab, combo)->setCurrentIndex(static_cast<int>(it - roles.begin()));
    }
    set_ms(tab, "le_width", p, "pulse_width");
    _pulse_timing(tab, p);
    set_num(tab, "le_other_v", p, "other_base_v");
    // The key must be there, but null leaves the field as it is.
    if (!_key(p, "other_compliance").is_null()) set_num(tab, "le_other_cc", p, "other_compliance");
    _compliance(_widget<QLineEdit>(tab, "le_cc"), _widget<QCheckBox>(tab, "cb_cc_asym"),
                _widget<QLineEdit>(tab, "le_cc_neg"), _key(p, "compliance"), _key(p, "neg_compliance"));
    _sense(tab, p);
}

}  // namespace tamso::remote_runner
