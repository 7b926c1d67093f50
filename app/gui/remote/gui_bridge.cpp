#include "gui/remote/gui_bridge.hpp"

#include <QMetaObject>

namespace tamso {

GuiBridge::GuiBridge(QObject* parent) : QObject(parent) {}

GuiPost GuiBridge::post() {
    return [this](std::function<void()> work) {
        // The endpoint's work stores its own failures; nothing escapes into
        // the event loop.
        QMetaObject::invokeMethod(this, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    };
}

}  // namespace tamso
