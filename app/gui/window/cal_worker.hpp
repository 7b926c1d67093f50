// The calibration worker: one full calibration of the instrument on a
// thread of its own.
#pragma once

#include <QString>
#include <QThread>

#include <memory>
#include <string>
#include <vector>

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
    // The firmware's error queue holds at most this many entries.
    static constexpr int ERROR_QUEUE_ENTRIES = 16;

signals:
    // Success and the calibration status text, or failure and "Type: message".
    void done(bool ok, const QString& text);
    void progress(const QString& line);

protected:
    // The calibration, then the unit's own word on it: the status must name
    // a calibration taken after it was asked and the error queue must hold
    // no refusal, or the calibration has failed.
    void run() override;

private:
    // Every entry of the error queue, oldest first; those other than a
    // calibration refusal are handed back to the session for the next reader.
    static std::vector<std::string> _read_error_queue(DriverVSMU& d);
};

}  // namespace tamso
