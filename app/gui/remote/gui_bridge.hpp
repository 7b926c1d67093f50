// The window's side of the bridge from the remote endpoint: a QObject of the
// window's thread whose post() queues work on that thread's event loop.
#pragma once

#include <QObject>

#include "remote/remote_bench.hpp"

namespace tamso {

class GuiBridge : public QObject {
public:
    // Made on the window's thread, so queued calls to it run there; it must
    // outlive every server that posts through it.
    explicit GuiBridge(QObject* parent = nullptr);
    // A GuiPost for RemoteServer: callable from any thread; the work runs
    // later on this object's thread, never inside the call.
    GuiPost post();
};

}  // namespace tamso
