#pragma once
// Sets an event from the event loop, never inside the signal, timer or callback that decided it:
// the coroutine that waits for the event may then end and delete that socket or timer. Nothing
// happens when the event is gone by then.

#include "async.h"

namespace app {

inline void setLater(AsyncEvent* event) {
  QMetaObject::invokeMethod(
      event, [event] { event->set(); }, Qt::QueuedConnection);
}

}  // namespace app
