/*
 * Grabs the widget and writes it as a JPEG, returning the path only once the file is saved; a null
 * widget, an empty grab, a failed write or an exception gives nullopt.
 */
#include "gui/gui_shot.hpp"

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include "framework/file_io.hpp"

#include <filesystem>

namespace tamso {

std::optional<std::string> save_screenshot(QWidget* widget, const std::string& filepath,
                                           int quality) {
    if (!widget) return std::nullopt;
    try {
        ensure_dir(std::filesystem::path(filepath).parent_path().string());
        const QPixmap pix = widget->grab();
        if (pix.isNull()) return std::nullopt;
        // JPEG stores no alpha, so the image is made opaque first.
        const QImage img = pix.toImage().convertToFormat(QImage::Format_RGB32);
        if (img.save(QString::fromStdString(filepath), "JPG", quality)) return filepath;
        return std::nullopt;
    } catch (...) {
        // A screenshot is a convenience; the data is already on disk.
        return std::nullopt;
    }
}

}  // namespace tamso
