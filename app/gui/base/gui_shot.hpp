// The window screenshot of a run: a JPEG grab of the whole widget given (the
// tabs pass their top-level window), so the saved record shows what the
// operator was looking at. Best-effort: it never throws.
#pragma once

#include <optional>
#include <string>

class QWidget;

namespace tamso {

class NewFile;

inline constexpr int SCREENSHOT_QUALITY = 90;

// Brings the picture of `widget` up to date with what it holds: every change
// waiting for the next frame is drawn now (a progress bar, a plot's fit, a
// readout), and every plot on show is redrawn, so that a redraw still queued
// (the last point of a run) is in the picture. Both grabs below call it.
void settle_for_grab(QWidget* widget);

// Grabs `widget` at its current size, converts it to 32-bit RGB and writes
// it as "JPG" at `quality` (Qt's 0..100 scale), creating the folder first.
// Returns filepath when the file was written; no value for no widget, an
// empty grab, an unwritable path or any other failure. Call on the GUI thread.
std::optional<std::string> save_screenshot(QWidget* widget, const std::string& filepath,
                                           int quality = SCREENSHOT_QUALITY);
// The same grab into a file made new for it (file_io's NewFile), which is
// closed at the end. False on any failure (the caller removes the file).
bool save_screenshot_to(QWidget* widget, NewFile& file, int quality = SCREENSHOT_QUALITY);

}  // namespace tamso
