/*
 * Builds the two inputs of a stepped axis, a list and a range, into a tab's grid and keeps their
 * enabled state and the preview line current. build() must come first, because the other methods
 * use the widget pointers it stores. A mode toggle goes through sync_mode(), which ends in
 * update_preview(); a text edit goes straight to update_preview(). The preview takes its numbers
 * from the same values() the tab's own accessor calls, so both accept and refuse the same text.
 */
#include "gui/tabs/step_list_fields.hpp"

#include <array>
#include <cstdint>
#include <exception>

#include "gui/base/i18n.hpp"
#include "gui/tabs/measurement_tab.hpp"

namespace tamso {

void StepListFields::build(QObject* context, QGridLayout* grid, const Spec& spec, const Members& m) {
    using namespace page_parts;
    const std::string key = spec.key;
    // `key` is a std::string so that + joins the parts: "rb_" and "_list" around "vgs" give
    // "rb_vgs_list". The result is a temporary, so its c_str() holds only within the statement
    // that uses it.
    auto name = [&](const char* before, const char* after) { return before + key + after; };
    _symbol = spec.symbol;

    m.rb_list = named(new QRadioButton(tamso::tr("List")), name("rb_", "_list").c_str());
    m.rb_list->setChecked(true);
    m.rb_range = named(new QRadioButton(tamso::tr("Start / stop / step")), name("rb_", "_range").c_str());
    grid->addWidget(m.rb_list, 0, 0);
    grid->addWidget(m.rb_range, 0, 1, 1, 2);
    m.lbl_list = named(label(spec.list_caption), name("lbl_", "_list").c_str());
    grid->addWidget(m.lbl_list, 1, 0, 1, 3);
    m.le_list = line_edit(name("le_", "").c_str(), spec.list, false);
    grid->addWidget(m.le_list, 2, 0, 1, 3);
    struct Row {
        QLabel*& caption;
        QLineEdit*& field;
        QLabel*& unit;
        const char* text;
        const char* value;
        const char* part;
    };
    const std::array<Row, 3> rows{{{m.lbl_start, m.le_start, m.lbl_start_u, spec.start_caption, spec.start, "_start"},
                                   {m.lbl_stop, m.le_stop, m.lbl_stop_u, spec.stop_caption, spec.stop, "_stop"},
                                   {m.lbl_step, m.le_step, m.lbl_step_u, spec.step_caption, spec.step, "_step"}}};
    // Each Row is const, but its members are references, so these assignments still fill the tab's
    // own pointers.
    for (const Row& r : rows) {
        r.caption = named(label(r.text), name("lbl_", r.part).c_str());
        r.field = line_edit(name("le_", r.part).c_str(), r.value);
        r.unit = named(unit("V"), (name("lbl_", r.part) + "_u").c_str());
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const int at = static_cast<int>(r) + 3;
        grid->addWidget(rows[r].caption, at, 0);
        grid->addWidget(rows[r].field, at, 1);
        grid->addWidget(rows[r].unit, at, 2);
        // Index 0 is start, 1 stop and 2 step; fields() relies on this order.
        _range_labels[r][0] = rows[r].caption;
        _range_labels[r][1] = rows[r].unit;
        _range_fields[r] = rows[r].field;
    }
    m.lbl_preview = named(new QLabel, name("lbl_", "_preview").c_str());
    m.lbl_preview->setWordWrap(true);
    // A QLabel guesses at rich text by default; plain text shows a message's characters literally,
    // even those that look like markup.
    m.lbl_preview->setTextFormat(Qt::PlainText);
    grid->addWidget(m.lbl_preview, 6, 0, 1, 3);

    _rb_range = m.rb_range;
    _lbl_list = m.lbl_list;
    _le_list = m.le_list;
    _preview = m.lbl_preview;
    // The defaults are in place: connecting fires nothing.
    QObject::connect(m.rb_list, &QRadioButton::toggled, context, [this] { sync_mode(); });
    // Switching the mode toggles both buttons, so sync_mode() runs twice; it reads its state
    // afresh and can be repeated.
    QObject::connect(m.rb_range, &QRadioButton::toggled, context, [this] { sync_mode(); });
    // The slots capture this, so the group must live as long as `context` can receive their
    // signals.
    for (QLineEdit* le : {m.le_list, m.le_start, m.le_stop, m.le_step})
        QObject::connect(le, &QLineEdit::textChanged, context, [this] { update_preview(); });
    // No toggle has reached a slot yet, so this call disables the range rows and fills the first
    // preview.
    sync_mode();
}

StepFields StepListFields::fields() const {
    auto text = [](const QLineEdit* le) { return le->text().toStdString(); };
    // The order follows StepFields' members; the input not in force is passed along too.
    return {_rb_range->isChecked(), text(_le_list), text(_range_fields[0]), text(_range_fields[1]),
            text(_range_fields[2])};
}

std::vector<double> StepListFields::values() const { return step_values_of(fields(), _symbol); }

std::string StepListFields::source() const { return step_source_of(fields()); }

void StepListFields::update_preview() {
    std::vector<double> vals;
    // Half-typed text is normal here, and an exception must not leave a slot into Qt's event loop.
    try {
        vals = values();
    } catch (const std::exception& e) {
        _preview->setText(QString::fromUtf8("⚠ ") + QString::fromStdString(e.what()));
        _preview->setStyleSheet(QStringLiteral("color: #c60;"));
        return;
    }
    _preview->setText(tr_fill(QStringLiteral("{n} step(s): {values}"),
                              {{QStringLiteral("n"), static_cast<std::int64_t>(vals.size())},
                               {QStringLiteral("values"), QString::fromStdString(format_values(vals))}}));
    // Clears the warning colour an earlier refusal may have left.
    _preview->setStyleSheet(QStringLiteral("color: gray;"));
}

void StepListFields::sync_mode() {
    const bool range = _rb_range->isChecked();
    _lbl_list->setEnabled(!range);
    _le_list->setEnabled(!range);
    for (std::size_t r = 0; r < 3; ++r) {
        _range_labels[r][0]->setEnabled(range);
        _range_fields[r]->setEnabled(range);
        _range_labels[r][1]->setEnabled(range);
    }
    update_preview();
}

}  // namespace tamso
