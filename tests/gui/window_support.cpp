// The test tabs of window_support.hpp (their meta-objects are generated
// here) and the window rig's untyped half.
#include "window_support.hpp"

#include <QtTest/QTest>

#include <filesystem>

#include "driver/serial_port.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/panels/connection_box.hpp"
#include "gui/window/instrument_session.hpp"
#include "gui_support.hpp"

namespace tamso::testing {

// The extra port is listed only while refresh_ports rebuilds the list: the inner block ends the
// variable's life before the port is chosen and Connect is clicked.
void connect_as_operator(TamsoApp& win, const std::string& port) {
    {
        ScopedEnv extra(EXTRA_PORTS_ENV, port);
        win.refresh_ports();
    }
    win.connection->cb_port->setCurrentText(QString::fromStdString(port));
    win.connection->btn_connect->click();
}

// Build this before the window. The folder override goes in before the resolved logs are
// forgotten, so a path worked out for an earlier folder is not carried into this test.
WindowEnv::WindowEnv(const TempDir& home) {
    app()->setQuitOnLastWindowClosed(false);
    detail::set_app_dir_override(home.str("app"));
    detail::forget_resolved_logs();
    set_port_lister([] { return std::vector<PortInfo>{}; });
}

WindowEnv::~WindowEnv() {
    set_port_lister({});
    detail::set_app_dir_override(std::nullopt);
    detail::forget_resolved_logs();
}

// The two message-box hooks become no-ops, so a test is not held up waiting for somebody to press
// OK.
void WindowRig::make_window() {
    app()->setQuitOnLastWindowClosed(false);
    win = std::make_unique<TamsoApp>(test_table(nullptr, {}, true));
    win->show_info = [](const QString&, const QString&) {};
    win->show_warning = [](const QString&, const QString&) {};
    // Each log line is recorded twice: in `lines` with its colour, and in `events` behind "log: ",
    // where its order against "started" and "finished" can be checked. Calling `kept` passes the
    // line on to the panel.
    win->log->interpose([this](const QString& t, const QString& c, const LogPanel::AppendFn& kept) {
        lines.push_back({t.toStdString(), c.toStdString()});
        events.push_back("log: " + t.toStdString());
        kept(t, c);
    });
}

void WindowRig::note_run_events(MeasurementTab* tab) {
    QObject::connect(tab, &MeasurementTab::measurement_started, tab, [this] { events.push_back("started"); });
    QObject::connect(tab, &MeasurementTab::measurement_finished, tab, [this] { events.push_back("finished"); });
}

// The asserts return from this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE. The
// rig keeps its own share of the session, which lets shut() close it after the window is gone.
void WindowRig::connect_window() {
    connect_as_operator(*win, sim.port());
    ASSERT_TRUE(win->session);
    ASSERT_TRUE(win->driver[0]);
    session = win->session;
}

// Each tab gets its own 60 s, and a tab that times out is reported without ending the wait for the
// others.
void WindowRig::wait_idle(bool marks_may_stay) {
    for (MeasurementTab* tab : win->_measurement_tabs)
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return (marks_may_stay || !tab->running()) && !(tab->worker() && tab->worker()->isRunning()); },
            60000))
            << tab->objectName().toStdString();
}

// Workers must have ended before the window that owns their tabs is destroyed, and the session
// closes last. A second call does nothing, which matters because a fixture's TearDown and the
// destructor both come here.
void WindowRig::shut(bool marks_may_stay) {
    if (win) {
        wait_idle(marks_may_stay);
        win.reset();
    }
    if (session) session->close();
    session.reset();
}

std::vector<std::string> WindowRig::saved() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.first.rfind("Saved: ", 0) == 0) out.push_back(l.first.substr(7));
    return out;
}

namespace {

// `text` picks the string to compare from an element, so one search serves both the (text, colour)
// lines and the plain events.
template <class Seq, class Text>
int first_with(const Seq& seq, const std::string& prefix, Text text) {
    for (std::size_t k = 0; k < seq.size(); ++k)
        if (text(seq[k]).rfind(prefix, 0) == 0) return static_cast<int>(k);
    return -1;
}

template <class Seq, class Text>
int count_with(const Seq& seq, const std::string& prefix, Text text) {
    int n = 0;
    for (const auto& e : seq)
        if (text(e).rfind(prefix, 0) == 0) ++n;
    return n;
}

const std::string& line_text(const std::pair<std::string, std::string>& l) { return l.first; }
const std::string& event_text(const std::string& e) { return e; }

}  // namespace

// Positions from index_of count log lines and those from event_of count events, so compare a
// position only with another from the same function.
int WindowRig::index_of(const std::string& prefix) const { return first_with(lines, prefix, line_text); }
int WindowRig::event_of(const std::string& prefix) const { return first_with(events, prefix, event_text); }
int WindowRig::line_count(const std::string& prefix) const { return count_with(lines, prefix, line_text); }
int WindowRig::event_count(const std::string& prefix) const { return count_with(events, prefix, event_text); }

std::vector<std::string> WindowRig::lines_in(const std::string& colour) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.second == colour) out.push_back(l.first);
    return out;
}

std::size_t WindowRig::expect_partial_counted(const fs::path& dir, const std::vector<std::string>& rows) const {
    std::vector<fs::path> partial;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().string().size() > 12 && e.path().string().substr(e.path().string().size() - 12) == ".partial.csv")
            partial.push_back(e.path());
    EXPECT_EQ(partial.size(), 1u);
    // Without this return, partial[0] below would be read from an empty list when no file was
    // found.
    if (partial.size() != 1) return 0;
    const std::string text = read_file(partial[0]);
    // Whole rows only: every one the run's, in order, after the header.
    EXPECT_EQ(text.substr(text.size() >= 2 ? text.size() - 2 : 0), "\r\n");
    const std::size_t head_end = text.find("\r\n");
    EXPECT_NE(head_end, std::string::npos);
    std::string body = head_end == std::string::npos ? text : text.substr(head_end + 2);
    // Matching rows are cut off the front one by one, so each entry of `rows` must include its own
    // line ending. With rows "a", "b", "c" and a body holding the first two, n ends at 2 and the
    // body is empty; a torn or foreign row stays behind and fails the check.
    std::size_t n = 0;
    while (n < rows.size() && body.rfind(rows[n], 0) == 0) body.erase(0, rows[n++].size());
    EXPECT_EQ(body, "") << "not a whole row of the run after row " << n;
    // A full disk must have cost at least one row, so a complete file fails here.
    EXPECT_LT(n, rows.size());
    const std::string m = std::to_string(rows.size());
    const std::string told = n == 0 ? "None of the run's " + m + " points were saved"
                                    : "Only " + std::to_string(n) + " of the run's " + m + " points are kept, in " +
                                          partial[0].string() + "; the other " + std::to_string(rows.size() - n) +
                                          " were not saved";
    // Both are positions in `lines`, so the larger one was logged later: the count has to follow
    // the failure it explains.
    const int failed = index_of("CSV save failed: ");
    const int line = index_of(told);
    EXPECT_GE(failed, 0);
    EXPECT_GT(line, failed) << told;
    if (line >= 0) {
        EXPECT_EQ(lines[static_cast<std::size_t>(line)].second, "red");
    }
    EXPECT_EQ(index_of("The points are kept in "), -1);
    return n;
}

std::string WindowRig::metadata_of(const std::string& csv) {
    return read_file(std::filesystem::path(csv).replace_extension(".md"));
}

// The slice includes the Measurement heading and stops before the Environment one. If either is
// missing the whole text comes back, so a failed comparison shows what was there.
std::string WindowRig::tab_sections(const std::string& md) {
    const auto from = md.find("## Measurement");
    const auto to = md.find("## Environment");
    if (from == std::string::npos || to == std::string::npos) return md;
    return md.substr(from, to - from);
}

// The query waits for its reply, so writes sent earlier have acted before the simulated outputs
// are read.
void WindowRig::outputs_off() {
    session->query("*IDN?");
    EXPECT_FALSE(sim.channel(1).output_on);
    EXPECT_FALSE(sim.channel(2).output_on);
}

// Returns the state instead of recording a failure, for use inside a test's own condition.
bool WindowRig::both_outputs_off() {
    session->query("*IDN?");
    return !sim.channel(1).output_on && !sim.channel(2).output_on;
}

}  // namespace tamso::testing
