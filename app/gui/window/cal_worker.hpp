// The calibration worker: one full calibration of the instrument on a
// thread of its own.
#pragma once

#include <QString>
#include <QThread>

#include <memory>

#include "driver/smu_driver.hpp"

namespace tamso {

// One full calibration of the instrument (":CAL:FULL", tens of seconds) on
// its own thread, each firmware progress line passed on before the end.
// Owned like every worker (a WorkerOwner); tracked for the application's end.
class CalWorker : public QThread {
    Q_OBJECT
public:
    explicit CalWorker(std::shared_ptr<DriverVSMU> driver, QObject* parent = nullptr);
    // The calibration cannot be interrupted: nothing to stop.
    void abort() {}

    const std::shared_ptr<DriverVSMU> driver;

signals:
    // Success and the calibration status text, or failure and "Type: message".
    void done(bool ok, const QString& text);
    void progress(const QString& line);

protected:
    void run() override;
};

}  // namespace tamso
