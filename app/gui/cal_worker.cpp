/*
 * Runs the driver's blocking calibration and the status query after it inside one try block, so a
 * failure in either reaches the receiver as text in done(false) instead of leaving run() as an
 * exception.
 */
#include "gui/cal_worker.hpp"

#include "core/errors.hpp"

namespace tamso::detail {

CalWorker::CalWorker(std::shared_ptr<DriverVSMU> d, QObject* parent) : QThread(parent), driver(std::move(d)) {}

void CalWorker::run() {
    try {
        driver->cal_full([this](const std::string& line) { emit progress(QString::fromStdString(line)); });
        const std::string status = driver->cal_status();
        emit done(true, QString::fromStdString(status));
    } catch (const std::exception& e) {
        emit done(false, QString::fromStdString(error_text(e)));
    } catch (...) {
        emit done(false, QStringLiteral("RuntimeError: unknown failure"));
    }
}

}  // namespace tamso::detail
