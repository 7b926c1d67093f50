#include "gui/window/cal_worker.hpp"

#include "core/errors.hpp"
#include "core/thread_stack.hpp"
#include "gui/base/crash_handler.hpp"
#include "gui/base/worker_owner.hpp"

namespace tamso {

CalWorker::CalWorker(std::shared_ptr<DriverVSMU> d, QObject* parent) : QThread(parent), driver(std::move(d)) {
    track_worker_thread(this);
}

void CalWorker::run() {
    const ThreadSignalStack signal_stack;  // so that a stack overflow still leaves a crash log
    const bool returned = run_guarded([this] {
        try {
            driver->cal_full([this](const std::string& line) { emit progress(QString::fromStdString(line)); });
            const std::string status = driver->cal_status();
            emit done(true, QString::fromStdString(status));
        } catch (const std::exception& e) {
            emit done(false, QString::fromStdString(error_text(e)));
        }
    });
    // Something that is not an exception ended the body: it was reported as a crash.
    if (!returned) emit done(false, QStringLiteral("RuntimeError: the calibration ended unexpectedly"));
}

}  // namespace tamso
