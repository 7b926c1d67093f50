// The stepped axis's fields of a transistor tab: a List / Start-stop-step
// choice, the comma-separated list, the start / stop / step rows with their
// units and a preview line of the values the run would step through. Only
// the input in force is editable; the preview follows every edit.
//
// The widgets are the tab's own named members: the group creates them into
// the member pointers it is given (each with its object name) and keeps
// them for the mode switch and the preview.
#pragma once

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QRadioButton>

#include <string>
#include <vector>

#include "gui/tabs/step_values.hpp"

namespace tamso {

class StepListFields {
public:
    // The tab's members the group fills.
    struct Members {
        QRadioButton*& rb_list;
        QRadioButton*& rb_range;
        QLabel*& lbl_list;
        QLineEdit*& le_list;
        QLabel*& lbl_start;
        QLineEdit*& le_start;
        QLabel*& lbl_start_u;
        QLabel*& lbl_stop;
        QLineEdit*& le_stop;
        QLabel*& lbl_stop_u;
        QLabel*& lbl_step;
        QLineEdit*& le_step;
        QLabel*& lbl_step_u;
        QLabel*& lbl_preview;
    };
    // What the fields are called and hold: `key` names the widgets
    // ("vgs": rb_vgs_list, le_vgs, le_vgs_start, ..., lbl_vgs_preview),
    // `symbol` names the values in a refusal ("Vgs start is empty").
    struct Spec {
        const char* key;
        const char* symbol;
        // The captions, in the operator's language.
        const char* list_caption;
        const char* start_caption;
        const char* stop_caption;
        const char* step_caption;
        // The defaults.
        const char* list;
        const char* start;
        const char* stop;
        const char* step;
    };

    // Adds the choice (row 0), the list caption and field (rows 1-2), the
    // range rows (3-5) and the preview (6) to `grid`; wired to `context`.
    void build(QObject* context, QGridLayout* grid, const Spec& spec, const Members& members);

    // The fields as typed.
    StepFields fields() const;
    // The values the run will use, from the input in force. InputError for
    // a field, ValueError from the range builder.
    std::vector<double> values() const;
    // "list", or the range as typed (step_source_of).
    std::string source() const;
    // The values, or why they cannot be had, in the preview.
    void update_preview();
    // Only the input in force is editable; then the preview.
    void sync_mode();

private:
    std::string _symbol;
    QRadioButton* _rb_range = nullptr;
    QLabel* _lbl_list = nullptr;
    QLineEdit* _le_list = nullptr;
    // Per row of the range: caption, field, unit.
    QLabel* _range_labels[3][2] = {};
    QLineEdit* _range_fields[3] = {};
    QLabel* _preview = nullptr;
};

}  // namespace tamso

// A transistor tab's named members of its stepped axis `key` (vgs:
// rb_vgs_list, rb_vgs_range, lbl_vgs_list, le_vgs, the start / stop / step
// rows' captions and units, lbl_vgs_preview); the start / stop / step fields
// themselves are the FET base's, which holds both axes' ranges. Then the
// axis's values as the run will use them from the input in force
// (_vgs_values(); InputError for a field, ValueError from the range
// builder) and its source, "list" or the range as typed (_vgs_source()).
// The two tabs mirror each other by axis, so the list is written once here.
#define TAMSO_STEP_LIST_MEMBERS(key)                                              \
    std::vector<double> _##key##_values() const { return _steps.values(); }   \
    std::string _##key##_source() const { return _steps.source(); }           \
    QRadioButton* rb_##key##_list = nullptr;                                  \
    QRadioButton* rb_##key##_range = nullptr;                                 \
    QLabel* lbl_##key##_list = nullptr;                                       \
    QLineEdit* le_##key = nullptr;                                            \
    QLabel* lbl_##key##_start = nullptr;                                      \
    QLabel* lbl_##key##_start_u = nullptr;                                    \
    QLabel* lbl_##key##_stop = nullptr;                                       \
    QLabel* lbl_##key##_stop_u = nullptr;                                     \
    QLabel* lbl_##key##_step = nullptr;                                       \
    QLabel* lbl_##key##_step_u = nullptr;                                     \
    QLabel* lbl_##key##_preview = nullptr;

// The same members, with the base's range fields, as the group fills them.
#define TAMSO_STEP_LIST_MEMBERS_OF(key)                                                                         \
    StepListFields::Members {                                                                                   \
        rb_##key##_list, rb_##key##_range, lbl_##key##_list, le_##key, lbl_##key##_start, le_##key##_start,     \
            lbl_##key##_start_u, lbl_##key##_stop, le_##key##_stop, lbl_##key##_stop_u, lbl_##key##_step,      \
            le_##key##_step, lbl_##key##_step_u, lbl_##key##_preview                                           \
    }
