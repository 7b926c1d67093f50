/*
 * Turns a widget into a JPEG, either at a path or through the descriptor of an already open
 * NewFile. Both ways run the same steps in the same order: settle the waiting drawing, grab,
 * convert, write. A failure or an exception at any step comes back as no value or false, so a
 * run's end is not disturbed by it.
 */
#include "gui/base/gui_shot.hpp"

#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <qcustomplot.h>

#include "framework/file_io.hpp"
#include "gui/base/frame_gate.hpp"

#include <filesystem>

namespace tamso {

void settle_for_grab(QWidget* widget) {
    if (!widget) return;
    FrameClock::instance().draw_now();
    for (QCustomPlot* pw : widget->findChildren<QCustomPlot*>())
        if (pw->isVisible()) pw->replot(QCustomPlot::rpRefreshHint);
}

std::optional<std::string> save_screenshot(QWidget* widget, const std::string& filepath,
                                           int quality) {
    if (!widget) return std::nullopt;
    try {
        ensure_dir(std::filesystem::path(filepath).parent_path().string());
        settle_for_grab(widget);
        const QPixmap pix = widget->grab();
        if (pix.isNull()) return std::nullopt;
        const QImage img = pix.toImage().convertToFormat(QImage::Format_RGB32);
        if (img.save(QString::fromStdString(filepath), "JPG", quality)) return filepath;
        return std::nullopt;
    } catch (...) {
        // A screenshot is a convenience; the data is already on disk.
        return std::nullopt;
    }
}

bool save_screenshot_to(QWidget* widget, NewFile& file, int quality) {
    if (!widget || !file.is_open()) return false;
    try {
        settle_for_grab(widget);
        const QPixmap pix = widget->grab();
        if (pix.isNull()) return false;
        const QImage img = pix.toImage().convertToFormat(QImage::Format_RGB32);
        QFile out;
        // The descriptor stays the NewFile's: without DontCloseHandle, out would close it and
        // file.close() below would act on a descriptor already gone.
        if (!out.open(file.fd(), QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) return false;
        const bool written = img.save(&out, "JPG", quality);
        // Closing flushes what QFile still buffers, so a full disk may show only here; the error
        // is therefore read after it.
        out.close();
        if (!written || out.error() != QFileDevice::NoError) return false;
        file.close();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tamso
