/*
 * Drives a measurement tab on behalf of a remote client and turns the outcome into a registry
 * record. start() looks up the tab for the kind, fills its widgets, parks the run in _pending and
 * calls on_run(). The tab's start signal moves the run to _active, and its finish signal takes it
 * out again for _finish(), which gathers the files, the log lines and the verdict. These two slots
 * also decide whether a tab's signal concerns a remote run at all.
 */
#include "gui/remote/remote_runner.hpp"

#include <QTabWidget>

#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "core/num_text.hpp"
#include "gui/base/io_thread.hpp"
#include "gui/panels/ui.hpp"
#include "gui/remote/remote_window.hpp"
#include "gui/remote/remote_writers.hpp"
#include "gui/tabs/measurement_tab.hpp"

namespace tamso {

namespace remote_runner {

const std::vector<Adapter>& ADAPTERS() {
    static const std::vector<Adapter> table{
        {"iv", "iv_tab", apply_iv, "I-V"},
        {"it", "it_tab", apply_it, "I-t"},
        {"fet_output", "fet_output_tab", apply_fet_output, "FET output"},
        {"fet_transfer", "fet_transfer_tab", apply_fet_transfer, "FET transfer"},
        {"retention", "mem_retention_tab", apply_retention, "Retention"},
        {"endurance", "mem_endurance_tab", apply_endurance, "Endurance"},
        {"ltp", "mem_ltp_tab", apply_ltp, "LTP/LTD"},
        {"sequence", "pulse_seq_tab", apply_sequence, "Pulse sequence"},
        {"epsc", "epsc_ppf_tab", apply_epsc, "EPSC/PPF"},
    };
    return table;
}

// The pointer goes into the static table, so it stays valid and must not be freed.
const Adapter* adapter_of(const std::string& kind) {
    for (const auto& a : ADAPTERS())
        if (a.kind == kind) return &a;
    return nullptr;
}

void _stamp_metadata(const std::string& md_path, const RunRecord& rec) {
    try {
        // Opened for append so the sidecar's existing text stays; binary keeps each newline a
        // single byte on Windows too. A file that cannot be opened is skipped silently.
        std::ofstream out(md_path, std::ios::app | std::ios::binary);
        if (!out) return;
        const std::string section = "\n## Remote\n- **Started by**: " + rec.client + " (MCP)\n- **Run id**: " +
                                    rec.run_id + "\n";
        out.write(section.data(), static_cast<std::streamsize>(section.size()));
    } catch (const std::exception&) {
        // Losing this section must not fail a run whose data is on disk.
    }
}

}  // namespace remote_runner

using namespace remote_runner;

namespace {

// The error_code overload reports a failed lookup as false instead of throwing, so a path that
// cannot be examined counts as absent.
bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string join(const std::vector<QString>& parts, const char* sep) {
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? sep : "") + parts[k].toStdString();
    return out;
}

}  // namespace

RemoteRunner::RemoteRunner(RemoteWindow& win, RunRegistry& registry, QObject* parent)
    : QObject(parent), win(win), reg(registry) {
    for (const auto& a : ADAPTERS()) {
        auto* tab = qobject_cast<MeasurementTab*>(win.tab_member(a.member));
        if (!tab) continue;
        connect(tab, &MeasurementTab::measurement_started, this, [this, tab] { _on_started(tab); });
        connect(tab, &MeasurementTab::measurement_finished, this, [this, tab] { _on_finished(tab); });
    }
}

RemoteRunner::~RemoteRunner() = default;

RunRecordPtr RemoteRunner::start(const Prepared& prepared, const std::string& client) {
    const Adapter* a = adapter_of(prepared.kind);
    if (!a) throw ToolError("unknown measurement " + repr_string(prepared.kind));
    auto* tab = qobject_cast<MeasurementTab*>(win.tab_member(a->member));
    QTabWidget* tabs = win.remote_tab_widget();
    const int index = tab ? tabs->indexOf(tab) : -1;
    // indexOf gives -1 for a widget that is not in the tab bar, and a missing tab is given the
    // same -1, so both end in this message.
    if (index < 0 || !tabs->isTabVisible(index))
        throw ToolError("the " + a->label + " tab is hidden on the bench PC (View menu); it has to be shown there first");
    if (!tabs->isTabEnabled(index) || !tab->btn_run || !tab->btn_run->isEnabled())
        throw ToolError(
            "the bench cannot start a run now: the instrument is not connected, or a measurement is already running "
            "there");
    // Begun only after the checks above, so their errors leave no record behind. From here on each
    // exit by error has to discard the record or finish it.
    RunRecordPtr rec = reg.begin(prepared, client);
    std::shared_ptr<LogTap> tap;
    try {
        a->apply(tab, prepared.params);
        if (!tab->cb_autosave) throw LookupError("the tab has no widget 'cb_autosave'");
        tab->cb_autosave->setChecked(true);
        tabs->setCurrentWidget(tab);
        tap = std::make_shared<LogTap>(tab->log);
        // Must be set before on_run(): _on_started() accepts the tab's signal only against
        // _pending, and the check after the try block expects the run in _active by the time
        // on_run() returns.
        _pending = Run{tab, rec, tap};
        tab->on_run();
    } catch (const std::exception& e) {
        const std::string what = error_type_name(e) + ": " + e.what();
        if (_active && _active->rec == rec) {
            // The tab announced its start and then failed: its worker is
            // stopped and the run ends as failed, under the id the client gets.
            Run run = std::move(*_active);
            // Emptied before the abort, so a finish signal that the abort brings about finds no
            // active run in _on_finished() and the record is finished once, here.
            _active.reset();
            _rep.reset();
            run.tap->remove();
            if (MeasurementThread* w = tab->worker()) w->abort();
            reg.reporter(rec)->error("the " + a->label + " tab failed after starting: " + what);
            _finish(run, false);
            return rec;
        }
        _pending.reset();
        if (tap) tap->remove();
        reg.discard(rec);
        throw ToolError("the " + a->label + " tab could not be set up: " + what);
    }
    // A good start leaves _pending empty and this very record in _active. _pending still set means
    // no start signal came; an empty _active means the run has already ended.
    if (_pending || !_active || _active->rec != rec) {
        // Refused: by the tab's own checks (nothing was announced), or by the
        // window as the start was announced (the run ended at once).
        _pending.reset();
        tap->remove();
        reg.discard(rec);
        std::string reasons = join(tap->red(), "; ");
        if (reasons.empty()) reasons = "no reason was logged";
        throw ToolError("the " + a->label + " tab refused to start: " + reasons);
    }
    // The tap records this line too, but its colour is neither "red" nor "orange", so notable()
    // leaves it out of the bench_log.
    tab->log->append(QString::fromStdString("Remote run " + rec->run_id + " started by " + client),
                     QStringLiteral("#c60"));
    return rec;
}

bool RemoteRunner::abort() {
    if (!_active) return false;
    _active->tab->on_abort();
    return true;
}

void RemoteRunner::_on_started(MeasurementTab* tab) {
    // Runs the operator starts at the bench send the same signal; without a pending run for this
    // tab they are left alone.
    if (!_pending || _pending->tab != tab) return;
    Run run = std::move(*_pending);
    _pending.reset();
    std::shared_ptr<Reporter> rep(reg.reporter(run.rec).release());
    if (MeasurementThread* w = tab->worker()) {
        // The reporter lives as long as these connections: a late event lands safely.
        connect(w, &MeasurementThread::point_ready, this, [rep](const PointRecord& pt) { rep->point(pt); });
        connect(w, &MeasurementThread::progress, this,
                [rep](qint64 current, qint64 total) { rep->progress(current, total); });
        connect(w, &MeasurementThread::error_occurred, this,
                [rep](const QString& text) { rep->error(text.toStdString()); });
        connect(w, &MeasurementThread::info, this, [rep](const QString& text) { rep->info(text.toStdString()); });
    }
    _rep = std::move(rep);
    _active = std::move(run);
}

void RemoteRunner::_on_finished(MeasurementTab* tab) {
    if (!_active || _active->tab != tab) return;
    Run run = std::move(*_active);
    // Emptied first: _finish() needs only the moved-out run, and a second finish signal then
    // returns at the check above.
    _active.reset();
    _rep.reset();
    run.tap->remove();
    _finish(run);
}

void RemoteRunner::_finish(const Run& run, std::optional<bool> force_ok) {
    MeasurementThread* w = run.tab->worker();
    std::vector<std::string> files;
    for (const auto& p : run.tap->saved()) files.push_back(p.toStdString());
    // A copy to loop over, since the loop appends to files and that could invalidate its
    // iterators.
    const std::vector<std::string> logged = files;
    // A sidecar whose write failed may be on disk cut short: it is no file of the run.
    bool md_failed = false;
    for (const auto& [msg, color] : run.tap->lines())
        md_failed = md_failed || msg.startsWith(QStringLiteral("MD save failed: "));
    for (const auto& path : logged) {
        if (!ends_with(path, ".csv")) continue;
        // run.csv gives the base run, under which run.md and run.jpg are looked for.
        const std::string base = path.substr(0, path.size() - 4);
        if (!md_failed && file_exists(base + ".md")) {
            _stamp_metadata(base + ".md", *run.rec);
            files.push_back(base + ".md");
        }
        // A picture already among the logged files is not listed twice.
        if (file_exists(base + ".jpg") && std::find(files.begin(), files.end(), base + ".jpg") == files.end())
            files.push_back(base + ".jpg");
    }
    // Only what is on disk now: a save that failed part-way may have
    // announced a file that is not there.
    files.erase(std::remove_if(files.begin(), files.end(), [](const std::string& f) { return !file_exists(f); }),
                files.end());
    std::string follow;
    try {
        if (w) follow = w->follow_summary();
    } catch (const std::exception&) {
        // The run is still writing its tracker (a run that failed to start).
    }
    Record bench_log = Record::array();
    for (const auto& line : run.tap->notable()) bench_log.push_back(line.toStdString());
    Record summary = Record::object();
    summary["voltage_reached"] = follow;
    summary["bench_log"] = std::move(bench_log);
    // A run its engine stopped on an error of its own failed; only a stop
    // asked from outside (the client, the operator, a disconnect) aborted it.
    const bool stopped_itself = w && w->stopped_itself();
    // start() passes false after a failed start, which yields ok = false and aborted = false even
    // though it called abort() on the worker. Without a forced value, a missing worker or an unset
    // ok() counts as not ok.
    const bool ok = force_ok ? *force_ok : (w && w->ok().value_or(false) && !stopped_itself);
    const bool aborted = !force_ok && w && w->aborted() && !stopped_itself;
    reg.finish(run.rec, ok, aborted, summary, files);
}

}  // namespace tamso
