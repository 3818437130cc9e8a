#include "session_trail.h"

namespace app {

SessionTrail& SessionTrail::instance() {
  static SessionTrail trail;
  return trail;
}

QCoro::Task<> SessionTrail::open(std::optional<QString> directory) {
  directory_ = std::move(directory);
  co_return;
}

QCoro::Task<> SessionTrail::startHeartbeat() { co_return; }

}  // namespace app
