// The log tap of a remote run: what it records of one panel's lines, what
// it reads out of them, and that the panel behaves as before around it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/panels/ui.hpp"
#include "gui/remote/remote_log_tap.hpp"
#include "gui_support.hpp"

using namespace tamso;
using namespace tamso::testing;
using tamso::remote_runner::LogTap;

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Turns the tap's QString answers into std::string, so that a whole list can be compared at once
// with a plain literal.
std::vector<std::string> std_list(const std::vector<QString>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.toStdString());
    return out;
}

// Every test gets a new panel with a recorder already interposed. A tap made in a test body joins
// later and so sits above that recorder: a line passes the tap first, then the recorder, then the
// panel itself.
class LogTapTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        panel = std::make_unique<LogPanel>();
        // What reaches the panel's own append, seen below any tap.
        panel->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
            // The line is noted before it is handed on. Without the call to kept the chain would
            // end here and the panel's text would stay empty.
            shown.push_back({t.toStdString(), c.toStdString()});
            kept(t, c);
        });
    }
    std::unique_ptr<LogPanel> panel;
    Lines shown;
};

TEST_F(LogTapTest, PassesEveryLineOnUnchangedAndRecordsItWithItsColour) {
    LogTap tap(panel.get());
    panel->append("plain");
    panel->append("bad", "red");
    panel->append("careful", "orange");
    panel->append("started", "#c60");
    const Lines want{{"plain", ""}, {"bad", "red"}, {"careful", "orange"}, {"started", "#c60"}};
    EXPECT_EQ(shown, want);
    // Asserted rather than expected, since the next lines index entries 0 and 3.
    ASSERT_EQ(tap.lines().size(), 4u);
    EXPECT_EQ(tap.lines()[0].second, QString());
    EXPECT_EQ(tap.lines()[3].second, QStringLiteral("#c60"));
    EXPECT_NE(panel->text->toPlainText().indexOf(QStringLiteral("careful")), -1);
}

// The colour is compared as text, not as a colour: "Red", "ORANGE" and "#ff0000" count as neither
// red nor orange. Notable is red and orange together in order of arrival, hence a, b, h.
TEST_F(LogTapTest, RedAndNotableMatchTheColourTextExactly) {
    LogTap tap(panel.get());
    const Lines in{{"a", "red"}, {"b", "orange"}, {"c", "Red"}, {"d", "#ff0000"}, {"e", "#c60"},
                   {"f", ""},    {"g", "ORANGE"}, {"h", "red"}};
    for (const auto& [t, c] : in) panel->append(QString::fromStdString(t), QString::fromStdString(c));
    EXPECT_EQ(std_list(tap.red()), (std::vector<std::string>{"a", "h"}));
    EXPECT_EQ(std_list(tap.notable()), (std::vector<std::string>{"a", "b", "h"}));
}

TEST_F(LogTapTest, NotableKeepsTheLastTwentyOldestFirst) {
    LogTap tap(panel.get());
    // Odd numbers are red and even ones orange, so all 25 lines are notable and only the limit of
    // twenty can drop any: 1 to 5 go, 6 to 25 stay.
    for (int k = 1; k <= 25; ++k) panel->append(QString::number(k), k % 2 ? "red" : "orange");
    std::vector<std::string> want;
    for (int k = 6; k <= 25; ++k) want.push_back(std::to_string(k));
    EXPECT_EQ(std_list(tap.notable()), want);
}

TEST_F(LogTapTest, SavedTakesThePathOfEachSavedLine) {
    LogTap tap(panel.get());
    // Colour plays no part here, only the text. A pulse count at the end and outer spaces are cut
    // off, while "(3 pulses)" inside a path stays. The prefix must open the line in this exact
    // case, which rules out the fourth and fifth lines.
    const Lines in{
        {"Saved: /d/run.csv", "#080"},
        {"Saved: /d/run_pulses.csv  (12 pulses)", "#080"},
        {"Saved:    /d/spaced.jpg   ", ""},
        {"saved: /d/lower.csv", "#080"},
        {"Not Saved: /d/x.csv", "#080"},
        {"Saved: /d/(3 pulses) kept.csv", "red"},
        {"Saved: ", "#080"},
    };
    for (const auto& [t, c] : in) panel->append(QString::fromStdString(t), QString::fromStdString(c));
    // A bare "Saved: " still yields an entry, an empty one, so a reader of this list has to expect
    // empty paths.
    EXPECT_EQ(std_list(tap.saved()),
              (std::vector<std::string>{"/d/run.csv", "/d/run_pulses.csv", "/d/spaced.jpg", "/d/(3 pulses) kept.csv", ""}));
}

TEST_F(LogTapTest, RemoveRestoresThePanelAndKeepsWhatWasRecorded) {
    LogTap tap(panel.get());
    panel->append("during", "red");
    tap.remove();
    panel->append("after", "red");
    tap.remove();  // a second time changes nothing
    panel->append("later");
    EXPECT_EQ(std_list(tap.red()), (std::vector<std::string>{"during"}));
    EXPECT_EQ(tap.lines().size(), 1u);
    // The recorder below saw all three lines, the tap only the one before its removal.
    EXPECT_EQ(shown.size(), 3u);
}

TEST_F(LogTapTest, ANewerInterposerStaysWhenTheOlderTapIsRemovedFirst) {
    auto older = std::make_unique<LogTap>(panel.get());
    Lines newer_seen;
    // The hook writes to newer_seen, a local that is gone before the panel is, which is why it is
    // withdrawn at the end of the test.
    const auto id = panel->interpose([&](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
        newer_seen.push_back({t.toStdString(), c.toStdString()});
        kept(t, c);
    });
    panel->append("one", "red");
    // The older tap lies in the middle of the chain, between the newer hook and the recorder.
    // Removing it must leave both neighbours linked.
    older->remove();
    panel->append("two", "red");
    // The newer one still sees every line and passes it down to the panel.
    EXPECT_EQ(newer_seen.size(), 2u);
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_EQ(std_list(older->red()), (std::vector<std::string>{"one"}));
    older.reset();  // the tap's place in the chain outlives the tap safely
    panel->append("three");
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_TRUE(panel->withdraw(id));
}

TEST_F(LogTapTest, ATapMadeOverAnotherPassesItsLinesToIt) {
    LogTap first(panel.get());
    LogTap second(panel.get());
    panel->append("x", "orange");
    EXPECT_EQ(first.lines().size(), 1u);
    EXPECT_EQ(second.lines().size(), 1u);
    // Two taps each record the line, yet it reaches the panel once.
    EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
