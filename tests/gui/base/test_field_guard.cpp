// Numeric field guards.
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "gui/base/field_guard.hpp"
#include "gui/base/nplc_select.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

using State = QValidator::State;

State verdict(double lo, double hi, const QString& text) {
    SciDoubleValidator v(lo, hi);
    QString t = text;
    int pos = t.size();
    const State s = v.validate(t, pos);
    EXPECT_EQ(t, text) << "the text is left unchanged";
    return s;
}

TEST(FieldGuard, ValidatorTable) {
    app();
    struct Case {
        const char* field;
        double lo, hi;
        const char* text;
        State want;
    };
    const double V = 80, I = 0.025;
    const std::vector<Case> cases{
        {"voltage", -V, V, "", QValidator::Intermediate},
        {"voltage", -V, V, "-", QValidator::Intermediate},
        {"voltage", -V, V, "1e", QValidator::Intermediate},
        {"voltage", -V, V, "1e-", QValidator::Intermediate},
        {"voltage", -V, V, "800", QValidator::Intermediate},
        {"voltage", -V, V, "8e1", QValidator::Acceptable},
        {"voltage", -V, V, "-1.5", QValidator::Acceptable},
        {"voltage", -V, V, "abc", QValidator::Invalid},
        {"voltage", -V, V, "1x", QValidator::Invalid},
        {"voltage", -V, V, "1e5e", QValidator::Invalid},
        {"voltage", -V, V, "1,5", QValidator::Invalid},
        {"voltage", -V, V, "1.000000000001", QValidator::Acceptable},
        {"voltage", -V, V, "1.0000000000001", QValidator::Invalid},
        {"current", 0, I, "-", QValidator::Invalid},
        {"current", 0, I, "-5", QValidator::Invalid},
        {"current", 0, I, "1e-3", QValidator::Acceptable},
        {"current", 0, I, "1E-2", QValidator::Acceptable},
        {"current", 0, I, "1E-5", QValidator::Acceptable},
        {"count", 1, 1000, "0", QValidator::Intermediate},
        {"count", 1, 1000, "2.5", QValidator::Acceptable},
        {"count", 1, 1000, "-", QValidator::Invalid},
        {"unbounded", -1e30, 1e30, "-5", QValidator::Acceptable},
        {"unbounded", -1e30, 1e30, "1e40", QValidator::Intermediate},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict(c.lo, c.hi, QString::fromUtf8(c.text)), c.want) << c.field << " '" << c.text << "'";
    for (const char* word : {"inf", "nan", "-inf", "+inf", "-NaN", "Infinity", " nan", "i", "n", "+-i", "--n"}) {
        EXPECT_EQ(verdict(-V, V, QString::fromUtf8(word)), QValidator::Invalid) << word;
        EXPECT_EQ(verdict(-1e30, 1e30, QString::fromUtf8(word)), QValidator::Invalid) << word;
    }
}

// A tab-like owner: fields in a group box, plus widgets whose own editors
// are not fields of the owner.
struct Owner {
    Owner() {
        auto* gb = new QGroupBox(&w);
        gb->setObjectName("gb_params");
        auto* lay = new QVBoxLayout(gb);
        auto add = [&](const char* name, const char* text) {
            auto* le = new QLineEdit(QString::fromUtf8(text), gb);
            le->setObjectName(name);
            lay->addWidget(le);
            return le;
        };
        le_vstart = add("le_vstart", "-1.5");
        le_cc = add("le_cc", "1E-3");
        le_wait = add("le_wait", "500");
        le_gate_cc = add("le_gate_cc", "1E-5");
        le_vgs = add("le_vgs", "0, 1, 2, 3, 4, 5");
        le_dir = add("le_dir", "/home/lab/data");
        le_name = add("le_name", "sample_1");
        sb_n = new QSpinBox(gb);
        sb_n->setObjectName("sb_n");
        cb_mode = new QComboBox(gb);
        cb_mode->setObjectName("cb_mode");
        cb_mode->setEditable(true);
        sampling = new SamplingControls(1, true, 60, &w);
        // A field inside a panel of its own class (a channel panel).
        panel = new Panel(&w);
        le_bias = new QLineEdit(QStringLiteral("0.5"), panel);
        le_bias->setObjectName("le_bias");
        guard_all(&w,
                  {{"le_vstart", {-80, 80}}, {"le_cc", {0, 0.025}}, {"le_wait", {0, 600000}}, {"le_dir", {0, 1}},
                   {"le_bias", {-80, 80}}},
                  {"le_sweep", "le_vds", "le_vgs"});
    }
    struct Panel : QWidget {
        using QWidget::QWidget;
    };
    QWidget w;
    Panel* panel;
    QLineEdit *le_vstart, *le_cc, *le_wait, *le_gate_cc, *le_vgs, *le_dir, *le_name, *le_bias;
    QSpinBox* sb_n;
    QComboBox* cb_mode;
    SamplingControls* sampling;
};

bool tinted(QLineEdit* le) { return le->styleSheet() == QString::fromLatin1(BAD_STYLE); }

TEST(FieldGuard, GuardAllPicksTheOwnersLineEdits) {
    app();
    Owner o;
    for (QLineEdit* le : {o.le_vstart, o.le_cc, o.le_wait, o.le_gate_cc, o.le_bias}) {
        EXPECT_NE(qobject_cast<const SciDoubleValidator*>(le->validator()), nullptr) << le->objectName().toStdString();
        EXPECT_FALSE(tinted(le)) << "default text starts clear: " << le->objectName().toStdString();
    }
    for (QLineEdit* le : {o.le_vgs, o.le_dir, o.le_name}) {
        EXPECT_EQ(le->validator(), nullptr) << le->objectName().toStdString();
        EXPECT_TRUE(le->styleSheet().isEmpty());
    }
    // The panel's field has its bounds.
    o.le_bias->setText("81");
    EXPECT_TRUE(tinted(o.le_bias));
    // Editors inside composite widgets are not the owner's fields.
    int inner_editors = 0;
    for (QLineEdit* inner : o.w.findChildren<QLineEdit*>()) {
        if (o.sb_n->isAncestorOf(inner) || o.cb_mode->isAncestorOf(inner) || o.sampling->isAncestorOf(inner)) {
            ++inner_editors;
            EXPECT_EQ(qobject_cast<const SciDoubleValidator*>(inner->validator()), nullptr);
        }
    }
    EXPECT_GE(inner_editors, 2);
    // A list field takes commas freely and is never tinted.
    o.le_vgs->setText("0, 0.5, 1");
    EXPECT_TRUE(o.le_vgs->styleSheet().isEmpty());
    // The unbounded field still refuses letters and non-finite words.
    o.le_gate_cc->clear();
    QTest::keyClicks(o.le_gate_cc, "-5");
    EXPECT_EQ(o.le_gate_cc->text(), "-5");
    EXPECT_FALSE(tinted(o.le_gate_cc));
    QTest::keyClicks(o.le_gate_cc, "x");
    EXPECT_EQ(o.le_gate_cc->text(), "-5");
    // Not a line edit: returned untouched.
    EXPECT_EQ(guard(o.sb_n, 0, 1), o.sb_n);
}

TEST(FieldGuard, BoundsForAFieldThatDoesNotExistAreReported) {
    app();
    QWidget w;
    auto* le_cc = new QLineEdit(QStringLiteral("1E-3"), &w);
    le_cc->setObjectName("le_cc");
    auto* sb_n = new QSpinBox(&w);
    sb_n->setObjectName("sb_n");
    auto* le_dir = new QLineEdit(QStringLiteral("/data"), &w);
    le_dir->setObjectName("le_dir");
    ExpectQtCritical criticals;
    // A typo, a spin box (not a line edit) and a skipped field that exists.
    guard_all(&w, {{"le_c", {0, 0.025}}, {"sb_n", {0, 10}}, {"le_dir", {0, 1}}, {"le_cc", {0, 0.025}}});
    ASSERT_EQ(criticals.messages().size(), 2u);
    EXPECT_NE(criticals.messages()[0].find("no line edit named le_c;"), std::string::npos) << criticals.messages()[0];
    EXPECT_NE(criticals.messages()[1].find("no line edit named sb_n;"), std::string::npos) << criticals.messages()[1];
    EXPECT_NE(le_cc->validator(), nullptr);  // the rest is still guarded
}

TEST(FieldGuard, TypingAndTint) {
    app();
    Owner o;
    o.le_vstart->clear();
    EXPECT_TRUE(tinted(o.le_vstart));  // clearing tints
    QTest::keyClicks(o.le_vstart, "8");
    EXPECT_FALSE(tinted(o.le_vstart));
    QTest::keyClicks(o.le_vstart, "0");
    EXPECT_FALSE(tinted(o.le_vstart));
    QTest::keyClicks(o.le_vstart, "0");
    EXPECT_EQ(o.le_vstart->text(), "800");  // taken, only tinted
    EXPECT_TRUE(tinted(o.le_vstart));

    o.le_vstart->clear();
    QTest::keyClicks(o.le_vstart, "-");
    EXPECT_EQ(o.le_vstart->text(), "-");
    EXPECT_TRUE(tinted(o.le_vstart));

    o.le_cc->clear();
    QTest::keyClicks(o.le_cc, "-");
    EXPECT_EQ(o.le_cc->text(), "");  // no sign where the field cannot be negative
    QTest::keyClicks(o.le_cc, "1e");
    EXPECT_TRUE(tinted(o.le_cc));
    QTest::keyClicks(o.le_cc, "-3");
    EXPECT_EQ(o.le_cc->text(), "1e-3");
    EXPECT_FALSE(tinted(o.le_cc));

    // The first letter of a non-finite word is refused, alone or after signs.
    o.le_vstart->setText("-");
    QTest::keyClicks(o.le_vstart, "i");
    EXPECT_EQ(o.le_vstart->text(), "-");
    // A paste of a whole word is refused and the old text stays.
    o.le_wait->setText("500");
    o.le_wait->selectAll();
    o.le_wait->insert("nan");
    EXPECT_EQ(o.le_wait->text(), "500");
    // A thirteenth decimal digit is refused.
    o.le_wait->setText("1.000000000000");
    QTest::keyClicks(o.le_wait, "1");
    EXPECT_EQ(o.le_wait->text(), "1.000000000000");

    // A text the program writes stands as written; the tint says whether it is usable.
    o.le_vstart->setText("inf");
    EXPECT_EQ(o.le_vstart->text(), "inf");
    EXPECT_TRUE(tinted(o.le_vstart));
    o.le_vstart->setText("12.5");
    EXPECT_FALSE(tinted(o.le_vstart));
    // Disabled fields are judged as well.
    o.le_cc->setEnabled(false);
    o.le_cc->setText("0.5");
    EXPECT_TRUE(tinted(o.le_cc));
}

}  // namespace
