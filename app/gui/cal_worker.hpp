// The calibration worker: one full offset calibration of the instrument on
// its own thread (it blocks the instrument for tens of seconds), relaying the
// firmware's progress lines and ending with exactly one done signal.
#pragma once

#include <QString>
#include <QThread>

#include <memory>

#include "driver/smu_driver.hpp"

namespace tamso::detail {

class CalWorker : public QThread {
    Q_OBJECT
public:
    explicit CalWorker(std::shared_ptr<DriverVSMU> driver, QObject* parent = nullptr);
    std::shared_ptr<DriverVSMU> driver;

signals:
    // One firmware progress line, as received.
    void progress(const QString& line);
    // True and the calibration status, or false and "Type: message".
    void done(bool success, const QString& status);

protected:
    void run() override;
};

}  // namespace tamso::detail
