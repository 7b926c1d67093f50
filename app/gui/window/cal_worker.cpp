#include "gui/window/cal_worker.hpp"

#include <cctype>

#include "core/errors.hpp"
#include "engines/cal_log.hpp"
#include "core/thread_stack.hpp"
#include "gui/base/crash_handler.hpp"
#include "gui/base/worker_owner.hpp"

namespace tamso {

CalWorker::CalWorker(std::shared_ptr<DriverVSMU> d, QObject* parent) : QThread(parent), driver(std::move(d)) {
    track_worker_thread(this);
}

std::vector<std::string> CalWorker::_read_error_queue(DriverVSMU& d) {
    std::vector<std::string> entries;
    bool out_of_step = false;
    // The queue holds at most ERROR_QUEUE_ENTRIES; one read more sees it empty.
    for (int k = 0; k <= ERROR_QUEUE_ENTRIES; ++k) {
        std::string e = d.get_last_error();
        if (e.empty() || e.rfind("E000", 0) == 0) break;
        // Every entry is a code ("E" and digits) and its text; any other line
        // answers some other question, and what the queue holds is unknown.
        if (e.size() < 2 || e[0] != 'E' || !std::isdigit(static_cast<unsigned char>(e[1]))) {
            out_of_step = true;
            break;
        }
        entries.push_back(std::move(e));
    }
    // What is not the calibration's own refusal belongs to whoever reads the
    // queue next: handed back to the session, in the order read.
    std::vector<std::string> others;
    for (const std::string& e : entries)
        if (e.rfind("E603", 0) != 0) others.push_back(e);
    if (!others.empty()) d.sess().hold_errors(std::move(others));
    if (out_of_step) throw TamsoError("the instrument's error queue could not be read: it answered out of step");
    return entries;
}

void CalWorker::run() {
    const ThreadSignalStack signal_stack;  // so that a stack overflow still leaves a crash log
    const bool returned = run_guarded([this] {
        try {
            // The unit's last calibration before this one is asked: a status
            // that still names it after the answer means none was taken.
            const std::string before = driver->cal_status();
            driver->cal_full([this](const std::string& line) { emit progress(QString::fromStdString(line)); });
            const std::string status = driver->cal_status();
            const std::vector<std::string> errors = _read_error_queue(*driver);
            if (auto why = cal_log::calibration_not_done(before, status, errors)) throw TamsoError(*why);
            emit done(true, QString::fromStdString(status));
        } catch (const std::exception& e) {
            emit done(false, QString::fromStdString(error_text(e)));
        }
    });
    // Something that is not an exception ended the body: it was reported as a crash.
    if (!returned) emit done(false, QStringLiteral("RuntimeError: the calibration ended unexpectedly"));
}

}  // namespace tamso
